// An online disk's transfers on a bucket held in memory (the plain test format), so the
// disk's own work is what is measured: WriteFile (AES-256-CTR, the MD5 of the content,
// the copy into the file cache, the bookkeeping), ReadFile from storage (decryption and
// the cache copy) and from the file cache, and a streamed copy (a BulkCopy reader thread
// handing the content to the writer through one 64 KiB buffer). bytes_per_second is
// the file size over the time of one operation. scripts/bench.sh prints the ratio of a
// write to AES-256-CTR and MD5 over the same bytes with OpenSSL alone.
// kd-bench-pair: BM_DiskWriteFile BM_CipherAndDigest

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/BenchDisk.h"
#include "tests/disk/support/PlainDisk.h"

namespace {

// The disk of every benchmark here (never destroyed: benchmarks run to the exit).
PlainMemoryDisk& Shared() {
  static BenchDisk<PlainMemoryDisk>* const disk = [] {
    // The bucket in memory allocates every object anew: from the heap, not from fresh
    // pages each time, so the disk's own work is what the timings show.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return new BenchDisk<PlainMemoryDisk>("bench-disk", [](BucketConfig& config) {
      config.encryptionKey.Set("bench disk key");
      config.maxCacheSize.Set(0);  // no limit: the copies stay
    });
  }();
  return disk->Get();
}

std::string Content(int64_t size) {
  std::string bytes(size_t(size), '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 131 + i / 4093) & 0xff);
  return bytes;
}

void Write(PlainMemoryDisk& disk, const char* path, const std::string& data, bool noCache) {
  BenchSource source{&data};
  disk.WriteFile(path, int64_t(data.size()), BenchSource::Read, &source, noCache, false, nullptr, nullptr, nullptr, 0,
                 nullptr);
}

void BM_DiskWriteFile(benchmark::State& state) {
  PlainMemoryDisk& disk = Shared();
  const std::string data = Content(state.range(0));
  for (auto _ : state) Write(disk, "/write.bin", data, false);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DiskReadFile(benchmark::State& state) {
  PlainMemoryDisk& disk = Shared();
  Write(disk, "/read.bin", Content(state.range(0)), true);
  for (auto _ : state) {
    disk.ClearFileCache();
    int64_t received = 0;
    disk.ReadFile("/read.bin", BenchDiscard, &received, false, false, 0);
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DiskReadCached(benchmark::State& state) {
  PlainMemoryDisk& disk = Shared();
  Write(disk, "/cached.bin", Content(state.range(0)), false);
  for (auto _ : state) {
    int64_t received = 0;
    disk.ReadFile("/cached.bin", BenchDiscard, &received, false, false, 0);
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DiskStreamCopy(benchmark::State& state) {
  PlainMemoryDisk& disk = Shared();
  Write(disk, "/copy-source.bin", Content(state.range(0)), true);
  // One failed server-side copy turns them off for the disk: every copy below streams.
  disk.Gateway().FailCopies({MemoryStorageRequest::HTTPError(503)});
  for (auto _ : state) disk.CopyMovePath("/copy-source.bin", "/copy-target.bin", true, false, true, 0);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What a write cannot do without: AES-256-CTR and MD5 over the bytes.
void BM_CipherAndDigest(benchmark::State& state) {
  std::string data = Content(state.range(0));
  unsigned char key[32] = {1}, iv[16] = {2}, digest[16];
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_EncryptInit_ex(cipher, EVP_aes_256_ctr(), nullptr, key, iv);
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    for (size_t at = 0; at < data.size(); at += 65536) {
      const int n = int(std::min<size_t>(65536, data.size() - at));
      EVP_DigestUpdate(md5, bytes + at, size_t(n));
      int out = 0;
      EVP_EncryptUpdate(cipher, bytes + at, &out, bytes + at, n);
    }
    EVP_DigestFinal_ex(md5, digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(md5);
  EVP_CIPHER_CTX_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int64_t kSizes[] = {1 << 20, 32 << 20};

// Sizes in bytes; each after a short warm-up (the first write of a size makes its cache file).
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.2);
}

}  // namespace

BENCHMARK(BM_DiskWriteFile)->Apply(Sizes);
BENCHMARK(BM_DiskReadFile)->Apply(Sizes);
BENCHMARK(BM_DiskReadCached)->Apply(Sizes);
BENCHMARK(BM_DiskStreamCopy)->Apply(Sizes);
BENCHMARK(BM_CipherAndDigest)->Apply(Sizes);
