// Helpers of the chunking and packing tests: the two block-size parameter sets in use,
// seeded inputs, a reference run of the boundary function, and a stand-in uploader that
// commits and releases closed chunks while keeping their bytes for reading blocks back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "tests/support/CommandOutput.h"

struct BlockSizes {
  int minBlockSize;
  int divisor;
  int maxBlockSize;
  const char* name;
};
// Files of already-compressed types, and every other file.
constexpr BlockSizes kCompressedTypeBlocks = {231936, 272384, 1412608, "compressed types"};
constexpr BlockSizes kOrdinaryBlocks = {14843, 17432, 90406, "ordinary"};

// The 16 bytes of the MD5 of bytes.
std::string MD5Bytes(const std::string& bytes);
// n bytes from a seeded generator (splitmix64).
std::string SeededBytes(size_t n, uint64_t seed);
// A seeded pattern of `period` bytes repeated to n bytes.
std::string PeriodicBytes(size_t n, size_t period, uint64_t seed);
// Seeded words and spaces, like text.
std::string SeededText(size_t n, uint64_t seed);

// How the blocks of one stream were cut.
struct CutResult {
  std::vector<int> lengths;
  int hitsBelowMinimum = 0;
  int maxSizeCuts = 0;     // blocks that reached the maximum inside the data
  int fallbackCuts = 0;    // ... and ended at a fallback candidate
  int exactMaxBlocks = 0;  // blocks of exactly the maximum
};
// The stream through a RabinBoundaryFunction, in pieces of `piece` bytes, drained at its
// end as the final flush of a file drains it.
CutResult CutStream(const std::string& data, const BlockSizes& sizes, size_t piece);

// Commits closed chunks into the vault database and releases them, as an uploader does
// after storing them, and keeps each chunk's bytes to read block records back.
class ChunkSink {
 public:
  ChunkSink(BackupDB& db, ChunkManager& chunks) : db_(db), chunks_(chunks) {}
  // Closes the current chunk and commits every queued one.
  void CommitAll();
  // The decoded bytes of a committed block.
  std::string ReadBlock(int64_t blockId);
  // The stored record of a committed block.
  std::string Record(int64_t blockId);
  const std::map<int64_t, std::string>& Chunks() const { return chunks_bytes_; }

 private:
  BackupDB& db_;
  ChunkManager& chunks_;
  std::map<int64_t, std::string> chunks_bytes_;
};
