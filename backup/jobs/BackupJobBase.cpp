/*
 * Drives one job from a single next-run time that Tick compares with the clock: a due run is
 * started, skipped as too late or put off while offline, and a wake-up may then be requested. Each
 * change of that time goes through SetNextRun, which also gives up the process-wide pending wake
 * time if it stood for the old run. The job lock guards the configuration and the rescheduling,
 * but is released for the online test and the start itself.
 */
#include "backup/jobs/BackupJobBase.h"

#include <cerrno>
#include <cstdlib>

#include "config/BackupJobConfig.h"
#include "disk/cache/CacheDB.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPower.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// The run time for which a wake-up was last requested; 0 none.
std::atomic<int64_t> g_pendingWakeTime{0};

}  // namespace

BackupJobBase::BackupJobBase(CacheDB* lastStartStore, BackupJobConfig* config)
    : lastStartStore_(lastStartStore), config_(config) {}

// Gives up the pending wake time if it was this job's, so that other jobs' later runs can claim
// it.
BackupJobBase::~BackupJobBase() { SetNextRun(0); }

void BackupJobBase::SetClock(Clock clock) { clock_ = std::move(clock); }

void BackupJobBase::SetOnlineProbe(OnlineProbe probe) { online_ = std::move(probe); }

int64_t BackupJobBase::Now() const { return clock_ ? clock_() : GetCurrentTime(); }

bool BackupJobBase::IsOnlineNow() const { return online_ ? online_() : KestrelOnlineCheck::Global().IsOnline(true); }

int64_t BackupJobBase::PendingWakeTime() { return g_pendingWakeTime.load(); }

void BackupJobBase::ResetPendingWakeTime() { g_pendingWakeTime.store(0); }

CStr BackupJobBase::LastStartKey(const char* jobGUID) { return CStr::Format("backupJob[%s].lastStart", jobGUID); }

bool BackupJobBase::ParseLastStart(const char* text, int64_t& time) {
  if (!text) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // Text without digits, trailing characters and overflow are refused; strtoll tells overflow only
  // through errno, hence the reset above.
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  // Older versions wrote the time with "%d": past 2038 it wrapped below zero.
  time = value < 0 && value >= INT32_MIN ? value + (int64_t(1) << 32) : value;
  // A stored -2147483648 has become 2147483648 here; a value below the 32-bit range is still
  // negative and refused.
  return time >= 0;
}

int64_t BackupJobBase::ScheduleNextRun() {
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  return ScheduleNextRunLocked(Now());
}

int64_t BackupJobBase::ScheduleNextRunLocked(int64_t now) {
  const int64_t next = config_ && config_->enabled.value ? GetNextScheduledRun(config_->schedule, now) : 0;
  SetNextRun(next);
  return next;
}

void BackupJobBase::SetNextRun(int64_t next) {
  int64_t current = nextRun_.load();
  // The wake-up asked for this job's run is no longer pending once the run moves.
  if (current != next) g_pendingWakeTime.compare_exchange_strong(current, 0);
  nextRun_.store(next);
}

void BackupJobBase::Tick(int64_t now) {
  bool start = false;
  {
    std::unique_lock<std::recursive_mutex> lock(jobLock_);
    const int64_t due = nextRun_.load();
    if (due != 0 && due <= now) {
      // Due at 1000, a run still starts at 1299 but is skipped from 1300 on, unless runMissedAsap
      // is set.
      if (now - due >= kMissedRunSeconds && !(config_ && config_->runMissedAsap.value)) {
        ScheduleNextRunLocked(now);  // too late: this run is skipped
      } else {
        // The online test may take a while: not under the lock.
        lock.unlock();
        const bool online = IsOnlineNow();
        lock.lock();
        if (nextRun_.load() == due) {  // nobody rescheduled meanwhile
          if (online) {
            // Moved on before the start, or the next Tick would find the same run due again.
            ScheduleNextRunLocked(now);
            start = true;
          } else {
            // Lateness then counts from this new time, so a long offline spell does not make the
            // run too late while Tick keeps coming.
            SetNextRun(now + kOfflineRetrySeconds);
          }
        }
      }
    }
  }
  // Called unlocked because a start may be slow: BlockBackupJob opens its vault in it.
  if (start) StartBackup();
  RequestWake(now);
}

void BackupJobBase::RequestWake(int64_t now) {
  // Under the job lock, so the pending time is always some job's current next run.
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  const int64_t next = nextRun_.load();
  if (next <= 0 || !config_ || !config_->wakeFromSleep.value) return;
  int64_t pending = g_pendingWakeTime.load();
  for (;;) {
    // A pending time that has passed is pending no more.
    const bool replace = pending == 0 || pending <= now || next < pending;
    // An equal time also ends here, so a job does not repeat its own request at each Tick.
    if (!replace) return;
    // A failed exchange reloads pending, and the loop decides again with the value found.
    if (g_pendingWakeTime.compare_exchange_weak(pending, next)) break;
  }
  if (next - kWakeLeadSeconds > now) ScheduleWakeUp(next - kWakeLeadSeconds);
}

void BackupJobBase::SetConfiguration(BackupJobConfig* config) {
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  config_ = config;
  // Without a change to either setting the next run stays, an offline retry or catch-up time
  // included.
  if (config_ && (config_->schedule.IsModified() || config_->enabled.IsModified())) ScheduleNextRunLocked(Now());
}

void BackupJobBase::SetEnabled(bool on) {
  bool cancel = false;
  {
    std::lock_guard<std::recursive_mutex> lock(jobLock_);
    if (!config_ || config_->enabled.value == on) return;
    config_->enabled.Set(on);
    SetNextRun(on ? GetNextScheduledRun(config_->schedule, Now()) : 0);
    cancel = !on;
  }
  if (cancel && IsRunning()) Cancel();
}

void BackupJobBase::Reload() {
  // Must come first: LoadLastStart may replace this time with the catch-up time, which would
  // otherwise be overwritten.
  ScheduleNextRun();
  LoadLastStart();
}

void BackupJobBase::StoreLastStart(int64_t time) {
  CStr key;
  {
    std::lock_guard<std::recursive_mutex> lock(jobLock_);
    if (!config_ || !lastStartStore_) return;
    key = LastStartKey(config_->backupJobGUID.value.c_str());
  }
  try {
    lastStartStore_->AddUpdateKeyValue(key.c_str(), CStr::Format("%lld", (long long)time).c_str());
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to store last start time.");
  }
}

void BackupJobBase::LoadLastStart() {
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  if (!config_ || !lastStartStore_ || !config_->runMissedAsap.value || !config_->enabled.value) return;
  try {
    CStr value;
    if (!lastStartStore_->GetKeyValue(LastStartKey(config_->backupJobGUID.value.c_str()).c_str(), value)) return;
    int64_t lastStart = 0;
    if (!ParseLastStart(value.c_str(), lastStart)) KD_THROW(xFailed, "Invalid last start: %s", value.c_str());
    const int64_t now = Now();
    // Daily at 02:00, last started Monday 02:00, loaded Wednesday 09:00: Tuesday's start has
    // passed, so one run is set for 09:01, however many were missed.
    const int64_t missed = GetNextScheduledRun(config_->schedule, lastStart);
    if (missed != 0 && missed < now) SetNextRun(now + kCatchUpDelaySeconds);
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to load backup job last start.");
  }
}
