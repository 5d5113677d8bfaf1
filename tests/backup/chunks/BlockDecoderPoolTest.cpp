// kd-test-labels: threads
// The decode threads of a restore: blocks come back in the order queued with their bytes
// and MD5 verdicts whatever the threads, a failure (the decoder's or one set before
// queueing) comes back in its place, the count of what is held keeps to its limit, and
// Clear forgets jobs under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backup/chunks/BlockDecoderPool.h"
#include "backup/chunks/BlockRecordEncoder.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupData.h"
#include "foundation/crypto/MD5Hasher.h"
#include "tests/backup/support/ChunkTestSupport.h"

namespace {

constexpr char kKey[] = "the key of the records";

struct Block {
  std::string bytes;
  int offset;
  int size;
  int64_t hash1;
  int64_t hash2;
};

// A chunk of records of text (deflated) and random blocks (stored), every second one
// encrypted.
class Records {
 public:
  explicit Records(int count) {
    BlockRecordEncoder encoder;
    for (int i = 0; i < count; i++) {
      Block b;
      b.bytes = i % 2 ? SeededBytes(20000 + 997 * i, i) : SeededText(30000 + 1231 * i, i);
      std::vector<uint8_t> record(b.bytes.size() + ChunkManager::kEncryptedHeader);
      b.size = encoder.Encode(reinterpret_cast<const uint8_t*>(b.bytes.data()), int(b.bytes.size()),
                              i % 4 < 2 ? kKey : "", record.data());
      b.offset = int(chunk_.size());
      chunk_.append(reinterpret_cast<const char*>(record.data()), size_t(b.size));
      MD5Hasher hasher;
      hasher.Update(b.bytes.data(), b.bytes.size());
      uint8_t digest[16];
      hasher.Final(digest);
      b.hash1 = DigestHalf(digest);
      b.hash2 = DigestHalf(digest + 8);
      blocks_.push_back(b);
    }
    shared_ = CStr(std::string_view(chunk_));
  }

  std::unique_ptr<BlockDecoderPool::Job> Job(int i) const {
    auto job = std::make_unique<BlockDecoderPool::Job>();
    job->chunk = shared_;
    job->offset = blocks_[i].offset;
    job->size = blocks_[i].size;
    if (uint8_t(chunk_[size_t(blocks_[i].offset)]) & ChunkManager::kRecordEncrypted) job->key = kKey;
    job->hash1 = blocks_[i].hash1;
    job->hash2 = blocks_[i].hash2;
    return job;
  }
  const Block& operator[](int i) const { return blocks_[i]; }
  int Count() const { return int(blocks_.size()); }

 private:
  std::string chunk_;
  CStr shared_;
  std::vector<Block> blocks_;
};

TEST(BlockDecoderPool, BlocksComeBackInOrderWithTheirVerdicts) {
  const Records records(24);
  struct Case {
    int threads;
    int64_t bytes;
  };
  for (const Case& c : {Case{1, 64 << 20}, Case{4, 64 << 20}, Case{8, ChunkManager::kMaxBlockSize}, Case{8, 1}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.bytes) + " bytes");
    BlockDecoderPool pool(c.threads, c.bytes);
    EXPECT_EQ(pool.ThreadCount(), c.threads > 1 ? c.threads : 0);
    int queued = 0;
    for (int taken = 0; taken < records.Count(); taken++) {
      while (queued < records.Count()) {
        auto job = records.Job(queued);
        if (queued == 5) job->hash2 ^= 1;  // a block whose MD5 does not match
        if (!pool.HasRoom(job->size)) break;
        pool.Queue(std::move(job));
        queued++;
      }
      ASSERT_GT(pool.QueuedCount(), 0);
      std::unique_ptr<BlockDecoderPool::Job> job = pool.Take();
      ASSERT_NE(job, nullptr);
      ASSERT_EQ(job->error, nullptr) << job->error->errorDetails.c_str();
      EXPECT_EQ(std::string(job->data.View()), records[taken].bytes) << taken;
      EXPECT_EQ(job->digestMatches, taken != 5) << taken;
      EXPECT_TRUE(job->chunk.IsEmpty());
    }
    EXPECT_EQ(pool.Take(), nullptr);
    // At most the limit, or one compressed block when less than that fits; the records
    // waiting likewise, or one record.
    EXPECT_LE(pool.MostHeld(), std::max<int64_t>(c.bytes, ChunkManager::kMaxBlockSize));
    int largest = 0;
    for (int i = 0; i < records.Count(); i++) largest = std::max(largest, records[i].size);
    EXPECT_LE(pool.MostWaiting(), std::max<int64_t>(c.bytes, largest));
  }
}

// Compressed records are small beside the most they may inflate to: many of them wait to
// be decoded at once, while the decoders' output still keeps to the limit.
TEST(BlockDecoderPool, ManySmallCompressedRecordsWaitWhileTheOutputKeepsToTheLimit) {
  const Records records(24);
  const int64_t limit = 2 * int64_t(ChunkManager::kMaxBlockSize);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    BlockDecoderPool pool(threads, limit);
    int queued = 0;
    for (; queued < records.Count(); queued++) {
      auto job = records.Job(queued);
      if (!pool.HasRoom(job->size)) break;
      pool.Queue(std::move(job));
    }
    // Every record fits the limit: all 24 wait, where counting each compressed one at
    // its most would have let two in.
    EXPECT_EQ(queued, records.Count());
    for (int taken = 0; taken < queued; taken++) {
      std::unique_ptr<BlockDecoderPool::Job> job = pool.Take();
      ASSERT_NE(job, nullptr);
      ASSERT_EQ(job->error, nullptr) << job->error->errorDetails.c_str();
      EXPECT_EQ(std::string(job->data.View()), records[taken].bytes) << taken;
    }
    EXPECT_LE(pool.MostHeld(), limit);
  }
}

TEST(BlockDecoderPool, FailuresComeBackInTheirPlace) {
  const Records records(6);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    BlockDecoderPool pool(threads, 64 << 20);
    for (int i = 0; i < records.Count(); i++) {
      auto job = records.Job(i);
      if (i == 1) job->key = CStr();  // encrypted, no key
      if (i == 2) job->error = std::make_unique<KDException>(KD_EXCEPTION(xFileReadFailed, "set before"));
      if (i == 3) job->size = 0;
      pool.Queue(std::move(job));
    }
    const char* codes[] = {"", "xAssertFailed", "xFileReadFailed", "xInvalidBlockData", "", ""};
    for (int i = 0; i < records.Count(); i++) {
      std::unique_ptr<BlockDecoderPool::Job> job = pool.Take();
      ASSERT_NE(job, nullptr);
      if (!*codes[i]) {
        ASSERT_EQ(job->error, nullptr) << i;
        EXPECT_EQ(std::string(job->data.View()), records[i].bytes);
        continue;
      }
      ASSERT_NE(job->error, nullptr) << i;
      EXPECT_STREQ(job->error->codeString.c_str(), codes[i]) << i;
      EXPECT_TRUE(job->data.IsEmpty());
    }
  }
}

TEST(BlockDecoderPool, ClearForgetsJobsUnderWay) {
  const Records records(16);
  BlockDecoderPool pool(4, 64 << 20);
  for (int i = 0; i < records.Count(); i++) pool.Queue(records.Job(i));
  pool.Clear();
  EXPECT_EQ(pool.QueuedCount(), 0);
  EXPECT_EQ(pool.Take(), nullptr);
  // And works on afterwards.
  pool.Queue(records.Job(3));
  EXPECT_EQ(std::string(pool.Take()->data.View()), records[3].bytes);
}

}  // namespace
