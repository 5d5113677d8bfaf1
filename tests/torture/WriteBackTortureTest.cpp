// kd-test-labels: slow;torture
// Torture runs of the write-back queue on a format 2.0 disk on s3rver behind the fault
// proxy: each step a worker process queues seeded writes (new files, files written
// again, small ones and a large one) and is SIGKILLed at a random moment, by time or at
// a count of storage requests; a second worker then starts a queue over the same cache
// folder and lets it drain. After that every write whose call had returned is in
// storage as a fresh computer reads it (or a later write of the same file that had
// begun), no queued operation and no given-up upload is left.
//
// KD_TORTURE_SEED and KD_TORTURE_STEPS choose the run (scripts/torture.sh); each failure
// names its seed and step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/writeback/KestrelDiskAsync.h"
#include "foundation/crypto/KestrelDigest.h"
#include "net/http/KestrelHosts.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/torture/TortureSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCIStepCount = 8;
constexpr int kWritesPerStep = 12;
constexpr int kPaths = 10;
constexpr char kWorker[] = "WriteBackTortureWorker.DISABLED_Run";

std::string MD5Of(const std::string& bytes) {
  CStr md5;
  MD5Hex(bytes.data(), bytes.size(), md5);
  return md5.c_str();
}

// The step's writes: path and bytes, the same for the same seed and step.
std::vector<std::pair<std::string, std::string>> StepWrites(uint64_t seed, int step) {
  std::mt19937_64 random = StepRandom(seed ^ 0x77726974656261ull, step);
  std::vector<std::pair<std::string, std::string>> writes;
  for (int i = 0; i < kWritesPerStep; i++) {
    const int n = int(random() % kPaths);
    const std::string path = std::string(n % 2 ? "/w/a/f" : "/w/b/f") + std::to_string(n);
    const size_t size = random() % 8 == 0 ? 2 * 1048576 + random() % 100000 : random() % 200000;
    std::string bytes(size, '\0');
    for (size_t k = 0; k < size; k += 8) {
      const uint64_t x = random();
      std::memcpy(&bytes[k], &x, std::min<size_t>(8, size - k));
    }
    writes.emplace_back(path, std::move(bytes));
  }
  return writes;
}

void PointHostsAt(int s3Port, const std::string& checkURL) {
  PointS3At(s3Port, S3rverPeer::kXmlNamespace);
  UseOnlineCheckHost(checkURL);
}

BucketManagerStandIn::Factory Format20() { return DiskFactory(Backend::kFormat20S3, true); }

class WriteBackTorture : public TortureNetTest {
 protected:
  // What a fresh computer reads of each path ("<none>" when it finds no file).
  std::map<std::string, std::string> ReadBack(const std::string& bucket) {
    PointHostsAt(proxy_->Port(), check_->BaseURL());
    TestSettings settings;
    BucketConfig& config = settings.AddDisk(bucket);
    BucketManagerStandIn manager(Format20());
    KestrelDiskBase& disk = manager.Start(config);
    std::map<std::string, std::string> found;
    for (int n = 0; n < kPaths; n++) {
      const std::string path = std::string(n % 2 ? "/w/a/f" : "/w/b/f") + std::to_string(n);
      StringSink sink;
      try {
        disk.ReadFile(path.c_str(), StringSink::Write, &sink, false, true, 0);
        found[path] = MD5Of(sink.data);
      } catch (const KDException&) {
        found[path] = "<none>";
      }
    }
    // Any other name in the folders is a leftover (a duplicate renamed aside, say).
    for (const char* folder : {"/w/a", "/w/b"}) {
      bool exists = false;
      std::unique_ptr<DirectoryList> listing = disk.GetDirectoryListing(folder, &exists);
      for (const DirectoryEntry* e = listing ? listing->First() : nullptr; e; e = DirectoryList::Next(e))
        if (!found.count(e->path)) found[e->path] = "<extra>";
    }
    return found;
  }

  // The kill of a step: drawn from its generator within what the last clean run took,
  // or chosen for the step.
  using PlanChooser = std::function<KillPlan(int step, std::mt19937_64& random, int cleanMs, int cleanRequests)>;
  // A round of steps of the run of seed; its failures, each naming seed, step and replay.
  // replayFilter: the test that replays the round when its kills are chosen, not drawn.
  std::vector<std::string> RunRound(uint64_t seed, int steps, const PlanChooser& choose, int* killCount,
                                    const std::string& replayFilter = "");
};

TEST_F(WriteBackTorture, AcceptedWritesAreStoredThroughRandomKills) {
  const uint64_t seed = EnvNumber("KD_TORTURE_SEED", 20261214);
  const int steps = int(EnvNumber("KD_TORTURE_STEPS", kCIStepCount));
  int kills = 0;
  const std::vector<std::string> failures = RunRound(
      seed, steps,
      [](int, std::mt19937_64& random, int cleanMs, int cleanRequests) {
        return RandomKill(random, cleanMs, cleanRequests);
      },
      &kills);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::printf("torture: write-back, seed %llu, %d steps, %d kills, %zu failures\n",
              static_cast<unsigned long long>(seed), steps, kills, failures.size());
}

// Seed 55123 lost an accepted write: a kill after a rewrite's new pointer had landed,
// before the old pointer went, left two pointers of the file that a restart with a
// trusted listing could not resolve, and the step's first write of the file won a tie of
// storage times (kept to the second) over the later one. Here each step's kill lands on
// the pointer PUT of the last write of a file the step writes more than once (a queued
// write that a later one supersedes is never sent, the last one always is), told by the
// size field of the pointer's name, and the folders must hold no name but the files'.
TEST_F(WriteBackTorture, KillsAfterARewritesPointerLandedLoseNoWriteAndLeaveNoDuplicate) {
  constexpr uint64_t kSeed = 55123;
  constexpr int kSteps = 3;
  int kills = 0;
  const std::vector<std::string> failures = RunRound(
      kSeed, kSteps,
      [](int step, std::mt19937_64& random, int cleanMs, int cleanRequests) {
        const KillPlan drawn = RandomKill(random, cleanMs, cleanRequests);
        const auto writes = StepWrites(kSeed, step);
        for (size_t j = writes.size(); j-- > 0;)
          for (size_t i = 0; i < j; i++)
            if (writes[i].first == writes[j].first) {
              KillPlan aimed;
              aimed.kind = KillPlan::kMatch;
              aimed.value = 1;
              aimed.land = true;
              aimed.match = "/" + std::to_string(writes[j].second.size()) + "/0";
              return aimed;
            }
        return drawn;
      },
      &kills, "WriteBackTorture.KillsAfterARewritesPointerLandedLoseNoWriteAndLeaveNoDuplicate");
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  if (failures.empty()) {
    EXPECT_EQ(kills, kSteps);
  }
}

// A rewrite whose archive of the old version was cut off or refused forgot its note of
// the replacement as if the old version were gone: every later listing renamed the old
// version aside, a duplicate name for good (seeds 305069 and 219056; the CI seed with
// every kill landing on the first archive request fails in step 7). Here each step's kill
// lands on, or cuts, the first request that stores an archived version ("ARCHIVE" in its
// name), or the first such request is refused (503) and the kill drawn; the folders must
// hold no name but the files'.
TEST_F(WriteBackTorture, ArchivesCutOffOrRefusedLeaveNoDuplicateName) {
  constexpr uint64_t kSeed = 20261214;
  constexpr int kSteps = 9;
  int kills = 0;
  const std::vector<std::string> failures = RunRound(
      kSeed, kSteps,
      [](int step, std::mt19937_64& random, int cleanMs, int cleanRequests) {
        KillPlan plan;
        if (step % 3 == 2) {
          plan = RandomKill(random, cleanMs, cleanRequests);
          plan.faults = R"([{"match": "ARCHIVE", "fault": "status", "code": 503}])";
          return plan;
        }
        plan.kind = KillPlan::kMatch;
        plan.value = 1;
        plan.land = step % 3 == 0;
        plan.match = "ARCHIVE";
        return plan;
      },
      &kills, "WriteBackTorture.ArchivesCutOffOrRefusedLeaveNoDuplicateName");
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::printf("torture: write-back, archives cut off or refused, %d steps, %d kills, %zu failures\n", kSteps, kills,
              failures.size());
}

std::vector<std::string> WriteBackTorture::RunRound(uint64_t seed, int steps, const PlanChooser& choose, int* killCount,
                                                    const std::string& replayFilter) {
  TempDir work("wbtorture");
  const std::string caches = work.File("caches"), journal = work.File("journal"), results = work.File("results");
  fs::create_directories(caches);
  const std::string bucket = NewS3rverBucket();
  {
    PointHostsAt(proxy_->Port(), check_->BaseURL());
    TestSettings settings(caches);
    BucketManagerStandIn manager(Format20());
    KestrelDiskBase& disk = manager.Start(settings.AddDisk(bucket));
    for (const char* folder : {"/w", "/w/a", "/w/b"}) disk.CreateDirectory(folder, 0);
  }
  // Per path: the md5 of the last write whose call returned, and of those begun after it.
  std::map<std::string, std::string> returned;
  std::map<std::string, std::vector<std::string>> begun;
  KillTally tally{0, 8000, 80};
  std::vector<std::string> failures;
  for (int step = 0; step < steps && failures.empty(); step++) {
    std::mt19937_64 random = StepRandom(seed, step);
    const KillPlan plan = choose(step, random, tally.cleanMilliseconds, tally.cleanRequests);
    const std::string where =
        "seed " + std::to_string(seed) + " step " + std::to_string(step) + " (write-back, " + plan.Describe() + ")";
    const auto fail = [&](const std::string& what) {
      const std::string replay = replayFilter.empty()
                                     ? "bash scripts/torture.sh --workload writeback --seed " + std::to_string(seed) +
                                           " --steps " + std::to_string(step + 1)
                                     : "build/tests/torture/test_torture --gtest_filter=" + replayFilter;
      failures.push_back(where + ": " + what + "\n  replay: " + replay);
    };
    try {
      std::vector<std::string> env = {"KD_TORTURE_CACHES=" + caches,
                                      "KD_TORTURE_BUCKET=" + bucket,
                                      "KD_TORTURE_S3PORT=" + std::to_string(proxy_->Port()),
                                      "KD_TORTURE_CHECK=" + check_->BaseURL(),
                                      "KD_TORTURE_JOURNAL=" + journal,
                                      "KD_TORTURE_RESULTS=" + results,
                                      "KD_TORTURE_SEED=" + std::to_string(seed),
                                      "KD_TORTURE_STEP=" + std::to_string(step),
                                      "KD_TORTURE_WORK=write"};
      fs::remove(journal);
      RunCountedWorker(kWorker, env, plan, *proxy_, tally, where);

      // The journal: "begin <i>" before a call, "done <i>" once it returned.
      const std::vector<std::pair<std::string, std::string>> writes = StepWrites(seed, step);
      std::istringstream lines(fs::exists(journal) ? ReadWholeFile(journal) : "");
      std::string word;
      int index = 0;
      while (lines >> word >> index) {
        const std::string& path = writes.at(size_t(index)).first;
        const std::string md5 = MD5Of(writes.at(size_t(index)).second);
        if (word == "begin") {
          begun[path].push_back(md5);
        } else {
          returned[path] = md5;
          begun[path].clear();
        }
      }

      // The queue restarted over the same cache folder, drained.
      env.back() = "KD_TORTURE_WORK=drain";
      fs::remove(results);
      const std::string drained = RunWorker(kWorker, env, KillPlan{}, *proxy_, nullptr, nullptr);
      const std::string left = fs::exists(results) ? ReadWholeFile(results) : "";
      if (drained != "exit 0" || left != "queued 0 failed 0") {
        fail("the restarted queue ended " + drained + " [" + left + "]");
        break;
      }
      const std::map<std::string, std::string> stored = ReadBack(bucket);
      const long files = std::count_if(stored.begin(), stored.end(),
                                       [](const auto& e) { return e.second != "<none>" && e.second != "<extra>"; });
      std::printf("torture: %s: %ld of %d files stored after the restart\n", where.c_str(), files, kPaths);
      for (const auto& [path, md5] : stored) {
        if (md5 == "<extra>") {
          fail(path + " is listed besides the written files (a duplicate name left by the kill?)");
          continue;
        }
        const bool fromReturned = returned.count(path) && returned[path] == md5;
        const std::vector<std::string>& later = begun[path];
        const bool fromBegun = std::find(later.begin(), later.end(), md5) != later.end();
        const bool neverReturned = !returned.count(path);
        if (fromReturned || fromBegun || (neverReturned && md5 == "<none>")) {
          // What storage holds is what the queue has now stored for good.
          returned[path] = md5;
          begun[path].clear();
          continue;
        }
        fail(path + " holds " + md5 + ", its last accepted write was " +
             (neverReturned ? std::string("none") : returned[path]));
      }
    } catch (...) {
      // A driver that throws names the exception with its seed, step and replay.
      fail("the driver threw " + CurrentExceptionText());
      break;
    }
  }
  if (killCount) *killCount = tally.kills;
  return failures;
}

// The worker: a queue over the format 2.0 disk of the caches folder; "write" queues the
// step's writes, journalling each call before it is made and once it returned, then
// lets the queue drain; "drain" only lets it drain and writes what is left.
TEST(WriteBackTortureWorker, DISABLED_Run) {
  PointHostsAt(std::atoi(Env("KD_TORTURE_S3PORT")), Env("KD_TORTURE_CHECK"));
  TestSettings settings(Env("KD_TORTURE_CACHES"));
  BucketConfig& config = settings.AddDisk(Env("KD_TORTURE_BUCKET"));
  BucketManagerStandIn manager(Format20());
  KestrelDiskBase& disk = manager.Start(config);
  KestrelDiskAsync queue;
  queue.SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  queue.Start(&disk);
  if (std::string(Env("KD_TORTURE_WORK")) == "write") {
    const int fd = open(Env("KD_TORTURE_JOURNAL"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto note = [fd](const std::string& line) {
      EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
      fsync(fd);
    };
    const auto writes = StepWrites(EnvNumber("KD_TORTURE_SEED", 0), int(EnvNumber("KD_TORTURE_STEP", 0)));
    for (size_t i = 0; i < writes.size(); i++) {
      note("begin " + std::to_string(i) + "\n");
      StringSource source(writes[i].second);
      queue.WriteFile(writes[i].first.c_str(), int64_t(writes[i].second.size()), StringSource::Read, &source, false,
                      false, nullptr, nullptr, nullptr, 0, nullptr);
      note("done " + std::to_string(i) + "\n");
    }
    close(fd);
  }
  // Two minutes at most, as slow as a loaded machine may be.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (queue.QueuedCount() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool drained = queue.QueuedCount() == 0;
  queue.Shutdown();
  EXPECT_TRUE(drained);
  WriteWholeFile(Env("KD_TORTURE_RESULTS"), "queued " + std::to_string(queue.QueuedCount()) + " failed " +
                                                std::to_string(FilesIn(queue.FailedUploadsFolder().c_str()).size()));
  manager.Stop();
}

}  // namespace
