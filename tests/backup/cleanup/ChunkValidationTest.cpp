// kd-test-labels: slow
// Chunk validation on a vault on s3rver behind the fault proxy: the check run by a backup
// run and by a queued validation, a cleanup chunk deleted from storage (chunks made into
// cleanup chunks by clearing their MD5), the next run storing the lost data again, the
// finishing stage (which waits for that run) remapping the old versions so every backup
// restores, a file gone before that run listed as unrestorable, two unprocessed
// validations, validation switched off, storage that answers the existence check with an
// error, and cancels.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/engine/BackupReporting.h"
#include "config/BackupJobConfig.h"
#include "config/ConfigList.h"
#include "tests/backup/support/RestoreTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScaledClock.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileSize = 300000;

std::string Join(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

class ChunkValidation : public VaultRestoreTest {
 protected:
  void SetUp() override {
    VaultRestoreTest::SetUp();
    src_ = work_.File("source/src");
    fs::create_directories(src_);
  }

  std::vector<std::string> Q(const std::string& sql) { return vault_->Query(sql); }
  std::string One(const std::string& sql) {
    const std::vector<std::string> rows = Q(sql);
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }
  void Write(const std::string& name, int seed) { WriteWholeFile(src_ + "/" + name, RandomTestBytes(kFileSize, seed)); }

  // The current version of a file of the source folder, and the chunks its blocks lie in.
  std::string FileId(const std::string& name) {
    return One("select max(fileid) from files join directories using (directoryid) where path = '" + src_ +
               "' and filename = '" + name + "'");
  }
  std::string ChunkOf(const std::string& name) {
    return One("select distinct chunkid from blocks join fileblocks using (blockid) where fileid = " + FileId(name));
  }

  // Queues a validation as the disk's owner does and waits until the engine is idle.
  void Validate() {
    Engine().StartChunkValidation(kTestVaultGUID);
    ASSERT_TRUE(vault_->AwaitIdle());
  }
  // A validation whose operation is cancelled before it runs.
  void ValidateCancelled() {
    auto* op = new BackupOperationCleanupChunkValidation(kTestVaultGUID);
    op->Cancel();
    Engine().QueueOperation(op, false);
    ASSERT_TRUE(vault_->AwaitIdle());
  }

  // "message" of every "validation" event from the index-th event on, and the result
  // object of the last one.
  std::vector<std::string> ValidationEvents(size_t from = 0) {
    std::vector<std::string> out;
    const std::vector<Event> events = Events();
    for (size_t i = from; i < events.size(); i++)
      if (events[i].tagAndMessage.rfind("validation/", 0) == 0) out.push_back(events[i].tagAndMessage.substr(11));
    return out;
  }
  std::string LastValidationResult() {
    std::string result;
    for (const Event& e : Events()) {
      if (e.tagAndMessage.rfind("validation/", 0) != 0) continue;
      const std::string member = "\"validation_result\":{";
      const size_t at = e.record.find(member);
      // Up to the closing braces of the result and of the record.
      result =
          at == std::string::npos ? "" : e.record.substr(at + member.size(), e.record.size() - at - member.size() - 2);
    }
    return result;
  }
  bool Logged(const std::string& text) {
    for (const std::string& line : events_.Lines())
      if (line.find(text) != std::string::npos) return true;
    for (const RecordingEvents::Report& r : events_.Reports())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }

  // Two backups of two files, each file's data in a chunk of its own; the second run
  // validates the vault (nothing to find). Then both chunks lose their MD5, as repacked
  // chunks have none, and the first file's chunk object is deleted from storage.
  void LoseTheFirstFilesChunk() {
    Write("a.bin", 1);
    first_ = ReadTree(src_);
    backups_.push_back(BackUp(src_));
    Write("b.bin", 2);
    second_ = ReadTree(src_);
    backups_.push_back(BackUp(src_));
    ASSERT_EQ(RunSummaries(Log()), (std::vector<std::string>{"COMPLETE/0", "COMPLETE/0"}));
    lost_ = ChunkOf("a.bin");
    ASSERT_NE(lost_, ChunkOf("b.bin"));
    Q("update chunks set md5 = NULL");
    vault_->Disk().DeleteChunk(kTestVaultGUID, std::stoll(lost_), 0);
    lostBlocks_ = Join(Q("select blockid from blocks where chunkid = " + lost_ + " order by blockid"));
    modified_ = std::stoll(One("select lastmodified from files where fileid = " + FileId("a.bin")));
  }

  // The file contents of a restore of a backup of the source folder.
  std::map<std::string, std::string> Restored(int backupId) {
    const std::string target = work_.File("restored/" + std::to_string(++restores_) + "-" + std::to_string(backupId));
    RunRestore(ItemList(backupId, src_, target, true));
    return Contents(ReadTree(target));
  }
  static std::map<std::string, std::string> Contents(const std::vector<TreeEntry>& tree) {
    std::map<std::string, std::string> files;
    for (const TreeEntry& e : tree)
      if (e.kind == "file") files[e.path] = e.content;
    return files;
  }

  // The pause before a snapshot upload is confirmed, shortened.
  ScaledClock clock_{100};
  std::string src_;
  std::vector<TreeEntry> first_, second_;
  std::vector<int> backups_;
  std::string lost_;
  std::string lostBlocks_;
  int64_t modified_ = 0;
  int restores_ = 0;
};

TEST_F(ChunkValidation, TheSecondRunChecksAVaultWhoseChunksAllHaveAnMD5) {
  Write("a.bin", 1);
  BackUp(src_);
  EXPECT_TRUE(ValidationEvents().empty());  // a vault without backups has nothing to check
  BackUp(src_);
  BackUp(src_);

  std::vector<std::string> tags;
  for (const Event& e : Events()) tags.push_back(e.tagAndMessage);
  EXPECT_EQ(tags,
            (std::vector<std::string>{"backup/started", "backup/success", "backup/started", "validation/started",
                                      "validation/success", "backup/success", "backup/started", "backup/success"}));
  EXPECT_EQ(LastValidationResult(),
            "\"cleanup_chunk_count\":0,\"missing_chunk_count\":0,\"missing_block_count\":0,\"missing_file_count\":0");
  // The check's events are the vault's, not the job's, with an id of their own.
  const std::vector<Event> events = Events();
  EXPECT_NE(events[4].record.find("\"backup_job_name\":\"\",\"retention_period\":0,\"backup_schedule\":-1,"
                                  "\"backup_job_config_count\":1,"),
            std::string::npos)
      << events[4].record;
  const auto uuid = [](const Event& e) { return e.record.substr(e.record.find("\"uuid\":"), 46); };
  EXPECT_EQ(uuid(events[3]), uuid(events[4]));
  EXPECT_NE(uuid(events[2]), uuid(events[3]));
  // The check's own backups row, completed, and its validation, processed by that row.
  EXPECT_EQ(Join(Q("select state from backups order by backupid")), "1,11,1,1");
  EXPECT_EQ(Join(Q("select backupjobid || '/' || processed_jobid || '/' || (processed_time > 0) from validations")),
            "2/2/1");
  EXPECT_FALSE(Engine().IsValidationPending());
  EXPECT_TRUE(Logged("Chunk Validation - Stage 1: END - No cleanup chunks in BackupDB."));
  EXPECT_EQ(RunSummaries(Log()), (std::vector<std::string>{"COMPLETE/0", "COMPLETE/0", "COMPLETE/0"}));

  // A queued validation with nothing to finish checks again; chunks with an MD5 are not
  // asked about.
  proxy_->Clear();
  Validate();
  EXPECT_EQ(LastValidationResult(),
            "\"cleanup_chunk_count\":0,\"missing_chunk_count\":0,\"missing_block_count\":0,\"missing_file_count\":0");
  EXPECT_EQ(One("select count(*) from validations where processed_time is null"), "0");
  for (const std::string& line : proxy_->Requests()) EXPECT_EQ(line.find("HEAD "), std::string::npos) << line;
}

TEST_F(ChunkValidation, ALostChunkIsStoredAgainAndEveryBackupRestores) {
  LoseTheFirstFilesChunk();
  const size_t before = Events().size();
  Validate();

  // The check: copies of what the lost chunk held, its blocks unfindable, the file aged.
  EXPECT_EQ(ValidationEvents(before), (std::vector<std::string>{"started", "success"}));
  const std::string blockCount = std::to_string(Q("select blockid from blocks where chunkid = " + lost_).size());
  EXPECT_EQ(LastValidationResult(), "\"cleanup_chunk_count\":2,\"missing_chunk_count\":1,\"missing_block_count\":" +
                                        blockCount + ",\"missing_file_count\":1");
  const std::string validation = One("select max(validationid) from validations");
  EXPECT_EQ(One("select count(*) from validations where processed_time is null"), "1");
  EXPECT_EQ(Join(Q("select chunkid from validation_chunks")), lost_);
  EXPECT_EQ(Join(Q("select blockid from validation_blocks where validationid = " + validation + " order by blockid")),
            lostBlocks_);
  EXPECT_EQ(One("select count(*) from blocks where chunkid = " + lost_ + " and (hash1 <> 0 or hash2 <> 0)"), "0");
  EXPECT_EQ(One("select count(*) from validation_blocks where hash1 = 0 and hash2 = 0"), "0");
  EXPECT_EQ(Join(Q("select fileid || '/' || can_restore from validation_files")), FileId("a.bin") + "/1");
  EXPECT_EQ(std::stoll(One("select lastmodified from files where fileid = " + FileId("a.bin"))), modified_ - 10);
  EXPECT_EQ(One("select lastmodified from validation_files"), std::to_string(modified_));
  EXPECT_EQ(
      One("select state from backups where backupid = (select backupjobid from validations where validationid = " +
          validation + ")"),
      "11");
  EXPECT_TRUE(Engine().IsValidationPending());
  EXPECT_TRUE(Logged("Chunk Validation - Stage 1: Found 1 cleanup chunks missing from remote storage."));

  // The next run reads the aged file again and stores its data in new blocks.
  const std::string oldVersion = FileId("a.bin");
  backups_.push_back(BackUp(src_));
  EXPECT_EQ(RunSummaries(Log()).back(), "COMPLETE/0");
  EXPECT_NE(ChunkOf("a.bin"), lost_);

  // Finishing: every lost block has its replacement, nothing is unrestorable.
  const size_t finishing = Events().size();
  Validate();
  EXPECT_EQ(ValidationEvents(finishing), (std::vector<std::string>{"started", "success"}));
  EXPECT_EQ(LastValidationResult(),
            "\"matching_block_count\":" + blockCount + ",\"saved_file_count\":1,\"unrestorable_file_count\":0");
  EXPECT_EQ(One("select count(*) from validations where processed_time is null"), "0");
  EXPECT_EQ(One("select count(*) from validation_blocks where newblockid is null"), "0");
  EXPECT_EQ(One("select count(*) from chunks where chunkid = " + lost_), "0");
  EXPECT_EQ(One("select count(*) from fileblocks join blocks using (blockid) where chunkid = " + lost_), "0");
  const std::string finisher = One("select processed_jobid from validations where validationid = " + validation);
  EXPECT_EQ(One("select state from backups where backupid = " + finisher), "11");
  EXPECT_EQ(vault_->Snapshots().back(), std::stoi(finisher));
  EXPECT_TRUE(Logged("Chunk Validation - Stage 2: FOUND! " + blockCount + " matching blocks!"));
  EXPECT_TRUE(Logged("Chunk Validation - Stage 2: END"));
  EXPECT_EQ(vault_->RebuildFileData(std::stoll(oldVersion)), RandomTestBytes(kFileSize, 1));

  // Every backup gives its files back, from the stored data alone.
  const std::vector<TreeEntry> third = ReadTree(src_);
  EXPECT_EQ(Restored(backups_[0]), Contents(first_));
  EXPECT_EQ(Restored(backups_[1]), Contents(second_));
  EXPECT_EQ(Restored(backups_[2]), Contents(third));
  for (const std::string& summary : RunSummaries(Log())) EXPECT_EQ(summary.substr(summary.size() - 2), "/0");
}

// The finishing stage waits for a backup run completed after the check: queued before it
// (at once, as the disk's owner does while the validation is pending, or by a cleanup
// that stored new chunks) it leaves the validation as it is, since the lost data is not
// stored again yet; after the run every lost block has its replacement.
TEST_F(ChunkValidation, TheFinishingStageWaitsForARunAfterTheCheck) {
  LoseTheFirstFilesChunk();
  Validate();
  const std::string blockCount = std::to_string(Q("select blockid from blocks where chunkid = " + lost_).size());
  ASSERT_EQ(One("select count(*) from validations where processed_time is null"), "1");
  ASSERT_TRUE(Engine().IsValidationPending());
  const std::string rows = One("select count(*) from backups");
  const size_t before = Events().size();
  Validate();

  EXPECT_EQ(ValidationEvents(before), std::vector<std::string>{});
  EXPECT_EQ(One("select count(*) from validations where processed_time is null"), "1");
  EXPECT_EQ(One("select count(*) from chunks where chunkid = " + lost_), "1");
  EXPECT_EQ(One("select count(*) from validation_blocks where newblockid is not null"), "0");
  EXPECT_EQ(One("select count(*) from backups"), rows);
  EXPECT_FALSE(Engine().IsValidationPending());
  EXPECT_TRUE(Logged("Chunk Validation - Stage 2: END - Waiting for a backup run to store the affected files again"));

  // The run stores the aged file again and makes the validation pending once more.
  BackUp(src_);
  EXPECT_TRUE(Engine().IsValidationPending());
  Validate();
  EXPECT_EQ(LastValidationResult(),
            "\"matching_block_count\":" + blockCount + ",\"saved_file_count\":1,\"unrestorable_file_count\":0");
  EXPECT_EQ(Restored(backups_[0]), Contents(first_));
}

TEST_F(ChunkValidation, AFileGoneBeforeTheNextRunIsUnrestorable) {
  LoseTheFirstFilesChunk();
  Validate();
  fs::remove(src_ + "/a.bin");
  BackUp(src_);
  Validate();

  EXPECT_EQ(LastValidationResult(), "\"matching_block_count\":0,\"saved_file_count\":0,\"unrestorable_file_count\":1");
  EXPECT_EQ(One("select can_restore from validation_files"), "0");
  EXPECT_TRUE(Logged("Chunk Validation - Stage 2: \n\tUnrestorable File: \n\tPath: " + src_ +
                     "/a.bin\n\tLast Modified: " + std::to_string(modified_ - 10)));
  EXPECT_TRUE(Logged("Chunk Validation - Stage 2: No matching blocks found"));
  // The other file is untouched and restores.
  EXPECT_EQ(Restored(backups_[1]).at("b.bin"), RandomTestBytes(kFileSize, 2));
}

TEST_F(ChunkValidation, TwoUnprocessedValidationsAreFinishedOneAfterTheOther) {
  LoseTheFirstFilesChunk();
  Validate();
  BackUp(src_);
  const std::string lower = One("select max(validationid) from validations");
  Q("insert into validations (backupjobid) values (0)");
  const std::string higher = One("select max(validationid) from validations");
  const size_t before = Events().size();
  Validate();

  EXPECT_EQ(ValidationEvents(before), (std::vector<std::string>{"started", "success", "started", "success"}));
  EXPECT_TRUE(Logged("Chunk Validation - More than one unprocessed validation in database"));
  EXPECT_TRUE(Logged("Chunk Validation - Queueing Stage 2 Validation: ID = " + higher));
  EXPECT_EQ(Join(Q("select validationid from validations where processed_time is not null and validationid >= " +
                   lower + " order by processed_jobid")),
            lower + "," + higher);
}

TEST_F(ChunkValidation, SwitchedOffTheQueuedValidationDoesNothing) {
  LoseTheFirstFilesChunk();
  Validate();
  vault_->SetChunkValidation(false);
  const size_t events = Events().size();
  const std::string rows = One("select count(*) from backups");
  const std::vector<int> snapshots = vault_->Snapshots();
  events_.Clear();
  Validate();

  EXPECT_EQ(Events().size(), events);
  EXPECT_EQ(One("select count(*) from backups"), rows);
  EXPECT_EQ(One("select count(*) from validations where processed_time is null"), "1");
  EXPECT_EQ(vault_->Snapshots(), snapshots);
  EXPECT_FALSE(Logged("Chunk Validation - Stage 2: BEGIN"));
}

// Only "not found" makes a chunk missing: any other answer of the existence check fails
// the check, and nothing of it stays in the vault database.
TEST_F(ChunkValidation, AnExistenceCheckWithoutAnAnswerRecordsNothing) {
  LoseTheFirstFilesChunk();
  const std::string head = "HEAD /" + vault_->Bucket() + "/BACKUPS/";
  struct Case {
    std::string fault;
    bool online;
  };
  const std::vector<Case> cases = {
      {R"("fault": "status", "code": 500)", true},
      {R"("fault": "status", "code": 403)", false},
      {R"("fault": "dropdown", "after": 0)", true},
  };
  const std::string validations = Join(Q("select validationid || processed_time from validations"));
  std::string states = Join(Q("select state from backups order by backupid"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    proxy_->Clear();
    proxy_->Add("[{\"match\": \"" + head + "\", " + c.fault + ", \"times\": -1}]");
    services_->SetOnline(c.online);
    events_.Clear();
    const size_t before = Events().size();
    Validate();

    EXPECT_EQ(ValidationEvents(before), (std::vector<std::string>{"started", "failed"}));
    EXPECT_NE(LastValidationResult().find("\"error_code\":"), std::string::npos);
    EXPECT_EQ(Join(Q("select validationid || processed_time from validations")), validations);
    EXPECT_EQ(One("select count(*) from validation_blocks") + One("select count(*) from validation_chunks") +
                  One("select count(*) from validation_files"),
              "000");
    EXPECT_EQ(One("select count(*) from blocks where hash1 = 0"), "0");
    EXPECT_EQ(std::stoll(One("select lastmodified from files where fileid = " + FileId("a.bin"))), modified_);
    EXPECT_EQ(Join(Q("select state from backups order by backupid")), states + ",9");
    EXPECT_FALSE(Engine().IsValidationPending());
    EXPECT_EQ(One("pragma journal_mode"), "wal");
    const std::string failed = "Chunk Validation - Stage 1: END - Process Failed";
    EXPECT_TRUE(Logged(failed));
    EXPECT_EQ(Logged(failed + ". Your computer lost its Internet connection during the backup."), !c.online);
    states += ",9";
  }

  // Answered, the check finds the lost chunk.
  proxy_->Clear();
  services_->SetOnline(true);
  Validate();
  EXPECT_EQ(LastValidationResult().substr(0, 48), "\"cleanup_chunk_count\":2,\"missing_chunk_count\":1,");
}

TEST_F(ChunkValidation, CancelledStagesEndAbortedAndTheNextOneFinishes) {
  LoseTheFirstFilesChunk();
  const std::string validations = Join(Q("select validationid from validations"));

  // The check, cancelled: no validation, its row cancelled.
  size_t before = Events().size();
  ValidateCancelled();
  EXPECT_EQ(ValidationEvents(before), (std::vector<std::string>{"started", "aborted"}));
  EXPECT_NE(LastValidationResult().find("\"error_code\":\"xOperationAborted\""), std::string::npos);
  EXPECT_EQ(Join(Q("select validationid from validations")), validations);
  EXPECT_EQ(One("select count(*) from blocks where hash1 = 0"), "0");
  EXPECT_EQ(One("select state from backups order by backupid desc limit 1"), "10");
  EXPECT_TRUE(Logged("Chunk Validation - Stage 1: END - Process Cancelled"));

  Validate();
  const std::string open = One("select validationid from validations where processed_time is null");
  fs::remove(src_ + "/a.bin");
  BackUp(src_);

  // The finishing stage, cancelled: the validation stays open for the next one.
  before = Events().size();
  ValidateCancelled();
  EXPECT_EQ(ValidationEvents(before), (std::vector<std::string>{"started", "aborted"}));
  EXPECT_EQ(One("select validationid from validations where processed_time is null"), open);
  EXPECT_EQ(One("select state from backups order by backupid desc limit 1"), "10");
  EXPECT_EQ(One("select count(*) from chunks where chunkid = " + lost_), "1");
  EXPECT_TRUE(Logged("Chunk Validation - Stage 2: END - Process Cancelled"));

  Validate();
  EXPECT_EQ(One("select count(*) from validations where processed_time is null"), "0");
  EXPECT_EQ(LastValidationResult(), "\"matching_block_count\":0,\"saved_file_count\":0,\"unrestorable_file_count\":1");
}

// A chunk written by a cleanup's repacking, holding the blocks of a file that never
// changed, goes missing from storage: the check finds it, the next run stores the file
// again, the finishing stage gives its old versions the new blocks, and every backup the
// cleanup kept restores.
TEST_F(ChunkValidation, ARepackedChunkLostFromStorageIsRepaired) {
  std::atomic<int64_t> now{GetCurrentTime()};
  vault_->SetWallClock([&now] { return now.load(); });
  ASSERT_EQ(vault_->Reopen(kVaultConfigured), kVaultReady);
  Engine().Chunks().SetSleeper([](int) {});
  const auto job = [&] {
    BackupJobConfig* j = NewBlockJob(src_);
    j->archiveCleanupConfig.archiveDuration.Set(14);
    return j;
  };

  // One chunk holds a.bin and gone.bin; gone.bin is deleted after the first run and
  // expires, so the cleanup repacks a.bin's blocks into a new chunk without an MD5.
  Write("a.bin", 1);
  Write("gone.bin", 3);
  vault_->RunBackup(job());
  const std::string shared = ChunkOf("a.bin");
  ASSERT_EQ(ChunkOf("gone.bin"), shared);
  fs::remove(src_ + "/gone.bin");
  const std::vector<TreeEntry> kept = ReadTree(src_);
  for (int run = 2; run <= 5; run++) {
    now += 7 * 86400;
    vault_->RunBackup(job());
  }
  auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
  jobs->Append(job());
  Engine().StartGarbageCollection(jobs);
  ASSERT_TRUE(vault_->AwaitIdle());
  const std::string repacked = ChunkOf("a.bin");
  ASSERT_NE(repacked, shared);
  ASSERT_EQ(One("select count(*) from chunks where chunkid = " + shared), "0");
  // The cleanup recorded the MD5 storage names for the new chunk, so the validation it
  // queued found no chunk left unchecked. A chunk repacked before cleanups did so has
  // none.
  EXPECT_EQ(One("select md5 from chunks where chunkid = " + repacked),
            StoredChunkMD5(vault_->Disk(), std::stoll(repacked)));
  EXPECT_EQ(LastValidationResult().substr(0, 48), "\"cleanup_chunk_count\":0,\"missing_chunk_count\":0,");
  Q("update chunks set md5 = NULL where chunkid = " + repacked);

  vault_->Disk().DeleteChunk(kTestVaultGUID, std::stoll(repacked), 0);
  const std::string blockCount = std::to_string(Q("select blockid from blocks where chunkid = " + repacked).size());
  Validate();
  EXPECT_EQ(LastValidationResult(), "\"cleanup_chunk_count\":1,\"missing_chunk_count\":1,\"missing_block_count\":" +
                                        blockCount + ",\"missing_file_count\":1");
  EXPECT_TRUE(Engine().IsValidationPending());

  now += 86400;
  vault_->RunBackup(job());
  EXPECT_NE(ChunkOf("a.bin"), repacked);
  Validate();
  EXPECT_EQ(LastValidationResult(),
            "\"matching_block_count\":" + blockCount + ",\"saved_file_count\":1,\"unrestorable_file_count\":0");

  // Every backup the cleanup kept (runs 3 to 5: the first two were past the retention)
  // and the last run's give back a.bin, and only that.
  const std::vector<std::string> backups = Q("select backupid from backups where state = 1 order by backupid");
  ASSERT_EQ(backups.size(), 4u) << Join(Q("select backupid || '/' || state from backups"));
  for (const std::string& id : backups) {
    SCOPED_TRACE("backup " + id);
    EXPECT_EQ(Restored(std::stoi(id)), Contents(kept));
  }

  // The lost blocks' rows stay behind without a chunk; a later cleanup copes with them.
  now += 8 * 86400;
  jobs = new ConfigList<BackupJobConfig>("backupJobs");
  jobs->Append(job());
  Engine().StartGarbageCollection(jobs);
  ASSERT_TRUE(vault_->AwaitIdle());
  EXPECT_EQ(One("select state from backups where backupid = (select max(backupid) from backups where state between 3 "
                "and 7)"),
            "3");
  EXPECT_EQ(Restored(std::stoi(backups.back())), Contents(kept));
  for (const std::string& summary : RunSummaries(Log())) EXPECT_EQ(summary.substr(summary.size() - 2), "/0") << summary;
}

}  // namespace
