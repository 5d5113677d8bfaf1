// The block-record decoder of restores: one record of a downloaded chunk, as
// ChunkManager::DecodeBlock reads it (docs/chunk-format.md). The first byte picks the
// disk's current key: even, none; odd, a fixed key. The rest is the record. Beyond
// crashes, leaks and undefined behaviour the target aborts when:
// - anything leaves the decoder but "xInvalidBlockData", or "xAssertFailed" for an
//   encrypted record without a key or of 17 bytes or fewer;
// - a record is accepted that the format refuses (unknown flag bits, an encrypted one
//   without a key), or a compressed one inflates beyond the largest block;
// - the decoded block, packed again by the encoder (AddBlock) under the same key, does
//   not decode to the same bytes, or its record is longer than the block and a header.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "disk/vocabulary/KeyManager.h"
#include "foundation/base/KDException.h"
#include "fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::WriteSeed;

struct Setup {
  BackupDB db;
  KeyManager plain;
  KeyManager keyed;
  std::unique_ptr<ChunkManager> chunks;

  Setup() {
    const std::string path = "/dev/shm/chunk_record_fuzz-" + std::to_string(getpid()) + ".db";
    std::remove(path.c_str());
    db.Open(path.c_str());
    static const std::string made = path;
    std::atexit([] {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((made + suffix).c_str());
    });
    plain.Init("secret", "", nullptr, false, nullptr);
    keyed.Init("secret", "the disk's current key", nullptr, false, nullptr);
    chunks = std::make_unique<ChunkManager>(db);
  }
};

Setup& Get() {
  static Setup* setup = new Setup;
  return *setup;
}

void WriteSeeds(const char* folder) {
  Setup& s = Get();
  const std::string text = "the backup of a file is cut into blocks at positions chosen by its content\n";
  std::string repeated;
  for (int i = 0; i < 40; i++) repeated += text;
  std::string mixed;
  for (int i = 0; i < 256; i++) mixed += char(i * 37 + 11);
  const struct {
    const char* name;
    std::string block;
  } blocks[] = {{"text", repeated}, {"short", "x"}, {"bytes", mixed}};
  for (int keyed = 0; keyed < 2; keyed++) {
    s.chunks->SetKeyManager(keyed ? &s.keyed : &s.plain);
    for (const auto& b : blocks) {
      const uint8_t digest[16] = {};
      s.chunks->AddBlock(1, reinterpret_cast<const uint8_t*>(b.block.data()), int(b.block.size()), digest);
      s.chunks->QueueCurrentChunk();
      ActiveChunk* chunk = s.chunks->TakeQueuedChunk();
      const std::string seed = std::string(1, char(keyed)) + std::string(chunk->Data().View());
      s.chunks->ReleaseChunk(chunk);
      WriteSeed(folder, (std::string(keyed ? "encrypted-" : "plain-") + b.name).c_str(), seed);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup& s = Get();
  const bool withKey = data[0] & 1;
  s.chunks->SetKeyManager(withKey ? &s.keyed : &s.plain);

  CStr record{std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
  const uint8_t flags = size > 1 ? data[1] : 0;
  try {
    s.chunks->DecodeBlock(record);
  } catch (KDException& e) {
    if (e.code == xAssertFailed)
      Check((flags & ChunkManager::kRecordEncrypted) &&
            (!withKey || size - 1 <= size_t(ChunkManager::kEncryptedHeader)));
    else
      Check(e.code == xInvalidBlockData);
    return 0;
  } catch (...) {
    std::abort();
  }
  Check(size > 1 && (flags & ~(ChunkManager::kRecordCompressed | ChunkManager::kRecordEncrypted)) == 0);
  Check(withKey || !(flags & ChunkManager::kRecordEncrypted));
  if (flags & ChunkManager::kRecordCompressed) Check(record.Length() <= unsigned(ChunkManager::kMaxBlockSize));

  // A plain record may hold more than the chunker ever cuts, and an empty block is never
  // packed: the encoder takes neither.
  const std::string block(record.View());
  if (block.empty() || block.size() > size_t(ChunkManager::kMaxBlockSize)) return 0;
  const uint8_t digest[16] = {};
  s.chunks->AddBlock(1, reinterpret_cast<const uint8_t*>(block.data()), int(block.size()), digest);
  const int64_t length = s.chunks->FinishPacking();
  Check(length > 0 && size_t(length) <= block.size() + ChunkManager::kEncryptedHeader);
  // The chunk holds this record alone: without a disk, a queued chunk waits for the
  // caller to take it.
  s.chunks->QueueCurrentChunk();
  ActiveChunk* chunk = s.chunks->TakeQueuedChunk();
  Check(chunk && int64_t(chunk->Length()) == length);
  CStr again = chunk->Data();
  s.chunks->ReleaseChunk(chunk);
  try {
    s.chunks->DecodeBlock(again);
  } catch (...) {
    std::abort();
  }
  Check(again.View() == std::string_view(block));
  return 0;
}
