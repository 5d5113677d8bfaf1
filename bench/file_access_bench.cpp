// A file's backup stream as KFileAccess reads and writes it, per file size: 1,000 files
// of 4 KiB, 64 KiB and 1 MiB read into a stream that only counts the bytes, and written
// back from memory into a fresh folder. Counters give files/s and MB/s.
// Run: build-release/bench/bench_file_access_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/port/KFileAccess.h"
#include "tools/LocalVault.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;

class CountingStream : public IBackupCallback {
 public:
  void BeginStream(int) override {}
  void WriteMetadata(const void*, size_t length) override { bytes += int64_t(length); }
  void EndMetadata() override {}
  void WriteData(const void*, size_t length, int64_t) override { bytes += int64_t(length); }
  void SetAttribute(const char*, const char*) override {}
  int64_t bytes = 0;
};

// Gives back `size` bytes of data and no metadata, a file at a time.
class ReplayStream : public IRestoreCallback {
 public:
  explicit ReplayStream(int64_t size) : data_(size_t(size), 'r') {}
  void Rewind() { at_ = 0; }
  void GetStreamInfo(int& platform, int64_t& metadataLength) override {
    platform = -1;
    metadataLength = 0;
  }
  int64_t ReadMetadata(void*, size_t) override { return 0; }
  void GetDataSize(int64_t& length) override { length = int64_t(data_.size()); }
  int64_t ReadData(void* buffer, size_t capacity) override {
    const size_t n = std::min(capacity, data_.size() - at_);
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return int64_t(n);
  }
  CStr GetAttribute(const char*) override { return CStr(""); }

 private:
  std::string data_;
  size_t at_ = 0;
};

std::string FileName(const std::string& folder, int i) { return folder + "/f" + std::to_string(i); }

void SetCounters(benchmark::State& state, int64_t size) {
  state.counters["files/s"] = benchmark::Counter(double(kFiles), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(double(kFiles * size) / double(localvault::kMiB),
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadFilesIntoStream(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string folder = localvault::TempPath("fileaccess-read");
  fs::create_directories(folder);
  for (int i = 0; i < kFiles; i++) localvault::WriteRandomFile(FileName(folder, i), size, uint64_t(i));
  KFileAccess access;
  for (auto _ : state) {
    CountingStream stream;
    for (int i = 0; i < kFiles; i++) access.BackupFile(kEntryFile, FileName(folder, i).c_str(), stream, 0);
    benchmark::DoNotOptimize(stream.bytes);
  }
  SetCounters(state, size);
  fs::remove_all(folder);
}
BENCHMARK(BM_ReadFilesIntoStream)->Arg(4096)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond);

void BM_WriteFilesFromStream(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string folder = localvault::TempPath("fileaccess-write");
  ReplayStream stream(size);
  KFileAccess access;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);  // new files, as a restore into a fresh folder writes
    fs::create_directories(folder);
    state.ResumeTiming();
    for (int i = 0; i < kFiles; i++) {
      stream.Rewind();
      access.RestoreFile(kEntryFile, FileName(folder, i).c_str(), stream, 0);
    }
  }
  SetCounters(state, size);
  fs::remove_all(folder);
}
BENCHMARK(BM_WriteFilesFromStream)->Arg(4096)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond);

}  // namespace
