// BlockRecordEncoder: turns one block into its chunk record (docs/chunk-format.md): the
// flags byte, R when encrypted, and the payload, deflated when that makes it strictly
// shorter, then encrypted under the key given.
//
// A block of kProbeMinimum bytes or more is probed first: samples of kProbeSample bytes
// at its start, middle and end are deflated at the fastest level, and when none of them
// gets shorter the block is stored uncompressed without the full deflate (the record a
// deflate that is not shorter gives).
//
// Threads: one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "backup/chunks/BlockCompressor.h"
#include "disk/vocabulary/ActiveOperation.h"

class BlockRecordEncoder {
 public:
  static constexpr int kProbeSample = 4096;
  static constexpr int kProbeMinimum = 4 * kProbeSample;

  // Null: NewBlockCompressor().
  explicit BlockRecordEncoder(std::unique_ptr<BlockCompressor> compressor = nullptr);
  BlockRecordEncoder(const BlockRecordEncoder&) = delete;
  BlockRecordEncoder& operator=(const BlockRecordEncoder&) = delete;

  // Writes the record of the block (length > 0) into out, which has room for length +
  // ChunkManager::kEncryptedHeader bytes; key empty: unencrypted. Answers the record's
  // length. "xRandomKeyGenerationFailed" when no random R could be made.
  int Encode(const uint8_t* data, int length, const char* key, uint8_t* out);

 private:
  // True when no sample of the block deflates shorter; scratch has kProbeSample bytes.
  bool WillNotShrink(const uint8_t* data, int length, uint8_t* scratch);

  std::unique_ptr<BlockCompressor> compressor_;
  ActiveOperation cipher_;
};

// Sets the cipher up for one record from the key text and the record's R: S = the hex
// MD5 of R; key and counter as the content cipher derives them from the key text and S.
void SetRecordCipher(ActiveOperation& cipher, const char* key, const uint8_t random[16]);
