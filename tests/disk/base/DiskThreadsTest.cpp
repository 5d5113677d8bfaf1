// kd-test-labels: threads
// One disk used by many threads at once: writes, reads, streamed and server-side copies,
// moves, listings, reports and cancels, on the plain test format and format 2.0 in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "disk/vocabulary/OperationReport.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"

namespace {

// Races worker threads against each other and against a polling watcher, then cancels copies at
// varying moments. Workers keep to file names of their own, so what they contend for is the disk's
// shared state: listings, running operations and the choice between server-side and streamed
// copies. Content is compared after the copies, and an idle disk is expected once the threads have
// joined.
class DiskThreadsTest : public DiskTest {};

TEST_P(DiskThreadsTest, ConcurrentOperationsKeepEveryFileIntact) {
  config_->encryptionKey.Set("threads key");
  StartDisk();
  // Format 2.0 keeps its keys in the key file, written by the first password change.
  if (IsFormat20(GetParam()))
    static_cast<KestrelDiskAdv&>(Disk()).ChangeBucketPassword("", "threads key", false, nullptr);
  MakeDirectory("/shared");
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed copies" : "server-side copies");
    if (streamed) {
      // One 501 is enough: the first copy to meet it falls back, and the disk streams from then
      // on, as the last check of the test confirms.
      MemoryBucketGateway().FailCopies({MemoryStorageRequest::HTTPError(501)});
    }
    std::atomic<bool> done{false};
    GuardedThread watcher([&] {
      while (!done) {
        Disk().GetOperationReportXML();
        delete Disk().GetOperationReport(nullptr);
        List("/shared");
        std::this_thread::yield();
      }
    });
    std::vector<GuardedThread> workers;
    for (int t = 0; t < 4; t++) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 5; i++) {
          const std::string name = "/shared/t" + std::to_string(t) + "-" + std::to_string(i);
          // Size and content differ by thread and round, so a mixed-up file shows: t = 3, i = 4
          // gives 23004 bytes.
          const std::string data = TestBytes(20000 + size_t(t * 1000 + i), t * 10 + i);
          Write(name, data, i % 2 == 0);
          EXPECT_EQ(Read(name, i % 2 == 1), data);
          Disk().CopyMovePath(name.c_str(), (name + ".copy").c_str(), true, false, i % 2 == 0, 0);
          Disk().CopyMovePath((name + ".copy").c_str(), (name + ".moved").c_str(), true, true, false, 0);
          EXPECT_EQ(Read(name + ".moved", true), data);
          EXPECT_FALSE(PathExists(Disk(), (name + ".copy").c_str()));
        }
      });
    }
    // Workers are joined before done is set, so the watcher keeps polling until the last of them
    // ends.
    for (GuardedThread& w : workers) w.join();
    done = true;
    watcher.join();
    EXPECT_FALSE(Disk().IsBusy());
  }
  EXPECT_FALSE(Bulk().FastCopyEnabled());
}

TEST_P(DiskThreadsTest, CancelsReachCopiesInEveryState) {
  StartDisk();
  MemoryBucketGateway().FailCopies({MemoryStorageRequest::HTTPError(501)});
  Write("/big.bin", TestBytes(2 * 1048576));
  for (int round = 0; round < 5; round++) {
    std::atomic<bool> finished{false};
    GuardedThread copier([&] {
      ThrownCode([&] { Disk().CopyMovePath("/big.bin", "/big-copy.bin", true, false, round % 2 == 0, 0); });
      finished = true;
    });
    // Round 0 cancels without a yield, perhaps before the copy has begun; round 4 yields up to 12
    // times first. Whether the copy ended or was cancelled is left open.
    for (int i = 0; i < round * 3 && !finished; i++) std::this_thread::yield();
    Disk().CancelOperation(-1);
    copier.join();
    EXPECT_FALSE(Disk().IsBusy());
  }
  EXPECT_EQ(Read("/big.bin").size(), 2u * 1048576);
}

INSTANTIATE_TEST_SUITE_P(Memory, DiskThreadsTest, ::testing::Values(Backend::kMemory, Backend::kFormat20Memory),
                         BackendName);

}  // namespace
