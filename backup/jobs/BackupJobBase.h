// BackupJobBase: one backup job of an online disk as the service runs it: its schedule,
// the start of runs when they fall due, the last start kept in the disk's cache database,
// and the system wake-up requested shortly before the next run. SimpleBackupJob and
// BlockBackupJob supply the runs themselves.
//
// Threads: Tick runs on the service's main loop; SetConfiguration, SetEnabled and Reload
// on the thread of the service call that changes the configuration. All of them hold the
// job lock while they read or replace the configuration; the configuration itself must
// not change under the job except through those calls. The next run and the process-wide
// pending wake time are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "backup/engine/ManagerTask.h"
#include "backup/jobs/BackupSchedule.h"
#include "foundation/base/CStr.h"

class BackupJobConfig;
class BackupJobEvents;
class CacheDB;
class DeletedFileList;

class BackupJobBase : public ManagerTask {
 public:
  // A run this many seconds late is skipped unless runMissedAsap is on.
  static constexpr int64_t kMissedRunSeconds = 300;
  // While offline at the due time, the next attempt comes this much later.
  static constexpr int64_t kOfflineRetrySeconds = 15;
  // After a run missed while the service was down, the catch-up run starts this much later.
  static constexpr int64_t kCatchUpDelaySeconds = 60;
  // The system is woken this long before a run.
  static constexpr int64_t kWakeLeadSeconds = 60;

  // Seconds since 1970.
  using Clock = std::function<int64_t()>;
  // Whether the service is online now.
  using OnlineProbe = std::function<bool()>;

  // lastStartStore: the cache database of the job's online disk, which keeps the last
  // start (null: none is kept). config: not owned; it must outlive the job or be replaced
  // first.
  BackupJobBase(CacheDB* lastStartStore, BackupJobConfig* config);
  ~BackupJobBase() override;

  int GetTaskType() override { return kTaskTypeBackupJob; }
  // Starts a due run (or skips one that is too late, or retries later while offline),
  // then asks for a wake-up before the next run when it is the earliest pending one.
  void Tick(int64_t now) override;

  // Takes the configuration; a changed schedule or enabled setting reschedules.
  virtual void SetConfiguration(BackupJobConfig* config);
  // Searches without backing up; the result goes to the sink with notifyParam.
  virtual bool StartSearch(BackupJobEvents* sink, int notifyParam) = 0;
  // Starts a run now; false when it cannot start.
  virtual bool StartBackup() = 0;
  // Deletes the listed remote entries; the job takes the list.
  virtual bool StartCleanup(DeletedFileList* list) = 0;
  // Schedules the next run and catches up a run missed while the service was down.
  virtual void Reload();
  // Switches the job on (scheduling its next run) or off (no next run; a running job is
  // cancelled). Nothing happens when it already is so.
  virtual void SetEnabled(bool on);

  // nextRun = the schedule's next start after now when enabled, else 0.
  int64_t ScheduleNextRun();
  int64_t NextRun() const { return nextRun_.load(); }
  // The configuration the job runs with (not owned; null when it has none).
  BackupJobConfig* Configuration() const {
    std::lock_guard<std::recursive_mutex> lock(jobLock_);
    return config_;
  }
  // Keeps the start time under LastStartKey; failures are logged.
  void StoreLastStart(int64_t time);
  // With runMissedAsap and enabled: when a scheduled start after the stored last start
  // has passed, nextRun = now + 60. Failures are logged and change nothing.
  void LoadLastStart();

  // The clock and the online test; by default the system clock and the online check.
  void SetClock(Clock clock);
  void SetOnlineProbe(OnlineProbe probe);
  int64_t Now() const;

  // "backupJob[<backupJobGUID>].lastStart".
  static CStr LastStartKey(const char* jobGUID);
  // A stored last start: decimal seconds; a negative value is a 32-bit time written past
  // 2038 by an older version. False when the text is not a number.
  static bool ParseLastStart(const char* text, int64_t& time);

  // The run time for which a wake-up was last requested, process-wide; 0 none.
  static int64_t PendingWakeTime();
  static void ResetPendingWakeTime();

 protected:
  int64_t ScheduleNextRunLocked(int64_t now);  // jobLock_ held
  // The online probe's answer (by default the online check, a cached answer allowed).
  bool IsOnlineNow() const;
  BackupJobConfig* Config() const { return config_; }

  // Guards config_ and the subclass's own state; recursive so subclasses may call back.
  mutable std::recursive_mutex jobLock_;

 private:
  void RequestWake(int64_t now);
  // Also releases the pending wake time when it was this job's run.
  void SetNextRun(int64_t next);

  CacheDB* const lastStartStore_;
  BackupJobConfig* config_;  // guarded by jobLock_
  std::atomic<int64_t> nextRun_{0};
  Clock clock_;         // set before use from other threads
  OnlineProbe online_;  // set before use from other threads
};
