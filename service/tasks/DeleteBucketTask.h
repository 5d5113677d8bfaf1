// DeleteBucketTask: deletes an online disk that is a bucket of the user's own S3 account:
// one pass counts the objects, a second deletes them one by one, then the bucket goes.
// Each object and the bucket are tried 11 times, pausing 1 s, 2 s ... 10 s in between;
// an object that still fails is skipped, a bucket that still fails ends the task. Before
// each object the task waits until the network is back. A stop request ends the pauses
// and the passes at once; the bucket is then tried once more, so an emptied bucket still
// goes.
//
// Threads: the owner (the service's task list) calls Start, Stop and the destructor;
// the other ManagerTask calls and the counters may come from any thread; the work runs on
// the task's own thread "DeleteBucketTask".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "backup/engine/ManagerTask.h"
#include "foundation/base/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "net/storage/S3Request.h"

class ConfigProxyServer;

class DeleteBucketTask : public ManagerTask, public AsyncThread {
 public:
  // Retries after the first attempt of an object's or the bucket's deletion; the n-th
  // retry follows a pause of n seconds.
  static constexpr int kRetries = 10;
  static constexpr int kOnlinePollMs = 1000;

  DeleteBucketTask();
  // Stops and joins the thread.
  ~DeleteBucketTask() override;

  // Addresses the bucket with the account's keys (and the proxy when given, else none),
  // asks where the bucket lives, then starts the thread. Failures are passed on; the
  // caller then destroys the task.
  void Start(const char* accessKey, const char* secretKey, const char* bucketName, const ConfigProxyServer* proxy);

  // ---- ManagerTask
  // Requests the thread to stop.
  void Cancel() override { RequestStop(); }
  bool IsRunning() override { return AsyncThread::IsRunning(); }
  // While running: a DeleteBucket entry (display name, seconds since the pass began,
  // objects deleted of objects found).
  void FillOperationReport(OperationReport& report) override;
  int64_t GetOperationID() override { return operationID_; }
  // Requests the stop and joins the thread.
  void Stop() override { AsyncThread::Stop(); }
  int GetTaskType() override { return kTaskTypeDeleteBucket; }

  const CStr& BucketName() const { return bucketName_; }
  const CStr& DisplayName() const { return displayName_; }
  int ObjectsFound() const { return objectsFound_.load(std::memory_order_relaxed); }
  int ObjectsDeleted() const { return objectsDeleted_.load(std::memory_order_relaxed); }
  // True during the counting pass.
  bool IsCounting() const { return counting_.load(std::memory_order_relaxed); }

  // Seams, set before Start. The pauses (milliseconds): by default a wait on KClock that
  // ends on a stop request; the request's own retry pauses go through it too. The online
  // probe (allowCached: a recent success will do): by default the process's checker.
  void SetSleeper(std::function<void(int milliseconds)> sleeper);
  void SetOnlineProbe(std::function<bool(bool allowCached)> probe);

 protected:
  void Run() override;

 private:
  // True once online; false when a stop was requested meanwhile. fresh: probe now.
  bool WaitUntilOnline(bool fresh);
  void Pause(int milliseconds);
  // The listing callback of both passes.
  static bool OnListed(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* self);
  bool DeleteObject(const char* name);
  void DeleteTheBucket();

  const int64_t operationID_;
  S3Request request_;
  CStr bucketName_;
  CStr displayName_;
  std::atomic<int> objectsFound_{0};
  std::atomic<int> objectsDeleted_{0};
  std::atomic<bool> counting_{false};
  std::atomic<int64_t> startTime_{0};  // seconds since 1970
  std::function<void(int)> sleeper_;
  std::function<bool(bool)> online_;
};
