// RestoreTask: runs a RestoreFileList against one online disk: each entry is downloaded
// to a local path (a local restore) or copied to another path of the same disk (an
// on-disk restore). The per-disk manager starts one on its own thread for a restore the
// user asked for (Start); a sync job runs one on its own thread for what the sync run
// downloads (RunWith), reporting each file back to the entry's job.
//
// A download is written to a temporary file beside its target (".<name>.$$$restoring$$$",
// created exclusively and never through a link), registered as a restore temporary while
// it exists, and renamed over the target only once complete: the user's file stays
// whole until its replacement is in place. Local folders are walked and made one name at
// a time without following links; every call on the local tree runs under the owner's
// filesystem ids (the entry's sync job's owner, else the list's defaultOwner).
//
// Threads: Start, RunWith and the destructor belong to the owner; Cancel, IsRunning,
// FillOperationReport, GetOperationID and the counters may come from any thread; Stop
// from any thread but the run's own.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "backup/engine/ManagerTask.h"
#include "backup/engine/RestoreFileList.h"
#include "foundation/base/CStr.h"

struct DirectoryEntry;
struct HTTPDataReceivedContext;
class KestrelDiskAPI;
class KestrelDiskBase;
class KRestoreFolder;
class QueuedSyncOperation;

class RestoreTask : public ManagerTask {
 public:
  // The longest local or remote path a restore writes or reads, in bytes; longer ones
  // are refused (a shortened path would name another file).
  static constexpr size_t kMaxPath = 1023;
  // The pause before the next attempt of a download, and the step of the offline wait.
  static constexpr int kRetryPauseMs = 1000;
  static constexpr int kOfflinePollMs = 1000;
  // Stop polls the running state this often.
  static constexpr int kStopPollMs = 10;
  // The suffix of a download's temporary file (after "." and the target's name).
  static constexpr const char* kTemporarySuffix = ".$$$restoring$$$";

  // Stop reasons.
  static constexpr int kStopNone = 0;
  static constexpr int kStopCancelled = 1;

  // The disk is not owned and outlives the task.
  explicit RestoreTask(KestrelDiskAPI& disk);
  // Stops a run and joins its thread.
  ~RestoreTask() override;

  // Takes the list and runs it on a thread "RestoreTask"; false (the list is freed) when
  // the disk is not configured or a run is in progress.
  bool Start(std::unique_ptr<RestoreFileList> list);
  // Runs the list on the calling thread for a sync run: its cancel flag is honoured and
  // its first byte total grows with the bytes downloaded. Not reported as running.
  void RunWith(std::unique_ptr<RestoreFileList> list, QueuedSyncOperation* syncRun);

  void Cancel() override;
  bool IsRunning() override;
  void FillOperationReport(OperationReport& report) override;
  int64_t GetOperationID() override;
  void Stop() override;
  int GetTaskType() override { return kTaskTypeRestore; }

  // Tests: the pause before the next attempt of a download (kRetryPauseMs by default).
  // Set before a run.
  void SetRetryPause(int milliseconds) { retryPauseMs_ = milliseconds; }

  // The counters of the current or last run.
  int64_t TotalBytes() const { return totalBytes_.load(); }
  int64_t BytesDone() const { return bytesDone_.load(); }
  int FilesDone() const { return filesDone_.load(); }
  // Entries that could not be restored.
  int FailedFiles() const { return failedFiles_.load(); }
  int StopReason() const { return stopReason_.load(); }

  // The local path of an entry (folder, then name, with "._" before the name of an
  // AppleDouble companion), or "" when it would be longer than kMaxPath bytes.
  static std::string BuildRestorePath(const CStr& folder, const CStr& name, bool companion);
  // The temporary name of a download to name: "." + name + kTemporarySuffix, or a short
  // name of its own when that would not fit in a folder entry.
  static std::string TemporaryName(const std::string& name);

 private:
  struct Settings;
  class LocalTarget;

  static intptr_t ThreadEntry(void* task);
  void Run();
  void RunEntries(Settings& settings);
  void SizePass(Settings& settings);
  void RestoreLocal(Settings& settings, RestoreFileInfo& entry, int reportKey);
  void RestoreOnDisk(Settings& settings, RestoreFileInfo& entry, int reportKey, CStr& lastFolder);
  // Opens the entry's local folder under the owner's ids, making the missing folders.
  void OpenLocalFolder(const Settings& settings, const RestoreFileInfo& entry, const std::string& remotePath,
                       KRestoreFolder& folder);
  static void OnData(const char* data, int length, HTTPDataReceivedContext& context);
  bool DownloadFile(Settings& settings, const RestoreFileInfo& entry, bool companion, bool counting, int reportKey,
                    LocalTarget& target);
  bool CopyOnDisk(Settings& settings, const char* destination, const char* source, int64_t size, bool counting,
                  int reportKey);
  void ApplyOwner(const Settings& settings, KRestoreFolder& folder, const char* name, const DirectoryEntry* remote);
  void SetModificationTime(Settings& settings, RestoreFileInfo& entry, LocalTarget& target,
                           const std::string& localPath, const std::string& remotePath);
  void EntryFailed(const RestoreFileInfo& entry, const std::string& localPath);

  // The stop test before each entry: waits while offline (WaitUntilOnline; a stop reason
  // or the sync run's cancel ends it at once), then answers whether to stop.
  bool ShouldStop();
  bool Stopping() const;
  // Sleeps up to the time on the current clock unless a stop comes.
  void WaitForStop(int milliseconds);
  bool IsOnline();
  void SetStopReason(int reason);
  void AddBytes(int64_t bytes, bool counting);
  // The operation type changes and each change takes a new operation id.
  void SetOperationType(int type);

  KestrelDiskAPI& disk_;
  KestrelDiskBase* const base_;  // disk_ when it is a format disk: its settings, logger and state

  std::unique_ptr<RestoreFileList> list_;  // the current run's; owned by the run's thread
  QueuedSyncOperation* syncRun_ = nullptr;
  std::mutex threadLock_;
  pthread_t thread_{};
  bool threadStarted_ = false;  // guarded by threadLock_: a thread to join

  std::atomic<int> operationType_;
  std::atomic<int64_t> operationID_;
  std::atomic<int> stopReason_{kStopNone};
  std::mutex stateLock_;
  std::condition_variable stateChanged_;  // a stop reason came or the run ended

  std::atomic<int64_t> totalBytes_{0};
  std::atomic<int64_t> bytesDone_{0};
  std::atomic<int> filesDone_{0};
  std::atomic<int> failedFiles_{0};
  std::atomic<int64_t> startTime_{0};
  int retryPauseMs_ = kRetryPauseMs;
};
