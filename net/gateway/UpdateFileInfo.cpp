/*
 * Encodes new content as literals and references to stored blocks while the request body is being
 * read. ReadBody hands out what waits in outgoing_ and calls Encode for more; Encode tops up
 * incoming_ from the source and lets Scan move its front into outgoing_ or into the pending run of
 * blocks. The run is held back so that neighbouring blocks merge into one operation, and it must
 * be flushed before a literal that follows it, or the stream would lose the order of the content.
 */
#include "net/gateway/UpdateFileInfo.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

namespace {

// An operation is this code byte and one or two big-endian 32-bit fields. A range names its first
// and last block, both included: blocks 3 to 5 take 9 bytes, 01 00000003 00000005.
enum DeltaOperation : uint8_t { kLiteral = 0, kBlockRange = 1, kHeader = 2 };

void AppendBE32(std::string& out, uint32_t value) {
  const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
  out.append(bytes, 4);
}

}  // namespace

// Keeps a reference to hash, which must outlive the encoder. The header operation waits in
// outgoing_ from here on, so it leaves before any content is read.
UpdateFileInfo::UpdateFileInfo(const UpdateHashData& hash, int64_t size, HTTPBodySource source, void* sourceUserData,
                               const CStr& writeBlock)
    : hash_(hash), source_(source), sourceUserData_(sourceUserData), fileBytesLeft_(size) {
  KD_ASSERT(hash.blocksize > 0 && size >= 0 && (size == 0 || source));
  incoming_.reserve(2 * size_t(hash.blocksize));
  outgoing_.reserve(2 * size_t(hash.blocksize) + writeBlock.Length() + 5);
  AppendOperation(kHeader, writeBlock.Length(), 0, false);
  outgoing_.append(writeBlock.View());
}

void UpdateFileInfo::AppendOperation(uint8_t code, uint32_t a, uint32_t b, bool twoFields) {
  outgoing_.push_back(char(code));
  AppendBE32(outgoing_, a);
  if (twoFields) AppendBE32(outgoing_, b);
}

bool UpdateFileInfo::FillIncomingBuffer() {
  const size_t room = 2 * size_t(hash_.blocksize);
  // Short reads are repeated until the buffer holds two blocks or the content ends. Scan needs
  // that much to try a full window at each offset within the first block.
  while (fileBytesLeft_ > 0 && !sourceFailed_) {
    const int wanted = int(std::min<int64_t>(fileBytesLeft_, int64_t(room - std::min(room, incoming_.size()))));
    if (wanted == 0) {
      KD_LOG(4,
             "In UpdateFileInfo::FillIncomingBuffer() setting wantedBytes=0, with blocksize=%d, "
             "incomingBuffer.GetLength()=%d, fileBytesLeft=%lld",
             hash_.blocksize, int(incoming_.size()), fileBytesLeft_);
      break;
    }
    const size_t had = incoming_.size();
    incoming_.resize(had + size_t(wanted));
    int got = 0;
    const bool ok = source_(incoming_.data() + had, &got, wanted, sourceUserData_);
    // A source that delivers nothing would be asked for ever.
    if (!ok || got <= 0 || got > wanted) {
      incoming_.resize(had);
      sourceFailed_ = true;
      break;
    }
    incoming_.resize(had + size_t(got));
    contentDigest_.Update(incoming_.data() + had, size_t(got));
    fileBytesLeft_ -= got;
    if (got == wanted) break;
  }
  return !incoming_.empty();
}

void UpdateFileInfo::FlushRun() {
  if (rangeLast_ < 0) return;
  AppendOperation(kBlockRange, uint32_t(rangeFirst_), uint32_t(rangeLast_), true);
  rangeFirst_ = rangeLast_ = -1;
}

void UpdateFileInfo::EmitLiteral(size_t length) {
  AppendOperation(kLiteral, uint32_t(length), 0, false);
  outgoing_.append(incoming_, 0, length);
}

void UpdateFileInfo::DropIncoming(size_t length) { incoming_.erase(0, length); }

// Needs a non-empty buffer and consumes at least one byte of it. With blocks of 4 and 8 bytes
// buffered, a match of block 7 at offset 3 emits a 3-byte literal, starts the run 7 to 7 and drops
// 7 bytes.
void UpdateFileInfo::Scan() {
  const auto* data = reinterpret_cast<const unsigned char*>(incoming_.data());
  const size_t n = incoming_.size();
  const size_t blockSize = size_t(hash_.blocksize);
  size_t i = 0;
  size_t w = std::min(n, blockSize);
  WeakChecksum weak(data, w);
  for (;;) {
    const uint32_t value = weak.Value();
    int32_t match = -1;
    // Within a run the next stored block is the likely one.
    if (i == 0 && rangeLast_ >= 0 && hash_.BlockMatches(rangeLast_ + 1, value, data, int32_t(w)))
      match = rangeLast_ + 1;
    // FindBlock gives the lowest match. If blocks 2 and 6 are alike and the run ends at 5, it
    // would return 2 and break the run, hence the test of block 6 first.
    if (match < 0) match = hash_.FindBlock(value, data + i, int32_t(w));
    if (match >= 0) {
      if (i == 0 && rangeLast_ >= 0 && match == rangeLast_ + 1) {
        rangeLast_ = match;
      } else {
        FlushRun();
        if (i > 0) EmitLiteral(i);
        rangeFirst_ = rangeLast_ = match;
      }
      DropIncoming(i + w);
      return;
    }
    i++;
    if (i == blockSize || i == n) {
      FlushRun();
      EmitLiteral(i);
      DropIncoming(i);
      return;
    }
    // The window moves on one byte; near the end of the buffer it shrinks.
    const size_t next = std::min(n - i, blockSize);
    // i has already moved on, so i - 1 is the byte that leaves and i - 1 + w the one that enters.
    weak.Roll(data[i - 1], w, next == w ? data + i - 1 + w : nullptr);
    w = next;
  }
}

void UpdateFileInfo::Encode(bool streaming, bool& earlyReturn) {
  earlyReturn = false;
  for (;;) {
    if (!FillIncomingBuffer()) break;
    Scan();
    // A long unchanged stretch yields no output until its run is flushed. With blocks of 65536
    // bytes this happens at the 18th block, as 17 * 65536 is above the limit and 16 * 65536 equals
    // it.
    if (streaming && rangeLast_ >= 0 && int64_t(rangeLast_ - rangeFirst_) * hash_.blocksize > kMaxPendingRun) {
      FlushRun();
      earlyReturn = true;
      break;
    }
    if (Pending().size() >= size_t(hash_.blocksize) || incoming_.empty()) break;
  }
  // Scan takes at most two blocks less one byte, so a full buffer is not emptied. An empty one
  // means the source has no more to give, and the last run must go out.
  if (incoming_.empty()) FlushRun();
}

bool UpdateFileInfo::ReadBody(char* buffer, int* count, int maximum, void* self) {
  auto* info = static_cast<UpdateFileInfo*>(self);
  int copied = 0;
  bool earlyReturn = false;
  for (;;) {
    if (info->sourceFailed_) return false;
    const size_t n = std::min(size_t(maximum - copied), info->Pending().size());
    std::memcpy(buffer + copied, info->outgoing_.data() + info->outgoingStart_, n);
    copied += int(n);
    info->outgoingStart_ += n;
    if (info->outgoingStart_ == info->outgoing_.size()) {
      info->outgoing_.clear();
      info->outgoingStart_ = 0;
    }
    if (copied == maximum || earlyReturn) break;
    info->Encode(true, earlyReturn);
    if (info->sourceFailed_) return false;
    // Encode leaves nothing pending only when the content has ended; bytes already copied are
    // still returned, and the next call reports 0.
    if (info->Pending().empty()) break;
  }
  // Drops the part already handed out, so that it does not pile up; below this size it stays,
  // which saves moving the rest on each call.
  if (info->outgoingStart_ > 65536) {
    info->outgoing_.erase(0, info->outgoingStart_);
    info->outgoingStart_ = 0;
  }
  *count = copied;
  return true;
}
