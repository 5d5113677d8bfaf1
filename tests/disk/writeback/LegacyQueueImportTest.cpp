// Import of the 1.0 client's queue log when the write-back queue starts: versions,
// completions, placeholders, the old temporary files becoming copies, broken records,
// failures, and the order after the stored operations. On the plain test format in
// memory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "disk/cache/FileCache.h"
#include "disk/vocabulary/OperationType.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

using Texts = std::vector<std::string>;

// One record of the log: header "0 <code>", path, source, two numbers, size, and in
// version 6 the attribute line.
std::string Record(int code, const std::string& path, const std::string& source, long long size,
                   const char* attributes = nullptr) {
  std::string text =
      "0 " + std::to_string(code) + "\n" + path + "\n" + source + "\n0\n0\n" + std::to_string(size) + "\n";
  if (attributes) text += std::string(attributes) + "\n";
  return text;
}
const std::string kVersion6 = "-1 6\n";
const std::string kDone = "0 -1\n";

class LegacyQueueImportTest : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    Hold(true);
  }

  std::string LogPath() { return CacheFolder() + KestrelDiskAsync::kLegacyQueueLog; }
  std::string TempPath(unsigned n) { return CacheFolder() + "2._-tmp." + std::to_string(n) + "_-temp.file"; }
  // The log (and old temporary files) in the cache folder of the next disk.
  void PlaceLog(const std::string& log, const std::map<unsigned, std::string>& temps = {}) {
    std::filesystem::create_directories(CacheFolder());
    WriteWholeFile(LogPath(), log);
    for (const auto& [n, bytes] : temps) WriteWholeFile(TempPath(n), bytes);
  }
  // Each queued operation: "<type> <path>", then for copies " <- source", for writes the
  // size and the copy's bytes ("missing" when it has none), for attribute changes the
  // attribute text.
  Texts Imported() {
    Texts texts;
    for (const QueuedOperation& op : Queue().QueuedOperations()) {
      std::string text = std::string(FindOperationType(op.optype)->name) + " " + op.path.c_str();
      if (op.optype == CopyFile) text += std::string(" <- ") + op.srcpath.c_str();
      if (op.optype == OperationType::Write) {
        text += " " + std::to_string(op.filesize);
        int64_t id = 0;
        FILE* copy = Disk().Files().OpenFile(op.srcpath.c_str(), false, id);
        if (copy) {
          text += " '" + ReadWholeFile(Disk().Files().GetCacheFilePath(id).c_str()) + "'";
          Disk().Files().CloseFile(copy, id);
        } else {
          text += " missing";
        }
        EXPECT_FALSE(op.attrset);
      }
      if (op.optype == SetAttr) {
        EXPECT_TRUE(op.attrset);
        text += " [" + std::string(op.attributes.c_str(), op.attributes.Length()) + "]";
      }
      texts.push_back(text);
    }
    return texts;
  }
  bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  int CopyFiles() {
    int n = 0;
    for (const std::string& name : FilesIn(CacheFolder())) n += name.rfind("cf-", 0) == 0;
    return n;
  }
};

// Each case places a log in the cache folder of a new disk, starts the queue and looks
// at what it queued and what became of the log and the old temporary files.
TEST_F(LegacyQueueImportTest, LogsAndWhatTheyQueue) {
  const std::string longPath = "/" + std::string(1022, 'p');  // a line of 1023 bytes
  struct Case {
    const char* name;
    std::string log;
    std::map<unsigned, std::string> temps;
    Texts queued;
    bool kept;  // the log stays as "<log>.failed", reported
  };
  const Case cases[] = {
      {"version 5 records have no attribute line; after -1 6 they have one",
       Record(CreateDir, "/d", "*", 0) + Record(SetAttr, "/d", "*", 0) + kVersion6 +
           Record(SetAttr, "/d", "*", 0,
                  "x\x01"
                  "1\x01") +
           Record(CopyFile, "/d/copy", "/d/orig", 0, "*"),
       {},
       {"CreateDir /d", "SetAttr /d []",
        "SetAttr /d [" +
            std::string("x\0"
                        "1\0",
                        4) +
            "]",
        "CopyFile /d/copy <- /d/orig"},
       false},
      {"of two writes and one completion the second stays; its temporary file becomes its copy",
       Record(OperationType::Write, "/w", "/.tmp/7.temp", 3) + Record(OperationType::Write, "/w", "/.tmp/8.temp", 3) +
           kDone,
       {{8, "two"}},
       {"Write /w 3 'two'"},
       false},
      {"* is an empty text and 0x01 a zero byte; other kinds keep their values",
       kVersion6 +
           Record(SetAttr, "*", "*", 0,
                  "a\x01"
                  "b\x01") +
           Record(ArchiveCleanup, "30", "*", 0, "*") + Record(ChkDsk, "*", "*", 0, "*") +
           Record(DeleteDir, "/old", "*", 0, "*") + Record(DeleteFile, "/old.txt", "*", 0, "*"),
       {},
       {"SetAttr  [" + std::string("a\0b\0", 4) + "]", "ArchiveCleanup 30", "ChkDsk ", "DeleteDir /old",
        "DeleteFile /old.txt"},
       false},
      {"a record of a kind not imported still takes a completion",
       Record(OperationType::Read, "/r", "*", 0) + Record(DeleteFile, "/x", "*", 0) + kDone,
       {},
       {"DeleteFile /x"},
       false},
      {"completions beyond the records end nothing more",
       kDone + Record(DeleteFile, "/y", "*", 0) + kDone + kDone + Record(DeleteFile, "/z", "*", 0),
       {},
       {"DeleteFile /z"},
       false},
      {"a write without its temporary file is queued all the same",
       Record(OperationType::Write, "/gone", "/.tmp/9.temp", 4) + Record(OperationType::Write, "/odd", "elsewhere", 2),
       {},
       {"Write /gone 4 missing", "Write /odd 2 missing"},
       false},
      {"a line of 1023 bytes is read, a longer one breaks the record",
       Record(CreateDir, longPath, "*", 0) + Record(CreateDir, longPath + "q", "*", 0) +
           Record(CreateDir, "/n", "*", 0),
       {},
       {"CreateDir " + longPath},
       true},
      {"a record cut short keeps what came before",
       Record(CreateDir, "/ok", "*", 0) + "0 4\n/cut\n*\n0\n",
       {},
       {"CreateDir /ok"},
       true},
      {"a header that is not one",
       Record(CreateDir, "/first", "*", 0) + "hello\n" + Record(CreateDir, "/second", "*", 0),
       {},
       {"CreateDir /first"},
       true},
      {"an unknown version", "-1 7\n" + Record(CreateDir, "/v7", "*", 0), {}, {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopAll();
    config_ = &settings_->AddDisk("import-" + std::to_string(++n));
    PlaceLog(c.log, c.temps);
    const size_t warnings = ReportsOf(kReportWarning).size();
    StartQueue();
    EXPECT_EQ(Imported(), c.queued);
    EXPECT_FALSE(Exists(LogPath()));
    EXPECT_EQ(Exists(LogPath() + ".failed"), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadWholeFile(LogPath() + ".failed"), c.log);
    }
    const auto reported = ReportsOf(kReportWarning, "Error while importing KD1.0 queued operations");
    EXPECT_EQ(ReportsOf(kReportWarning).size() - warnings, c.kept ? 1u : 0u);
    EXPECT_EQ(reported.size() > 0 && warnings < ReportsOf(kReportWarning).size(), c.kept);
    for (const auto& [number, bytes] : c.temps) EXPECT_FALSE(Exists(TempPath(number)));
    EXPECT_EQ(Rows("select count(*) from queuedoperations")[0], std::to_string(c.queued.size()));
    // Started again: nothing is imported twice.
    StopQueue();
    StartQueue();
    EXPECT_EQ(Imported(), c.queued);
  }
}

// The imported operations come after those stored earlier and run after them; an
// attribute change merges into an imported write, which then replaces the imported
// SetAttr of its file.
TEST_F(LegacyQueueImportTest, ImportsFollowTheStoredOperations) {
  StartQueue();
  Write("/stored", "stored first");
  StopQueue();
  PlaceLog(kVersion6 +
               Record(SetAttr, "/f", "*", 0,
                      "x\x01"
                      "1\x01") +
               Record(OperationType::Write, "/f", "/.tmp/3.temp", 8, "*"),
           {{3, "imported"}});
  StartQueue();
  EXPECT_EQ(QueuedTexts(), (Texts{"Write /stored", "SetAttr /f", "Write /f"}));
  Queue().SetAttributes("/f", Attributes({{"y", "2"}}), 0);
  EXPECT_EQ(QueuedTexts(), (Texts{"Write /stored", "SetAttr /f", "Write /f"}));
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().CallTexts(false), (Texts{"WriteFile /stored", "WriteFile /f"}));
  EXPECT_EQ(Stored("/stored"), "stored first");
  EXPECT_EQ(Stored("/f"), "imported");
  EXPECT_EQ(StoredAttributes("/f"), RecordingDisk::JoinAttributes(Attributes({{"y", "2"}})));
  EXPECT_EQ(CopyFiles(), 2);  // now the cached copies of the uploaded files
}

// A write whose temporary file was missing fails for good after its retries; the next
// operations run.
TEST_F(LegacyQueueImportTest, AnImportedWriteWithoutItsFileIsGivenUp) {
  PlaceLog(Record(OperationType::Write, "/lost", "/.tmp/5.temp", 10) + Record(CreateDir, "/after", "*", 0));
  StartQueue();
  Hold(false);
  ASSERT_TRUE(Drained());
  const auto failed = ReportsOf(kReportError, "Background Operation Failed: Upload /lost");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].code, xFileNotFound);
  EXPECT_EQ(ReportsOf(kReportWarning, "Background Operation Retry: Upload /lost").size(), 6u);
  EXPECT_EQ(Disk().CallTexts(false), (Texts{"CreateDirectory /after"}));
  EXPECT_TRUE(FilesIn(FailedFolder()).empty());
}

// A failure while the import is being stored undoes all of it: nothing is queued, the
// old temporary files stay where they were, the log is kept as ".failed" and reported.
TEST_F(LegacyQueueImportTest, AFailedImportLeavesNothingAndKeepsTheLog) {
  const std::string log =
      Record(OperationType::Write, "/a", "/.tmp/1.temp", 1) + Record(OperationType::Write, "/b", "/.tmp/2.temp", 1);
  PlaceLog(log, {{1, "a"}, {2, "b"}});
  extraHook_ = [](KestrelDiskAsync::TestPoint point, const char*) {
    if (point == KestrelDiskAsync::TestPoint::kImportStored) throw KDException(xDatabaseFailure);
  };
  StartQueue();
  EXPECT_EQ(QueuedTexts(), Texts{});
  EXPECT_EQ(Rows("select count(*) from queuedoperations"), (Texts{"0"}));
  EXPECT_EQ(Rows("select count(*) from cacheentries where type = 3"), (Texts{"0"}));
  EXPECT_EQ(CopyFiles(), 0);
  EXPECT_EQ(ReadWholeFile(TempPath(1)), "a");
  EXPECT_EQ(ReadWholeFile(TempPath(2)), "b");
  EXPECT_FALSE(Exists(LogPath()));
  EXPECT_EQ(ReadWholeFile(LogPath() + ".failed"), log);
  const auto reported = ReportsOf(kReportWarning, "Error while importing KD1.0 queued operations");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].code, xDatabaseFailure);

  // A second failed log never replaces the first.
  StopQueue();
  PlaceLog(log);
  StartQueue();
  EXPECT_EQ(ReadWholeFile(LogPath() + ".failed"), log);
  EXPECT_EQ(ReadWholeFile(LogPath() + ".failed-2"), log);
}

}  // namespace
