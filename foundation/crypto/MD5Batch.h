// MD5Batch: the MD5 digests of several independent buffers at once. On processors with
// AVX2, eight buffers go through the compression function side by side, one in each
// 32-bit lane of a vector register, which takes about as long per 64-byte block as one
// buffer does on its own; the digests are those of MD5 one buffer at a time (RFC 1321).
// Fewer than kMinBatch buffers, or a processor without AVX2, take OpenSSL's MD5 for each.
//
// Threads: any thread; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5BatchItem {
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint8_t digest[16] = {};
};

// Below this many buffers the lanes would mostly sit idle.
constexpr size_t kMD5BatchMinimum = 3;
constexpr size_t kMD5BatchLanes = 8;

// Fills the digest of each of items[0, count).
void MD5Batch(MD5BatchItem* items, size_t count);

// Whether MD5Batch runs its buffers side by side on this processor (for the benchmarks).
bool MD5BatchIsVectorised();
