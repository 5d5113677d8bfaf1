// kd-test-labels: threads
// A backup job ticked by the main loop while service calls switch it on and off and
// replace its configuration, and several jobs racing for the process-wide wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "backup/jobs/BackupJobBase.h"
#include "config/BackupJobConfig.h"
#include "foundation/port/KestrelPower.h"
#include "tests/backup/support/JobTestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ScopedLocalTime.h"

namespace {

constexpr int64_t kStart = 1715731200;  // 2024-05-15 00:00 UTC

TEST(BackupJobThreads, TickRacesConfigurationAndSwitching) {
  ScopedLocalTime zone("UTC", "en_US");
  KestrelPowerManagement::Instance().Reset();
  BackupJobBase::ResetPendingWakeTime();

  // Jobs 0 and 1 switch between their own first configuration and 3 or 4.
  std::vector<std::unique_ptr<BackupJobConfig>> configs;
  for (int i = 0; i < 5; i++) {
    configs.push_back(std::make_unique<BackupJobConfig>());
    configs.back()->schedule.interval.Set(biFiveMinutes);
    configs.back()->schedule.minOfHour.Set(i);
  }
  std::atomic<int64_t> now{kStart};
  std::vector<std::unique_ptr<RecordingJob>> jobs;
  for (int i = 0; i < 3; i++) {
    jobs.push_back(std::make_unique<RecordingJob>(nullptr, configs[size_t(i)].get()));
    jobs.back()->SetClock([&now] { return now.load(); });
    jobs.back()->SetOnlineProbe([] { return true; });
    jobs.back()->Reload();
  }

  std::atomic<bool> done{false};
  GuardedThread ticker([&] {
    for (int step = 0; step < 3000; step++) {
      const int64_t t = now.fetch_add(7) + 7;
      for (auto& job : jobs) job->Tick(t);
    }
    done = true;
  });
  GuardedThread service([&] {
    for (int round = 0; !done; round++) {
      const size_t which = size_t(round % 2);
      RecordingJob& job = *jobs[which];
      job.SetConfiguration(configs[round % 4 < 2 ? which : which + 3].get());
      job.SetEnabled(round % 3 != 0);
      job.ScheduleNextRun();
    }
  });
  ticker.join();
  service.join();

  EXPECT_GT(int(jobs[2]->Starts().size()), 0);  // the untouched job kept its schedule
  EXPECT_FALSE(KestrelPowerManagement::Instance().WakeRequests().empty());
  jobs.clear();
  EXPECT_EQ(BackupJobBase::PendingWakeTime(), 0);  // every job released its own on the way out
  KestrelPowerManagement::Instance().Reset();
}

}  // namespace
