// kd-test-labels: threads
// One logger written by several threads at once (daily lines and whole runs) while
// others read the logs, flush them and ask for the history's time: no line is lost or
// torn, and every run gets its own id.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/vocabulary/OperationType.h"
#include "service/logs/KestrelLogger.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ScopedLocalTime.h"
#include "tests/support/TempDir.h"

namespace {

TEST(KestrelLoggerThreads, WritersAndReadersAtOnce) {
  ScopedLocalTime zone("UTC", "en_US");
  TempDir dir("kdlogs");
  KestrelLogger logger(30, [] { return int64_t(1710460800); });
  logger.SetLogFolder(dir.Path().c_str());
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  constexpr int kRuns = 20;
  std::atomic<bool> done{false};
  std::vector<GuardedThread> threads;
  std::vector<std::vector<int>> ids(kWriters);
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kLines; i++) {
        const std::string path = "/w" + std::to_string(w) + "/f," + std::to_string(i);
        logger.LogOperation(0, Write, "b", path.c_str(), i, i, 1710460800, 0, "OK", "");
        if (i % (kLines / kRuns) == 0) {
          const int id = logger.OpenBackupLog();
          logger.LogOperation(id, Write, "b", path.c_str(), i, i, 1710460800, 0, "OK", "");
          logger.CloseBackupLog(id, 1710460800, 1, "b", 1, 1, 1, 1, 0, "COMPLETE", "job");
          ids[w].push_back(id);
        }
      }
    });
  }
  GuardedThread reader([&] {
    while (!done.load()) {
      logger.LoadOperationLog("daily-20240315.csv");
      logger.LoadBackupLog();
      logger.EnumerateOperationLogFiles();
      logger.GetLastModifiedTime();
      logger.FlushLogs();
    }
  });
  for (GuardedThread& t : threads) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(logger.LoadOperationLog("daily-20240315.csv")->Count(), kWriters * kLines);
  std::set<int> unique;
  for (const std::vector<int>& list : ids)
    for (int id : list) {
      unique.insert(id);
      EXPECT_EQ(logger.LoadBackupOperationLog(id)->Count(), 1);
    }
  EXPECT_EQ(int(unique.size()), kWriters * kRuns);
  EXPECT_EQ(logger.LoadBackupLog()->Count(), kWriters * kRuns);
}

}  // namespace
