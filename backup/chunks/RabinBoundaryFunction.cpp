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

  Tables() {
    constexpr uint64_t p = RabinBoundaryFunction::kPolynomial;
    const int k = Degree(p);
    const int shift = k - 8;
    const uint64_t t1 = Reduce(U128(1) << k, p);
    for (uint64_t b = 0; b < 256; b++) t[b] = MulMod(b, t1, p) | (b << k);
    uint64_t sizeShift = 1;
    for (int i = 1; i < RabinBoundaryFunction::kWindowSize; i++) sizeShift = (sizeShift << 8) ^ t[sizeShift >> shift];
    for (uint64_t i = 0; i < 256; i++) u[i] = MulMod(i, sizeShift, p);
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
  std::memset(window_, 0, sizeof window_);
}

void RabinBoundaryFunction::MoveCarry() {
  std::memmove(blockBuffer_, blockBuffer_ + fallbackCut_, size_t(length_ - fallbackCut_));
  length_ -= fallbackCut_;
  fallbackCut_ = 0;
  carryPending_ = false;
}

bool RabinBoundaryFunction::Scan(int end) {
  const Tables& tables = PolynomialTables();
  const uint64_t* const t = tables.t;
  const uint64_t* const u = tables.u;
  uint64_t fp = fingerprint_;
  int position = position_;
  int length = length_;
  bool boundary = false;
  // Slides byte m into the window.
  auto slide = [&](uint8_t m) {
    if (++position == kWindowSize) position = 0;
    fp ^= u[window_[position]];
    window_[position] = m;
    fp = ((fp << 8) | m) ^ t[fp >> kShift];
  };
  // Below the minimum a main-divisor hit is only counted.
  const int belowEnd = std::min(end, std::max(minBlockSize_ - 1, length));
  while (length < belowEnd) {
    slide(blockBuffer_[length++]);
    if (mainTest_.Hits(fp)) hitsBelowMinimum_++;
  }
  while (length < end) {
    slide(blockBuffer_[length++]);
    if (mainTest_.Hits(fp)) {
      boundary = true;
      break;
    }
    if ((fp & (kSecondDivisor - 1)) == 4) fallbackCut_ = length;
  }
  fingerprint_ = fp;
  position_ = position;
  length_ = length;
  return boundary;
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
    const int span = std::min(n, maxBlockSize_ - length_);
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

const uint8_t* RabinBoundaryFunction::GetBlock(int* blockLength) {
  if (carryPending_) MoveCarry();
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
