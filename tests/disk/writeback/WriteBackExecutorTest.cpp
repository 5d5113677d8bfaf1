// kd-test-labels: threads
// The thread of the write-back queue: retries and giving up, the archive of failed
// uploads, waits while offline, ClearQueue and Shutdown during such a wait (also one on
// the queue's own pauses, which they end at once) or an upload.
// On the plain test format in memory, storage failures scripted on the recording disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelUTF8.h"
#include "net/http/KestrelHTTP.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDir.h"

namespace {

using Texts = std::vector<std::string>;

KDException ServerError() { return MemoryStorageRequest::HTTPError(500); }
// A refusal that does not pass by itself (403 without a skewed clock): counted.
KDException Refusal() { return MemoryStorageRequest::HTTPError(403); }
KDException NetworkError() { return KDException(xConnectFailed); }

class WriteBackExecutorTest : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    StartQueue();
  }

  int Pauses(int ms) {
    const std::vector<int> sleeps = Sleeps();
    return int(std::count(sleeps.begin(), sleeps.end(), ms));
  }
  // The storage stand-in of the online check answers so, and the disk's checker knows.
  void GoOffline() {
    check_->Answer("down");
    online_.SetOffline();
  }
  void GoOnline() {
    check_->Answer("OK");
    EXPECT_TRUE(online_.IsOnline(false));
  }
  bool Logged(const std::string& text) {
    for (const std::string& line : events_.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  int QueuedRows() { return std::stoi(Rows("select count(*) from queuedoperations")[0]); }
  int CopyRows() { return std::stoi(Rows("select count(*) from cacheentries where type = 3")[0]); }
};

// retryCount 6 and storage refusing every time: 7 attempts, the pause after each twice
// the one before (2 s first), 6 retry warnings, one error; the copy lands in
// FailedUploads as FAILED<time>-<leaf>, and the next operation runs.
TEST_F(WriteBackExecutorTest, AnUploadFailingEveryTimeIsGivenUpAndItsCopyArchived) {
  Hold(true);
  const std::string bytes = TestBytes(5000);
  Write("/docs/report.txt", bytes);
  Write("/next", "next");
  Disk().Fail("WriteFile", Refusal(), 7);
  const int64_t before = GetCurrentTime();
  Hold(false);
  ASSERT_TRUE(Drained());
  const int64_t after = GetCurrentTime();

  Texts expected(7, "WriteFile /docs/report.txt");
  expected.push_back("WriteFile /next");
  EXPECT_EQ(Disk().CallTexts(false), expected);
  for (int i = 0; i < 7; i++) EXPECT_EQ(Pauses(KestrelDiskAsync::kRetryPauseMs << i), 1) << i;
  const auto retries = ReportsOf(kReportWarning, "Background Operation Retry: ");
  ASSERT_EQ(retries.size(), 6u);
  EXPECT_EQ(retries[0].message, "Background Operation Retry: Upload /docs/report.txt");
  EXPECT_EQ(retries[0].code, xHTTPBadResult);
  const auto failed = ReportsOf(kReportError);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "Background Operation Failed: Upload /docs/report.txt");
  EXPECT_NE(failed[0].activityId, 0);
  EXPECT_EQ(failed[0].activityId, retries[0].activityId);  // one report key per operation
  const std::vector<int> cleared = events_.Cleared();
  EXPECT_EQ(std::count(cleared.begin(), cleared.end(), failed[0].activityId), 0);

  const Texts archived = FilesIn(FailedFolder());
  ASSERT_EQ(archived.size(), 1u);
  const std::string& name = archived[0];
  ASSERT_EQ(name.rfind("FAILED", 0), 0u);
  const size_t dash = name.find('-');
  ASSERT_NE(dash, std::string::npos);
  const long long time = std::stoll(name.substr(6, dash - 6));
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  EXPECT_EQ(name.substr(dash), "-report.txt");
  EXPECT_EQ(ReadWholeFile(FailedFolder() + name), bytes);
  const auto info = ReportsOf(kReportInfo, "A copy of the file was archived to ");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "A copy of the file was archived to \"" + FailedFolder() + name + "\"");
  EXPECT_EQ(info[0].code, xFileWriteFailed);

  EXPECT_FALSE(IsStored("/docs/report.txt"));
  EXPECT_EQ(Stored("/next"), "next");
  EXPECT_EQ(QueuedRows(), 0);
  EXPECT_EQ(CopyRows(), 0);
}

// 5 failures, one while offline (the count starts again), 6 more and then success: the
// file is uploaded, and the warnings of the operation are cleared.
TEST_F(WriteBackExecutorTest, AFailureWhileOfflineStartsTheCountAgain) {
  Hold(true);
  Write("/f", "contents");
  Disk().Fail("WriteFile", Refusal(), 5);
  Disk().Fail("WriteFile", NetworkError(), 1, false, [&] { GoOffline(); });
  Disk().Fail("WriteFile", Refusal(), 6);
  sleepHook_ = [&](int ms) {
    if (ms == KestrelDiskAsync::kOfflinePollMs && !online_.IsOnlineFlag()) GoOnline();
  };
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().Count("WriteFile"), 13);
  EXPECT_EQ(Stored("/f"), "contents");
  // The upload's line in the daily activity log, written by the disk once it went through.
  const auto lines = manager_->Log().LinesOfType(OperationType::Write);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].runID, 0);
  EXPECT_EQ(lines[0].path, "/f");
  EXPECT_EQ(lines[0].result, "OK");
  EXPECT_GE(Pauses(KestrelDiskAsync::kOfflinePollMs), 1);
  const auto retries = ReportsOf(kReportWarning, "Background Operation Retry: ");
  EXPECT_EQ(retries.size(), 11u);
  EXPECT_TRUE(ReportsOf(kReportError).empty());
  EXPECT_TRUE(FilesIn(FailedFolder()).empty());
  const std::vector<int> cleared = events_.Cleared();
  ASSERT_FALSE(retries.empty());
  EXPECT_EQ(std::count(cleared.begin(), cleared.end(), retries[0].activityId), 1);
}

// A refusal that may pass (the storage failing, a dropped connection while the computer
// is online) is never given up, however often it comes: the operation stays queued,
// each failure shown as a retry with a pause twice the last (at most 5 minutes), and
// goes through once the storage takes it; a copy and a move likewise.
TEST_F(WriteBackExecutorTest, RefusalsThatMayPassAreRetriedUntilTheStorageTakesThem) {
  Hold(true);
  Write("/busy.txt", "kept until stored");
  Disk().Fail("WriteFile", ServerError(), 15);
  Disk().Fail("WriteFile", NetworkError(), 3);
  Disk().Fail("WriteFile", MemoryStorageRequest::HTTPError(503), 2);
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().Count("WriteFile"), 21);
  EXPECT_EQ(Stored("/busy.txt"), "kept until stored");
  EXPECT_EQ(ReportsOf(kReportWarning, "Background Operation Retry: ").size(), 20u);
  EXPECT_TRUE(ReportsOf(kReportError).empty());
  EXPECT_TRUE(FilesIn(FailedFolder()).empty());
  EXPECT_EQ(Pauses(KestrelDiskAsync::kLongestRetryPauseMs), 12);  // 2, 4, ... 256 s, then 300 s
  EXPECT_EQ(KestrelDiskAsync::RetryPause(100), KestrelDiskAsync::kLongestRetryPauseMs);

  Disk().ClearCalls();
  Hold(true);
  Queue().CopyMovePath("/busy.txt", "/copy.txt", false, false, false, 0);
  Queue().CopyMovePath("/busy.txt", "/moved.txt", false, true, false, 0);
  Disk().Fail("CopyPath", ServerError(), 10);
  Disk().Fail("MovePath", NetworkError(), 10);
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().Count("CopyPath"), 11);
  EXPECT_EQ(Disk().Count("MovePath"), 11);
  EXPECT_EQ(Stored("/copy.txt"), "kept until stored");
  EXPECT_EQ(Stored("/moved.txt"), "kept until stored");
  EXPECT_FALSE(IsStored("/busy.txt"));
  EXPECT_TRUE(ReportsOf(kReportError).empty());
}

// A copy the storage refuses for good is kept from its source's bytes in FailedUploads
// and reported there, so a delete of the source queued behind it leaves the answered
// copy on this computer.
TEST_F(WriteBackExecutorTest, AGivenUpCopyIsKeptOnThisComputer) {
  Store("/src.txt", "copied bytes");
  Hold(true);
  Queue().CopyMovePath("/src.txt", "/dst.txt", false, false, false, 0);
  Queue().DeletePath("/src.txt", 0, nullptr);
  Disk().Fail("CopyPath", Refusal(), 7);
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_FALSE(IsStored("/src.txt"));
  EXPECT_FALSE(IsStored("/dst.txt"));
  ASSERT_EQ(ReportsOf(kReportError, "Background Operation Failed: ").size(), 1u);
  const Texts kept = FilesIn(FailedFolder());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].substr(kept[0].find('-')), "-dst.txt");
  EXPECT_EQ(ReadWholeFile(FailedFolder() + kept[0]), "copied bytes");
  const auto info = ReportsOf(kReportInfo, "A copy of the file was archived to ");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "A copy of the file was archived to \"" + FailedFolder() + kept[0] + "\"");
}

// Which refusals may pass by themselves (retried until the storage takes the operation)
// and which do not (given up after the retry count): by HTTP status, the storage's own
// error code, and the transport failures as the HTTP client raises them.
TEST(RefusalMayPass, ByStatusServerCodeAndTransportFailure) {
  const auto status = [](int code, const char* serverCode = "") {
    KDException e = MemoryStorageRequest::HTTPError(code);
    e.serverCode = serverCode;
    return e;
  };
  const auto wrapped = [](const KDException& inner) {
    return KDException(xFailed, "x.cpp", 1, "", "xFailed", &inner, "wrapped");
  };
  const struct {
    const char* name;
    KDException e;
    bool mayPass;
  } cases[] = {
      {"400", status(400), false},
      {"401", status(401), false},
      {"403", status(403), false},
      {"404", status(404), false},
      {"409", status(409), false},
      {"413", status(413), false},
      {"408", status(408), true},
      {"429", status(429), true},
      {"500", status(500), true},
      {"501", status(501), false},
      {"502", status(502), true},
      {"503", status(503), true},
      {"504", status(504), true},
      {"505", status(505), false},
      {"507", status(507), true},
      {"403 RequestTimeTooSkewed", status(403, "RequestTimeTooSkewed"), true},
      {"400 RequestTimeout", status(400, "RequestTimeout"), true},
      {"503 SlowDown", status(503, "SlowDown"), true},
      {"501 NotImplemented", status(501, "NotImplemented"), false},
      {"400 NotImplemented", status(400, "NotImplemented"), false},
      {"501 inside another failure", wrapped(status(501)), false},
      {"503 inside another failure", wrapped(status(503)), true},
      {"a time-out", KD_EXCEPTION(xSocketTimeout, "HTTP connection timed out: x"), true},
      {"a refused connection", KD_EXCEPTION(xConnectFailed, "HTTP connection failed: x"), true},
      {"a reset while receiving", KD_EXCEPTION(xRecvDisconnected, "HTTP receive disconnected: x"), true},
      {"a reset while sending", KD_EXCEPTION(xSendDisconnected, "HTTP send disconnected: x"), true},
      {"a cut handshake", KD_EXCEPTION(xSSLConnectFailed, "HTTPS connection failed: x"), true},
      {"a name that does not resolve", KD_EXCEPTION(xDNSLookupFailed, "DNS lookup failed: x"), false},
      {"a certificate that does not verify",
       KD_EXCEPTION(xSSLConnectFailed, "%s: SSL certificate problem [h]", kCertificateRefusedText), false},
      {"a certificate inside another failure",
       wrapped(KD_EXCEPTION(xSSLConnectFailed, "%s: x", kCertificateRefusedText)), false},
      {"a missing file", KD_EXCEPTION(xFileNotFound, "x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(KestrelDiskAsync::RefusalMayPass(c.e), c.mayPass) << c.name;
}

// The same kinds through the thread (retryCount 2): a refusal that may pass, however
// often, is retried until the write is stored; a permanent one is given up after three
// attempts with the copy kept and an error shown, and the next write runs. A name that
// does not resolve counts, though the failure marks the computer offline, as long as a
// fresh probe finds it online.
TEST_F(WriteBackExecutorTest, EachRefusalOfAWriteEndsAsItsKindSays) {
  config_->retryCount.Set(2);
  const struct {
    const char* name;
    KDException failure;
    int times;
    bool marksOffline;
    bool permanent;
  } cases[] = {
      {"501", MemoryStorageRequest::HTTPError(501), 3, false, true},
      {"505", MemoryStorageRequest::HTTPError(505), 3, false, true},
      {"403", Refusal(), 3, false, true},
      {"a name that does not resolve", KD_EXCEPTION(xDNSLookupFailed, "DNS lookup failed: x"), 3, true, true},
      {"a certificate that does not verify", KD_EXCEPTION(xSSLConnectFailed, "%s: x", kCertificateRefusedText), 3,
       false, true},
      {"503", MemoryStorageRequest::HTTPError(503), 8, false, false},
      {"429", MemoryStorageRequest::HTTPError(429), 8, false, false},
      {"408", MemoryStorageRequest::HTTPError(408), 8, false, false},
      {"a time-out", KDException(xSocketTimeout), 8, true, false},
      {"a dropped connection", KDException(xRecvDisconnected), 8, true, false},
  };
  // A permanent refusal fails as often as there are attempts: were there a fourth, the
  // write would be stored.
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++serial);
    const std::string path = "/kinds/file" + n;
    Hold(true);
    Write(path, "bytes " + n);
    Write("/kinds/next" + n, "next " + n);
    Disk().ClearCalls();
    // The HTTP client marks the computer offline at a transport failure; the check's
    // stand-in still answers.
    const bool marksOffline = c.marksOffline;
    Disk().Fail("WriteFile", c.failure, c.times, false, [this, marksOffline] {
      if (marksOffline) online_.SetOffline();
    });
    const size_t errors = ReportsOf(kReportError).size();
    const size_t kept = FilesIn(FailedFolder()).size();
    Hold(false);
    ASSERT_TRUE(Drained());
    Disk().ClearScript();
    EXPECT_EQ(Stored("/kinds/next" + n), "next " + n);
    const std::vector<std::string> calls = Disk().CallTexts(false);
    const int attempts = int(std::count(calls.begin(), calls.end(), "WriteFile " + path));
    if (c.permanent) {
      EXPECT_EQ(attempts, 3);
      EXPECT_FALSE(IsStored(path));
      EXPECT_EQ(ReportsOf(kReportError).size(), errors + 1);
      EXPECT_EQ(FilesIn(FailedFolder()).size(), kept + 1);
    } else {
      EXPECT_EQ(attempts, c.times + 1);
      EXPECT_EQ(Stored(path), "bytes " + n);
      EXPECT_EQ(ReportsOf(kReportError).size(), errors);
      EXPECT_EQ(FilesIn(FailedFolder()).size(), kept);
    }
  }
}

// An upload that reached storage before a later step failed counts as an attempt: it is
// given up after the retries instead of uploading again forever.
TEST_F(WriteBackExecutorTest, AnAttemptWhoseBytesWentThroughIsCounted) {
  Hold(true);
  Write("/landed", "bytes");
  Disk().Fail("WriteFile", Refusal(), 100, true);
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().Count("WriteFile"), 7);
  EXPECT_EQ(ReportsOf(kReportWarning, "Background Operation Retry: ").size(), 6u);
  EXPECT_EQ(ReportsOf(kReportError, "Background Operation Failed: ").size(), 1u);
  EXPECT_EQ(FilesIn(FailedFolder()).size(), 1u);
  Disk().ClearScript();
}

// An unrecoverable failure ends the retries at once; the retry limit is read at each
// failure.
TEST_F(WriteBackExecutorTest, UnrecoverableFailuresAndTheRetryLimit) {
  Hold(true);
  Write("/key", "k");
  Disk().Fail("WriteFile", KDException(xUnknownEncryptionKey), 1);
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().Count("WriteFile"), 1);
  EXPECT_TRUE(ReportsOf(kReportWarning).empty());

  config_->retryCount.Set(0);
  Disk().ClearCalls();
  Disk().Fail("CreateDirectory", Refusal(), 1);
  Queue().CreateDirectory("/d", 0);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().Count("CreateDirectory"), 1);
  EXPECT_EQ(ReportsOf(kReportError).size(), 2u);
  EXPECT_TRUE(FilesIn(FailedFolder()).size() == 1u);  // only the write had a copy to keep
}

// Archived copies never replace one another, names keep within 255 bytes on a whole
// character and keep the extension; when the archive cannot take the copy, it stays in
// the cache with its row.
TEST_F(WriteBackExecutorTest, ArchivedCopiesNeverReplaceOneAnother) {
  std::string leaf;
  for (int i = 0; i < 125; i++) leaf += "\xC3\xA9";  // é
  leaf += ".txt";
  Hold(true);
  Write("/one/" + leaf, "first");
  Write("/two/" + leaf, "second");
  Disk().Fail("WriteFile", Refusal(), 14);
  Hold(false);
  ASSERT_TRUE(Drained());
  const Texts archived = FilesIn(FailedFolder());
  ASSERT_EQ(archived.size(), 2u);
  Texts contents;
  for (const std::string& name : archived) {
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(IsValidUTF8(name.c_str())) << name;
    EXPECT_EQ(name.substr(name.size() - 6), "\xC3\xA9.txt");
    contents.push_back(ReadWholeFile(FailedFolder() + name));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (Texts{"first", "second"}));

  // A file in the archive's place: the copy cannot go there and stays.
  TempDir keep;
  std::filesystem::rename(FailedFolder(), keep.File("moved"));
  WriteWholeFile(settings_->CacheFolder() + "/FailedUploads", "not a folder");
  Disk().Fail("WriteFile", Refusal(), 7);
  Write("/three", "third");
  ASSERT_TRUE(Drained());
  EXPECT_EQ(ReportsOf(kReportWarning, "Failed to remove cached file for failed upload (").size(), 1u);
  EXPECT_EQ(QueuedRows(), 0);
  EXPECT_EQ(CopyRows(), 1);
  EXPECT_EQ(Rows("select count(*) from cacheentries where type = 3 and size = 5"), (Texts{"1"}));
  Write("/four", "fourth");
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Stored("/four"), "fourth");
}

// Offline, the thread waits without attempts or messages, and uploads once the check
// answers again; ClearQueue ends the wait and drops the operation, Shutdown ends it and
// keeps it for the next start.
TEST_F(WriteBackExecutorTest, OfflineTheQueueWaitsAndClearOrShutdownEndTheWait) {
  SetDebugLevel(5);
  GoOffline();
  Write("/waits", "w");
  ASSERT_TRUE(Eventually([&] { return Pauses(KestrelDiskAsync::kOfflinePollMs) >= 3; }));
  EXPECT_EQ(Disk().Count("WriteFile"), 0);
  GoOnline();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().CallTexts(false), (Texts{"WriteFile /waits"}));
  EXPECT_TRUE(ReportsOf(kReportWarning).empty());
  EXPECT_TRUE(ReportsOf(kReportError).empty());

  Disk().ClearCalls();
  GoOffline();
  const int pauses = Pauses(KestrelDiskAsync::kOfflinePollMs);
  Write("/cleared", "c");
  ASSERT_TRUE(Eventually([&] { return Pauses(KestrelDiskAsync::kOfflinePollMs) >= pauses + 2; }));
  Queue().ClearQueue();
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Logged("Queued Operation Aborted Upload - /cleared"));
  EXPECT_TRUE(Logged("Queued operation aborted: Shutdown or clear while offline.."));
  EXPECT_EQ(QueuedRows(), 0);
  EXPECT_EQ(CopyRows(), 0);

  Write("/kept", "k");
  ASSERT_TRUE(Eventually([&] { return Logged("EQO: Write:1 - /kept"); }));
  StopQueue();
  EXPECT_EQ(Rows("select path from queuedoperations"), (Texts{"/kept"}));
  EXPECT_EQ(CopyRows(), 1);
  EXPECT_EQ(Disk().CallTexts(false), Texts{});
  EXPECT_TRUE(ReportsOf(kReportWarning).empty());
  EXPECT_TRUE(ReportsOf(kReportError).empty());

  GoOnline();
  StartQueue();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().CallTexts(false), (Texts{"WriteFile /kept"}));
  EXPECT_EQ(Stored("/kept"), "k");
}

// The queue's own pauses on a clock that never moves: only a clear or a stop can end the
// wait for the network, and each does at once, still offline.
TEST_F(WriteBackExecutorTest, ClearOrShutdownEndTheQueuesOwnOfflineWaitAtOnce) {
  SetDebugLevel(5);
  StopQueue();
  ManualClock clock;
  fastSleeper_ = false;
  StartQueue();
  GoOffline();
  Write("/cleared", "c");
  ASSERT_TRUE(Eventually([&] { return Logged("EQO: Write:1 - /cleared"); }));
  Queue().ClearQueue();
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Logged("Queued operation aborted: Shutdown or clear while offline.."));
  EXPECT_EQ(QueuedRows(), 0);

  Write("/kept", "k");
  ASSERT_TRUE(Eventually([&] { return Logged("EQO: Write:1 - /kept"); }));
  StopQueue();
  EXPECT_EQ(Rows("select path from queuedoperations"), (Texts{"/kept"}));
  EXPECT_EQ(Disk().CallTexts(false), Texts{});
  EXPECT_EQ(clock.Elapsed(), 0);
  EXPECT_FALSE(online_.IsOnlineFlag());
  // Nothing may wait on the clock once it is gone.
  StopAll();
  online_.Stop();
}

// Shutdown during an upload cancels it; the write stays queued with its copy and is
// uploaded after the next start.
TEST_F(WriteBackExecutorTest, ShutdownDuringAnUploadKeepsTheWrite) {
  std::atomic<bool> inUpload{false};
  KestrelDiskAsync* queue = &Queue();
  extraHook_ = [&](KestrelDiskAsync::TestPoint point, const char*) {
    if (point != KestrelDiskAsync::TestPoint::kMidUpload || inUpload.exchange(true)) return;
    while (!queue->StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const std::string bytes = TestBytes(300000);
  Write("/big", bytes);
  ASSERT_TRUE(Eventually([&] { return inUpload.load(); }));
  StopQueue();
  EXPECT_EQ(Rows("select path, filesize from queuedoperations"), (Texts{"/big|300000"}));
  EXPECT_EQ(CopyRows(), 1);
  EXPECT_FALSE(IsStored("/big"));
  EXPECT_TRUE(ReportsOf(kReportWarning).empty());

  extraHook_ = nullptr;
  StartQueue();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Stored("/big"), bytes);
  EXPECT_EQ(Disk().Count("WriteFile"), 2);
  EXPECT_EQ(CopyRows(), 0);
  EXPECT_TRUE(ReportsOf(kReportError).empty());
}

// A cache database found damaged while the disk starts (before its queue does): the
// operations its queue table still yields are stored again in the new database and
// carried out.
TEST_F(WriteBackExecutorTest, QueuedOperationsOutliveADamagedCacheDatabase) {
  Hold(true);
  Queue().CreateDirectory("/d1", 0);
  Queue().ArchiveCleanup(5);
  Queue().CreateDirectory("/d2", 0);
  const Texts pages =
      Rows("select rootpage from sqlite_master where name in ('cacheentries', 'cacheentries_path') order by name;");
  ASSERT_EQ(pages.size(), 2u);
  StopAll();
  const std::string db = CacheFolder() + "cache.db";
  for (const std::string& page : pages) OverwriteFileBytes(db, (std::stol(page) - 1) * 4096, std::string(4096, '\xff'));

  StartQueue();
  EXPECT_TRUE(std::filesystem::exists(db + ".corrupt"));
  EXPECT_EQ(QueuedTexts(), (Texts{"CreateDir /d1", "ArchiveCleanup 5", "CreateDir /d2"}));
  EXPECT_EQ(QueuedRows(), 3);
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().CallTexts(false), (Texts{"CreateDirectory /d1", "ArchiveCleanup 5", "CreateDirectory /d2"}));
}

}  // namespace
