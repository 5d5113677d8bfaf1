// kd-test-labels: threads
// The lines that the performers of operations write through a logger, read from the
// files: a vault backup run and restore on a bucket in memory (the run logs and history
// lines), and an upload of the write-back queue that fails once and is retried (the daily
// log). Every line has the fields of the log's form; commas in paths are escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/RestoreFileList.h"
#include "disk/vocabulary/OperationType.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/logs/KestrelLogger.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Texts = std::vector<std::string>;

// The lines of a file, without their breaks.
Texts LinesOf(const std::string& path) {
  Texts lines;
  const std::string text = ReadWholeFile(path);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with its break: " << path;
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The fields of a line: each followed by a comma, the texts at textFields not empty, all
// others decimal numbers; empty when the line has another form.
Texts Fields(const std::string& line, size_t count, const std::vector<size_t>& textFields) {
  Texts fields;
  size_t start = 0;
  while (start < line.size()) {
    const size_t comma = line.find(',', start);
    if (comma == std::string::npos) return {};
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  if (fields.size() != count) return {};
  for (size_t i = 0; i < count; i++) {
    const bool text = std::find(textFields.begin(), textFields.end(), i) != textFields.end();
    const std::string& f = fields[i];
    if (f.empty() || (!text && f.find_first_not_of("0123456789") != std::string::npos)) return {};
  }
  return fields;
}

// opType, bucket, path, size, bytes, start, duration, result, details.
Texts OperationFields(const std::string& line) { return Fields(line, 9, {1, 2, 7, 8}); }
// backupID, start, duration, bucket, totalFileCount, totalBackupSize, backupFileCount,
// backupFileSize, errorCount, result, jobName.
Texts HistoryFields(const std::string& line) { return Fields(line, 11, {3, 9, 10}); }

// Every operation line of the file, checked against the form.
std::vector<Texts> OperationLines(const std::string& path) {
  std::vector<Texts> lines;
  for (const std::string& line : LinesOf(path)) {
    lines.push_back(OperationFields(line));
    EXPECT_FALSE(lines.back().empty()) << line;
  }
  return lines;
}

class VaultRunLines : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    const std::string closed = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    eventHost_ = std::make_unique<ScopedKestrelSetting>(backupEventHostSetting, closed.c_str());
    vault_ = std::make_unique<TestVault>();
    vault_->Create();
    logger_.SetLogFolder(logs_.Path().c_str());
    vault_->Disk().SetLogger(&logger_);
    tree_ = work_.File("tree");
    fs::create_directories(tree_ + "/sub");
    WriteWholeFile(tree_ + "/a,b.txt", "alpha");
    WriteWholeFile(tree_ + "/sub/c.txt", RandomTestBytes(5000, 2));
  }
  void TearDown() override {
    vault_.reset();
    KestrelOnlineCheck::ResetGlobal();
    eventHost_.reset();
    RecordingLogTest::TearDown();
  }
  std::string Bucket() { return vault_->Config().bucketName.value.c_str(); }

  TempDir work_{"run"};
  TempDir logs_{"kdlogs"};
  KestrelLogger logger_{30};
  std::string tree_;
  std::unique_ptr<ScopedKestrelSetting> eventHost_;
  std::unique_ptr<TestVault> vault_;
};

TEST_F(VaultRunLines, ABackupAndARestoreWriteTheirRunLogsAndHistoryLines) {
  vault_->RunBackup(NewBlockJob(tree_));
  const int backupId = std::stoi(vault_->Query("select max(backupid) from backups")[0]);
  auto* list = new RestoreFileList;
  const std::string out = work_.File("out");
  fs::create_directories(out);
  list->AddFile((tree_ + "/a,b.txt").c_str(), (out + "/a,b.txt").c_str(), false, false, backupId, true, 0);
  vault_->Engine().QueueRestore(list);
  ASSERT_TRUE(vault_->AwaitIdle());
  ASSERT_EQ(ReadWholeFile(out + "/a,b.txt"), "alpha");
  logger_.FlushLogs();

  const Texts history = LinesOf(logs_.File("backuplog.csv"));
  ASSERT_EQ(history.size(), 2u);
  const Texts backup = HistoryFields(history[0]);
  const Texts restore = HistoryFields(history[1]);
  ASSERT_FALSE(backup.empty()) << history[0];
  ASSERT_FALSE(restore.empty()) << history[1];
  EXPECT_EQ(backup[3], Bucket());
  EXPECT_EQ(backup[4], "2");  // two files (the folder is not a file)
  EXPECT_EQ(backup[8], "0");  // errors
  EXPECT_EQ(backup[9], "COMPLETE");
  EXPECT_EQ(backup[10], "Documents");
  EXPECT_EQ(restore[3], Bucket());
  EXPECT_EQ(restore[4], "1");  // files restored
  EXPECT_EQ(restore[5], "5");  // bytes restored
  EXPECT_EQ(restore[6], "0");
  EXPECT_EQ(restore[7], "0");
  EXPECT_EQ(restore[9], "RESTORE COMPLETE");
  EXPECT_EQ(restore[10], "*") << "a restore has no job";
  EXPECT_LT(std::stoll(backup[0]), std::stoll(restore[0])) << "run ids increase";

  // The backup's run log: a line per file stored and the overall line last.
  const std::vector<Texts> ops = OperationLines(logs_.File("backup-" + backup[0] + ".csv"));
  ASSERT_FALSE(ops.empty());
  ASSERT_FALSE(ops.back().empty());
  bool sawFile = false;
  for (const Texts& f : ops) {
    if (f.empty()) continue;
    EXPECT_EQ(f[1], Bucket());
    if (f[2] == tree_ + "/a&comma;b.txt") {
      sawFile = true;
      EXPECT_EQ(f[0], std::to_string(OperationType::Write));
      EXPECT_EQ(f[3], "5");
      EXPECT_EQ(f[7], "OK");
      EXPECT_EQ(f[8], " ");
    }
  }
  EXPECT_TRUE(sawFile);
  EXPECT_EQ(ops.back()[0], std::to_string(Backup));
  EXPECT_EQ(ops.back()[2], "Overall backup");
  EXPECT_EQ(ops.back()[7], "OK");

  const std::vector<Texts> restoreOps = OperationLines(logs_.File("backup-" + restore[0] + ".csv"));
  ASSERT_FALSE(restoreOps.empty());
  ASSERT_FALSE(restoreOps.back().empty());
  EXPECT_EQ(restoreOps.back()[0], std::to_string(Restore));
  EXPECT_EQ(restoreOps.back()[2], "Overall restore");

  // What the monitor reads back.
  const BackupLogListPtr read = logger_.LoadBackupLog();
  ASSERT_EQ(read->Count(), 2);
  EXPECT_EQ(read->First()->jobName, "Documents");
  EXPECT_EQ(BackupLogList::Next(read->First())->jobName, "");
  bool readFile = false;
  const auto backupLines = logger_.LoadBackupOperationLog(read->First()->backupID);
  EXPECT_EQ(backupLines->Count(), int(ops.size()));
  for (const OperationInfo* e = backupLines->First(); e; e = OperationInfoList::Next(e))
    readFile |= std::string(e->remotePath) == tree_ + "/a,b.txt";
  EXPECT_TRUE(readFile);

  // Whatever else went to the daily log has the same form.
  for (const fs::directory_entry& entry : fs::directory_iterator(logs_.Path()))
    if (entry.path().filename().string().rfind("daily-", 0) == 0) OperationLines(entry.path().string());
}

class WriteBackLines : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    StartQueue();
    logger_.SetLogFolder(logs_.Path().c_str());
    AnyDisk().SetLogger(&logger_);
  }
  void TearDown() override {
    StopAll();
    WriteBackTest::TearDown();
  }
  TempDir logs_{"kdlogs"};
  KestrelLogger logger_{30};
};

// The failed attempt and the retry that went through, each a line of the daily log.
TEST_F(WriteBackLines, AFailedUploadAndItsRetryAreDailyLines) {
  Hold(true);
  Write("/docs/a,b.txt", "contents");
  Storage().FailWrites({MemoryStorageRequest::HTTPError(403)}, false);
  Hold(false);
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Stored("/docs/a,b.txt"), "contents");
  logger_.FlushLogs();

  const FoundFileListPtr days = logger_.EnumerateOperationLogFiles();
  ASSERT_EQ(days->Count(), 1);
  std::vector<Texts> writes;
  for (const Texts& f : OperationLines(logs_.File(days->First()->fileName)))
    if (!f.empty() && f[0] == std::to_string(OperationType::Write)) writes.push_back(f);
  ASSERT_EQ(writes.size(), 2u);
  for (const Texts& f : writes) {
    EXPECT_EQ(f[1], config_->bucketName.value.c_str());
    EXPECT_EQ(f[2], "/docs/a&comma;b.txt");
    EXPECT_EQ(f[3], "8");
  }
  EXPECT_EQ(writes[0][7], "xHTTPBadResult");
  EXPECT_EQ(writes[1][7], "OK");
  EXPECT_EQ(writes[1][8], " ");
  EXPECT_LE(std::stoll(writes[0][5]), std::stoll(writes[1][5]));

  const auto read = logger_.LoadOperationLog(days->First()->fileName);
  int uploads = 0;
  for (const OperationInfo* e = read->First(); e; e = OperationInfoList::Next(e))
    uploads += e->opType == OperationType::Write && std::string(e->remotePath) == "/docs/a,b.txt";
  EXPECT_EQ(uploads, 2);
}

}  // namespace
