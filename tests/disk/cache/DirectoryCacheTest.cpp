// kd-test-labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "disk/cache/CacheDB.h"
#include "disk/cache/DirectoryCache.h"
#include "disk/vocabulary/DirectoryList.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/disk/support/CacheTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Records every flush notice.
class FlushRecorder : public FlushedDirectoriesObserver {
 public:
  void Notify(int cookie, std::unique_ptr<KestrelStringArray> paths) override {
    std::vector<std::string> list;
    for (int i = 0; i < paths->Count(); i++) list.emplace_back(paths->Get(i).c_str());
    std::sort(list.begin(), list.end());
    std::lock_guard<std::mutex> lock(lock_);
    notices_.emplace_back(cookie, std::move(list));
  }
  std::vector<std::pair<int, std::vector<std::string>>> Notices() {
    std::lock_guard<std::mutex> lock(lock_);
    return notices_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<int, std::vector<std::string>>> notices_;  // guarded by lock_
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A disk with the directories "", /a, /a/b and /ab in storage, and a cache over them
// that is configured but has no thread.
class DirectoryCacheTest : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    UseClosedOnlineCheckHost();  // nothing leaves the machine
    db_.SetClock(clock_.Function());
    db_.Open(dir_.File("cache.db").c_str());
    for (const char* d : {"", "/a", "/a/b", "/ab"}) storage_.AddDirectory(d);
    storage_.AddEntry("", "a", {true, 0, 10});
    storage_.AddEntry("", "ab", {true, 0, 11});
    storage_.AddEntry("/a", "b", {true, 0, 20});
    storage_.AddEntry("/a", "f.txt", {false, 5, 30});
    storage_.AddEntry("/a/b", "g", {false, 7, 40});
    cache_.Configure(&storage_, &db_, 120, 10, &online_);
    cache_.SetNotifyDelay(0);
  }
  void TearDown() override {
    KestrelHosts::Reset();
    RecordingLogTest::TearDown();
  }

  // The suite's stand-in answers the online check.
  static void SetUpTestSuite() { standin_ = std::make_unique<HttpStandin>(); }
  static void TearDownTestSuite() { standin_.reset(); }
  static HttpStandin& UseCheckHost() {
    standin_->Clear();
    UseOnlineCheckHost(standin_->BaseURL());
    return *standin_;
  }
  bool Dirty(const char* path) {
    CacheEntryPtr row = db_.GetCacheEntry(path);
    return row && row->dirty;
  }
  // /a/b and /a dirty (a new entry in /a/b).
  void ChangeAB() {
    cache_.AddOrUpdateEntry("/a/b", DirectoryEntry("/a/b/new", false, 3, 50, 0));
    ASSERT_TRUE(Dirty("/a/b"));
    ASSERT_TRUE(Dirty("/a"));
  }

  TempDir dir_;
  SecondsClock clock_;
  CacheDB db_;
  FakeStorage storage_;
  KestrelOnlineCheck online_;
  DirectoryCache cache_;
  static inline std::unique_ptr<HttpStandin> standin_;
};

TEST_F(DirectoryCacheTest, PeriodsBelowFiveBecomeFiveAndMinusOneMeansNever) {
  const struct {
    int given;
    int used;
  } cases[] = {{0, 5}, {3, 5}, {4, 5}, {5, 5}, {7, 7}, {-1, -1}, {-2, 5}, {120, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    cache_.SetPeriods(c.given, c.given);
    EXPECT_EQ(cache_.ExpirySeconds(), c.used);
    EXPECT_EQ(cache_.FlushSeconds(), c.used);
  }
  DirectoryCache started;
  started.Start(&storage_, &db_, 3, 0, &online_);
  EXPECT_EQ(started.ExpirySeconds(), 5);
  EXPECT_EQ(started.FlushSeconds(), 5);
  started.Stop();
}

TEST_F(DirectoryCacheTest, ListingIsReadFromStorageOnceAndThenAnsweredFromTheDatabase) {
  std::unique_ptr<DirectoryList> fetched = cache_.GetListing("/a");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(LeafNames(*fetched), (std::vector<std::string>{"b", "f.txt"}));
  std::unique_ptr<DirectoryEntry> e = cache_.GetEntry("/a", "f.txt");
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->path, "/a/f.txt");
  EXPECT_EQ(e->fileSize, 5);
  EXPECT_EQ(e->modifiedTime, 30);
  EXPECT_TRUE(cache_.GetEntry("/a", "b")->isDirectory);
  EXPECT_FALSE(cache_.GetEntry("/a", "missing"));
  std::unique_ptr<DirectoryList> stored = cache_.GetListing("/a");
  EXPECT_EQ(LeafNames(*stored), (std::vector<std::string>{"b", "f.txt"}));
  EXPECT_STREQ(stored->First()->path, "/a/b");
  EXPECT_EQ(storage_.Listings(), 1);
  EXPECT_EQ(storage_.ObjectChecks(), 0);
  EXPECT_EQ(db_.GetCacheEntry("/a")->etag, CStr(storage_.Etag("/a").c_str()));

  // A directory storage does not have is not cached: every question goes to storage.
  EXPECT_FALSE(cache_.GetEntry("/nope", "x"));
  EXPECT_FALSE(cache_.GetListing("/nope"));
  EXPECT_EQ(storage_.Listings(), 3);
  EXPECT_FALSE(db_.GetCacheEntry("/nope"));
  EXPECT_EQ(cache_.LocksInUse(), 0);
}

// The cached copy of a file shares the table of listings, keyed by path: it is no
// listing of that path (a folder answered for a file hid the name from writers).
TEST_F(DirectoryCacheTest, ACachedFileCopyIsNoListingOfItsPath) {
  db_.AddFile("/a/f.txt", kCacheEntryFile, db_.Now(), nullptr, 5);
  EXPECT_FALSE(cache_.GetListing("/a/f.txt"));
  EXPECT_EQ(db_.GetCacheEntry("/a/f.txt")->type, kCacheEntryFile);
  // A folder storage holds at that path now: its listing replaces the row.
  db_.AddFile("/a/b", kCacheEntryFile, db_.Now(), nullptr, 5);
  std::unique_ptr<DirectoryList> listing = cache_.GetListing("/a/b");
  ASSERT_TRUE(listing);
  EXPECT_EQ(LeafNames(*listing), (std::vector<std::string>{"g"}));
  EXPECT_EQ(db_.GetCacheEntry("/a/b")->type, kCacheEntryListing);
}

TEST_F(DirectoryCacheTest, ListingOlderThanTheIntervalIsComparedByItsVersionTag) {
  cache_.GetListing("/a");
  clock_.Advance(120);
  EXPECT_TRUE(cache_.GetEntry("/a", "f.txt"));  // checked 120 s ago: used as it is
  EXPECT_EQ(storage_.ObjectChecks(), 0);

  clock_.Advance(1);  // 121 s: compared; unchanged, so only the check time moves
  EXPECT_TRUE(cache_.GetEntry("/a", "f.txt"));
  EXPECT_EQ(storage_.ObjectChecks(), 1);
  EXPECT_EQ(storage_.Listings(), 1);
  EXPECT_EQ(db_.GetCacheEntry("/a")->lastCheck, clock_.Now());

  // Another computer changed it: listed again and stored under the new tag.
  storage_.AddEntry("/a", "theirs", {false, 1, 60});
  storage_.ChangeElsewhere("/a");
  clock_.Advance(121);
  EXPECT_TRUE(cache_.GetEntry("/a", "theirs"));
  EXPECT_EQ(storage_.ObjectChecks(), 2);
  EXPECT_EQ(storage_.Listings(), 2);
  EXPECT_EQ(db_.GetCacheEntry("/a")->etag, CStr(storage_.Etag("/a").c_str()));

  cache_.Expire();  // every listing is compared at its next use
  EXPECT_TRUE(cache_.GetEntry("/a", "theirs"));
  EXPECT_EQ(storage_.ObjectChecks(), 3);

  cache_.SetPeriods(-1, -1);  // never compared
  clock_.Advance(1000000);
  EXPECT_TRUE(cache_.GetEntry("/a", "theirs"));
  EXPECT_EQ(storage_.ObjectChecks(), 3);
}

TEST_F(DirectoryCacheTest, ChangingAnEntryMarksTheDirectoryAndItsParentDirty) {
  for (const char* d : {"", "/a", "/a/b"}) cache_.GetListing(d);
  clock_.Advance(50);
  ChangeAB();
  EXPECT_FALSE(Dirty(""));
  EXPECT_EQ(cache_.GetEntry("/a/b", "new")->fileSize, 3);
  EXPECT_EQ(cache_.GetEntry("/a", "b")->modifiedTime, clock_.Now());  // the directory's entry in its parent

  for (const char* d : {"/a", "/a/b"}) cache_.MarkClean(d, false, nullptr);
  clock_.Advance(5);
  cache_.RemoveEntry("/a", "f.txt");
  EXPECT_FALSE(cache_.GetEntry("/a", "f.txt"));
  EXPECT_TRUE(Dirty("/a"));
  EXPECT_TRUE(Dirty(""));  // a directory below the root makes the root dirty
  EXPECT_FALSE(Dirty("/a/b"));
  EXPECT_EQ(cache_.GetEntry("", "a")->modifiedTime, clock_.Now());

  // A directory that is not cached is listed first; one that does not exist is left alone.
  cache_.AddOrUpdateEntry("/ab", DirectoryEntry("/ab/x", false, 1, 1, 0));
  EXPECT_TRUE(cache_.GetEntry("/ab", "x"));
  cache_.AddOrUpdateEntry("/nope", DirectoryEntry("/nope/x", false, 1, 1, 0));
  EXPECT_FALSE(db_.GetCacheEntry("/nope"));

  // Storage that had to repair a listing while reading it makes it dirty.
  storage_.RepairOnNextListing("/a/b");
  cache_.Invalidate("/a/b");
  cache_.GetListing("/a/b");
  EXPECT_TRUE(Dirty("/a/b"));
  EXPECT_EQ(cache_.LocksInUse(), 0);
}

TEST_F(DirectoryCacheTest, InvalidationsMovesAndResetsTouchExactlyTheirPaths) {
  for (const char* d : {"", "/a", "/a/b", "/ab"}) cache_.GetListing(d);
  cache_.InvalidateTree("/a");
  EXPECT_FALSE(db_.GetCacheEntry("/a"));
  EXPECT_FALSE(db_.GetCacheEntry("/a/b"));
  EXPECT_TRUE(db_.GetCacheEntry("/ab"));
  EXPECT_TRUE(db_.GetCacheEntry(""));

  cache_.GetListing("/a");
  cache_.GetListing("/a/b");
  clock_.Advance(9);
  cache_.MoveListing("/a", "/ab", CStr("moved-tag"));  // the old /ab is replaced
  CacheEntryPtr moved = db_.GetCacheEntry("/ab");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->etag, CStr("moved-tag"));
  EXPECT_EQ(moved->lastCheck, clock_.Now());
  EXPECT_FALSE(db_.GetCacheEntry("/a"));
  EXPECT_TRUE(db_.GetCacheEntry("/ab/b"));
  const int listings = storage_.Listings();
  EXPECT_EQ(LeafNames(*cache_.GetListing("/ab")), (std::vector<std::string>{"b", "f.txt"}));
  EXPECT_TRUE(cache_.GetEntry("/ab/b", "g"));
  EXPECT_EQ(storage_.Listings(), listings);

  const int64_t id = cache_.ResetListing("/new", CStr("n1"));  // an empty, clean, current listing
  CacheEntryPtr row = db_.GetCacheEntryByID(id);
  EXPECT_EQ(row->path, CStr("/new"));
  EXPECT_FALSE(row->dirty);
  std::unique_ptr<DirectoryList> empty = cache_.GetListing("/new");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_EQ(storage_.Listings(), listings);

  clock_.Advance(3);
  cache_.SetEtag("/new", CStr("n2"));
  row = db_.GetCacheEntry("/new");
  EXPECT_EQ(row->etag, CStr("n2"));
  EXPECT_EQ(row->lastCheck, clock_.Now());

  // MarkClean leaves clean rows alone and cleans dirty ones.
  const CStr other("n3");
  cache_.MarkClean("/new", true, &other);
  EXPECT_EQ(db_.GetCacheEntry("/new")->etag, CStr("n2"));
  db_.MarkCacheEntryDirty(id, true);
  clock_.Advance(3);
  cache_.MarkClean("/new", false, &other);
  row = db_.GetCacheEntry("/new");
  EXPECT_FALSE(row->dirty);
  EXPECT_EQ(row->etag, other);
  EXPECT_EQ(row->lastCheck, clock_.Now() - 3);
}

TEST_F(DirectoryCacheTest, FlushTouchesEveryDirtyDirectoryAndTellsEachObserver) {
  FlushRecorder first, second;
  cache_.FlushObservers().AddObserver(&first, 11);
  cache_.FlushObservers().AddObserver(&second, 22);
  cache_.GetListing("/a/b");
  ChangeAB();
  cache_.GetListing("/ab");  // clean: not touched
  clock_.Advance(30);
  cache_.FlushDirtyDirectories();

  EXPECT_EQ(Sorted(storage_.Touched()), (std::vector<std::string>{"/a", "/a/b"}));
  for (const char* d : {"/a", "/a/b"}) {
    CacheEntryPtr row = db_.GetCacheEntry(d);
    EXPECT_FALSE(row->dirty) << d;
    EXPECT_EQ(row->etag, CStr(storage_.Etag(d).c_str())) << d;  // the touch's new version
    EXPECT_EQ(row->lastCheck, clock_.Now()) << d;
  }
  const std::vector<std::string> paths = {"/a", "/a/b"};
  EXPECT_EQ(first.Notices(), (std::vector<std::pair<int, std::vector<std::string>>>{{11, paths}}));
  EXPECT_EQ(second.Notices(), (std::vector<std::pair<int, std::vector<std::string>>>{{22, paths}}));
  EXPECT_EQ(events_.Cleared(), std::vector<int>{cache_.ReportKey()});

  cache_.FlushDirtyDirectories();  // nothing dirty: no touch, no notice
  EXPECT_EQ(storage_.Touched().size(), 2u);
  EXPECT_EQ(first.Notices().size(), 1u);
}

// The directories a pass touched stay noted in the database until its notice is out: a
// process that ends in the pause before the notice leaves them, and the next pass (of
// the next process) announces them, dirty directories or not.
TEST_F(DirectoryCacheTest, TouchedDirectoriesWhoseNoticeNeverWentOutAreAnnouncedByTheNextPass) {
  // What the database holds when the notice goes out.
  class NotedAtNotice : public FlushedDirectoriesObserver {
   public:
    explicit NotedAtNotice(CacheDB& db) : db_(db) {}
    void Notify(int, std::unique_ptr<KestrelStringArray>) override {
      CStr value;
      noted = db_.GetKeyValue(kUnannouncedKey, value) ? value.c_str() : "(none)";
    }
    std::string noted;

   private:
    CacheDB& db_;
  } peek(db_);
  cache_.FlushObservers().AddObserver(&peek, 1);
  cache_.GetListing("/a/b");
  ChangeAB();
  cache_.FlushDirtyDirectories();
  EXPECT_EQ(Sorted({peek.noted.substr(0, peek.noted.find('\n')), peek.noted.substr(peek.noted.find('\n') + 1)}),
            (std::vector<std::string>{"/a", "/a/b"}));
  CStr left;
  EXPECT_FALSE(db_.GetKeyValue(kUnannouncedKey, left)) << "removed once the notice is out";
  cache_.FlushObservers().RemoveObserver(&peek);

  // As a process ended in the pause leaves it.
  db_.AddUpdateKeyValue(kUnannouncedKey, "/a\n/a/b");
  FlushRecorder recorder;
  cache_.FlushObservers().AddObserver(&recorder, 7);
  const size_t touched = storage_.Touched().size();
  cache_.FlushDirtyDirectories();
  EXPECT_EQ(storage_.Touched().size(), touched) << "nothing dirty: nothing touched";
  EXPECT_EQ(recorder.Notices(), (std::vector<std::pair<int, std::vector<std::string>>>{{7, {"/a", "/a/b"}}}));
  EXPECT_FALSE(db_.GetKeyValue(kUnannouncedKey, left));
}

TEST_F(DirectoryCacheTest, DirectoryChangedElsewhereIsDroppedButStillTouchedAndReported) {
  FlushRecorder recorder;
  cache_.FlushObservers().AddObserver(&recorder, 1);
  cache_.GetListing("/a");
  cache_.AddOrUpdateEntry("/a", DirectoryEntry("/a/mine", false, 1, 1, 0));
  cache_.MarkClean("", false, nullptr);
  storage_.ChangeElsewhere("/a");
  cache_.FlushDirtyDirectories();
  EXPECT_EQ(storage_.Touched(), std::vector<std::string>{"/a"});
  EXPECT_FALSE(db_.GetCacheEntry("/a"));  // listed again at its next use
  ASSERT_EQ(recorder.Notices().size(), 1u);
  EXPECT_EQ(recorder.Notices()[0].second, std::vector<std::string>{"/a"});
}

// A notice of another computer's change: a clean listing is dropped; one holding changes
// of this computer not yet announced is listed again at its next use (also when listings
// are never checked) and the changes are still announced.
TEST_F(DirectoryCacheTest, ANoticeFromElsewhereKeepsChangesNotYetAnnounced) {
  for (const int expiry : {120, -1}) {
    SCOPED_TRACE(expiry);
    cache_.Clear();
    cache_.SetPeriods(expiry, 10);
    FlushRecorder recorder;
    cache_.FlushObservers().AddObserver(&recorder, 1);
    cache_.GetListing("/a/b");
    cache_.GetListing("/ab");
    ChangeAB();
    storage_.AddEntry("/a/b", "theirs", {false, 2, 60});
    storage_.ChangeElsewhere("/a/b");
    storage_.ChangeElsewhere("/ab");
    const int listings = storage_.Listings();
    cache_.ChangedElsewhere("/a/b");
    cache_.ChangedElsewhere("/ab");
    cache_.ChangedElsewhere("/nowhere");
    EXPECT_FALSE(db_.GetCacheEntry("/ab"));
    EXPECT_TRUE(Dirty("/a/b"));
    EXPECT_TRUE(cache_.GetEntry("/a/b", "theirs"));  // listed again
    EXPECT_EQ(storage_.Listings(), listings + 1);
    EXPECT_TRUE(Dirty("/a/b"));
    cache_.FlushDirtyDirectories();
    ASSERT_EQ(recorder.Notices().size(), 1u);
    EXPECT_EQ(recorder.Notices()[0].second, (std::vector<std::string>{"/a", "/a/b"}));
    cache_.FlushObservers().RemoveObserver(&recorder);
    EXPECT_EQ(cache_.LocksInUse(), 0);
  }
}

// A folder gone from a listing fetched again takes the cached listings below it along:
// an upload there would otherwise go by the folder's old entries.
TEST_F(DirectoryCacheTest, AListingFetchedWithoutAFolderDropsTheListingsBelowIt) {
  const auto cached = [&] {
    std::vector<std::string> paths;
    for (const char* d : {"", "/a", "/a/b", "/ab"})
      if (db_.GetCacheEntry(d)) paths.emplace_back(d);
    return paths;
  };
  for (const char* d : {"", "/a", "/a/b", "/ab"}) cache_.GetListing(d);
  storage_.RemoveEntry("", "a");
  storage_.ChangeElsewhere("");
  clock_.Advance(121);  // compared with storage at its next use
  cache_.GetListing("");
  EXPECT_EQ(cached(), (std::vector<std::string>{"", "/ab"}));

  // Listed again after a notice: the same.
  storage_.AddEntry("", "a", {true, 0, 10});
  for (const char* d : {"", "/a", "/a/b"}) cache_.GetListing(d);
  storage_.RemoveEntry("", "a");
  cache_.ChangedElsewhere("");
  cache_.GetListing("");
  EXPECT_EQ(cached(), (std::vector<std::string>{"", "/ab"}));

  // A directory found gone takes everything below it.
  storage_.AddEntry("", "a", {true, 0, 10});
  for (const char* d : {"/a", "/a/b"}) cache_.GetListing(d);
  storage_.RemoveDirectory("/a");
  cache_.ChangedElsewhere("/a");
  EXPECT_FALSE(cache_.GetListing("/a"));
  EXPECT_EQ(cached(), (std::vector<std::string>{"", "/ab"}));
  EXPECT_EQ(cache_.LocksInUse(), 0);
}

TEST_F(DirectoryCacheTest, RowRemovedBeforeTheFlushReachesItIsNotTouched) {
  SetDebugLevel(4);
  cache_.GetListing("/a/b");
  ChangeAB();
  // Whichever comes first drops the other's listing.
  storage_.OnTouch([this](const std::string& path) { cache_.Invalidate(path == "/a" ? "/a/b" : "/a"); });
  cache_.FlushDirtyDirectories();
  const std::vector<std::string> touched = storage_.Touched();
  ASSERT_EQ(touched.size(), 1u);
  const std::string skipped = touched[0] == "/a" ? "/a/b" : "/a";
  const std::vector<std::string> lines = events_.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("FlushDirtyDirectories: " + skipped + " no longer in cache") != std::string::npos;
  }));
}

TEST_F(DirectoryCacheTest, FailedTouchStaysDirtyUnderTheCacheReportKeyUntilAPassSucceeds) {
  cache_.GetListing("/a/b");
  ChangeAB();
  storage_.FailTouch("/a", xHTTPBadResult);
  cache_.FlushDirtyDirectories();
  EXPECT_EQ(storage_.Touched(), std::vector<std::string>{"/a/b"});  // the pass went on
  EXPECT_TRUE(Dirty("/a"));
  EXPECT_FALSE(Dirty("/a/b"));
  const std::vector<RecordingEvents::Report> reports = events_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, kReportWarning);
  EXPECT_EQ(reports[0].code, xHTTPBadResult);
  EXPECT_EQ(reports[0].message, "Failed to touch directory file /a (will retry)");
  EXPECT_EQ(reports[0].activityId, cache_.ReportKey());
  EXPECT_TRUE(events_.Cleared().empty());  // earlier messages stay

  storage_.FailTouch("/a", 0);
  cache_.FlushDirtyDirectories();
  EXPECT_FALSE(Dirty("/a"));
  EXPECT_EQ(events_.Cleared(), std::vector<int>{cache_.ReportKey()});
}

TEST_F(DirectoryCacheTest, NetworkFailureEndsThePassOnlyWhenTheComputerIsOffline) {
  HttpStandin& standin = UseCheckHost();
  cache_.GetListing("/a/b");
  ChangeAB();
  std::atomic<int> attempts{0};
  storage_.OnTouch([&](const std::string&) { attempts++; });
  storage_.FailTouch("/a", xConnectFailed);
  storage_.FailTouch("/a/b", xConnectFailed);

  standin.SetCheckAnswer("down", 503);
  cache_.FlushDirtyDirectories();
  EXPECT_EQ(attempts.load(), 1);  // offline: the rest waits for the next pass
  EXPECT_TRUE(Dirty("/a") && Dirty("/a/b"));

  standin.SetCheckAnswer("OK");
  cache_.FlushDirtyDirectories();
  EXPECT_EQ(attempts.load(), 3);  // online: every directory is tried
  EXPECT_TRUE(Dirty("/a") && Dirty("/a/b"));
}

TEST_F(DirectoryCacheTest, ThreadFlushesWhileOnlineAndNoticesFollowAfterAPause) {
  ManualClock clock;
  HttpStandin& standin = UseCheckHost();
  standin.SetCheckAnswer("down", 503);
  KestrelOnlineCheck online;
  DirectoryCache cache;
  FlushRecorder recorder;
  cache.FlushObservers().AddObserver(&recorder, 5);
  cache.Start(&storage_, &db_, 120, 10, &online);
  cache.GetListing("/a");
  cache.AddOrUpdateEntry("/a", DirectoryEntry("/a/mine", false, 1, 1, 0));
  ASSERT_TRUE(clock.AwaitWaiters(1));

  // Offline when the period has passed: nothing is flushed.
  clock.Advance(11000);
  ASSERT_TRUE(Eventually([&] { return standin.RequestsJSON().find("/check.txt") != std::string::npos; }));
  ASSERT_TRUE(clock.AwaitWaiters(2));  // the cache's thread and the check's retry thread
  EXPECT_TRUE(storage_.Touched().empty());
  EXPECT_TRUE(Dirty("/a"));

  // Back online: the next turn flushes, and the notice waits 5 s more.
  standin.SetCheckAnswer("OK");
  ASSERT_TRUE(Eventually([&] {
    if (!storage_.Touched().empty()) return true;
    clock.Advance(1000);
    return false;
  }));
  // The mark is cleared just after the listing is stored.
  EXPECT_TRUE(Eventually([&] { return !Dirty("/a"); }));
  ASSERT_TRUE(Eventually([&] { return clock.Waiters() >= 1; }));
  EXPECT_TRUE(recorder.Notices().empty());
  clock.Advance(5000);
  ASSERT_TRUE(Eventually([&] { return !recorder.Notices().empty(); }));
  EXPECT_EQ(recorder.Notices()[0].second, (std::vector<std::string>{"", "/a"}));
  cache.Stop();
}

TEST_F(DirectoryCacheTest, StopFlushesOnceMoreUnlessFlushingIsOff) {
  for (int period : {-1, 10}) {
    SCOPED_TRACE(period);
    ManualClock clock;  // stands still: a Stop that waited out a pause would hang
    storage_.ResetCounts();
    DirectoryCache cache;
    FlushRecorder recorder;
    cache.FlushObservers().AddObserver(&recorder, 1);
    cache.Start(&storage_, &db_, 120, period, &online_);
    cache.GetListing("/a");
    cache.AddOrUpdateEntry("/a", DirectoryEntry("/a/mine", false, 1, 1, 0));
    cache.Stop();
    if (period == -1) {
      EXPECT_TRUE(storage_.Touched().empty());
      EXPECT_TRUE(Dirty("/a"));
      EXPECT_TRUE(recorder.Notices().empty());
    } else {
      EXPECT_EQ(Sorted(storage_.Touched()), (std::vector<std::string>{"", "/a"}));
      EXPECT_FALSE(Dirty("/a"));
      EXPECT_EQ(recorder.Notices().size(), 1u);
    }
  }
}

}  // namespace
