// Packing blocks into chunk records: zlib against libdeflate at the default level (6) and
// at the probe's level (1) on one core, and the chunk manager's packing (probe, deflate,
// AES-256-CTR, records into chunks) with 1 to 8 packing threads, with libdeflate and with
// zlib behind the same compressor seam. Random input comes in blocks of 1 MiB (files of
// already-compressed types get large blocks), text in blocks of 48 KiB.
//
// kd-bench-pair: BM_DeflateZlib BM_DeflateLibdeflate
//
// Input size: KD_PACKING_BENCH_BYTES (default 64 MiB). Run:
// build-rel/bench/bench_packing_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/chunks/BlockCompressor.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "bench/BenchInput.h"
#include "disk/vocabulary/KeyManager.h"

namespace {

const char* const kInputNames[] = {"random", "text"};
constexpr int kBlockSize[] = {1048576, 49152};

size_t InputBytes() {
  const char* v = std::getenv("KD_PACKING_BENCH_BYTES");
  const long long n = v ? std::atoll(v) : 0;
  return n > 0 ? size_t(n) : size_t(64) << 20;
}

const std::string& Input(int kind) {
  static std::string data[2];
  std::string& d = data[kind];
  if (!d.empty()) return d;
  const size_t n = InputBytes();
  benchinput::Fill(d, n, kind);
  return d;
}

void SetRate(benchmark::State& state, size_t bytes, int64_t stored) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.SetLabel(kInputNames[state.range(0)]);
  state.counters["stored_share"] = double(stored) / double(bytes);
}

// zlib as the records were deflated before: one deflate call that finishes the stream,
// with room for one byte less than the block.
class ZlibCompressor : public BlockCompressor {
 public:
  ZlibCompressor() {
    deflateInit(&normal_, Z_DEFAULT_COMPRESSION);
    deflateInit(&fast_, 1);
  }
  ~ZlibCompressor() override {
    deflateEnd(&normal_);
    deflateEnd(&fast_);
  }
  int Deflate(const uint8_t* data, int length, uint8_t* out, int capacity) override {
    return Run(normal_, data, length, out, capacity);
  }
  int DeflateFast(const uint8_t* data, int length, uint8_t* out, int capacity) override {
    return Run(fast_, data, length, out, capacity);
  }

 private:
  static int Run(z_stream& z, const uint8_t* data, int length, uint8_t* out, int capacity) {
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(length);
    z.next_out = out;
    z.avail_out = uInt(capacity);
    return deflate(&z, Z_FINISH) == Z_STREAM_END ? int(z.total_out) : 0;
  }
  z_stream normal_{};
  z_stream fast_{};
};

// Every block of the input deflated with room for one byte less than the block; blocks
// that do not fit count as stored.
template <bool kLibdeflate, int kLevel>
void Deflate(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  const int block = kBlockSize[state.range(0)];
  std::unique_ptr<BlockCompressor> compressor;
  if constexpr (kLibdeflate)
    compressor = NewBlockCompressor();
  else
    compressor = std::make_unique<ZlibCompressor>();
  std::vector<uint8_t> out(static_cast<size_t>(block));
  int64_t stored = 0;
  for (auto _ : state) {
    stored = 0;
    for (size_t at = 0; at < data.size(); at += size_t(block)) {
      const int n = int(std::min(size_t(block), data.size() - at));
      const auto* in = reinterpret_cast<const uint8_t*>(data.data() + at);
      const int z = kLevel == 1 ? compressor->DeflateFast(in, n, out.data(), n - 1)
                                : compressor->Deflate(in, n, out.data(), n - 1);
      stored += z > 0 ? z : n;
    }
  }
  SetRate(state, data.size(), stored);
}
void BM_DeflateZlib(benchmark::State& state) { Deflate<false, 6>(state); }
void BM_DeflateLibdeflate(benchmark::State& state) { Deflate<true, 6>(state); }
void BM_DeflateZlibFast(benchmark::State& state) { Deflate<false, 1>(state); }
void BM_DeflateLibdeflateFast(benchmark::State& state) { Deflate<true, 1>(state); }

// The chunk manager packing every block with a current key; closed chunks are dropped.
template <bool kLibdeflate>
void Packing(benchmark::State& state) {
  const std::string& data = Input(int(state.range(0)));
  const int block = kBlockSize[state.range(0)];
  const std::string path = (std::filesystem::temp_directory_path() / "kd-packing-bench.db").string();
  std::filesystem::remove(path);
  BackupDB db;
  db.Open(path.c_str());
  KeyManager keys;
  keys.Init("secret", "bench key of some length", nullptr, false, nullptr);
  int64_t packed = 0;
  {
    ChunkManager chunks(db);
    chunks.SetKeyManager(&keys);
    chunks.SetPackingThreads(int(state.range(1)));
    if (!kLibdeflate) chunks.SetCompressorFactory([] { return std::make_unique<ZlibCompressor>(); });
    uint8_t digest[16] = {};
    int64_t blockId = 0;
    for (auto _ : state) {
      packed = 0;
      for (size_t at = 0; at < data.size(); at += size_t(block)) {
        const int n = int(std::min(size_t(block), data.size() - at));
        chunks.AddBlock(++blockId, reinterpret_cast<const uint8_t*>(data.data() + at), n, digest);
        chunks.CheckChunkFill(-1);
        while (ActiveChunk* c = chunks.TakeQueuedChunk()) chunks.ReleaseChunk(c);
      }
      packed = chunks.FinishPacking();
      while (ActiveChunk* c = chunks.TakeQueuedChunk()) chunks.ReleaseChunk(c);
    }
    chunks.DropCurrentChunk();
  }
  db.Close();
  std::filesystem::remove(path);
  SetRate(state, data.size(), packed);
}
void BM_Packing(benchmark::State& state) { Packing<true>(state); }
void BM_PackingZlib(benchmark::State& state) { Packing<false>(state); }

const bool kRegistered = [] {
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> deflates[] = {{"BM_DeflateZlib", BM_DeflateZlib},
                                                       {"BM_DeflateLibdeflate", BM_DeflateLibdeflate},
                                                       {"BM_DeflateZlibFast", BM_DeflateZlibFast},
                                                       {"BM_DeflateLibdeflateFast", BM_DeflateLibdeflateFast}};
  const std::pair<const char*, Function> packings[] = {{"BM_Packing", BM_Packing}, {"BM_PackingZlib", BM_PackingZlib}};
  for (int input : {0, 1}) {
    for (const auto& [name, f] : deflates)
      benchmark::RegisterBenchmark(name, f)
          ->ArgNames({"input"})
          ->Arg(input)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5)
          ->UseRealTime();
    for (const auto& [name, f] : packings)
      for (int threads : {1, 2, 4, 8})
        benchmark::RegisterBenchmark(name, f)
            ->ArgNames({"input", "threads"})
            ->Args({input, threads})
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5)
            ->UseRealTime();
  }
  return true;
}();

}  // namespace
