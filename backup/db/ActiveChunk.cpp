/*
 * Packs block records into one growing byte buffer and keeps a hash index over them, so a block is
 * found by its MD5 before the chunk is committed. Begin starts a chunk, AddRecord reserves room
 * that the caller then fills, and Release empties it for the next use. Each change to the bytes
 * drops the cached MD5, which DataMD5 makes again when asked.
 */
#include "backup/db/ActiveChunk.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

constexpr size_t kInitialSlots = 256;

size_t SlotOf(const uint8_t digest[16], size_t mask) {
  uint64_t h;
  std::memcpy(&h, digest, sizeof h);  // MD5 bytes are evenly spread already
  return size_t(h) & mask;
}

}  // namespace

void ActiveChunk::Begin(int64_t id, unsigned capacity) {
  id_ = id;
  md5_.Clear();
  data_.Clear();
  data_.Reserve(capacity);
  blocks_.clear();
  // An index that already exists is not zeroed here; reuse relies on Release having done so.
  if (slots_.empty()) slots_.assign(kInitialSlots, 0);
}

uint8_t* ActiveChunk::AddRecord(int64_t blockId, const uint8_t digest[16], int recordLength) {
  KD_ASSERT(recordLength > 0);
  md5_.Clear();
  // Grows before the table is more than half full: with 256 slots, block 129 gives 258 > 256 and
  // doubles it to 512. Free slots are what end the probe loops.
  if ((blocks_.size() + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
  const unsigned offset = data_.Length();
  char* buffer = data_.GetBuffer(offset + unsigned(recordLength));
  data_.ReleaseBuffer(int(offset) + recordLength);
  CommittedBlock block;
  std::memcpy(block.digest, digest, sizeof block.digest);
  block.blockId = blockId;
  block.size = recordLength;
  block.offset = int32_t(offset);
  blocks_.push_back(block);
  const size_t mask = slots_.size() - 1;
  size_t slot = SlotOf(digest, mask);
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = uint32_t(blocks_.size());
  return reinterpret_cast<uint8_t*>(buffer) + offset;
}

void ActiveChunk::RemoveLastRecord() {
  if (blocks_.empty()) return;
  md5_.Clear();
  data_.Truncate(unsigned(blocks_.back().offset));
  blocks_.pop_back();
  Rehash(slots_.size());
}

int64_t ActiveChunk::FindBlock(const uint8_t digest[16]) const {
  // Also covers a chunk never begun, whose slot table is still empty and has no usable mask.
  if (blocks_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = SlotOf(digest, mask); slots_[slot] != 0; slot = (slot + 1) & mask) {
    const CommittedBlock& block = blocks_[slots_[slot] - 1];
    if (std::memcmp(block.digest, digest, sizeof block.digest) == 0) return block.blockId;
  }
  return -1;
}

void ActiveChunk::Release() {
  id_ = -1;
  md5_.Clear();
  data_.Clear();
  blocks_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
}

const unsigned char* ActiveChunk::DataMD5() const {
  if (md5_.IsEmpty()) {
    MD5Hasher hasher;
    hasher.Update(data_.c_str(), data_.Length());
    hasher.Final(md5Bytes_);
    md5_ = HexEncode(md5Bytes_, sizeof md5Bytes_);
  }
  return md5Bytes_;
}

const CStr& ActiveChunk::DataMD5Hex() const {
  DataMD5();
  return md5_;
}

void ActiveChunk::Rehash(size_t slotCount) {
  slots_.assign(slotCount, 0);
  const size_t mask = slotCount - 1;
  for (size_t i = 0; i < blocks_.size(); i++) {
    size_t slot = SlotOf(blocks_[i].digest, mask);
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = uint32_t(i + 1);
  }
}
