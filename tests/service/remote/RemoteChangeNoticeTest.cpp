// Change notices: their exact text, what a received notice must be to be read, the
// proxy's queueing of received notices and of connectivity changes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/bucket/BucketManager.h"
#include "service/remote/BucketFileChangesProxy.h"
#include "service/remote/RemoteChangeQueue.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TestRoot.h"

namespace {

using Words = std::vector<std::string>;

// Copies to standard strings, so that a result can be compared with the expected Words directly.
Words Texts(const std::vector<CStr>& paths) {
  Words out;
  for (const CStr& p : paths) out.emplace_back(p.c_str());
  return out;
}

// ManyPaths(2) gives "<paths channel='c'><path>/p0</path><path>/p1</path></paths>". The paths are
// all acceptable and different, so a refusal can only be due to their number.
std::string ManyPaths(int n) {
  std::string text = "<paths channel='c'>";
  for (int i = 0; i < n; i++) text += "<path>/p" + std::to_string(i) + "</path>";
  return text + "</paths>";
}

TEST(RemoteChangeNoticeTest, TheNoticeIsWrittenExactlyAndLeavesOutArchivedVersions) {
  struct Case {
    const char* channel;
    Words paths;
    const char* expected;
  };
  // The channel stands between apostrophes, so an apostrophe inside it has to be escaped as much
  // as one in a path. Archived paths are dropped without disturbing the order of the rest, and
  // when nothing is left the element is still written, just without children. The empty path
  // becomes "/", which the reading side accepts, whereas it refuses an empty one.
  const Case cases[] = {
      {"fchg-0a1b",
       {"/Docs", "/Docs/sub"},
       "<paths channel='fchg-0a1b'><path>/Docs</path><path>/Docs/sub</path></paths>"},
      {"fchg-0a1b",
       {"/a&b", "/<x>", "/it's \"q\""},
       "<paths channel='fchg-0a1b'><path>/a&amp;b</path><path>/&lt;x&gt;</path><path>/it&apos;s "
       "&quot;q&quot;</path></paths>"},
      {"fchg-0a1b",
       {"/~VersionArchive/Docs", "/Docs", "/~VersionArchive"},
       "<paths channel='fchg-0a1b'><path>/Docs</path></paths>"},
      {"fchg-0a1b", {"/~VersionArchive/Docs/a"}, "<paths channel='fchg-0a1b'></paths>"},
      // The root, as the directory cache names it.
      {"fchg-0a1b", {"", "/Docs"}, "<paths channel='fchg-0a1b'><path>/</path><path>/Docs</path></paths>"},
      {"it's", {}, "<paths channel='it&apos;s'></paths>"},
  };
  for (const Case& c : cases) {
    KestrelStringArray paths;
    for (const std::string& p : c.paths) paths.Add(p.c_str());
    EXPECT_EQ(std::string(BuildFileChangeNotice(c.channel, paths).c_str()), c.expected);
  }
}

TEST(RemoteChangeNoticeTest, AReceivedNoticeIsReadOnlyWhenEveryPathIsAcceptable) {
  struct Case {
    const char* what;
    std::string message;
    NoticeParse expected;
    Words paths;
  };
  // Each entity repeats the one before it ten times: a is 10 characters, b 100, and so on up to f
  // with 1,000,000. The eight uses of f would make a path of 8,000,001 characters out of a message
  // of a few hundred bytes, so a check of the message's size alone would not stop it.
  const std::string bomb =
      "<?xml version='1.0'?><!DOCTYPE p [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
      "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>]>"
      "<paths channel='c'><path>/&f;&f;&f;&f;&f;&f;&f;&f;</path></paths>";
  // kNotXML is for text that does not parse, kRefused for a message that is turned down because of
  // its size, its entities or one of its paths. One bad path refuses the whole notice: "/a"
  // followed by "a/b" yields nothing, not "/a". Element names are not looked at, so "<dir>" counts
  // as a path as well.
  const Case cases[] = {
      {"two paths",
       "<paths channel='c'><path>/Docs</path><path>/Docs/a b</path></paths>",
       NoticeParse::kRead,
       {"/Docs", "/Docs/a b"}},
      {"other child names", "<PATHS CHANNEL='c'><dir>/a</dir><x>/b/</x></PATHS>", NoticeParse::kRead, {"/a", "/b/"}},
      {"no path element", "<paths channel='c'></paths>", NoticeParse::kRead, {}},
      {"the disk's root", "<paths channel='c'><path>/</path></paths>", NoticeParse::kRead, {"/"}},
      {"escaped text", "<paths channel='c'><path>/a&amp;b</path></paths>", NoticeParse::kRead, {"/a&b"}},
      {"the limit of paths", ManyPaths(1000), NoticeParse::kRead, {}},
      {"not XML", "hello", NoticeParse::kNotXML, {}},
      {"from the gateway", "\nhello", NoticeParse::kNotXML, {}},
      {"unclosed", "<paths><path>/a</path>", NoticeParse::kNotXML, {}},
      {"a relative path", "<paths><path>/a</path><path>a/b</path></paths>", NoticeParse::kRefused, {}},
      {"an empty path", "<paths><path></path></paths>", NoticeParse::kRefused, {}},
      {"a climbing path", "<paths><path>/a/../../etc</path></paths>", NoticeParse::kRefused, {}},
      {"a dot component", "<paths><path>/a/./b</path></paths>", NoticeParse::kRefused, {}},
      {"an empty component", "<paths><path>/a//b</path></paths>", NoticeParse::kRefused, {}},
      {"only dots", "<paths><path>/..</path></paths>", NoticeParse::kRefused, {}},
      {"a path too long", "<paths><path>/" + std::string(5000, 'a') + "</path></paths>", NoticeParse::kRefused, {}},
      {"10,000 paths", ManyPaths(10000), NoticeParse::kRefused, {}},
      {"too many bytes", "<paths><path>/a</path>" + std::string(1100000, ' ') + "</paths>", NoticeParse::kRefused, {}},
      {"an entity bomb", bomb, NoticeParse::kRefused, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CStr> paths;
    CStr reason;
    // The view carries the length along. The list and the reason are new for each case, so nothing
    // left by an earlier one can hide a result.
    const NoticeParse result = ParseFileChangeNotice(CStr(std::string_view(c.message)), paths, reason);
    EXPECT_EQ(int(result), int(c.expected)) << reason.c_str();
    // A caller must never find a partial list after a refusal, even if good paths came before the
    // bad one.
    if (c.expected != NoticeParse::kRead) {
      EXPECT_TRUE(paths.empty());
    }
    // An empty expected list is not compared. The row with 1,000 paths relies on this, as it
    // checks only that the notice is read.
    if (!c.paths.empty()) {
      EXPECT_EQ(Texts(paths), c.paths);
    }
  }
}

TEST(RemoteChangeNoticeTest, PathsFromOutsideMustBeAbsoluteUTF8WithoutNulOrDots) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The limit of 4096 counts bytes with the leading '/': 1 + 4095 is just accepted, 1 + 4096 is
  // not. One closing '/' is fine, but "//" has an empty component. In "/a\xC3(" the first byte of
  // a two-byte character is followed by one that can't continue it. The NUL case needs its
  // explicit length of 4, or the string would end at "/a", which is acceptable.
  const Case cases[] = {
      {"/a", true},
      {"/a/b.txt", true},
      {"/a/", true},
      {"/", true},
      {"/\xC3\xA9t\xC3\xA9", true},
      {"", false},
      {"a", false},
      {"//", false},
      {"/a\xC3(", false},
      {std::string("/a\0b", 4), false},
      {"/.", false},
      {"/a/..", false},
      {"/a//b", false},
      {"/" + std::string(4095, 'x'), true},
      {"/" + std::string(4096, 'x'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAcceptableNoticePath(CStr(std::string_view(c.path)), 4096), c.ok) << c.path;
}

// What Drain asked of the disk manager.
class RecordingHost : public IRemoteChangeHost {
 public:
  // Finding no disk makes each posted change end in the "bucket not found" log line, which the
  // queueing test counts on.
  BucketManager* FindBucketManager(int bucketID) override {
    calls.push_back("find " + std::to_string(bucketID));
    return nullptr;
  }
  // The visitor is not called, only the request is noted. Cancelling and resyncing both show up as
  // "each", so a test has to tell them apart by when they happen.
  void ForEachBucketManager(const std::function<void(BucketManager&)>&) override { calls.push_back("each"); }
  Words calls;
};

// Lets the proxy's loop make one pass per Step.
class SteppingSleeper {
 public:
  // Runs on the proxy's thread. It announces its arrival by raising entered_, then parks until a
  // permit or the release comes, and uses up one permit per call. Both sides wait on the same
  // condition variable, hence notify_all.
  void Sleep() {
    std::unique_lock<std::mutex> lock(lock_);
    entered_++;
    changed_.notify_all();
    changed_.wait(lock, [&] { return allowed_ > 0 || released_; });
    if (allowed_ > 0) allowed_--;
  }
  // Lets one pass run and waits until the loop sleeps again.
  bool Step() {
    // The loop must already be parked. If it sleeps for the third time, entered_ is 3 and the
    // target 4, which is reached only after a whole pass has run. Called before the first sleep,
    // the target would be 1 and Step would return with no pass made, so tests call AwaitFirst
    // first. False means that ten seconds went by.
    std::unique_lock<std::mutex> lock(lock_);
    const int target = entered_ + 1;
    allowed_++;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= target; });
  }
  bool AwaitFirst() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= 1; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    // Stays set, so later sleeps return at once too and the loop is not parked again while it is
    // being ended.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int entered_ = 0;
  int allowed_ = 0;
  bool released_ = false;
};

class BucketFileChangesProxyTest : public RecordingLogTest {
 protected:
  static void SetUpTestSuite() { check_ = std::make_unique<HttpStandin>(); }
  static void TearDownTestSuite() { check_.reset(); }
  void SetUp() override {
    RecordingLogTest::SetUp();
    config_.bucketID.value = 7;
    config_.bucketName.value = "kd2-shared";
    config_.accessKey.value = "AKEY";
    check_->SetCheckAnswer("OK");
    UseOnlineCheckHost(check_->BaseURL());
    proxy_ = std::make_unique<BucketFileChangesProxy>(&queue_, &online_);
    // Kept apart from proxy_ because unique_ptr::reset clears its pointer before it deletes the
    // object: a leave sent during destruction would otherwise be compared with null.
    proxyObserver_ = proxy_.get();
    proxy_->SetSleeper([this](int milliseconds) {
      // Noted before the sleeper takes its mutex, so a test that has come back from AwaitFirst or
      // Step can read the list without a data race.
      sleeps_.push_back(milliseconds);
      sleeper_.Sleep();
    });
    proxy_->SetSubscriber([this](IPingwellObserver* observer, const CStr& channel, bool join) {
      EXPECT_EQ(observer, proxyObserver_);
      subscriptions_.push_back((join ? "join " : "leave ") + std::string(channel.c_str()));
    });
  }
  void TearDown() override {
    // The loop may be parked in the sleeper, where only a permit or this release wakes it, so it
    // has to be let go before the proxy is destroyed.
    sleeper_.Release();
    proxy_.reset();
    RecordingLogTest::TearDown();
  }
  // Keeps only the lines about notices and cuts their line ends: for "abc\n" the last other
  // character is at 2, so 3 characters remain.
  Words NoticeLines() {
    Words out;
    for (const std::string& line : events_.Lines())
      if (line.find("notification") != std::string::npos)
        out.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
    return out;
  }

  static inline std::unique_ptr<HttpStandin> check_;
  TestRoot root_;
  KestrelOnlineCheck online_;
  BucketConfig config_;
  BucketManager bucket_{&config_, nullptr};
  RemoteChangeQueue queue_;
  SteppingSleeper sleeper_;
  std::vector<int> sleeps_;
  Words subscriptions_;
  std::unique_ptr<BucketFileChangesProxy> proxy_;
  IPingwellObserver* proxyObserver_ = nullptr;
};

TEST_F(BucketFileChangesProxyTest, ReceivedNoticesAreQueuedForTheDiskOfTheirChannel) {
  const CStr channel = BucketManager::GetFileChangeChannel(config_);
  EXPECT_EQ(std::string(channel.c_str()).substr(0, 5), "fchg-");
  proxy_->WatchBucket(&bucket_);
  proxy_->WatchBucket(&bucket_);  // once only
  EXPECT_EQ(subscriptions_, Words{"join " + std::string(channel.c_str())});

  // The channel attribute says 'x', yet both paths are queued: the disk is found by the channel
  // the notice arrived on, not by the one in its text. Each path is one queue entry.
  proxy_->OnPingwellEvent("<paths channel='x'><path>/Docs</path><path>/Docs/sub</path></paths>", channel);
  EXPECT_EQ(queue_.Pending(), 2u);
  proxy_->OnPingwellEvent("<paths channel='x'><path>/Docs</path></paths>", "fchg-other");
  EXPECT_EQ(queue_.Pending(), 2u);
  // From here on the debug lines are recorded too. The unknown channel just above therefore leaves
  // no line, while the same situation at the end of the test does.
  SetDebugLevel(5);
  proxy_->OnPingwellEvent("<paths channel='x'></paths>", channel);  // only archived versions were flushed
  EXPECT_EQ(queue_.Pending(), 2u);
  EXPECT_EQ(NoticeLines(), Words{});

  RecordingHost host;
  // The queue holds only ids and paths until now; the disk is looked up while draining, once per
  // entry.
  EXPECT_EQ(queue_.Drain(host), 2);
  EXPECT_EQ(host.calls, (Words{"find 7", "find 7"}));
  EXPECT_EQ(queue_.Pending(), 0u);

  proxy_->UnwatchBucket(&bucket_);
  EXPECT_EQ(subscriptions_.back(), "leave " + std::string(channel.c_str()));
  // After the unwatch the same channel is treated like one that was never known: nothing is queued
  // and one line is logged.
  proxy_->OnPingwellEvent("<paths><path>/Docs</path></paths>", channel);
  EXPECT_EQ(queue_.Pending(), 0u);
  // Two paths for a disk without a per-disk manager, then a notice on a channel no disk has.
  const std::string missing = "Sync: Remote directory change notification not posted to bucket (bucket not found).";
  const std::string notFound =
      "Sync: Remote file change notification not posted to bucket. The Bucket or channel was not found.";
  // Each of the two drained paths gives a pair of lines, and the notice after the unwatch gives
  // the fifth.
  EXPECT_EQ(NoticeLines(), (Words{missing, notFound, missing, notFound, notFound}));
}

TEST_F(BucketFileChangesProxyTest, ABadNoticeIsRefusedLoggedOnceAndPostsNothing) {
  const CStr channel = BucketManager::GetFileChangeChannel(config_);
  proxy_->WatchBucket(&bucket_);
  struct Case {
    std::string message;
    const char* line;
  };
  const Case cases[] = {
      {"hello",
       "Sync: Received an incorrectly-formatted remote file change notification. Please update all your "
       "clients to the latest version."},
      {"<paths><path>/a</path><path>../b</path></paths>", "Sync: Refused a remote file change notification on "},
      {ManyPaths(10000), "Sync: Refused a remote file change notification on "},
      {"<!DOCTYPE p [<!ENTITY a 'aaaa'>]><paths><path>/&a;</path></paths>",
       "Sync: Refused a remote file change notification on "},
  };
  for (const Case& c : cases) {
    events_.Clear();
    proxy_->OnPingwellEvent(CStr(std::string_view(c.message)), channel);
    // The second message starts with a good path, "/a", which must not be queued either.
    EXPECT_EQ(queue_.Pending(), 0u);
    const Words lines = NoticeLines();
    // One line per message, not per path, even for 10,000 of them. This has to be an ASSERT, since
    // the next line reads the first element. The message is cut to 80 characters to keep a failure
    // readable.
    ASSERT_EQ(lines.size(), 1u) << c.message.substr(0, 80);
    // Only the beginning is compared, so whatever follows "on " in a refusal is left open.
    EXPECT_EQ(lines[0].substr(0, std::string(c.line).size()), c.line);
  }
}

TEST_F(BucketFileChangesProxyTest, OfflineEveryPassCancelsTheSyncsAndTheFirstGoodCheckResyncsOnce) {
  proxy_->WatchBucket(&bucket_);
  // Parks the loop at its first sleep, so that each later Step covers exactly one pass.
  ASSERT_TRUE(sleeper_.AwaitFirst());
  EXPECT_EQ(sleeps_, std::vector<int>{BucketFileChangesProxy::kCheckIntervalMs});
  // The check is made on the object the proxy was given, and on the test's thread while the loop
  // is parked, so the next pass already meets the new result.
  ASSERT_TRUE(online_.IsOnline(false));
  ASSERT_TRUE(sleeper_.Step());
  EXPECT_EQ(queue_.Pending(), 0u);  // online: nothing

  check_->SetCheckAnswer("DOWN", 500);
  ASSERT_FALSE(online_.IsOnline(false));
  RecordingHost host;
  for (int pass = 0; pass < 3; pass++) {
    ASSERT_TRUE(sleeper_.Step());
    EXPECT_TRUE(proxy_->IsOffline());
    // Draining after each pass ties one "each" to one pass; three passes offline must give three.
    queue_.Drain(host);
  }
  EXPECT_EQ(host.calls, (Words{"each", "each", "each"}));  // every pass cancels every disk's sync

  check_->SetCheckAnswer("OK");
  ASSERT_TRUE(online_.IsOnline(false));
  // Forgets the cancels, so that what is recorded next can only come from the passes after the
  // good check.
  host.calls.clear();
  // Three passes, though the first one already queues the resync: the other two show that staying
  // online does not queue it again.
  for (int pass = 0; pass < 3; pass++) {
    ASSERT_TRUE(sleeper_.Step());
    queue_.Drain(host);
  }
  EXPECT_FALSE(proxy_->IsOffline());
  EXPECT_EQ(host.calls, Words{"each"});  // one resync
}

TEST_F(BucketFileChangesProxyTest, NeedsItsQueueAndABucket) {
  // The constructor itself throws, so no proxy and no loop come to exist. The text names
  // "kestrelDiskManager" although the missing argument is the queue.
  KDException e = CatchKD([] { BucketFileChangesProxy proxy(nullptr); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(e.errorDetails, "kestrelDiskManager");
  e = CatchKD([&] { proxy_->WatchBucket(nullptr); });
  EXPECT_EQ(e.errorDetails, "bucket");
  e = CatchKD([&] { proxy_->UnwatchBucket(nullptr); });
  EXPECT_EQ(e.errorDetails, "bucket");
}

}  // namespace
