// UpdateHashData: the block signatures of a stored object as the storage gateway sends
// them for a delta update (docs/storage-gateway.md): the reply decoder, the weak rolling
// checksum and the block lookup the delta encoder runs on every window.
//
// A record is filled once (Decode) and then read by one delta encoder at a time; it
// belongs to the thread that uses it (the strong-hash check keeps a digest context).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/base/CStr.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

// The rolling checksum of a window of bytes taken as signed values (-128 to 127):
// s1 = sum of the bytes, s2 = sum of (w - k) * byte k, both modulo 65536; the value is
// s2 << 16 | s1. An empty window gives 0.
class WeakChecksum {
 public:
  WeakChecksum() = default;
  WeakChecksum(const unsigned char* window, size_t length) { Reset(window, length); }

  void Reset(const unsigned char* window, size_t length);
  // Moves the window one byte on: out leaves it (the window had length bytes before);
  // in, when given, enters at its end, else the window shrinks by one byte.
  void Roll(unsigned char out, size_t length, const unsigned char* in) {
    const uint32_t x = uint32_t(int32_t(int8_t(out)));
    s1_ -= x;
    s2_ -= uint32_t(length) * x;
    if (in) {
      s1_ += uint32_t(int32_t(int8_t(*in)));
      s2_ += s1_;
    }
  }
  uint32_t Value() const { return (s2_ & 0xFFFF) << 16 | (s1_ & 0xFFFF); }

 private:
  uint32_t s1_ = 0;
  uint32_t s2_ = 0;
};

struct UpdateHashData {
  // Chains of blocks by weak checksum modulo this prime.
  static constexpr int kBuckets = 1009;
  // Strong-hash bytes an entry may carry (an MD5 digest).
  static constexpr int kMaxHashSize = 16;

  UpdateHashData();
  ~UpdateHashData();
  UpdateHashData(const UpdateHashData&) = delete;
  UpdateHashData& operator=(const UpdateHashData&) = delete;

  // Reads a whole StartUpdate reply (length header, "updateinfo" document, signature
  // table) and indexes the table. False for a malformed reply: a length header below 4
  // or past the reply, XML that does not parse, a missing or out-of-range number, a
  // block size above maxBlockSize, a block count that does not fit the object size or
  // the table. The record is usable only after true.
  bool Decode(const char* reply, size_t length, int32_t maxBlockSize);

  // The size of stored block i: blocksize, the last block filesize mod blocksize when
  // that is not 0.
  int32_t BlockSize(int32_t block) const;
  // Whether block i has the weak checksum weak, the window's length and its strong hash.
  bool BlockMatches(int32_t block, uint32_t weak, const unsigned char* window, int32_t length) const;
  // The first block, in ascending order, that matches the window; -1 when none.
  int32_t FindBlock(uint32_t weak, const unsigned char* window, int32_t length) const {
    return MayHold(weak) ? FindInChain(weak, window, length) : -1;
  }

  // What the reply said, in the reply's own units.
  CStr table;  // numblocks entries: 4 bytes weak checksum (big-endian), hashsize bytes strong hash
  CStr updatekey;
  int64_t filesize = -1;
  int32_t blocksize = -1;
  int32_t numblocks = -1;
  int32_t hashsize = -1;
  unsigned char hashseed[4] = {};  // big-endian
  CStr crypttype;
  CStr cryptsalt;

 private:
  void Index();
  int32_t FindInChain(uint32_t weak, const unsigned char* window, int32_t length) const;
  bool MayHold(uint32_t weak) const {
    if (filter_.empty()) return false;
    const uint32_t bit = FilterBit(weak);
    return (filter_[bit >> 6] >> (bit & 63)) & 1;
  }
  uint32_t FilterBit(uint32_t weak) const { return (weak * 2654435761u) >> filterShift_; }

  std::vector<uint32_t> weak_;  // weak checksum of each block, host order
  std::vector<int32_t> links_;  // next block of each block's chain, -1 at the end
  std::array<int32_t, kBuckets> heads_;
  // One bit per hashed weak checksum: most windows match no block and skip the chains.
  std::vector<uint64_t> filter_;
  int filterShift_ = 31;
  mutable EVP_MD_CTX* digest_ = nullptr;  // for the strong-hash checks
};
