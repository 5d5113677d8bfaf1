/*
 * Builds a record in place in the caller's buffer: the payload is written behind the room left for
 * the header, encrypted where it lies, and the flags byte is set last. Compression comes before
 * encryption because encrypted bytes no longer shrink. SetRecordCipher is shared with the decoder,
 * so both sides derive the same cipher state from a key and R.
 */
#include "backup/chunks/BlockRecordEncoder.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "backup/chunks/ChunkManager.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/port/KestrelLog.h"

void SetRecordCipher(ActiveOperation& cipher, const char* key, const uint8_t random[ChunkManager::kRandomLength]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(random, ChunkManager::kRandomLength, digest, &size, MD5Algorithm(), nullptr) != 1)
    KD_THROW(xFailed, "MD5 is not available");
  static constexpr char kHex[] = "0123456789abcdef";
  char s[2 * kMD5DigestLength + 1];
  // Lower-case digits, high half first: 0x3f becomes "3f". Other digits would give another S, and
  // records already written could not be decrypted.
  for (size_t i = 0; i < kMD5DigestLength; i++) {
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 15];
  }
  s[2 * kMD5DigestLength] = 0;
  cipher.SetEncryption(key, s, kCryptAESCTR);
}

BlockRecordEncoder::BlockRecordEncoder(std::unique_ptr<BlockCompressor> compressor)
    : compressor_(compressor ? std::move(compressor) : NewBlockCompressor()), cipher_(nullptr, BlockBackupUpload, "") {}

bool BlockRecordEncoder::WillNotShrink(const uint8_t* data, int length, uint8_t* scratch) {
  // For 16384 bytes the samples start at 0, 6144 and 12288. A block shorter than a sample would
  // give negative offsets; Encode probes only from kProbeMinimum on.
  const int at[] = {0, (length - kProbeSample) / 2, length - kProbeSample};
  for (int offset : at) {
    // Room for one byte less than the sample: only a shorter stream fits.
    if (compressor_->DeflateFast(data + offset, kProbeSample, scratch, kProbeSample - 1) > 0) return false;
  }
  return true;
}

int BlockRecordEncoder::Encode(const uint8_t* data, int length, const char* key, uint8_t* out) {
  KD_ASSERT(length > 0);
  const bool encrypted = key && *key;
  const int header = encrypted ? ChunkManager::kEncryptedHeader : ChunkManager::kPlainHeader;
  uint8_t* payload = out + header;
  uint8_t flags = 0;
  int payloadLength = 0;
  // The payload's room doubles as the probe's scratch space.
  if (length < kProbeMinimum || !WillNotShrink(data, length, payload)) {
    // Room for one byte less than the block: a stream that fits is strictly shorter.
    payloadLength = length > 1 ? compressor_->Deflate(data, length, payload, length - 1) : 0;
  }
  if (payloadLength > 0) {
    KD_LOG(5, "Compressed block with %d bytes to %d bytes", length, payloadLength);
    flags |= ChunkManager::kRecordCompressed;
  } else {
    // This also overwrites what the probe or a deflate that did not fit left in the payload.
    std::memcpy(payload, data, size_t(length));
    payloadLength = length;
  }
  if (encrypted) {
    // R is new for each record: repeating it under one key would encrypt two blocks with the same
    // key stream.
    if (RAND_bytes(out + 1, ChunkManager::kRandomLength) != 1)
      KD_THROW(xRandomKeyGenerationFailed, "Random generator failed");
    SetRecordCipher(cipher_, key, out + 1);
    cipher_.Transform(payload, payload, size_t(payloadLength));
    flags |= ChunkManager::kRecordEncrypted;
  }
  out[0] = flags;
  return header + payloadLength;
}
