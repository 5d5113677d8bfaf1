/*
 * Deflates blocks into zlib streams through libdeflate, with one ready compressor for the normal
 * level and one for the fast level. Both are allocated when the object is made and reused for
 * every block, so an allocation failure shows up in the factory and not in the middle of packing.
 */
#include "backup/chunks/BlockCompressor.h"

#include <libdeflate.h>

#include "foundation/base/KDException.h"

namespace {

constexpr int kDefaultLevel = 6;  // zlib's Z_DEFAULT_COMPRESSION
constexpr int kFastLevel = 1;

// Memory from libdeflate has to go back through its own free function, not delete.
struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

CompressorPtr Allocate(int level) {
  CompressorPtr compressor(libdeflate_alloc_compressor(level));
  if (!compressor) KD_THROW(xFailed, "Could not allocate a deflate compressor (level %d)", level);
  return compressor;
}

class LibdeflateCompressor : public BlockCompressor {
 public:
  LibdeflateCompressor() : normal_(Allocate(kDefaultLevel)), fast_(Allocate(kFastLevel)) {}

  int Deflate(const uint8_t* data, int length, uint8_t* out, int capacity) override {
    return Compress(normal_.get(), data, length, out, capacity);
  }
  int DeflateFast(const uint8_t* data, int length, uint8_t* out, int capacity) override {
    return Compress(fast_.get(), data, length, out, capacity);
  }

 private:
  static int Compress(libdeflate_compressor* c, const uint8_t* data, int length, uint8_t* out, int capacity) {
    // Rejects a negative length before the cast to size_t would turn it into a huge one. A length
    // of 0 passes and still yields a short, valid stream.
    if (length < 0 || capacity <= 0) return 0;
    // libdeflate returns 0 when the stream does not fit, so a caller that passes a capacity of
    // length - 1 gets a result only if the block shrank.
    return int(libdeflate_zlib_compress(c, data, size_t(length), out, size_t(capacity)));
  }

  CompressorPtr normal_;
  CompressorPtr fast_;
};

}  // namespace

std::unique_ptr<BlockCompressor> NewBlockCompressor() { return std::make_unique<LibdeflateCompressor>(); }
