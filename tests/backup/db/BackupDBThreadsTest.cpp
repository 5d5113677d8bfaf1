// kd-test-labels: threads
// Vault database under its real concurrency: chunk-upload threads commit chunks while the
// worker allocates ids, adds file versions and looks blocks up, and the statistics
// thread reads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backup/db/BackupDB.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/TempDir.h"

namespace {

TEST(BackupDBThreadsTest, CommitsAddsAndLookupsInterleaveSafely) {
  TempDir dir;
  BackupDB db;
  db.Open(dir.File("vault-backup.db").c_str());
  constexpr int kUploaders = 4;
  constexpr int kChunksEach = 25;
  constexpr int kBlocksPerChunk = 8;
  constexpr int kFiles = 200;

  std::atomic<bool> failed{false};
  std::vector<GuardedThread> threads;
  for (int t = 0; t < kUploaders; t++) {
    threads.emplace_back([&] {
      try {
        for (int c = 0; c < kChunksEach; c++) {
          CommittedBlock blocks[kBlocksPerChunk];
          for (int b = 0; b < kBlocksPerChunk; b++) blocks[b] = MakeBlock(db.NextBlockId(), b * 10, 10);
          const std::string data(kBlocksPerChunk * 10, 'd');
          db.CommitChunk(db.NextChunkId(), data.data(), data.size(), blocks, kBlocksPerChunk);
        }
      } catch (...) {
        failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    try {
      BackupStats stats;
      for (int i = 0; i < 20; i++) db.GetStats(stats);
    } catch (...) {
      failed = true;
    }
  });

  // The worker: versions and lookups (of blocks that may or may not be committed yet).
  for (int f = 0; f < kFiles; f++) {
    BackupFileRecord r;
    r.fileId = db.NextFileId();
    r.filename = CStr::Format("file-%d", f);
    r.addedInBackupId = 1;
    db.AddFile(r);
    int cleanupIndex = 0;
    Digest d = MakeDigest(static_cast<uint32_t>(f + 1));
    const int64_t id = db.FindBlock(d.bytes, cleanupIndex);
    EXPECT_TRUE(id == -1 || id == f + 1);
  }
  for (GuardedThread& t : threads) t.join();
  ASSERT_FALSE(failed);

  const int total = kUploaders * kChunksEach * kBlocksPerChunk;
  for (int id = 1; id <= total; id++) {
    int cleanupIndex = 0;
    Digest d = MakeDigest(static_cast<uint32_t>(id));
    ASSERT_EQ(db.FindBlock(d.bytes, cleanupIndex), id);
  }
  BackupStats stats;
  db.GetStats(stats);
  EXPECT_EQ(stats.currentBackupFiles, kFiles);
  EXPECT_EQ(stats.currentBackupBlockSize, total * 10);
  EXPECT_EQ(db.NextChunkId(), kUploaders * kChunksEach + 1);
}

}  // namespace
