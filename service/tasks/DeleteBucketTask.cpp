/*
 * Empties a bucket by listing it twice with the same callback, which counts on the first pass and
 * deletes on the second, and then removes the bucket itself. Start prepares the request on the
 * caller's thread, and from then on the task's thread drives it. Every pause goes through one
 * sleeper, and every object first waits for the network, which is also where a stop request is
 * noticed. Counters and clock are atomics, so progress can be read from other threads without a
 * lock.
 */
#include "service/tasks/DeleteBucketTask.h"

#include "config/BucketNames.h"
#include "config/ConfigSections.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/threads/OnlineWait.h"
#include "net/http/KestrelOnlineCheck.h"

DeleteBucketTask::DeleteBucketTask()
    : AsyncThread("DeleteBucketTask"),
      operationID_(AllocateOperationID()),
      sleeper_([this](int ms) { Sleep(ms); }),
      online_([](bool allowCached) { return KestrelOnlineCheck::Global().IsOnline(allowCached); }) {}

// Joins before the members go: the running thread uses request_, the sleeper and the counters.
DeleteBucketTask::~DeleteBucketTask() { AsyncThread::Stop(); }

void DeleteBucketTask::SetSleeper(std::function<void(int)> sleeper) {
  sleeper_ = sleeper ? std::move(sleeper) : std::function<void(int)>([this](int ms) { Sleep(ms); });
}

void DeleteBucketTask::SetOnlineProbe(std::function<bool(bool)> probe) {
  online_ = probe ? std::move(probe) : std::function<bool(bool)>([](bool allowCached) {
    return KestrelOnlineCheck::Global().IsOnline(allowCached);
  });
}

void DeleteBucketTask::Start(const char* accessKey, const char* secretKey, const char* bucketName,
                             const ConfigProxyServer* proxy) {
  KD_ASSERT(bucketName);
  startTime_.store(GetCurrentTime(), std::memory_order_relaxed);
  bucketName_ = bucketName;
  displayName_ = GetBucketDisplayName(bucketName, accessKey, atAmazonPersonal);
  if (proxy) request_.SetProxy(proxy->GetProxyURL().c_str());
  request_.SetUseSSL(true);
  request_.SetCredentials(accessKey, secretKey);
  // The request's own retries pause like the task, so a stop ends them too.
  request_.HTTP().SetRetrySleeper([this](int ms) { Pause(ms); });
  // IsBucketUS comes after the proxy, the credentials and the retry sleeper are set, so the
  // location lookup already uses them. It runs on the caller's thread, before the task's own
  // thread exists.
  request_.SetBucket(bucketName, request_.IsBucketUS(bucketName));
  AsyncThread::Start();
}

void DeleteBucketTask::FillOperationReport(OperationReport& report) {
  if (!IsRunning()) return;
  report.AddEntry(OperationType::DeleteBucket, int(operationID_), displayName_.c_str(), ObjectsFound(),
                  int(GetCurrentTime() - startTime_.load(std::memory_order_relaxed)), ObjectsDeleted());
}

void DeleteBucketTask::Pause(int milliseconds) { sleeper_(milliseconds); }

bool DeleteBucketTask::WaitUntilOnline(bool fresh) {
  OnlineWait offline;
  offline.online = online_;
  offline.stopped = [this] { return StopRequested(); };
  offline.pollMs = kOnlinePollMs;
  offline.probeFirst = fresh;
  offline.pause = [this](int milliseconds) { Pause(milliseconds); };  // a stop request ends it
  // The second stop check catches a request that arrives while the probe is answering that the
  // network is up.
  return ::WaitUntilOnline(offline) != OnlineWaitEnd::kStopped && !StopRequested();
}

bool DeleteBucketTask::OnListed(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* p) {
  auto* self = static_cast<DeleteBucketTask*>(p);
  if (type != fotObject) return true;
  // A cached online answer is enough here, which avoids a fresh probe for each object. Returning
  // false ends the listing.
  if (!self->WaitUntilOnline(false)) return false;
  if (self->IsCounting()) {
    self->objectsFound_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return self->DeleteObject(name);
}

// Answers false only when a stop ended the wait, which also ends the listing. An object that fails
// all 11 attempts is reported and answers true, so the pass goes on to the next one.
bool DeleteBucketTask::DeleteObject(const char* name) {
  for (int retries = 0;; retries++) {
    try {
      request_.DeleteFile(name);
      objectsDeleted_.fetch_add(1, std::memory_order_relaxed);
      return true;
    } catch (KDException& e) {
      if (retries >= kRetries) {
        KD_REPORT(3, kReportError, e, "Error while deleting online disk object: %s", name);
        return true;
      }
    }
    Pause((retries + 1) * 1000);
    // Probes afresh, because a cached success may date from before the failure just seen.
    if (!WaitUntilOnline(true)) return false;
  }
}

// Unlike an object, a bucket that cannot be deleted passes its last error on to Run, which reports
// it.
void DeleteBucketTask::DeleteTheBucket() {
  for (int retries = 0;; retries++) {
    try {
      request_.DeleteEmptyBucket();
      return;
    } catch (KDException& e) {
      // After a stop the bucket is tried once: the stop must not wait out the pauses.
      if (retries >= kRetries || StopRequested()) KD_RETHROW(e);
    }
    Pause((retries + 1) * 1000);
  }
}

void DeleteBucketTask::Run() {
  try {
    counting_.store(true, std::memory_order_relaxed);
    request_.GetObjectListCB("", OnListed, this, nullptr, 0, nullptr);
    counting_.store(false, std::memory_order_relaxed);
    // A stop during the counting pass skips the deleting pass, but the bucket is still tried
    // below; S3 refuses to delete a bucket that holds objects.
    if (!StopRequested()) {
      // Restarts the clock so that the reported seconds cover the deleting pass alone.
      startTime_.store(GetCurrentTime(), std::memory_order_relaxed);
      request_.GetObjectListCB("", OnListed, this, nullptr, 0, nullptr);
    }
    DeleteTheBucket();
  } catch (KDException& e) {
    // The exception may come from the counting pass, and IsCounting must not stay true after the
    // task has ended.
    counting_.store(false, std::memory_order_relaxed);
    KD_REPORT(3, kReportError, e, "Error occurred while deleting online disk");
  }
}
