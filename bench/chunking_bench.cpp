// The backup data path on one core: memcpy and MD5 as references, the content-defined
// boundary function alone and with the MD5 of each block (also with the blocks of each
// read hashed on a BlockHashPool, as the backup feed does; wall time), deflate of each
// block, and packing (deflate + AES-256-CTR into chunk records), for random and text input and both
// block-size parameter sets. The boundary benchmarks also report the mean and largest
// block and the share of blocks that reached the maximum.
//
// kd-bench-pair: BM_SlideMultiply BM_SlideDivision
//
// Input size: KD_CHUNKING_BENCH_BYTES (default 32 MiB); set 1073741824 for the full 1 GiB
// measurement. Run: build-release/bench/bench_chunking_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/chunks/BlockHashPool.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/chunks/RabinBoundaryFunction.h"
#include "backup/db/BackupDB.h"
#include "bench/BenchInput.h"
#include "disk/vocabulary/KeyManager.h"
#include "foundation/crypto/MD5Hasher.h"

namespace {

struct BlockSizes {
  int minBlockSize, divisor, maxBlockSize;
};
// 0: files of already-compressed types; 1: every other file.
constexpr BlockSizes kSizes[] = {{231936, 272384, 1412608}, {14843, 17432, 90406}};
const char* const kInputNames[] = {"random", "text", "zeros"};

size_t InputBytes() {
  const char* v = std::getenv("KD_CHUNKING_BENCH_BYTES");
  const long long n = v ? std::atoll(v) : 0;
  return n > 0 ? size_t(n) : size_t(32) << 20;
}

// One input at a time is kept (two of 1 GiB would not fit everywhere).
const std::string& Input(int kind) {
  static int held = -1;
  static std::string data;
  if (held == kind) return data;
  data.clear();
  data.shrink_to_fit();
  const size_t n = InputBytes();
  benchinput::Fill(data, n, kind);
  held = kind;
  return data;
}

// The blocks of the input as the chunker cuts it: offsets and lengths.
struct Cut {
  std::vector<std::pair<size_t, int>> blocks;
  int maxCuts = 0;
};

template <class OnBlock>
Cut CutInput(const std::string& data, const BlockSizes& sizes, OnBlock onBlock) {
  static auto cutter = std::make_unique<RabinBoundaryFunction>();
  cutter->BeginFile(sizes.minBlockSize, sizes.divisor, sizes.maxBlockSize);
  Cut cut;
  size_t start = 0;
  auto take = [&] {
    int length = 0;
    const uint8_t* block = cutter->GetBlock(&length);
    if (length == 0) return;
    onBlock(block, length);
    cut.blocks.emplace_back(start, length);
    start += size_t(length);
  };
  constexpr size_t kRead = 1048576;
  for (size_t at = 0; at < data.size(); at += kRead) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
    int count = int(std::min(kRead, data.size() - at));
    while (count > 0)
      if (cutter->AddData(&p, &count)) take();
  }
  do take();
  while (cutter->CarryPending());
  cut.maxCuts = cutter->MaxSizeCuts();
  return cut;
}

void SetBlockCounters(benchmark::State& state, const Cut& cut, const BlockSizes& sizes) {
  int64_t total = 0;
  int largest = 0, atMax = 0;
  for (const auto& b : cut.blocks) {
    total += b.second;
    largest = std::max(largest, b.second);
  }
  for (const auto& b : cut.blocks) atMax += b.second == sizes.maxBlockSize;
  const double n = double(cut.blocks.size());
  state.counters["blocks"] = n;
  state.counters["mean_block"] = n ? double(total) / n : 0;
  state.counters["max_block"] = largest;
  state.counters["max_cut_share"] = n ? double(cut.maxCuts) / n : 0;
  state.counters["exact_max_share"] = n ? double(atMax) / n : 0;
}

void SetRate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.SetLabel(kInputNames[state.range(0)]);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  std::vector<char> copy(1048576);
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += copy.size()) {
      std::memcpy(copy.data(), data.data() + at, std::min(copy.size(), data.size() - at));
      benchmark::ClobberMemory();
    }
  }
  SetRate(state, data.size());
}

void BM_MD5(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  MD5Hasher hasher;
  unsigned char digest[16];
  for (auto _ : state) {
    hasher.Update(data.data(), data.size());
    hasher.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  SetRate(state, data.size());
}

void BM_Boundary(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  const BlockSizes& sizes = kSizes[state.range(1)];
  Cut cut;
  for (auto _ : state) cut = CutInput(data, sizes, [](const uint8_t*, int) {});
  SetRate(state, data.size());
  SetBlockCounters(state, cut, sizes);
}

void BM_BoundaryMD5(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  const BlockSizes& sizes = kSizes[state.range(1)];
  MD5Hasher hasher;
  unsigned char digest[16];
  Cut cut;
  for (auto _ : state) {
    cut = CutInput(data, sizes, [&](const uint8_t* block, int length) {
      hasher.Reset();
      hasher.Update(block, size_t(length));
      hasher.Final(digest);
    });
  }
  SetRate(state, data.size());
  SetBlockCounters(state, cut, sizes);
}

// The backup feed's worker path: each 1 MiB read cut into blocks, the blocks copied out
// and hashed together on a BlockHashPool of state.range(2) helpers besides this thread.
void BM_BoundaryHashPool(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  const BlockSizes& sizes = kSizes[state.range(1)];
  static auto cutter = std::make_unique<RabinBoundaryFunction>();
  BlockHashPool pool(int(state.range(2)));
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, int>> offsets;
  std::vector<BlockHashPool::Item> items;
  auto hashCut = [&] {
    items.clear();
    for (const auto& [offset, length] : offsets) {
      BlockHashPool::Item& item = items.emplace_back();
      item.data = bytes.data() + offset;
      item.length = size_t(length);
    }
    pool.HashAll(items.data(), items.size());
    bytes.clear();
    offsets.clear();
  };
  auto take = [&] {
    int length = 0;
    const uint8_t* block = cutter->GetBlock(&length);
    if (length == 0) return;
    offsets.emplace_back(bytes.size(), length);
    bytes.insert(bytes.end(), block, block + length);
  };
  constexpr size_t kRead = 1048576;
  for (auto _ : state) {
    cutter->BeginFile(sizes.minBlockSize, sizes.divisor, sizes.maxBlockSize);
    for (size_t at = 0; at < data.size(); at += kRead) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
      int count = int(std::min(kRead, data.size() - at));
      while (count > 0)
        if (cutter->AddData(&p, &count)) take();
      hashCut();
    }
    do take();
    while (cutter->CarryPending());
    hashCut();
  }
  SetRate(state, data.size());
}

void BM_Deflate(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  const BlockSizes& sizes = kSizes[state.range(1)];
  const Cut cut = CutInput(data, sizes, [](const uint8_t*, int) {});
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  std::vector<uint8_t> out(deflateBound(&z, ChunkManager::kMaxBlockSize));
  int64_t deflated = 0;
  for (auto _ : state) {
    deflated = 0;
    for (const auto& [offset, length] : cut.blocks) {
      deflateReset(&z);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      z.avail_in = uInt(length);
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, Z_FINISH);
      deflated += int64_t(z.total_out);
    }
  }
  deflateEnd(&z);
  SetRate(state, data.size());
  state.counters["deflated_share"] = double(deflated) / double(data.size());
}

// Packing through the chunk manager with a current key; closed chunks are dropped.
void BM_Packing(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  const BlockSizes& sizes = kSizes[state.range(1)];
  const Cut cut = CutInput(data, sizes, [](const uint8_t*, int) {});
  const std::string path = (std::filesystem::temp_directory_path() / "kd-chunking-bench.db").string();
  std::filesystem::remove(path);
  BackupDB db;
  db.Open(path.c_str());
  KeyManager keys;
  keys.Init("secret", "bench key of some length", nullptr, false, nullptr);
  ChunkManager chunks(db);
  chunks.SetKeyManager(&keys);
  // One core, as the rest of this program (bench/packing_bench.cpp measures the threads).
  chunks.SetPackingThreads(1);
  uint8_t digest[16] = {};
  int64_t blockId = 0;
  for (auto _ : state) {
    for (const auto& [offset, length] : cut.blocks) {
      chunks.AddBlock(++blockId, reinterpret_cast<const uint8_t*>(data.data() + offset), length, digest);
      chunks.CheckChunkFill(-1);
      while (ActiveChunk* c = chunks.TakeQueuedChunk()) chunks.ReleaseChunk(c);
    }
  }
  chunks.FinishPacking();
  const double packed = double(chunks.PackedBytes());
  chunks.DropCurrentChunk();
  db.Close();
  std::filesystem::remove(path);
  SetRate(state, data.size());
  state.counters["packed_share"] = packed / double(data.size()) / double(state.iterations());
}

// The bare slide over the input with the two remainder tests, by 64-bit division (the
// divisors read at run time) and by RemainderFourTest and a mask: the cost of the tests.
template <bool kDivision>
void Slide(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  const BlockSizes& sizes = kSizes[state.range(1)];
  const uint64_t* t = RabinBoundaryFunction::TableT();
  const uint64_t* u = RabinBoundaryFunction::TableU();
  volatile uint64_t divisors[2] = {uint64_t(sizes.divisor), 512};
  const uint64_t d1 = divisors[0], d2 = divisors[1];
  const RemainderFourTest test(uint32_t(sizes.divisor));
  int64_t hits = 0;
  for (auto _ : state) {
    uint8_t window[128] = {};
    uint64_t fp = 0;
    unsigned position = 0;
    for (const char c : data) {
      const uint8_t m = uint8_t(c);
      position = (position + 1) & 127;
      fp ^= u[window[position]];
      window[position] = m;
      fp = ((fp << 8) | m) ^ t[fp >> 55];
      if constexpr (kDivision)
        hits += (fp % d1 == 4) + (fp % d2 == 4);
      else
        hits += test.Hits(fp) + ((fp & 511) == 4);
    }
  }
  benchmark::DoNotOptimize(hits);
  SetRate(state, data.size());
  state.counters["hits"] = double(hits);
}
void BM_SlideDivision(benchmark::State& state) { Slide<true>(state); }
void BM_SlideMultiply(benchmark::State& state) { Slide<false>(state); }

// Input-major order, so each input is generated once.
const bool kRegistered = [] {
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> plain[] = {{"BM_Memcpy", BM_Memcpy}, {"BM_MD5", BM_MD5}};
  const std::pair<const char*, Function> cut[] = {
      {"BM_Boundary", BM_Boundary}, {"BM_BoundaryMD5", BM_BoundaryMD5},     {"BM_Deflate", BM_Deflate},
      {"BM_Packing", BM_Packing},   {"BM_SlideDivision", BM_SlideDivision}, {"BM_SlideMultiply", BM_SlideMultiply}};
  for (int input : {0, 1}) {
    for (const auto& [name, f] : plain)
      benchmark::RegisterBenchmark(name, f)
          ->ArgNames({"input"})
          ->Arg(input)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    for (const auto& [name, f] : cut)
      for (int sizes : {0, 1})
        benchmark::RegisterBenchmark(name, f)
            ->ArgNames({"input", "sizes"})
            ->Args({input, sizes})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    for (int sizes : {0, 1})
      for (int helpers : {0, 3})
        benchmark::RegisterBenchmark("BM_BoundaryHashPool", BM_BoundaryHashPool)
            ->ArgNames({"input", "sizes", "helpers"})
            ->Args({input, sizes, helpers})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
  }
  // Zeros: blocks that reach the maximum with no fallback candidate, throughout.
  for (int sizes : {0, 1})
    benchmark::RegisterBenchmark("BM_Boundary", BM_Boundary)
        ->ArgNames({"input", "sizes"})
        ->Args({2, sizes})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  return true;
}();

}  // namespace
