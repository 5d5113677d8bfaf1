/*
 * Backs up local folders to a remote disk on background threads. A start call claims the idle job,
 * clears the old stop reason and launches one thread, which copies its settings into a Run and
 * works from that. The search fills a sorted list of local files, and one cursor moves through it
 * while the remote folders are listed in the same order, which gives files their status and
 * collects remote paths to delete. Uploads follow, then deletes if the job asks for them. The stop
 * reason is the state shared with callers; waits, transfers and loops look at it to end early.
 */
#include "backup/jobs/SimpleBackupJob.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "backup/engine/BackupJobEvents.h"
#include "backup/engine/BackupReporting.h"
#include "backup/jobs/SimpleBackupSyncUtilities.h"
#include "backup/search/BackupDirectorySearch.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IKDActivityLog.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/files/KestrelFolderTree.h"
#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KClock.h"
#include "foundation/threads/OnlineWait.h"

namespace {

// Account feature that allows run logs to travel with backup reports.
constexpr int kFeatureReportLogs = 4;
// The uploaded-bytes total a report carries when the count went wrong.
constexpr int64_t kInvalidUploadTotal = -3;

// A backup folder's remote folder as runs compare it: basePath without its trailing '/'
// (the root is "").
CStr RemoteRoot(const CStr& basePath) {
  // Strips repeated slashes too: "/a/b//" becomes "/a/b", and "/" becomes "".
  CStr root(basePath);
  while (root.EndsWith('/')) root.Truncate(root.Length() - 1);
  return root;
}

// "<folder>/<name>" on the disk ("/<name>" in the root).
CStr RemotePath(const char* folder, const char* name) { return CStr::Format("%s/%s", folder, name); }

// The key under which failures of one local file are posted, so a later success can
// withdraw them.
int FileReportKey(const char* localPath) {
  // The mask keeps 30 bits, so the key is positive as an int, and a hash of 0 is moved to 1.
  // UploadFile posts failures under this key and clears them with the same one, so both must be
  // given the same path text.
  const int key = int(std::hash<std::string>()(localPath) & 0x3fffffff);
  return key != 0 ? key : 1;
}

// The upload's data: the open local file, read as the disk asks for it. A stop ends the
// transfer with "xOperationAborted".
struct UploadSource {
  // Borrowed pointers: the access object, the open file, the flag and the path text must all
  // outlive the WriteFile call that reads through this struct.
  KFileAccess* access;
  FILE* file;
  const std::atomic<bool>* stopped;
  const char* path;
  // Bytes read in this attempt. UploadFile compares it with the previous attempt to see progress,
  // and adds it to the run's uploaded total on success.
  int64_t sent = 0;

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<UploadSource*>(self);
    if (source->stopped->load()) KD_THROW(xOperationAborted, "Backup stopped: %s", source->path);
    const size_t n = source->access->Read(buffer, size_t(maximum), source->file);
    // A read of zero bytes is also the normal end of the file, so only ferror tells a failed read
    // from a finished one.
    if (n == 0 && std::ferror(source->file)) return false;
    source->sent += int64_t(n);
    *count = int(n);
    return true;
  }
};

}  // namespace

// ---- the job's threads

class SimpleBackupJob::JobThread : public AsyncThread {
 public:
  JobThread(const char* name, std::function<void()> body) : AsyncThread(name), body_(std::move(body)) {}
  // The thread has to end here, while body_ and this class's Run still exist; by the time the base
  // destructor runs, both are gone.
  ~JobThread() override { Stop(); }

 protected:
  void Run() override { body_(); }

 private:
  std::function<void()> body_;
};

// What one run works on: its copy of the settings, the search data, the delete list, the
// cursor through the found files and the totals.
struct SimpleBackupJob::Run {
  // The run's own copy, so edits to the job's configuration while the run is going do not reach
  // it.
  std::unique_ptr<BackupJobConfig> job;
  CStr bucketName;
  int bucketID = 0;
  int retryCount = 0;
  CStr archivePath;
  CStr cacheDirectory;
  CStr loginTicket;
  CStr proxyURL;
  CStr computerName;
  bool attachLogs = false;
  // Remote folders nothing may be deleted in or above: other jobs' folders and the
  // folders of local folders that are missing now.
  std::vector<CStr> protectedFolders;
  // May be null, in which case no run log is opened and runLogID stays 0.
  IKDActivityLog* logger = nullptr;
  int64_t runLogID = 0;

  std::unique_ptr<BackupThreadSearchData> search;
  std::unique_ptr<DeletedFileList> deletes;
  // Points into search's file list and only moves forward. Everything before it has been given its
  // comparison result; null means the list is used up.
  BackupFile* cursor = nullptr;
  // The local folder of the files being uploaded, reached as the search's walk reached it,
  // with the top of its backup folder.
  KBackupFolder localFolder;
  // The file folder localTop was worked out for, so that consecutive files of one folder look it
  // up once.
  CStr localTopOf;
  CStr localTop;

  int errors = 0;
  int filesPresent = 0;
  int64_t bytesPresent = 0;
  int filesUploaded = 0;
  int64_t bytesUploaded = 0;
};

// A null disk is accepted here; the start methods then refuse to run.
SimpleBackupJob::SimpleBackupJob(KestrelDiskBase* disk, BackupJobConfig* config)
    : BackupJobBase(disk ? &disk->Database() : nullptr, config), disk_(disk) {}

// The thread bodies use this object, so they must be joined before its members are destroyed.
SimpleBackupJob::~SimpleBackupJob() { Stop(); }

// ---- state

bool SimpleBackupJob::SetActivity(int activity, bool idleOnly) {
  // Check and store share one lock, so of two simultaneous starts only one gets the job. With
  // idleOnly false the running thread moves its own job from phase to phase; each change,
  // including the one back to idle, takes a new operation ID.
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  if (activity != kActivityNone && idleOnly && activity_.load() != kActivityNone) return false;
  activity_.store(activity);
  operationID_.store(AllocateOperationID());
  return true;
}

void SimpleBackupJob::SetStopReason(int reason) {
  {
    // The reason is changed under the lock that WaitForStop waits with; otherwise a waiter that
    // had just tested it could go to sleep and miss the notification. stopped_ repeats the reason
    // as a plain flag for the search and the upload reader, which take a pointer to a bool.
    std::lock_guard<std::mutex> lock(stopLock_);
    stopReason_.store(reason);
    stopped_.store(reason != kStopNone);
  }
  stopWake_.notify_all();
}

void SimpleBackupJob::SetTimeLimitReached() {
  {
    std::lock_guard<std::mutex> lock(stopLock_);
    // A reason already set is kept, so a cancelled run is not reported as one that ran out of
    // time. The other way round, a later Cancel does replace the time limit.
    if (stopReason_.load() != kStopNone) return;
    stopReason_.store(kStopTimeLimit);
    stopped_.store(true);
  }
  stopWake_.notify_all();
}

void SimpleBackupJob::WaitForStop(int milliseconds) {
  std::unique_lock<std::mutex> lock(stopLock_);
  // The predicate ends the wait at once when a stop was set before it began, and sends spurious
  // wakeups back to sleep. Nothing is returned, so callers that care test stopReason_ afterwards.
  KClock::Current().WaitFor(stopWake_, lock, KClock::Milliseconds(milliseconds),
                            [this] { return stopReason_.load() != kStopNone; });
}

bool SimpleBackupJob::WaitWhileOffline() {
  OnlineWait offline;
  offline.online = [this](bool) { return IsOnlineNow(); };
  offline.stopped = [this] { return stopReason_.load() != kStopNone; };
  offline.pollMs = kOfflinePollMs;
  offline.pause = [this](int milliseconds) { WaitForStop(milliseconds); };  // a stop reason ends it
  WaitUntilOnline(offline);
  // The answer is whether to stop, not whether the disk is online: true tells the caller to give
  // up, false to go on. That is why the loops over folders, files and deletes also use it as their
  // stop check.
  return offline.stopped();
}

void SimpleBackupJob::Cancel() { SetStopReason(kStopCancelled); }

void SimpleBackupJob::Stop() {
  Cancel();
  // Wakes a report submission, which is handed wake_ by SendReport and not stopWake_. The stop
  // reason is set first, so it is already visible when the signal arrives.
  wake_.Signal();
  for (;;) {
    std::vector<std::unique_ptr<JobThread>> threads;
    {
      // The list is swapped out under the lock and joined outside it, so a long join does not hold
      // up others that need the list. The loop runs again in case a thread was added meanwhile.
      std::lock_guard<std::mutex> lock(threadsLock_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    threads.clear();  // each joins its thread
  }
}

// Unlike Stop this sets no stop reason: the threads are left to finish their work, and the call
// lasts as long as they do.
void SimpleBackupJob::WaitForThreads() {
  for (;;) {
    std::vector<std::unique_ptr<JobThread>> threads;
    {
      std::lock_guard<std::mutex> lock(threadsLock_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& thread : threads) thread->Join();
  }
}

void SimpleBackupJob::ReapThreads() {
  // Finished threads stay in the list until the next start, Stop or WaitForThreads collects them.
  // The ones erased here have ended, so destroying them under the lock does not wait for a run.
  std::lock_guard<std::mutex> lock(threadsLock_);
  std::erase_if(threads_, [](const std::unique_ptr<JobThread>& thread) { return !thread->IsRunning(); });
}

bool SimpleBackupJob::StartThread(const char* name, std::function<void()> body) {
  // Must come before the lock below: ReapThreads takes the same mutex, which is not recursive.
  ReapThreads();
  auto thread = std::make_unique<JobThread>(name, std::move(body));
  // Held from the start until the thread is in the list. Without that, Stop could find the list
  // empty and return while the new thread was already running.
  std::lock_guard<std::mutex> lock(threadsLock_);
  try {
    thread->Start();
  } catch (KDException& e) {
    KD_REPORT(2, kReportError, e, "Failed to start %s", name);
    return false;
  }
  threads_.push_back(std::move(thread));
  return true;
}

void SimpleBackupJob::FillOperationReport(OperationReport& report) {
  // SetActivity changes the activity and its ID under this lock, so the entry cannot pair one
  // phase with another's ID.
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  const int activity = activity_.load();
  if (activity == kActivityNone) return;
  const int64_t now = Now();
  if (activity == BackupCleanup) {
    // A cleanup is measured in list entries, the other activities in bytes.
    report.AddEntry(activity, int(operationID_.load()), "", cleanupTotal_.load(), int(now - cleanupStart_.load()),
                    cleanupDone_.load());
  } else {
    report.AddEntry(activity, int(operationID_.load()), "", bytesToTransfer_.load(), int(now - progressStart_.load()),
                    bytesProcessed_.load());
  }
}

// ---- starting work

bool SimpleBackupJob::StartSearch(BackupJobEvents* sink, int notifyParam) {
  if (!disk_ || !disk_->IsConfigured()) return false;
  // The job is claimed before the stop reason is cleared; in the other order a refused start would
  // wipe out a Cancel meant for the work already running.
  if (!SetActivity(BackupSearch, true)) return false;
  SetStopReason(kStopNone);  // here, so a Cancel right after the start is not lost
  if (StartThread("SimpleBackupJob: Search", [this, sink, notifyParam] { RunSearch(sink, notifyParam); })) return true;
  SetActivity(kActivityNone, false);
  return false;
}

bool SimpleBackupJob::StartBackup() {
  if (!disk_ || !disk_->IsConfigured()) return false;
  // Only a backup asks for write access before it starts; StartSearch and StartCleanup have no
  // such check.
  if (!disk_->HasAccess(kDiskAccessWrite)) {
    const BucketConfig* bucket = disk_->Config();
    KD_REPORT(3, kReportError, KD_EXCEPTION(xAccessDenied, "%s", bucket ? bucket->bucketName.value.c_str() : ""),
              "Unable to start backup; you do not have write access to this bucket.");
    return false;
  }
  if (!SetActivity(Backup, true)) return false;
  SetStopReason(kStopNone);
  if (StartThread("SimpleBackupJob: Backup", [this] { RunBackup(); })) return true;
  SetActivity(kActivityNone, false);
  return false;
}

bool SimpleBackupJob::StartCleanup(DeletedFileList* list) {
  // Takes ownership before the first check, so a refused start frees the list as well. It is
  // shared because a std::function can only hold captures that can be copied.
  std::shared_ptr<DeletedFileList> owned(list);
  if (!disk_ || !disk_->IsConfigured()) return false;
  if (!SetActivity(BackupCleanup, true)) return false;
  SetStopReason(kStopNone);
  if (StartThread("SimpleBackupJob: Cleanup", [this, owned] { RunCleanup(owned); })) return true;
  SetActivity(kActivityNone, false);
  return false;
}

// ---- thread bodies

bool SimpleBackupJob::TakeSettings(Run& run) {
  // Settings are copied under the lock into the run, which then works without holding it. False
  // means there is no job or bucket configuration, and nothing else of the run may be used.
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  const BackupJobConfig* job = Config();
  const BucketConfig* bucket = disk_->Config();
  if (!job || !bucket) return false;
  run.job = std::make_unique<BackupJobConfig>(*job, false);
  run.bucketName = bucket->bucketName.value;
  run.bucketID = bucket->bucketID.value;
  // A negative setting counts as 0, which later means one upload attempt without a retry.
  run.retryCount = std::max(0, bucket->retryCount.value);
  run.archivePath = RemoteRoot(bucket->archivePath.value);
  if (const GlobalConfig* global = bucket->globalConfig) {
    run.cacheDirectory = global->cacheDirectory.value;
    run.loginTicket = global->loginTicket.value;
    run.proxyURL = global->proxyServer.GetProxyURL();
    run.computerName = global->computerName.value;
    run.attachLogs =
        job->reportLogs.value && global->logDuration.value > 0 && bucket->HasAccountFeature(kFeatureReportLogs);
  }
  // Another job of the same type may keep its files below one of this job's remote folders. They
  // match no local file here and would end up on the delete list, so their folders are protected.
  // The job itself is skipped by pointer or by equal ID.
  for (const BackupJobConfig* other : bucket->backupJobs) {
    if (other == job || other->backupJobID.value == job->backupJobID.value) continue;
    if (other->backupJobType.value != job->backupJobType.value) continue;
    for (const BackupDirectoryConfig* folder : other->backupDirectories)
      run.protectedFolders.push_back(RemoteRoot(folder->basePath.value));
  }
  run.logger = disk_->Logger();
  return true;
}

void SimpleBackupJob::RunBackup() {
  const int64_t start = Now();
  // Kept before anything can fail, so a run that ends early still counts as started.
  StoreLastStart(start);
  Run run;
  if (!TakeSettings(run)) {
    SetActivity(kActivityNone, false);
    return;
  }
  if (run.logger) run.runLogID = run.logger->OpenBackupLog();

  SetActivity(BackupSearch, false);
  // False means the search failed or was stopped. Uploads and deletes are both skipped then, but
  // the run log is still closed below with the matching result.
  if (SearchAndCompare(run)) {
    SetActivity(Backup, false);
    BackupFiles(run);
    // Deletes come only after the uploads, and not at all once a stop is set; a run that hit its
    // time limit therefore removes nothing.
    if (run.job->autoCleanup.value && !WaitWhileOffline()) {
      SetActivity(BackupCleanup, false);
      DeleteRemoteFiles(run, *run.deletes);
    }
  }

  // Read once, so the logged result and the decision to send a report agree. A stop outranks
  // errors: a run with 2 errors that also hit its limit ends as "TIME LIMIT EXCEEDED".
  const int stop = stopReason_.load();
  const char* result = stop == kStopCancelled   ? "CANCELED"
                       : stop == kStopTimeLimit ? "TIME LIMIT EXCEEDED"
                       : run.errors > 0         ? "COMPLETE WITH ERRORS"
                                                : "COMPLETE";
  const int64_t duration = Now() - start;
  if (run.logger)
    run.logger->CloseBackupLog(run.runLogID, start, int(duration), run.bucketName.c_str(), run.filesPresent,
                               run.bytesPresent, run.filesUploaded, run.bytesUploaded, run.errors, result,
                               run.job->jobName.value.c_str());
  run.deletes.reset();
  run.search.reset();
  // The job is idle from here and can be started again while this thread is still sending the
  // report, which takes its figures from run.
  SetActivity(kActivityNone, false);

  // A cancelled run sends no summary; one ended by its time limit still does.
  if (stop == kStopCancelled || !run.job->reportSummaries.value) return;
  SendReport(run, start, duration, result);
}

void SimpleBackupJob::SendReport(const Run& run, int64_t start, int64_t duration, const char* result) {
  BackupReportSummary summary;
  summary.bucketName = run.bucketName;
  summary.jobName = run.job->jobName.value;
  summary.computerName = run.computerName;
  summary.startTime = start;
  summary.duration = duration;
  summary.totalFiles = run.filesPresent;
  summary.totalBytes = run.bytesPresent;
  summary.newFiles = run.filesUploaded;
  summary.newBytes = run.bytesUploaded < 0 ? kInvalidUploadTotal : run.bytesUploaded;
  summary.errors = run.errors;
  summary.result = result;
  BackupReportTarget target;
  target.cacheDirectory = run.cacheDirectory;
  target.loginTicket = run.loginTicket;
  target.proxyURL = run.proxyURL;
  // Without a run log of its own (logging off) there is nothing to attach.
  target.attachLog = run.attachLogs && run.runLogID > 0;
  target.runLogId = run.runLogID;
  // Stop signals this event after setting the reason, so the submission is given both: one to wait
  // on and one to test.
  target.stop = &wake_;
  target.stopState = &stopReason_;
  try {
    SubmitBackupReport(summary, target);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Error while submitting backup report");
  } catch (...) {
  }
}

void SimpleBackupJob::RunSearch(BackupJobEvents* sink, int notifyParam) {
  Run run;
  // On success the sink gets both lists as raw released pointers and owns them from then on;
  // without a sink they are freed with run. The job turns idle only after the call returns, so a
  // cleanup started from inside the callback is refused.
  if (TakeSettings(run) && SearchAndCompare(run) && sink)
    sink->OnBackupFileList(run.search.release(), run.deletes.release(), run.bucketID, run.job->backupJobID.value,
                           notifyParam);
  SetActivity(kActivityNone, false);
}

void SimpleBackupJob::RunCleanup(std::shared_ptr<DeletedFileList> list) {
  Run run;
  if (list && TakeSettings(run)) {
    const int64_t start = Now();
    if (run.logger) run.runLogID = run.logger->OpenBackupLog();
    DeleteRemoteFiles(run, *list);
    const char* result = stopReason_.load() == kStopCancelled ? "CLEANUP CANCELED" : "CLEANUP COMPLETE";
    // A cleanup has no found files, so the number of list entries handled takes the place of the
    // file count, and the upload figures are 0.
    if (run.logger)
      run.logger->CloseBackupLog(run.runLogID, start, int(Now() - start), run.bucketName.c_str(),
                                 int(cleanupDone_.load()), 0, 0, 0, run.errors, result, run.job->jobName.value.c_str());
  }
  list.reset();
  SetActivity(kActivityNone, false);
}

// ---- search and comparison

bool SimpleBackupJob::SearchAndCompare(Run& run) {
  // On true, run.search and run.deletes are both filled; on false both are empty, so half a
  // comparison never reaches the uploads or deletes.
  std::vector<CStr> roots;
  if (!SearchLocalFolders(run, roots)) {
    run.search.reset();
    return false;
  }

  // Each remote folder once; one inside another is compared with it.
  std::sort(roots.begin(), roots.end(),
            [](const CStr& a, const CStr& b) { return ComparePaths(a.c_str(), b.c_str(), -1) < 0; });
  // Sorting puts a folder ahead of those inside it, so comparing with the last kept one is enough.
  // Roots "/a", "/a/b" and "/c" leave "/a" and "/c"; "/a/b" is visited on the way through "/a".
  std::vector<CStr> outermost;
  for (const CStr& root : roots)
    if (outermost.empty() || !IsWithinDiskPath(outermost.back().c_str(), root.c_str())) outermost.push_back(root);

  SortFoundFiles(run);
  bytesProcessed_.store(0);
  bytesToTransfer_.store(run.search->totalBackupSize);
  run.deletes = std::make_unique<DeletedFileList>(run.bucketID, run.job->backupJobID.value);
  // Set only after sorting and removal of duplicates, because the comparison depends on the list's
  // final order.
  run.cursor = run.search->Files().First();
  for (const CStr& root : outermost) CompareFolder(run, root.c_str());
  // Files still ahead of the cursor sort after everything seen remotely, so they have no remote
  // counterpart.
  for (; run.cursor; run.cursor = BackupThreadSearchData::FileList::Next(run.cursor))
    MarkNewFile(run, *run.cursor, "Extra local file (2)");

  ProtectPaths(run);
  // A stopped comparison leaves files unclassified and folders unvisited, so neither list can be
  // acted on.
  if (stopReason_.load() != kStopNone) {
    run.deletes.reset();
    run.search.reset();
    return false;
  }
  return true;
}

bool SimpleBackupJob::SearchLocalFolders(Run& run, std::vector<CStr>& roots) {
  run.search = std::make_unique<BackupThreadSearchData>(&stopped_, true);
  progressStart_.store(Now());
  for (BackupDirectoryConfig* folder : run.job->backupDirectories) {
    // Network shares are mounted by the system here; there is nothing to connect.
    const char* local = folder->directoryName.value.c_str();
    if (!*local || !WaitForDirectoryAvailable(local, false)) {
      // Its remote copy is all that is left of it: nothing in it goes.
      run.protectedFolders.push_back(RemoteRoot(folder->basePath.value));
      if (IsUNCPath(local))
        KD_REPORT(1, kReportInfo, KD_EXCEPTION(xMissingDirectory, "Directory is missing or empty: %s", local),
                  "Backup Search: Skipping empty or missing backup directory");
      else
        KD_LOG(3, "Backup Search: Skipping missing backup directory: %s", local);
      continue;
    }
    // Reached through a link that another user could have placed: not read, and its
    // remote copy stays whole.
    const CStr refused = WhyWalkRefusesTop(local);
    if (!refused.IsEmpty()) {
      run.protectedFolders.push_back(RemoteRoot(folder->basePath.value));
      const KDException error = KD_EXCEPTION(xInvalidDirectory, "%s", refused);
      KD_REPORT(1, kReportError, error,
                "Backup Search: Skipping a backup directory reached through another user's link");
      LogRunLine(run, BackupSearch, local, 0, error);
      run.errors++;
      continue;
    }
    BackupDirectorySearch search(folder, false);
    run.search->SetCurrentSearch(&search);
    try {
      search.Search(run.search.get(), false, nullptr, false, true, false, false);
    } catch (KDException& e) {
      // What was found of the folder is incomplete: no decision is made on it.
      KD_REPORT(3, kReportError, e, "Backup Search: Failed to search %s", local);
      LogRunLine(run, BackupSearch, local, 0, e);
      // Ends the whole search, where a missing or refused folder is merely skipped. The error
      // count makes the run finish as "COMPLETE WITH ERRORS" with nothing uploaded or deleted,
      // unless a stop is set.
      run.errors++;
      return false;
    }
    // The search object lives only for this pass of the loop, so the shared data must not keep
    // pointing at it.
    run.search->SetCurrentSearch(nullptr);
    if (stopReason_.load() != kStopNone) return false;
    // Added only after the folder was searched to its end. Only these roots are compared, so a
    // skipped folder cannot make its remote copy look abandoned.
    roots.push_back(RemoteRoot(folder->basePath.value));
  }
  return true;
}

void SimpleBackupJob::SortFoundFiles(Run& run) {
  BackupThreadSearchData::FileList& files = run.search->Files();
  SortListNodes(files, CompareFoundFiles<BackupFile>);
  // Two local folders can map onto one remote folder: the later of two equal names stays.
  for (BackupFile* e = files.First(); e;) {
    BackupFile* next = BackupThreadSearchData::FileList::Next(e);
    // Equal names are neighbours after the sort. Of three equal entries the first goes in favour
    // of the second and the second in favour of the third, and the total drops by the size of each
    // one removed.
    if (next && ComparePaths(e->remoteFolder, next->remoteFolder, -1) == 0 &&
        CompareSyncNames(e->fileName, next->fileName) == 0) {
      KD_LOG(4, "Local DUPE: %s/%s", e->remoteFolder, e->fileName);
      files.Remove(e);
      run.search->totalBackupSize -= e->fileSize;
    } else {
      KD_LOG(4, "Local: %s/%s", e->remoteFolder, e->fileName);
    }
    e = next;
  }
}

void SimpleBackupJob::MarkNewFile(Run& run, BackupFile& file, const char* how) {
  // A file that cannot be transferred keeps the status it had, and BackupFiles then passes it by.
  // Its size is counted as processed either way, so the progress can reach the total.
  if (CanTransferFile(file.localFolder, file.fileName, file.fileSize, file.fileStatus, run.cacheDirectory.c_str()))
    file.fileStatus = kFoundFileNew;
  KD_LOG(4, "%s - %s/%s (%d)", how, file.remoteFolder, file.fileName, file.fileStatus);
  bytesProcessed_ += file.fileSize;
}

void SimpleBackupJob::CompareFolder(Run& run, const char* folder) {
  using Files = BackupThreadSearchData::FileList;
  // Returning here leaves the comparison unfinished; SearchAndCompare sees the stop reason and
  // throws the result away.
  if (WaitWhileOffline()) return;

  // Local files in folders that sort before this one have no remote folder.
  while (run.cursor && ComparePaths(run.cursor->remoteFolder, folder, -1) < 0) {
    MarkNewFile(run, *run.cursor, "Extra local file (0)");
    run.cursor = Files::Next(run.cursor);
  }
  // The cursor now stands at the first file that does not sort before this folder. If that file is
  // not inside it, no local file is, so the remote folder goes on the delete list as one entry
  // without being listed. With local files in "/b/a" and "/b/c", remote folder "/b/b" is such a
  // case.
  if (!run.cursor || !IsWithinDiskPath(folder, run.cursor->remoteFolder)) {
    KD_LOG(4, "Extra remote directory - %s (%d)", folder, run.deletes->Count());
    run.deletes->Add(folder, true);
    return;
  }

  std::unique_ptr<DirectoryList> listing;
  for (int failures = 0;; failures++) {
    try {
      listing = disk_->GetDirectoryListing(folder, nullptr);
      break;
    } catch (KDException& e) {
      // With a retry count of 3, failures 0 to 3 are retried after a pause and the fifth failure
      // gives up.
      if (failures < run.retryCount + 1) {
        WaitForStop(kListingRetryMs);
        if (stopReason_.load() != kStopNone) return;
        continue;
      }
      // Without a listing nothing is known about this subtree. Its local files are marked as not
      // to be transferred and the cursor is moved past all of them; left in place, they would be
      // taken for new files by the next step. None of its remote paths is put on the delete list.
      for (; run.cursor && IsWithinDiskPath(folder, run.cursor->remoteFolder); run.cursor = Files::Next(run.cursor)) {
        run.cursor->fileStatus = kFoundFileNoTransfer;
        bytesProcessed_ += run.cursor->fileSize;
        KD_LOG(4, "Skipping file for failed directory: %s/%s", run.cursor->remoteFolder, run.cursor->fileName);
      }
      KD_REPORT(3, kReportError, e, "Remote directory search failed. Files for this directory will be skipped: %s",
                folder);
      run.errors++;
      LogRunLine(run, GetDirectoryListing, folder, 0, e);
      return;
    }
  }

  // The listing has to follow the order of the local list, with a folder's files ahead of its
  // subfolders. If a subfolder came first, the loop at the top of its CompareFolder call would
  // mark the parent's remaining files as new.
  listing->Sort(CompareListingEntries);
  for (const DirectoryEntry* remote = listing->First(); remote; remote = DirectoryList::Next(remote)) {
    if (WaitWhileOffline()) return;
    if (remote->isDirectory) {
      // The version archive is the disk's, never compared.
      if (!run.archivePath.IsEmpty() && IsWithinDiskPath(run.archivePath.c_str(), remote->path)) continue;
      CompareFolder(run, remote->path);
    } else {
      // Local files sorting after the last remote file stay at the cursor. The next folder
      // visited, or the last loop of SearchAndCompare, marks them as new.
      CompareRemoteFile(run, folder, *remote);
    }
  }
}

void SimpleBackupJob::CompareRemoteFile(Run& run, const char* folder, const DirectoryEntry& remote) {
  using Files = BackupThreadSearchData::FileList;
  // One step of a merge of two sorted lists. With local b, d and remote a, b, c, e: a goes to the
  // deletes, b matches, c goes to the deletes, then e first marks d as new and goes to the deletes
  // itself.
  while (run.cursor && ComparePaths(run.cursor->remoteFolder, folder, -1) == 0) {
    const int order = CompareSyncNames(remote.LeafName(), run.cursor->fileName);
    if (order < 0) break;
    if (order == 0) {
      KD_LOG(4, "Matched file - %s", remote.path);
      ClassifyMatchedFile(run, *run.cursor, remote);
      bytesProcessed_ += run.cursor->fileSize;
      run.cursor = Files::Next(run.cursor);
      return;
    }
    MarkNewFile(run, *run.cursor, "Extra local file (1)");
    run.cursor = Files::Next(run.cursor);
  }
  KD_LOG(4, "Extra remote file - %s", remote.path);
  run.deletes->Add(remote.path, false);
}

void SimpleBackupJob::ClassifyMatchedFile(Run& run, BackupFile& file, const DirectoryEntry& remote) {
  // Set before the early return, because BackupFiles and UploadFile use it for the bytes present
  // on the disk.
  file.previousSize = remote.fileSize;
  if (!CanTransferFile(file.localFolder, file.fileName, file.fileSize, file.fileStatus, run.cacheDirectory.c_str()))
    return;
  const int64_t remoteTime = GetRemoteModificationTime(run, file, remote);
  // Any difference in size is a change, even when the local file is smaller or older. At equal
  // size only a newer local time counts.
  if (file.fileSize != remote.fileSize ||
      IsNewerModificationTime(file.modifiedTime, remoteTime, run.job->ignoreTZChanges.value)) {
    file.fileStatus = kFoundFileModified;
    KD_LOG(4, "Modified file: %s (%lld/%lld)", remote.path, (long long)remoteTime, (long long)file.modifiedTime);
  } else {
    file.fileStatus = kFoundFileNoTransfer;
    KD_LOG(4, "Existing file: %s (%lld/%lld)", remote.path, (long long)remoteTime, (long long)file.modifiedTime);
  }
}

int64_t SimpleBackupJob::GetRemoteModificationTime(Run& run, const BackupFile& file, const DirectoryEntry& remote) {
  const int64_t mtime = remote.GetMTime(0);
  if (mtime != 0) return mtime;
  // No stored time, but the remote copy is older than the local file, so its own date is used and
  // the file can show up as modified. With a local time of 1000, a remote date of 900 returns 900,
  // while 1500 goes on below and returns 1000.
  if (remote.modifiedTime < file.modifiedTime) return remote.modifiedTime;
  // Stored without a time and not older than the local file: it counts as this version.
  if (disk_->SupportsAttributes()) {
    try {
      KD_LOG(4, "Backup: Update attributes for: %s", remote.path);
      CStr attributes(remote.attributes);
      // Writes the local time into a copy of the existing attributes, so later runs can take the
      // first return above. A failure is ignored because this run's answer does not depend on it.
      // A search-only run gets here too.
      attributes.SetPairInt64("mtime", file.modifiedTime);
      disk_->SetAttributes(remote.path, attributes, run.runLogID);
    } catch (const KDException&) {
    }
  }
  return file.modifiedTime;
}

void SimpleBackupJob::ProtectPaths(Run& run) {
  std::vector<const CStr*> guarded;
  for (const CStr& folder : run.protectedFolders) guarded.push_back(&folder);
  if (!run.archivePath.IsEmpty()) guarded.push_back(&run.archivePath);
  if (guarded.empty()) return;
  for (DeletedFileInfo* e = run.deletes->Files().First(); e;) {
    DeletedFileInfo* next = DeletedFileList::Entries::Next(e);
    for (const CStr* folder : guarded) {
      // Tested both ways, since deleting a folder takes its contents with it. With "/b/x" guarded,
      // "/b/x/f" is kept for being inside it and "/b" for containing it, while "/b/y" stays on the
      // list.
      if (IsWithinDiskPath(folder->c_str(), e->path) || IsWithinDiskPath(e->path, folder->c_str())) {
        KD_LOG(4, "Keeping %s for %s", e->path, folder->c_str());
        run.deletes->Remove(e);
        break;
      }
    }
    e = next;
  }
}

// ---- uploads

void SimpleBackupJob::BackupFiles(Run& run) {
  using Files = BackupThreadSearchData::FileList;
  const int64_t passStart = Now();
  progressStart_.store(passStart);
  int64_t toTransfer = 0;
  // The comparison counted every found file; the upload progress counts only those that will be
  // sent, so the total is worked out again.
  for (const BackupFile* f = run.search->Files().First(); f; f = Files::Next(f))
    if (f->fileStatus == kFoundFileNew || f->fileStatus == kFoundFileModified) toTransfer += f->fileSize;
  bytesToTransfer_.store(toTransfer);
  bytesProcessed_.store(0);

  const int maxMinutes = run.job->maxBackupMin.value;
  const char* folderReady = nullptr;  // the remote folder known to exist
  for (BackupFile* f = run.search->Files().First(); f; f = Files::Next(f)) {
    if (f->fileStatus == kFoundFileModified || f->fileStatus == kFoundFileNoTransfer) {
      // Counts what is on the disk before any upload. A modified file enters with its old size,
      // and UploadFile adds the difference on success: 100 bytes replaced by 130 adds 30, and a
      // failed upload leaves 100.
      run.filesPresent++;
      run.bytesPresent += f->previousSize;
    }
    if (f->fileStatus != kFoundFileNew && f->fileStatus != kFoundFileModified) continue;
    // Measured from the start of the uploads, not of the search, and only between files, so a
    // transfer under way is not cut off by it. With whole minutes a limit of 5 takes effect at 300
    // seconds; 0 or less means no limit.
    if (maxMinutes > 0 && (Now() - passStart) / 60 >= maxMinutes) SetTimeLimitReached();
    if (WaitWhileOffline()) {
      bytesProcessed_ += f->fileSize;
      // Goes on rather than leaving the loop, so the files already on the disk are still counted
      // in the run's totals after a stop.
      continue;
    }
    // The list is sorted by remote folder, so a folder is checked once for all its files. After a
    // failure folderReady is null and the folder's next file tries again.
    if (!folderReady || ComparePaths(folderReady, f->remoteFolder, -1) != 0) {
      folderReady = nullptr;
      if (!PrepareRemoteFolder(run, *f)) {
        bytesProcessed_ += f->fileSize;
        continue;
      }
      folderReady = f->remoteFolder;
    }
    UploadFile(run, *f);
  }
}

bool SimpleBackupJob::PrepareRemoteFolder(Run& run, const BackupFile& file) {
  const char* folder = file.remoteFolder;
  bool exists = false;
  // The existence check and the creation each have their own retries: a retry count of 3 allows
  // four tries of each, without a pause. A final failure counts one error and skips this file.
  for (int attempt = 0;; attempt++) {
    try {
      exists = PathExists(*disk_, folder);
      break;
    } catch (KDException& e) {
      if (attempt < run.retryCount) continue;
      KD_REPORT(3, kReportError, e, "Backup: Failed to get remote directory listing for %s", folder);
      run.errors++;
      return false;
    }
  }
  if (exists) return true;
  for (int attempt = 0;; attempt++) {
    try {
      CreateRemoteDirectory(*disk_, file.localFolder, folder, run.runLogID);
      KD_LOG(4, "Backup: Create Directory: %s", folder);
      return true;
    } catch (KDException& e) {
      if (attempt < run.retryCount) continue;
      KD_REPORT(3, kReportError, e, "Backup: Failed to create remote directory: %s", folder);
      run.errors++;
      return false;
    }
  }
}

FILE* SimpleBackupJob::OpenFoundFile(Run& run, KFileAccess& access, const BackupFile& file, const CStr& localPath) {
  // Its folder as the search's walk reached it, never through a link put in its way since,
  // and only the file the search found there.
  if (!run.localTopOf.Equals(file.localFolder) || run.localTop.IsEmpty()) {
    run.localTopOf = file.localFolder;
    run.localTop = BackupFolderTop(*run.job, file.localFolder);
  }
  if (run.localTop.IsEmpty() || !run.localFolder.Open(run.localTop.c_str(), file.localFolder)) {
    // With an empty top folder Open was never called and errno would be left over from something
    // else, so EINVAL stands in for it.
    const int error = run.localTop.IsEmpty() ? EINVAL : errno;
    if (error == ENOENT) KD_THROW(xFileNotFound, "Missing file for backup: %s (skipped)", localPath);
    if (error == ELOOP || error == ENOTDIR) ThrowReplacedSinceSearch(localPath.c_str());
    KD_THROW(xFileOpenFailed, "Cannot open the folder of %s: %s (%d)", localPath, SystemErrorText(error), error);
  }
  return access.OpenListedFile(run.localFolder, file.fileName, localPath.c_str(), file.deviceId, file.deviceFileId);
}

void SimpleBackupJob::UploadFile(Run& run, BackupFile& file) {
  const CStr localPath = JoinPath(file.localFolder, file.fileName);
  const CStr remotePath = RemotePath(file.remoteFolder, file.fileName);
  const int reportKey = FileReportKey(localPath.c_str());
  int attempts = 0;
  int64_t previousSent = 0;
  for (;;) {
    KD_LOG(4, "Backup: Start backup of: %s", localPath.c_str());
    // Made anew for each attempt: the file is reopened, measured again and read from its
    // beginning, so a retry does not continue a partly read file.
    KFileAccess access(run.job->useSnapshots.value);
    FILE* local = nullptr;
    int64_t size = 0;
    try {
      local = OpenFoundFile(run, access, file, localPath);
      size = access.GetFileSize(local);
      if (size > 0) access.VerifyReadable(local);
    } catch (KDException& e) {
      // Null when opening itself failed; set when the size or the read check failed afterwards.
      // Either way the file is given up without a retry.
      if (local) access.CloseFile(local);
      e.exceptionActivityID = reportKey;
      KD_REPORT(3, kReportError, e, "Backup: Failed to open local file (in use?): %s", localPath.c_str());
      run.errors++;
      LogRunLine(run, Write, remotePath.c_str(), file.fileSize, e);
      break;
    }
    if (size != file.fileSize) bytesToTransfer_ += size - file.fileSize;

    CStr attributes;
    int64_t modified = 0, created = 0;
    uint32_t flags = 0;
    uint16_t mode = 0;
    if (access.GetOpenFileInfo(local, modified, created, flags, mode)) {
      if (mode != 0) attributes.SetPairUInt("mode", mode);
      if (modified != 0) {
        // The local time travels with the file, and a later comparison prefers such a stored time
        // to the disk's own date.
        attributes.SetPairInt64("mtime", modified);
        attributes.SetPairInt64("ctime", modified);
      }
    }

    UploadSource source{&access, local, &stopped_, localPath.c_str()};
    try {
      disk_->WriteFile(remotePath.c_str(), size, UploadSource::Read, &source, true, false,
                       attributes.IsEmpty() ? nullptr : &attributes, nullptr, nullptr, run.runLogID, run.job.get());
      // Needs the descriptor of the local file, so the file is closed only afterwards. A failure
      // here lands in the same handler as a failed upload and repeats the whole file.
      UploadAppleDoubleCompanion(*disk_, localPath.c_str(), file.remoteFolder, file.fileName, run.runLogID,
                                 run.job.get(), &stopped_, fileno(local));
      ClearErrorMessages(reportKey);
      access.CloseFile(local);
      run.filesUploaded++;
      run.bytesUploaded += source.sent;
      if (file.fileStatus == kFoundFileNew) {
        run.filesPresent++;
        run.bytesPresent += size;
      } else {
        run.bytesPresent += size - file.previousSize;
      }
      break;
    } catch (KDException& e) {
      access.CloseFile(local);
      bool counts = true;
      if (e.code != xOperationAborted) {
        // An attempt that got further than the one before is progress, not a failure.
        counts = source.sent <= previousSent;
        previousSent = source.sent;
        if (attempts >= run.retryCount) {
          e.exceptionActivityID = reportKey;
          KD_REPORT(3, kReportError, e, "Backup: Failed to upload file: %s", localPath.c_str());
          run.errors++;
          LogRunLine(run, Write, remotePath.c_str(), size, e);
          break;
        }
        KD_REPORT(3, kReportWarning, e, "Backup Upload Retry: %s", localPath.c_str());
      }
      // A transfer aborted by a stop leaves here without being logged or counted as an error.
      // After a lost connection this waits until the disk is reachable before trying again.
      if (WaitWhileOffline()) break;
      if (counts) attempts++;
    }
  }
  // Added once per file whatever the outcome, so skipped retries and failures do not hold the
  // progress back.
  bytesProcessed_ += file.fileSize;
}

// ---- deletes

void SimpleBackupJob::DeleteRemoteFiles(Run& run, DeletedFileList& list) {
  cleanupTotal_.store(list.Count());
  cleanupDone_.store(0);
  cleanupStart_.store(Now());
  for (const DeletedFileInfo* e = list.Files().First(); e; e = DeletedFileList::Entries::Next(e)) {
    // A stop leaves the remaining entries on the disk, and cleanupDone_ shows how far it got.
    if (WaitWhileOffline()) break;
    KD_LOG(4, "Backup: Start Delete of: %s", e->path);
    for (int retries = 0;; retries++) {
      try {
        disk_->DeletePath(e->path, run.runLogID, run.job.get());
        break;
      } catch (KDException& ex) {
        // Already gone, perhaps along with a folder deleted earlier, which is the wanted result
        // and no error.
        if (ex.code == xFileNotFound) break;
        // With a retry count of 3 the delete is tried five times in all, without a pause. An
        // aborted delete is not repeated.
        if (ex.code != xOperationAborted && retries < run.retryCount + 1) continue;
        KD_REPORT(3, kReportError, ex, "Backup Cleanup: Failed to delete file: %s", e->path);
        run.errors++;
        break;
      }
    }
    // Counts entries dealt with, including those that failed; the failures are in run.errors.
    cleanupDone_++;
  }
}

void SimpleBackupJob::LogRunLine(const Run& run, int opType, const char* path, int64_t size, const KDException& e) {
  // Only writes the line to the run log. The run is const here, so callers raise run.errors
  // themselves, with or without a logger.
  if (!run.logger) return;
  run.logger->LogOperation(run.runLogID, opType, run.bucketName.c_str(), path, size, 0, Now(), 0, e.codeString.c_str(),
                           e.errorDetails.c_str());
}
