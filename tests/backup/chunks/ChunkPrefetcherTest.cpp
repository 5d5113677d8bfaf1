// kd-test-labels: threads
// The prefetch of a restore's chunks with a scripted fetch: chunks come in plan order,
// fetches under way never exceed the chunk limit and fetched bytes never the byte limit
// (counted, not timed), a failure waits for the chunk's turn, passed-over chunks are
// dropped, and Stop ends fetches under way and joins every thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "backup/chunks/ChunkPrefetcher.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int64_t kReserve = 1000;

// A fetch that delivers kReserve bytes named after the chunk; it holds each fetch until
// released (when gated) and fails the chunks it is told to.
class ScriptedFetch {
 public:
  explicit ScriptedFetch(bool gated) : gated_(gated) {}

  void operator()(int64_t chunkId, CStr& data, MD5Hasher& digest, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_++;
    running_++;
    mostRunning_ = std::max(mostRunning_, running_);
    changed_.notify_all();
    // The stop flag is the prefetcher's: looked at often rather than waited for.
    while (!(!gated_ || released_ > 0 || stop.load())) changed_.wait_for(lock, std::chrono::milliseconds(1));
    if (gated_ && released_ > 0) released_--;
    running_--;
    changed_.notify_all();
    if (stop.load()) {
      stopped_++;
      KD_THROW(xOperationAborted, "stopped");
    }
    if (chunkId == failing_) KD_THROW(xHTTPBadResult, "chunk %lld refused", chunkId);
    std::string bytes = "chunk " + std::to_string(chunkId);
    bytes.resize(size_t(kReserve), '.');
    data.Append(bytes.data(), bytes.size());
    digest.Update(bytes.data(), bytes.size());
  }

  // Waits (bounded, so a fault fails rather than hangs) until n fetches run at once.
  bool AwaitRunning(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ == n; });
  }
  bool AwaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_ == n; });
  }
  void Release(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ += n;
    changed_.notify_all();
  }
  void Fail(int64_t chunkId) { failing_ = chunkId; }
  int Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  int MostRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostRunning_;
  }
  int Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  const bool gated_;
  std::atomic<int64_t> failing_{-1};
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int running_ = 0;
  int mostRunning_ = 0;
  int released_ = 0;
  int stopped_ = 0;
};

std::string Text(const CStr& s) { return std::string(s.View()); }

ChunkPrefetcher::Fetch Calling(ScriptedFetch& fetch) {
  return [&fetch](int64_t id, CStr& data, MD5Hasher& digest, const std::atomic<bool>& stop) {
    fetch(id, data, digest, stop);
  };
}

TEST(ChunkPrefetcher, FetchesUnderWayNeverExceedTheChunkLimit) {
  for (int limit : {1, 3}) {
    SCOPED_TRACE(limit);
    ScriptedFetch fetch(true);
    ChunkPrefetcher prefetch(Calling(fetch), kReserve);
    prefetch.SetLimits({limit, 1 << 30});
    for (int64_t id = 1; id <= 10; id++) prefetch.Plan(id);
    ASSERT_TRUE(fetch.AwaitRunning(limit));
    fetch.Release(10);
    for (int64_t id = 1; id <= 10; id++) {
      ChunkPrefetcher::Fetched got;
      ASSERT_TRUE(prefetch.Take(id, got));
      EXPECT_EQ(Text(got.data).substr(0, 8), "chunk " + std::to_string(id) + (id < 10 ? "." : ""));
      EXPECT_EQ(got.digest.ByteCount(), kReserve);
    }
    EXPECT_EQ(fetch.MostRunning(), limit);
    EXPECT_EQ(prefetch.MostInFlight(), limit);
    EXPECT_EQ(fetch.Started(), 10);
  }
}

TEST(ChunkPrefetcher, FetchedBytesNeverExceedTheByteLimit) {
  struct Case {
    int64_t bytesHeld;
    int ahead;  // chunks held or under way at most
  };
  for (const Case& c : {Case{3 * kReserve, 3}, Case{3 * kReserve + 999, 3}, Case{1, 1}}) {
    SCOPED_TRACE(c.bytesHeld);
    ScriptedFetch fetch(false);
    ChunkPrefetcher prefetch(Calling(fetch), kReserve);
    prefetch.SetLimits({8, c.bytesHeld});
    for (int64_t id = 1; id <= 12; id++) prefetch.Plan(id);
    for (int64_t id = 1; id <= 12; id++) {
      ChunkPrefetcher::Fetched got;
      ASSERT_TRUE(prefetch.Take(id, got));
      // Every fetch began with room for it: what was taken plus what the limit allows.
      EXPECT_LE(fetch.Started(), int(id) + c.ahead) << id;
    }
    EXPECT_LE(prefetch.MostHeld(), std::max(c.bytesHeld, kReserve));
    EXPECT_EQ(fetch.Started(), 12);
  }
}

TEST(ChunkPrefetcher, AFailureWaitsForItsTurnAndPassedOverChunksAreDropped) {
  ScriptedFetch fetch(false);
  ChunkPrefetcher prefetch(Calling(fetch), kReserve);
  prefetch.SetLimits({2, 1 << 20});
  fetch.Fail(2);
  for (int64_t id : {1, 2, 3, 4, 5, 6, 3}) prefetch.Plan(id);  // 3 is planned once
  EXPECT_EQ(prefetch.PlannedCount(), 6);

  ChunkPrefetcher::Fetched got;
  ASSERT_TRUE(prefetch.Take(1, got));
  EXPECT_FALSE(got.error);
  ASSERT_TRUE(prefetch.Take(2, got));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, xHTTPBadResult);
  EXPECT_TRUE(got.data.IsEmpty());
  // The files of 3 and 4 were passed over.
  ASSERT_TRUE(prefetch.Take(5, got));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(prefetch.PlannedCount(), 1);
  EXPECT_FALSE(prefetch.Take(3, got));
  EXPECT_FALSE(prefetch.Take(99, got));
  // Taken chunks may be planned again.
  prefetch.Plan(1);
  ASSERT_TRUE(prefetch.Take(1, got));
  EXPECT_EQ(Text(got.data).substr(0, 7), "chunk 1");
}

TEST(ChunkPrefetcher, StopEndsFetchesUnderWayAndJoinsEveryThread) {
  ScriptedFetch fetch(true);
  {
    ChunkPrefetcher prefetch(Calling(fetch), kReserve);
    prefetch.SetLimits({3, 1 << 20});
    for (int64_t id = 1; id <= 5; id++) prefetch.Plan(id);
    ASSERT_TRUE(fetch.AwaitRunning(3));
    EXPECT_EQ(prefetch.ThreadCount(), 3);
    prefetch.Stop();
    EXPECT_EQ(prefetch.ThreadCount(), 0);
    EXPECT_EQ(prefetch.PlannedCount(), 0);
    EXPECT_EQ(fetch.Stopped(), 3);
    EXPECT_EQ(fetch.Started(), 3);

    // Planned again, it starts anew; the destructor stops it the same way.
    prefetch.Plan(7);
    ASSERT_TRUE(fetch.AwaitRunning(1));
    EXPECT_EQ(prefetch.ThreadCount(), 3);
  }
  EXPECT_EQ(fetch.Stopped(), 4);
}

// What a store wrote stays only while its chunk may still be taken: a taken file is the
// taker's once released; passed-over, failed, dropped and stopped ones are removed.
TEST(ChunkPrefetcher, StoredFilesNotTakenAreRemoved) {
  TempDir dir("kdprefetch");
  ScriptedFetch fetch(false);
  std::atomic<int> stores{0};
  ChunkPrefetcher prefetch(Calling(fetch), kReserve, [&](int64_t id, const CStr& data) {
    const std::string path = dir.File(std::to_string(id) + "." + std::to_string(stores++));
    std::ofstream(path, std::ios::binary) << Text(data);
    return path;
  });
  prefetch.SetLimits({2, 1 << 20});
  fetch.Fail(2);
  for (int64_t id : {1, 2, 3, 4, 5}) prefetch.Plan(id);

  ChunkPrefetcher::Fetched got;
  ASSERT_TRUE(prefetch.Take(1, got));
  ASSERT_FALSE(got.file.Path().empty());
  const std::string kept = got.file.Release();
  ASSERT_TRUE(prefetch.Take(2, got));  // replaces what was taken before; fails without a file
  EXPECT_TRUE(got.error);
  EXPECT_TRUE(got.file.Path().empty());
  ASSERT_TRUE(prefetch.Take(4, got));  // 3 passed over
  const std::string taken = got.file.Path();
  EXPECT_TRUE(std::filesystem::exists(taken));
  got = ChunkPrefetcher::Fetched();  // not released: removed
  EXPECT_FALSE(std::filesystem::exists(taken));
  // 5 is fetched once 4 is taken; stopping removes its file whether or not it is stored yet.
  ASSERT_TRUE(fetch.AwaitStarted(5));
  prefetch.Stop();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{kept});
}

TEST(ChunkPrefetcher, NoChunksInFlightMeansNoPrefetch) {
  ScriptedFetch fetch(false);
  ChunkPrefetcher prefetch(Calling(fetch), kReserve);
  prefetch.SetLimits({0, 1 << 20});
  prefetch.Plan(1);
  ChunkPrefetcher::Fetched got;
  EXPECT_FALSE(prefetch.Take(1, got));
  EXPECT_EQ(prefetch.ThreadCount(), 0);
  EXPECT_EQ(fetch.Started(), 0);
}

}  // namespace
