// Restore from a new vault on s3rver (started here, on 127.0.0.1): 1 GiB in 64 files of
// 16 MiB, half of them text (their blocks are stored deflated) and half random bytes,
// backed up once and then restored into a fresh folder; the counters give the restore's
// MB/s and the process's peak RSS. Against it, the work a restore cannot avoid on one
// core: inflating the same data's deflated blocks and checking each block's MD5.
// Run: scripts/install-peers.sh build-release, then build-release/bench/bench_restore_bench
// (KD_BENCH_S3RVER may name s3rver.js elsewhere).
// kd-bench-pair: BM_RestoreOneGiB BM_InflateAndMD5OneGiB

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelFileOps.h"
#include "tools/LocalVault.h"

namespace fs = std::filesystem;

namespace {

using localvault::kMiB;

constexpr int kFiles = 64;
constexpr int64_t kFileSize = 16 * kMiB;
constexpr int kBlock = 32768;  // about the mean block of ordinary files
constexpr char kVault[] = "5e2d8c1a-7b3f-4d90-restore-bench";

localvault::Servers& Server() {
  static localvault::Servers servers(std::getenv("KD_BENCH_S3RVER")
                                         ? std::getenv("KD_BENCH_S3RVER")
                                         : "build-release/peers/node_modules/s3rver/bin/s3rver.js");
  return servers;
}

// The tree: files 0, 2, 4 ... text, the others random.
void WriteFile(const std::string& path, int i) {
  if (i % 2 == 0)
    localvault::WriteTextFile(path, kFileSize, uint64_t(i) + 1);
  else
    localvault::WriteRandomFile(path, kFileSize, uint64_t(i) + 1);
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  ReadWholeFileBytes(path.c_str(), bytes);
  return bytes;
}

void BM_RestoreOneGiB(benchmark::State& state) {
  if (!Server().Error().empty()) {
    state.SkipWithError(Server().Error().c_str());
    return;
  }
  const std::string tree = localvault::TempPath("restore-tree");
  fs::create_directories(tree);
  for (int i = 0; i < kFiles; i++) WriteFile(tree + "/f" + std::to_string(i), i);
  localvault::Vault vault(Server(), "restore-bench", kVault);
  vault.Backup(tree);
  const int backupId = vault.NewestBackup();
  int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string destination = localvault::TempPath("restored-" + std::to_string(++serial));
    state.ResumeTiming();
    const double seconds = vault.Restore(backupId, tree, destination + "/tree");
    state.SetIterationTime(seconds);
    state.counters["MB/s"] = double(kFiles * kFileSize) / kMiB / seconds;
    state.PauseTiming();
    fs::remove_all(destination);
    state.ResumeTiming();
  }
  if (vault.Log().Errors() > 0) state.SkipWithError(("restore errors: " + vault.Log().Last()).c_str());
  state.counters["peak_rss_MiB"] = localvault::PeakRSSMiB();
  fs::remove_all(tree);
}
BENCHMARK(BM_RestoreOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The blocks of one text file and one random file, deflated where that is shorter; each
// iteration inflates (or copies) and hashes them 32 times: the same 1 GiB.
void BM_InflateAndMD5OneGiB(benchmark::State& state) {
  struct Block {
    std::string stored;
    bool deflated;
    int length;
  };
  std::vector<Block> blocks;
  for (int i = 0; i < 2; i++) {
    const std::string path = localvault::TempPath("inflate-" + std::to_string(i));
    WriteFile(path, i);
    const std::string data = ReadAll(path);
    fs::remove(path);
    for (size_t at = 0; at < data.size(); at += kBlock) {
      const int length = int(std::min<size_t>(kBlock, data.size() - at));
      uLongf size = compressBound(uLong(length));
      std::string deflated(size, '\0');
      compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(data.data() + at),
                uLong(length), Z_DEFAULT_COMPRESSION);
      deflated.resize(size);
      const bool shorter = deflated.size() < size_t(length);
      blocks.push_back({shorter ? deflated : data.substr(at, size_t(length)), shorter, length});
    }
  }
  std::string plain(kBlock, '\0');
  unsigned char digest[16];
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kFiles / 2; round++) {
      for (const Block& b : blocks) {
        const char* bytes = b.stored.data();
        if (b.deflated) {
          uLongf size = uLongf(b.length);
          uncompress(reinterpret_cast<Bytef*>(plain.data()), &size, reinterpret_cast<const Bytef*>(b.stored.data()),
                     uLong(b.stored.size()));
          bytes = plain.data();
        }
        MD5Hasher hasher;
        hasher.Update(bytes, size_t(b.length));
        hasher.Final(digest);
        benchmark::DoNotOptimize(digest);
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["MB/s"] = double(kFiles * kFileSize) / kMiB * double(state.iterations()) / seconds;
}
BENCHMARK(BM_InflateAndMD5OneGiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
