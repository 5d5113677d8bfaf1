// kd-test-labels: threads
// Packing on one thread while four stand-in uploaders commit and release chunks: every
// block packed so far is found, among the active chunks or in the vault database, at every
// moment, and every chunk is committed exactly once.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "disk/vocabulary/KeyManager.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/TempDir.h"

namespace {

// The test thread packs blocks and looks up earlier ones after each, while four uploaders take
// queued chunks, commit them to the database and release them. The uploaders share an end flag and
// a count of commits with the packing thread. Once they are joined, the database rows are checked
// against the ids and digests kept while packing.
struct Md5 {
  uint8_t bytes[16];
};

Md5 Digest(const std::string& data) {
  Md5 d;
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), d.bytes, &size, EVP_md5(), nullptr);
  return d;
}

TEST(ChunkLookupThreads, PackedBlocksStayFindableWhileUploadersCommitAndRelease) {
  TempDir dir;
  BackupDB db;
  db.Open(dir.File("vault-backup.db").c_str());
  KeyManager keys;
  keys.Init("secret", "current key", nullptr, false, nullptr);
  ChunkManager chunks(db);
  chunks.SetKeyManager(&keys);

  std::atomic<bool> packingDone{false};
  std::atomic<int> committed{0};
  std::vector<GuardedThread> uploaders;
  for (int t = 0; t < 4; t++) {
    uploaders.emplace_back([&] {
      for (;;) {
        if (ActiveChunk* chunk = chunks.TakeQueuedChunk()) {
          // The commit must come before the release: in the reverse order a block would for a
          // moment be in neither place.
          db.CommitChunk(*chunk);
          chunks.ReleaseChunk(chunk);
          committed++;
        } else if (packingDone && chunks.QueuedChunkCount() == 0) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }

  constexpr int kBlocks = 300;
  // The last slice starts at 299 * 3000 = 897000 and no block passes 59999 bytes, so none is cut
  // short by the end of the base.
  const std::string base = SeededBytes(1 << 20, 21);
  std::vector<Md5> digests;
  std::vector<int64_t> ids;
  int misses = 0;
  for (int i = 0; i < kBlocks; i++) {
    // Blocks of 20 to 60 KB, half of them compressible.
    std::string block = base.substr(size_t(i) * 3000, size_t(20000 + (i * 7919) % 40000));
    if (i % 2) block = SeededText(block.size(), uint64_t(i));
    // The index at the end keeps the blocks' contents, and so their digests, distinct.
    block += std::to_string(i);
    digests.push_back(Digest(block));
    ids.push_back(db.NextBlockId());
    chunks.AddBlock(ids.back(), reinterpret_cast<const uint8_t*>(block.data()), int(block.size()),
                    digests.back().bytes);
    chunks.CheckChunkFill(i % 10 == 9 ? 0 : 100000);
    for (int j = 0; j <= i; j += 7) {
      int64_t found = chunks.FindActiveBlock(digests[size_t(j)].bytes);
      int cleanupIndex = 0;
      // Active chunks are asked first: a block released before that look-up is already committed,
      // whereas asking the database first could miss a block committed and released in between.
      if (found == -1) found = db.FindBlock(digests[size_t(j)].bytes, cleanupIndex);
      if (found != ids[size_t(j)]) misses++;
    }
  }
  chunks.QueueCurrentChunk();
  // Set only after the last chunk is queued, since an uploader leaves on seeing the flag with an
  // empty queue.
  packingDone = true;
  for (GuardedThread& t : uploaders) t.join();

  EXPECT_EQ(misses, 0);
  EXPECT_EQ(chunks.ActiveChunkCount(), 0);
  EXPECT_GE(committed.load(), 5);
  // One row per block, and as many distinct chunk ids as commits counted.
  EXPECT_EQ(QueryRows(db, "SELECT count(*), count(DISTINCT chunkid) FROM blocks"),
            std::vector<std::string>{std::to_string(kBlocks) + "|" + std::to_string(committed.load())});
  int cleanupIndex = 0;
  for (int i = 0; i < kBlocks; i++) ASSERT_EQ(db.FindBlock(digests[size_t(i)].bytes, cleanupIndex), ids[size_t(i)]);
}

}  // namespace
