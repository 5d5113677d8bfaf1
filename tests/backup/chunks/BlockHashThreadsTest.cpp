// kd-test-labels: threads
// Blocks hashed on helper threads: every digest is the block's MD5 whatever the batch, the
// helpers come from their setting, and a feed with helpers stores the same block ids,
// chunks and rows as one without them.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/chunks/BackupStreamFeed.h"
#include "backup/chunks/BlockHashPool.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "foundation/threads/KestrelThread.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/TempDir.h"

namespace {

TEST(BlockHashPool, EveryDigestIsItsBlocksMD5InBatchesOfAnySize) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 40; i++) blocks.push_back(SeededBytes(size_t(1 + (i * 7919) % 150000), uint64_t(i)));
  BlockHashPool pool(3);
  for (size_t batch : {size_t(1), size_t(2), size_t(7), size_t(40)}) {
    for (size_t start = 0; start < blocks.size(); start += batch) {
      std::vector<BlockHashPool::Item> items;
      for (size_t i = start; i < std::min(blocks.size(), start + batch); i++) {
        BlockHashPool::Item& item = items.emplace_back();
        item.data = reinterpret_cast<const uint8_t*>(blocks[i].data());
        item.length = blocks[i].size();
      }
      pool.HashAll(items.data(), items.size());
      for (size_t i = 0; i < items.size(); i++)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(items[i].digest), 16), MD5Bytes(blocks[start + i]))
            << batch << " " << start + i;
    }
  }
}

TEST(BlockHashPool, HelpersComeFromTheSettingWithinZeroToSeven) {
  const struct {
    const char* value;
    unsigned cores;
    int helpers;
  } cases[] = {{"", 1, 0},  {"", 2, 0},  {"", 3, 0},  {"", 4, 2},   {"", 6, 3},     {"", 64, 3}, {"0", 8, 0},
               {"2", 2, 2}, {"7", 8, 7}, {"9", 8, 7}, {"-3", 8, 0}, {"many", 8, 0}, {"0", 64, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(BlockHashPool::HelpersFor(c.value, c.cores), c.helpers) << "\"" << c.value << "\" on " << c.cores;
  // The setting feeds new pools; unset it is the default.
  hashThreadsSetting.Set("2");
  EXPECT_EQ(BlockHashPool::DefaultThreads(), 2);
  hashThreadsSetting.Reset();
  EXPECT_EQ(BlockHashPool::DefaultThreads(), BlockHashPool::HelpersFor("", unsigned(UsableCpuCount())));
}

// A process held to some CPUs (taskset) sizes its pools from those, not from the machine:
// hashing helpers, packing and decode threads, and the uploads of a job that names no
// count (at least two, at most what the storage prefers).
TEST(BlockHashPool, DefaultPoolsAreSizedFromTheCpusTheProcessMayUse) {
  // The masks are taken from the CPUs this process may use now, so the test holds under
  // any taskset (CPU 0 may not be among them).
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  for (unsigned cpus : {1u, 2u, 4u, 8u}) {
    if (int(cpus) > CPU_COUNT(&usable)) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    GuardedThread held([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; cpu++)
        if (CPU_ISSET(cpu, &usable)) {
          CPU_SET(cpu, &set);
          taken++;
        }
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      EXPECT_EQ(UsableCpuCount(), int(cpus));
      // Threads started from here inherit the mask.
      int inherited = 0;
      std::thread([&] { inherited = UsableCpuCount(); }).join();
      EXPECT_EQ(inherited, int(cpus));
      EXPECT_EQ(BlockHashPool::DefaultThreads(), BlockHashPool::HelpersFor("", cpus));
      EXPECT_EQ(ChunkManager::DefaultPackingThreads(), std::min(int(cpus), 8));
      EXPECT_EQ(ChunkManager::DefaultDecodeThreads(), std::min(int(cpus), 4));
      EXPECT_EQ(ChunkManager::DefaultUploadThreads(4), std::clamp(int(cpus), 2, 4));
      EXPECT_EQ(ChunkManager::DefaultUploadThreads(1), 1);
    });
    held.join();
  }
}

// A vault's packing side with a feed of its own.
struct FeedVault {
  FeedVault(const std::string& path, int hashThreads) : feed(db, chunks, hashThreads) {
    db.Open(path.c_str());
    // Unencrypted, so the chunks of both runs compare byte for byte.
    chunks.SetPackingThreads(2);
    feed.SetActiveOperation(op.get());
  }

  // One file's stream in reads of `piece` bytes; answers its block ids.
  std::vector<long long> Backup(const std::string& data, size_t piece, const BlockSizes& sizes) {
    op->fileRecord.Clear();
    op->BeginFile(sizes.minBlockSize, sizes.divisor, sizes.maxBlockSize);
    feed.EndMetadata();
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      feed.WriteData(data.data() + at, n, int64_t(data.size() - at - n));
    }
    feed.EndFile();
    std::vector<long long> ids;
    for (int i = 0; i < op->fileRecord.blockIds.Count(); i++) ids.push_back(op->fileRecord.blockIds.GetAt(i));
    return ids;
  }

  BackupDB db;
  ChunkManager chunks{db};
  ChunkSink sink{db, chunks};
  std::unique_ptr<BackupFeedOperation> op = std::make_unique<BackupFeedOperation>();
  BackupStreamFeed feed;
};

TEST(BlockHashThreads, AFeedWithHelpersStoresWhatOneWithoutThemStores) {
  TempDir dir;
  // Many blocks a read, reads beyond the batch the feed hashes at once, blocks repeated
  // inside a file and across files, and both block-size parameter sets.
  const std::string random = SeededBytes(2 * 1048576, 1);
  const std::string text = SeededText(1048576, 2) + random.substr(500000, 500000);
  const std::string periodic = PeriodicBytes(1048576, 70000, 3);
  const std::string large = text + random + SeededText(1048576, 4);  // more than one batch a read
  struct Step {
    const std::string* data;
    size_t piece;
    BlockSizes sizes;
  };
  const Step steps[] = {{&random, 1048576, kOrdinaryBlocks},
                        {&text, 65536, kOrdinaryBlocks},
                        {&periodic, 1048576, kOrdinaryBlocks},
                        {&large, large.size(), kOrdinaryBlocks},
                        {&random, 1048576, kCompressedTypeBlocks}};
  struct Result {
    std::vector<std::vector<long long>> ids;
    std::map<int64_t, std::string> chunks;
    std::vector<std::string> rows;
  };
  const auto run = [&](int hashThreads) {
    FeedVault vault(dir.File("hash-" + std::to_string(hashThreads) + ".db"), hashThreads);
    Result result;
    for (const Step& step : steps) result.ids.push_back(vault.Backup(*step.data, step.piece, step.sizes));
    vault.sink.CommitAll();
    result.chunks = vault.sink.Chunks();
    result.rows =
        QueryRows(vault.db, "SELECT blockid, hash1, hash2, chunkid, chunkoffset, size FROM blocks ORDER BY blockid");
    return result;
  };
  const Result alone = run(0);
  const Result helped = run(3);
  EXPECT_GE(alone.chunks.size(), 5u);
  EXPECT_EQ(alone.ids, helped.ids);
  EXPECT_EQ(alone.rows, helped.rows);
  EXPECT_TRUE(alone.chunks == helped.chunks);
}

}  // namespace
