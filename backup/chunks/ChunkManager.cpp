#include "backup/chunks/ChunkManager.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "backup/db/BackupDB.h"
#include "disk/vocabulary/KeyManager.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

constexpr int kInitialChunks = 5;
constexpr int kChunkGrowthPercent = 25;
// A chunk never holds more: the block that would pass the maximum opens a new chunk, and
// a record is at most its header longer than its block.
constexpr unsigned kChunkCapacity = ChunkManager::kMaxChunkSize + ChunkManager::kEncryptedHeader;

// Sets the cipher up for one record: S = the hex MD5 of R; key and counter as the content
// cipher derives them from the key text and S.
void SetRecordCipher(ActiveOperation& cipher, const char* key, const uint8_t random[ChunkManager::kRandomLength]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(random, ChunkManager::kRandomLength, digest, &size, MD5Algorithm(), nullptr) != 1)
    KD_THROW(xFailed, "MD5 is not available");
  static constexpr char kHex[] = "0123456789abcdef";
  char s[2 * kMD5DigestLength + 1];
  for (size_t i = 0; i < kMD5DigestLength; i++) {
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 15];
  }
  s[2 * kMD5DigestLength] = 0;
  cipher.SetEncryption(key, s, kCryptAESCTR);
}

}  // namespace

ChunkManager::ChunkManager(BackupDB& db)
    : db_(db),
      pool_(kChunkGrowthPercent),
      compression_(std::make_unique<uint8_t[]>(kMaxBlockSize)),
      cipher_(nullptr, BlockBackupUpload, "") {
  pool_.Grow(kInitialChunks);
  KD_ASSERT_TEXT(deflateInit(&deflater_, Z_DEFAULT_COMPRESSION) == Z_OK, "zlib_result == Z_OK");
  if (inflateInit(&inflater_) != Z_OK) {
    deflateEnd(&deflater_);
    KD_ASSERT_TEXT(false, "zlib_result == Z_OK");
  }
}

ChunkManager::~ChunkManager() {
  StopPrefetch();
  StopUploadThreads();
  current_ = nullptr;
  while (uploadQueue_.PopFirst()) {
  }
  while (ActiveChunk* chunk = activeChunks_.First()) ReleaseChunk(chunk);
  deflateEnd(&deflater_);
  inflateEnd(&inflater_);
}

ActiveChunk* ChunkManager::AllocateChunk() {
  ActiveChunk* chunk = pool_.Alloc();
  try {
    chunk->Begin(db_.NextChunkId(), kChunkCapacity);
  } catch (KDException& e) {
    chunk->Release();
    pool_.Free(chunk);
    KD_RETHROW(e);
  }
  activeChunks_.AddTail(chunk);
  KD_LOG(5, "Allocated Chunk:  ID = %lld", chunk->Id());
  return chunk;
}

void ChunkManager::ReleaseChunk(ActiveChunk* chunk) {
  KD_ASSERT(chunk);
  {
    KScopedLock guard(indexLock_);
    activeChunks_.Remove(chunk);
  }
  chunk->Release();
  pool_.Free(chunk);
}

void ChunkManager::DropCurrentChunk() {
  if (!current_) return;
  ActiveChunk* chunk = current_;
  current_ = nullptr;
  ReleaseChunk(chunk);
}

int ChunkManager::AddBlock(int64_t blockId, const uint8_t* data, int length, const uint8_t digest[16]) {
  KD_LOG(5, "CHUNK MANAGER: ADDBLOCK. Chunk not null = %d, BlockLength = %d, maxChunkSize = %d", current_ != nullptr,
         length, kMaxChunkSize);
  KD_ASSERT(length > 0 && length <= kMaxBlockSize);
  try {
    // The test uses the block's length before compression.
    if (current_ && int64_t(current_->Length()) + length > kMaxChunkSize) {
      KD_LOG(5, "CHUNK MANAGER: Finalizing Chunk ID=%lld", current_->Id());
      QueueCurrentChunk();
    }
    if (!current_) current_ = AllocateChunk();

    const uint8_t* payload = data;
    int payloadLength = length;
    uint8_t flags = 0;
    if (const int deflated = Deflate(data, length)) {
      KD_LOG(5, "Compressed block with %d bytes to %d bytes", length, deflated);
      payload = compression_.get();
      payloadLength = deflated;
      flags |= kRecordCompressed;
    }
    const CStr key = keys_ ? keys_->GetCurrentKey() : CStr();
    uint8_t random[kRandomLength];
    if (!key.IsEmpty()) {
      if (RAND_bytes(random, kRandomLength) != 1) KD_THROW(xRandomKeyGenerationFailed, "Random generator failed");
      SetRecordCipher(cipher_, key.c_str(), random);
      flags |= kRecordEncrypted;
    }
    const int header = (flags & kRecordEncrypted) ? kEncryptedHeader : kPlainHeader;
    const int recordLength = header + payloadLength;
    KD_LOG(5, "Adding Block to Chunk %lld: Block ID = %lld, headLen=%d, dataLen=%d", current_->Id(), blockId, header,
           payloadLength);
    uint8_t* out;
    {
      KScopedLock guard(indexLock_);
      out = current_->AddRecord(blockId, digest, recordLength);
    }
    out[0] = flags;
    if (flags & kRecordEncrypted) {
      std::memcpy(out + 1, random, kRandomLength);
      try {
        cipher_.Transform(payload, out + header, size_t(payloadLength));
      } catch (KDException&) {
        // A record that is not what it claims must not be found as the block.
        KScopedLock guard(indexLock_);
        current_->RemoveLastRecord();
        throw;
      }
    } else {
      std::memcpy(out + header, payload, size_t(payloadLength));
    }
    packedBytes_.fetch_add(recordLength, std::memory_order_relaxed);
    return recordLength;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void ChunkManager::CheckChunkFill(int64_t bytesStillToCome) {
  if (!current_) return;
  if (bytesStillToCome < 0) bytesStillToCome = kMaxChunkSize;
  const int64_t n = current_->Length();
  if (n < kMinChunkSize) return;
  bool close;
  if (n >= kMaxChunkSize) {
    close = true;
  } else if (bytesStillToCome == 0 && n > kMinChunkSize) {
    close = true;
  } else if (n < kTargetChunkSize) {
    return;
  } else {
    close = n + bytesStillToCome > kMaxChunkSize && n > kTargetChunkSize;
  }
  KD_LOG(5, "CHECKING CHUNK FILL: Not full");
  if (close) QueueCurrentChunk();
}

int64_t ChunkManager::FindActiveBlock(const uint8_t digest[16]) {
  KScopedLock guard(indexLock_);
  ActiveChunk* chunk = activeChunks_.LockFirst();
  if (!chunk) return -1;
  int64_t blockId = -1;
  for (; chunk; chunk = ActiveChunkList::Next(chunk)) {
    blockId = chunk->FindBlock(digest);
    if (blockId != -1) {
      KD_LOG(5, "CHUNK MANAGER: Found Block. ChunkID=%lld Block ID=%lld", chunk->Id(), blockId);
      break;
    }
  }
  activeChunks_.Unlock();
  return blockId;
}

int ChunkManager::Deflate(const uint8_t* data, int length) {
  int result = deflateReset(&deflater_);
  KD_ASSERT_TEXT(result == Z_OK, "zlib_result == Z_OK");
  // Room for one byte less than the block: a stream that ends in it is strictly shorter,
  // and an incompressible block stops as soon as the room is used up.
  deflater_.next_in = const_cast<Bytef*>(data);
  deflater_.avail_in = uInt(length);
  deflater_.next_out = compression_.get();
  deflater_.avail_out = uInt(length - 1);
  result = deflate(&deflater_, Z_FINISH);
  if (result == Z_STREAM_END) return int(deflater_.total_out);
  KD_ASSERT_TEXT(result == Z_OK || result == Z_BUF_ERROR, "zlib_result == Z_STREAM_END");
  return 0;
}

int ChunkManager::Inflate(const uint8_t* data, int length) {
  int result = inflateReset(&inflater_);
  KD_ASSERT_TEXT(result == Z_OK, "zlib_result == Z_OK");
  inflater_.next_in = const_cast<Bytef*>(data);
  inflater_.avail_in = uInt(length);
  inflater_.next_out = compression_.get();
  inflater_.avail_out = uInt(kMaxBlockSize);
  result = inflate(&inflater_, Z_FINISH);
  if (result != Z_STREAM_END || inflater_.avail_in != 0) {
    const CStr head = HexEncode(data, size_t(std::min(length, 4)));
    KD_THROW(xInvalidBlockData, "Unable to decompress block starting with 0x%s and length %d (%d)", head, length,
             result);
  }
  return int(inflater_.total_out);
}

void ChunkManager::DecodeBlock(CStr& record) {
  try {
    if (record.IsEmpty()) KD_THROW(xInvalidBlockData, "Empty block record");
    const uint8_t flags = uint8_t(record[0]);
    if (flags & ~(kRecordCompressed | kRecordEncrypted))
      KD_THROW(xInvalidBlockData, "Unknown block record flags 0x%02x (length %d)", unsigned(flags), record.Length());
    int header = kPlainHeader;
    if (flags & kRecordEncrypted) {
      const CStr encryptionKey = keys_ ? keys_->GetCurrentKey() : CStr();
      KD_ASSERT_TEXT(encryptionKey.Length() > 0, "encryptionKey.Len() > 0");
      KD_ASSERT_TEXT(record.Length() > kEncryptedHeader, "rOneBlock.Len() > AES_BLOCK_SIZE+1");
      uint8_t* bytes = reinterpret_cast<uint8_t*>(record.GetBuffer(record.Length()));
      SetRecordCipher(cipher_, encryptionKey.c_str(), bytes + 1);
      cipher_.Transform(bytes + kEncryptedHeader, bytes + kEncryptedHeader, record.Length() - kEncryptedHeader);
      header = kEncryptedHeader;
    }
    if (flags & kRecordCompressed) {
      const int n = Inflate(reinterpret_cast<const uint8_t*>(record.c_str()) + header, int(record.Length()) - header);
      record.Clear();
      record.Append(reinterpret_cast<const char*>(compression_.get()), unsigned(n));
    } else {
      record.DeleteLeft(unsigned(header));
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
