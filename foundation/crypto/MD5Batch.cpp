/*
 * Computes many MD5 digests, eight at a time in vector lanes where that pays, otherwise one after
 * another through OpenSSL. DigestInLanes wraps each buffer in a Job, which presents data and
 * padding as a run of 64-byte blocks, and feeds one block per busy lane to TransformLanes in each
 * round. A lane whose buffer is finished stores the digest and takes the next buffer; the last few
 * are completed by the scalar Transform. Transform and TransformLanes must compute the same
 * function, since a digest may start in one and end in the other.
 */
#include "foundation/crypto/MD5Batch.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KD_MD5_LANES 1
#endif

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"

namespace {

constexpr uint32_t kInitial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// The sines of RFC 1321, and each step's rotation and message word.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kRotation[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                               14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                               4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// Each round of sixteen steps reads all sixteen words in an order of its own: step 17 takes word
// (5 * 17 + 1) % 16 = 6, step 33 word 8, step 49 word 7.
constexpr int Word(int step) {
  return step < 16 ? step : step < 32 ? (5 * step + 1) % 16 : step < 48 ? (3 * step + 5) % 16 : (7 * step) % 16;
}

// Byte by byte, so the data needs no alignment and the host's byte order does not matter: 01 02 03
// 04 reads as 0x04030201.
uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// One 64-byte block into the state, one buffer at a time.
void Transform(uint32_t state[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = Load32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    // The first form picks c where a bit of b is set and d elsewhere, the second picks b or c by
    // d; written this way they take one operation fewer than RFC 1321's formulas.
    if (i < 16)
      f = d ^ (b & (c ^ d));
    else if (i < 32)
      f = c ^ (d & (b ^ c));
    else if (i < 48)
      f = b ^ c ^ d;
    else
      f = c ^ (b | ~d);
    // Taken before the four words shift along, while a still holds its old value; b then adds the
    // rotated sum to its own old value.
    const uint32_t sum = a + f + kSine[i] + m[Word(i)];
    a = d;
    d = c;
    c = b;
    b += (sum << kRotation[i]) | (sum >> (32 - kRotation[i]));
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// One buffer's 64-byte blocks: its whole blocks where they lie, then its last bytes with
// the padding and the bit count in one or two blocks of its own.
struct Job {
  MD5BatchItem* item = nullptr;
  size_t whole = 0;
  size_t blocks = 0;
  size_t next = 0;
  uint8_t tail[128] = {};

  // A rest of 55 bytes still fits one block with the 0x80 byte and the eight-byte bit count: 55 +
  // 1 + 8 = 64. A length of 120 has a rest of 56, so it takes two tail blocks, and its 960 bits
  // are stored in tail[120] to tail[127], lowest byte first.
  explicit Job(MD5BatchItem& it) : item(&it) {
    whole = it.length / 64;
    const size_t rest = it.length % 64;
    // An empty buffer may have a null data pointer, which memcpy must not be given.
    if (rest) std::memcpy(tail, it.data + 64 * whole, rest);
    tail[rest] = 0x80;
    const size_t tailBlocks = rest < 56 ? 1 : 2;
    const uint64_t bits = uint64_t(it.length) * 8;
    for (int i = 0; i < 8; i++) tail[64 * tailBlocks - 8 + i] = uint8_t(bits >> (8 * i));
    blocks = whole + tailBlocks;
  }
  const uint8_t* Block(size_t i) const { return i < whole ? item->data + 64 * i : tail + 64 * (i - whole); }
  void Finish(const uint32_t state[4]) const {
    for (int i = 0; i < 4; i++) Store32(item->digest + 4 * i, state[i]);
  }
};

void DigestEach(MD5BatchItem* items, size_t count) {
  for (size_t i = 0; i < count; i++) {
    unsigned size = 0;
    if (EVP_Digest(items[i].data, items[i].length, items[i].digest, &size, MD5Algorithm(), nullptr) != 1)
      KD_THROW(xFailed, "MD5 is not available");
  }
}

#ifdef KD_MD5_LANES

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Lets the functions marked with it use AVX2 whatever the rest of the file is built for. They may
// run only after HasAVX2 answered true; on other processors the instructions do not exist.
#define KD_AVX2 __attribute__((target("avx2")))

template <int n>
KD_AVX2 inline __m256i Rotate(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

// One block of each lane's buffer into the lanes' states (a, b, c, d: eight lanes each).
KD_AVX2 void TransformLanes(uint32_t state[4][kMD5BatchLanes], const uint8_t* const block[kMD5BatchLanes]) {
  __m256i m[16];
  // _mm256_set_epi32 takes the highest lane first, so block[0] comes last and lands in lane 0,
  // matching state[s][0].
  for (int w = 0; w < 16; w++)
    m[w] = _mm256_set_epi32(int(Load32(block[7] + 4 * w)), int(Load32(block[6] + 4 * w)), int(Load32(block[5] + 4 * w)),
                            int(Load32(block[4] + 4 * w)), int(Load32(block[3] + 4 * w)), int(Load32(block[2] + 4 * w)),
                            int(Load32(block[1] + 4 * w)), int(Load32(block[0] + 4 * w)));
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[0]));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[1]));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[2]));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[3]));
  const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
  // Every step spelled out, so that each rotation and message word is a constant.
#define KD_MD5_F(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
#define KD_MD5_G(x, y, z) _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)))
#define KD_MD5_H(x, y, z) _mm256_xor_si256(_mm256_xor_si256(x, y), z)
#define KD_MD5_I(x, y, z) _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, ones)))
// w receives the new value in place. Instead of moving the four registers as Transform does,
// KD_MD5_FOUR passes them in shifted order; after four steps each name has its old role back.
#define KD_MD5_STEP(F, w, x, y, z, i)                                           \
  w = _mm256_add_epi32(                                                         \
      x, Rotate<kRotation[i]>(_mm256_add_epi32(_mm256_add_epi32(w, F(x, y, z)), \
                                               _mm256_add_epi32(_mm256_set1_epi32(int(kSine[i])), m[Word(i)]))));
#define KD_MD5_FOUR(F, i)           \
  KD_MD5_STEP(F, a, b, c, d, i)     \
  KD_MD5_STEP(F, d, a, b, c, i + 1) \
  KD_MD5_STEP(F, c, d, a, b, i + 2) \
  KD_MD5_STEP(F, b, c, d, a, i + 3)
  KD_MD5_FOUR(KD_MD5_F, 0)
  KD_MD5_FOUR(KD_MD5_F, 4)
  KD_MD5_FOUR(KD_MD5_F, 8)
  KD_MD5_FOUR(KD_MD5_F, 12)
  KD_MD5_FOUR(KD_MD5_G, 16)
  KD_MD5_FOUR(KD_MD5_G, 20)
  KD_MD5_FOUR(KD_MD5_G, 24)
  KD_MD5_FOUR(KD_MD5_G, 28)
  KD_MD5_FOUR(KD_MD5_H, 32)
  KD_MD5_FOUR(KD_MD5_H, 36)
  KD_MD5_FOUR(KD_MD5_H, 40)
  KD_MD5_FOUR(KD_MD5_H, 44)
  KD_MD5_FOUR(KD_MD5_I, 48)
  KD_MD5_FOUR(KD_MD5_I, 52)
  KD_MD5_FOUR(KD_MD5_I, 56)
  KD_MD5_FOUR(KD_MD5_I, 60)
#undef KD_MD5_FOUR
#undef KD_MD5_STEP
#undef KD_MD5_I
#undef KD_MD5_H
#undef KD_MD5_G
#undef KD_MD5_F
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[0]), _mm256_add_epi32(a, a0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[1]), _mm256_add_epi32(b, b0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[2]), _mm256_add_epi32(c, c0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[3]), _mm256_add_epi32(d, d0));
}

void DigestInLanes(MD5BatchItem* items, size_t count) {
  std::vector<Job> jobs;
  jobs.reserve(count);
  for (size_t i = 0; i < count; i++) jobs.emplace_back(items[i]);
  // Longest first: the lanes then run out of work at about the same time.
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return jobs[x].blocks > jobs[y].blocks; });

  static const uint8_t kIdle[64] = {};
  uint32_t state[4][kMD5BatchLanes];
  Job* lane[kMD5BatchLanes] = {};
  size_t taken = 0;
  // Puts the next waiting buffer into a lane, or marks the lane idle. It overwrites the lane's
  // state, so a finished digest has to be read out first.
  const auto start = [&](size_t l) {
    lane[l] = taken < count ? &jobs[order[taken++]] : nullptr;
    for (int s = 0; s < 4; s++) state[s][l] = kInitial[s];
  };
  for (size_t l = 0; l < kMD5BatchLanes; l++) start(l);
  for (;;) {
    size_t busy = 0;
    for (Job* job : lane) busy += job != nullptr;
    if (busy == 0) return;
    // With ten one-block buffers, the first round finishes eight and starts the last two; two busy
    // lanes are below the minimum of three and nothing waits, so the loop ends here.
    if (busy < kMD5BatchMinimum && taken == count) {
      // The last few buffers on their own: idle lanes would cost as much as busy ones.
      for (size_t l = 0; l < kMD5BatchLanes; l++) {
        if (!lane[l]) continue;
        // Column l is that lane's state in midstream; Transform goes on from the block the lane
        // would take next.
        uint32_t one[4] = {state[0][l], state[1][l], state[2][l], state[3][l]};
        for (size_t b = lane[l]->next; b < lane[l]->blocks; b++) Transform(one, lane[l]->Block(b));
        lane[l]->Finish(one);
      }
      return;
    }
    const uint8_t* block[kMD5BatchLanes];
    for (size_t l = 0; l < kMD5BatchLanes; l++) block[l] = lane[l] ? lane[l]->Block(lane[l]->next) : kIdle;
    TransformLanes(state, block);
    for (size_t l = 0; l < kMD5BatchLanes; l++) {
      // Each job has at least its tail block, so a lane that was just filled has a block to read.
      if (!lane[l] || ++lane[l]->next < lane[l]->blocks) continue;
      const uint32_t done[4] = {state[0][l], state[1][l], state[2][l], state[3][l]};
      lane[l]->Finish(done);
      start(l);
    }
  }
}

#endif

}  // namespace

bool MD5BatchIsVectorised() {
#ifdef KD_MD5_LANES
  return HasAVX2();
#else
  return false;
#endif
}

void MD5Batch(MD5BatchItem* items, size_t count) {
#ifdef KD_MD5_LANES
  if (count >= kMD5BatchMinimum && HasAVX2()) {
    DigestInLanes(items, count);
    return;
  }
#endif
  DigestEach(items, count);
}
