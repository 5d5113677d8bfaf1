#include "backup/chunks/RabinBoundaryFunction.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/KDException.h"

namespace {

using U128 = unsigned __int128;

int Degree(uint64_t p) { return 63 - __builtin_clzll(p); }

// A polynomial of up to 128 bits modulo p, by long division over GF(2).
uint64_t Reduce(U128 x, uint64_t p) {
  const int k = Degree(p);
  for (int bit = 127; bit >= k; bit--)
    if ((x >> bit) & 1) x ^= U128(p) << (bit - k);
  return uint64_t(x);
}

// The carry-less product of a and b, modulo p.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t p) {
  U128 product = 0;
  for (int i = 0; i < 64; i++)
    if ((b >> i) & 1) product ^= U128(a) << i;
  return Reduce(product, p);
}

struct Tables {
  uint64_t t[256];
  uint64_t u[256];
  uint64_t u2[256];  // U after one slide: the leaving byte's term added after the slide
  uint64_t u3[256];  // U2 after one more slide
  uint64_t t2[256];  // a byte at the top (bits 55-62) after two slides

  // One slide of a fingerprint with a zero byte coming in and none leaving: times x^8
  // modulo the polynomial. Linear, so terms may be slid apart and added afterwards.
  uint64_t Slide(uint64_t value) const { return (value << 8) ^ t[value >> 55]; }

  Tables() {
    constexpr uint64_t p = RabinBoundaryFunction::kPolynomial;
    const int k = Degree(p);
    const int shift = k - 8;
    const uint64_t t1 = Reduce(U128(1) << k, p);
    for (uint64_t b = 0; b < 256; b++) t[b] = MulMod(b, t1, p) | (b << k);
    uint64_t sizeShift = 1;
    for (int i = 1; i < RabinBoundaryFunction::kWindowSize; i++) sizeShift = (sizeShift << 8) ^ t[sizeShift >> shift];
    for (uint64_t i = 0; i < 256; i++) u[i] = MulMod(i, sizeShift, p);
    for (uint64_t i = 0; i < 256; i++) {
      u2[i] = Slide(u[i]);
      u3[i] = Slide(u2[i]);
      t2[i] = Slide(Slide(i << 55));
    }
  }
};

const Tables& PolynomialTables() {
  static const Tables tables;
  return tables;
}

constexpr int kShift = 55;  // degree of the polynomial - 8
static_assert(RabinBoundaryFunction::kPolynomial >> 63 == 1, "the slide assumes a polynomial of degree 63");
static_assert((RabinBoundaryFunction::kSecondDivisor & (RabinBoundaryFunction::kSecondDivisor - 1)) == 0,
              "the fallback test is a mask");

}  // namespace

RemainderFourTest::RemainderFourTest(uint32_t divisor) {
  if (divisor <= 4) {  // a remainder below the divisor is never 4
    floor_ = ~uint64_t(0);
    return;
  }
  shift_ = unsigned(__builtin_ctz(divisor));
  const uint64_t odd = divisor >> shift_;
  uint64_t inverse = odd;  // correct to 3 bits; each step doubles them
  for (int i = 0; i < 5; i++) inverse *= 2 - odd * inverse;
  inverse_ = inverse;
  limit_ = ~uint64_t(0) / divisor;
}

RabinBoundaryFunction::RabinBoundaryFunction() {
  PolynomialTables();
  Reset();
}

const uint64_t* RabinBoundaryFunction::TableT() { return PolynomialTables().t; }
const uint64_t* RabinBoundaryFunction::TableU() { return PolynomialTables().u; }
const uint64_t* RabinBoundaryFunction::TableU2() { return PolynomialTables().u2; }
const uint64_t* RabinBoundaryFunction::TableU3() { return PolynomialTables().u3; }
const uint64_t* RabinBoundaryFunction::TableT2() { return PolynomialTables().t2; }

void RabinBoundaryFunction::SetParameters(int minBlockSize, int divisor, int maxBlockSize) {
  KD_ASSERT(divisor > 0);
  KD_ASSERT(maxBlockSize > 0);
  minBlockSize_ = minBlockSize;
  divisor_ = divisor;
  maxBlockSize_ = std::min(maxBlockSize, kMaxBlockSize);
  mainTest_ = RemainderFourTest(uint32_t(divisor));
}

void RabinBoundaryFunction::Reset() {
  hitsBelowMinimum_ = 0;
  maxSizeCuts_ = 0;
  ResetWindow();
  length_ = 0;
  fallbackCut_ = 0;
  carryPending_ = false;
}

void RabinBoundaryFunction::ResetWindow() {
  fingerprint_ = 0;
  windowStart_ = -1;
}

void RabinBoundaryFunction::MoveCarry() {
  std::memmove(blockBuffer_, blockBuffer_ + fallbackCut_, size_t(length_ - fallbackCut_));
  length_ -= fallbackCut_;
  fallbackCut_ = 0;
  carryPending_ = false;
}

// A slide of byte m into the window while byte out leaves it is
//   fp' = ((fp ^ U[out]) << 8 | m) ^ T[(fp ^ U[out]) >> 55]   (the reference form)
//       = (fp << 8 | m) ^ T[fp >> 55] ^ U2[out]                 (T is linear)
// and two slides, of m1 and m2 with out1 and out2 leaving, are
//   fp'' = (fp << 16) ^ (m1 << 8 | m2) ^ T[(fp >> 47) & 255] ^ T2[fp >> 55] ^ U3[out1] ^ U2[out2]
// so the second fingerprint does not wait for the first: the scan's chain of dependent
// table loads is one load per two bytes.
template <bool kBelowMinimum, bool kFullWindow>
bool RabinBoundaryFunction::ScanRange(int end) {
  // One register for all tables (each then at a fixed offset from it), not one each.
  const Tables* tables = &PolynomialTables();
  asm("" : "+r"(tables));
  const uint8_t* const buffer = blockBuffer_;
  const RemainderFourTest test = mainTest_;
  uint64_t fp = fingerprint_;
  int length = length_;
  int hitsBelow = 0;
  bool boundary = false;
  // True at a boundary. The fallback candidates are looked for only when a block reaches
  // the maximum (FindFallbackCut), so the common step is one multiply and one compare.
  auto check = [&](uint64_t value) {
    if (kBelowMinimum) {
      hitsBelow += test.Hits(value);
      return false;
    }
    if (test.MayHit(value)) [[unlikely]]
      return test.Hits(value);
    return false;
  };
  auto leaving = [&](int at) -> uint8_t { return kFullWindow ? buffer[at - kWindowSize] : 0; };
  // Two slides; true at a boundary (fp and length then stand at it).
  auto pair = [&](uint8_t m1, uint8_t m2, uint8_t out1, uint8_t out2) {
    // The terms that do not wait for fp first: the loads indexed by fp end the chain.
    uint64_t early = (uint64_t(m1) << 8 | m2) ^ tables->u3[out1] ^ tables->u2[out2];
    asm("" : "+r"(early));
    uint64_t top = tables->t2[fp >> kShift] ^ (fp << 16) ^ early;
    asm("" : "+r"(top));
    const uint64_t fp1 = ((fp << 8) | m1) ^ tables->t[fp >> kShift] ^ tables->u2[out1];
    const uint64_t fp2 = top ^ tables->t[(fp >> (kShift - 8)) & 255];
    if (check(fp1)) {
      fp = fp1;
      length += 1;
      return true;
    }
    fp = fp2;
    length += 2;
    return check(fp2);
  };
  // Eight bytes in and out at a time, then pairs.
  while (!boundary && length + 8 <= end) {
    uint64_t in, out = 0;
    std::memcpy(&in, buffer + length, 8);
    if (kFullWindow) std::memcpy(&out, buffer + length - kWindowSize, 8);
    for (int k = 0; k < 64 && !boundary; k += 16)
      boundary = pair(uint8_t(in >> k), uint8_t(in >> (k + 8)), uint8_t(out >> k), uint8_t(out >> (k + 8)));
  }
  while (!boundary && length + 2 <= end)
    boundary = pair(buffer[length], buffer[length + 1], leaving(length), leaving(length + 1));
  if (!boundary && length < end) {
    const uint8_t m = buffer[length];
    fp = ((fp << 8) | m) ^ tables->t[fp >> kShift] ^ tables->u2[leaving(length)];
    length++;
    boundary = check(fp);
  }
  fingerprint_ = fp;
  length_ = length;
  hitsBelowMinimum_ += hitsBelow;
  return boundary;
}

bool RabinBoundaryFunction::Scan(int end) {
  if (windowStart_ < 0) windowStart_ = length_;
  // Below the minimum a main-divisor hit is only counted; the window's first 128 bytes
  // push out the zeros it was cleared to.
  const int belowEnd = std::min(end, std::max(minBlockSize_ - 1, length_));
  const int warmEnd = windowStart_ + kWindowSize;
  if (length_ < belowEnd) {
    if (length_ < warmEnd) ScanRange<true, false>(std::min(belowEnd, warmEnd));
    if (length_ < belowEnd) ScanRange<true, true>(belowEnd);
  }
  if (length_ < end && length_ < warmEnd && ScanRange<false, false>(std::min(end, warmEnd))) return true;
  return length_ < end && ScanRange<false, true>(end);
}

bool RabinBoundaryFunction::AddData(const uint8_t** data, int* count) {
  if (carryPending_) MoveCarry();
  const uint8_t* in = *data;
  int n = *count;
  // The first bytes of a block are not fingerprinted: at the minimum the window holds
  // exactly the block's last 128 bytes. (Never beyond the maximum, whatever the minimum.)
  const int fillTo = std::min(minBlockSize_ - kWindowSize, maxBlockSize_);
  if (length_ < fillTo && n > 0) {
    const int take = std::min(fillTo - length_, n);
    std::memcpy(blockBuffer_ + length_, in, size_t(take));
    length_ += take;
    in += take;
    n -= take;
  }
  bool boundary = false;
  while (n > 0) {
    if (length_ >= maxBlockSize_) {
      maxSizeCuts_++;
      boundary = true;
      break;
    }
    // In pieces: a boundary usually comes long before the maximum, and bytes copied past
    // it would be copied again for the next block.
    constexpr int kPiece = 2048;
    const int span = std::min({n, maxBlockSize_ - length_, kPiece});
    std::memcpy(blockBuffer_ + length_, in, size_t(span));
    const int before = length_;
    boundary = Scan(length_ + span);
    in += length_ - before;
    n -= length_ - before;
    if (boundary) break;
  }
  *data = in;
  *count = n;
  return boundary;
}

// The scan's fingerprints again, one slide at a time, over the block's last bytes: a
// candidate is a position at or past the minimum (the scan checked only those) whose
// fingerprint is no main-divisor hit and is 4 modulo the fallback divisor (a main hit can
// only be the last position: the scan would have ended the block at it). A fingerprint
// is that of the 128 bytes up to it once the window is full, so each stretch, from the
// end backwards, starts 127 bytes early and needs nothing before it; the first stretch
// almost always holds a candidate (one in 512 positions). A stretch that repeats a short
// pattern (zeros, a solid colour) has fingerprints of the same period, so its last period
// decides it: such data often holds no candidate at all.
int RabinBoundaryFunction::FindFallbackCut() const {
  if (windowStart_ < 0) return 0;
  constexpr int kStretch = 4096;
  constexpr int kMaxPeriod = 64;
  const Tables& tables = PolynomialTables();
  // The last candidate among the positions of bytes [low, high), fingerprinting from
  // byte from on (zeros before it); 0 for none.
  auto lastCandidate = [&](int from, int low, int high) {
    uint64_t fp = 0;
    int cut = 0;
    for (int i = from; i < high; i++) {
      const uint8_t out = i - kWindowSize >= from ? blockBuffer_[i - kWindowSize] : 0;
      fp = ((fp << 8) | blockBuffer_[i]) ^ tables.t[fp >> kShift] ^ tables.u2[out];
      if (i >= low && (fp & (kSecondDivisor - 1)) == 4 && !mainTest_.Hits(fp)) cut = i + 1;
    }
    return cut;
  };
  // Byte i makes the block i + 1 long.
  const int lowest = std::max(windowStart_, minBlockSize_ - 1);
  for (int high = length_; high > lowest;) {
    const int low = std::max(lowest, high - kStretch);
    const int start = std::max(windowStart_, low - (kWindowSize - 1));
    int period = 0;
    if (start == low - (kWindowSize - 1)) {
      const uint8_t* bytes = blockBuffer_ + start;
      const size_t n = size_t(high - start);
      for (int p = 1; p <= kMaxPeriod && p <= high - low && period == 0; p++)
        if (std::memcmp(bytes, bytes + p, n - size_t(p)) == 0) period = p;
    }
    const int cut = period ? lastCandidate(high - period - (kWindowSize - 1), high - period, high)
                           : lastCandidate(start, low, high);
    if (cut != 0) return cut;
    high = low;
  }
  return 0;
}

const uint8_t* RabinBoundaryFunction::GetBlock(int* blockLength) {
  if (carryPending_) MoveCarry();
  if (length_ == maxBlockSize_) fallbackCut_ = FindFallbackCut();
  if (length_ == maxBlockSize_ && fallbackCut_ != 0) {
    *blockLength = fallbackCut_;
    carryPending_ = true;
  } else {
    *blockLength = length_;
    length_ = 0;
    fallbackCut_ = 0;
  }
  ResetWindow();
  return blockBuffer_;
}
