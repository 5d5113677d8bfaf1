// kd-test-labels: threads
// Records encoded on packing threads: the probe that spares incompressible blocks the full
// deflate, the same chunks with one and with eight threads, blocks found while they wait
// for their records, a record that fails to encode, and the packing-threads setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/chunks/BlockCompressor.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "foundation/base/KestrelSetting.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

struct DeflateCalls {
  std::atomic<int> full{0};
  std::atomic<int> fast{0};
};

// The compressor in use, counting its calls; a block whose first byte is 'F' fails, and
// while the gate is closed a full deflate waits for it.
class SeamCompressor : public BlockCompressor {
 public:
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = true;
    void Set(bool value) {
      {
        std::lock_guard<std::mutex> guard(lock);
        open = value;
      }
      opened.notify_all();
    }
  };

  SeamCompressor(DeflateCalls& calls, Gate& gate) : calls_(calls), gate_(gate), real_(NewBlockCompressor()) {}

  int Deflate(const uint8_t* data, int length, uint8_t* out, int capacity) override {
    calls_.full++;
    {
      std::unique_lock<std::mutex> lock(gate_.lock);
      gate_.opened.wait(lock, [this] { return gate_.open; });
    }
    if (data[0] == 'F') KD_THROW(xDeflateError, "Refused by the test");
    return real_->Deflate(data, length, out, capacity);
  }
  int DeflateFast(const uint8_t* data, int length, uint8_t* out, int capacity) override {
    calls_.fast++;
    return real_->DeflateFast(data, length, out, capacity);
  }

 private:
  DeflateCalls& calls_;
  Gate& gate_;
  std::unique_ptr<BlockCompressor> real_;
};

// A vault database and a chunk manager with the seam compressor and the given threads.
struct Packer {
  Packer(const std::string& path, int threads) {
    db.Open(path.c_str());
    chunks.SetPackingThreads(threads);
    chunks.SetCompressorFactory([this] { return std::make_unique<SeamCompressor>(calls, gate); });
  }
  ~Packer() { gate.Set(true); }

  int64_t Add(const std::string& bytes, bool encodeHere = false) {
    const int64_t id = db.NextBlockId();
    const std::string digest = MD5Bytes(bytes);
    chunks.AddBlock(id, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()),
                    reinterpret_cast<const uint8_t*>(digest.data()), encodeHere);
    return id;
  }
  int64_t Find(const std::string& bytes) {
    const std::string digest = MD5Bytes(bytes);
    return chunks.FindActiveBlock(reinterpret_cast<const uint8_t*>(digest.data()));
  }

  DeflateCalls calls;
  SeamCompressor::Gate gate;
  BackupDB db;
  ChunkManager chunks{db};
  ChunkSink sink{db, chunks};
};

class ChunkPackingTest : public RecordingLogTest {
 protected:
  TempDir dir;
};

TEST_F(ChunkPackingTest, OnlyBlocksTheProbeFindsCompressibleGetTheFullDeflate) {
  const struct {
    const char* name;
    std::string bytes;
    int fullDeflates;
    bool compressed;
  } cases[] = {
      {"random", SeededBytes(200000, 1), 0, false},
      {"text", SeededText(200000, 2), 1, true},
      {"random head, text after it", SeededBytes(4096, 3) + SeededText(100000, 4), 1, true},
      {"text head, random after it", SeededText(4096, 5) + SeededBytes(100000, 6), 1, true},
      {"random below the probe's minimum", SeededBytes(16383, 7), 1, false},
      {"zeros", std::string(300000, '\0'), 1, true},
  };
  Packer packer(dir.File("probe.db"), 1);
  for (const auto& c : cases) {
    const int before = packer.calls.full;
    const int64_t id = packer.Add(c.bytes);
    packer.chunks.FinishPacking();
    EXPECT_EQ(packer.calls.full - before, c.fullDeflates) << c.name;
    packer.sink.CommitAll();
    const std::string record = packer.sink.Record(id);
    if (c.compressed) {
      EXPECT_EQ(record[0], 1) << c.name;
      EXPECT_LT(record.size(), c.bytes.size()) << c.name;
    } else {
      EXPECT_EQ(record, std::string(1, '\0') + c.bytes) << c.name;
    }
    EXPECT_EQ(packer.sink.ReadBlock(id), c.bytes) << c.name;
  }
  EXPECT_GT(packer.calls.fast, 0);
}

// Also with some records encoded on the adding thread (as a file's last block is).
TEST_F(ChunkPackingTest, OneAndEightThreadsPackTheSameChunks) {
  // Blocks of every kind and size, with the chunk-fill checks a feed makes between them.
  std::vector<std::string> blocks;
  for (int i = 0; i < 90; i++) {
    const size_t n = size_t(3000 + (i * 7919) % 300000);
    switch (i % 4) {
      case 0: blocks.push_back(SeededBytes(n, uint64_t(i))); break;
      case 1: blocks.push_back(SeededText(n, uint64_t(i))); break;
      case 2: blocks.push_back(SeededBytes(5000, uint64_t(i)) + SeededText(n, uint64_t(i))); break;
      default: blocks.push_back(PeriodicBytes(n, 1000, uint64_t(i))); break;
    }
  }
  struct Result {
    std::map<int64_t, std::string> chunks;
    std::vector<std::string> rows;
    int64_t packed = 0;
  };
  const auto pack = [&](int threads, bool someHere) {
    Packer packer(dir.File("threads-" + std::to_string(threads) + (someHere ? "-here" : "") + ".db"), threads);
    Result result;
    for (size_t i = 0; i < blocks.size(); i++) {
      packer.Add(blocks[i], someHere && i % 5 == 4);
      packer.chunks.CheckChunkFill(i % 7 == 6 ? 0 : int64_t(i % 3) * 200000 - 1);
    }
    result.packed = packer.chunks.FinishPacking();
    packer.sink.CommitAll();
    for (size_t i = 0; i < blocks.size(); i++) EXPECT_EQ(packer.sink.ReadBlock(int64_t(i + 1)), blocks[i]) << i;
    result.chunks = packer.sink.Chunks();
    result.rows = QueryRows(packer.db, "SELECT blockid, chunkid, chunkoffset, size FROM blocks ORDER BY blockid");
    EXPECT_EQ(packer.chunks.PackedBytes(), result.packed);
    return result;
  };
  const Result one = pack(1, false);
  EXPECT_GE(one.chunks.size(), 5u);
  EXPECT_EQ(one.rows.size(), blocks.size());
  for (bool someHere : {false, true}) {
    SCOPED_TRACE(someHere);
    const Result eight = pack(8, someHere);
    EXPECT_TRUE(one.chunks == eight.chunks);
    EXPECT_EQ(one.rows, eight.rows);
    EXPECT_EQ(one.packed, eight.packed);
  }
}

TEST_F(ChunkPackingTest, BlocksWaitingForTheirRecordsAreFound) {
  Packer packer(dir.File("waiting.db"), 2);
  packer.gate.Set(false);
  const std::string text = SeededText(50000, 8);
  const int64_t id = packer.Add(text);
  packer.chunks.CheckChunkFill(0);
  // Its record is still being made: no chunk yet, but the block is known.
  EXPECT_FALSE(packer.chunks.HasCurrentChunk());
  EXPECT_EQ(packer.Find(text), id);
  EXPECT_EQ(packer.Find("other"), -1);
  packer.gate.Set(true);
  const int64_t packed = packer.chunks.FinishPacking();
  EXPECT_TRUE(packer.chunks.HasCurrentChunk());
  EXPECT_EQ(packer.Find(text), id);
  packer.sink.CommitAll();
  EXPECT_EQ(int64_t(packer.sink.Record(id).size()), packed);
  EXPECT_EQ(packer.sink.ReadBlock(id), text);
}

TEST_F(ChunkPackingTest, ARecordThatFailsIsReportedAndLeftOut) {
  for (int threads : {1, 4}) {
    Packer packer(dir.File("failing-" + std::to_string(threads) + ".db"), threads);
    const std::string before = SeededText(30000, 9), failing = "F" + SeededText(30000, 10),
                      after = SeededText(30000, 11);
    const int64_t first = packer.Add(before);
    // With one thread the failure comes at once, else from a later call that packs it.
    KDException e = CatchKD([&] {
      packer.Add(failing);
      packer.Add(after);
      packer.chunks.FinishPacking();
    });
    EXPECT_EQ(e.code, xDeflateError) << threads;
    EXPECT_EQ(packer.Find(failing), -1) << threads;
    if (packer.Find(after) == -1) packer.Add(after);
    packer.chunks.FinishPacking();
    packer.sink.CommitAll();
    EXPECT_EQ(packer.sink.ReadBlock(first), before);
    EXPECT_EQ(QueryRows(packer.db, "SELECT count(*) FROM blocks"), std::vector<std::string>{"2"}) << threads;
  }
}

TEST_F(ChunkPackingTest, NewManagersTakeThePackingThreadsSetting) {
  const int cores = std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
  const struct {
    const char* value;
    int threads;
  } cases[] = {{"0", cores}, {"", cores}, {"-2", cores}, {"three", cores}, {"3", 3}, {"1", 1}, {"500", 64}};
  BackupDB db;
  db.Open(dir.File("setting.db").c_str());
  for (const auto& c : cases) {
    ScopedKestrelSetting setting(packingThreadsSetting, c.value);
    ChunkManager chunks(db);
    EXPECT_EQ(chunks.PackingThreads(), c.threads) << c.value;
  }
}

}  // namespace
