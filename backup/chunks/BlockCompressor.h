// BlockCompressor: deflates one block into a zlib stream (RFC 1950), the compressed form of
// a chunk record's payload (docs/chunk-format.md). The one in use is libdeflate's, which
// writes streams that zlib's inflate reads; tests put their own in through the factory.
//
// Threads: one object is used by one thread at a time; distinct objects run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class BlockCompressor {
 public:
  virtual ~BlockCompressor() = default;
  // The block as one zlib stream at the default level (6) into out: its length when it
  // fits into capacity bytes, else 0.
  virtual int Deflate(const uint8_t* data, int length, uint8_t* out, int capacity) = 0;
  // The same at the fastest level (1), for probes.
  virtual int DeflateFast(const uint8_t* data, int length, uint8_t* out, int capacity) = 0;
};

using BlockCompressorFactory = std::function<std::unique_ptr<BlockCompressor>()>;

// libdeflate at levels 6 and 1; "xFailed" when it cannot allocate its state.
std::unique_ptr<BlockCompressor> NewBlockCompressor();
