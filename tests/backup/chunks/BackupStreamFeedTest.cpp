// The backup stream feed: small files kept inline, blocks that do not depend on the size
// of the reads, a file's metadata in a block of its own ahead of the data, the drain of a
// last block that ends at the maximum, reuse of stored blocks, and every file read back
// from the packed records byte for byte.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "backup/chunks/BackupStreamFeed.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "disk/vocabulary/KeyManager.h"
#include "foundation/port/KFileAccess.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

class BackupStreamFeedTest : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    db.Open(dir.File("vault-backup.db").c_str());
    chunks.SetKeyManager(&keys);
    feed.SetActiveOperation(op.get());
  }

  BackupFileRecord& File() { return op->fileRecord; }

  void BeginFile(const BlockSizes& sizes) {
    File().Clear();
    op->BeginFile(sizes.minBlockSize, sizes.divisor, sizes.maxBlockSize);
  }

  // Feeds data as a file without metadata in reads of `piece` bytes and ends the file;
  // answers the block list.
  std::vector<long long> Backup(const std::string& data, size_t piece, const BlockSizes& sizes = kOrdinaryBlocks) {
    BeginFile(sizes);
    if (!data.empty()) feed.EndMetadata();
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      feed.WriteData(data.data() + at, n, int64_t(data.size() - at - n));
    }
    feed.EndFile();
    return Blocks();
  }

  std::vector<long long> Blocks() {
    std::vector<long long> ids;
    for (int i = 0; i < File().blockIds.Count(); i++) ids.push_back(File().blockIds.GetAt(i));
    return ids;
  }

  // The file's stream as stored: inline bytes, then its blocks read back from the chunks.
  std::string StoredStream() {
    sink.CommitAll();
    std::string out(File().blockData.View());
    for (long long id : Blocks()) out += sink.ReadBlock(BlockIdOf(id));
    return out;
  }

  TempDir dir;
  BackupDB db;
  KeyManager keys;
  ChunkManager chunks{db};
  ChunkSink sink{db, chunks};
  std::atomic<bool> cancelled{false};
  std::unique_ptr<BackupFeedOperation> op = std::make_unique<BackupFeedOperation>(&cancelled);
  BackupStreamFeed feed{db, chunks};
};

TEST_F(BackupStreamFeedTest, SmallFilesAreKeptInlineUpToNinetyNineBytes) {
  const struct {
    size_t length;
    size_t blocks;
    bool inline_;
  } cases[] = {{0, 0, false}, {1, 0, true}, {99, 0, true}, {100, 1, false}};
  for (const auto& c : cases) {
    const std::string data = SeededText(c.length, c.length);
    const auto ids = Backup(data, 4096);
    EXPECT_EQ(ids.size(), c.blocks) << c.length;
    EXPECT_EQ(File().blockData.Length(), c.inline_ ? c.length : 0u) << c.length;
    EXPECT_EQ(File().size, int64_t(c.length));
    EXPECT_EQ(File().dataOffset, 0);
    EXPECT_EQ(StoredStream(), data) << c.length;
    // New bytes: the inline bytes, or the record that was packed.
    EXPECT_EQ(op->fileBytesStored, c.inline_ ? int64_t(c.length) : c.blocks ? int64_t(chunks.PackedBytes()) : 0);
  }
}

TEST_F(BackupStreamFeedTest, ReadsOfAnySizeCutTheSameBlocks) {
  keys.Init("secret", "current key", nullptr, false, nullptr);
  std::string data = SeededBytes(400000, 11) + std::string(200000, '\0') + SeededText(500000, 12);
  data += data.substr(100000, 300000);  // repeats inside the file are stored once
  const auto ids = Backup(data, 1048576);
  const int64_t stored = op->fileBytesStored;
  EXPECT_GT(ids.size(), 10u);
  EXPECT_GT(stored, 0);
  EXPECT_EQ(op->bytesRead.load(), int64_t(data.size()));

  // Before the commit every block is found among the active chunks, after it in the
  // vault database: no block is packed twice.
  EXPECT_EQ(Backup(data, 4096), ids);
  EXPECT_EQ(op->fileBytesStored, 0);
  sink.CommitAll();
  EXPECT_EQ(Backup(data, 1), ids);
  EXPECT_EQ(op->fileBytesStored, 0);
  EXPECT_EQ(chunks.PackedBytes(), stored);
  EXPECT_EQ(StoredStream(), data);
}

TEST_F(BackupStreamFeedTest, AFileWithExtendedAttributesStartsWithTheHeaderAndItsDataStartsANewBlock) {
  const std::string path = dir.File("with-xattr");
  const std::string data = SeededText(300000, 13);
  WriteWholeFile(path, data);
  const std::string note(2000, 'n');
  if (setxattr(path.c_str(), "user.note", note.data(), note.size(), 0) != 0)
    GTEST_SKIP() << "no user extended attributes here (" << errno << ")";
  BeginFile(kOrdinaryBlocks);
  KFileAccess().BackupFile(kEntryFile, path.c_str(), feed, 0);
  feed.EndFile();

  const int64_t metadataLength = File().dataOffset;
  EXPECT_GT(metadataLength, 2 + int64_t(note.size()));
  EXPECT_EQ(File().size, metadataLength + int64_t(data.size()));
  EXPECT_NE(File().metadata.GetPair("mtime"), nullptr);
  const auto ids = Blocks();
  ASSERT_GE(ids.size(), 2u);
  sink.CommitAll();
  const std::string first = sink.ReadBlock(ids[0]);
  EXPECT_EQ(first.substr(0, 2), "\x02\x02");  // header length, this platform's code
  EXPECT_EQ(int64_t(first.size()), metadataLength);
  EXPECT_EQ(StoredStream().substr(size_t(metadataLength)), data);

  // Metadata without data stays in the buffer and, this short, inline.
  const std::string empty = dir.File("empty-with-xattr");
  WriteWholeFile(empty, "");
  ASSERT_EQ(setxattr(empty.c_str(), "user.tag", "v", 1, 0), 0);
  BeginFile(kOrdinaryBlocks);
  KFileAccess().BackupFile(kEntryFile, empty.c_str(), feed, 0);
  feed.EndFile();
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(File().blockData.Length(), uint64_t(File().dataOffset));
  EXPECT_EQ(std::string(File().blockData.View()).substr(0, 2), "\x02\x02");
}

TEST_F(BackupStreamFeedTest, ALastBlockThatEndsAtTheMaximumIsDrained) {
  // A repeated pattern has fallback candidates and no main-divisor hit: the file's bytes
  // reach the maximum exactly at its end, and the final flush cuts at the last candidate.
  const std::string periodic = PeriodicBytes(size_t(kOrdinaryBlocks.maxBlockSize), 1000, 2);
  const auto ids = Backup(periodic, 65536);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(op->boundary.MaxSizeCuts(), 0);
  EXPECT_EQ(StoredStream(), periodic);

  // Without any candidate the block is exactly the maximum.
  const std::string zeros(size_t(kOrdinaryBlocks.maxBlockSize), '\0');
  EXPECT_EQ(Backup(zeros, 65536).size(), 1u);
  EXPECT_EQ(StoredStream(), zeros);
  // One byte more: a block of the maximum, then the byte.
  EXPECT_EQ(Backup(zeros + "z", 65536).size(), 2u);
  EXPECT_EQ(StoredStream(), zeros + "z");
}

TEST_F(BackupStreamFeedTest, BlocksStoredWithAnOlderCleanupIndexAreMarkedForRaising) {
  const std::string data = SeededBytes(200000, 14);
  const auto ids = Backup(data, 65536);
  sink.CommitAll();
  QueryRows(db, "UPDATE blocks SET cleanupindex = 2900");
  const auto again = Backup(data, 65536);
  ASSERT_EQ(again.size(), ids.size());
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(again[i], ids[i] | kBlockIdRaiseToCurrent);
}

TEST_F(BackupStreamFeedTest, CancelAndMissingOperationStopTheFeed) {
  SetDebugLevel(3);
  BeginFile(kOrdinaryBlocks);
  feed.SetAttribute("mtime", "1");
  feed.SetAttribute("mtime", "2");
  feed.SetAttribute(nullptr, "x");
  EXPECT_STREQ(File().metadata.GetPair("mtime"), "2");
  cancelled = true;
  EXPECT_EQ(CatchKD([&] { feed.WriteData("abc", 3, 0); }).code, xOperationAborted);
  EXPECT_EQ(File().size, 0);

  feed.SetActiveOperation(nullptr);
  const KDException e = CatchKD([&] { feed.BeginStream(0); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(std::string(e.errorDetails.View()), "activeOperation != NULL");
}

}  // namespace
