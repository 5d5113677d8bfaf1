// The streaming MD5 of request bodies against the plain EVP calls on the same data: per
// iteration one digest fed in 16 KiB pieces (the HTTP client's buffer size), arg = total
// bytes. MD5Hasher keeps its context and the fetched algorithm between digests; the
// reference allocates a context and looks MD5 up by EVP_md5() each time.
// kd-bench-pair: BM_MD5Hasher BM_EVPDigestMD5

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "foundation/crypto/MD5Hasher.h"

namespace {

constexpr size_t kPiece = 16384;

void BM_MD5Hasher(benchmark::State& state) {
  const std::string data(size_t(state.range(0)), 'x');
  MD5Hasher hasher;
  unsigned char digest[16];
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kPiece) hasher.Update(data.data() + at, std::min(kPiece, data.size() - at));
    hasher.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5Hasher)->Arg(512)->Arg(1 << 20);

void BM_EVPDigestMD5(benchmark::State& state) {
  const std::string data(size_t(state.range(0)), 'x');
  unsigned char digest[16];
  for (auto _ : state) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (size_t at = 0; at < data.size(); at += kPiece)
      EVP_DigestUpdate(context, data.data() + at, std::min(kPiece, data.size() - at));
    unsigned size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EVPDigestMD5)->Arg(512)->Arg(1 << 20);

}  // namespace
