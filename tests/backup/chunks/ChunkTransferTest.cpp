// Chunk uploads, downloads and the local chunk cache, on s3rver behind the fault proxy:
// retries and their pauses, the give-up that cancels the run, the wait for the network,
// whole-chunk resends, blocks read back from downloaded and cached chunks, damaged copies
// fetched again, and the cache trim.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/ChunkTransferSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/QueryRows.h"

namespace {

using PauseList = std::vector<int>;

// One incompressible block of this size fills a chunk that closes at the end of its file.
constexpr size_t kBlockBytes = 800000;
// Its record: flags, R and the encrypted block.
constexpr int64_t kChunkBytes = int64_t(kBlockBytes) + ChunkManager::kEncryptedHeader;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ObjectBytes(const std::string& bucket, const std::string& name) {
  ReadSink sink;
  ReadObject(*NewS3Request(bucket), name, sink);
  return sink.data;
}

TEST_F(ChunkTransferTest, FourFailuresThenSuccessCommitTheChunkOnceAndCountItsBytesOnce) {
  FailChunkRequests("PUT", 1, 500, 4);
  const int64_t block = PackChunk(kBlockBytes, 1);
  chunks_->WaitForUploads();

  EXPECT_EQ(Locate(block).chunkId, 1);
  EXPECT_EQ(ChunkRequests("PUT", 1), 5);
  EXPECT_EQ(Pauses(), (PauseList{1000, 2000, 3000, 4000}));
  // One commit, made when s3rver already held the object the row describes.
  EXPECT_EQ(CommittedObjects()[1], std::vector<std::string>{RowMD5(1)});
  EXPECT_EQ(HexMD5(ObjectBytes(bucket_, ChunkObject(1))), RowMD5(1));
  EXPECT_EQ(chunks_->UploadedBytes(), kChunkBytes);
  EXPECT_EQ(chunks_->PackedBytes(), kChunkBytes);
  EXPECT_EQ(chunks_->ActiveChunkCount(), 0);
  EXPECT_EQ(chunks_->GetUploadError(), nullptr);
}

TEST_F(ChunkTransferTest, APermanentFailureEndsTheRunWithItsErrorAfterSixAttempts) {
  FailChunkRequests("PUT", 1, 500, -1);
  const int64_t first = PackChunk(kBlockBytes, 1);
  const int64_t second = PackChunk(kBlockBytes, 2);
  const KDException e = CatchKD([&] { chunks_->WaitForUploads(); });
  EXPECT_EQ(e.code, xHTTPBadResult);
  EXPECT_EQ(ChunkRequests("PUT", 1), 6);
  EXPECT_EQ(Pauses(), (PauseList{1000, 2000, 3000, 4000, 5000}));
  // The failure cancelled the run: the chunk behind it was dropped without an attempt.
  EXPECT_EQ(ChunkRequests("PUT", 2), 0);
  EXPECT_TRUE(chunks_->IsCancelled());
  ASSERT_NE(chunks_->GetUploadError(), nullptr);
  EXPECT_EQ(chunks_->GetUploadError()->code, xHTTPBadResult);
  // Neither chunk nor any of their blocks reached the vault database.
  EXPECT_TRUE(CommittedObjects().empty());
  EXPECT_EQ(QueryRows(db_, "SELECT count(*) FROM chunks"), std::vector<std::string>{"0"});
  EXPECT_EQ(QueryRows(db_, "SELECT count(*) FROM blocks"), std::vector<std::string>{"0"});
  int cleanupIndex = 0;
  const std::string digest = MD5Bytes(SeededBytes(kBlockBytes, 1));
  EXPECT_EQ(db_.FindBlock(reinterpret_cast<const uint8_t*>(digest.data()), cleanupIndex), -1);
  EXPECT_NE(first, second);
  EXPECT_EQ(chunks_->UploadedBytes(), 0);
  EXPECT_EQ(chunks_->ActiveChunkCount(), 0);

  // The error stays until the next run begins.
  chunks_->ResetForRun();
  EXPECT_EQ(chunks_->GetUploadError(), nullptr);
  EXPECT_FALSE(chunks_->IsCancelled());
  Proxy().Clear();
  PackChunk(kBlockBytes, 3);
  chunks_->WaitForUploads();
  EXPECT_EQ(CommittedObjects().size(), 1u);
}

// A retry sends the chunk from its first byte: a resend from where the dropped attempt
// stopped would leave a truncated object under the whole chunk's MD5.
TEST_F(ChunkTransferTest, ARetryAfterADroppedUploadSendsTheWholeChunkAgain) {
  DropChunkUpload(1, 300000);
  PackChunk(kBlockBytes, 4);
  chunks_->WaitForUploads();

  EXPECT_EQ(ChunkRequests("PUT", 1), 2);
  EXPECT_EQ(Pauses(), PauseList{1000});
  const std::string stored = ObjectBytes(bucket_, ChunkObject(1));
  EXPECT_EQ(int64_t(stored.size()), kChunkBytes);
  EXPECT_EQ(HexMD5(stored), RowMD5(1));
  EXPECT_EQ(CommittedObjects()[1], std::vector<std::string>{RowMD5(1)});
  EXPECT_EQ(chunks_->UploadedBytes(), kChunkBytes);
}

TEST_F(ChunkTransferTest, UploadsFailingWhileOfflineWaitForTheNetworkWithoutPauses) {
  // Each failure finds the machine offline; the second poll after it, a second later
  // than the first, finds it back.
  std::atomic<int> polls{0};
  online_ = [&polls](bool allowCached) {
    if (!allowCached) {
      polls = 0;
      return false;
    }
    return ++polls >= 2;
  };
  DropChunkUpload(1, 1000, 3);
  PackChunk(kBlockBytes, 5);
  chunks_->WaitForUploads();

  EXPECT_EQ(ChunkRequests("PUT", 1), 4);
  // Polls of a second, not the pauses of 1, 2 and 3 s.
  EXPECT_EQ(Pauses(), PauseList(6, 1000));
  EXPECT_EQ(CommittedObjects()[1], std::vector<std::string>{RowMD5(1)});
}

TEST_F(ChunkTransferTest, BlocksReadBackFromDownloadedChunksAndThenFromTheirCacheFiles) {
  std::vector<std::string> blocks;
  std::vector<int64_t> ids;
  for (int i = 0; i < 60; i++) {
    blocks.push_back(i % 2 ? SeededText(90000, uint64_t(i)) : SeededBytes(90000, uint64_t(i)));
    ids.push_back(Pack(blocks.back()));
    chunks_->CheckChunkFill(i % 6 == 5 ? 0 : -1);
  }
  chunks_->WaitForUploads();
  std::set<int64_t> chunkIds;
  for (int64_t id : ids) chunkIds.insert(Locate(id).chunkId);
  ASSERT_GE(chunkIds.size(), 3u);
  std::map<int64_t, std::string> objects;
  int64_t total = 0;
  for (int64_t c : chunkIds) {
    objects[c] = ObjectBytes(bucket_, ChunkObject(c));
    total += int64_t(objects[c].size());
  }
  std::map<int64_t, int> gets;
  for (int64_t c : chunkIds) gets[c] = ChunkRequests("GET", c);

  // A restore's manager: each chunk fetched once, its cache file the object's bytes.
  std::unique_ptr<ChunkManager> restore = NewManager();
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ReadBack(*restore, ids[i]), blocks[i]) << i;
  for (int64_t c : chunkIds) {
    EXPECT_EQ(ChunkRequests("GET", c), gets[c] + 1) << c;
    EXPECT_EQ(FileBytes(restore->ChunkFilePath(c).c_str()), objects[c]) << c;
  }
  EXPECT_EQ(restore->DownloadedBytes(), total);
  EXPECT_EQ(restore->DownloadedChunks(), std::vector<int64_t>(chunkIds.begin(), chunkIds.end()));

  // Backwards: the chunk in memory first, then the others from their files.
  for (size_t i = ids.size(); i-- > 0;) EXPECT_EQ(ReadBack(*restore, ids[i]), blocks[i]) << i;
  for (int64_t c : chunkIds) restore->DownloadChunk(c);
  for (int64_t c : chunkIds) EXPECT_EQ(ChunkRequests("GET", c), gets[c] + 1) << c;
  EXPECT_EQ(restore->DownloadedBytes(), total);

  restore->DeleteChunkCache();
  EXPECT_TRUE(restore->DownloadedChunks().empty());
  for (int64_t c : chunkIds) EXPECT_FALSE(FileExists(restore->ChunkFilePath(c).c_str())) << c;
}

TEST_F(ChunkTransferTest, DamagedChunksAreFetchedAgainAndNeverDecoded) {
  const std::string textA = SeededText(200000, 1), textB = SeededText(200000, 2);
  const int64_t a = Pack(textA);
  chunks_->QueueCurrentChunk();
  const int64_t b = Pack(textB);
  chunks_->WaitForUploads();
  ASSERT_EQ(Locate(a).chunkId, 1);
  ASSERT_EQ(Locate(b).chunkId, 2);

  std::unique_ptr<ChunkManager> restore = NewManager();
  EXPECT_EQ(ReadBack(*restore, a), textA);
  EXPECT_EQ(ReadBack(*restore, b), textB);  // chunk 2 is now the one in memory

  // A damaged cache file.
  const std::string file1 = restore->ChunkFilePath(1).c_str();
  std::string bytes = FileBytes(file1);
  bytes[bytes.size() / 2] ^= 0x20;
  std::ofstream(file1, std::ios::binary | std::ios::trunc) << bytes;
  const int gets1 = ChunkRequests("GET", 1);
  EXPECT_EQ(ReadBack(*restore, a), textA);
  EXPECT_EQ(ChunkRequests("GET", 1), gets1 + 1);
  EXPECT_EQ(HexMD5(FileBytes(file1)), RowMD5(1));
  EXPECT_TRUE(Pauses().empty());

  // An object altered in storage: every attempt refuses it, and the read fails naming it.
  const std::string original = ObjectBytes(bucket_, ChunkObject(2));
  std::string altered = original;
  altered[100] ^= 1;
  PutChunkObject(2, altered);
  restore->DeleteChunkCache();
  const int gets2 = ChunkRequests("GET", 2);
  const KDException e = CatchKD([&] { ReadBack(*restore, b); });
  EXPECT_EQ(e.code, xContentVerificationFailed);
  EXPECT_NE(e.errorDetails.Find(CStr::Format("chunk 2 of backup vault %s", kVault).c_str()), CStr::npos)
      << e.errorDetails.c_str();
  EXPECT_EQ(ChunkRequests("GET", 2), gets2 + ChunkManager::kDownloadAttempts);
  EXPECT_EQ(Pauses(), PauseList(20, 1000));
  EXPECT_FALSE(FileExists(restore->ChunkFilePath(2).c_str()));
  EXPECT_TRUE(restore->DownloadedChunks().empty());

  // Put right while the reader pauses: the next attempt is taken.
  onPause_ = [&](int) {
    if (Pauses().size() == 22) PutChunkObject(2, original);
  };
  EXPECT_EQ(ReadBack(*restore, b), textB);
  EXPECT_EQ(Pauses().size(), 22u);
  // Chunk 1 twice, chunk 2 twice; nothing of the refused attempts.
  const int64_t size1 = int64_t(ObjectBytes(bucket_, ChunkObject(1)).size());
  EXPECT_EQ(restore->DownloadedBytes(), 2 * size1 + 2 * int64_t(original.size()));
}

TEST_F(ChunkTransferTest, ChunksFetchedAheadAreDecodedFromMemoryUntilTheTrim) {
  std::vector<std::string> texts;
  std::vector<int64_t> blocks;
  for (int i = 0; i < 3; i++) {
    texts.push_back(SeededText(200000, uint64_t(i) + 1));
    blocks.push_back(Pack(texts.back()));
    chunks_->QueueCurrentChunk();
  }
  chunks_->WaitForUploads();
  for (int i = 0; i < 3; i++) ASSERT_EQ(Locate(blocks[size_t(i)]).chunkId, i + 1);

  const auto damageCacheFile = [](ChunkManager& manager, int64_t chunkId, size_t at) {
    const std::string file = manager.ChunkFilePath(chunkId).c_str();
    std::string bytes = FileBytes(file);
    bytes[at] ^= 0x20;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    int64_t bytesHeld;
    int refetched;  // chunks read back from their (damaged) cache files and fetched again
  };
  for (const Case& c : {Case{64 << 20, 0}, Case{1, 3}}) {
    SCOPED_TRACE(c.bytesHeld);
    std::unique_ptr<ChunkManager> restore = NewManager();
    restore->SetPrefetchLimits({2, c.bytesHeld});
    for (int64_t id = 1; id <= 3; id++) restore->PlanChunk(id);
    for (int64_t id = 1; id <= 3; id++) restore->DownloadChunk(id);
    for (int64_t id = 1; id <= 3; id++) damageCacheFile(*restore, id, 1000);
    int gets = 0;
    for (int64_t id = 1; id <= 3; id++) gets += ChunkRequests("GET", id);
    // Chunk 3 is the one in memory and 1 and 2 are kept, while they fit.
    for (int i = 0; i < 3; i++) EXPECT_EQ(ReadBack(*restore, blocks[size_t(i)]), texts[size_t(i)]) << i;
    int after = 0;
    for (int64_t id = 1; id <= 3; id++) after += ChunkRequests("GET", id);
    EXPECT_EQ(after - gets, c.refetched);

    // After the trim the cache files are read again, and checked.
    restore->TrimChunkCache();
    damageCacheFile(*restore, 1, 2000);
    const int gets1 = ChunkRequests("GET", 1);
    EXPECT_EQ(ReadBack(*restore, blocks[0]), texts[0]);
    EXPECT_EQ(ChunkRequests("GET", 1), gets1 + 1);
    restore->DeleteChunkCache();
  }
}

TEST_F(ChunkTransferTest, TrimKeepsTheNewestFiftyCacheFilesAndDeletesTheOldestFirst) {
  db_.SetInsertHook(nullptr);
  for (int64_t id = 1; id <= 60; id++) {
    const std::string bytes = std::string(1, '\0') + "chunk " + std::to_string(id);  // one plain record
    PutChunkObject(id, bytes);
    db_.CommitChunk(id, bytes.data(), bytes.size(), nullptr, 0);
  }
  for (int64_t id = 1; id <= 56; id++) chunks_->DownloadChunk(id);
  chunks_->TrimChunkCache();  // all of them came in the latest group
  EXPECT_EQ(chunks_->DownloadedChunks().size(), 56u);
  for (int64_t id = 57; id <= 60; id++) chunks_->DownloadChunk(id);

  // The file of chunk 3 cannot be deleted: the trim goes on without it.
  const std::string stuck = chunks_->ChunkFilePath(3).c_str();
  std::filesystem::remove(stuck);
  std::filesystem::create_directories(stuck + "/inside");
  chunks_->TrimChunkCache();

  std::vector<int64_t> kept;
  for (int64_t id = 11; id <= 60; id++) kept.push_back(id);
  EXPECT_EQ(chunks_->DownloadedChunks(), kept);
  for (int64_t id = 1; id <= 60; id++) {
    const std::string path = chunks_->ChunkFilePath(id).c_str();
    if (id == 3) continue;
    EXPECT_EQ(FileExists(path.c_str()), id > 10) << id;
    if (id > 10) {
      EXPECT_EQ(FileBytes(path), std::string(1, '\0') + "chunk " + std::to_string(id));
    }
  }
  const int gets = ChunkRequests("GET", 60);
  chunks_->DownloadChunk(60);
  EXPECT_EQ(ChunkRequests("GET", 60), gets);
  EXPECT_EQ(std::string(chunks_->ReadBlock(59, 0, 9).View()), "chunk 59");  // from its file
  EXPECT_TRUE(Pauses().empty());

  // A trimmed chunk is fetched again; where its file cannot be written, the download fails
  // after its attempts with the local error.
  const int gets3 = ChunkRequests("GET", 3);
  const KDException e = CatchKD([&] { chunks_->DownloadChunk(3); });
  EXPECT_EQ(e.code, xFileOpenFailed);
  EXPECT_EQ(std::string(e.errorDetails.View()),
            "Failed to write Chunk file during restoration: " + stuck + ".  Error = Is a directory (21)");
  EXPECT_EQ(ChunkRequests("GET", 3), gets3 + ChunkManager::kDownloadAttempts);
}

TEST_F(ChunkTransferTest, MisuseIsRefused) {
  const KDException guid = CatchKD([&] { chunks_->SetVaultGUID("../elsewhere"); });
  EXPECT_EQ(guid.code, xInvalidFilename);
  EXPECT_STREQ(chunks_->VaultGUID().c_str(), kVault);

  const int64_t block = Pack("a block of a run that has not ended");
  const KDException active = CatchKD([&] { chunks_->ResetForRun(); });
  EXPECT_EQ(active.code, xAssertFailed);
  EXPECT_EQ(std::string(active.errorDetails.View()), "activeChunks.Count() == 0");

  chunks_->WaitForUploads();
  const Location at = Locate(block);
  for (const auto& range : {std::pair{at.offset, at.size + 1}, std::pair{at.offset + at.size, 1}}) {
    const KDException beyond = CatchKD([&] { chunks_->ReadBlock(at.chunkId, range.first, range.second); });
    EXPECT_EQ(beyond.code, xAssertFailed);
    EXPECT_EQ(std::string(beyond.errorDetails.View()), "data_for_file.Len() == totalBlockLength");
  }
  EXPECT_EQ(std::string(chunks_->ReadBlock(at.chunkId, at.offset, at.size).View()),
            "a block of a run that has not ended");
}

// With the real online check on the disk (and its stand-in), a network failure waits for
// the check's own probe to find the network again.
class ChunkTransferOnlineCheckTest : public ChunkTransferTest {
 protected:
  ManualClock clock_;  // installed before the disk starts, removed after it stopped
};

TEST_F(ChunkTransferOnlineCheckTest, TheDisksOnlineCheckDecidesWhenAFailedUploadGoesOn) {
  HttpStandin check;
  check.SetCheckAnswer("down", 503);
  UseOnlineCheckHost(check.BaseURL());
  KestrelOnlineCheck checker;
  Disk().SetOnlineCheck(&checker);
  chunks_->SetOnlineProbe(nullptr);
  // Back after three polls, which the checker only learns by its own probe 5 s after the
  // one that found the network down.
  onPause_ = [&](int milliseconds) {
    clock_.Advance(milliseconds);
    if (clock_.Elapsed() >= 3000) check.SetCheckAnswer("OK");
  };

  DropChunkUpload(1, 1000);
  PackChunk(kBlockBytes, 6);
  chunks_->WaitForUploads();
  Disk().SetOnlineCheck(nullptr);

  EXPECT_EQ(ChunkRequests("PUT", 1), 2);
  const PauseList pauses = Pauses();
  EXPECT_GE(pauses.size(), 3u);
  EXPECT_EQ(pauses, PauseList(pauses.size(), 1000));
  EXPECT_EQ(CommittedObjects()[1], std::vector<std::string>{RowMD5(1)});
}

}  // namespace
