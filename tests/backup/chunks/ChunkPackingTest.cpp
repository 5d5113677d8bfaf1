// kd-test-labels: threads
// Records encoded on packing threads: the probe that spares incompressible blocks the full
// deflate, the same chunks with one and with eight threads, blocks found while they wait
// for their records, a record that fails to encode, files marked so that their records are
// packed while later files are added, the packing-threads setting, and an owner that
// leaves every record to the packing threads; the packing threads' priority.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/chunks/BlockCompressor.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/chunks/RecordEncoderPool.h"
#include "backup/db/BackupDB.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/threads/KestrelThread.h"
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

  int64_t Add(const std::string& bytes, bool waitedFor = false) {
    const int64_t id = db.NextBlockId();
    const std::string digest = MD5Bytes(bytes);
    chunks.AddBlock(id, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()),
                    reinterpret_cast<const uint8_t*>(digest.data()), waitedFor);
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

// Also with some records waited for at once (as a file's last block is).
TEST_F(ChunkPackingTest, OneAndEightThreadsPackTheSameChunks) {
  // Blocks of every kind and size, with the chunk-fill checks a feed makes between them.
  std::vector<std::string> blocks;
  for (int i = 0; i < 90; i++) {
    const size_t n = size_t(3000 + (i * 7919) % 300000);
    switch (i % 4) {
      case 0:
        blocks.push_back(SeededBytes(n, uint64_t(i)));
        break;
      case 1:
        blocks.push_back(SeededText(n, uint64_t(i)));
        break;
      case 2:
        blocks.push_back(SeededBytes(5000, uint64_t(i)) + SeededText(n, uint64_t(i)));
        break;
      default:
        blocks.push_back(PeriodicBytes(n, 1000, uint64_t(i)));
        break;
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

// Files marked as a backup run marks them: each file's bytes come in the order of the
// files, also while later files are added, and the chunks are those of packing every
// file before the next.
TEST_F(ChunkPackingTest, MarkedFilesComeInTheirOrderWithTheChunksOfOneFileAtATime) {
  // Per file its blocks; an empty file has only inline bytes. File 3 has an attempt whose
  // blocks count for no file.
  std::vector<std::vector<std::string>> files;
  for (int f = 0; f < 40; f++) {
    std::vector<std::string> blocks;
    for (int b = 0; b < f % 3; b++)
      blocks.push_back(b % 2 ? SeededBytes(size_t(4000 + f * 997), uint64_t(f * 10 + b))
                             : SeededText(size_t(3000 + f * 7919 % 60000), uint64_t(f * 10 + b)));
    files.push_back(blocks);
  }
  const std::string abandoned = SeededText(20000, 77);
  const auto addFile = [&](Packer& packer, size_t f) {
    for (const std::string& block : files[f]) {
      packer.Add(block);
      packer.chunks.CheckChunkFill(-1);
    }
    packer.chunks.CheckChunkFill(0);
  };

  Packer serial(dir.File("serial.db"), 1);
  std::vector<int64_t> serialBytes;
  for (size_t f = 0; f < files.size(); f++) {
    if (f == 3) {
      serial.Add(abandoned);
      serial.chunks.FinishPacking();
    }
    addFile(serial, f);
    serialBytes.push_back(serial.chunks.FinishPacking());
  }
  serial.sink.CommitAll();

  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Packer packer(dir.File("marked-" + std::to_string(threads) + ".db"), threads);
    std::vector<int64_t> bytes;
    ChunkManager::PackedFile packed;
    for (size_t f = 0; f < files.size(); f++) {
      packer.chunks.BeginFileMark();
      if (f == 3) {
        packer.Add(abandoned);
        packer.chunks.BeginFileMark();
      }
      // While a record of file 10 waits, neither it nor a file after it is taken (three
      // blocks wait, fewer than the slots).
      if (threads > 1 && f == 10) {
        while (packer.chunks.TakePackedFile(packed, true)) bytes.push_back(packed.bytes);
        packer.gate.Set(false);
      }
      addFile(packer, f);
      packer.chunks.EndFileMark();
      if (threads > 1 && f >= 10 && f <= 12) {
        EXPECT_FALSE(packer.chunks.TakePackedFile(packed, false)) << f;
        continue;
      }
      if (f == 13) packer.gate.Set(true);
      while (packer.chunks.TakePackedFile(packed, false)) {
        EXPECT_FALSE(packed.error);
        bytes.push_back(packed.bytes);
      }
    }
    EXPECT_EQ(packer.chunks.MarkedFileCount(), int(files.size() - bytes.size()));
    while (packer.chunks.TakePackedFile(packed, true)) bytes.push_back(packed.bytes);
    EXPECT_EQ(packer.chunks.MarkedFileCount(), 0);
    EXPECT_FALSE(packer.chunks.TakePackedFile(packed, true));
    EXPECT_EQ(bytes, serialBytes);
    packer.chunks.StopFileMarks();
    packer.chunks.FinishPacking();
    packer.sink.CommitAll();
    EXPECT_TRUE(packer.sink.Chunks() == serial.sink.Chunks());
  }
}

// With marks a record that fails is no longer thrown at whoever packs it: it fails its own
// file, and a later file that took its id while it waited learns that the block failed.
TEST_F(ChunkPackingTest, AMarkedFileWhoseRecordFailsGetsTheFailure) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Packer packer(dir.File("marked-failing-" + std::to_string(threads) + ".db"), threads);
    // With one thread each record is made as it is added.
    if (threads > 1) packer.gate.Set(false);
    const std::string first = SeededText(30000, 12), failing = "F" + SeededText(30000, 13), own = SeededText(30000, 14),
                      last = SeededText(30000, 15);
    packer.chunks.BeginFileMark();
    const int64_t firstId = packer.Add(first);
    const int64_t failingId = packer.Add(failing);
    packer.chunks.EndFileMark();
    // The second file shares the failing block while it waits, and has one of its own.
    packer.chunks.BeginFileMark();
    EXPECT_EQ(packer.Find(failing), threads > 1 ? failingId : -1);
    const int64_t ownId = packer.Add(own);
    packer.chunks.EndFileMark();
    packer.chunks.BeginFileMark();
    const int64_t lastId = packer.Add(last);
    packer.chunks.EndFileMark();
    packer.gate.Set(true);

    ChunkManager::PackedFile packed;
    ASSERT_TRUE(packer.chunks.TakePackedFile(packed, true));
    ASSERT_TRUE(packed.error);
    EXPECT_EQ(packed.error->code, xDeflateError);
    EXPECT_TRUE(packer.chunks.IsFailedBlock(failingId));
    EXPECT_FALSE(packer.chunks.IsFailedBlock(firstId));
    for (int64_t id : {ownId, lastId}) {
      ASSERT_TRUE(packer.chunks.TakePackedFile(packed, true));
      EXPECT_FALSE(packed.error);
      EXPECT_FALSE(packer.chunks.IsFailedBlock(id));
    }
    EXPECT_EQ(packer.Find(failing), -1);
    // Once the marks stop, a failure is thrown again.
    packer.chunks.StopFileMarks();
    EXPECT_EQ(CatchKD([&] {
                packer.Add("F" + SeededText(30000, 16));
                packer.chunks.FinishPacking();
              }).code,
              xDeflateError);
    packer.chunks.FinishPacking();
    packer.sink.CommitAll();
    for (const auto& [id, bytes] : {std::pair{firstId, first}, {ownId, own}, {lastId, last}})
      EXPECT_EQ(packer.sink.ReadBlock(id), bytes);
    EXPECT_EQ(QueryRows(packer.db, "SELECT count(*) FROM blocks"), std::vector<std::string>{"3"});
  }
}

TEST_F(ChunkPackingTest, NewManagersTakeThePackingThreadsSetting) {
  // The CPUs this process may use (any taskset), as the product counts them.
  const int cores = std::clamp(UsableCpuCount(), 1, ChunkManager::kDefaultPackingThreadsCap);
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

// The owner never encodes a record while there are packing threads: a block queued in a
// batch that woke no thread yet, and one waited for behind a thread that holds another,
// are encoded on the threads while the owner sleeps.
TEST_F(ChunkPackingTest, TheOwnerWaitsForThePackingThreadsAndNeverEncodes) {
  struct Calls {
    std::mutex lock;
    std::vector<std::thread::id> threads;  // of every deflate, full or fast
  } calls;
  class RecordingCompressor : public BlockCompressor {
   public:
    explicit RecordingCompressor(Calls& calls) : calls_(calls), real_(NewBlockCompressor()) {}
    int Deflate(const uint8_t* data, int length, uint8_t* out, int capacity) override {
      Record();
      return real_->Deflate(data, length, out, capacity);
    }
    int DeflateFast(const uint8_t* data, int length, uint8_t* out, int capacity) override {
      Record();
      return real_->DeflateFast(data, length, out, capacity);
    }

   private:
    void Record() {
      std::lock_guard<std::mutex> guard(calls_.lock);
      calls_.threads.push_back(std::this_thread::get_id());
    }
    Calls& calls_;
    std::unique_ptr<BlockCompressor> real_;
  };

  RecordEncoderPool pool(2, [&calls] { return std::make_unique<RecordingCompressor>(calls); });
  std::vector<RecordEncoderPool::Slot*> slots;
  std::vector<std::string> blocks;
  const auto submit = [&](const std::string& bytes, bool soon) {
    RecordEncoderPool::Slot* slot = pool.Acquire(int(bytes.size()));
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot->input.data(), bytes.data(), bytes.size());
    pool.Submit(slot, soon);
    slots.push_back(slot);
    blocks.push_back(bytes);
  };
  // Large blocks wake a thread each; small ones in batches, the last batch incomplete.
  for (int i = 0; i < 3; i++) submit(SeededText(RecordEncoderPool::kWakeAtOnceLength + 1000, uint64_t(i)), false);
  for (int i = 0; i < int(RecordEncoderPool::kWakeBatch) + 2; i++) submit(SeededText(5000, uint64_t(10 + i)), false);
  submit(SeededText(3000, 30), true);
  // Waited for from the last: the small ones queued behind the batch first.
  for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) pool.Wait(*slot);

  for (size_t i = 0; i < slots.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i]->error, nullptr);
    EXPECT_GT(slots[i]->recordLength, 0);
    EXPECT_LT(slots[i]->recordLength, slots[i]->length);
    pool.Release(slots[i]);
  }
  std::lock_guard<std::mutex> guard(calls.lock);
  EXPECT_GE(calls.threads.size(), slots.size());
  EXPECT_EQ(std::count(calls.threads.begin(), calls.threads.end(), std::this_thread::get_id()), 0);
}

// Small blocks may fill every slot; large ones only two per thread and beyond that as far
// as the bytes held allow. Freed slots are taken again first in order, so a slot past the
// most ever held at once never grows a buffer, and one beyond two per thread gives back a
// large block's buffers.
TEST_F(ChunkPackingTest, TheEncoderSlotsHoldManySmallBlocksButBoundLargeOnes) {
  constexpr int kThreads = 2;
  RecordEncoderPool pool(kThreads, nullptr);
  ASSERT_EQ(pool.SlotCount(), RecordEncoderPool::kSlotsPerThread * kThreads);

  std::vector<RecordEncoderPool::Slot*> held;
  while (RecordEncoderPool::Slot* slot = pool.Acquire(32768)) held.push_back(slot);
  EXPECT_EQ(int(held.size()), pool.SlotCount());
  for (RecordEncoderPool::Slot* slot : held) pool.Release(slot);
  held.clear();

  constexpr int kLarge = ChunkManager::kMaxBlockSize;
  while (RecordEncoderPool::Slot* slot = pool.Acquire(kLarge)) held.push_back(slot);
  const int64_t bound = std::max<int64_t>(2 * kThreads, RecordEncoderPool::kHeldBytes / kLarge);
  EXPECT_EQ(int64_t(held.size()), bound);
  // Below the bound again, a small block still finds room; the slot is the first free one.
  RecordEncoderPool::Slot* third = held[2];
  pool.Release(third);
  EXPECT_EQ(pool.Acquire(100), third);
  for (RecordEncoderPool::Slot* slot : held) pool.Release(slot);
  held.clear();

  // A large block in a slot beyond two per thread (small ones hold the first) does not
  // leave its buffers behind; the first slots keep theirs.
  for (int i = 0; i < 2 * kThreads; i++) held.push_back(pool.Acquire(100));
  RecordEncoderPool::Slot* beyond = pool.Acquire(kLarge);
  ASSERT_NE(beyond, nullptr);
  EXPECT_GE(beyond->input.size(), size_t(kLarge));
  pool.Release(beyond);
  EXPECT_LE(beyond->input.capacity(), RecordEncoderPool::kKeptBufferLength);
  EXPECT_LE(beyond->record.capacity(), RecordEncoderPool::kKeptBufferLength + ChunkManager::kEncryptedHeader);
  for (RecordEncoderPool::Slot* slot : held) {
    EXPECT_GE(slot->input.capacity(), size_t(kLarge));
    pool.Release(slot);
  }
}

// The packing threads leave the cores to their owner first: they run kThreadPriorityDrop
// nice levels below it, no lower than the lowest.
TEST_F(ChunkPackingTest, TheEncoderThreadsRunBelowTheirOwner) {
  const auto niceOfEncoders = [] {
    std::vector<int> values;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      if (stat.substr(open + 1, close - open - 1) != "RecordEncoders") continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      for (int i = 0; i <= 16 && fields >> field; i++) {
      }
      values.push_back(std::stoi(field));  // the 19th field of the line: nice
    }
    return values;
  };
  const int owner = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
  const int expected = std::min(owner + RecordEncoderPool::kThreadPriorityDrop, 19);
  RecordEncoderPool pool(3, nullptr);
  std::vector<int> seen;
  for (int i = 0; i < 10000; i++) {
    seen = niceOfEncoders();
    if (seen == std::vector<int>(3, expected)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen, std::vector<int>(3, expected));
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid))), owner);
}
