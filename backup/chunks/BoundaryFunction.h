// BoundaryFunction: chooses where the byte stream of a file is cut into blocks. The
// concrete function is embedded by value in the backup run that uses it; one thread at a
// time.
#pragma once

#include <cstdint>

class BoundaryFunction {
 public:
  // Block-size parameters of the next blocks; nothing else changes.
  virtual void SetParameters(int minBlockSize, int divisor, int maxBlockSize) = 0;
  // Consumes bytes of the caller's buffer (advancing *data, lowering *count). True when a
  // block boundary was reached: the bytes after it stay in the caller's buffer. False when
  // every byte was taken without one.
  virtual bool AddData(const uint8_t** data, int* count) = 0;
  // The finished block (valid until the next call) and its length, 0 when nothing is held.
  virtual const uint8_t* GetBlock(int* blockLength) = 0;
  // Counters, window and buffer back to empty.
  virtual void Reset() = 0;

 protected:
  ~BoundaryFunction() = default;
};
