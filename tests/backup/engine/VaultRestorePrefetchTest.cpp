// kd-test-labels: threads
// Restores whose chunks are fetched ahead by the prefetch threads, against restores that
// fetch every chunk themselves: the same trees byte for byte with every chunk fetched
// once and the limits on chunks in flight and bytes held kept; the next file's chunks
// fetched while a long file's last one is still on its way; a damaged chunk and a
// chunk whose download keeps failing give the same errors, reports and attempts; a cancel
// ends the restore with no prefetch thread left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/vocabulary/OperationType.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/RestoreTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;
// What a prefetch reserves for a fetch under way: the largest chunk.
constexpr int64_t kReserve = ChunkManager::kMaxChunkSize + ChunkManager::kEncryptedHeader;

void MakeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  WriteWholeFile(path, bytes);
}

class VaultRestorePrefetch : public VaultRestoreTest {
 protected:
  // Files of several chunks with small ones between them, in two folders.
  std::string MakeTree() {
    const std::string src = work_.File("source/src");
    for (int i = 0; i < 4; i++) {
      MakeFile(src + "/big" + std::to_string(i) + ".bin", SeededBytes(size_t(kMiB + 300000), uint64_t(i) + 1));
      MakeFile(src + "/note" + std::to_string(i) + ".txt", SeededText(5000, uint64_t(i) + 10));
    }
    MakeFile(src + "/sub/inner.bin", SeededBytes(size_t(kMiB / 2), 40));
    return src;
  }

  std::vector<std::string> ChunkObjects() {
    std::vector<std::string> chunks;
    for (const std::string& name : ObjectNames())
      if (name.find("/CHUNKS/") != std::string::npos) chunks.push_back(name);
    return chunks;
  }

  // GET requests of one object.
  int Gets(const std::string& object) {
    int n = 0;
    for (const std::string& line : proxy_->Requests())
      if (line.compare(0, 4, "GET ") == 0 && line.find(object + " ") != std::string::npos) n++;
    return n;
  }

  // What a restore reported: its summary, its last event, and its failed entries as
  // "<path below dst>|<code>|<details>".
  struct Outcome {
    std::string result;
    int errorCount = 0;
    std::string lastEvent;
    std::vector<std::string> failed;
    bool operator==(const Outcome&) const = default;
  };
  Outcome Restore(const ChunkPrefetcher::Limits& limits, int backupId, const std::string& src, const std::string& dst) {
    Engine().Chunks().SetPrefetchLimits(limits);
    RunRestore(ItemList(backupId, src, dst, true));
    Outcome outcome;
    outcome.result = LastSummary().result;
    outcome.errorCount = LastSummary().errorCount;
    outcome.lastEvent = Events().back().tagAndMessage;
    const int run = LastSummary().runID;
    for (const auto& line : Log().LinesOfType(OperationType::Write))
      if (line.runID == run && line.result != "OK")
        outcome.failed.push_back(line.path.substr(std::min(line.path.size(), dst.size())) + "|" + line.result + "|" +
                                 line.details);
    // Nothing of the prefetch outlives the restore.
    EXPECT_EQ(Engine().Chunks().Prefetcher().ThreadCount(), 0);
    EXPECT_EQ(Engine().Chunks().PlannedChunkCount(), 0);
    return outcome;
  }
};

std::string Describe(const ChunkPrefetcher::Limits& limits) {
  return std::to_string(limits.chunksInFlight) + " chunks, " + std::to_string(limits.bytesHeld) + " bytes";
}

TEST_F(VaultRestorePrefetch, RestoresAreByteIdenticalFetchEachChunkOnceAndKeepTheLimits) {
  const std::string src = MakeTree();
  const int backupId = BackUp(src);
  const std::vector<TreeEntry> original = ReadTree(src);
  const int chunkCount = int(ChunkObjects().size());
  ASSERT_GE(chunkCount, 5);

  const ChunkPrefetcher::Limits cases[] = {
      {0, 64 * kMiB},                                     // no prefetch
      {1, 64 * kMiB}, {3, 64 * kMiB}, {4, 2 * kReserve},  // bytes bind first
      {4, 1},                                             // one chunk at a time, whatever the bytes
  };
  int serial = 0;
  for (const ChunkPrefetcher::Limits& limits : cases) {
    SCOPED_TRACE(Describe(limits));
    const int gets = ChunkGets();
    const std::string dst = work_.File("dst" + std::to_string(++serial) + "/src");
    const Outcome outcome = Restore(limits, backupId, src, dst);
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
    EXPECT_TRUE(outcome.failed.empty());
    EXPECT_EQ(ReadTree(dst), original);
    EXPECT_EQ(ChunkGets() - gets, chunkCount);
    const ChunkPrefetcher& prefetch = Engine().Chunks().Prefetcher();
    if (limits.chunksInFlight == 0) continue;
    EXPECT_GE(prefetch.MostInFlight(), 1);
    EXPECT_LE(prefetch.MostInFlight(), limits.chunksInFlight);
    EXPECT_LE(prefetch.MostHeld(), std::max(limits.bytesHeld, kReserve));
  }
}

// A file of more chunks than the plan holds: the next file's chunks are fetched while its
// last chunk is still on its way, not only once it is written.
TEST_F(VaultRestorePrefetch, TheNextFilesChunksAreFetchedWhileALongFileEnds) {
  const std::string src = work_.File("source/src");
  MakeFile(src + "/first.bin", SeededBytes(size_t(8 * kMiB), 61));
  BackUp(src);
  const std::vector<std::string> first = ChunkObjects();
  MakeFile(src + "/second.bin", SeededBytes(size_t(8 * kMiB), 62));
  const int backupId = BackUp(src);
  std::vector<std::string> second;
  for (const std::string& name : ChunkObjects())
    if (std::find(first.begin(), first.end(), name) == first.end()) second.push_back(name);
  // Each file has more chunks than the four the limits plan ahead.
  ASSERT_GE(first.size(), 6u);
  ASSERT_GE(second.size(), 6u);
  const std::vector<TreeEntry> original = ReadTree(src);

  // Whichever file comes first, its last chunk's answer waits until the other file's
  // chunks have been asked for (while that answer is still awaited: not asked again after
  // a timeout).
  proxy_->Clear();
  proxy_->Add(R"([{"match":")" + first.back() + R"( ","fault":"stall"},{"match":")" + second.back() +
              R"( ","fault":"stall"}])");
  auto gets = [](const std::vector<std::string>& requests, const std::vector<std::string>& chunks) {
    int n = 0;
    for (const std::string& line : requests)
      for (const std::string& chunk : chunks)
        n += line.compare(0, 4, "GET ") == 0 && line.find(chunk + " ") != std::string::npos;
    return n;
  };
  Engine().Chunks().SetPrefetchLimits({2, 3 * kReserve});
  bool both = false;
  bool released = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  RunRestoreCancelling(ItemList(backupId, src, work_.File("dst/src"), true), [&] {
    if (!released) {
      const std::vector<std::string> requests = proxy_->Requests();
      both = gets(requests, first) > 0 && gets(requests, second) > 0 && gets(requests, {first.back()}) <= 1 &&
             gets(requests, {second.back()}) <= 1;
      // Past the deadline only so that a failing build ends.
      if (both || std::chrono::steady_clock::now() > deadline) {
        proxy_->Release();
        released = true;
      }
    }
    return false;
  });
  EXPECT_TRUE(both) << "the second file's chunks were not fetched before the first file ended";
  EXPECT_EQ(LastSummary().result, "RESTORE COMPLETE");
  EXPECT_EQ(ReadTree(work_.File("dst/src")), original);
  proxy_->Clear();
}

TEST_F(VaultRestorePrefetch, ADamagedOrUnreachableChunkFailsAsWithoutPrefetch) {
  const std::string src = MakeTree();
  const int backupId = BackUp(src);
  const std::vector<std::string> chunks = ChunkObjects();
  ASSERT_GE(chunks.size(), 5u);
  // A chunk in the middle: fetched ahead while earlier files are written.
  const std::string victim = chunks[chunks.size() / 2];
  const std::string original = ObjectData(victim);

  struct Fault {
    const char* name;
    std::function<void()> apply;
    const char* code;
  };
  const Fault faults[] = {
      {"damaged",
       [&] {
         std::string bytes = original;
         bytes[bytes.size() / 2] ^= 0x20;
         ReplaceObject(victim, bytes);
       },
       "xContentVerificationFailed"},
      {"refused", [&] { proxy_->Add(R"([{"match":")" + victim + R"( ","fault":"status","code":403,"times":-1}])"); },
       "xHTTPBadResult"},
  };
  int serial = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.apply();
    std::vector<Outcome> outcomes;
    std::vector<int> attempts;
    for (const ChunkPrefetcher::Limits& limits :
         {ChunkPrefetcher::Limits{0, 0}, ChunkPrefetcher::Limits{4, 64 * kMiB}}) {
      SCOPED_TRACE(Describe(limits));
      const int gets = Gets(victim);
      outcomes.push_back(Restore(limits, backupId, src, work_.File("dst" + std::to_string(++serial) + "/src")));
      attempts.push_back(Gets(victim) - gets);
    }
    // Each file with blocks in the chunk fails on its own, after all its attempts.
    EXPECT_EQ(outcomes[0].result, "RESTORE COMPLETE WITH ERRORS");
    EXPECT_GE(outcomes[0].errorCount, 1);
    EXPECT_EQ(int(outcomes[0].failed.size()), outcomes[0].errorCount);
    for (const std::string& failed : outcomes[0].failed)
      EXPECT_NE(failed.find(std::string("|") + fault.code + "|"), std::string::npos) << failed;
    EXPECT_EQ(outcomes[1], outcomes[0]);
    EXPECT_EQ(attempts[0], ChunkManager::kDownloadAttempts * outcomes[0].errorCount);
    EXPECT_EQ(attempts[1], attempts[0]);
    proxy_->Clear();
    ReplaceObject(victim, original);
  }
}

TEST_F(VaultRestorePrefetch, ACancelDuringPrefetchEndsTheRestoreWithNoThreadLeft) {
  const std::string src = work_.File("source/src");
  MakeFile(src + "/first.txt", SeededText(300, 1));
  MakeFile(src + "/second.bin", SeededBytes(size_t(8 * kMiB), 5));
  const int backupId = BackUp(src);
  Engine().Chunks().SetPrefetchLimits({4, 64 * kMiB});
  const int gets = ChunkGets();

  // Cancelled once the prefetch has fetched chunks of the large file.
  RunRestoreCancelling(ItemList(backupId, src, work_.File("dst/src"), true), [&] { return ChunkGets() > gets + 2; });
  EXPECT_EQ(LastSummary().result, "RESTORE CANCELED");
  EXPECT_EQ(Events().back().tagAndMessage, "restore/aborted");
  EXPECT_GE(Engine().Chunks().Prefetcher().MostInFlight(), 1);
  EXPECT_EQ(Engine().Chunks().Prefetcher().ThreadCount(), 0);
  EXPECT_EQ(Engine().Chunks().PlannedChunkCount(), 0);
  EXPECT_FALSE(fs::exists(work_.File("dst/src/second.bin")));
  EXPECT_TRUE(Leftovers(work_.File("dst")).empty());
  EXPECT_TRUE(Engine().Chunks().DownloadedChunks().empty());
}

}  // namespace
