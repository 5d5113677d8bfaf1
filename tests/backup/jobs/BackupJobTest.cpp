// Backup jobs on an injected clock: due runs started, skipped or retried while offline,
// the catch-up after a restart from the last start in the disk's cache database, system
// wake-ups before the earliest run, configuration and switching on and off, and the block
// job's hand-over to its per-disk manager, also from the disk's task list.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine/TaskList.h"
#include "backup/jobs/BackupJobBase.h"
#include "backup/jobs/BlockBackupJob.h"
#include "config/BackupJobConfig.h"
#include "disk/cache/CacheDB.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/port/KestrelPower.h"
#include "tests/backup/support/JobTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/ScopedLocalTime.h"
#include "tests/support/TempDir.h"

namespace {

// A day is always this long here, as the fixture sets the time zone to UTC, which has no summer
// time.
constexpr int64_t kDay = 86400;
constexpr int64_t kMay15 = 1715731200;  // 2024-05-15 00:00 UTC

// Seconds since 1970: At(10, 0) is 1715731200 + 36000 = 1715767200.
int64_t At(int hour, int minute, int second = 0) { return kMay15 + hour * 3600 + minute * 60 + second; }

void SetSchedule(BackupJobConfig& config, int interval, int hour, int minute) {
  config.schedule.interval.Set(BackupInterval(interval));
  config.schedule.hourOfDay.Set(hour);
  config.schedule.minOfHour.Set(minute);
}

class BackupJobTest : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    // The power management object and the pending wake time are shared by the whole process. They
    // are reset before and after each test, or a wake-up left by one test could keep the jobs of
    // the next from asking for theirs.
    KestrelPowerManagement::Instance().Reset();
    BackupJobBase::ResetPendingWakeTime();
    db_.Open(dir_.File("cache.db").c_str());
  }
  void TearDown() override {
    // The jobs go first, while the configurations, the database and the clock they were given
    // still exist.
    jobs_.clear();
    KestrelPowerManagement::Instance().Reset();
    BackupJobBase::ResetPendingWakeTime();
    RecordingLogTest::TearDown();
  }

  // A job on its own daily configuration at hour:minute, reloaded at `reloadAt`.
  RecordingJob& Job(int hour, int minute, int64_t reloadAt, bool runMissedAsap = false, int interval = biDaily) {
    // Held by unique_ptr, so that references and pointers to earlier jobs and configurations stay
    // valid when the vectors grow.
    configs_.push_back(std::make_unique<BackupJobConfig>());
    BackupJobConfig& config = *configs_.back();
    SetSchedule(config, interval, hour, minute);
    config.runMissedAsap.Set(runMissedAsap);
    jobs_.push_back(std::make_unique<RecordingJob>(&db_, &config));
    RecordingJob& job = *jobs_.back();
    job.SetClock([this] { return now_.load(); });
    job.SetOnlineProbe([this] { return online_.load(); });
    // Set before Reload, which plans the next run from the job's clock.
    now_ = reloadAt;
    job.Reload();
    return job;
  }
  // Sets both times a job can see, its own clock and the argument of Tick, so that they agree.
  void Tick(RecordingJob& job, int64_t now) {
    now_ = now;
    job.Tick(now);
  }
  std::vector<int64_t> Wakes() const { return KestrelPowerManagement::Instance().WakeRequests(); }
  std::string Stored(const BackupJobConfig& config) {
    CStr value;
    // Reads the database and not the job, so it shows what a restart would find; an empty string
    // means that nothing is stored.
    if (!db_.GetKeyValue(BackupJobBase::LastStartKey(config.backupJobGUID.value.c_str()).c_str(), value)) return "";
    return value.c_str();
  }

  // Schedules are in local time. UTC makes hour 10 of a schedule the same moment as At(10, 0).
  ScopedLocalTime zone_{"UTC", "en_US"};
  TempDir dir_;
  CacheDB db_;
  std::atomic<int64_t> now_{At(9, 0)};
  std::atomic<bool> online_{true};
  // Declared before the jobs and so destroyed after them; the jobs work on these very objects, not
  // on copies.
  std::vector<std::unique_ptr<BackupJobConfig>> configs_;
  std::vector<std::unique_ptr<RecordingJob>> jobs_;
};

TEST_F(BackupJobTest, DueRunsStartUntilFiveMinutesLate) {
  struct Case {
    const char* what;
    int64_t tick;
    bool runMissedAsap;
    bool starts;
  };
  const Case cases[] = {
      {"ticked early", At(9, 59, 59), false, false},       {"on time", At(10, 0), false, true},
      {"4:59 late", At(10, 4, 59), false, true},           {"5:00 late", At(10, 5), false, false},
      {"5:00 late, runMissedAsap", At(10, 5), true, true}, {"hours late, runMissedAsap", At(15, 0), true, true},
  };
  for (const Case& c : cases) {
    // Every case gets a new job and configuration; only the moment of the tick and runMissedAsap
    // differ.
    RecordingJob& job = Job(10, 0, At(9, 0), c.runMissedAsap);
    ASSERT_EQ(job.NextRun(), At(10, 0)) << c.what;
    Tick(job, c.tick);
    EXPECT_EQ(job.Starts().size(), c.starts ? 1u : 0u) << c.what;
    // A run whose time has passed moves to the next day whether it started or not. Ticked at 10:05
    // without runMissedAsap, the job starts nothing and still plans 10:00 tomorrow.
    const bool passed = c.tick >= At(10, 0);
    EXPECT_EQ(job.NextRun(), passed ? At(10, 0) + kDay : At(10, 0)) << c.what;
    if (c.starts) {
      // What is stored is the actual start, 10:04:59 for instance, not the planned 10:00.
      EXPECT_EQ(Stored(*configs_.back()), std::to_string(c.tick)) << c.what;
    }
  }
}

TEST_F(BackupJobTest, OfflineAtTheDueTimeRetriesEveryFifteenSeconds) {
  RecordingJob& job = Job(10, 0, At(9, 0));
  online_ = false;
  Tick(job, At(10, 0));
  // The retry is counted from the failed tick: 10:00:00 + 15 s.
  EXPECT_EQ(job.NextRun(), At(10, 0, 15));
  Tick(job, At(10, 0, 10));
  // A tick before the retry is due changes nothing; it does not push the retry on to 10:00:25.
  EXPECT_EQ(job.NextRun(), At(10, 0, 15));
  Tick(job, At(10, 0, 15));
  EXPECT_EQ(job.NextRun(), At(10, 0, 30));
  EXPECT_TRUE(job.Starts().empty());
  online_ = true;
  Tick(job, At(10, 0, 30));
  EXPECT_EQ(job.Starts(), std::vector<int64_t>{At(10, 0, 30)});
  // The delay does not carry over: the next run comes from the schedule, not from the start at
  // 10:00:30.
  EXPECT_EQ(job.NextRun(), At(10, 0) + kDay);
}

TEST_F(BackupJobTest, RestartCatchesUpARunMissedWhileDown) {
  struct Case {
    const char* what;
    const char* lastStart;  // stored text; null none
    int64_t restart;
    bool runMissedAsap;
    int64_t next;
  };
  // Named variables, because the cases keep only pointers into these strings.
  const std::string at8 = std::to_string(At(8, 0)), at1030 = std::to_string(At(10, 30));
  const Case cases[] = {
      {"missed, runMissedAsap", at8.c_str(), At(11, 0), true, At(11, 1)},
      {"missed, runMissedAsap off", at8.c_str(), At(11, 0), false, At(12, 0)},
      {"nothing missed", at1030.c_str(), At(10, 45), true, At(11, 0)},
      {"never started", nullptr, At(11, 0), true, At(12, 0)},
  };
  for (const Case& c : cases) {
    // The key of the last start contains the GUID of the configuration. A new one for each case
    // keeps "never started" from finding the time stored by an earlier case.
    configs_.push_back(std::make_unique<BackupJobConfig>());
    BackupJobConfig& config = *configs_.back();
    // Due on every full hour. With a last start at 8:00 and a restart at 11:00, runs were missed,
    // and the catch-up is planned one minute after the restart. With a last start at 10:30 and a
    // restart at 10:45 no full hour lies between, so 11:00 is simply the next run.
    SetSchedule(config, biHourly, 0, 0);
    config.runMissedAsap.Set(c.runMissedAsap);
    if (c.lastStart)
      db_.AddUpdateKeyValue(BackupJobBase::LastStartKey(config.backupJobGUID.value.c_str()).c_str(), c.lastStart);
    // Built here and not by Job(), which reloads at once: the last start has to be in the database
    // before the first Reload.
    RecordingJob job(&db_, &config);
    job.SetClock([&c] { return c.restart; });
    job.SetOnlineProbe([] { return true; });
    job.Reload();
    EXPECT_EQ(job.NextRun(), c.next) << c.what;
    // Only the first case plans a catch-up. It makes up for the several missed hours with a single
    // start, then returns to the full hours.
    if (c.next == At(11, 1)) {
      job.Tick(At(11, 1));
      EXPECT_EQ(job.Starts().size(), 1u);
      EXPECT_EQ(job.NextRun(), At(12, 0));
    }
  }
}

// Times are written with all their digits, and texts written by older versions are read.
TEST_F(BackupJobTest, LastStartIsKeptAsA64BitNumber) {
  RecordingJob& job = Job(10, 0, At(9, 0), true);
  // More than a signed 32-bit number can hold, whose largest value is 2147483647.
  job.StoreLastStart(4102444800);  // 2100-01-01: beyond 32 bits
  EXPECT_EQ(Stored(*configs_.back()), "4102444800");
  EXPECT_EQ(BackupJobBase::LastStartKey("0123456789abcdef"), CStr("backupJob[0123456789abcdef].lastStart"));

  struct Case {
    const char* text;
    bool ok;
    int64_t time;
  };
  // A negative text is a time that wrapped around at 32 bits, and 2^32 is added: -192522496 +
  // 4294967296 = 4102444800. "0" is a valid time and differs from a failure by the return value.
  // Trailing letters and numbers too large for 64 bits are refused.
  const Case cases[] = {
      {"1715760000", true, 1715760000},
      {"4102444800", true, 4102444800},
      {"-192522496", true, 4102444800},  // 2100-01-01 as an older version wrote it with "%d"
      {"0", true, 0},
      {"", false, 0},
      {"soon", false, 0},
      {"12abc", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value that no valid case expects, so a parser that returns true without setting
    // the time is noticed.
    int64_t time = -1;
    EXPECT_EQ(BackupJobBase::ParseLastStart(c.text, time), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(time, c.time) << c.text;
    }
  }
}

TEST_F(BackupJobTest, LastStartFailuresAreLoggedAndChangeNothing) {
  // runMissedAsap is on, so a bad text wrongly taken for an old time would show as a catch-up run
  // instead of the 10:00 run.
  RecordingJob& job = Job(10, 0, At(9, 0), true);
  db_.AddUpdateKeyValue(BackupJobBase::LastStartKey(configs_.back()->backupJobGUID.value.c_str()).c_str(), "soon");
  job.Reload();
  EXPECT_EQ(job.NextRun(), At(10, 0));
  // Must stop the test here, since back() on an empty list is undefined.
  ASSERT_FALSE(events_.Reports().empty());
  EXPECT_EQ(events_.Reports().back().message, "Failed to load backup job last start.");

  // Without the table both writing and reading fail; neither call may throw, and each must add its
  // report.
  db_.Execute("drop table keyvalues;");
  job.StoreLastStart(At(9, 30));
  EXPECT_EQ(events_.Reports().back().message, "Failed to store last start time.");
  job.Reload();
  // The latest report was the failed store, so this message must come from the second Reload and
  // not from the first.
  EXPECT_EQ(events_.Reports().back().message, "Failed to load backup job last start.");
  EXPECT_EQ(job.NextRun(), At(10, 0));
}

TEST_F(BackupJobTest, WakeUpIsAskedForTheEarliestRun) {
  RecordingJob& a = Job(10, 0, At(8, 0));
  RecordingJob& b = Job(9, 0, At(8, 0));
  RecordingJob& later = Job(11, 0, At(8, 0));
  RecordingJob& sleeper = Job(8, 30, At(8, 0));
  // Changed after the job was made; the job sees it because it holds a pointer to this
  // configuration.
  configs_.back()->wakeFromSleep.Set(false);

  Tick(a, At(8, 0));
  // The wake-up comes one minute before the run: 9:59 for 10:00.
  EXPECT_EQ(Wakes(), std::vector<int64_t>{At(9, 59)});
  Tick(b, At(8, 0));  // earlier: replaces it
  Tick(later, At(8, 0));
  Tick(sleeper, At(8, 0));
  // Two requests only. 11:00 is later than the pending run, and the job at 8:30, though the
  // earliest of all, may not wake the computer.
  EXPECT_EQ(Wakes(), (std::vector<int64_t>{At(9, 59), At(8, 59)}));
  // Holds the time of the run, 9:00, not that of the wake-up, 8:59.
  EXPECT_EQ(BackupJobBase::PendingWakeTime(), At(9, 0));

  // b's run starts: its next run is tomorrow, and a's is asked for at a's next tick.
  Tick(b, At(9, 0));
  EXPECT_EQ(b.Starts().size(), 1u);
  EXPECT_EQ(Wakes().back(), At(8, 59) + kDay);
  Tick(a, At(9, 0, 1));
  // The pending run is now tomorrow's at 9:00. Today's at 10:00 is earlier and takes its place.
  EXPECT_EQ(Wakes().back(), At(9, 59));
  EXPECT_EQ(BackupJobBase::PendingWakeTime(), At(10, 0));
  Tick(later, At(9, 0, 2));
  EXPECT_EQ(Wakes().back(), At(9, 59));
}

// A pending wake-up whose run moved (retried while offline, switched off) no longer keeps
// the other jobs from asking for theirs.
TEST_F(BackupJobTest, AMovedRunReleasesItsWakeUp) {
  RecordingJob& a = Job(10, 0, At(8, 0));
  RecordingJob& later = Job(11, 0, At(8, 0));
  Tick(a, At(8, 0));
  online_ = false;
  // Offline, the run moves from 10:00 to 10:00:15, away from the time that was pending.
  Tick(a, At(10, 0));
  online_ = true;
  Tick(a, At(10, 0, 15));
  EXPECT_EQ(a.Starts().size(), 1u);
  Tick(later, At(10, 0, 16));
  // Were 10:00 still pending, it would count as earlier than 11:00 and this request would never be
  // made.
  EXPECT_EQ(Wakes().back(), At(10, 59));

  // At 12:00 the wake-up for 11:00 is still noted but already past, and must not hold back the
  // later run at 13:00.
  RecordingJob& c = Job(13, 0, At(12, 0));
  RecordingJob& d = Job(14, 0, At(12, 0));
  Tick(c, At(12, 0));
  EXPECT_EQ(Wakes().back(), At(12, 59));
  c.SetEnabled(false);
  Tick(d, At(12, 1));
  // Switching off the 13:00 job frees its place, so the 14:00 job can ask although its run is
  // later.
  EXPECT_EQ(Wakes().back(), At(13, 59));
}

TEST_F(BackupJobTest, ConfigurationChangesRescheduleOnlyWhenTheyTouchTheSchedule) {
  RecordingJob& job = Job(10, 0, At(9, 0));
  BackupJobConfig& original = *configs_.back();

  BackupJobConfig unchanged(original, false);
  unchanged.jobName.Set("renamed");
  job.SetConfiguration(&unchanged);
  // Only the name differs, so the planned run stays.
  EXPECT_EQ(job.NextRun(), At(10, 0));

  BackupJobConfig moved(original, false);
  moved.schedule.hourOfDay.Set(13);
  job.SetConfiguration(&moved);
  EXPECT_EQ(job.NextRun(), At(13, 0));

  BackupJobConfig off(original, false);
  off.enabled.Set(false);
  job.SetConfiguration(&off);
  // 0 means that no run is planned.
  EXPECT_EQ(job.NextRun(), 0);
  // The three configurations above are local and end before TearDown destroys the job. The
  // fixture's own, which outlives the job, is therefore put back.
  job.SetConfiguration(&original);
}

TEST_F(BackupJobTest, SwitchingOffCancelsARunningJob) {
  RecordingJob& job = Job(10, 0, At(9, 0));
  Tick(job, At(10, 0));
  // The recording job keeps running after its start, which gives the switch something to cancel.
  ASSERT_TRUE(job.IsRunning());
  job.SetEnabled(false);
  EXPECT_EQ(job.cancels.load(), 1);
  EXPECT_EQ(job.NextRun(), 0);
  // The switch is written into the configuration itself, not only remembered by the job.
  EXPECT_FALSE(configs_.back()->enabled.value);
  // Switching off once more does nothing; a second cancel would show in the count.
  job.SetEnabled(false);
  EXPECT_EQ(job.cancels.load(), 1);
  Tick(job, At(11, 0));
  EXPECT_EQ(job.Starts().size(), 1u);

  now_ = At(11, 0);
  job.SetEnabled(true);
  // Today's run at 10:00 is over at 11:00 and runMissedAsap is off, so the job waits for tomorrow.
  EXPECT_EQ(job.NextRun(), At(10, 0) + kDay);
  EXPECT_EQ(job.cancels.load(), 1);
}

// Notes each call as text in the order it arrives, so a test can compare the whole sequence. The
// two flags make opening the vault or queueing a run fail.
class RecordingHost : public IBlockBackupJobHost {
 public:
  bool OpenConfiguredVault(const BackupJobConfig& job) override {
    calls.push_back(std::string("open ") + job.jobName.value.c_str());
    return vaultOpens;
  }
  void QueueBackupRun(const BackupJobConfig& job) override {
    calls.push_back(std::string("run ") + job.jobName.value.c_str());
    // The call is noted before it throws, so a failed attempt is recorded too.
    if (queueFails) KD_THROW(xBackupDatabaseUnavailable, "queue full");
  }
  void QueueBackupSearch(const BackupJobConfig& job, BackupJobEvents* sink, int notifyParam) override {
    calls.push_back(std::string("search ") + job.jobName.value.c_str() + " " + std::to_string(notifyParam));
  }

  bool vaultOpens = true;
  bool queueFails = false;
  std::vector<std::string> calls;
};

TEST_F(BackupJobTest, BlockJobHandsItsRunsToTheVault) {
  BackupJobConfig config;
  config.jobName.Set("Photos");
  SetSchedule(config, biDaily, 10, 0);
  // Declared before the job, like the configuration, so that both outlive it.
  RecordingHost host;
  BlockBackupJob job(&host, &db_, &config);
  job.SetClock([this] { return now_.load(); });
  job.SetOnlineProbe([] { return true; });
  now_ = At(9, 0);
  job.Reload();

  now_ = At(9, 30);
  job.Tick(At(9, 30));  // not due: nothing
  EXPECT_TRUE(host.calls.empty());
  now_ = At(10, 0);
  job.Tick(At(10, 0));
  // The vault has to be opened before the run is queued.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"open Photos", "run Photos"}));
  EXPECT_EQ(Stored(config), std::to_string(At(10, 0)));
  EXPECT_EQ(job.NextRun(), At(10, 0) + kDay);

  host.calls.clear();
  host.vaultOpens = false;
  now_ = At(12, 0);
  EXPECT_FALSE(job.StartBackup());
  // No "run" follows when the vault does not open.
  EXPECT_EQ(host.calls, std::vector<std::string>{"open Photos"});
  EXPECT_EQ(Stored(config), std::to_string(At(12, 0)));  // the start is kept first

  host.vaultOpens = true;
  host.queueFails = true;
  // Still true: the job catches the exception of the queue and reports it with its code instead of
  // passing it on.
  EXPECT_TRUE(job.StartBackup());
  EXPECT_EQ(events_.Reports().back().message, "Failed to open backup vault for backup");
  EXPECT_EQ(events_.Reports().back().code, xBackupDatabaseUnavailable);

  host.calls.clear();
  EXPECT_TRUE(job.StartSearch(nullptr, 7));
  // Unlike a backup, the search goes to the host without an "open" before it, and the 7 is passed
  // through unchanged.
  EXPECT_EQ(host.calls, std::vector<std::string>{"search Photos 7"});

  // A block job offers no cleanup: the call ends in an assertion error.
  const KDException e = CatchKD([&] { job.StartCleanup(nullptr); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "false");
  EXPECT_EQ(job.GetOperationID(), -1);
  EXPECT_EQ(job.GetTaskType(), kTaskTypeBackupJob);
  // The work now lies with the vault, so the job itself does not count as running even after its
  // starts.
  EXPECT_FALSE(job.IsRunning());
}

// The disk's list of backup jobs keeps finished tasks: an idle block job stays across
// ticks, and the list's ticks start its runs.
TEST_F(BackupJobTest, BlockJobsInTheirTaskListRunOnTicksAndStayWhileIdle) {
  BackupJobConfig config;
  config.jobName.Set("Photos");
  SetSchedule(config, biDaily, 10, 0);
  RecordingHost host;
  {
    // Lives in an inner block so that it ends before the host and the configuration its job refers
    // to.
    TaskList<BackupJobBase> jobs(true);
    // The test never deletes the job itself and no longer touches it after the final Purge.
    auto* job = new BlockBackupJob(&host, &db_, &config);
    job->SetClock([this] { return now_.load(); });
    job->SetOnlineProbe([] { return true; });
    now_ = At(9, 0);
    job->Reload();
    jobs.Add(job);

    // One tick too early, one on time and one after the run: only that at 10:00 may start
    // anything, since by 10:01 the next run is tomorrow.
    for (int64_t now : {At(9, 30), At(10, 0), At(10, 1)}) {
      now_ = now;
      jobs.Tick(now);
      EXPECT_EQ(jobs.Count(), 1);
    }
    EXPECT_EQ(host.calls, (std::vector<std::string>{"open Photos", "run Photos"}));
    EXPECT_EQ(job->NextRun(), At(10, 0) + kDay);
    EXPECT_FALSE(jobs.AnyRunning());
    OperationReport report;
    jobs.FillOperationReports(report);
    // An idle job adds no entry to the report.
    EXPECT_EQ(report.Count(), 0);
    // The job's operation id is -1, so no task answers to 1.
    EXPECT_FALSE(jobs.CancelOperation(1));
    jobs.Purge(true);  // idle counts as finished
    EXPECT_EQ(jobs.Count(), 0);
  }
}

}  // namespace
