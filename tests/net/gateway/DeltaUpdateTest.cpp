/*
 * Tests the delta encoding of an in-place update without any server. UpdateReply builds a
 * gateway's answer for some stored content, Decode turns it into an UpdateHashData, and Encode
 * runs new content against that table through UpdateFileInfo and collects the body. Header, Range
 * and Literal spell out the expected stream, while Apply takes the gateway's part and rebuilds the
 * content from one. The reply has to be decoded before anything is encoded against it, and the
 * source must stay alive while the body is read, since it is passed by pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/crypto/MD5Hasher.h"
#include "net/gateway/UpdateFileInfo.h"
#include "net/gateway/UpdateHashData.h"

namespace {

// The block size limit handed to Decode, 16777216 bytes; one malformed case goes a single byte
// past it.
constexpr int32_t kMaxBlock = 16 << 20;

// The shifts work on the value, so the most significant byte comes first whatever the host's byte
// order: 0x01020304 gives 01 02 03 04.
std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A StartUpdate reply for stored content as a gateway makes it; extra goes into the
// document, table overrides the signature table when given.
std::string UpdateReply(const std::string& stored, int blockSize, int hashSize = 16, uint32_t seed = 0x01020304,
                        const std::string& extra = "", const std::string* table = nullptr) {
  // Each block adds its weak checksum in 4 bytes and the first hashSize bytes of its strong hash.
  // With 16 hash bytes an entry takes 20, so "AAAABBBBCC" in blocks of 4 makes a table of 60
  // bytes.
  std::string signatures;
  for (size_t at = 0; at < stored.size(); at += size_t(blockSize)) {
    // substr stops at the end of the content, so a short last block is hashed at its real length,
    // without padding.
    const std::string block = stored.substr(at, size_t(blockSize));
    signatures += BE32(WeakChecksum(reinterpret_cast<const unsigned char*>(block.data()), block.size()).Value());
    MD5Hasher md5;
    // The seed enters MD5 ahead of the block, as four big-endian bytes. The document carries the
    // same number in decimal, and the decoder has to get back to these bytes for strong hashes to
    // agree.
    const std::string seeded = BE32(seed) + block;
    md5.Update(seeded.data(), seeded.size());
    unsigned char digest[16];
    md5.Final(digest);
    signatures.append(reinterpret_cast<const char*>(digest), size_t(hashSize));
  }
  // numblocks rounds up: 10 bytes in blocks of 4 give (10 + 3) / 4 = 3, and empty content gives 0.
  const std::string doc = "<updateinfo><crypttype>aes</crypttype><cryptsalt>s</cryptsalt><filesize>" +
                          std::to_string(stored.size()) + "</filesize><blocksize>" + std::to_string(blockSize) +
                          "</blocksize><numblocks>" + std::to_string((stored.size() + blockSize - 1) / blockSize) +
                          "</numblocks><hashsize>" + std::to_string(hashSize) + "</hashsize><hashseed>" +
                          std::to_string(seed) + "</hashseed><updatekey>k1</updatekey>" + extra + "</updateinfo>";
  // The leading length counts its own four bytes besides the document. The table follows with no
  // length of its own.
  return BE32(uint32_t(doc.size() + 4)) + doc + (table ? *table : signatures);
}

bool Decode(UpdateHashData& hash, const std::string& reply) {
  // Exactly the reply's bytes, so a read past them is caught.
  std::vector<char> bytes(reply.begin(), reply.end());
  return hash.Decode(bytes.data(), bytes.size(), kMaxBlock);
}

struct Memory {
  static bool Read(char* buffer, int* got, int wanted, void* self) {
    auto* m = static_cast<Memory*>(self);
    // Reaching failAt answers false, while running out of data answers true with a count of 0; the
    // encoder can thus tell a broken source from a finished one.
    if (m->at >= m->failAt) return false;
    // The third bound stops a read exactly at failAt, so the bytes before it still arrive: with
    // failAt 5, a large read gets 5 bytes and the next call fails.
    const size_t n = std::min({size_t(wanted), m->data.size() - m->at, m->failAt - m->at});
    std::memcpy(buffer, m->data.data() + m->at, n);
    m->at += n;
    *got = int(n);
    return true;
  }
  std::string data;
  size_t at = 0;
  size_t failAt = std::string::npos;
};

// The whole body the encoder produces, read in pieces of at most piece bytes.
std::string Encode(const UpdateHashData& hash, const std::string& content, const std::string& writeBlock,
                   int piece = 65536, std::vector<int>* counts = nullptr) {
  Memory source{content};
  UpdateFileInfo info(hash, int64_t(content.size()), Memory::Read, &source, CStr(std::string_view(writeBlock)));
  bool early = false;
  // Encode comes before the first ReadBody; it starts the stream, and the reads below drain it.
  info.Encode(false, early);
  std::string body;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (;;) {
    int n = 0;
    // ReadBody has the shape of a body source and takes the encoder as its self pointer. True with
    // a count of 0 marks the end of the body.
    EXPECT_TRUE(UpdateFileInfo::ReadBody(buffer.data(), &n, piece, &info));
    if (n == 0) break;
    if (counts) counts->push_back(n);
    body.append(buffer.data(), size_t(n));
  }
  return body;
}

// Code 2, the write block's length in four bytes, then the write block. Header("k") is therefore 6
// bytes long, which RebuildsEditedContent uses to skip it.
std::string Header(const std::string& writeBlock) {
  return std::string(1, '\x02') + BE32(writeBlock.size()) + writeBlock;
}
// Code 1 and the first and last block numbers, both inclusive, 9 bytes in all: Range(1, 2) stands
// for blocks 1 and 2.
std::string Range(uint32_t first, uint32_t last) { return std::string(1, '\x01') + BE32(first) + BE32(last); }
// Code 0, the length in four bytes, then the bytes themselves.
std::string Literal(const std::string& bytes) { return std::string(1, '\x00') + BE32(bytes.size()) + bytes; }

// The content a gateway rebuilds from a delta stream (the header skipped).
std::string Apply(const std::string& stream, const std::string& stored, int blockSize) {
  std::string out;
  size_t at = 0;
  // Each byte goes through uint8_t first; a plain char above 0x7F could be negative and would
  // spread its sign over the higher bytes.
  auto be32 = [&](size_t p) {
    return uint32_t(uint8_t(stream[p])) << 24 | uint32_t(uint8_t(stream[p + 1])) << 16 |
           uint32_t(uint8_t(stream[p + 2])) << 8 | uint8_t(stream[p + 3]);
  };
  while (at < stream.size()) {
    const char code = stream[at];
    if (code == 1) {
      // The last block number is included. For the final block of the stored content substr yields
      // just the bytes that exist.
      for (uint32_t b = be32(at + 1); b <= be32(at + 5); b++) out += stored.substr(size_t(b) * blockSize, blockSize);
      at += 9;
    } else {
      const uint32_t n = be32(at + 1);
      if (code == 0) {
        // A literal is neither empty nor longer than one block; longer unmatched stretches arrive
        // as several literals.
        EXPECT_TRUE(n >= 1 && n <= uint32_t(blockSize));
        out += stream.substr(at + 5, n);
      }
      at += 5 + n;
    }
  }
  return out;
}

// Advances the caller's generator, so successive calls give different bytes. The C++ standard
// fixes the sequence of mt19937 for a seed, so a failing run can be repeated.
std::string RandomBytes(std::mt19937& random, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = char(random());
  return out;
}

// Bytes count as signed. For "abc" the low half is 97 + 98 + 99 = 294 = 0x0126 and the high half
// 3*97 + 2*98 + 99 = 586 = 0x024A. For 80 7F they are -128 + 127 = -1 and 2*-128 + 127 = -129,
// kept in 16 bits each as 0xFFFF and 0xFF7F.
TEST(WeakChecksum, SignedBytes) {
  const struct {
    std::string window;
    uint32_t expected;
  } cases[] = {{"abc", 0x024A0126u}, {"\xFF", 0xFFFFFFFFu}, {"", 0}, {"\x80\x7F", 0xFF7FFFFFu}};
  for (const auto& c : cases) {
    EXPECT_EQ(WeakChecksum(reinterpret_cast<const unsigned char*>(c.window.data()), c.window.size()).Value(),
              c.expected)
        << c.window;
  }
}

TEST(WeakChecksum, RollingEqualsFreshUpToTheShrinkingEnd) {
  std::mt19937 random(7);
  const std::string data = RandomBytes(random, 600);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t window = 64;
  WeakChecksum rolling(bytes, window);
  size_t w = window;
  for (size_t i = 1; i < data.size(); i++) {
    const size_t next = std::min(data.size() - i, window);
    // Roll gets the byte that leaves, the old length, and the byte that enters, or null when the
    // window shrinks. At i = 536 byte 599, the last, enters; from i = 537 on nothing does, and the
    // window falls from 64 to 63 and finally to 1.
    rolling.Roll(bytes[i - 1], w, next == w ? bytes + i - 1 + w : nullptr);
    w = next;
    ASSERT_EQ(rolling.Value(), WeakChecksum(bytes + i, w).Value()) << i;
  }
}

TEST(UpdateHashData, DecodesTheDocumentAndTable) {
  UpdateHashData hash;
  // The seed is above the signed 32-bit range, so it must be parsed as unsigned, and the unknown
  // element must not upset the decoder.
  ASSERT_TRUE(Decode(hash, UpdateReply("AAAABBBBCC", 4, 16, 0xA1B2C3D4u, "<unknown>x</unknown>")));
  EXPECT_EQ(hash.filesize, 10);
  EXPECT_EQ(hash.blocksize, 4);
  EXPECT_EQ(hash.numblocks, 3);
  EXPECT_EQ(hash.hashsize, 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash.hashseed), 4), "\xA1\xB2\xC3\xD4");
  EXPECT_EQ(hash.updatekey, "k1");
  EXPECT_EQ(hash.crypttype, "aes");
  EXPECT_EQ(hash.cryptsalt, "s");
  EXPECT_EQ(hash.BlockSize(1), 4);
  EXPECT_EQ(hash.BlockSize(2), 2);
  // The 10 bytes leave 2 for block 2, and a lookup with a window of that length finds it.
  const auto* cc = reinterpret_cast<const unsigned char*>("CC");
  EXPECT_EQ(hash.FindBlock(WeakChecksum(cc, 2).Value(), cc, 2), 2);
}

TEST(UpdateHashData, MalformedRepliesAnswerFalse) {
  const std::string good = UpdateReply("AAAABBBBCC", 4);
  std::string shortTable = good;
  // Drops one entry of 4 + 16 bytes.
  shortTable.resize(shortTable.size() - 20);
  const std::string twoEntries = std::string(40, 'x');
  auto doc = [](const std::string& xml) { return BE32(uint32_t(xml.size() + 4)) + xml; };
  // The reply with the text of an element replaced (or the element left out).
  auto edited = [&](const char* name, const char* value) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    // Cuts out the document: it starts after the 4 length bytes and ends with the 13 characters of
    // the closing tag.
    std::string xml = good.substr(4, good.find("</updateinfo>") + 13 - 4);
    const size_t at = xml.find(open);
    if (value) {
      xml.replace(at + open.size(), xml.find(close) - at - open.size(), value);
    } else {
      xml.erase(at, xml.find(close) + close.size() - at);
    }
    // The length prefix is computed anew and the original table appended, so an edit that changes
    // the document's size still leaves a consistent frame.
    return doc(xml) + good.substr(good.find("</updateinfo>") + 13);
  };
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"three bytes", std::string("\x00\x00\x00", 3)},
      {"length below 4", BE32(3) + "<updateinfo/>"},
      {"length past the reply", BE32(200) + "<updateinfo><filesize>0</filesize></updateinfo>"},
      {"not XML", doc("<updat")},
      {"other root", doc("<other><a/></other>")},
      {"no children", doc("<updateinfo/>")},
      {"missing block size", edited("blocksize", nullptr)},
      {"negative block size", edited("blocksize", "-5")},
      {"block size 0", edited("blocksize", "0")},
      {"block size past the cap", edited("blocksize", "16777217")},
      {"block size past 32 bits", edited("blocksize", "99999999999")},
      {"hash size above 16", edited("hashsize", "17")},
      {"negative hash size", edited("hashsize", "-2")},
      {"negative size", edited("filesize", "-1")},
      {"count not fitting the size", edited("numblocks", "2")},
      {"table one entry short", shortTable},
      {"table of another count", UpdateReply("AAAABBBBCC", 4, 16, 1, "", &twoEntries)},
  };
  for (const auto& c : cases) {
    // A new object per case, so nothing decoded earlier can influence the answer.
    UpdateHashData hash;
    EXPECT_FALSE(Decode(hash, c.reply)) << c.name;
  }
  // One byte more than the entries is no entry more.
  UpdateHashData hash;
  EXPECT_TRUE(Decode(hash, good + "z"));
}

TEST(DeltaStream, WorkedExample) {
  UpdateHashData hash;
  ASSERT_TRUE(Decode(hash, UpdateReply("AAAABBBBCC", 4)));
  // Block 0 matches at once, "z" matches nothing and goes out as a literal, then blocks 1 and 2
  // follow each other and share one range.
  const std::string expected = Range(0, 0) + Literal("z") + Range(1, 2);
  // A write block shorter and longer than a block; bodies read whole and a few bytes at a time.
  for (const std::string& writeBlock : {std::string("k1\n11\n"), std::string("k1\n11\n/b/name\nDate: x\r\n")}) {
    // Reads of 3 bytes split the header, the range numbers and the write block, yet the joined
    // body must be the same.
    for (int piece : {3, 65536}) {
      EXPECT_EQ(Encode(hash, "AAAAzBBBBCC", writeBlock, piece), Header(writeBlock) + expected) << piece;
    }
  }
}

TEST(DeltaStream, EdgeCases) {
  UpdateHashData hash;
  ASSERT_TRUE(Decode(hash, UpdateReply("AAAABBBBCC", 4)));
  const struct {
    const char* name;
    std::string content;
    std::string stream;
  } cases[] = {
      {"identical", "AAAABBBBCC", Range(0, 2)},
      {"empty", "", ""},
      {"nothing matches", "xyzwvutsr", Literal("xyzw") + Literal("vuts") + Literal("r")},
      // The short last block matches only a window of its own length, at the end.
      {"last block at the end", "ZZZZCC", Literal("ZZZZ") + Range(2, 2)},
      {"last block inside", "CCZZZZ", Literal("CCZZ") + Literal("ZZ")},
      // Only the block after the run extends it; any other starts a new run.
      {"blocks out of order", "BBBBAAAABBBB", Range(1, 1) + Range(0, 1)},
      {"literal closes the run", "AAAAqAAAA", Range(0, 0) + Literal("q") + Range(0, 0)},
  };
  // The stored blocks are AAAA, BBBB and CC. In "CCZZZZ" the leading CC is seen only through
  // 4-byte windows, so it stays unmatched and the six bytes go out as literals of 4 and 2.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(hash, c.content, "k"), Header("k") + c.stream) << c.name;
  }
}

TEST(DeltaStream, StrongHashDecidesBetweenEqualWeakChecksums) {
  // Both strings sum to 2, and their weighted sums are 3 + 2 = 5 and 4 + 1 = 5, so the weak
  // checksums collide although the bytes differ.
  const std::string stored("\x00\x01\x01\x00", 4);
  const std::string content("\x01\x00\x00\x01", 4);
  const auto* a = reinterpret_cast<const unsigned char*>(stored.data());
  const auto* b = reinterpret_cast<const unsigned char*>(content.data());
  ASSERT_EQ(WeakChecksum(a, 4).Value(), WeakChecksum(b, 4).Value());
  UpdateHashData strong, weakOnly;
  ASSERT_TRUE(Decode(strong, UpdateReply(stored, 4, 16)));
  // With a hash size of 0 an entry holds nothing but the weak checksum, so the collision is
  // accepted as a match and the encoder names block 0 for different content.
  ASSERT_TRUE(Decode(weakOnly, UpdateReply(stored, 4, 0)));
  EXPECT_EQ(Encode(strong, content, "k"), Header("k") + Literal(content));
  EXPECT_EQ(Encode(weakOnly, content, "k"), Header("k") + Range(0, 0));
}

TEST(DeltaStream, PrimingEncodesIdenticalContentAsOneRange) {
  std::mt19937 random(3);
  // 100 full blocks and one of 17 bytes, so the blocks are numbered 0 to 100.
  const std::string stored = RandomBytes(random, 64 * 100 + 17);
  UpdateHashData hash;
  ASSERT_TRUE(Decode(hash, UpdateReply(stored, 64)));
  Memory source{stored};
  UpdateFileInfo info(hash, int64_t(stored.size()), Memory::Read, &source, CStr("k"));
  // Starts out true so that the check below proves Encode set it.
  bool early = true;
  info.Encode(false, early);
  EXPECT_FALSE(early);
  // No ReadBody has run: the complete body is already pending after Encode, which shows that a
  // small delta needs no streaming.
  EXPECT_EQ(std::string(info.Pending()), Header("k") + Range(0, 100));
}

TEST(DeltaStream, StreamingSendsLongRunsInPieces) {
  const int blockSize = 1024;
  std::mt19937 random(5);
  const std::string stored = RandomBytes(random, 3 * 1048576);
  UpdateHashData hash;
  ASSERT_TRUE(Decode(hash, UpdateReply(stored, blockSize)));
  // A write block of a whole block ends priming after the first scan.
  const std::string writeBlock(blockSize, 'w');
  std::vector<int> counts;
  const std::string body = Encode(hash, stored, writeBlock, 65536, &counts);
  const std::string ranges = body.substr(Header(writeBlock).size());
  // Identical content yields ranges alone, and each takes 9 bytes.
  ASSERT_EQ(ranges.size() % 9, 0u);
  uint32_t next = 0;
  for (size_t at = 0; at < ranges.size(); at += 9) {
    ASSERT_EQ(ranges[at], '\x01');
    const std::string op = ranges.substr(at, 9);
    const uint32_t first = uint32_t(uint8_t(op[1])) << 24 | uint32_t(uint8_t(op[2])) << 16 |
                           uint32_t(uint8_t(op[3])) << 8 | uint8_t(op[4]);
    const uint32_t last = uint32_t(uint8_t(op[5])) << 24 | uint32_t(uint8_t(op[6])) << 16 |
                          uint32_t(uint8_t(op[7])) << 8 | uint8_t(op[8]);
    // The ranges must join without gap or overlap, from block 0 up to 3072, the block count of 3
    // MiB in blocks of 1024.
    EXPECT_EQ(first, next);
    // A pending run may exceed the limit by less than a block before it is flushed, hence the
    // extra block in the bound.
    EXPECT_LE(int64_t(last - first) * blockSize, UpdateFileInfo::kMaxPendingRun + blockSize);
    next = last + 1;
  }
  EXPECT_EQ(next, uint32_t(stored.size() / blockSize));
  EXPECT_GT(ranges.size() / 9, 2u);
  // Each flushed run returns at once, with less than asked for.
  EXPECT_GT(counts.size(), 2u);
}

TEST(DeltaStream, RebuildsEditedContent) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; round++) {
    // Block sizes from 1 to 300, stored sizes from 0 to 19999 and up to 5 edits; with empty stored
    // content the table has no entries and all has to travel as literals.
    const int blockSize = 1 + int(random() % 300);
    const std::string stored = RandomBytes(random, random() % 20000);
    std::string content = stored;
    for (int edits = int(random() % 6); edits > 0; edits--) {
      const size_t at = content.empty() ? 0 : random() % content.size();
      switch (random() % 3) {
        case 0:
          content.insert(at, RandomBytes(random, random() % 700));
          break;
        case 1:
          // erase stops at the end of the content, so the count needs no bound of its own.
          content.erase(at, random() % 700);
          break;
        default:
          // Close to the end fewer than 50 bytes are replaced by 50, so this edit can also
          // lengthen the content.
          content.replace(at, std::min<size_t>(content.size() - at, 50), RandomBytes(random, 50));
      }
    }
    UpdateHashData hash;
    ASSERT_TRUE(Decode(hash, UpdateReply(stored, blockSize)));
    const std::string body = Encode(hash, content, "k", 1 + int(random() % 5000));
    ASSERT_EQ(body.substr(0, 6), Header("k"));
    ASSERT_EQ(Apply(body.substr(6), stored, blockSize), content) << "round " << round;
  }
}

TEST(DeltaStream, SourceThatStopsEarlyFailsTheBody) {
  UpdateHashData hash;
  ASSERT_TRUE(Decode(hash, UpdateReply("AAAABBBBCC", 4)));
  // Failing at once, right after "AAAAz", and inside the last stretch.
  for (size_t failAt : {size_t(0), size_t(5), size_t(9)}) {
    Memory source{"AAAAzBBBBCC", 0, failAt};
    UpdateFileInfo info(hash, 11, Memory::Read, &source, CStr("k"));
    bool early = false;
    info.Encode(false, early);
    char buffer[64];
    int n = 0;
    bool ok = true;
    // The failure may surface only after some bytes were delivered, so reads go on until one
    // fails; the limit of 10 calls ends the loop should none do so.
    for (int calls = 0; ok && calls < 10; calls++) ok = UpdateFileInfo::ReadBody(buffer, &n, sizeof buffer, &info);
    EXPECT_FALSE(ok) << failAt;
    // Lets a caller tell a failed source from other reasons for an aborted body.
    EXPECT_TRUE(info.SourceFailed());
  }
}

}  // namespace
