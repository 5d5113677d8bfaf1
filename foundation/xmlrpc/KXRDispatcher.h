// KXRDispatcher: the table of objects that a remote caller addresses by object handle,
// and the runner of one received XML-RPC call. Any thread may call every operation;
// several threads dispatch at once, and no lock is held while a target runs.
//
// A handle is (registration time in seconds << 8) + slot index, in 32 bits: the low
// byte names one of 255 slots (255 names none). With every slot taken, a registration
// takes over the least recently used slot; the object there is not deleted, its handle
// just stops matching. The table never owns its objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelArray.h"

class KXRCallable;
class KXRMethodCall;

class KXRDispatcher {
 public:
  // Places up to capacity bytes into buffer and sets length; answers false at the end
  // of the request (length is then ignored).
  using ReadFunction = bool (*)(char* buffer, size_t& length, size_t capacity, void* userData);
  // The clock of handles and of the least-recently-used rule, in seconds since 1970.
  using TimeSource = int64_t (*)();

  static constexpr int kSlotCount = 255;
  static constexpr size_t kReadCapacity = 4095;
  // Requests longer than this are refused before they are parsed to their end.
  static constexpr size_t kDefaultRequestLimit = size_t(32) << 20;
  // A request whose parsed form needs more memory than this is refused while it is
  // parsed (a long request of plain texts needs about twice its length, the worst
  // shape, a flood of empty elements, about twenty times).
  static constexpr size_t kDefaultMemoryLimit = size_t(256) << 20;

  explicit KXRDispatcher(TimeSource now = nullptr);  // null: the system clock
  // Deletes neither the registered objects nor those still waiting for release.
  virtual ~KXRDispatcher();
  KXRDispatcher(const KXRDispatcher&) = delete;
  KXRDispatcher& operator=(const KXRDispatcher&) = delete;

  // Registers an object; answers its new handle, or -1 for null.
  int AddCallable(KXRCallable* callable);
  // The object of exactly this handle (its last use refreshed), or null.
  KXRCallable* FindCallable(int handle);
  // Frees the first slot holding the object; then, with deleteIt, deletes it whether a
  // slot held it or not.
  void RemoveCallable(KXRCallable* callable, bool deleteIt);
  // Frees the slot of exactly this handle, deleting its object with deleteIt.
  void RemoveHandle(int handle, bool deleteIt);

  // For an object that ends its life through a call of its own ("logger.Delete"): takes
  // it out of the table and deletes it once the response of the call running on this
  // thread is complete. Outside a call, it is deleted at the end of the next call that
  // completes.
  void ReleaseAfterCall(KXRCallable* callable);

  // Runs one request read through read (chunks of at most kReadCapacity bytes) against
  // the object its "objectHandle" parameter names, or the default target without one;
  // answers the response text. Every failure throws (the caller answers with a fault).
  virtual CStr DispatchStream(KXRCallable* defaultTarget, ReadFunction read, void* userData);
  // The same for a whole request text.
  virtual CStr DispatchText(KXRCallable* defaultTarget, const CStr& request);
  // The same for a call whose document holds the parsed request.
  virtual CStr Dispatch(KXRCallable* defaultTarget, KXRMethodCall& call);

  void SetRequestLimit(size_t bytes) { requestLimit_.store(bytes, std::memory_order_relaxed); }
  size_t RequestLimit() const { return requestLimit_.load(std::memory_order_relaxed); }
  // Memory one request's parse may hold (0: no limit).
  void SetMemoryLimit(size_t bytes) { memoryLimit_.store(bytes, std::memory_order_relaxed); }
  size_t MemoryLimit() const { return memoryLimit_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    KXRCallable* callable = nullptr;  // not owned; null when free
    int32_t handle = 0;               // 0 when free
    int64_t lastUsed = 0;
  };

  // One Dispatch running on this thread: the objects released during it.
  struct CallFrame {
    KXRDispatcher* dispatcher;
    CallFrame* outer;
    std::vector<KXRCallable*> released;
  };
  class FrameScope;

  int64_t Now() const;
  // Deletes what was released outside any call.
  void EmptyReleaseList();
  void CheckRequestSize(size_t bytes) const;

  static thread_local CallFrame* currentFrame_;

  KestrelArray<KXRCallable, KFastMutex> releaseList_;  // not owned; guarded by its own lock
  KFastMutex tableLock_;
  Slot slots_[kSlotCount];  // guarded by tableLock_
  TimeSource now_;
  std::atomic<size_t> requestLimit_{kDefaultRequestLimit};
  std::atomic<size_t> memoryLimit_{kDefaultMemoryLimit};
};
