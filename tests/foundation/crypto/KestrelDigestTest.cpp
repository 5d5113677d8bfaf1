/*
 * Checks the MD5 and SHA-1 helpers against published digests, then uses the one-shot MD5 as the
 * reference for the other routes to the same result: batches digested side by side, data streamed
 * in pieces, and files. The streaming tests also fix the life cycle of MD5Hasher: the first Update
 * starts a digest, Final ends it, Peek reads it without ending it, and the byte count runs on
 * until Reset.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/MD5Batch.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/text/KestrelEncoding.h"
#include "tests/support/TempDir.h"

namespace {

// RFC 1321, appendix A.5.
const std::pair<std::string, const char*> kMD5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string Text(const CStr& s) { return std::string(s.View()); }

// Ends the hasher's digest, so an Update after this call begins a new one.
std::string HasherHex(MD5Hasher& hasher) {
  unsigned char digest[kMD5DigestLength];
  hasher.Final(digest);
  return Text(HexEncode(digest, sizeof digest));
}

TEST(Digests, MD5MatchesRFC1321) {
  for (const auto& [input, expected] : kMD5Vectors) {
    // The output starts non-empty to show that MD5Hex appends to it and keeps what was there.
    CStr out("prefix:");
    MD5Hex(input.data(), input.size(), out);
    EXPECT_EQ(Text(out), std::string("prefix:") + expected) << input;
    CStr fromCStr;
    MD5Hex(CStr(std::string_view(input)), fromCStr);
    EXPECT_EQ(Text(fromCStr), expected);
  }
}

// Buffers digested side by side give each buffer's own MD5: every length around the
// padding's edges (55, 56, 63, 64 and their multiples), the RFC's vectors, buffers far
// longer than the others (the lanes run out one by one), and batches of every size from
// none to more than the lanes, whichever order the lengths come in.
TEST(Digests, MD5BatchGivesEachBuffersOwnDigest) {
  // A fixed seed gives the same buffers and picks on each run, so a failure can be repeated.
  std::mt19937_64 random(11);
  std::vector<std::string> buffers;
  for (const auto& [text, hex] : kMD5Vectors) buffers.push_back(text);
  // MD5 padding needs at least 9 bytes: one marker byte and an 8-byte length. 55 + 9 = 64 still
  // fits one block, while 56 spills into a second; 119 and 120 are the same edge one block later.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 48 * 1024 + 3, 300000}) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = char(random());
    buffers.push_back(bytes);
  }
  // Runs from an empty batch up to two full sets of lanes with three buffers left over.
  for (size_t count = 0; count <= 2 * kMD5BatchLanes + 3; count++) {
    SCOPED_TRACE(std::to_string(count) + " buffers");
    std::vector<MD5BatchItem> items(count);
    std::vector<size_t> picked(count);
    for (size_t i = 0; i < count; i++) {
      // Picks may repeat, so one batch can hold the same buffer more than once.
      picked[i] = size_t(random() % buffers.size());
      items[i].data = reinterpret_cast<const uint8_t*>(buffers[picked[i]].data());
      items[i].length = buffers[picked[i]].size();
    }
    MD5Batch(items.data(), count);
    for (size_t i = 0; i < count; i++) {
      CStr expected;
      MD5Hex(buffers[picked[i]].data(), buffers[picked[i]].size(), expected);
      EXPECT_EQ(Text(HexEncode(items[i].digest, 16)), Text(expected)) << buffers[picked[i]].size() << " bytes";
    }
  }
  // Fills every lane with the same vector and compares with the published digest, so this part
  // does not depend on MD5Hex being right.
  for (const auto& [text, hex] : kMD5Vectors) {
    std::vector<MD5BatchItem> same(kMD5BatchLanes);
    for (MD5BatchItem& item : same) {
      item.data = reinterpret_cast<const uint8_t*>(text.data());
      item.length = text.size();
    }
    MD5Batch(same.data(), same.size());
    for (const MD5BatchItem& item : same) EXPECT_EQ(Text(HexEncode(item.digest, 16)), hex);
  }
}

TEST(Digests, SHA1MatchesFIPS180Examples) {
  const std::pair<std::string, const char*> vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [input, expected] : vectors) {
    CStr out;
    SHA1Hex(input.data(), input.size(), out);
    // Reports the length instead of the input, which is a million characters in the last row.
    EXPECT_EQ(Text(out), expected) << input.size();
  }
}

TEST(MD5Hasher, StreamsInPiecesToTheSameDigest) {
  for (const auto& [input, expected] : kMD5Vectors) {
    MD5Hasher hasher;
    // Pieces of 7 bytes do not divide the 64-byte block, so the tenth piece (bytes 63 to 69)
    // straddles a boundary. The 80-byte vector ends with a short piece of 3. The empty vector
    // skips the loop, so Final runs without any Update.
    for (size_t at = 0; at < input.size(); at += 7)
      hasher.Update(input.data() + at, std::min<size_t>(7, input.size() - at));
    EXPECT_EQ(HasherHex(hasher), expected) << input;
    EXPECT_EQ(hasher.ByteCount(), int64_t(input.size()));
  }
}

TEST(MD5Hasher, FinalEndsTheDigestAndResetZeroesTheCount) {
  MD5Hasher hasher;
  EXPECT_EQ(HasherHex(hasher), "d41d8cd98f00b204e9800998ecf8427e");  // never started
  hasher.Update("abc", 3);
  // A null output ends the digest without delivering it.
  hasher.Final(nullptr);
  EXPECT_FALSE(hasher.IsStarted());
  EXPECT_EQ(hasher.ByteCount(), 3);
  hasher.Update("a", 1);  // a new digest
  EXPECT_EQ(HasherHex(hasher), "0cc175b9c0f1b6a831c399e269772661");
  // Final leaves the count alone, so it adds up over digests: 3 bytes of "abc" plus 1 of "a".
  EXPECT_EQ(hasher.ByteCount(), 4);
  hasher.Update("xyz", 3);
  // Reset also drops the pending "xyz"; the digest below is that of "abc" alone.
  hasher.Reset();
  EXPECT_EQ(hasher.ByteCount(), 0);
  hasher.Update("abc", 3);
  // Moved in the middle of a digest: the new object must finish what the old one began.
  MD5Hasher moved(std::move(hasher));
  EXPECT_EQ(HasherHex(moved), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Hasher, PeekGivesTheDigestSoFarAndTheDigestGoesOn) {
  MD5Hasher hasher;
  unsigned char digest[kMD5DigestLength];
  // Before any data, Peek gives the digest of empty input.
  hasher.Peek(digest);
  EXPECT_EQ(Text(HexEncode(digest, sizeof digest)), "d41d8cd98f00b204e9800998ecf8427e");
  hasher.Update("a", 1);
  hasher.Peek(digest);
  EXPECT_EQ(Text(HexEncode(digest, sizeof digest)), "0cc175b9c0f1b6a831c399e269772661");
  hasher.Update("bc", 2);
  // "a" and "bc" together give the digest of "abc", so the Peek in between left the state
  // untouched.
  EXPECT_EQ(HasherHex(hasher), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Hasher, AddFileDigestsTheWholeFile) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 200000; i++) content += char('a' + i % 26);  // several read blocks
  // The stream is a temporary: it closes at the end of this statement, so the content is on file
  // before the hasher opens it.
  std::ofstream(dir.File("data"), std::ios::binary) << content;
  MD5Hasher hasher;
  EXPECT_TRUE(hasher.AddFile(dir.File("data").c_str()));
  CStr expected;
  MD5Hex(content.data(), content.size(), expected);
  EXPECT_EQ(HasherHex(hasher), Text(expected));
  EXPECT_EQ(hasher.ByteCount(), int64_t(content.size()));

  MD5Hasher missing;
  EXPECT_FALSE(missing.AddFile(dir.File("absent").c_str()));
  EXPECT_FALSE(missing.AddFile(dir.Path().c_str()));  // a folder opens but cannot be read
}

}  // namespace
