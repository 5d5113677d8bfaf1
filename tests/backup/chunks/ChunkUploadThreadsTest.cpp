// kd-test-labels: threads
// Four upload threads store and commit chunks on s3rver while the worker thread packs and
// looks blocks up: every packed block is found at every moment, and every chunk row is
// written once, only after s3rver holds the object it describes. Packing stalls behind
// stalled uploads until a cancel from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/ChunkTransferSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/QueryRows.h"

namespace {

using namespace std::chrono_literals;

// One incompressible block of this size fills a chunk that closes at the end of its file.
constexpr size_t kBlockBytes = 800000;

TEST_F(ChunkTransferTest, FourUploadThreadsCommitEachChunkOnceAfterItsObjectIsStored) {
  chunks_->StartUploads(4);
  FailChunkRequests("PUT", 2, 500, 1);  // one retry among the threads

  constexpr int kBlocks = 120;
  const std::string base = SeededBytes(1 << 20, 31);
  std::vector<std::string> blocks;
  std::vector<std::string> digests;
  std::vector<int64_t> ids;
  int misses = 0;
  for (int i = 0; i < kBlocks; i++) {
    // Blocks of 20 to 60 KB, half of them compressible.
    std::string block = base.substr(size_t(i) * 5000, size_t(20000 + (i * 7919) % 40000));
    if (i % 2) block = SeededText(block.size(), uint64_t(i));
    block += std::to_string(i);
    blocks.push_back(block);
    digests.push_back(MD5Bytes(block));
    ids.push_back(Pack(block));
    chunks_->CheckChunkFill(i % 10 == 9 ? 0 : 100000);
    for (int j = 0; j <= i; j += 7) {
      const auto* digest = reinterpret_cast<const uint8_t*>(digests[size_t(j)].data());
      int64_t found = chunks_->FindActiveBlock(digest);
      int cleanupIndex = 0;
      if (found == -1) found = db_.FindBlock(digest, cleanupIndex);
      if (found != ids[size_t(j)]) misses++;
    }
    ASSERT_EQ(chunks_->GetUploadError(), nullptr);
  }
  chunks_->WaitForUploads();
  chunks_->StopUploads();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(chunks_->ActiveChunkCount(), 0);

  const std::map<int64_t, std::vector<std::string>> committed = CommittedObjects();
  const std::vector<std::string> rows = QueryRows(db_, "SELECT chunkid FROM chunks ORDER BY chunkid");
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(committed.size(), rows.size());
  int64_t stored = 0;
  for (const std::string& row : rows) {
    const int64_t id = std::stoll(row);
    ASSERT_EQ(committed.count(id), 1u) << id;
    EXPECT_EQ(committed.at(id), std::vector<std::string>{RowMD5(id)}) << id;
    stored += std::stoll(QueryRows(db_, ("SELECT totalsize FROM chunks WHERE chunkid = " + row).c_str())[0]);
  }
  EXPECT_EQ(ChunkRequests("PUT", 2), 2);
  EXPECT_EQ(Pauses(), std::vector<int>{1000});
  EXPECT_EQ(chunks_->UploadedBytes(), stored);
  EXPECT_EQ(chunks_->PackedBytes(), stored);
  for (int i = 0; i < kBlocks; i += 11) EXPECT_EQ(ReadBack(*chunks_, ids[size_t(i)]), blocks[size_t(i)]) << i;
}

TEST_F(ChunkTransferTest, StalledUploadsStopPackingAtFiveQueuedChunksUntilCancelled) {
  FailChunkRequests("PUT", 1, 500, -1);
  // The upload of the first chunk hangs in its first pause until the cancel.
  onPause_ = [this](int) {
    while (!chunks_->IsCancelled()) std::this_thread::sleep_for(1ms);
  };
  std::atomic<int> packed{0};
  GuardedThread packer([&] {
    for (int i = 0; i < 8; i++) {
      PackChunk(kBlockBytes, uint64_t(10 + i));
      packed++;
    }
  });
  EXPECT_TRUE(Eventually([&] { return chunks_->ChunksWaitingForRoom() == 1; }));
  EXPECT_EQ(chunks_->UploadingChunkCount(), 1);
  EXPECT_EQ(packed.load(), 6);  // the seventh chunk waits for room in the queue
  EXPECT_EQ(chunks_->QueuedChunkCount(), 5);

  chunks_->CancelUploads();
  packer.join();
  EXPECT_EQ(packed.load(), 8);
  chunks_->AbortUploads();
  EXPECT_EQ(chunks_->ActiveChunkCount(), 0);
  EXPECT_EQ(chunks_->QueuedChunkCount(), 0);
  EXPECT_EQ(ChunkRequests("PUT", 1), 1);
  for (int64_t id = 2; id <= 8; id++) EXPECT_EQ(ChunkRequests("PUT", id), 0) << id;
  EXPECT_TRUE(CommittedObjects().empty());
  ASSERT_NE(chunks_->GetUploadError(), nullptr);
  EXPECT_EQ(chunks_->GetUploadError()->code, xOperationAborted);
  chunks_->ResetForRun();
}

// One upload thread sends the next chunk while storage has not yet answered the request
// that confirms the chunk before it (its PUT was answered without ETag); that chunk's row
// waits for the answer, and both chunks are committed once, after their objects are
// stored.
TEST_F(ChunkTransferTest, AnUploadThreadSendsItsNextChunkWhileTheLastOneIsConfirmed) {
  chunks_->StartUploads(1);
  AnswerChunkPuts(1, nullptr, 1);
  Proxy().Add("[{\"match\": \"HEAD /" + bucket_ + "/" + ChunkObject(1) + " \", \"fault\": \"stall\"}]");
  PackChunk(kBlockBytes, 41);
  PackChunk(kBlockBytes, 42);
  chunks_->QueueCurrentChunk();
  EXPECT_TRUE(Eventually([&] { return ChunkRequests("PUT", 2) == 1 && ChunkRequests("HEAD", 1) == 1; }));
  EXPECT_EQ(RowMD5(1), "<none>");

  Proxy().Release();
  chunks_->WaitForUploads();
  chunks_->StopUploads();
  EXPECT_EQ(chunks_->ActiveChunkCount(), 0);
  const std::map<int64_t, std::vector<std::string>> committed = CommittedObjects();
  ASSERT_EQ(committed.size(), 2u);
  for (int64_t id : {1, 2}) {
    ASSERT_EQ(committed.count(id), 1u) << id;
    EXPECT_EQ(committed.at(id), std::vector<std::string>{RowMD5(id)}) << id;
  }
}

// A chunk that storage answers for without ETag but does not show afterwards (its HEAD
// finds nothing) is sent again from the confirming thread, after the first pause, and
// committed once; its bytes count once.
TEST_F(ChunkTransferTest, AChunkNotFoundAfterItsUploadIsSentAgainAndCountedOnce) {
  chunks_->StartUploads(2);
  AnswerChunkPuts(1, nullptr, -1);
  FailChunkRequests("HEAD", 1, 404, 1);
  PackChunk(kBlockBytes, 51);
  PackChunk(kBlockBytes, 52);
  chunks_->WaitForUploads();
  chunks_->StopUploads();
  EXPECT_EQ(ChunkRequests("PUT", 1), 2);
  EXPECT_EQ(ChunkRequests("HEAD", 1), 2);
  EXPECT_EQ(ChunkRequests("PUT", 2), 1);
  EXPECT_EQ(Pauses(), std::vector<int>{1000});
  const std::map<int64_t, std::vector<std::string>> committed = CommittedObjects();
  ASSERT_EQ(committed.size(), 2u);
  int64_t stored = 0;
  for (int64_t id : {1, 2}) {
    ASSERT_EQ(committed.count(id), 1u) << id;
    EXPECT_EQ(committed.at(id), std::vector<std::string>{RowMD5(id)}) << id;
    const std::string query = "SELECT totalsize FROM chunks WHERE chunkid = " + std::to_string(id);
    stored += std::stoll(QueryRows(db_, query.c_str())[0]);
  }
  EXPECT_EQ(chunks_->UploadedBytes(), stored);
}

// A chunk is confirmed by its PUT's answer when that carries the chunk's MD5 as a plain
// ETag, quoted or not; only an answer without ETag or with one of another form is
// followed by a HEAD; an ETag of another MD5 fails the attempt, and the chunk is sent
// again (then confirmed by its answer). Every chunk is committed once, after s3rver holds
// it.
TEST_F(ChunkTransferTest, EachChunksConfirmationFollowsTheETagOfItsAnswer) {
  const struct {
    const char* name;
    const char* etag;  // the answer's ETag ("%s": s3rver's MD5; null: none)
    int puts;
    int heads;
    std::vector<int> pauses;
  } cases[] = {
      {"quoted MD5", "\"%s\"", 1, 0, {}},
      {"unquoted MD5", "%s", 1, 0, {}},
      {"multipart-style", "\"%s-2\"", 1, 1, {}},
      {"absent", nullptr, 1, 1, {}},
      {"another MD5", "\"0123456789abcdef0123456789abcdef\"", 2, 0, {1000}},
  };
  chunks_->StartUploads(2);
  int64_t id = 0;
  int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id++;
    AnswerChunkPuts(id, c.etag, 1);
    const size_t pausesBefore = Pauses().size();
    PackChunk(kBlockBytes, uint64_t(60 + id));
    chunks_->WaitForUploads();
    ASSERT_EQ(chunks_->GetUploadError(), nullptr);
    EXPECT_EQ(ChunkRequests("PUT", id), c.puts);
    EXPECT_EQ(ChunkRequests("HEAD", id), c.heads);
    const std::vector<int> pauses = Pauses();
    EXPECT_EQ(std::vector<int>(pauses.begin() + long(pausesBefore), pauses.end()), c.pauses);
    EXPECT_EQ(CommittedObjects()[id], std::vector<std::string>{RowMD5(id)});
    stored += int64_t(kBlockBytes) + ChunkManager::kEncryptedHeader;
    EXPECT_EQ(chunks_->UploadedBytes(), stored);
  }
  chunks_->StopUploads();
}

}  // namespace
