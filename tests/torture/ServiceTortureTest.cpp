// kd-test-labels: slow;torture
// Torture runs of the service: the disk manager with a format 2.0 disk on s3rver behind
// the fault proxy and a block backup job every five minutes, on a wall clock that runs a
// hundred times fast. Each step the tree changes, then a worker process loads the
// settings file as the service does, starts the manager and ticks it until its scheduler
// has started a backup and the backup has ended; it is SIGKILLed at a random moment, by
// time or at a count of storage requests, and runs again to its end. After the kill no
// chunk row of the vault lacks its object; after the clean run its backup is a success,
// the settings file loads with the disk's vault, no temporary file is left, and every
// kept backup restores from a fresh cache byte for byte as the tree was in its step.
// Beside the disk's vault the bucket holds another vault of the disk (one it backed up
// into before): each worker restores that vault's backup while the disk's own vault
// waits for its schedule, so another vault's engine runs beside the disk's idle one; the
// clean run's restore ends complete, byte for byte.
//
// KD_TORTURE_SEED and KD_TORTURE_STEPS choose the run (scripts/torture.sh); each failure
// names its seed and step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine/BackupReporting.h"
#include "backup/engine/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KestrelSetting.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/KDWebServices.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/logs/BackupLog.h"
#include "tests/service/manager/DiskManagerFixture.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/TempDir.h"
#include "tests/torture/TortureSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCIStepCount = 4;
constexpr char kWorker[] = "ServiceTortureWorker.DISABLED_Run";
// The worker's wall clock runs this many times fast: a backup every five minutes comes
// due every three seconds.
constexpr int kClockFactor = 100;
// Older backups restored again every tenth step, at most.
constexpr size_t kRestoredAgain = 20;

class ServiceTorture : public DiskManagerFixture {
 protected:
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    DiskManagerFixture::TearDown();
  }

  // The settings file loads as the service loads it, with the disk and its vault; the
  // manager that loaded it is stopped again without starting.
  std::string CheckSettingsFile(const std::string& vaultGUID) {
    auto manager = NewDiskManager();
    std::string problem;
    try {
      if (!manager->LoadConfig(nullptr, false, nullptr)) return "the settings file is gone";
      const GlobalConfig* loaded = manager->Config();
      const BucketConfig* disk = loaded && loaded->buckets.Count() == 1 ? loaded->buckets.First() : nullptr;
      if (!disk)
        problem = "the settings file holds no disk";
      else if (disk->blockBackupGUID.value.c_str() != vaultGUID)
        problem = "the disk's vault is " + std::string(disk->blockBackupGUID.value.c_str()) + ", not " + vaultGUID;
      else if (disk->backupJobs.Count() != 1)
        problem = "the disk holds " + std::to_string(disk->backupJobs.Count()) + " backup jobs";
    } catch (const KDException& e) {
      problem = std::string("the settings file does not load: ") + e.errorDetails.c_str();
    }
    manager->Shutdown();
    return problem;
  }

  // Another vault of the disk in the bucket, as an earlier set-up of this computer left
  // it: one backup of folder. Answers "<vault GUID> <backup ID>", "" when the backup
  // did not end.
  std::string MakeFormerVault(const std::string& folder) {
    manager_ = NewDiskManager();
    manager_->SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
    manager_->Startup();
    const int diskID = manager_->Config()->buckets.First()->bucketID.value;
    manager_->CreateBackupVault(diskID);
    const std::string guid = manager_->Config()->buckets.First()->blockBackupGUID.value.c_str();
    BackupJobConfig* job = NewBlockJob(folder, "Former");
    job->enabled.Set(false);
    const int jobID = manager_->AddBackupJob(diskID, std::unique_ptr<BackupJobConfig>(job));
    manager_->RunBackup(diskID, jobID);
    std::string answer;
    manager_->ForEachBucketManager([&](BucketManager& disk) {
      BlockBackupManager* engine = disk.FindBackupVaultEngine(guid.c_str());
      if (!engine || !AwaitEngineIdle(*engine)) return;
      std::unique_ptr<BackupInfoList> backups(engine->GetBackupList());
      if (backups && backups->First()) answer = guid + " " + std::to_string(backups->First()->backupId);
      if (backups) backups->RemoveAll(true);
    });
    manager_->Shutdown();
    manager_.reset();
    return answer;
  }

  std::unique_ptr<KestrelDiskManager> manager_;
};

TEST_F(ServiceTorture, ScheduledBackupsHoldThroughRandomKillsOfTheService) {
  const uint64_t seed = EnvNumber("KD_TORTURE_SEED", 20261214);
  const int steps = int(EnvNumber("KD_TORTURE_STEPS", kCIStepCount));
  TempDir work("svctorture");
  const std::string tree = work.File("tree"), results = work.File("results");
  TortureTree changes(tree, TortureScale::FromEnvironment());
  {
    std::mt19937_64 random = StepRandom(seed, 0);
    changes.Step(0, random);
  }

  // The disk's earlier vault, with a backup of a folder of small files (enough that its
  // restore runs across a few ticks).
  const std::string former = work.File("former"), restored = work.File("restored");
  for (int i = 0; i < 100; i++) {
    const std::string folder = former + "/d" + std::to_string(i % 4);
    fs::create_directories(folder);
    WriteWholeFile(folder + "/f" + std::to_string(i) + ".txt", std::string(size_t(500 + 37 * i), char('a' + i % 26)));
  }
  const TreeDigest formerDigest = DigestTree(former);
  const std::string formerVault = MakeFormerVault(former);
  ASSERT_FALSE(formerVault.empty()) << "the earlier vault holds no backup";

  // The user's set-up: the disk with a vault and a job backing the tree up every five
  // minutes, saved in the service's settings file.
  BackupJobConfig* job = NewBlockJob(tree);
  job->enabled.Set(true);
  job->schedule.interval.Set(biFiveMinutes);
  config_->AddBackupJob(job);
  manager_ = NewDiskManager();
  manager_->SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
  manager_->Startup();
  const int diskID = manager_->Config()->buckets.First()->bucketID.value;
  manager_->CreateBackupVault(diskID);
  TortureVault vault;
  vault.port = Proxy().Port();
  vault.bucket = config_->bucketName.value.c_str();
  vault.caches = settings_->CacheFolder();
  vault.guid = manager_->Config()->buckets.First()->blockBackupGUID.value.c_str();
  vault.configGUID = manager_->Config()->configGUID.value.c_str();
  ASSERT_EQ(vault.guid.size(), 32u);
  manager_->SaveConfig(false);
  manager_->Shutdown();
  manager_.reset();

  const std::vector<std::string> env = {"KESTRELDISK_ROOT=" + root_.Path(),
                                        "KD_TORTURE_S3PORT=" + std::to_string(Proxy().Port()),
                                        "KD_TORTURE_CHECK=" + Check().BaseURL(),
                                        "KD_TORTURE_ACCOUNTS=" + AccountService().Host(),
                                        "KD_TORTURE_CA=" + SharedTestCA().CAFile(),
                                        "KD_TORTURE_CLOCK=" + std::to_string(GetCurrentTime()),
                                        "KD_TORTURE_RESULTS=" + results,
                                        "KD_TORTURE_FORMER=" + formerVault + " " + former,
                                        "KD_TORTURE_RESTORED=" + restored};
  KeptBackups kept;
  int cleanMs = 8000, cleanRequests = 100, kills = 0;
  std::vector<std::string> failures;
  for (int step = 0; step < steps && failures.empty(); step++) {
    std::mt19937_64 random = StepRandom(seed, step);
    // Step 0's tree was made before the set-up.
    const std::vector<std::string> changed = step == 0 ? std::vector<std::string>{} : changes.Step(step, random);
    const KillPlan plan = RandomKill(random, cleanMs, cleanRequests);
    const std::string where =
        "seed " + std::to_string(seed) + " step " + std::to_string(step) + " (service, " + plan.Describe() + ")";
    const auto fail = [&](const std::string& what) {
      std::string lines;
      for (const std::string& line : changed) lines += "\n  changed: " + line;
      failures.push_back(where + ": " + what + lines +
                         "\n  replay: bash scripts/torture.sh --workload service --seed " + std::to_string(seed) +
                         " --steps " + std::to_string(step + 1));
    };
    try {
      // The killed run, and what the vault holds after it.
      fs::remove_all(restored);
      std::vector<std::string> last;
      const std::string killed = RunWorker(kWorker, env, plan, Proxy(), nullptr, nullptr, &last);
      kills += killed == "killed";
      std::printf("torture: %s: the worker ended %s\n", where.c_str(), killed.c_str());
      std::fflush(stdout);
      std::string problem = CheckChunkRows(vault);
      if (!problem.empty()) {
        for (const std::string& line : last) problem += "\n  request: " + line;
        fail("after the kill (" + killed + "): " + problem);
        break;
      }

      // The service started again, until one scheduled backup has ended.
      fs::remove(results);
      fs::remove_all(restored);
      int requests = 0, ms = 0;
      const std::string clean = RunWorker(kWorker, env, KillPlan{}, Proxy(), &requests, &ms);
      cleanMs = ms;
      cleanRequests = requests;
      // "<backup>\n<restore>\n<"stopped" when the shutdown stopped a later run>\n<the
      // newest history entry after the shutdown>".
      std::istringstream summary(fs::exists(results) ? ReadWholeFile(results) : "");
      std::string backup, restore, stopped, lastEntry;
      std::getline(summary, backup);
      std::getline(summary, restore);
      std::getline(summary, stopped);
      std::getline(summary, lastEntry);
      if (clean != "exit 0" || backup != "COMPLETE/0") {
        fail("the clean run ended " + clean + " with the backup [" + backup + "]");
        break;
      }
      // The restore from the disk's earlier vault, which ran beside the disk's idle vault.
      if (restore != "RESTORE COMPLETE/0") {
        fail("the restore from the earlier vault ended [" + restore + "]");
        break;
      }
      problem = DigestDifference(formerDigest, DigestTree(restored + "/former"));
      if (!problem.empty()) {
        fail("the earlier vault's backup restored wrong: " + problem);
        break;
      }
      problem = CheckSettingsFile(vault.guid);
      if (problem.empty()) problem = CheckChunkRows(vault);
      if (problem.empty()) problem = CheckNoTemporaryFiles(vault.caches);
      if (problem.empty()) problem = CheckNoTemporaryFiles(root_.Path());
      // Backups pile up (no cleanup runs): the older ones are restored again every tenth
      // step (at most kRestoredAgain of them, a different share each time) and all of them
      // in the last.
      const bool lastStep = step == steps - 1;
      const bool again = step % 10 == 9 || lastStep;
      if (problem.empty())
        problem = CheckRestores(vault, tree, false, kept, work.Path(), again, stopped == "stopped",
                                lastStep ? SIZE_MAX : kRestoredAgain);
      if (!problem.empty()) {
        fail(problem + "\n  the newest history entry after the clean run's shutdown: " + lastEntry);
        break;
      }
      std::printf("torture: %s: %zu backups kept; the clean run took %d ms and %d requests%s\n", where.c_str(),
                  kept.ids.size(), ms, requests,
                  stopped == "stopped" ? ("; the shutdown ended a later run (" + lastEntry + ")").c_str() : "");
      std::fflush(stdout);
    } catch (...) {
      // A driver that throws names the exception with its seed, step and replay.
      fail("the driver threw " + CurrentExceptionText());
      break;
    }
  }
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::printf("torture: service, seed %llu, %d steps, %d kills, %zu failures\n", static_cast<unsigned long long>(seed),
              steps, kills, failures.size());
}

// The restores of the backup history (entries whose result begins with "RESTORE"): how
// many, and the newest as "<result>/<errors>".
struct Restores {
  int count = 0;
  std::string newest;
};
Restores RestoresInHistory(KestrelDiskManager& manager) {
  manager.FlushLogs();
  BackupLogListPtr history = manager.Logger().LoadBackupLog();
  Restores restores;
  const BackupLog* newest = nullptr;
  for (const BackupLog* entry = history ? history->First() : nullptr; entry; entry = BackupLogList::Next(entry)) {
    if (std::string(entry->result.c_str()).rfind("RESTORE", 0) != 0) continue;
    restores.count++;
    if (!newest || entry->startTime + entry->duration >= newest->startTime + newest->duration) newest = entry;
  }
  if (newest) restores.newest = std::string(newest->result.c_str()) + "/" + std::to_string(newest->errorCount);
  return restores;
}

// The worker: the service's manager of the settings file in KESTRELDISK_ROOT, on a wall
// clock that started at KD_TORTURE_CLOCK and runs kClockFactor times fast. At its start
// it restores the backup of KD_TORTURE_FORMER ("<vault GUID> <backup ID> <folder>", a
// vault of the disk other than its own) into KD_TORTURE_RESTORED, as a user would; then
// it ticks until a backup run has ended since it started and the restore has ended
// (three minutes at most), shuts down and writes "<result>/<errors>" of that run and of
// the restore, one line each, to the results file, and a third line "stopped" when the
// shutdown stopped a later scheduled run (one that started while the restore went on).
TEST(ServiceTortureWorker, DISABLED_Run) {
  PointS3At(std::atoi(Env("KD_TORTURE_S3PORT")), S3rverPeer::kXmlNamespace);
  UseOnlineCheckHost(Env("KD_TORTURE_CHECK"));
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.webServicesHost = Env("KD_TORTURE_ACCOUNTS");
  hosts.extraCABundle = Env("KD_TORTURE_CA");
  KestrelHosts::Set(hosts);
  KDWebServices::SetRetryPause([](int) {});
  // A backup's events go to a port where nothing answers.
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  ScopedKestrelSetting events(backupEventHostSetting, nowhere.c_str());
  ScopedKestrelSetting reports(backupReportHostSetting, nowhere.c_str());
  ScaledClock scaled(kClockFactor);
  const int64_t base = std::atoll(Env("KD_TORTURE_CLOCK"));
  const auto wall = [base] {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return base + (ms - base * 1000) * kClockFactor / 1000;
  };
  RecordingManagerEvents sink;
  std::string outcome = "no backup ended";
  bool laterRunStopped = false;
  std::string lastEntry = "none";  // the newest history entry after the shutdown: backup id and result
  {
    KestrelDiskManager manager(&sink, nullptr, wall);
    UseManagerTestSeams(manager, wall);
    ASSERT_TRUE(manager.LoadConfig(nullptr, false, nullptr));
    manager.Startup();
    int64_t modified = 0;
    const std::unique_ptr<BackupLog> before = manager.GetLastBackupLogEntry(modified);
    int64_t ended = -1;  // the backup id of the run whose outcome is kept
    // The restore from the earlier vault.
    char guid[64] = {}, folder[4096] = {};
    int backupID = 0;
    ASSERT_EQ(std::sscanf(Env("KD_TORTURE_FORMER"), "%63s %d %4095s", guid, &backupID, folder), 3);
    BucketManager* disk = nullptr;
    manager.ForEachBucketManager([&disk](BucketManager& d) { disk = &d; });
    ASSERT_TRUE(disk);
    const int restoresBefore = RestoresInHistory(manager).count;
    manager.OpenBackupVaultForRestore(disk->Config()->bucketID.value, guid, true);
    auto* files = new RestoreFileList;
    files->AddFile(folder, (std::string(Env("KD_TORTURE_RESTORED")) + "/former").c_str(), true, false, backupID, true,
                   0);
    const int64_t restoreID = disk->StartBlockRestore(guid, files);
    std::string restoreOutcome = "no restore ended";
    bool restoreEnded = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    auto lastLook = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      if (!restoreEnded && std::chrono::steady_clock::now() - lastLook > std::chrono::milliseconds(100)) {
        lastLook = std::chrono::steady_clock::now();
        const Restores restores = RestoresInHistory(manager);
        restoreEnded = restores.count > restoresBefore;
        if (restoreEnded) restoreOutcome = restores.newest;
      }
      // No tick between the restore's queueing and its start: a tick closes an idle
      // engine of another vault, and what it has queued goes with it.
      BlockBackupManager* engine = restoreEnded ? nullptr : disk->FindBackupVaultEngine(guid);
      if (!restoreEnded && engine && engine->GetOperationID() != restoreID) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      manager.Tick(wall());
      const std::unique_ptr<BackupLog> newest = manager.GetLastBackupLogEntry(modified);
      if (newest && !(before && before->startTime == newest->startTime && before->backupID == newest->backupID)) {
        outcome = std::string(newest->result.c_str()) + "/" + std::to_string(newest->errorCount);
        ended = newest->backupID;
      }
      if (outcome != "no backup ended" && restoreEnded) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(restoreEnded ? 100 : 5));
    }
    manager.Shutdown();
    const std::unique_ptr<BackupLog> last = manager.GetLastBackupLogEntry(modified);
    // A later run that the shutdown ended before it was done (stopped, or failed as its
    // requests were cut off): its backup may wait in the local database for the next
    // snapshot.
    laterRunStopped = last && last->backupID != ended && std::string(last->result.c_str()) != "COMPLETE";
    if (last) lastEntry = std::to_string(last->backupID) + " " + last->result.c_str();
    outcome += "\n" + restoreOutcome;
  }
  PingwellClientSingleton::ShutdownIfStarted();
  KestrelOnlineCheck::ResetGlobal();
  KDWebServices::SetRetryPause(nullptr);
  WriteWholeFile(Env("KD_TORTURE_RESULTS"), outcome + (laterRunStopped ? "\nstopped" : "\n") + "\n" + lastEntry);
}

}  // namespace
