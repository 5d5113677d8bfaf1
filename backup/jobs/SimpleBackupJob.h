// SimpleBackupJob: a backup job (backupJobType 0) that keeps a plain copy of local folders
// in an online disk. Each backup folder pairs a local folder (directoryName) with a folder
// of the disk (basePath). A run searches the local folders, compares them with the remote
// folders file by file, uploads new and changed files with their mode and times and their
// AppleDouble companions, and with autoCleanup deletes remote files and folders that no
// longer exist locally, never the disk's version archive, other jobs' folders or the
// folders of local folders that are missing (docs/simple-backup.md). Nothing is versioned
// here beyond the disk's own archive; the job is every upload's and delete's archive
// override.
//
// The work runs on threads the job owns: "SimpleBackupJob: Backup" (a run),
// "SimpleBackupJob: Search" (a search whose result goes to the monitor) and
// "SimpleBackupJob: Cleanup" (deleting a given list); one at a time, since each needs
// the activity to be None first. A run's backup report may still be on its way on the
// thread of a finished run. Stop and the destructor join them all.
//
// Threads: as BackupJobBase; Cancel, IsRunning, GetOperationID and FillOperationReport may
// come from any thread; Stop and the destructor from the owner. The job's disk and the
// disk's settings must outlive the job; a run works on a copy of the job's settings taken
// when it starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/jobs/BackupJobBase.h"
#include "foundation/base/CStr.h"
#include "foundation/threads/KSemaphore.h"

class BackupJobConfig;
class BackupJobEvents;
class DeletedFileList;
class KDException;
class KFileAccess;
class KestrelDiskBase;
struct BackupFile;
struct DirectoryEntry;

// Stop reasons of a run.
constexpr int kStopNone = 0;
constexpr int kStopCancelled = 1;
constexpr int kStopTimeLimit = 3;

class SimpleBackupJob : public BackupJobBase {
 public:
  // Pause before a failed remote listing is tried again.
  static constexpr int kListingRetryMs = 5000;
  // While offline, the online state is asked again this often.
  static constexpr int kOfflinePollMs = 1000;

  // disk: the job's online disk (not owned); its cache database keeps the last start.
  SimpleBackupJob(KestrelDiskBase* disk, BackupJobConfig* config);
  ~SimpleBackupJob() override;

  // ---- ManagerTask

  // Sets the stop reason "cancelled": the work ends at the next file.
  void Cancel() override;
  bool IsRunning() override { return Activity() != kActivityNone; }
  // One entry while running: bytes processed of bytes to transfer, or for a cleanup
  // entries deleted of entries to delete.
  void FillOperationReport(OperationReport& report) override;
  void FillPendingOperationReport(OperationReport&) override {}
  int64_t GetOperationID() override { return operationID_.load(); }
  // Cancels, ends the pauses of a report being sent, and joins every thread of the job.
  void Stop() override;

  // ---- BackupJobBase

  bool StartSearch(BackupJobEvents* sink, int notifyParam) override;
  // False without write access to the disk ("xAccessDenied" is logged) or while the job
  // is busy.
  bool StartBackup() override;
  // The job takes the list; it is freed when the cleanup cannot start.
  bool StartCleanup(DeletedFileList* list) override;

  // The operation type of what runs (OperationType: None, BackupSearch, Backup,
  // BackupCleanup).
  int Activity() const { return activity_.load(); }
  int StopReason() const { return stopReason_.load(); }
  // Joins the job's threads once their work is done, without asking them to stop.
  void WaitForThreads();

  static constexpr int kActivityNone = 16;

 private:
  class JobThread;
  struct Run;

  bool SetActivity(int activity, bool idleOnly);
  void SetStopReason(int reason);
  // Sets kStopTimeLimit unless another stop reason is set.
  void SetTimeLimitReached();
  // Sleeps up to the time (KClock) unless a stop reason is set or comes.
  void WaitForStop(int milliseconds);
  // Waits while offline (WaitUntilOnline; a stop reason ends it at once); true when a
  // stop reason is set.
  bool WaitWhileOffline();
  bool StartThread(const char* name, std::function<void()> body);
  void ReapThreads();

  // The thread bodies.
  void RunBackup();
  void RunSearch(BackupJobEvents* sink, int notifyParam);
  void RunCleanup(std::shared_ptr<DeletedFileList> list);

  // The run's copy of the settings; false when the job or the disk has none.
  bool TakeSettings(Run& run);
  bool SearchAndCompare(Run& run);
  bool SearchLocalFolders(Run& run, std::vector<CStr>& roots);
  void SortFoundFiles(Run& run);
  void CompareFolder(Run& run, const char* folder);
  void CompareRemoteFile(Run& run, const char* folder, const DirectoryEntry& remote);
  void ClassifyMatchedFile(Run& run, BackupFile& file, const DirectoryEntry& remote);
  int64_t GetRemoteModificationTime(Run& run, const BackupFile& file, const DirectoryEntry& remote);
  void MarkNewFile(Run& run, BackupFile& file, const char* how);
  void ProtectPaths(Run& run);
  void BackupFiles(Run& run);
  // False when the file's remote folder could not be checked or made (an error counted).
  bool PrepareRemoteFolder(Run& run, const BackupFile& file);
  void UploadFile(Run& run, BackupFile& file);
  // The found file opened for its upload, only while it is the one the search found at
  // its place (KFileAccess::OpenListedFile); throws what that throws.
  FILE* OpenFoundFile(Run& run, KFileAccess& access, const BackupFile& file, const CStr& localPath);
  void DeleteRemoteFiles(Run& run, DeletedFileList& list);
  void SendReport(const Run& run, int64_t start, int64_t duration, const char* result);
  void LogRunLine(const Run& run, int opType, const char* path, int64_t size, const KDException& e);

  KestrelDiskBase* const disk_;

  std::atomic<int> activity_{kActivityNone};  // changed under jobLock_
  std::atomic<int64_t> operationID_{0};       // changed under jobLock_
  std::atomic<int> stopReason_{kStopNone};    // changed under stopLock_
  std::atomic<bool> stopped_{false};          // stopReason_ != kStopNone, for walks and transfers
  std::mutex stopLock_;
  std::condition_variable stopWake_;
  KSemaphore wake_{0};  // signalled by Stop; ends the pauses of a report

  // Progress for the report entry.
  std::atomic<int64_t> bytesProcessed_{0};
  std::atomic<int64_t> bytesToTransfer_{0};
  std::atomic<int64_t> progressStart_{0};
  std::atomic<int64_t> cleanupTotal_{0};
  std::atomic<int64_t> cleanupDone_{0};
  std::atomic<int64_t> cleanupStart_{0};

  std::mutex threadsLock_;
  std::vector<std::unique_ptr<JobThread>> threads_;  // guarded by threadsLock_
};
