// kd-test-labels: threads
// The cleanup of a vault on a bucket in memory, its clock moved by the test: the repack
// plan, a whole cleanup with its states and progress, retention changes, pruned
// validations, failure and cancel, and the database maintenance of the optimisation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "config/BackupJobConfig.h"
#include "config/ConfigList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelNumbers.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/backup/support/VaultManagerSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
constexpr int64_t kDay = 86400;

// One value of a query on the vault database file through a connection of its own (the
// engine may have the file closed or open in WAL mode).
std::string ReadValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "<none>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value =
          sqlite3_column_text(statement, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) : "NULL";
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class VaultCleanup : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    // The statement hooks reach only connections opened after they are installed.
    SetSlowStatements(false);
    services_ = std::make_unique<RunServices>();
    now_.store(GetCurrentTime());
    NewVault();
  }
  void TearDown() override {
    DisarmStatementHook();
    vault_.reset();
    services_.reset();
    RecordingLogTest::TearDown();
  }

  void NewVault() {
    vault_.reset();
    vault_ = std::make_unique<TestVault>();
    // These tests count the cleanup's own rows; chunk validation, which adds rows of its
    // own to runs and cleanups, has its tests in ChunkValidationTest.
    vault_->SetChunkValidation(false);
    vault_->SetWallClock([this] { return now_.load(); });
    vault_->Create();
    tree_ = work_.File("tree") + std::to_string(++trees_);
    fs::create_directories(tree_);
    services_->Clear();
  }

  BlockBackupManager& Engine() { return vault_->Engine(); }
  FaultyVaultDisk& Disk() { return vault_->MemoryDisk(); }
  void AdvanceDays(int days) { now_.fetch_add(days * kDay); }

  BackupJobConfig* Job(int days) {
    BackupJobConfig* job = NewBlockJob(tree_);
    job->archiveCleanupConfig.archiveDuration.Set(days);
    return job;
  }
  void Write(const std::string& name, const std::string& bytes) {
    WriteWholeFile(tree_ + "/" + name, bytes);
    contents_[name].insert(bytes);
  }
  void Backup(int days = 95) { vault_->RunBackup(Job(days)); }

  // Queues a cleanup (or an optimisation) for the jobs and waits until it has ended.
  void Cleanup(std::vector<BackupJobConfig*> jobs, bool optimize = false) {
    auto* list = new ConfigList<BackupJobConfig>("backupJobs");
    for (BackupJobConfig* job : jobs) list->Append(job);
    if (optimize)
      Engine().StartOptimization(list);
    else
      Engine().StartGarbageCollection(list);
    vault_->AwaitIdle();
  }

  Lines Query(const std::string& sql) { return vault_->Query(sql); }
  // The body of the last "cleanup" event with that message ("" when none came).
  std::string CleanupEvent(const std::string& message) {
    std::string body;
    for (const RunServices::Request& r : services_->Events())
      if (Contains(r.path, "tag=cleanup") && Contains(r.path, "message=" + message)) body = r.body;
    return body;
  }
  std::string One(const std::string& sql) {
    const Lines rows = Query(sql);
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }
  std::string CleanupState() {
    return One("select state from backups where backupjobid = 0 order by backupid desc limit 1");
  }
  std::vector<int64_t> StoredChunks() {
    std::vector<int64_t> ids;
    for (const ChunkObjectInfo& info : Disk().GetChunkList(kTestVaultGUID, 100000)) ids.push_back(info.chunkID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<int64_t> ChunkRows() {
    std::vector<int64_t> ids;
    for (const std::string& id : Query("select chunkid from chunks order by chunkid")) ids.push_back(std::stoll(id));
    return ids;
  }
  // Every stored version of a regular file rebuilt from storage equals one of the contents
  // written under its name.
  void ExpectEveryVersionRestores() {
    const Lines rows = Query("select fileid || ' ' || filename from files where type = 0 order by fileid");
    ASSERT_FALSE(rows.empty());
    for (const std::string& row : rows) {
      const size_t space = row.find(' ');
      const std::string name = row.substr(space + 1);
      const std::string data = vault_->RebuildFileData(std::stoll(row.substr(0, space)));
      EXPECT_EQ(contents_[name].count(data), 1u) << name << " (" << data.size() << " bytes)";
    }
  }

  // The pause before a snapshot upload is confirmed passes faster.
  ScaledClock fast_{20};
  TempDir work_;
  std::unique_ptr<RunServices> services_;
  std::unique_ptr<TestVault> vault_;
  std::atomic<int64_t> now_{0};
  std::string tree_;
  int trees_ = 0;
  std::map<std::string, std::set<std::string>> contents_;
};

// ---- The plan

// Chunks of 24 %, 25 % and 100 % garbage, two live 700,000-byte blocks of one expiry
// group and blocks of three groups in one chunk, planned for week 1000.
TEST_F(VaultCleanup, PlanRepack) {
  BackupDB& db = Engine().Database();
  struct Block {
    int64_t id;
    int size;
    int cleanupIndex;
  };
  auto chunk = [&](int64_t chunkId, std::vector<Block> blocks) {
    std::vector<CommittedBlock> rows;
    int offset = 0;
    for (const Block& b : blocks) {
      rows.push_back(MakeBlock(b.id, offset, b.size));
      offset += b.size;
    }
    const std::string data(size_t(offset), 'x');
    db.CommitChunk(chunkId, data.data(), data.size(), rows.data(), rows.size());
    for (const Block& b : blocks)
      db.Execute(
          CStr::Format("update blocks set cleanupindex = %d where blockid = %lld", b.cleanupIndex, (long long)b.id)
              .c_str());
  };
  const int week = 1000;
  chunk(1, {{1, 76, 1010}, {2, 24, 5}});                           // 24 %: untouched
  chunk(2, {{3, 75, 1010}, {4, 25, 5}});                           // 25 %: repacked
  chunk(3, {{5, 100, 999}});                                       // all garbage
  chunk(4, {{6, 700000, CleanupIndexCurrent}, {7, 300000, 0}});    // 30 %
  chunk(5, {{8, 700000, CleanupIndexForever}, {9, 700000, 998}});  // 50 %
  chunk(6, {{10, 50, 1020}, {11, 50, 1010}, {12, 50, 900}});       // 33 %, two groups
  db.UpdateGarbageSizes(week);
  db.AttachSearchDB(Engine().GetSearchDatabasePath().c_str());
  const int last = BlockBackupManagerTestAccess::PlanRepack(Engine(), week);

  // New chunk ids by their order of appearance: N1 (group 1010), N2 and N3 (one each of
  // the 700,000-byte blocks, group week + 53), N4 (group 1020).
  std::map<std::string, std::string> names;
  auto name = [&](const std::string& id) {
    if (!names.count(id)) names[id] = "N" + std::to_string(names.size() + 1);
    return names[id];
  };
  Lines plan;
  for (const std::string& row : Query("select action || ' ' || chunkid || ' ' || totalsize from "
                                      "backupsearch.instructions order by instructionid")) {
    const int action = row[0] - '0';
    const size_t at = row.find(' ', 2);
    const std::string id = row.substr(2, at - 2);
    plan.push_back(std::to_string(action) + " " + (action == 1 ? id : name(id)) + " " + row.substr(at + 1));
  }
  // The chunks still open at the end complete in any order.
  std::sort(plan.end() - 3, plan.end());
  EXPECT_EQ(plan, (Lines{"0 N1 0", "1 2 0", "0 N2 0", "1 4 0", "0 N3 0", "1 5 0", "2 N2 700000", "0 N4 0", "1 6 0",
                         "2 N1 125", "2 N3 700000", "2 N4 50"}));
  EXPECT_EQ(last, int(plan.size()));
  Lines remapping;
  for (const std::string& row : Query("select blockid || ' ' || blocklen || ' ' || oldchunkid || '@' || "
                                      "oldchunkoffset || ' ' || newchunkid || '@' || newchunkoffset from "
                                      "backupsearch.remapping order by blockid")) {
    const size_t at = row.rfind(' ');
    const size_t sign = row.find('@', at);
    remapping.push_back(row.substr(0, at + 1) + name(row.substr(at + 1, sign - at - 1)) + row.substr(sign));
  }
  EXPECT_EQ(remapping,
            (Lines{"3 75 2@0 N1@0", "6 700000 4@0 N2@0", "8 700000 5@0 N3@0", "10 50 6@0 N4@0", "11 50 6@50 N1@75"}));
  EXPECT_EQ(Query("select chunkid from backupsearch.removechunks order by chunkid"), (Lines{"2", "3", "4", "5", "6"}));
  db.DetachSearchDB();
}

// Nothing to repack: the session is opened and completed, nothing else, nothing deleted.
TEST_F(VaultCleanup, NoCandidateOnlyStartsAndCompletes) {
  Write("a.bin", RandomTestBytes(200000, 1));
  Backup();
  const std::vector<int64_t> before = StoredChunks();
  Disk().ClearSessionCalls();
  Cleanup({Job(95)});
  EXPECT_EQ(Disk().SessionCalls(), (Lines{"start", "complete"}));
  EXPECT_EQ(StoredChunks(), before);
  EXPECT_EQ(CleanupState(), "3");
  const std::string success = CleanupEvent("success");
  EXPECT_TRUE(Contains(success,
                       "\"cleanup_result\":{\"total_instructions\":0,\"total_new_chunks\":0,"
                       "\"chunks_to_delete\":0,\"chunks_deleted\":0,\"is_optimization\":0}"))
      << success;
  EXPECT_EQ(Engine().IsCleanupDue(), false);
}

// Five weekly runs with a 14-day retention, a big file deleted after the first: the
// cleanup forgets what expired, repacks the chunks it shared, deletes the chunks that
// held it alone (they get no repack instruction), and every version left restores.
TEST_F(VaultCleanup, CleanupFreesExpiredData) {
  Write("gone.bin", RandomTestBytes(2600000, 1));
  Write("kept.bin", RandomTestBytes(900000, 2));
  Write("small.txt", "small and current");
  Backup(14);
  // Chunks whose blocks all belong to gone.bin.
  const Lines goneOnly = Query(
      "select chunkid from blocks group by chunkid having sum(blockid in (select blockid from fileblocks join files "
      "using (fileid) where filename = 'gone.bin')) = count(*) order by chunkid");
  ASSERT_FALSE(goneOnly.empty());
  fs::remove(tree_ + "/gone.bin");
  for (int run = 2; run <= 5; run++) {
    AdvanceDays(7);
    Write("kept.bin", RandomTestBytes(900000, 2) + std::string(size_t(run), 'v'));
    Backup(14);
  }
  const int week = Engine().GetWeekIndex();

  // The cleanup row's state as it goes, and the report entry while chunks are deleted.
  const std::string database = vault_->DatabasePath();
  std::mutex lock;
  Lines seen;
  Disk().onDatabaseUpload = [&](int, bool journal) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(std::string(journal ? "journal " : "snapshot ") +
                   ReadValue(database, "select state from backups where backupjobid = 0"));
  };
  Disk().onDeleteChunk = [&](int64_t) {
    OperationReport report;
    Engine().FillOperationReport(report);
    std::lock_guard<std::mutex> guard(lock);
    const OperationReportEntry* e = report.First();
    seen.push_back(
        "delete " + One("select state from backups where backupjobid = 0") + " " +
        (e ? std::to_string(e->opType) + " " + std::to_string(e->totalProgress) + "/" + std::to_string(e->maxProgress)
           : "none"));
  };
  Cleanup({Job(14)});
  Disk().onDatabaseUpload = nullptr;
  Disk().onDeleteChunk = nullptr;

  const std::string success = CleanupEvent("success");
  ASSERT_TRUE(Contains(success, "\"cleanup_result\"")) << success;
  const int64_t toDelete = std::stoll(success.substr(success.find("\"chunks_to_delete\":") + 19));
  ASSERT_GT(toDelete, int64_t(goneOnly.size()));
  Lines expected{"journal 4", "snapshot 3"};
  for (int64_t i = 0; i < toDelete; i++)
    expected.push_back("delete 7 " + std::to_string(OperationType::BackupCleanup) + " " + std::to_string(i) + "/" +
                       std::to_string(toDelete));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(CleanupState(), "3");
  EXPECT_EQ(One("select intvalue from keyvalues where key = 'lastgcindex'"), std::to_string(week));

  // Expired versions and backups are gone; the chunks of gone.bin alone were deleted.
  EXPECT_EQ(One("select count(*) from files where filename = 'gone.bin'"), "0");
  EXPECT_EQ(One("select count(*) from files where filename = 'kept.bin'"), "4");
  EXPECT_EQ(One("select count(*) from backups where backupjobid <> 0"), "3");
  const std::vector<int64_t> stored = StoredChunks();
  for (const std::string& id : goneOnly) {
    EXPECT_EQ(One("select count(*) from blocks where chunkid = " + id), "0");
    EXPECT_EQ(std::count(stored.begin(), stored.end(), std::stoll(id)), 0) << id;
  }
  EXPECT_EQ(One("select count(*) from chunks where deleteflag <> 0"), "0");
  EXPECT_EQ(stored, ChunkRows());
  EXPECT_TRUE(Contains(success, "\"is_optimization\":0"));
  ExpectEveryVersionRestores();

  const std::vector<std::string> syslog = syslog_.Messages();
  EXPECT_EQ(
      std::count(syslog.begin(), syslog.end(), "Kestrel Disk Server Edition Initiating Cleanup Operation for Backups"),
      1);
  EXPECT_EQ(RunSummaries(vault_->Log()).back(), "CLEANUP/0");
  for (const std::string& file : vault_->VaultFiles()) EXPECT_FALSE(Contains(file, "-search.db")) << file;
}

// A failure ends the cleanup as failed (row 5), a cancel before the chunk deletions as
// cancelled (row 6); either way no chunk object is deleted and the search database goes.
TEST_F(VaultCleanup, FailureAndCancel) {
  enum Fault { kRepackThrows, kJournalFails, kCancelAtSnapshot };
  struct Case {
    const char* name;
    Fault fault;
    const char* state;
    const char* message;
    const char* summary;
    const char* code;
  };
  const Case cases[] = {
      {"repack step throws", kRepackThrows, "5", "failed", "CLEANUP FAILED/0", "xConnectFailed"},
      {"journal upload fails", kJournalFails, "5", "failed", "CLEANUP FAILED/0", "xConnectFailed"},
      {"cancelled at the snapshot upload", kCancelAtSnapshot, "6", "aborted", "CLEANUP CANCELED/0",
       "xOperationAborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewVault();
    Write("gone.bin", RandomTestBytes(1500000, 3));
    Write("kept.bin", RandomTestBytes(300000, 4));
    Backup(14);
    fs::remove(tree_ + "/gone.bin");
    AdvanceDays(7);
    Backup(14);
    AdvanceDays(28);
    const std::vector<int64_t> before = StoredChunks();
    std::atomic<int> deletions{0};
    Disk().onDeleteChunk = [&](int64_t) { deletions++; };
    Disk().onDatabaseUpload = [&](int, bool journal) {
      if (c.fault == kJournalFails && journal) KD_THROW(xConnectFailed, "journal upload refused");
      if (c.fault == kCancelAtSnapshot && !journal) Engine().Cancel();
    };
    Disk().onRepack = [&](int64_t) {
      if (c.fault == kRepackThrows) KD_THROW(xConnectFailed, "repack refused");
    };
    const Lines chunkRows = Query("select chunkid || ':' || deleteflag from chunks order by chunkid");
    Disk().ClearSessionCalls();
    Cleanup({Job(14)});
    Disk().onDatabaseUpload = nullptr;
    Disk().onDeleteChunk = nullptr;
    Disk().onRepack = nullptr;

    if (c.fault == kRepackThrows) {
      // The session is completed and nothing of the repack is applied.
      ASSERT_FALSE(Disk().SessionCalls().empty());
      EXPECT_EQ(Disk().SessionCalls().back(), "complete");
      EXPECT_EQ(Query("select chunkid || ':' || deleteflag from chunks order by chunkid"), chunkRows);
    }

    EXPECT_EQ(CleanupState(), c.state);
    EXPECT_EQ(deletions.load(), 0);
    const std::vector<int64_t> after = StoredChunks();
    for (int64_t id : before) EXPECT_EQ(std::count(after.begin(), after.end(), id), 1) << id;
    const std::string event = CleanupEvent(c.message);
    EXPECT_TRUE(Contains(event, std::string("\"error_code\":\"") + c.code + "\"")) << event;
    EXPECT_EQ(CleanupEvent("success"), "");
    EXPECT_EQ(RunSummaries(vault_->Log()).back(), c.summary);
    for (const std::string& file : vault_->VaultFiles()) EXPECT_FALSE(Contains(file, "-search.db")) << file;
    // Everything still restores from what the database names.
    ExpectEveryVersionRestores();
    contents_.clear();
  }
}

// ---- Retention

TEST_F(VaultCleanup, RetentionChanges) {
  struct Case {
    const char* name;
    int days;  // the job's new retention; -2: the job is no longer configured
  };
  const Case cases[] = {{"95 to 30 days", 30}, {"95 days to for ever", -1}, {"job removed", -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewVault();
    Write("v.txt", "version one");
    Backup(95);
    AdvanceDays(3);
    Write("v.txt", "the second version, longer");
    Backup(95);
    const int offset = std::stoi(One("select intvalue from keyvalues where key = 'gcoffset'"));
    const int64_t secondStart = std::stoll(One("select max(startdate) from backups"));
    const std::string closedBefore =
        One("select cleanupindex from files where filename = 'v.txt' and lastbackupid <> 2000000000");
    EXPECT_EQ(closedBefore, std::to_string(WeekIndex(secondStart + 95 * kDay, offset)));
    AdvanceDays(2);

    if (c.days == -2)
      Cleanup({});
    else
      Cleanup({Job(c.days)});
    ASSERT_EQ(CleanupState(), "3");
    const std::string closed = One("select cleanupindex from files where filename = 'v.txt' and addedinbackupid = 1");
    const std::string current =
        One("select lastbackupid || ' ' || cleanupindex from files where filename = 'v.txt' and addedinbackupid = 2");
    if (c.days == 30) {
      EXPECT_EQ(closed, std::to_string(WeekIndex(secondStart + 30 * kDay, offset)));
      EXPECT_EQ(current, "2000000000 2000000000");
      EXPECT_EQ(One("select cleanupdays from backupjobs"), "30");
      EXPECT_EQ(One("select cleanupindex from backups where backupid = 2"),
                std::to_string(WeekIndex(secondStart + 30 * kDay, offset)));
    } else if (c.days == -1) {
      EXPECT_EQ(closed, std::to_string(CleanupIndexForever));
      EXPECT_EQ(One("select cleanupindex from backups where backupid = 2"), std::to_string(CleanupIndexForever));
      EXPECT_EQ(One("select cleanupdays from backupjobs"), "-1");
    } else {
      // Kept for the stored 95 days from the cleanup; the older version keeps its week.
      const int sequence = std::stoi(One("select max(backupid) from backups where backupjobid = 0"));
      EXPECT_EQ(current,
                std::to_string(sequence - 1) + " " + std::to_string(WeekIndex(now_.load() + 95 * kDay, offset)));
      EXPECT_EQ(closed, closedBefore);
      EXPECT_EQ(One("select count(*) from backupjobs"), "0");
    }
    // The blocks follow their versions.
    EXPECT_EQ(One("select count(*) from blocks b where cleanupindex <> (select max(f.cleanupindex) from files f join "
                  "fileblocks fb using (fileid) where fb.blockid = b.blockid)"),
              "0");
  }
}

TEST_F(VaultCleanup, PrunesOldValidations) {
  BackupDB& db = Engine().Database();
  for (int i = 1; i <= 4; i++) {
    const int64_t id = db.AddValidation(100 + i);
    db.SetValidationProcessed(id, 100 + i, 1000 + i);
  }
  const VaultIdSet all = db.GetProcessedValidations();
  ASSERT_EQ(all.size(), 4u);
  BlockBackupManagerTestAccess::PruneValidations(Engine());
  EXPECT_EQ(db.GetProcessedValidations(), VaultIdSet(std::next(all.begin()), all.end()));
  BlockBackupManagerTestAccess::PruneValidations(Engine());
  EXPECT_EQ(db.GetProcessedValidations().size(), 3u);
}

// ---- Maintenance

TEST_F(VaultCleanup, MaintenanceKeepsNewerConstants) {
  const std::pair<int, int> cases[] = {{1, 2}, {2, 2}, {3, 3}};
  for (auto [stored, after] : cases) {
    SCOPED_TRACE(stored);
    Engine().Database().SetKeyValue("constantsversion", stored);
    std::atomic<int64_t> progress{-1};
    BlockBackupManagerTestAccess::RunDatabaseMaintenance(Engine(), progress);
    EXPECT_EQ(progress.load(), 100);
    EXPECT_EQ(Engine().Database().GetKeyValue("constantsversion", 0), after);
  }
}

// The optimisation reports type 31 while the maintenance runs and 19 again afterwards,
// each with its own operation id.
TEST_F(VaultCleanup, OptimisationReportsItsPhase) {
  Write("a.bin", RandomTestBytes(100000, 5));
  Backup();
  std::mutex lock;
  std::vector<OperationReportEntry> entries;
  auto capture = [&] {
    OperationReport report;
    Engine().FillOperationReport(report);
    std::lock_guard<std::mutex> guard(lock);
    if (report.First()) entries.push_back(*report.First());
  };
  ArmStatementHook("VACUUM", false, capture);
  Disk().onDatabaseUpload = [&](int, bool journal) {
    if (journal) capture();
  };
  Cleanup({Job(95)}, true);
  Disk().onDatabaseUpload = nullptr;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].opType, OperationType::BackupOptimization);
  EXPECT_EQ(entries[0].totalProgress, 40);
  EXPECT_EQ(entries[0].maxProgress, 100);
  EXPECT_EQ(entries[1].opType, OperationType::BackupCleanup);
  EXPECT_NE(entries[0].operationID, entries[1].operationID);
  EXPECT_EQ(CleanupState(), "3");
  EXPECT_TRUE(Contains(CleanupEvent("success"), "\"is_optimization\":1"));
}

TEST_F(VaultCleanup, MaintenanceFailures) {
  struct Case {
    const char* statement;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"PRAGMA quick_check", "xBackupDatabaseIntegrityCheck", "Local backup database failed a quick integrity check."},
      {"ANALYZE", "xBackupAnalyzeFailed", "Local backup database analyze operation failed."},
      {"REINDEX", "xBackupAnalyzeFailed", "Local backup database reindex operation failed."},
      {"VACUUM", "xBackupVacuumFailed", "Local backup database vacuum operation failed."},
      {"PRAGMA integrity_check", "xBackupDatabaseIntegrityCheck",
       "Local backup database failed a full integrity check."},
  };
  Write("a.bin", RandomTestBytes(100000, 6));
  Backup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    services_->Clear();
    ArmStatementHook(c.statement, true);
    Cleanup({Job(95)}, true);
    DisarmStatementHook();
    const std::string failed = CleanupEvent("failed");
    EXPECT_TRUE(Contains(failed, std::string("\"error_code\":\"") + c.code + "\"")) << failed;
    EXPECT_TRUE(Contains(failed, c.text)) << failed;
    EXPECT_EQ(CleanupState(), "5");
    EXPECT_EQ(RunSummaries(vault_->Log()).back(), "CLEANUP FAILED/0");
  }
}

}  // namespace
