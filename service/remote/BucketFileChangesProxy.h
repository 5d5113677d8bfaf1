// BucketFileChangesProxy: change notices between computers that share an online disk,
// over the notification service (PingwellClientSingleton). It publishes every flush of a
// started disk's changed directories as a notice on the disk's channel, turns every
// notice received on those channels into remote directory changes of the disk, and
// checks connectivity every 2 s: offline, every disk's running sync is cancelled; back
// online, every disk is synced again. What touches a per-disk manager is queued on the
// disk manager's RemoteChangeQueue, which its Tick carries out.
//
// Notices come from outside: one is read only when it is XML without a document type,
// within the notice limits, and every path in it is absolute, valid UTF-8 and free of
// empty, "." and ".." components; otherwise the whole notice is refused (one line logged).
//
// Threads: WatchBucket, UnwatchBucket and the destructor come with the disk manager's
// mutex held; OnDirectoriesChanged (Notify) on a disk's flush thread; OnPingwellEvent on
// the notification client's notifier thread; the connectivity loop on "BucketFileChangesProxy".
// None of them takes the disk manager's mutex.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KObservable.h"
#include "net/services/PingwellClientSingleton.h"

class BucketManager;
class KestrelOnlineCheck;
class RemoteChangeQueue;

// Limits of a received notice: bytes of the whole message, paths in it, bytes of one path.
extern KestrelSetting noticeMaxBytesSetting;
extern KestrelSetting noticeMaxPathsSetting;
extern KestrelSetting noticeMaxPathBytesSetting;

// The notice text: "<paths channel='...'><path>...</path>...</paths>", paths under
// "/~VersionArchive" left out.
CStr BuildFileChangeNotice(const CStr& channel, const KestrelStringArray& paths);

// A received notice read: its paths in document order (the text of every child of the
// root, whatever its name). Not XML: the message is not well-formed or has no root.
// Refused: it declares a document type, passes a limit or holds a path that is not
// acceptable; then paths is empty and reason says why.
enum class NoticeParse { kRead, kNotXML, kRefused };
NoticeParse ParseFileChangeNotice(const CStr& message, std::vector<CStr>& paths, CStr& reason);

// An online-disk path from outside that may be used: absolute, valid UTF-8, no NUL, no
// empty, "." or ".." component (one trailing '/' allowed), within maxBytes.
bool IsAcceptableNoticePath(const CStr& path, size_t maxBytes);

class BucketFileChangesProxy : public IObserver<KestrelStringArray, int>, public IPingwellObserver, public AsyncThread {
 public:
  static constexpr int kCheckIntervalMs = 2000;
  static constexpr const char* kVersionArchivePrefix = "/~VersionArchive";

  // The pause of the connectivity loop, in milliseconds.
  using Sleeper = std::function<void(int milliseconds)>;

  // queue is where the work for per-disk managers goes (not owned; required:
  // "xAssertFailed" "kestrelDiskManager"). online: the checker asked (null: the process's).
  explicit BucketFileChangesProxy(RemoteChangeQueue* queue, KestrelOnlineCheck* online = nullptr);
  // Stops and joins the thread, then leaves every channel it still subscribes.
  ~BucketFileChangesProxy() override;

  // Joins (true) or leaves (false) a channel for this proxy.
  using Subscriber = std::function<void(IPingwellObserver* observer, const CStr& channel, bool join)>;

  // Set before the first WatchBucket. By default AsyncThread::Sleep (on KClock).
  void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  // Set before the first WatchBucket. By default PingwellClientSingleton's Subscribe and
  // Unsubscribe.
  void SetSubscriber(Subscriber subscriber) { subscriber_ = std::move(subscriber); }

  // Observes the disk's directory flushes, subscribes its channel and starts the thread
  // (a no-op when it runs). Null: "xAssertFailed" "bucket".
  void WatchBucket(BucketManager* bucket);
  // Stops observing the disk's flushes and leaves its channel; the thread keeps running.
  void UnwatchBucket(BucketManager* bucket);

  // Publishing: the disk's flushed directories (cookie: its bucket id).
  void Notify(int cookie, std::unique_ptr<KestrelStringArray> paths) override;
  void OnDirectoriesChanged(int cookie, std::unique_ptr<KestrelStringArray> paths);
  // Receiving: one notice of a subscribed channel.
  void OnPingwellEvent(CStr message, CStr channel) override;

  bool IsOffline() const { return offline_.load(std::memory_order_acquire); }

 protected:
  void Run() override;

 private:
  struct Watched {
    BucketManager* bucket;
    int bucketID;
    CStr channel;
  };

  // The flag set, every disk's sync cancelled (queued).
  void GoOffline();
  // Only when the flag is set: cleared, every disk synced again (queued).
  void ComeBackOnline();
  KestrelOnlineCheck& Online() const;
  void Pause(int milliseconds);
  void Subscribe(const CStr& channel, bool join);

  RemoteChangeQueue* const queue_;
  KestrelOnlineCheck* const online_;
  Sleeper sleeper_;
  Subscriber subscriber_;
  std::atomic<bool> offline_{false};
  std::mutex watchedLock_;
  std::vector<Watched> watched_;  // guarded by watchedLock_; in the order watched
};
