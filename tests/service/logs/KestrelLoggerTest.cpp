// The activity logs in a folder of their own, on a clock the test sets and in the local
// zone the test picks: the exact lines written and what reads back, lines of other
// writers, run ids, the days of the daily logs, expiry at exactly the duration in UTC and
// across daylight-saving changes, the history rewrite failing at every step, the names a
// reader accepts, a folder change during a run, and the listing of the daily logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFileReplace.h"
#include "service/logs/KestrelLogger.h"
#include "service/logs/LogLines.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/RecordingSyslog.h"
#include "tests/support/ScopedLocalTime.h"
#include "tests/support/TempDir.h"

namespace {

using Texts = std::vector<std::string>;

constexpr int64_t kDay = 86400;
constexpr int64_t kT = 1710460800;  // 2024-03-15 00:00:00 UTC

std::string Text(const OperationInfo& e) {
  return std::to_string(e.opType) + "|" + e.bucket + "|" + e.remotePath + "|" + std::to_string(e.fileSize) + "|" +
         std::to_string(e.amountTransferred) + "|" + std::to_string(e.startTime) + "|" + std::to_string(e.duration) +
         "|" + e.result + "|" + e.details;
}

Texts Entries(const OperationInfoList& list) {
  Texts out;
  for (const OperationInfo* e = list.First(); e; e = OperationInfoList::Next(e)) out.push_back(Text(*e));
  return out;
}

Texts Entries(const BackupLogList* list) {
  Texts out;
  if (!list) return out;
  for (const BackupLog* e = list->First(); e; e = BackupLogList::Next(e))
    out.push_back(std::to_string(e->backupID) + "|" + std::to_string(e->startTime) + "|" + std::to_string(e->duration) +
                  "|" + e->bucket.c_str() + "|" + std::to_string(e->totalFileCount) + "|" +
                  std::to_string(e->totalBackupSize) + "|" + std::to_string(e->backupFileCount) + "|" +
                  std::to_string(e->backupFileSize) + "|" + std::to_string(e->errorCount) + "|" + e->result.c_str() +
                  "|" + e->jobName.c_str());
  return out;
}

std::string HistoryLine(int64_t start) {
  return std::to_string(start) + "," + std::to_string(start) + ",60,photos,1,10,1,10,0,COMPLETE,Documents,\n";
}

class KestrelLoggerTest : public RecordingLogTest {
 protected:
  void TearDown() override {
    SetFileReplaceFaultHook(nullptr);
    RecordingLogTest::TearDown();
  }
  std::unique_ptr<KestrelLogger> NewLogger(int days, const std::string& folder = "") {
    auto logger = std::make_unique<KestrelLogger>(days, [this] { return now_.load(); });
    logger->SetLogFolder((folder.empty() ? dir_.Path() : folder).c_str());
    return logger;
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  std::string Contents(const std::string& name) const { return ReadWholeFile(Path(name)); }
  // Runs the expiry pass as the start of a run does, and closes the run again.
  void ExpireAt(KestrelLogger& logger, int64_t now) {
    now_ = now;
    const int id = logger.OpenBackupLog();
    ASSERT_NE(id, -1);
    logger.CloseLogFiles();
    std::remove(Path("backup-" + std::to_string(id) + ".csv").c_str());
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : events_.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  ScopedLocalTime zone_{"UTC", "en_US"};
  TempDir dir_{"kdlogs"};
  std::atomic<int64_t> now_{kT + 3600};
};

// Every field as written, and what the reader gives back ("" when it skips the line).
TEST_F(KestrelLoggerTest, OperationLinesAreWrittenExactlyAndReadBack) {
  struct Case {
    int opType;
    const char* bucket;
    const char* path;
    int64_t size, bytes, start;
    int duration;
    const char* result;
    const char* details;
    const char* line;
    const char* read;
  };
  const Case cases[] = {
      {Write, "photos", "/a/b.jpg", 100, 100, 1700000000, 3, "OK", "", "1,photos,/a/b.jpg,100,100,1700000000,3,OK, ,\n",
       "1|photos|/a/b.jpg|100|100|1700000000|3|OK| "},
      {Read, "photos", "/x, y/z,w.txt", 5000000000, 4999, 1700000001, 0, "xRecvDisconnected", "Cut off, after 4999",
       "5,photos,/x&comma; y/z&comma;w.txt,5000000000,4999,1700000001,0,xRecvDisconnected,Cut off&comma; after 4999,\n",
       "5|photos|/x, y/z,w.txt|5000000000|4999|1700000001|0|xRecvDisconnected|Cut off, after 4999"},
      // A line break in a name stays inside its line.
      {Write, "photos", "/two\nlines.txt", 7, 7, 1700000001, 0, "OK", "a\nb",
       "1,photos,/two&newline;lines.txt,7,7,1700000001,0,OK,a&newline;b,\n",
       "1|photos|/two\nlines.txt|7|7|1700000001|0|OK|a\nb"},
      {CreateDir, "photos", "", 0, 0, 1700000002, 0, "OK", nullptr, "4,photos, ,0,0,1700000002,0,OK, ,\n",
       "4|photos| |0|0|1700000002|0|OK| "},
      {DeleteFile, "photos", nullptr, 0, 0, 1700000003, 1, "xFileNotFound", "Not found: /q",
       "2,photos, ,0,0,1700000003,1,xFileNotFound,Not found: /q,\n",
       "2|photos| |0|0|1700000003|1|xFileNotFound|Not found: /q"},
      // Times past 2106 keep all their bits.
      {Backup, "photos", "Overall backup", 0, 0, 4294967306, 7, "OK", "",
       "18,photos,Overall backup,0,0,4294967306,7,OK, ,\n", "18|photos|Overall backup|0|0|4294967306|7|OK| "},
      // Bucket and result are written as given; empty, the line does not read back.
      {Write, "", "/c", 1, 1, 1700000004, 0, "OK", "", "1,,/c,1,1,1700000004,0,OK, ,\n", ""},
      {Write, nullptr, "/d", 1, 1, 1700000005, 0, "", "", "1,,/d,1,1,1700000005,0,, ,\n", ""},
      {Write, "photos", "/e", 1, 1, 1700000006, 0, nullptr, "", "1,photos,/e,1,1,1700000006,0,, ,\n", ""},
  };
  auto logger = NewLogger(30);
  std::string file;
  Texts read;
  for (const Case& c : cases) {
    logger->LogOperation(0, c.opType, c.bucket, c.path, c.size, c.bytes, c.start, c.duration, c.result, c.details);
    file += c.line;
    if (*c.read) read.push_back(c.read);
  }
  logger->FlushLogs();
  EXPECT_EQ(Contents("daily-20240315.csv"), file);
  EXPECT_EQ(Entries(*logger->LoadOperationLog("daily-20240315.csv")), read);
}

TEST_F(KestrelLoggerTest, HistoryLinesAreWrittenExactlyAndReadBack) {
  struct Case {
    int64_t runID;
    int64_t start;
    int duration;
    const char* bucket;
    int totalFiles;
    int64_t totalSize;
    int files;
    int64_t size;
    int errors;
    const char* result;
    const char* jobName;
    const char* line;
    const char* read;
  };
  const Case cases[] = {
      {1700000000, 1700000000, 65, "photos", 10, 6000000000, 3, 2000, 0, "COMPLETE", "Documents",
       "1700000000,1700000000,65,photos,10,6000000000,3,2000,0,COMPLETE,Documents,\n",
       "1700000000|1700000000|65|photos|10|6000000000|3|2000|0|COMPLETE|Documents"},
      // A run without a job; absent bucket and result stay "*" when read.
      {1700000001, 1700000001, 5, "photos", 2, 20, 0, 0, 0, "RESTORE COMPLETE", "",
       "1700000001,1700000001,5,photos,2,20,0,0,0,RESTORE COMPLETE,*,\n",
       "1700000001|1700000001|5|photos|2|20|0|0|0|RESTORE COMPLETE|"},
      {-1, 1700000002, 0, "", 0, 0, 0, 0, 1, nullptr, nullptr, "-1,1700000002,0,*,0,0,0,0,1,*,*,\n",
       "-1|1700000002|0|*|0|0|0|0|1|*|"},
      // Job names are not escaped; one with a comma reads back whole.
      {1700000003, 4294967306, 1, "photos", 1, 1, 1, 1, 0, "COMPLETE", "Home, work",
       "1700000003,4294967306,1,photos,1,1,1,1,0,COMPLETE,Home, work,\n",
       "1700000003|4294967306|1|photos|1|1|1|1|0|COMPLETE|Home, work"},
  };
  auto logger = NewLogger(KestrelLogger::kKeepForever);
  std::string file;
  Texts read;
  for (const Case& c : cases) {
    logger->CloseBackupLog(c.runID, c.start, c.duration, c.bucket, c.totalFiles, c.totalSize, c.files, c.size, c.errors,
                           c.result, c.jobName);
    file += c.line;
    read.push_back(c.read);
  }
  EXPECT_EQ(Contents("backuplog.csv"), file);
  EXPECT_EQ(Entries(logger->LoadBackupLog().get()), read);
}

// Lines that other writers left: older 32-bit times, missing commas, bad numbers, lines
// far longer than 1023 characters. Each line is taken whole or skipped whole.
TEST_F(KestrelLoggerTest, LinesOfOtherWritersAreTakenWholeOrSkipped) {
  const std::string longPath = "/" + std::string(2000, 'p');
  // A line longer than the readers take.
  const std::string tooLong = "1,b,/" + std::string(KestrelLogger::kMaxLineLength, 'q') + ",1,1,1,1,OK, ,\n";
  const struct {
    std::string line;
    std::string read;
  } cases[] = {
      {"1,b,/p,1,2,4294967295,3,OK, ,\n", "1|b|/p|1|2|4294967295|3|OK| "},
      {"1,b,/p,1,2,3,4,OK,done,and more\n", "1|b|/p|1|2|3|4|OK|done"},
      {"1,b," + longPath + ",1,2,3,4,OK, ,\n", "1|b|" + longPath + "|1|2|3|4|OK| "},
      {tooLong, ""},
      {"1,b,/p,1,2,3,4,OK, \n", ""},
      {"1,b,/p,x,2,3,4,OK, ,\n", ""},
      {"1,b,/p,1,2,3,4294967296,OK, ,\n", ""},
      {"99999999999,b,/p,1,2,3,4,OK, ,\n", ""},
      {"\n", ""},
      {"garbage\n", ""},
      {"2,b,/last,1,2,3,4,OK, ,", "2|b|/last|1|2|3|4|OK| "},
  };
  std::string file;
  Texts read;
  for (const auto& c : cases) {
    file += c.line;
    if (!c.read.empty()) read.push_back(c.read);
  }
  WriteWholeFile(Path("backup-17.csv"), file);
  auto reader = NewLogger(KestrelLogger::kLoggingOff);
  EXPECT_EQ(Entries(*reader->LoadBackupOperationLog(17)), read);

  const std::string longJob(1500, 'j');
  WriteWholeFile(Path("backuplog.csv"), "garbage\n1,2,3,b,4,5,6,7,8,OK\n1,2,3,b,4,5,6,7,8,OK," + longJob +
                                            ",\n1,2,3,,4,5,6,7,8,OK,j,\n1,2,3,b,4,5,6,7,8,,j,\n");
  SetDebugLevel(4);
  EXPECT_EQ(Entries(reader->LoadBackupLog().get()),
            (Texts{"1|2|3|b|4|5|6|7|8|OK|", "1|2|3|b|4|5|6|7|8|OK|" + longJob}));
  EXPECT_TRUE(Logged("Rejected line: garbage"));
  EXPECT_TRUE(Logged("Rejected line: 1,2,3,,4,5,6,7,8,OK,j,"));
}

TEST_F(KestrelLoggerTest, RunIdsFollowTheClockAndNeverRepeat) {
  auto logger = NewLogger(30);
  now_ = kT;
  EXPECT_EQ(logger->OpenBackupLog(), kT);
  EXPECT_EQ(logger->OpenBackupLog(), kT + 1);
  now_ = kT + 1;
  EXPECT_EQ(logger->OpenBackupLog(), kT + 2) << "the clock is not above the last id";
  now_ = kT + 10;
  EXPECT_EQ(logger->OpenBackupLog(), kT + 10);
  logger->LogOperation(int(kT + 1), Write, "b", "/in-run", 1, 1, kT, 0, "OK", "");
  logger->LogOperation(12345, Write, "b", "/not-open", 1, 1, kT, 0, "OK", "");
  logger->CloseBackupLog(int(kT + 1), kT, 1, "b", 1, 1, 1, 1, 0, "COMPLETE", "");
  EXPECT_EQ(FolderEntryNames(dir_.Path()), (Texts{"backup-1710460800.csv", "backup-1710460801.csv",
                                                  "backup-1710460802.csv", "backup-1710460810.csv", "backuplog.csv"}));
  EXPECT_EQ(Entries(*logger->LoadBackupOperationLog(int(kT + 1))), (Texts{"1|b|/in-run|1|1|1710460800|0|OK| "}));
  EXPECT_TRUE(logger->LoadBackupOperationLog(12345)->Count() == 0);
}

// Past 2038 the clock no longer fits 32 bits, and neither do the run ids taken from it:
// the run log, its lines, the history and the reader's name check keep the whole id.
TEST_F(KestrelLoggerTest, RunIdsPast32BitsKeepTheirWholeValue) {
  constexpr int64_t kLate = 4102444800;  // 2100-01-01 00:00:00 UTC
  auto logger = NewLogger(KestrelLogger::kKeepForever);
  now_ = kLate;
  const int64_t id = logger->OpenBackupLog();
  EXPECT_EQ(id, kLate);
  EXPECT_EQ(logger->OpenBackupLog(), kLate + 1);
  logger->LogOperation(id, Write, "b", "/late", 1, 1, kLate, 0, "OK", "");
  logger->LogOperation(int64_t(int32_t(id)), Write, "b", "/cut", 1, 1, kLate, 0, "OK", "");
  logger->CloseBackupLog(id, kLate, 1, "b", 1, 1, 1, 1, 0, "COMPLETE", "late");
  EXPECT_EQ(FolderEntryNames(dir_.Path()), (Texts{"backup-4102444800.csv", "backup-4102444801.csv", "backuplog.csv"}));
  EXPECT_EQ(ReadWholeFile(Path("backuplog.csv")), "4102444800,4102444800,1,b,1,1,1,1,0,COMPLETE,late,\n");
  EXPECT_EQ(Entries(*logger->LoadBackupOperationLog(id)), (Texts{"1|b|/late|1|1|4102444800|0|OK| "}));
  EXPECT_EQ(Entries(*logger->LoadOperationLog("backup-4102444800.csv")), (Texts{"1|b|/late|1|1|4102444800|0|OK| "}));
  EXPECT_EQ(Entries(logger->LoadBackupLog().get()), (Texts{"4102444800|4102444800|1|b|1|1|1|1|0|COMPLETE|late"}));
  for (const auto& [name, accepted] :
       {std::pair{"backup-4102444800.csv", true}, std::pair{"backup-9223372036854775807.csv", true},
        std::pair{"backup-12345678901234567890.csv", false}})
    EXPECT_EQ(IsOperationLogName(name), accepted) << name;
}

// Each run's outcome is one system-log line (the journal under systemd), also with
// logging off; names cannot forge further lines.
TEST_F(KestrelLoggerTest, EveryRunsOutcomeIsOneSystemLogLine) {
  RecordingSyslog syslog;
  for (const int duration : {KestrelLogger::kKeepForever, KestrelLogger::kLoggingOff}) {
    auto logger = NewLogger(duration);
    logger->CloseBackupLog(1700000000, kT, 65, "photos", 10, 6000000000, 3, 2000, 0, "COMPLETE", "Documents");
    logger->CloseBackupLog(1700000001, kT, 5, "photos", 2, 20, 0, 0, 1, "RESTORE COMPLETE WITH ERRORS", "");
    logger->CloseBackupLog(1700000002, kT, 1, "pho\ntos", 0, 0, 0, 0, 1, "FAILED", "Home\nBackup job");
  }
  const std::vector<std::string> once = {
      "Backup job \"Documents\" on photos: COMPLETE; 10 files, 3 new, 6000000000 bytes; 2000 bytes sent; 0 errors; "
      "65 s",
      "Run on photos: RESTORE COMPLETE WITH ERRORS; 2 files, 0 new, 20 bytes; 0 bytes sent; 1 errors; 5 s",
      "Backup job \"Home?Backup job\" on pho?tos: FAILED; 0 files, 0 new, 0 bytes; 0 bytes sent; 1 errors; 1 s"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(syslog.Messages(), twice);
}

TEST_F(KestrelLoggerTest, WithLoggingOffNothingIsWrittenOrExpired) {
  WriteWholeFile(Path("daily-20000101.csv"), "1,b,/p,1,1,1,1,OK, ,\n");
  auto logger = NewLogger(KestrelLogger::kLoggingOff);
  EXPECT_EQ(logger->OpenBackupLog(), -1);
  logger->LogOperation(0, Write, "b", "/p", 1, 1, kT, 0, "OK", "");
  logger->CloseBackupLog(-1, kT, 1, "b", 1, 1, 1, 1, 0, "COMPLETE", "job");
  logger->FlushLogs();
  EXPECT_EQ(FolderEntryNames(dir_.Path()), Texts{"daily-20000101.csv"});
  EXPECT_EQ(logger->LoadBackupLog(), nullptr);
  EXPECT_EQ(logger->GetLastModifiedTime(), 0);
  EXPECT_EQ(logger->LoadOperationLog("daily-20240315.csv")->Count(), 0);
  EXPECT_EQ(logger->LoadOperationLog("daily-20000101.csv")->Count(), 1);
}

TEST_F(KestrelLoggerTest, KeptForEverNothingExpires) {
  WriteWholeFile(Path("daily-20000101.csv"), "");
  WriteWholeFile(Path("backup-946684800.csv"), "");
  WriteWholeFile(Path("backuplog.csv"), HistoryLine(946684800));
  auto logger = NewLogger(KestrelLogger::kKeepForever);
  ExpireAt(*logger, kT);
  logger->LogOperation(0, Write, "b", "/p", 1, 1, kT, 0, "OK", "");
  EXPECT_EQ(FolderEntryNames(dir_.Path()),
            (Texts{"backup-946684800.csv", "backuplog.csv", "daily-20000101.csv", "daily-20240315.csv"}));
  EXPECT_EQ(Contents("backuplog.csv"), HistoryLine(946684800));
}

// Daily logs are named by the local date: one second before and after local midnight.
TEST_F(KestrelLoggerTest, DailyLogsFollowTheLocalDate) {
  const struct {
    const char* zone;
    Texts names;
  } cases[] = {
      {"UTC", {"daily-20240101.csv"}}, {"Pacific/Auckland", {"daily-20240101.csv", "daily-20240102.csv"}},  // UTC+13
  };
  const int64_t beforeMidnightInAuckland = 1704106799;  // 2024-01-01 10:59:59 UTC
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedLocalTime zone(c.zone, "en_US");
    TempDir folder("kdlogs");
    auto logger = NewLogger(30, folder.Path());
    now_ = beforeMidnightInAuckland;
    logger->LogOperation(0, Write, "b", "/before", 1, 1, now_, 0, "OK", "");
    now_ = beforeMidnightInAuckland + 1;
    logger->LogOperation(0, Write, "b", "/after", 1, 1, now_, 0, "OK", "");
    logger->FlushLogs();
    EXPECT_EQ(FolderEntryNames(folder.Path()), c.names);
    int lines = 0;
    for (const std::string& name : c.names) lines += logger->LoadOperationLog(name.c_str())->Count();
    EXPECT_EQ(lines, 2);
  }
}

// Duration 30 days: a daily log whose local midnight is exactly R seconds old stays and
// goes one second later; a history line exactly R old goes, one a second younger stays;
// a run log of id now-R stays, one of now-R-1 goes. In UTC and in zones where R reaches
// across a change of daylight-saving time, either way.
TEST_F(KestrelLoggerTest, ExpiryAtExactlyTheDurationInEveryZone) {
  const int64_t R = 30 * kDay;
  const struct {
    const char* zone;
    const char* daily;
    int64_t midnight;  // of that day in that zone
  } cases[] = {
      {"UTC", "daily-20240315.csv", 1710460800},
      {"Europe/Berlin", "daily-20240315.csv", 1710457200},     // CET, R later CEST
      {"America/New_York", "daily-20240301.csv", 1709269200},  // EST, R later EDT
      {"America/New_York", "daily-20241020.csv", 1729396800},  // EDT, R later EST
      {"Europe/Berlin", "daily-20241010.csv", 1728511200},     // CEST, R later CET
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.daily);
    ScopedLocalTime zone(c.zone, "en_US");
    TempDir folder("kdlogs");
    const std::string path = folder.Path() + "/";
    const int64_t now = c.midnight + R;
    WriteWholeFile(path + c.daily, "");
    WriteWholeFile(path + "daily-20000101.csv", "");
    WriteWholeFile(path + "daily-99.csv", "");  // no date: left alone
    WriteWholeFile(path + "notes.csv", "");
    WriteWholeFile(path + "backup-" + std::to_string(now - R) + ".csv", "");
    WriteWholeFile(path + "backup-" + std::to_string(now - R - 1) + ".csv", "");
    WriteWholeFile(path + "backuplog.csv", HistoryLine(now - R) + HistoryLine(now - R + 1) + HistoryLine(now));

    auto logger = NewLogger(30, folder.Path());
    now_ = now;
    const int id = logger->OpenBackupLog();
    logger->CloseBackupLog(id, now, 0, "b", 0, 0, 0, 0, 0, "COMPLETE", "");
    EXPECT_EQ(FolderEntryNames(folder.Path()),
              (Texts{"backup-" + std::to_string(now - R) + ".csv", "backup-" + std::to_string(now) + ".csv",
                     "backuplog.csv", c.daily, "daily-99.csv", "notes.csv"}));
    EXPECT_EQ(ReadWholeFile(path + "backuplog.csv"), HistoryLine(now - R + 1) + HistoryLine(now) + std::to_string(now) +
                                                         "," + std::to_string(now) + ",0,b,0,0,0,0,0,COMPLETE,*,\n");

    now_ = now + 1;
    logger->OpenBackupLog();
    EXPECT_FALSE(FileExists((path + c.daily).c_str()));
    EXPECT_FALSE(FileExists((path + "backup-" + std::to_string(now - R) + ".csv").c_str()));
  }
}

// Logs still open are not expired: a run may last longer than the duration, and a day
// with the change back from daylight-saving time has 25 hours.
TEST_F(KestrelLoggerTest, LogsStillOpenAreNotExpired) {
  WriteWholeFile(Path("backup-" + std::to_string(kT - 1) + ".csv"), "");
  auto logger = NewLogger(1);
  now_ = kT;
  const int id = logger->OpenBackupLog();
  logger->LogOperation(id, Write, "b", "/day1", 1, 1, kT, 0, "OK", "");
  now_ = kT + 3 * kDay;
  logger->OpenBackupLog();
  logger->LogOperation(id, Write, "b", "/day4", 1, 1, kT, 0, "OK", "");
  logger->CloseBackupLog(id, kT, 3 * kDay, "b", 2, 2, 2, 2, 0, "COMPLETE", "");
  EXPECT_FALSE(FileExists(Path("backup-" + std::to_string(kT - 1) + ".csv").c_str()));
  EXPECT_EQ(logger->LoadBackupOperationLog(id)->Count(), 2);

  ScopedLocalTime zone("America/New_York", "en_US");
  TempDir folder("kdlogs");
  auto daily = NewLogger(1, folder.Path());
  now_ = 1730694600;  // 2024-11-03 23:30 EST, 24.5 hours after its midnight (EDT)
  daily->LogOperation(0, Write, "b", "/late", 1, 1, now_, 0, "OK", "");
  EXPECT_EQ(daily->LoadOperationLog("daily-20241103.csv")->Count(), 1);
}

// The history is rewritten through a new file that replaces it once safely on disk: a
// failure at any step keeps every line; lines that do not parse, the first one too, are
// never dropped.
TEST_F(KestrelLoggerTest, TheHistoryRewriteKeepsEveryLineWhateverStepFails) {
  const int64_t R = 30 * kDay;
  const int64_t now = kT;
  const std::string old = HistoryLine(now - R - 100);
  const std::string young = HistoryLine(now - 100);
  const std::string history = "no start time here\n" + old + young + "1,2\n" + old + HistoryLine(now - 5);
  const std::string expired = "no start time here\n" + young + "1,2\n" + HistoryLine(now - 5);
  for (FileReplaceStep failing : {FileReplaceStep::kCreate, FileReplaceStep::kWrite, FileReplaceStep::kSync,
                                  FileReplaceStep::kClose, FileReplaceStep::kRename}) {
    SCOPED_TRACE(int(failing));
    WriteWholeFile(Path("backuplog.csv"), history);
    auto logger = NewLogger(30);
    SetFileReplaceFaultHook([&](FileReplaceStep step, const char*) { return step != failing; });
    events_.Clear();
    ExpireAt(*logger, now);
    EXPECT_EQ(Contents("backuplog.csv"), history);
    EXPECT_EQ(FolderEntryNames(dir_.Path()), Texts{"backuplog.csv"}) << "no new file left behind";
    EXPECT_TRUE(Logged("CheckLogExpiration failed to write new log file: " + Path("backuplog.csv")));

    SetFileReplaceFaultHook(nullptr);
    ExpireAt(*logger, now);
    EXPECT_EQ(Contents("backuplog.csv"), expired);
    EXPECT_EQ(Entries(logger->LoadBackupLog().get()).size(), 2u);
  }
}

// The name comes from the link: only daily and run logs of the log folder are read.
TEST_F(KestrelLoggerTest, OnlyNamesOfDailyAndRunLogsAreRead) {
  const std::string line = "1,b,/secret,1,1,1,1,OK, ,\n";
  TempDir root("kdlogroot");
  const std::string folder = root.File("logs");
  WriteWholeFile(root.File("x.csv"), line);
  WriteWholeFile(root.File("x"), line);
  auto logger = NewLogger(30, folder);
  mkdir((folder + "/daily-20240101.csv").c_str(), 0700);  // a folder, so the path below resolves
  WriteWholeFile(folder + "/daily-20240102.csv", line);
  WriteWholeFile(folder + "/backup-12.csv", line);
  const struct {
    const char* name;
    int entries;
  } cases[] = {
      {"daily-20240102.csv", 1},
      {"backup-12.csv", 1},
      {"../x.csv", 0},
      {"daily-20240101.csv/../../x", 0},
      {"daily-20240101.csv/../../x.csv", 0},
      {"/etc/passwd", 0},
      {"", 0},
      {nullptr, 0},
      {"backup-.csv", 0},
      {"backup-12.csv.bak", 0},
      {"daily-2024010.csv", 0},
      {"daily-2024010x.csv", 0},
      {"backup-1-2.csv", 0},
      {"backuplog.csv", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(logger->LoadOperationLog(c.name)->Count(), c.entries);
  }
}

// After the folder changes during a run, the run's further lines are lost; its history
// line goes to the new folder.
TEST_F(KestrelLoggerTest, AFolderChangeDuringARunKeepsItsHistoryLine) {
  TempDir second("kdlogs2");
  auto logger = NewLogger(30);
  const int id = logger->OpenBackupLog();
  logger->LogOperation(id, Write, "b", "/first", 1, 1, kT, 0, "OK", "");
  logger->SetLogFolder(second.Path().c_str());
  logger->LogOperation(id, Write, "b", "/second", 1, 1, kT, 0, "OK", "");
  logger->CloseBackupLog(id, kT, 5, "b", 2, 2, 2, 2, 0, "COMPLETE", "job");
  EXPECT_EQ(Contents("backup-" + std::to_string(id) + ".csv"), "1,b,/first,1,1,1710460800,0,OK, ,\n");
  EXPECT_FALSE(FileExists(Path("backuplog.csv").c_str()));
  EXPECT_EQ(FolderEntryNames(second.Path()), Texts{"backuplog.csv"});
  EXPECT_EQ(Entries(logger->LoadBackupLog().get()),
            Texts{std::to_string(id) + "|1710460800|5|b|2|2|2|2|0|COMPLETE|job"});
  EXPECT_EQ(logger->LoadBackupOperationLog(id)->Count(), 0) << "read from the new folder";
}

TEST_F(KestrelLoggerTest, DailyLogsAreListedOldestFirst) {
  for (const char* name : {"daily-20240102.csv", "daily-20231231.csv", "daily-20240101.csv", "backup-5.csv",
                           "daily-20240103.txt", "backuplog.csv"})
    WriteWholeFile(Path(name), "");
  mkdir(Path("daily-20240104.csv").c_str(), 0700);
  auto logger = NewLogger(KestrelLogger::kLoggingOff);
  const FoundFileListPtr list = logger->EnumerateOperationLogFiles();
  Texts names;
  for (const KFoundFile* f = list->First(); f; f = FoundFileList::Next(f)) names.push_back(f->fileName);
  EXPECT_EQ(names, (Texts{"daily-20231231.csv", "daily-20240101.csv", "daily-20240102.csv"}));

  KestrelLogger nowhere(KestrelLogger::kLoggingOff);
  nowhere.SetLogFolder(Path("missing/logs").c_str());
  EXPECT_EQ(nowhere.EnumerateOperationLogFiles()->Count(), 0);
}

// A read-only logger over the same folder sees what the writer has written out, and the
// history's time of change.
TEST_F(KestrelLoggerTest, AReaderSeesWhatTheWriterFlushed) {
  auto writer = NewLogger(30);
  auto reader = NewLogger(KestrelLogger::kLoggingOff);
  EXPECT_EQ(reader->GetLastModifiedTime(), 0);
  EXPECT_EQ(reader->LoadBackupLog(), nullptr);
  writer->LogOperation(0, Write, "b", "/p", 1, 1, kT, 0, "OK", "");
  EXPECT_EQ(reader->LoadOperationLog("daily-20240315.csv")->Count(), 0) << "still in the writer's buffer";
  writer->FlushLogs();
  EXPECT_EQ(reader->LoadOperationLog("daily-20240315.csv")->Count(), 1);
  writer->CloseBackupLog(writer->OpenBackupLog(), kT, 1, "b", 1, 1, 1, 1, 0, "COMPLETE", "");
  struct stat st;
  ASSERT_EQ(stat(Path("backuplog.csv").c_str(), &st), 0);
  EXPECT_EQ(reader->GetLastModifiedTime(), int64_t(st.st_mtime));
  EXPECT_EQ(Entries(reader->LoadBackupLog().get()).size(), 1u);
}

TEST_F(KestrelLoggerTest, TheFolderIsCreatedAndBackslashesBecomeSlashes) {
  const std::string folder = dir_.Path() + "\\deep\\logs";
  auto logger = NewLogger(30, folder);
  EXPECT_TRUE(DirectoryExists((dir_.Path() + "/deep/logs").c_str()));
  logger->CloseBackupLog(1, kT, 1, "b", 1, 1, 1, 1, 0, "COMPLETE", "");
  EXPECT_TRUE(FileExists((dir_.Path() + "/deep/logs/backuplog.csv").c_str()));
}

}  // namespace

namespace {

unsigned ModeOf(const std::string& path) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// The logs name every file the service touched: the folder is the service user's alone
// (0700) and every log in it 0600, also those found open to others, a new day's log and
// the history rewritten by expiry.
TEST_F(KestrelLoggerTest, LogsAndTheirFolderAreTheServiceUsersAlone) {
  const std::string folder = Path("logs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  WriteWholeFile(folder + "/backuplog.csv", HistoryLine(kT - 10 * kDay));
  ASSERT_EQ(::chmod((folder + "/backuplog.csv").c_str(), 0644), 0);
  now_ = kT;
  auto logger = NewLogger(3, folder);
  EXPECT_EQ(ModeOf(folder), 0700u);

  logger->LogOperation(0, Write, "b", "/root/private/diary.txt", 1, 1, kT, 0, "OK", "");
  const int run = logger->OpenBackupLog();
  ASSERT_NE(run, -1);
  logger->LogOperation(run, Write, "b", "/root/private/diary.txt", 1, 1, kT, 0, "OK", "");
  logger->CloseBackupLog(run, kT, 1, "b", 1, 1, 1, 1, 0, "COMPLETE", "");
  now_ = kT + kDay;  // the next day's log
  logger->LogOperation(0, Write, "b", "/root/private/diary.txt", 1, 1, kT + kDay, 0, "OK", "");
  logger->FlushLogs();

  const std::string names[] = {"daily-20240315.csv", "daily-20240316.csv", "backup-" + std::to_string(run) + ".csv",
                               "backuplog.csv"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModeOf(folder + "/" + name), 0600u);
  }
  EXPECT_EQ(Contents("logs/backuplog.csv").find(HistoryLine(kT - 10 * kDay)), std::string::npos) << "expired";
}

}  // namespace
