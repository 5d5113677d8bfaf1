// The streaming MD5 of request bodies against the EVP calls at their best on the same
// data: per iteration one digest fed in 16 KiB pieces (the HTTP client's buffer size),
// arg = total bytes (512 bytes, where per-digest overhead shows, and 1 MiB). MD5Hasher
// keeps its context and the fetched algorithm between digests; so does the reference,
// which reuses one context and one fetched MD5.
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
    for (size_t at = 0; at < data.size(); at += kPiece)
      hasher.Update(data.data() + at, std::min(kPiece, data.size() - at));
    hasher.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5Hasher)->Arg(512)->Arg(1 << 20);

void BM_EVPDigestMD5(benchmark::State& state) {
  const std::string data(size_t(state.range(0)), 'x');
  unsigned char digest[16];
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex2(context, md5, nullptr);
    for (size_t at = 0; at < data.size(); at += kPiece)
      EVP_DigestUpdate(context, data.data() + at, std::min(kPiece, data.size() - at));
    unsigned size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md5);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EVPDigestMD5)->Arg(512)->Arg(1 << 20);

}  // namespace
