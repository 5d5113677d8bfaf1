// BlockRecordDecoder: turns one chunk record (docs/chunk-format.md) back into the block's
// bytes: decrypted under the key given when it is encrypted, inflated when it is
// compressed. The record itself is only read, so it may lie in a chunk other threads read
// too.
//
// Threads: one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/vocabulary/ActiveOperation.h"
#include "foundation/base/CStr.h"

struct libdeflate_decompressor;

class BlockRecordDecoder {
 public:
  BlockRecordDecoder();
  ~BlockRecordDecoder();
  BlockRecordDecoder(const BlockRecordDecoder&) = delete;
  BlockRecordDecoder& operator=(const BlockRecordDecoder&) = delete;

  // The decoded bytes of the record of length bytes into out (replacing what it held).
  // Throws "xAssertFailed" for an encrypted record without a key or shorter than 18
  // bytes, "xInvalidBlockData" for an empty record, unknown flags, or compressed data that
  // is not exactly one zlib stream of at most ChunkManager::kMaxBlockSize bytes.
  void Decode(const uint8_t* record, int length, const CStr& key, CStr& out);

 private:
  // Inflates into inflated_; answers the length.
  int Inflate(const uint8_t* data, int length);

  struct InflaterDeleter {
    void operator()(libdeflate_decompressor* d) const;
  };
  std::unique_ptr<libdeflate_decompressor, InflaterDeleter> inflater_;
  // An inflated block is at most a block: ChunkManager::kMaxBlockSize bytes.
  std::unique_ptr<uint8_t[]> inflated_;
  // The decrypted payload of a compressed record.
  std::vector<uint8_t> plain_;
  ActiveOperation cipher_;
};
