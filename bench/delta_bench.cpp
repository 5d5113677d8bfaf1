// The delta encoder of gateway updates against the MD5 every upload computes of its
// content anyway: per iteration 16 MiB of new content encoded against a stored object of
// 16 MiB in 2 KiB blocks (8192 blocks, about 8 per hash chain). arg 0: identical content
// (every window matches), 1: unrelated content (no window matches, every byte position
// is looked up), 2: the stored content with a changed byte every 64 KiB.
// kd-bench-pair: BM_DeltaEncode BM_ContentMD5

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/crypto/MD5Hasher.h"
#include "net/gateway/UpdateFileInfo.h"
#include "net/gateway/UpdateHashData.h"

namespace {

constexpr size_t kSize = 16 << 20;
constexpr int kBlock = 2048;

std::string Random(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = random();
    std::memcpy(&out[i], &v, std::min<size_t>(4, n - i));
  }
  return out;
}

std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The reply a gateway sends for stored content (seed 0, full MD5s).
std::string Reply(const std::string& stored) {
  std::string table;
  for (size_t at = 0; at < stored.size(); at += kBlock) {
    const auto* block = reinterpret_cast<const unsigned char*>(stored.data() + at);
    const size_t n = std::min<size_t>(kBlock, stored.size() - at);
    table += BE32(WeakChecksum(block, n).Value());
    MD5Hasher md5;
    md5.Update("\0\0\0\0", 4);
    md5.Update(block, n);
    unsigned char digest[16];
    md5.Final(digest);
    table.append(reinterpret_cast<const char*>(digest), 16);
  }
  const std::string doc = "<updateinfo><filesize>" + std::to_string(stored.size()) + "</filesize><blocksize>" +
                          std::to_string(kBlock) + "</blocksize><numblocks>" +
                          std::to_string((stored.size() + kBlock - 1) / kBlock) +
                          "</numblocks><hashsize>16</hashsize><updatekey>k</updatekey></updateinfo>";
  return BE32(uint32_t(doc.size() + 4)) + doc + table;
}

std::string Content(const std::string& stored, int64_t kind) {
  if (kind == 0) return stored;
  if (kind == 1) return Random(stored.size(), 2);
  std::string edited = stored;
  for (size_t at = 0; at < edited.size(); at += 65536) edited[at] = char(edited[at] + 1);
  return edited;
}

struct Source {
  static bool Read(char* buffer, int* got, int wanted, void* self) {
    auto* s = static_cast<Source*>(self);
    const size_t n = std::min(size_t(wanted), s->data->size() - s->at);
    std::memcpy(buffer, s->data->data() + s->at, n);
    s->at += n;
    *got = int(n);
    return true;
  }
  const std::string* data;
  size_t at = 0;
};

void BM_DeltaEncode(benchmark::State& state) {
  const std::string stored = Random(kSize, 1);
  const std::string content = Content(stored, state.range(0));
  const std::string reply = Reply(stored);
  UpdateHashData hash;
  if (!hash.Decode(reply.data(), reply.size(), 1 << 24)) state.SkipWithError("reply refused");
  std::vector<char> buffer(65536);
  int64_t sent = 0;
  for (auto _ : state) {
    Source source{&content};
    UpdateFileInfo info(hash, int64_t(content.size()), Source::Read, &source, CStr("k"));
    bool early = false;
    info.Encode(false, early);
    int n = 0;
    do {
      UpdateFileInfo::ReadBody(buffer.data(), &n, int(buffer.size()), &info);
      sent += n;
    } while (n > 0);
    unsigned char digest[16];
    info.FinishDigest(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  state.counters["sent"] = double(sent) / double(state.iterations());
}
BENCHMARK(BM_DeltaEncode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ContentMD5(benchmark::State& state) {
  const std::string content = Content(Random(kSize, 1), state.range(0));
  for (auto _ : state) {
    MD5Hasher md5;
    for (size_t at = 0; at < content.size(); at += 65536)
      md5.Update(content.data() + at, std::min<size_t>(65536, content.size() - at));
    unsigned char digest[16];
    md5.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_ContentMD5)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
