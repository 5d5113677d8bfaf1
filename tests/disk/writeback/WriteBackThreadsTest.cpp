// kd-test-labels: threads
// The write-back queue under load: for 10 s callers on several threads write, read back,
// set attributes, copy, move, delete and list through the queue while its thread
// carries the operations out and another thread asks for the reports. Every read sees
// the caller's latest write, and once the queue is empty storage holds it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

constexpr auto kRunTime = std::chrono::seconds(10);

class WriteBackThreadsTest : public WriteBackTest {};

TEST_F(WriteBackThreadsTest, CallersAndTheThreadTogether) {
  StartQueue();
  constexpr int kWriters = 3;
  const auto end = std::chrono::steady_clock::now() + kRunTime;
  std::atomic<int> failures{0};
  std::atomic<long> operations{0};
  std::vector<std::map<std::string, std::string>> latest(kWriters);  // each writer's own files
  auto note = [&](bool ok, const char* what) {
    if (!ok && failures++ < 10) ADD_FAILURE() << what;
  };

  std::vector<GuardedThread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      const std::string folder = "/w" + std::to_string(w);
      Queue().CreateDirectory(folder.c_str(), 0);
      for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
        try {
          const std::string path = folder + "/f" + std::to_string(i % 5);
          const std::string bytes = TestBytes(size_t(100 + (i * 37) % 5000), i);
          StringSource source(bytes);
          Queue().WriteFile(path.c_str(), int64_t(bytes.size()), StringSource::Read, &source, false, false, nullptr,
                            nullptr, nullptr, 0, nullptr);
          latest[w][path] = bytes;
          StringSink sink;
          Queue().ReadFile(path.c_str(), StringSink::Write, &sink, false, false, 0);
          note(sink.data == bytes, "a read missed the latest write");
          if (i % 3 == 0) Queue().SetAttributes(path.c_str(), Attributes({{"n", std::to_string(i)}}), 0);
          if (i % 7 == 0) {
            const std::string copy = folder + "/copy";
            Queue().CopyMovePath(path.c_str(), copy.c_str(), true, false, false, 0);
            latest[w][copy] = bytes;
          }
          if (i % 11 == 0) {
            const std::string moved = folder + "/moved";
            Queue().CopyMovePath(path.c_str(), moved.c_str(), true, true, false, 0);
            latest[w][moved] = bytes;
            latest[w].erase(path);
          }
          if (i % 13 == 0 && latest[w].count(folder + "/copy")) {
            Queue().DeletePath((folder + "/copy").c_str(), 0, nullptr);
            latest[w].erase(folder + "/copy");
          }
          bool found = false;
          std::unique_ptr<DirectoryList> list = Queue().GetDirectoryListing(folder.c_str(), &found);
          note(found && list->Count() == int(latest[w].size()), "a listing differs from the writer's files");
          operations++;
        } catch (const KDException& e) {
          note(false, e.codeString.c_str());
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < end) {
      const CStr xml = Queue().GetOperationReportXML();
      note(xml.EndsWith("</queuedOperations></operationReport>"), "a report is cut");
      std::unique_ptr<OperationReport> report(Queue().GetOperationReport(nullptr));
      note(report->Count() <= KestrelDiskAsync::kReportEntries, "a report is too long");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (GuardedThread& t : threads) t.join();

  ASSERT_TRUE(Drained());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(operations.load(), 3 * kWriters);  // every writer went round (slowly on a busy machine)
  for (const auto& files : latest)
    for (const auto& [path, bytes] : files) EXPECT_EQ(Stored(path), bytes) << path;
  EXPECT_TRUE(ReportsOf(kReportError).empty());
  EXPECT_EQ(Rows("select count(*) from cacheentries where type = 3"), (std::vector<std::string>{"0"}));
}

}  // namespace
