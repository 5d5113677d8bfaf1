/*
 * Undoes a record in the reverse of the order it was built: the flags are checked, then the
 * payload is decrypted, then inflated. The payload pointer starts inside the record and moves to
 * plain_ when a compressed record was encrypted. Encrypted records stored without compression skip
 * both work buffers and are decrypted straight into the result. The buffers, the inflater and the
 * cipher are kept between records, so a call overwrites what the previous one left there.
 */
#include "backup/chunks/BlockRecordDecoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

#include "backup/chunks/BlockRecordEncoder.h"
#include "backup/chunks/ChunkManager.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"

BlockRecordDecoder::BlockRecordDecoder()
    : inflated_(std::make_unique<uint8_t[]>(ChunkManager::kMaxBlockSize)), cipher_(nullptr, BlockBackupUpload, "") {
  inflater_.reset(libdeflate_alloc_decompressor());
  if (!inflater_) KD_THROW(xFailed, "Unable to allocate a block decompressor");
}

BlockRecordDecoder::~BlockRecordDecoder() = default;

void BlockRecordDecoder::InflaterDeleter::operator()(libdeflate_decompressor* d) const {
  libdeflate_free_decompressor(d);
}

int BlockRecordDecoder::Inflate(const uint8_t* data, int length) {
  size_t in = 0, out = 0;
  // The variant that reports the bytes read is needed to notice data after the end of the stream.
  // Asking for the output length as well lets a block shorter than the buffer succeed.
  const libdeflate_result result = libdeflate_zlib_decompress_ex(inflater_.get(), data, size_t(length), inflated_.get(),
                                                                 size_t(ChunkManager::kMaxBlockSize), &in, &out);
  if (result != LIBDEFLATE_SUCCESS || in != size_t(length)) {
    // The message keeps zlib's result codes: bad data, no room for the output, or bytes
    // after the end of the stream.
    const int code = result == LIBDEFLATE_INSUFFICIENT_SPACE ? Z_BUF_ERROR
                     : result != LIBDEFLATE_SUCCESS          ? Z_DATA_ERROR
                                                             : Z_STREAM_END;
    const CStr head = HexEncode(data, size_t(std::min(length, 4)));
    KD_THROW(xInvalidBlockData, "Unable to decompress block starting with 0x%s and length %d (%d)", head, length, code);
  }
  return int(out);
}

void BlockRecordDecoder::Decode(const uint8_t* record, int length, const CStr& key, CStr& out) {
  // Emptied before the checks, so a record they refuse leaves no old bytes behind, and the appends
  // below start from nothing.
  out = CStr();
  if (length <= 0) KD_THROW(xInvalidBlockData, "Empty block record");
  const uint8_t flags = record[0];
  if (flags & ~(ChunkManager::kRecordCompressed | ChunkManager::kRecordEncrypted))
    KD_THROW(xInvalidBlockData, "Unknown block record flags 0x%02x (length %d)", unsigned(flags), length);
  const bool compressed = (flags & ChunkManager::kRecordCompressed) != 0;
  const uint8_t* payload = record + ChunkManager::kPlainHeader;
  int payloadLength = length - ChunkManager::kPlainHeader;
  if (flags & ChunkManager::kRecordEncrypted) {
    KD_ASSERT_TEXT(key.Length() > 0, "encryptionKey.Len() > 0");
    // At least one payload byte must follow the header.
    KD_ASSERT_TEXT(length > ChunkManager::kEncryptedHeader, "rOneBlock.Len() > AES_BLOCK_SIZE+1");
    payloadLength = length - ChunkManager::kEncryptedHeader;
    // R lies right after the flags byte and must be set for this record before Transform.
    SetRecordCipher(cipher_, key.c_str(), record + 1);
    uint8_t* plain;
    if (compressed) {
      // The buffer only grows, so later records of the same size or less need no allocation.
      if (plain_.size() < size_t(payloadLength)) plain_.resize(size_t(payloadLength));
      plain = plain_.data();
    } else {
      // Stored as it was: decrypted straight into the result.
      plain = reinterpret_cast<uint8_t*>(out.GetBuffer(size_t(payloadLength)));
    }
    // Counter mode keeps the length: the plain bytes are as many as the encrypted ones.
    cipher_.Transform(record + ChunkManager::kEncryptedHeader, plain, size_t(payloadLength));
    if (!compressed) {
      out.ReleaseBuffer(payloadLength);
      return;
    }
    payload = plain;
  }
  if (compressed) {
    const int n = Inflate(payload, payloadLength);
    out.Append(reinterpret_cast<const char*>(inflated_.get()), unsigned(n));
  } else {
    out.Append(reinterpret_cast<const char*>(payload), unsigned(payloadLength));
  }
}
