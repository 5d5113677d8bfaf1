// Content-defined block boundaries checked against tests/backup/chunks/rabin_reference.py, an
// independent model written from the description of the chunker: the polynomial's tables
// and the block lengths of seeded inputs for both parameter sets, including blocks that
// reach the maximum with and without a fallback cut.
#include <gtest/gtest.h>

#include <cinttypes>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/chunks/RabinBoundaryFunction.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace {

constexpr size_t kInputSize = 2 * 1048576;

std::string Reference(const std::string& arguments) {
  return CommandOutput(PythonProgram() + " " + TestSourceDir() + "/tests/backup/chunks/rabin_reference.py " +
                       arguments);
}

std::string HexTable(const uint64_t* table) {
  std::string out;
  char text[17];
  for (int i = 0; i < 256; i++) {
    std::snprintf(text, sizeof text, "%016" PRIx64, table[i]);
    out += (i ? " " : "") + std::string(text);
  }
  return out;
}

TEST(RabinTables, EqualTheReference) {
  std::istringstream lines(Reference("tables"));
  std::string t, u;
  std::getline(lines, t);
  std::getline(lines, u);
  EXPECT_EQ(HexTable(RabinBoundaryFunction::TableT()), t);
  EXPECT_EQ(HexTable(RabinBoundaryFunction::TableU()), u);
  EXPECT_EQ(RabinBoundaryFunction::TableT()[0], 0u);
}

TEST(RemainderFour, AgreesWithTheDivision) {
  std::mt19937_64 rng(7);
  for (const uint32_t d :
       {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 512u, 1024u, 17432u, 272384u, 999999u, 1u << 31, 4294967295u}) {
    const RemainderFourTest test(d);
    for (int i = 0; i < 20000; i++) {
      uint64_t v = rng();
      if (i % 4 == 1) v = v / d * d + 4;  // hits, near and far
      if (i % 4 == 2) v = uint64_t(i) / 4;
      if (i % 4 == 3) v = ~uint64_t(0) - uint64_t(i);
      ASSERT_EQ(test.Hits(v), v % d == 4) << d << " " << v;
    }
  }
}

// The three seeded inputs: random bytes; a repeated 1000-byte pattern, whose fingerprints
// cycle without a main-divisor hit but with fallback candidates; random bytes, a long run
// of zeros (no candidate of either kind) and text.
std::vector<std::pair<std::string, std::string>> Inputs() {
  std::string mixed = SeededBytes(256 * 1024, 3);
  mixed += std::string(1536 * 1024, '\0');
  mixed += SeededText(kInputSize - mixed.size(), 4);
  return {{"random", SeededBytes(kInputSize, 1)}, {"periodic", PeriodicBytes(kInputSize, 1000, 2)}, {"mixed", mixed}};
}

TEST(RabinBlocks, SeededInputsCutAsTheReferenceCutsThem) {
  TempDir dir;
  std::string jobs, expected;
  for (const BlockSizes& sizes : {kOrdinaryBlocks, kCompressedTypeBlocks}) {
    int fallbackCuts = 0, exactMax = 0;
    for (const auto& [name, data] : Inputs()) {
      SCOPED_TRACE(std::string(sizes.name) + ", " + name);
      const std::string path = dir.File(name);
      if (sizes.maxBlockSize == kOrdinaryBlocks.maxBlockSize) WriteWholeFile(path, data);
      jobs += " " + std::to_string(sizes.minBlockSize) + "," + std::to_string(sizes.divisor) + "," +
              std::to_string(sizes.maxBlockSize) + "," + path;
      const CutResult cut = CutStream(data, sizes, 65536);
      for (int n : cut.lengths) expected += std::to_string(n) + "\n";
      expected += "cuts " + std::to_string(cut.hitsBelowMinimum) + " " + std::to_string(cut.maxSizeCuts) + "\n";
      int64_t total = 0;
      for (int n : cut.lengths) {
        total += n;
        EXPECT_LE(n, sizes.maxBlockSize);
      }
      EXPECT_EQ(total, int64_t(data.size()));
      fallbackCuts += cut.fallbackCuts;
      exactMax += cut.exactMaxBlocks;
    }
    // The inputs reach the maximum both ways for each parameter set.
    EXPECT_GE(fallbackCuts, 1) << sizes.name;
    EXPECT_GE(exactMax, 1) << sizes.name;
  }
  EXPECT_EQ(Reference("blocks" + jobs), expected);
}

TEST(RabinBlocks, SmallParametersCutAsTheReferenceCutsThem) {
  // Minimums below, at and just above the window's 128 bytes, so blocks are fingerprinted
  // from their first byte, and fallback cuts whose carried bytes start the next block's
  // window; cut in reads of odd sizes. Runs of short patterns: 0xa9 is a fallback
  // candidate at every position (its window's fingerprint is 4 modulo 512), 15 63 c8 at
  // every third, 10 20 30 nowhere; the zeros at the end hold none either, so the block
  // that reaches the maximum in them falls back to a cut far before its end.
  TempDir dir;
  const std::string path = dir.File("small");
  std::string patterns;
  for (int i = 0; i < 10000; i++) patterns += "\x15\x63\xc8";
  for (int i = 0; i < 10000; i++) patterns += "\x10\x20\x30";
  const std::string data = SeededBytes(96 * 1024, 5) + PeriodicBytes(32 * 1024, 300, 6) + SeededText(64 * 1024, 7) +
                           std::string(30000, '\xa9') + patterns + SeededBytes(3000, 8) + std::string(20000, '\0');
  WriteWholeFile(path, data);
  const BlockSizes cases[] = {{1, 1000, 5000, "min 1"},
                              {100, 700, 3000, "min 100"},
                              {128, 900, 2500, "min 128"},
                              {131, 2000, 2100, "min 131"},
                              {1, 1000000, 12000, "rare hits"}};
  std::string jobs, expected;
  for (const BlockSizes& sizes : cases) {
    jobs += " " + std::to_string(sizes.minBlockSize) + "," + std::to_string(sizes.divisor) + "," +
            std::to_string(sizes.maxBlockSize) + "," + path;
    const CutResult cut = CutStream(data, sizes, 4099);
    EXPECT_EQ(CutStream(data, sizes, 3).lengths, cut.lengths) << sizes.name;
    EXPECT_GE(cut.fallbackCuts, 1) << sizes.name;
    for (int n : cut.lengths) expected += std::to_string(n) + "\n";
    expected += "cuts " + std::to_string(cut.hitsBelowMinimum) + " " + std::to_string(cut.maxSizeCuts) + "\n";
  }
  EXPECT_EQ(Reference("blocks" + jobs), expected);
}

TEST(RabinBlocks, ReadSizesDoNotMoveBoundaries) {
  const std::string data = Inputs()[2].second;
  const CutResult whole = CutStream(data, kOrdinaryBlocks, data.size());
  for (size_t piece : {size_t(1), size_t(4096), size_t(1048576)})
    EXPECT_EQ(CutStream(data, kOrdinaryBlocks, piece).lengths, whole.lengths) << piece;
}

TEST(RabinBlocks, NewFunctionUsesSmallDefaultsAndTheFixedFallbackDivisor) {
  auto cutter = std::make_unique<RabinBoundaryFunction>();
  EXPECT_EQ(cutter->MinBlockSize(), 1);
  EXPECT_EQ(cutter->Divisor(), 1024);
  EXPECT_EQ(cutter->MaxBlockSize(), 2048);
  EXPECT_EQ(RabinBoundaryFunction::kSecondDivisor, 512);
  cutter->SetParameters(10, 20, 2000000);
  EXPECT_EQ(cutter->MaxBlockSize(), RabinBoundaryFunction::kMaxBlockSize);
  EXPECT_EQ(CatchKD([&] { cutter->SetParameters(10, 0, 100); }).code, xAssertFailed);
  EXPECT_EQ(CatchKD([&] { cutter->SetParameters(10, 20, 0); }).code, xAssertFailed);
}

TEST(RabinBlocks, MinimumAboveTheMaximumStaysInsideTheBuffer) {
  // Parameters no vault uses; the unhashed fill still stops at the maximum.
  const std::string data = SeededBytes(4 * 1048576, 9);
  const CutResult cut = CutStream(data, {3000000, 17432, 1500000, "odd"}, 1048576);
  EXPECT_EQ(cut.lengths, (std::vector<int>{1500000, 1500000, 4 * 1048576 - 3000000}));
}

}  // namespace
