// kd-test-labels: slow
// kd-test-split: Sessions/VaultCleanupSessions.*;Sessions/ShortRepacks.*
// Vault cleanups end to end on s3rver behind the fault proxy. A tree that is edited,
// pruned and grown is backed up every three days with a retention of 14 days, then
// cleaned up well past the retention in local sessions, gateway sessions (the stand-in
// repacks on s3rver) and with a gateway that will not open a session: expired backups
// and versions go, chunks of a quarter garbage or more are repacked and deleted, the
// stored chunks are exactly the vault database's, and every backup kept restores its
// files byte for byte from a fresh cache. An engine process killed while its snapshot
// upload hangs keeps every old chunk, and one killed between chunk deletions leaves the
// rest to the next cleanup. A session that leaves out a run of a repack yet answers
// success fails the cleanup, which deletes no old chunk; the next one records the MD5 of
// each new chunk as storage has it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/cleanup/GarbageCollectionHelper.h"
#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/RestoreTestSupport.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/net/support/GatewayTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/TestChild.h"
#include "tools/TreeCompare.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRetentionDays = 14;
constexpr int kDaysPerRun = 3;
// The cleanup comes this many days after the last run: with day 0 half a day into a
// vault week, the three newest of eight runs (two of five) stay.
constexpr int kCleanupAfterDays = 9;

constexpr char kLocalSessions[] =
    "<options><chunkvalidation>0</chunkvalidation><serversidegc>0</serversidegc></options>";
constexpr char kGatewaySessions[] = "<options><chunkvalidation>0</chunkvalidation></options>";
constexpr char kFallbackWarning[] = "Unable to perform server-side backup cleanup, falling back to client-side";

enum class Sessions { kLocal, kGateway, kRefusedStart };

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

VaultDiskSetup SetupFor(Sessions sessions) {
  VaultDiskSetup setup;
  setup.options = sessions == Sessions::kLocal ? kLocalSessions : kGatewaySessions;
  if (sessions != Sessions::kLocal) setup.gatewayHost = SharedGateway().Host();
  return setup;
}

BackupJobConfig* Job(const std::string& tree) {
  BackupJobConfig* job = NewBlockJob(tree);
  job->archiveCleanupConfig.archiveDuration.Set(kRetentionDays);
  return job;
}

ConfigList<BackupJobConfig>* Jobs(const std::string& tree) {
  auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
  jobs->Append(Job(tree));
  return jobs;
}

// The files of a tree: relative path -> size and hash of the bytes.
using TreeFiles = std::map<std::string, std::string>;

TreeFiles FilesOf(const std::string& root) {
  TreeFiles files;
  for (const TreeEntry& e : ReadTree(root))
    if (e.kind == "file")
      files[e.path] = std::to_string(e.content.size()) + ":" + std::to_string(std::hash<std::string>()(e.content));
  return files;
}

std::set<int64_t> Ids(const std::vector<std::string>& values) {
  std::set<int64_t> ids;
  for (const std::string& v : values) ids.insert(std::stoll(v));
  return ids;
}

std::set<int64_t> StoredChunks(TestVault& vault) {
  std::set<int64_t> ids;
  for (const ChunkObjectInfo& chunk : vault.Disk().GetChunkList(kTestVaultGUID, INT_MAX)) ids.insert(chunk.chunkID);
  return ids;
}

// "<result>/<errors>" of the last run summary, "" when there is none.
std::string LastResult(TestVault& vault) {
  const std::vector<std::string> all = RunSummaries(vault.Log());
  return all.empty() ? std::string() : all.back();
}

int GatewayCalls(const std::string& tool) {
  const std::string path = "/kestreltools/" + tool;
  int n = 0;
  for (const SeenRequest& request : SharedGateway().Requests())
    if (request.path.compare(0, path.size(), path) == 0) n++;
  return n;
}

// The local collector with a fault: each repack text loses its last run, and the step
// still answers success.
class LastRunDroppingCollector final : public IGarbageCollectionHelper {
 public:
  CStr Start(KestrelDiskBase* disk, const char* vaultGUID, const std::atomic<bool>* cancel) override {
    return inner_.Start(disk, vaultGUID, cancel);
  }
  void CreateChunk(const char* sessionID, int64_t chunkID) override { inner_.CreateChunk(sessionID, chunkID); }
  bool DownloadAndRepackChunk(const char* sessionID, int64_t chunkID, const char* repackText, int64_t logID) override {
    std::string text(repackText);
    const size_t last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    text.resize(last == std::string::npos ? 0 : last + 1);
    return inner_.DownloadAndRepackChunk(sessionID, chunkID, text.c_str(), logID);
  }
  bool UploadChunk(const char* sessionID, int64_t chunkID, int64_t logID) override {
    return inner_.UploadChunk(sessionID, chunkID, logID);
  }
  void Complete(const char* sessionID) override { inner_.Complete(sessionID); }
  bool HasOpenSession() const override { return inner_.HasOpenSession(); }

 private:
  GarbageCollectionHelper inner_;
};

// Files of 64 to 232 KB of random bytes in two folders; each later step rewrites 48 KB
// in the middle of two files, replaces one whole, deletes one and adds two. A file of
// 3 MB lives in the second step only.
class EvolvingTree {
 public:
  explicit EvolvingTree(std::string root) : root_(std::move(root)) {}

  void Step(int run) {
    if (run == 0) {
      fs::create_directories(root_ + "/a");
      fs::create_directories(root_ + "/b");
      for (int i = 0; i < 16; i++) Add(run);
      return;
    }
    const auto pick = [&](int k) { return live_[size_t(k) % live_.size()]; };
    for (int k : {run, run * 5 + 2}) {
      const std::string path = Path(pick(k));
      std::string bytes = ReadWholeFile(path);
      bytes.replace(bytes.size() / 2 - 24576, 49152, RandomTestBytes(49152, 1000 + run * 10 + k % 7));
      Write(path, bytes, run);
    }
    Write(Path(pick(run * 7 + 1)), RandomTestBytes(100000 + size_t(run) * 9000, 2000 + run), run);
    const size_t gone = size_t(run * 3 + 4) % live_.size();
    fs::remove(Path(live_[gone]));
    live_.erase(live_.begin() + long(gone));
    Add(run);
    Add(run);
    // A file of its own chunks for one run: they die whole.
    if (run == 1) Write(root_ + "/a/short-lived", RandomTestBytes(3 * 1048576, 77), run);
    if (run == 2) fs::remove(root_ + "/a/short-lived");
  }

 private:
  std::string Path(int n) const { return root_ + (n % 2 ? "/a/f" : "/b/f") + std::to_string(n); }
  void Write(const std::string& path, const std::string& bytes, int run) {
    WriteWholeFile(path, bytes);
    // Runs follow each other within seconds: the time tells the change.
    SetTimes(path, 1600000000 + int64_t(run) * 1000);
  }
  void Add(int run) {
    const int n = next_++;
    Write(Path(n), RandomTestBytes(65536 + size_t(n * 37 % 8) * 24576, n), run);
    live_.push_back(n);
  }

  std::string root_;
  std::vector<int> live_;
  int next_ = 0;
};

// What a cleanup on week index d must do, read from the vault database before it.
struct Expected {
  int weekIndex = 0;
  std::set<int64_t> keptBackups;
  std::set<int64_t> expiredBackups;
  int expiredVersions = 0;
  std::set<int64_t> repacked;    // at least a quarter of the bytes dead: repacked or deleted
  std::set<int64_t> partlyLive;  // of those, the ones with live blocks to copy
  std::set<int64_t> untouched;
  std::set<int64_t> storedBefore;
};

// The fixture of the restore tests (s3rver behind the proxy, the event services), its
// vaults replaced by those of the test.
class VaultCleanupS3 : public VaultRestoreTest {
 protected:
  void SetUp() override {
    VaultRestoreTest::SetUp();
    tree_ = work_.File("tree");
    SharedGateway().Clear();
  }

  // A vault on a new bucket (or bucket, with the local files of caches) whose engines
  // count days on the test's calendar.
  TestVault& NewVault(Sessions sessions, const std::string& bucket = "", const std::string& caches = "") {
    vault_.reset();
    vault_ = std::make_unique<TestVault>(proxy_->Port(), bucket, caches, SetupFor(sessions));
    vault_->SetWallClock([this] { return GetCurrentTime() + shift_.load(); });
    return *vault_;
  }

  // Moves the calendar to the day: day 0 lies half a day into a week of the vault.
  void SetDay(int day) {
    const int64_t offset = std::stoll(vault_->Query("select intvalue from keyvalues where key = 'gcoffset'").at(0));
    if (!dayZero_) {
      const int64_t now = GetCurrentTime();
      dayZero_ = now + ((43200 - (now + offset) % kSecondsPerWeek) + kSecondsPerWeek) % kSecondsPerWeek;
    }
    shift_ = dayZero_ + int64_t(day) * kSecondsPerDay - GetCurrentTime();
  }

  // runs backups of the evolving tree, kDaysPerRun days apart from day 0; the files of
  // each go into backups_.
  void BuildHistory(int runs) {
    EvolvingTree tree(tree_);
    for (int run = 0; run < runs; run++) {
      tree.Step(run);
      SetDay(run * kDaysPerRun);
      vault_->RunBackup(Job(tree_));
      ASSERT_EQ(LastResult(*vault_), "COMPLETE/0") << "run " << run;
      backups_[std::stoll(vault_->Query("select max(backupid) from backups where state = 1").at(0))] = FilesOf(tree_);
    }
    lastRunDay_ = (runs - 1) * kDaysPerRun;
  }

  // Moves the calendar past the retention and reads what the cleanup must do.
  Expected PrepareCleanup() {
    SetDay(lastRunDay_ + kCleanupAfterDays);
    Expected e;
    e.weekIndex = vault_->Engine().GetWeekIndex();
    const std::string d = std::to_string(e.weekIndex);
    e.keptBackups = Ids(vault_->Query("select backupid from backups where state = 1 and cleanupindex >= " + d));
    e.expiredBackups = Ids(vault_->Query("select backupid from backups where state = 1 and cleanupindex < " + d));
    e.expiredVersions = std::stoi(vault_->Query("select count(*) from files where cleanupindex < " + d).at(0));
    const std::string dead =
        "coalesce((select sum(size) from blocks b where b.chunkid = c.chunkid and b.cleanupindex < " + d + "), 0)";
    e.repacked = Ids(vault_->Query("select chunkid from chunks c where " + dead + " * 100 / totalsize >= 25"));
    e.partlyLive = Ids(vault_->Query("select chunkid from chunks c where " + dead + " * 100 / totalsize >= 25 and " +
                                     dead + " < totalsize"));
    e.untouched = Ids(vault_->Query("select chunkid from chunks c where " + dead + " * 100 / totalsize < 25"));
    e.storedBefore = StoredChunks(*vault_);
    return e;
  }

  void RunCleanup() {
    proxy_->Clear();
    vault_->Engine().StartGarbageCollection(Jobs(tree_));
    ASSERT_TRUE(vault_->AwaitIdle());
  }

  // The vault after a cleanup that did what e says.
  void ExpectCleanedUp(const Expected& e) {
    const std::string d = std::to_string(e.weekIndex);
    EXPECT_EQ(Ids(vault_->Query("select backupid from backups where state = 1")), e.keptBackups);
    EXPECT_EQ(vault_->Query("select count(*) from files where cleanupindex < " + d), std::vector<std::string>{"0"});
    const std::set<int64_t> rows = Ids(vault_->Query("select chunkid from chunks"));
    for (int64_t id : e.repacked) EXPECT_EQ(rows.count(id), 0u) << "chunk " << id << " was not repacked";
    for (int64_t id : e.untouched) EXPECT_EQ(rows.count(id), 1u) << "chunk " << id << " was repacked";
    EXPECT_EQ(vault_->Query("select count(*) from blocks where chunkid not in (select chunkid from chunks)"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(StoredChunks(*vault_), rows);
  }

  // Every backup of ids restores its files byte for byte from a fresh cache (the vault
  // database of the newest snapshot).
  void ExpectRestoresFromAFreshCache(const std::set<int64_t>& ids) {
    TestVault fresh(proxy_->Port(), vault_->Bucket());
    ASSERT_EQ(fresh.Reopen(kVaultRestore), kVaultReady);
    for (int64_t id : ids) {
      SCOPED_TRACE("backup " + std::to_string(id));
      const std::string destination = work_.File("restored-" + std::to_string(++restores_));
      auto* list = new RestoreFileList;
      list->AddFile(tree_.c_str(), (destination + "/tree").c_str(), true, false, int(id), true, 0);
      fresh.Engine().QueueRestore(list);
      ASSERT_TRUE(fresh.AwaitIdle());
      EXPECT_EQ(LastResult(fresh), "RESTORE COMPLETE/0");
      EXPECT_TRUE(FilesOf(destination + "/tree") == backups_.at(id));
      fs::remove_all(destination);
    }
  }

  // Closes the vault so that a child process may open it.
  void HandOver() {
    BlockBackupManagerTestAccess::CloseDatabase(vault_->Engine());
    vault_.reset();
  }

  // The cleanup in a child process on the vault of caches, killed once the proxy holds
  // a request whose line begins with held. Answers how it ended ("killed", "exit <n>").
  std::string RunKilledCleanup(const std::string& caches, const std::string& bucket, const std::string& held) {
    std::vector<std::string> env = ChildEnvironment(work_.File("child-root"));
    env.insert(env.end(), {"KD_CLEANUP_CACHES=" + caches, "KD_CLEANUP_BUCKET=" + bucket,
                           "KD_CLEANUP_S3PORT=" + std::to_string(proxy_->Port()), "KD_CLEANUP_TREE=" + tree_,
                           "KD_CLEANUP_SHIFT=" + std::to_string(shift_.load())});
    const pid_t child = StartTestChild("VaultCleanupChild.DISABLED_RunTheCleanup", env);
    EXPECT_GT(child, 0);
    for (int i = 0; i < 1200; i++) {
      bool holding = false;
      for (const std::string& line : proxy_->Requests()) holding = holding || line.rfind(held, 0) == 0;
      if (holding) {
        kill(child, SIGKILL);
        break;
      }
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) return DescribeChildEnd(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return AwaitTestChild(child);
  }

  // The engines' timed waits pass quickly.
  ScaledClock clock_{100};
  std::string tree_;
  std::atomic<int64_t> shift_{0};
  int64_t dayZero_ = 0;
  int lastRunDay_ = 0;
  int restores_ = 0;
  std::map<int64_t, TreeFiles> backups_;  // the files of every backup, by id
};

class VaultCleanupSessions : public VaultCleanupS3, public ::testing::WithParamInterface<Sessions> {};

TEST_P(VaultCleanupSessions, EightRunsCleanedUpPastTheirRetention) {
  const Sessions sessions = GetParam();
  NewVault(sessions).Create();
  ASSERT_NO_FATAL_FAILURE(BuildHistory(8));
  const Expected e = PrepareCleanup();
  ASSERT_EQ(e.keptBackups.size(), 3u);
  ASSERT_EQ(e.expiredBackups.size(), 5u);
  ASSERT_GT(e.expiredVersions, 0);
  ASSERT_FALSE(e.partlyLive.empty());
  ASSERT_GT(e.repacked.size(), e.partlyLive.size());  // some chunks are wholly dead
  ASSERT_FALSE(e.untouched.empty());

  SharedGateway().Clear();
  if (sessions == Sessions::kRefusedStart)
    SharedGateway().Script(R"([{"status": 403, "body": "<error>no cleanup sessions</error>"}])");
  events_.Clear();
  RunCleanup();
  EXPECT_EQ(LastResult(*vault_), "CLEANUP/0");
  EXPECT_EQ(vault_->Query("select state from backups where backupjobid = 0"), std::vector<std::string>{"3"});
  ExpectCleanedUp(e);

  // Where the repacking ran: the gateway copies every partly live chunk, the local
  // collector downloads them through the proxy.
  const bool gateway = sessions == Sessions::kGateway;
  EXPECT_EQ(GatewayCalls("gcstart"), sessions == Sessions::kLocal ? 0 : 1);
  EXPECT_EQ(GatewayCalls("gcdownload"), gateway ? int(e.partlyLive.size()) : 0);
  EXPECT_EQ(GatewayCalls("gccomplete"), gateway ? 1 : 0);
  int chunkGets = 0;
  for (const std::string& line : proxy_->Requests())
    chunkGets += line.rfind("GET ", 0) == 0 && line.find("/CHUNKS/") != std::string::npos;
  EXPECT_EQ(chunkGets, gateway ? 0 : int(e.partlyLive.size()));
  std::vector<std::string> warnings;
  for (const RecordingEvents::Report& r : events_.Reports())
    if (r.type == kReportWarning) warnings.push_back(r.message);
  EXPECT_EQ(warnings, sessions == Sessions::kRefusedStart ? std::vector<std::string>{kFallbackWarning}
                                                          : std::vector<std::string>{});

  ExpectRestoresFromAFreshCache(e.keptBackups);
}

INSTANTIATE_TEST_SUITE_P(Sessions, VaultCleanupSessions,
                         ::testing::Values(Sessions::kLocal, Sessions::kGateway, Sessions::kRefusedStart),
                         [](const ::testing::TestParamInfo<Sessions>& info) {
                           return info.param == Sessions::kLocal     ? std::string("Local")
                                  : info.param == Sessions::kGateway ? std::string("Gateway")
                                                                     : std::string("RefusedStart");
                         });

// A session that drops the last run of each repack and answers success all the same:
// storage shows the new chunks short, so the cleanup fails before it applies anything,
// deletes the new chunks and keeps every old one, and every backup restores. With the
// session mended the next cleanup goes through, each chunk row naming the MD5 of its
// object as stored.
class ShortRepacks : public VaultCleanupS3, public ::testing::WithParamInterface<Sessions> {};

TEST_P(ShortRepacks, FailTheCleanupAndKeepEveryOldChunk) {
  const Sessions sessions = GetParam();
  NewVault(sessions).Create();
  ASSERT_NO_FATAL_FAILURE(BuildHistory(5));
  const Expected e = PrepareCleanup();
  ASSERT_FALSE(e.partlyLive.empty());
  std::set<int64_t> all;
  for (const auto& [id, files] : backups_) all.insert(id);
  const std::string chunkRows =
      "select chunkid || ' ' || totalsize || ' ' || coalesce(md5, '-') from chunks order by chunkid";
  const std::string blockRows = "select blockid || ' ' || chunkid || ' ' || chunkoffset from blocks order by blockid";
  const std::vector<std::string> chunksBefore = vault_->Query(chunkRows);
  const std::vector<std::string> blocksBefore = vault_->Query(blockRows);

  auto& disk = static_cast<KestrelDiskAdv&>(vault_->Disk());
  SharedGateway().Clear();
  if (sessions == Sessions::kLocal)
    disk.SetCleanupCollector(std::make_unique<LastRunDroppingCollector>());
  else
    SharedGateway().Control("/control/config?droplastrun=1");
  events_.Clear();
  RunCleanup();
  EXPECT_EQ(LastResult(*vault_), "CLEANUP FAILED/0");
  EXPECT_EQ(vault_->Query("select state from backups where backupjobid = 0"), std::vector<std::string>{"5"});
  bool named = false;
  for (const RecordingEvents::Report& r : events_.Reports())
    named = named || (r.code == xContentVerificationFailed && r.details.find("planned") != std::string::npos);
  EXPECT_TRUE(named);
  if (sessions == Sessions::kGateway) {
    EXPECT_GE(GatewayCalls("gcupload"), 1);
  }
  EXPECT_EQ(vault_->Query(chunkRows), chunksBefore);
  EXPECT_EQ(vault_->Query(blockRows), blocksBefore);
  EXPECT_EQ(StoredChunks(*vault_), e.storedBefore);
  ExpectRestoresFromAFreshCache(all);

  if (sessions == Sessions::kLocal) {
    ASSERT_TRUE(InstallCleanupCollector(disk));
  } else {
    SharedGateway().Control("/control/config?droplastrun=0");
  }
  RunCleanup();
  EXPECT_EQ(LastResult(*vault_), "CLEANUP/0");
  ExpectCleanedUp(e);
  const std::set<int64_t> added =
      Ids(vault_->Query("select chunkid from chunks where chunkid > " + std::to_string(*e.storedBefore.rbegin())));
  EXPECT_FALSE(added.empty());
  for (int64_t id : added) {
    SCOPED_TRACE("new chunk " + std::to_string(id));
    EXPECT_EQ(vault_->Query("select coalesce(md5, '-') from chunks where chunkid = " + std::to_string(id)),
              std::vector<std::string>{StoredChunkMD5(vault_->Disk(), id)});
  }
  ExpectRestoresFromAFreshCache(e.keptBackups);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ShortRepacks, ::testing::Values(Sessions::kLocal, Sessions::kGateway),
                         [](const ::testing::TestParamInfo<Sessions>& info) {
                           return info.param == Sessions::kLocal ? std::string("Local") : std::string("Gateway");
                         });

// The engine process killed while the proxy holds the upload of the cleanup's snapshot,
// or the upload of its second chunk deletion; the next cleanup (on the local files the
// killed one left) finishes the work.
TEST_F(VaultCleanupS3, KilledCleanupsLeaveEveryBackupRestorableAndTheNextOneFinishes) {
  struct Case {
    const char* name;
    bool atSnapshot;
  };
  for (const Case c : {Case{"killed storing the snapshot", true}, Case{"killed deleting chunks", false}}) {
    SCOPED_TRACE(c.name);
    TempDir caches("caches");
    backups_.clear();
    dayZero_ = 0;
    NewVault(Sessions::kLocal, "", caches.Path()).Create();
    ASSERT_NO_FATAL_FAILURE(BuildHistory(5));
    const Expected e = PrepareCleanup();
    ASSERT_EQ(e.keptBackups.size(), 2u);
    ASSERT_GE(e.repacked.size(), 2u);
    const std::string bucket = vault_->Bucket();
    const int sequence = std::stoi(vault_->Query("select max(backupid) from backups").at(0)) + 1;
    std::set<int64_t> all;
    for (const auto& [id, files] : backups_) all.insert(id);
    HandOver();

    proxy_->Clear();
    const std::string prefix = "/" + bucket + "/BACKUPS/" + kTestVaultGUID;
    const std::string held =
        c.atSnapshot ? "PUT /" + bucket + "/" + GetBackupObjectName(kTestVaultGUID, sequence, false, 0).c_str()
                     : "DELETE " + prefix + "/CHUNKS/";
    proxy_->Add(c.atSnapshot ? R"([{"match": ")" + held + R"(", "fault": "hold"}])"
                             : R"([{"match": ")" + held + R"(", "fault": "hold", "skip": 1}])");
    EXPECT_EQ(RunKilledCleanup(caches.Path(), bucket, held), "killed");
    proxy_->Clear();

    TestVault& vault = NewVault(Sessions::kLocal, bucket, caches.Path());
    ASSERT_EQ(vault.Reopen(kVaultTakeOver), kVaultReady);
    const std::set<int64_t> stored = StoredChunks(vault);
    if (c.atSnapshot) {
      // Nothing deleted, and the newest snapshot is the last backup's: every backup of
      // it restores from the chunks it names.
      for (int64_t id : e.storedBefore) EXPECT_EQ(stored.count(id), 1u) << "chunk " << id << " deleted";
      EXPECT_EQ(vault.Snapshots().back(), sequence - 1);
      ExpectRestoresFromAFreshCache(all);
    } else {
      int deleted = 0;
      for (int64_t id : e.repacked) deleted += stored.count(id) == 0;
      EXPECT_EQ(deleted, 1);
      EXPECT_EQ(vault.Snapshots().back(), sequence);
      EXPECT_EQ(vault.Query("select state from backups where backupid = " + std::to_string(sequence)),
                std::vector<std::string>{"7"});
    }

    RecordingEvents reports;
    SetApplicationEventsSink(&reports);
    RunCleanup();
    SetApplicationEventsSink(nullptr);
    // Why a cleanup failed: its error reports, the storage operations that did not end
    // well and the requests it sent, in order.
    EXPECT_EQ(LastResult(vault), "CLEANUP/0") << [&] {
      std::string why;
      for (const RecordingEvents::Report& r : reports.Reports()) why += r.message + ": " + r.details + "\n";
      for (const RecordingActivityLog::Line& line : vault.Log().Lines())
        if (line.result != "OK") why += "operation " + line.path + ": " + line.result + " " + line.details + "\n";
      for (const std::string& line : proxy_->Requests()) why += "request " + line + "\n";
      return why;
    }();
    ExpectCleanedUp(e);
    ExpectRestoresFromAFreshCache(e.keptBackups);
    vault_.reset();
  }
}

// The engine's process of the test above: opens the vault of the caches folder (taking
// it over) on the calendar of the test and cleans it up.
TEST(VaultCleanupChild, DISABLED_RunTheCleanup) {
  const int port = std::atoi(Env("KD_CLEANUP_S3PORT"));
  PointS3At(port, S3rverPeer::kXmlNamespace);
  UseParentOnlineCheck();
  ScopedKestrelSetting events(backupEventHostSetting, ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str());
  ScaledClock clock(100);
  TestVault vault(port, Env("KD_CLEANUP_BUCKET"), Env("KD_CLEANUP_CACHES"), SetupFor(Sessions::kLocal));
  const int64_t shift = std::atoll(Env("KD_CLEANUP_SHIFT"));
  vault.SetWallClock([shift] { return GetCurrentTime() + shift; });
  ASSERT_EQ(vault.Reopen(kVaultTakeOver), kVaultReady);
  vault.Engine().StartGarbageCollection(Jobs(Env("KD_CLEANUP_TREE")));
  vault.AwaitIdle();
  KestrelOnlineCheck::ResetGlobal();
}

}  // namespace
