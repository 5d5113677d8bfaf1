// kd-test-labels: threads
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelLogLimit.h"
#include "foundation/port/KestrelLogSink.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/RecordingSyslog.h"
#include "tests/support/ScopedLocalTime.h"
#include "tests/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison and not as an error here. Binary mode keeps each byte, which the tests that compare
// exact sizes rely on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "HH:MM:SS: " at the start of an entry.
bool StartsWithClock(const std::string& s, size_t at = 0) {
  // The clock takes ten characters: eight for the time, then a colon and a space. A shorter rest
  // answers false before any index is read past the end.
  if (s.size() < at + 10) return false;
  // Only the shape is checked, not the range of the numbers: "99:99:99: " passes as well.
  for (size_t i : {0, 1, 3, 4, 6, 7})
    if (!std::isdigit(static_cast<unsigned char>(s[at + i]))) return false;
  return s[at + 2] == ':' && s[at + 5] == ':' && s[at + 8] == ':' && s[at + 9] == ' ';
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  // The search goes on one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) n++;
  return n;
}

// Gives each test a root folder, a fixed time zone and recorders for syslog and for the
// application sink. The log keeps its level and its sinks for the whole process, so what a test
// sets must be undone before the next one runs.
class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = root_.Path() + "/home/tester/.cache/kestreldisk/kestreldiskservermonitor.log";
    SetApplicationEventsSink(&events_);
  }
  // The log holds a bare pointer to events_, which dies with the fixture. TearDown runs before the
  // members are destroyed, so the pointer is gone from the log in time.
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    SetDiskManagerEventsSink(nullptr);
    SetServiceExceptionReporter(nullptr);
    SetDebugLevel(3);
  }

  // Members are built in this order and destroyed in reverse, so the root folder is there before
  // the recorders and outlasts them.
  TestRoot root_;
  ScopedLocalTime time_{"UTC", "de_DE"};
  RecordingSyslog syslog_;
  RecordingEvents events_;
  std::string logPath_;
};

TEST_F(DebugLog, PathIsTheUserCachesFolderAndIsKept) {
  EXPECT_EQ(std::string(GetMonitorLogPath().View()), logPath_);
  EXPECT_TRUE(fs::is_directory(fs::path(logPath_).parent_path()));
  // The variable changes after the path was first asked for. The same answer must come again: the
  // path is worked out once and kept until ResetMonitorLogPath drops it, and only then does the
  // new folder count.
  root_.SetEnv("XDG_CACHE_HOME", "/elsewhere");
  EXPECT_EQ(std::string(GetMonitorLogPath().View()), logPath_);
  ResetMonitorLogPath();
  EXPECT_EQ(std::string(GetMonitorLogPath().View()),
            root_.Path() + "/elsewhere/kestreldisk/kestreldiskservermonitor.log");
}

TEST_F(DebugLog, LevelFourForwardsButWritesNoFile) {
  SetDebugLevel(4);
  KD_LOG(4, "line %d of %s", 1, "text");
  ASSERT_EQ(events_.Lines().size(), 1u);
  // The line break is added by the log; the format passed in has none.
  EXPECT_EQ(events_.Lines()[0], "line 1 of text\n");
  EXPECT_FALSE(fs::exists(logPath_));
}

TEST_F(DebugLog, LevelFiveAppendsOneTimedEntryPerLineAndCreatesTheFolder) {
  SetDebugLevel(5);
  // Asking for the path first makes the folder and keeps the path. The folder is then removed, so
  // the first KD_LOG has to create it again by itself and cannot lean on the path lookup.
  GetMonitorLogPath();
  fs::remove_all(fs::path(logPath_).parent_path());
  KD_LOG(5, "first %lld", 1234567890123LL);
  KD_LOG(5, "second");
  const std::string text = ReadFile(logPath_);
  // Two entries: 10 bytes of clock and 20 of "first 1234567890123" with its line break, then 10
  // and 7 for "second". The second clock therefore starts at 30 and its text at 40.
  ASSERT_EQ(text.size(), 10 + 20 + 10 + 7) << text;
  EXPECT_TRUE(StartsWithClock(text, 0)) << text;
  EXPECT_EQ(text.substr(10, 20), "first 1234567890123\n");
  EXPECT_TRUE(StartsWithClock(text, 30)) << text;
  EXPECT_EQ(text.substr(40), "second\n");
  EXPECT_EQ(events_.Lines().size(), 2u);
}

// A failing file is swallowed, unlike a faulty format, which FormatterErrorsPropagate expects to
// throw.
TEST_F(DebugLog, UnwritableLogFileLosesTheLineSilently) {
  SetDebugLevel(5);
  fs::create_directories(logPath_);  // a folder where the file should be
  EXPECT_NO_THROW(KD_LOG(5, "lost"));
  EXPECT_EQ(events_.Lines().size(), 1u);  // forwarding still happens
  EXPECT_TRUE(fs::is_directory(logPath_));
}

// At its size the file becomes the one older file and a new one begins: however much is
// logged, the log holds at most twice the size.
TEST_F(DebugLog, TheFileStartsAnewAtItsSizeKeepingOneOlderFile) {
  SetDebugLevel(5);
  const ScopedKestrelSetting size(debugLogMaxBytesSetting, "1000");
  const std::string line(89, 'x');  // 100 bytes an entry with its clock and line break
  // 35 entries make 3500 bytes. The file is full after 10, 20 and 30 entries and each time takes
  // the place of the older one, so entries 21 to 30 end up in ".1" with 1000 bytes and the last
  // five in the new file with 500.
  for (int i = 0; i < 35; i++) KD_LOG(5, "%s", line.c_str());
  EXPECT_EQ(fs::file_size(logPath_), 500u);
  EXPECT_EQ(fs::file_size(logPath_ + ".1"), 1000u);
  // The file moved aside must keep its owner-only mode, as it holds the same kind of lines.
  EXPECT_EQ(fs::status(logPath_ + ".1").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(logPath_ + ".2"));
}

// What one user's actions make the service log: a few lines per interval per user, and
// one summary line per interval for what was left out.
TEST_F(DebugLog, LinesOfOneUserAreLimitedPerIntervalWithASummary) {
  SetDebugLevel(3);
  const ScopedKestrelSetting perUser(logLinesPerUserSetting, "3");
  // The interval is in milliseconds: 60000 appears as "60 s" in the summary.
  KLogLimiter limiter("RAL: Client connected", 60000);
  const struct {
    int64_t uid;
    int64_t at;
    bool allowed;
  } steps[] = {
      {1001, 0, true},     {1001, 10, true},     {1001, 20, true},
      {1001, 30, false},   {1001, 59999, false}, {1002, 59999, true},  // another user's allowance is its own
      {1001, 60000, true},  // a new interval: the summary of the last comes first
  };
  // The time is passed in, so a whole interval is played through without sleeping. User 1001 uses
  // up three lines by 20, loses those at 30 and 59999, and at 60000, exactly one interval after
  // the start, is allowed again. That call also logs the summary of the 2 lost lines. User 1002
  // lost none and gets no summary.
  for (const auto& step : steps) EXPECT_EQ(limiter.Allow(step.uid, step.at), step.allowed) << step.at;
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"RAL: Client connected: left out 2 lines of uid 1001 in 60 s\n"});
  EXPECT_EQ(limiter.Pending(), 0);
}

TEST_F(DebugLog, FormatterErrorsPropagate) { EXPECT_THROW(KD_LOG(1, "%S", "wide"), KDException); }

TEST_F(DebugLog, ReportAtLevelThreeGoesToSyslogAndSinksButNotTheFile) {
  SetDebugLevel(3);
  KDException inner = KD_EXCEPTION(xFileNotFound, "no such file");
  // The inner exception is chained by its address, so it is declared first and outlives the outer
  // one.
  KDException e(xFileOpenFailed, "f.cpp", 1, "", "xFileOpenFailed", &inner, "cannot open");
  // The id ties a report to its later clearing: ClearErrorMessages(42) below must hand the same
  // number to the sink.
  e.exceptionActivityID = 42;
  KD_REPORT(3, kReportError, e, "Backup of %s failed", "/home/a");
  ASSERT_EQ(syslog_.Messages().size(), 1u);
  // Syslog gets one message for the whole chain, with one line per exception and the outermost
  // first. The text of the report itself, "Backup of ...", goes to the sink and not here.
  EXPECT_EQ(syslog_.Messages()[0], "xFileOpenFailed - cannot open\nxFileNotFound - no such file\n");
  ASSERT_EQ(events_.Reports().size(), 1u);
  EXPECT_EQ(events_.Reports()[0].type, kReportError);
  EXPECT_EQ(events_.Reports()[0].code, xFileOpenFailed);
  EXPECT_EQ(events_.Reports()[0].message, "Backup of /home/a failed");
  EXPECT_FALSE(fs::exists(logPath_));

  ClearErrorMessages(42);
  EXPECT_EQ(events_.Cleared(), std::vector<int>{42});
}

TEST_F(DebugLog, ReportAtLevelFiveWritesTheFullReportToTheFile) {
  SetDebugLevel(5);
  KDException e = KD_EXCEPTION(xFileNotFound, "no such file");
  SetDebugLevel(5);
  {
    // ReportException is called with the log mutex held by the caller. The inner block ends the
    // lock before the file is read.
    KScopedLock lock(LogMutex());
    ReportException(kReportWarning, e, "while %s", "reading");
  }
  const std::string text = ReadFile(logPath_);
  // Constructing the exception at level five has already written an entry of its own, so the test
  // looks for its text within the file and does not compare the whole. The leading ": " is the end
  // of the clock, which shows that the heading stands on the clock's line.
  EXPECT_NE(text.find(": Warning Details (Kestrel Disk Server Edition 3.23.0.0 Linux)\n------------------------\n"
                      "while reading\nException Code: xFileNotFound (19)\n"),
            std::string::npos)
      << text;
}

TEST_F(DebugLog, ConstructingAnExceptionLogsItOnceAtLevelFiveOnly) {
  SetDebugLevel(4);
  // Level four is where KD_LOG(4) still forwards, yet an exception made here must leave no trace
  // in the sink either.
  KDException quiet = KD_EXCEPTION(xFailed, "quiet");
  EXPECT_TRUE(events_.Lines().empty());
  EXPECT_FALSE(fs::exists(logPath_));

  SetDebugLevel(5);
  KDException loud = KD_EXCEPTION(xFileNotFound, "loud");
  KDException copy(loud);  // copies are not new exceptions
  auto lines = events_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: 0 means that the entry begins with the text.
  EXPECT_EQ(lines[0].rfind("Warning Details (Kestrel Disk Server Edition 3.23.0.0 Linux)\n"
                           "------------------------\nException thrown\nException Code: xFileNotFound (19)\n",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(Count(ReadFile(logPath_), "Exception thrown"), 1);
}

TEST_F(DebugLog, ApplicationSinkComesBeforeTheDiskManagerSink) {
  RecordingEvents manager;
  // With both sinks set only the application's gets the line. The manager's turn comes once the
  // application sink is null, for cleared messages as well as for lines, and with neither set a
  // line is dropped without an error.
  SetDiskManagerEventsSink(&manager);
  KD_LOG(1, "to the application");
  SetApplicationEventsSink(nullptr);
  KD_LOG(1, "to the disk manager");
  ClearErrorMessages(7);
  SetDiskManagerEventsSink(nullptr);
  EXPECT_NO_THROW(KD_LOG(1, "to nobody"));

  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"to the application\n"});
  EXPECT_EQ(manager.Lines(), std::vector<std::string>{"to the disk manager\n"});
  EXPECT_EQ(manager.Cleared(), std::vector<int>{7});
}

// The reporter is a plain function without captures, so it can only collect into a global. The
// tests that use it clear it first, since it keeps its content from one test to the next.
std::vector<std::string> g_serviceReports;

TEST_F(DebugLog, ServiceHostReportsWhileRegistered) {
  g_serviceReports.clear();
  SetServiceExceptionReporter([](int type, const KDException& e, const CStr& message) {
    g_serviceReports.push_back(std::to_string(type) + " " + e.codeString.c_str() + " " + message.c_str());
  });
  // The "2" in the expected text is the number of kReportError as passed to the reporter, not the
  // level 2 given here.
  KD_REPORT(2, kReportError, KD_EXCEPTION(xConnectFailed), "connect");
  SetServiceExceptionReporter(nullptr);
  KD_REPORT(2, kReportError, KD_EXCEPTION(xConnectFailed), "again");
  EXPECT_EQ(g_serviceReports, std::vector<std::string>{"2 xConnectFailed connect"});
}

int ModeOf(const std::string& path) {
  struct stat st;
  // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type. A
  // failed stat gives -1, which equals no mode, so a missing file fails the comparison.
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The log is the owner's alone, its folder too, whatever the umask, and stays so when
// it is rotated away or replaced by a file with wider bits.
TEST_F(DebugLog, TheFileAndItsFolderAreOwnerOnlyAlsoAfterARotation) {
  // With this umask a file or folder made with the usual default bits would be readable by others,
  // so 0600 and 0700 can only come from the log itself. The umask belongs to the whole process and
  // is put back at the end.
  const mode_t oldMask = umask(022);
  SetDebugLevel(5);
  const std::string folder = fs::path(logPath_).parent_path().string();
  // Asking for the path creates the folder, which has to exist before its mode can be widened.
  ASSERT_EQ(std::string(GetMonitorLogPath().View()), logPath_);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);  // as an older version made it
  KD_LOG(5, "first");
  EXPECT_EQ(ModeOf(folder), 0700);
  EXPECT_EQ(ModeOf(logPath_), 0600);

  // The path is now free. The next line must open a new file there and not go on writing into the
  // renamed one, and the new file must get the narrow mode too.
  ASSERT_EQ(rename(logPath_.c_str(), (logPath_ + ".1").c_str()), 0);  // rotated away
  KD_LOG(5, "after the rotation");
  EXPECT_EQ(ModeOf(logPath_), 0600);
  EXPECT_NE(ReadFile(logPath_).find("after the rotation"), std::string::npos);

  ASSERT_EQ(chmod(logPath_.c_str(), 0644), 0);  // a rotation that made it readable to all
  KD_LOG(5, "later");
  EXPECT_EQ(ModeOf(logPath_), 0600);
  // Narrowing the mode of a file that already exists must neither lose the line nor write it
  // twice.
  EXPECT_EQ(Count(ReadFile(logPath_), "later"), 1);
  umask(oldMask);
}

TEST_F(DebugLog, CredentialsNeverReachTheLogInTheClear) {
  SetDebugLevel(5);
  KD_LOG(5, "GET /x?loginticket=T0PSECRET&y=1 Authorization: AWS key:SIGNATURE");
  const std::string text = ReadFile(logPath_);
  EXPECT_EQ(text.find("T0PSECRET"), std::string::npos);
  EXPECT_EQ(text.find("SIGNATURE"), std::string::npos);
  // Only the value is replaced: the name of the parameter and the parameter after it stay
  // readable.
  EXPECT_NE(text.find("loginticket=<redacted>&y=1"), std::string::npos) << text;
  // The sink must get the redacted text as well, so the redaction cannot be a step of the file
  // writing alone.
  EXPECT_EQ(events_.Lines()[0].find("SIGNATURE"), std::string::npos);
}

TEST_F(DebugLog, ConsoleForms) {
  testing::internal::CaptureStdout();
  ConsolePrintf("hello %d", 5);
  PrintException(kReportError, KD_EXCEPTION(xFileNotFound, "gone"), "while %s", "copying");
  const std::string out = testing::internal::GetCapturedStdout();
  // Four digits and the nine characters of "|hello 5" with its line break make 13. The size is
  // asserted first because the lines below index into the text.
  ASSERT_GE(out.size(), 13u);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[i]))) << out;
  EXPECT_EQ(out.substr(4, 9), "|hello 5\n");
  EXPECT_NE(out.find("\n--------EXCEPTION----------\nMessage: while copying\nError Details (Kestrel Disk Server "
                     "Edition 3.23.0.0 Linux)\n------------------------\nException Code: xFileNotFound (19)\n"),
            std::string::npos)
      << out;
  // PrintException also writes the exception to syslog, while ConsolePrintf adds nothing there.
  EXPECT_EQ(syslog_.Messages(), std::vector<std::string>{"xFileNotFound - gone\n"});
}

// A sink with a lock of its own, as the service's event queue has.
class QueueSink : public KestrelLogSink {
 public:
  void OnDebugPrint(const CStr& line) override {
    // Set before the lock is tried, so that the test can tell that a thread is inside the sink
    // while the lock is still taken.
    entered = true;
    // Waits at most 5 s for the queue lock (polled: timed locks confuse ThreadSanitizer).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!queueLock.try_lock()) {
      if (std::chrono::steady_clock::now() > deadline) {
        // Giving up with a flag turns a deadlock into a failed expectation instead of a test that
        // hangs.
        timedOut = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    recorded.OnDebugPrint(line);
    queueLock.unlock();
  }
  void OnException(int, const KDException&, const CStr&) override {}
  void OnClearException(int) override {}

  // Recursive, because the test thread logs while it holds this lock and may then come through
  // OnDebugPrint itself.
  std::recursive_mutex queueLock;
  std::atomic<bool> entered{false};
  std::atomic<bool> timedOut{false};
  RecordingEvents recorded;
};

// The log used to call its sink with the log mutex held: a thread in the sink waited for
// the queue lock while the thread holding that lock waited to log.
TEST_F(DebugLog, ASinkTakingItsOwnLockNeverDeadlocksWithAThreadThatHoldsItAndLogs) {
  QueueSink sink;
  SetApplicationEventsSink(&sink);
  // The order makes the conflict certain. This thread takes the queue lock first, the logger then
  // gets into the sink and waits for it, and only then does this thread log. Were the log mutex
  // held during the sink call, this thread would block until the logger's 5 s were over and
  // timedOut was set.
  std::unique_lock<std::recursive_mutex> held(sink.queueLock);
  GuardedThread logger([] { KD_LOG(1, "from the logger"); });
  ASSERT_TRUE(Eventually([&] { return sink.entered.load(); }));
  KD_LOG(1, "while holding the queue lock");
  // Must come before the join, or the logger would wait for a lock that this thread holds while
  // waiting for it.
  held.unlock();
  logger.join();
  // The sink is a local of this test, so the log has to let go of it before it is destroyed.
  SetApplicationEventsSink(&events_);
  EXPECT_FALSE(sink.timedOut.load());
  auto lines = sink.recorded.Lines();
  // Two threads deliver the lines and either may come first, so the order is taken out of the
  // comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"from the logger\n", "while holding the queue lock\n"}));
}

// A service reporter with a lock of its own (polled for at most 5 s, as QueueSink).
std::recursive_mutex g_reporterLock;
// Globals for the same reason as g_serviceReports, and atomic because the reporting thread sets
// them while the test thread reads them.
std::atomic<bool> g_reporterEntered{false};
std::atomic<bool> g_reporterTimedOut{false};

void LockingReporter(int, const KDException&, const CStr& message) {
  g_reporterEntered = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!g_reporterLock.try_lock()) {
    if (std::chrono::steady_clock::now() > deadline) {
      g_reporterTimedOut = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_serviceReports.emplace_back(message.c_str());
  g_reporterLock.unlock();
}

// The service reporter, like the sinks, is called once the log mutex is released: a
// thread in the reporter waiting for the host's lock never holds up a thread that holds
// that lock and logs.
TEST_F(DebugLog, AServiceReporterTakingItsOwnLockNeverDeadlocksWithAThreadThatHoldsItAndLogs) {
  g_serviceReports.clear();
  g_reporterEntered = false;
  g_reporterTimedOut = false;
  SetServiceExceptionReporter(LockingReporter);
  std::unique_lock<std::recursive_mutex> held(g_reporterLock);
  GuardedThread reporter([] { KD_REPORT(1, kReportError, KD_EXCEPTION(xConnectFailed), "from the reporter"); });
  // Only when the reporter is known to be waiting for its lock does the next KD_LOG prove
  // anything; logging earlier could slip through before the two threads meet.
  ASSERT_TRUE(Eventually([&] { return g_reporterEntered.load(); }));
  KD_LOG(1, "while holding the reporter's lock");
  held.unlock();
  reporter.join();
  SetServiceExceptionReporter(nullptr);
  EXPECT_FALSE(g_reporterTimedOut.load());
  EXPECT_EQ(g_serviceReports, std::vector<std::string>{"from the reporter"});
  // A report reaches the sinks as an exception and not as a line, so only the text of KD_LOG is
  // listed here.
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"while holding the reporter's lock\n"});
}

// A sink that logs (or encodes XML, which may report) while it holds its own lock.
class LoggingSink : public KestrelLogSink {
 public:
  void OnDebugPrint(const CStr& line) override {
    if (!lock_.try_lock()) {
      reentered = true;
      return;
    }
    lines.emplace_back(line.c_str());
    // "nested" does not begin with "outer", so the chain ends after one step.
    if (line.StartsWith("outer")) KD_LOG(1, "nested");
    lock_.unlock();
  }
  void OnException(int, const KDException&, const CStr& message) override {
    if (!lock_.try_lock()) {
      reentered = true;
      return;
    }
    lines.emplace_back(message.c_str());
    lock_.unlock();
  }
  void OnClearException(int) override {}

  std::vector<std::string> lines;
  bool reentered = false;

 private:
  std::mutex lock_;
};

// A line logged from within the sink has to wait until the running call has returned, and still
// comes before the report made next. Lines arrive with a line break, the report's message without
// one.
TEST_F(DebugLog, WhatASinkLogsReachesItAfterItReturns) {
  LoggingSink sink;
  SetApplicationEventsSink(&sink);
  KD_LOG(1, "outer");
  KD_REPORT(1, kReportInfo, KD_EXCEPTION(xFailed), "report");
  SetApplicationEventsSink(&events_);
  EXPECT_FALSE(sink.reentered);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"outer\n", "nested\n", "report"}));
}

TEST_F(DebugLog, EntriesFromManyThreadsNeverInterleave) {
  SetDebugLevel(5);
  constexpr int kThreads = 4, kLines = 100;
  std::vector<GuardedThread> threads;
  // The number is captured by value, as the loop changes t while the threads are already running.
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) {
        KD_LOG(5, "thread %d line %d %s", t, i, "0123456789012345678901234567890123456789");
        // True for i of 0, 25, 50 and 75, so each thread mixes four reports of several lines into
        // its hundred entries.
        if (i % 25 == 0) KD_REPORT(3, kReportInfo, KD_EXCEPTION(xFailed, "from %d", t), "report");
      }
    });
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(logPath_));
  std::string line;
  int lines = 0;
  const std::string tail = " 0123456789012345678901234567890123456789";
  while (std::getline(in, line))
    if (line.find(" thread ") != std::string::npos) {
      EXPECT_TRUE(StartsWithClock(line)) << line;
      // The text must follow right after the ten characters of the clock. Together with the
      // unbroken tail this shows that the entry is whole from end to end.
      EXPECT_EQ(line.compare(10, 7, "thread "), 0) << line;
      EXPECT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) << line;
      // The message has no colon of its own, so one after the first ten characters would be the
      // clock of another entry written into this one.
      EXPECT_EQ(line.find(':', 10), std::string::npos) << line;
      lines++;
    }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(syslog_.Messages().size(), size_t(kThreads * 4));
}

}  // namespace

// A thread acting with a user's filesystem ids on that user's files still writes the
// service's own log, as the service, and leaves the file the service's.
TEST_F(DebugLog, ALineLoggedWhileActingAsAnotherUserReachesTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SetDebugLevel(5);
  // Creates the file under the service's own ids before the identity changes.
  KD_LOG(5, "as the service");
  {
    ScopedFsIdentity asUser(64123, 64123);
    ASSERT_TRUE(asUser.Active());
    KD_LOG(5, "as a user");
    // The log has to switch ids to write the file, and must hand the thread back with the user's
    // ids still in force.
    EXPECT_EQ(CurrentFsUid(), 64123u);
  }
  // Read after the block, when the thread has its own ids again, since the file is open to its
  // owner only.
  const std::string text = ReadFile(logPath_);
  EXPECT_NE(text.find("as a user\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(logPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}
