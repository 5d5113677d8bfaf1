/*
 * Makes repeatable input for the chunking tests and reads packed blocks back. The generators give
 * the same bytes for the same arguments, so a cut seen in one run repeats in the next, and
 * CutStream tallies how the boundary function cuts such data. ChunkSink keeps each chunk's bytes
 * as it commits them; CommitAll has to come before Record or ReadBlock, which find a block through
 * its database row and slice those kept bytes.
 */
#include "tests/backup/support/ChunkTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

#include "backup/chunks/RabinBoundaryFunction.h"
#include "tests/backup/support/VaultTestSupport.h"

namespace {

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// Answers the raw digest, not hex, so the string may hold zero bytes and must be used with its
// length.
std::string MD5Bytes(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 16);
}

std::string SeededBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = SplitMix(state);
    // Takes each word's low byte first, so the result does not depend on the machine's byte order.
    // The last word is cut short: for n = 10 the second word gives only bytes 8 and 9.
    for (size_t j = 0; j < 8 && i + j < n; j++) s[i + j] = char(v >> (8 * j));
  }
  return s;
}

// The period must be at least 1 unless n is 0, because an empty pattern would never lengthen the
// string. With n = 10 and period 4 the pieces are 4, 4 and 2 bytes.
std::string PeriodicBytes(size_t n, size_t period, uint64_t seed) {
  const std::string pattern = SeededBytes(period, seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) s.append(pattern, 0, std::min(period, n - s.size()));
  return s;
}

std::string SeededText(size_t n, uint64_t seed) {
  static const char* const kWords[] = {"the",    "backup", "of",        "a",      "file", "is",  "cut",     "into",
                                       "blocks", "at",     "positions", "chosen", "by",   "its", "content", "\n"};
  uint64_t state = seed;
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += kWords[SplitMix(state) % (sizeof kWords / sizeof *kWords)];
    s += ' ';
  }
  // The loop overshoots by at most 9 bytes (the longest word is 9 letters plus a space), which the
  // 16 spare bytes reserved above cover. The cut may fall inside a word.
  s.resize(n);
  return s;
}

// piece must be above 0, or the outer loop would not advance.
CutResult CutStream(const std::string& data, const BlockSizes& sizes, size_t piece) {
  auto cutter = std::make_unique<RabinBoundaryFunction>();
  cutter->BeginFile(sizes.minBlockSize, sizes.divisor, sizes.maxBlockSize);
  CutResult result;
  auto take = [&] {
    // Has to be read before GetBlock takes the block out. A block that was held at the maximum and
    // still leaves a carry was cut earlier than its end, which is what counts as a fallback cut.
    const bool atMax = cutter->HeldBytes() == cutter->MaxBlockSize();
    int length = 0;
    cutter->GetBlock(&length);
    if (length == 0) return;
    if (atMax && cutter->CarryPending()) result.fallbackCuts++;
    if (length == sizes.maxBlockSize) result.exactMaxBlocks++;
    result.lengths.push_back(length);
  };
  for (size_t at = 0; at < data.size(); at += piece) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
    int count = int(std::min(piece, data.size() - at));
    // One piece can complete several blocks: AddData moves p and count forward and answers true
    // when a block is ready to be taken.
    while (count > 0)
      if (cutter->AddData(&p, &count)) take();
  }
  // Runs at least once for the unfinished last block, then again while carried bytes remain. An
  // empty stream gives length 0 and records nothing.
  do take();
  while (cutter->CarryPending());
  result.hitsBelowMinimum = cutter->HitsBelowMinimum();
  result.maxSizeCuts = cutter->MaxSizeCuts();
  return result;
}

void ChunkSink::CommitAll() {
  chunks_.QueueCurrentChunk();
  while (ActiveChunk* chunk = chunks_.TakeQueuedChunk()) {
    // Copied before ReleaseChunk, after which the chunk belongs to the manager again.
    chunks_bytes_[chunk->Id()] = std::string(chunk->Data().View());
    db_.CommitChunk(*chunk);
    chunks_.ReleaseChunk(chunk);
  }
}

std::string ChunkSink::Record(int64_t blockId) {
  const auto rows = QueryRows(
      db_, ("SELECT chunkid, chunkoffset, size FROM blocks WHERE blockid = " + std::to_string(blockId)).c_str());
  EXPECT_EQ(rows.size(), 1u) << "block " << blockId;
  if (rows.size() != 1) return "";
  int64_t chunkId = 0;
  int offset = 0, size = 0;
  std::sscanf(rows[0].c_str(), "%ld|%d|%d", &chunkId, &offset, &size);
  // at() throws for a chunk that this sink did not commit.
  return chunks_bytes_.at(chunkId).substr(size_t(offset), size_t(size));
}

std::string ChunkSink::ReadBlock(int64_t blockId) {
  const std::string record = Record(blockId);
  // DecodeBlock works in place, so it gets a copy of the record.
  CStr bytes{std::string_view(record)};
  chunks_.DecodeBlock(bytes);
  return std::string(bytes.View());
}
