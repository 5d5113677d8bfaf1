// RabinBoundaryFunction: content-defined block boundaries from a Rabin fingerprint over
// the last 128 bytes (docs/block-boundaries.md). A block ends at the first byte, at or
// after the minimum, where fingerprint mod divisor = 4; a block that reaches the maximum
// without one ends at the last fallback candidate (fingerprint mod 512 = 4) at or after
// the minimum, or else at the maximum. The boundaries are stored data: every vault's
// blocks depend on them bit for bit.
//
// One object per backup run (1.5 MB, the block buffer is embedded), used by one thread at
// a time.
#pragma once

#include <cstdint>

#include "backup/chunks/BoundaryFunction.h"

// Decides fingerprint mod divisor = 4 without a division: a multiply by the inverse of
// the divisor's odd part, a rotation and a compare (exact for every 64-bit value).
class RemainderFourTest {
 public:
  explicit RemainderFourTest(uint32_t divisor = 1);
  bool Hits(uint64_t value) const {
    // value mod d = 4 exactly when d > 4, value >= 4 and d divides value - 4.
    return value >= floor_ && MayHit(value);
  }
  // Hits without the floor: true for every hit and for rare values below the floor.
  bool MayHit(uint64_t value) const {
    const uint64_t product = (value - 4) * inverse_;
    const uint64_t rotated = shift_ ? (product >> shift_) | (product << (64 - shift_)) : product;
    return rotated <= limit_;
  }

 private:
  uint64_t inverse_ = 1;  // of the odd part of the divisor, modulo 2^64
  uint64_t limit_ = 0;    // (2^64 - 1) / divisor
  uint64_t floor_ = 4;    // below it nothing hits; all ones for a divisor of 4 or less
  unsigned shift_ = 0;    // trailing zero bits of the divisor
};

class RabinBoundaryFunction final : public BoundaryFunction {
 public:
  static constexpr int kWindowSize = 128;
  static constexpr int kMaxBlockSize = 1500000;
  static constexpr uint64_t kPolynomial = 0xbfe6b8a5bf378d83ULL;
  // The fallback divisor of every file, whatever its parameters.
  static constexpr int kSecondDivisor = 512;

  // Minimum 1, divisor 1024, maximum 2048 until SetParameters.
  RabinBoundaryFunction();
  RabinBoundaryFunction(const RabinBoundaryFunction&) = delete;
  RabinBoundaryFunction& operator=(const RabinBoundaryFunction&) = delete;

  // The maximum is limited to kMaxBlockSize; the divisor and the maximum must be positive
  // ("xAssertFailed", nothing changed). Called between blocks (BeginFile): the minimum's
  // unhashed fill is not for a block whose scan has begun.
  void SetParameters(int minBlockSize, int divisor, int maxBlockSize) override;
  bool AddData(const uint8_t** data, int* count) override;
  // A block that reached the maximum and has a fallback candidate ends there; the rest of
  // its bytes start the next block without being fingerprinted again (CarryPending).
  const uint8_t* GetBlock(int* blockLength) override;
  void Reset() override;

  // SetParameters and Reset: the state before each file.
  void BeginFile(int minBlockSize, int divisor, int maxBlockSize) {
    SetParameters(minBlockSize, divisor, maxBlockSize);
    Reset();
  }

  // The last block handed out ended at a fallback cut; the bytes after it wait.
  bool CarryPending() const { return carryPending_; }
  // Bytes held, carried bytes included.
  int HeldBytes() const { return length_; }
  int MinBlockSize() const { return minBlockSize_; }
  int Divisor() const { return divisor_; }
  int MaxBlockSize() const { return maxBlockSize_; }
  // Statistics only: main-divisor hits before the minimum, blocks that reached the maximum.
  int HitsBelowMinimum() const { return hitsBelowMinimum_; }
  int MaxSizeCuts() const { return maxSizeCuts_; }

  // The tables of the polynomial: T reduces a byte shifted out of the top, U removes a
  // byte leaving the 128-byte window.
  static const uint64_t* TableT();
  static const uint64_t* TableU();
  // The scan's own tables: a byte leaving the window, applied after the slide instead of
  // before it (U2), and over two slides (U3); T2 reduces a byte two slides out of the top.
  static const uint64_t* TableU2();
  static const uint64_t* TableU3();
  static const uint64_t* TableT2();

 private:
  void MoveCarry();
  void ResetWindow();
  // The latest fallback candidate of a block that reached the maximum, found by
  // fingerprinting its last bytes again (a block ending earlier never needs one).
  int FindFallbackCut() const;
  // Fingerprints buffer bytes [length_, end); true at a main-divisor boundary (length_
  // then counts the bytes up to it).
  bool Scan(int end);
  // Scan's steps over [length_, end), all below the minimum (counted) or all at or above
  // it; full: the window holds 128 bytes of the buffer (else its leaving bytes are zero).
  template <bool kBelowMinimum, bool kFullWindow>
  bool ScanRange(int end);

  int minBlockSize_ = 1;
  int divisor_ = 1024;
  int maxBlockSize_ = 2048;
  int hitsBelowMinimum_ = 0;
  int maxSizeCuts_ = 0;
  RemainderFourTest mainTest_{1024};
  uint64_t fingerprint_ = 0;
  // Buffer index of the first byte fingerprinted since the window was cleared, -1 before
  // it; the window is that byte onwards, zeros before it.
  int windowStart_ = -1;
  int length_ = 0;
  int fallbackCut_ = 0;  // where the block held ends when it carries bytes over, else 0
  bool carryPending_ = false;
  uint8_t blockBuffer_[kMaxBlockSize];
};
