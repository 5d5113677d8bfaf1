// kd-test-labels: slow;torture
// Torture runs of a backup vault on s3rver behind the fault proxy: a tree changes
// between steps; each step runs a backup (or, every third step, a cleanup with a
// retention of 14 days on a calendar that moves 3 days a step) in a worker process that
// is SIGKILLed at a random moment, by time or at a count of storage requests, then runs
// the same work again to its end. After the kill no chunk row of the vault database lacks
// its whole object (a chunk flagged for deletion, whose blocks no backup takes again, may lose
// its object before its rows); after the clean run the summary is a success, no temporary file is left,
// storage's snapshot holds the backups the local database holds, no backup went without
// a cleanup, and every kept backup restores from a fresh cache byte for byte as it was
// backed up.
//
// KD_TORTURE_SEED and KD_TORTURE_STEPS choose the run (scripts/torture.sh); each failure
// names its seed and step. KD_TORTURE_BREAK is read by the worker only: with
// "chunk-rows-first" its disk answers a chunk upload at once and stores the chunk only
// as the worker ends, so chunk rows are committed before their objects (the test of the
// driver itself runs it that way).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/db/BackupData.h"
#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "config/BackupJobConfig.h"
#include "config/ConfigList.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/ScaledClock.h"
#include "tests/torture/TortureSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRetentionDays = 14;
constexpr int kDaysPerStep = 3;
constexpr int kCleanupEvery = 3;
constexpr int kCIStepCount = 8;
constexpr char kWorker[] = "TortureWorker.DISABLED_Run";

BackupJobConfig* Job(const std::string& tree) {
  BackupJobConfig* job = NewBlockJob(tree);
  job->archiveCleanupConfig.archiveDuration.Set(kRetentionDays);
  return job;
}

// A chunk upload answered at once and the chunk stored only when the disk goes: the
// rule "a chunk's rows are committed only once its object is stored" broken on purpose.
class LateChunkDisk : public KestrelDiskS3<KestrelDiskAdv> {
 public:
  ~LateChunkDisk() override {
    for (Late& late : late_) {
      Reader reader{&late.body};
      try {
        KestrelDiskAdv::UploadChunk(late.vault.c_str(), late.chunkID, int64_t(late.body.size()), Reader::Read, &reader,
                                    late.logID);
      } catch (const KDException&) {
      }
    }
  }
  // Answered without an ETag, so the engine asks for the object (GetChunkObjectInfo).
  bool UploadChunk(const char* vaultGUID, int64_t chunkID, int64_t size, HTTPBodySource source, void* context,
                   int64_t logID, const unsigned char* = nullptr) override {
    Late late{vaultGUID, chunkID, "", logID};
    char buffer[65536];
    while (int64_t(late.body.size()) < size) {
      int n = 0;
      const int maximum = int(std::min<int64_t>(sizeof buffer, size - int64_t(late.body.size())));
      if (!source(buffer, &n, maximum, context) || n <= 0) KD_THROW(xFileReadFailed, "Chunk source failed");
      late.body.append(buffer, size_t(n));
    }
    std::lock_guard<std::mutex> guard(lock_);
    late_.push_back(std::move(late));
    return false;
  }
  // A chunk not yet stored is answered as stored: the engine's own confirmation would
  // otherwise catch the broken rule before the torture run does.
  bool GetChunkObjectInfo(const char* vaultGUID, int64_t chunkID, ChunkObjectInfo& info) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Late& late : late_) {
        if (late.chunkID != chunkID) continue;
        info = ChunkObjectInfo{CStr(vaultGUID), chunkID, int64_t(late.body.size()), CStr()};
        return true;
      }
    }
    return KestrelDiskAdv::GetChunkObjectInfo(vaultGUID, chunkID, info);
  }

 private:
  struct Late {
    std::string vault;
    int64_t chunkID;
    std::string body;
    int64_t logID;
  };
  struct Reader {
    const std::string* body;
    size_t at = 0;
    static bool Read(char* out, int* count, int maximum, void* self) {
      auto* r = static_cast<Reader*>(self);
      *count = int(std::min<size_t>(size_t(maximum), r->body->size() - r->at));
      std::memcpy(out, r->body->data() + r->at, size_t(*count));
      r->at += size_t(*count);
      return true;
    }
  };

  std::mutex lock_;
  std::vector<Late> late_;  // guarded by lock_ (the destructor runs alone)
};

class VaultTorture : public RecordingLogTest {
 protected:
  static void SetUpTestSuite() {
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
    check_ = std::make_unique<HttpStandin>();
    check_->SetCheckAnswer("OK");
  }
  static void TearDownTestSuite() {
    check_.reset();
    proxy_.reset();
  }
  void SetUp() override {
    RecordingLogTest::SetUp();
    proxy_->Clear();
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    services_ = std::make_unique<RunServices>();
  }
  void TearDown() override {
    KestrelOnlineCheck::ResetGlobal();
    services_.reset();
    RecordingLogTest::TearDown();
  }

  // The outcome of a run: failures, each naming its seed and step, and the kills done.
  struct Outcome {
    std::vector<std::string> failures;
    int kills = 0;
  };

  // steps steps of the run of seed; breakRule goes to the workers as KD_TORTURE_BREAK.
  // Stops at the first step that fails.
  Outcome Run(uint64_t seed, int steps, const std::string& breakRule) {
    Outcome outcome;
    TempDir work("torture");
    const std::string caches = work.File("caches"), tree = work.File("tree"), results = work.File("results");
    fs::create_directories(caches);
    TortureTree changes(tree, TortureScale::FromEnvironment());
    std::string bucket;
    int64_t dayZero = 0;
    {
      TestVault vault(proxy_->Port(), "", caches);
      vault.Create();
      bucket = vault.Bucket();
      const int64_t offset = std::stoll(vault.Query("select intvalue from keyvalues where key = 'gcoffset'").at(0));
      // Day 0 lies half a day into a week of the vault.
      const int64_t now = GetCurrentTime();
      dayZero = now + ((43200 - (now + offset) % kSecondsPerWeek) + kSecondsPerWeek) % kSecondsPerWeek;
      BlockBackupManagerTestAccess::CloseDatabase(vault.Engine());
    }
    KeptBackups kept;
    int cleanMs[2] = {4000, 4000}, cleanRequests[2] = {150, 60};
    for (int step = 0; step < steps; step++) {
      std::mt19937_64 random = StepRandom(seed, step);
      const std::vector<std::string> changed = changes.Step(step, random);
      const bool cleanup = step > 0 && step % kCleanupEvery == 0;
      const KillPlan plan = RandomKill(random, cleanMs[cleanup], cleanRequests[cleanup]);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " (" +
                                (cleanup ? "cleanup" : "backup") + ", " + plan.Describe() + ")";
      const auto fail = [&](const std::string& what) {
        outcome.failures.push_back(where + ": " + what + "\n  replay: bash scripts/torture.sh --seed " +
                                   std::to_string(seed) + " --steps " + std::to_string(step + 1));
      };
      try {
        const int64_t shift = dayZero + int64_t(step) * kDaysPerStep * kSecondsPerDay - GetCurrentTime();
        std::vector<std::string> env = {"KD_TORTURE_CACHES=" + caches,
                                        "KD_TORTURE_BUCKET=" + bucket,
                                        "KD_TORTURE_S3PORT=" + std::to_string(proxy_->Port()),
                                        "KD_TORTURE_CHECK=" + check_->BaseURL(),
                                        "KD_TORTURE_TREE=" + tree,
                                        "KD_TORTURE_SHIFT=" + std::to_string(shift),
                                        "KD_TORTURE_WORK=" + std::string(cleanup ? "cleanup" : "backup"),
                                        "KD_TORTURE_RESULTS=" + results,
                                        "KD_TORTURE_BREAK=" + breakRule};

        // The killed run, and what the vault holds after it.
        fs::remove(results);
        std::vector<std::string> last;
        const std::string killed = RunWorker(kWorker, env, plan, *proxy_, nullptr, nullptr, &last);
        outcome.kills += killed == "killed";
        std::printf("torture: %s: the worker ended %s\n", where.c_str(), killed.c_str());
        std::fflush(stdout);
        TortureVault vault;
        vault.port = proxy_->Port();
        vault.bucket = bucket;
        vault.caches = caches;
        vault.clock = [shift] { return GetCurrentTime() + shift; };
        std::string problem = CheckChunkRows(vault);
        if (!problem.empty()) {
          std::string requests;
          for (const std::string& line : last) requests += "\n  request: " + line;
          fail("after the kill (" + killed + "): " + problem + requests);
          break;
        }

        // The same work again, to its end.
        fs::remove(results);
        int requests = 0, ms = 0;
        const std::string clean = RunWorker(kWorker, env, KillPlan{}, *proxy_, &requests, &ms);
        cleanMs[cleanup] = ms;
        cleanRequests[cleanup] = requests;
        const std::string summary = fs::exists(results) ? ReadWholeFile(results) : "";
        const std::string expected = cleanup ? "CLEANUP/0" : "COMPLETE/0";
        if (clean != "exit 0" || summary.rfind(expected) != summary.size() - expected.size() || summary.empty()) {
          fail("the clean run ended " + clean + " with summaries [" + summary + "]");
          break;
        }
        problem = CheckChunkRows(vault);
        if (problem.empty()) problem = CheckNoTemporaryFiles(caches);
        if (problem.empty()) problem = CheckRestores(vault, tree, cleanup, kept, work.Path());
        if (!problem.empty()) {
          std::string steps;
          for (const std::string& line : changed) steps += "\n  changed: " + line;
          fail(problem + steps);
          break;
        }
      } catch (...) {
        // A driver that throws names the exception with its seed, step and replay.
        fail("the driver threw " + CurrentExceptionText());
        break;
      }
    }
    return outcome;
  }

  static inline std::unique_ptr<FaultProxy> proxy_;
  static inline std::unique_ptr<HttpStandin> check_;  // the workers' online check
  ScaledClock clock_{100};
  std::unique_ptr<RunServices> services_;
};

TEST_F(VaultTorture, BackupsCleanupsAndRestoresHoldThroughRandomKills) {
  const uint64_t seed = EnvNumber("KD_TORTURE_SEED", 20261214);
  const int steps = int(EnvNumber("KD_TORTURE_STEPS", kCIStepCount));
  const Outcome outcome = Run(seed, steps, "");
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  std::printf("torture: seed %llu, %d steps, %d kills, %zu failures\n", static_cast<unsigned long long>(seed), steps,
              outcome.kills, outcome.failures.size());
}

// The driver itself: a worker that commits chunk rows before their objects are stored
// fails the round.
TEST_F(VaultTorture, ChunkRowsCommittedBeforeTheirObjectsFailTheRound) {
  // It stops at the first failing step; a kill after the first rows came is enough.
  const Outcome outcome = Run(EnvNumber("KD_TORTURE_SEED", 20261214), 2 * kCIStepCount, "chunk-rows-first");
  ASSERT_FALSE(outcome.failures.empty());
  EXPECT_NE(outcome.failures[0].find("lack their objects"), std::string::npos) << outcome.failures[0];
}

// s3rver keeps the first part of an object whose upload was cut off; a row naming such
// a chunk fails the check as one whose object is missing would.
TEST_F(VaultTorture, AChunkStoredOnlyInPartFailsTheCheck) {
  TempDir work("torture");
  const std::string caches = work.File("caches"), tree = work.File("tree");
  fs::create_directories(caches);
  fs::create_directories(tree);
  WriteWholeFile(tree + "/data.bin", RandomTestBytes(300000, 7));
  TortureVault checked;
  checked.port = proxy_->Port();
  checked.caches = caches;
  std::string cut;
  {
    TestVault vault(proxy_->Port(), "", caches);
    vault.Create();
    vault.RunBackup(Job(tree));
    checked.bucket = vault.Bucket();
    const std::vector<std::string> ids = vault.Query("select chunkid from chunks");
    ASSERT_FALSE(ids.empty());
    cut = ids[0];
    BlockBackupManagerTestAccess::CloseDatabase(vault.Engine());
  }
  ASSERT_EQ(CheckChunkRows(checked), "");
  {
    struct Prefix {
      static bool Read(char* out, int* count, int maximum, void*) {
        *count = std::min(maximum, 10);
        std::memset(out, 0, size_t(*count));
        return true;
      }
    };
    TestVault storage(proxy_->Port(), checked.bucket, caches);
    storage.Disk().UploadChunk(kTestVaultGUID, std::stoll(cut), 10, Prefix::Read, nullptr, 0);
  }
  const std::string problem = CheckChunkRows(checked);
  EXPECT_NE(problem.find("chunk rows lack their objects: " + cut + " (stored 10 of "), std::string::npos) << problem;
}

// The worker: opens the vault of the caches folder (taking it over) on the run's
// calendar and backs the tree up or cleans the vault up; the run summaries go to the
// results file.
TEST(TortureWorker, DISABLED_Run) {
  const int port = std::atoi(Env("KD_TORTURE_S3PORT"));
  PointS3At(port, S3rverPeer::kXmlNamespace);
  UseOnlineCheckHost(Env("KD_TORTURE_CHECK"));
  ScopedKestrelSetting events(backupEventHostSetting, ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str());
  ScaledClock clock(100);
  VaultDiskSetup setup;
  if (std::string(Env("KD_TORTURE_BREAK")) == "chunk-rows-first") setup.makeS3Disk = [] { return new LateChunkDisk(); };
  // The vault goes before the online check is stopped, and both before the clock.
  {
    TestVault vault(port, Env("KD_TORTURE_BUCKET"), Env("KD_TORTURE_CACHES"), setup);
    const int64_t shift = std::atoll(Env("KD_TORTURE_SHIFT"));
    vault.SetWallClock([shift] { return GetCurrentTime() + shift; });
    ASSERT_EQ(vault.Reopen(kVaultTakeOver), kVaultReady);
    const std::string tree = Env("KD_TORTURE_TREE");
    if (std::string(Env("KD_TORTURE_WORK")) == "cleanup") {
      auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
      jobs->Append(Job(tree));
      vault.Engine().StartGarbageCollection(jobs);
      vault.AwaitIdle();
    } else {
      vault.RunBackup(Job(tree));
    }
    std::string summaries;
    for (const std::string& s : RunSummaries(vault.Log())) summaries += s + "\n";
    if (!summaries.empty()) summaries.pop_back();
    WriteWholeFile(Env("KD_TORTURE_RESULTS"), summaries);
  }
  KestrelOnlineCheck::ResetGlobal();
}

}  // namespace
