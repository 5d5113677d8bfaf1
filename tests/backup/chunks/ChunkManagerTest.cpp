// Chunk records and packing: compression only when strictly shorter, per-record AES-256-CTR
// checked against the openssl command line, the decoding of records and its refusals, the
// chunk-closing rules, and the look-up of packed blocks before and after their commit.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/chunks/BlockCompressor.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "disk/vocabulary/KeyManager.h"
#include "foundation/crypto/KestrelDigest.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

std::string Digest(const std::string& bytes) { return MD5Bytes(bytes); }

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The block deflated as records carry it: one zlib stream at the default level, by the
// compressor in use (zlib's inflate reads it back, as the test of plain records checks).
std::string Compress(const std::string& bytes) {
  std::string out(bytes.size() + 1024, '\0');
  const int n = NewBlockCompressor()->Deflate(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()),
                                              reinterpret_cast<uint8_t*>(out.data()), int(out.size()));
  EXPECT_GT(n, 0);
  out.resize(size_t(n));
  return out;
}

class ChunkManagerTest : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    db.Open(dir.File("vault-backup.db").c_str());
    chunks.SetKeyManager(&keys);
  }

  void SetKey(const char* key) { keys.Init("secret", key, nullptr, false, nullptr); }

  // Packs bytes as a new block (waiting for its record); returns its id.
  int64_t Pack(const std::string& bytes, int* recordLength = nullptr) {
    const int64_t id = db.NextBlockId();
    const std::string digest = Digest(bytes);
    chunks.AddBlock(id, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()),
                    reinterpret_cast<const uint8_t*>(digest.data()));
    const int64_t n = chunks.FinishPacking();
    if (recordLength) *recordLength = int(n);
    return id;
  }

  // The record of the only block of the current chunk.
  std::string PackOne(const std::string& bytes) {
    chunks.DropCurrentChunk();
    Pack(bytes);
    sink.CommitAll();
    return std::string(sink.Chunks().rbegin()->second);
  }

  std::string Decode(const std::string& record) {
    CStr bytes{std::string_view(record)};
    chunks.DecodeBlock(bytes);
    return std::string(bytes.View());
  }

  int64_t FindActive(const std::string& bytes) {
    const std::string digest = Digest(bytes);
    return chunks.FindActiveBlock(reinterpret_cast<const uint8_t*>(digest.data()));
  }
  int64_t FindCommitted(const std::string& bytes, int& cleanupIndex) {
    const std::string digest = Digest(bytes);
    return db.FindBlock(reinterpret_cast<const uint8_t*>(digest.data()), cleanupIndex);
  }

  // Fills a new current chunk to exactly n bytes with incompressible records.
  void FillTo(int n) {
    int have = 0;
    while (have < n) {
      const int block = std::min(n - have - 1, 1400000);
      Pack(SeededBytes(size_t(block), uint64_t(have + 1)));
      have += block + 1;
    }
  }

  TempDir dir;
  BackupDB db;
  KeyManager keys;
  ChunkManager chunks{db};
  ChunkSink sink{db, chunks};
};

TEST_F(ChunkManagerTest, PlainRecordsCompressOnlyWhenStrictlyShorter) {
  const std::string random = SeededBytes(5000, 1);
  EXPECT_EQ(PackOne(random), std::string(1, '\0') + random);

  const std::string text = SeededText(20000, 2);
  const std::string record = PackOne(text);
  EXPECT_EQ(record, std::string(1, '\1') + Compress(text));
  uLongf n = uLongf(text.size());
  std::string inflated(n, '\0');
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &n, reinterpret_cast<const Bytef*>(record.data() + 1),
                       uLong(record.size() - 1)),
            Z_OK);
  EXPECT_EQ(inflated, text);
  EXPECT_EQ(Decode(record), text);

  // Zeros then random bytes: some split deflates to exactly the block's length.
  std::string same;
  for (int zeros = 0; zeros < 400 && same.empty(); zeros++) {
    const std::string block = std::string(size_t(zeros), '\0') + SeededBytes(300, 3);
    if (Compress(block).size() == block.size()) same = block;
  }
  ASSERT_FALSE(same.empty());
  EXPECT_EQ(PackOne(same), std::string(1, '\0') + same);
  const std::string one = "x";
  EXPECT_EQ(PackOne(one), std::string(1, '\0') + one);
}

TEST_F(ChunkManagerTest, EncryptedRecordsDecryptWithTheOpenSSLTool) {
  const std::string key = "bW9yZSB0aGFuIGEgcGFzc3dvcmQgYW5kIGxlc3MgdGhhbiBhIGtleQ==";
  SetKey(key.c_str());
  const std::string random = SeededBytes(3000, 4);
  const std::string text = SeededText(30000, 5);
  const std::string records[] = {PackOne(random), PackOne(text), PackOne(random)};
  EXPECT_EQ(records[0][0], 2);
  EXPECT_EQ(records[1][0], 3);
  EXPECT_EQ(records[0].size(), 17 + random.size());
  EXPECT_NE(records[0].substr(1, 16), records[2].substr(1, 16));  // a new R for every record
  EXPECT_NE(records[0], records[2]);

  const std::string plains[] = {random, Compress(text), random};
  for (int i = 0; i < 3; i++) {
    const std::string& record = records[i];
    const std::string s = Hex(Digest(record.substr(1, 16)));  // S, the hex MD5 of R
    // The tool derives the key from the key text followed by S; the counter is MD5(S).
    const std::string material = dir.File("material"), payload = dir.File("payload");
    WriteWholeFile(material, key + s);
    WriteWholeFile(payload, record.substr(17));
    const std::string printed =
        CommandOutput("openssl enc -aes-256-ctr -P -md md5 -nosalt -pass file:" + material + " 2>/dev/null");
    const size_t at = printed.find("key=");
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string aesKey = printed.substr(at + 4, 64);
    const std::string plain =
        CommandOutput("openssl enc -d -aes-256-ctr -K " + aesKey + " -iv " + Hex(Digest(s)) + " -in " + payload);
    EXPECT_EQ(plain, plains[i]) << i;
    EXPECT_EQ(Decode(record), i == 1 ? text : random) << i;
  }
}

TEST_F(ChunkManagerTest, UndecodableRecordsAreRefused) {
  SetKey("key");
  const std::string text = SeededText(5000, 6);
  const std::string encrypted = PackOne(text);

  struct Case {
    const char* what;
    std::string record;
    int code;
    const char* message;
  } cases[] = {
      {"flags 2 with 17 bytes", "\2" + std::string(16, 'r'), xAssertFailed, "rOneBlock.Len() > AES_BLOCK_SIZE+1"},
      {"empty", "", xInvalidBlockData, "Empty block record"},
      {"unknown flags", "\x04payload", xInvalidBlockData, nullptr},
      {"not zlib", "\1abcdefgh", xInvalidBlockData,
       "Unable to decompress block starting with 0x61626364 and length 8 (-3)"},
      {"cut short", "\1" + Compress(text).substr(0, 100), xInvalidBlockData, nullptr},
      {"bytes after the stream", "\1" + Compress(text) + "x", xInvalidBlockData, nullptr},
      {"inflates beyond a block", "\1" + Compress(std::string(1500001, 'a')), xInvalidBlockData, nullptr},
  };
  for (const Case& c : cases) {
    const KDException e = CatchKD([&] { Decode(c.record); });
    EXPECT_EQ(e.code, c.code) << c.what;
    if (c.message) {
      EXPECT_EQ(std::string(e.errorDetails.View()), c.message) << c.what;
    }
  }
  EXPECT_EQ(Decode("\1" + Compress(std::string(1500000, 'a'))), std::string(1500000, 'a'));

  SetKey("");
  const KDException e = CatchKD([&] { Decode(encrypted); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(std::string(e.errorDetails.View()), "encryptionKey.Len() > 0");
}

TEST_F(ChunkManagerTest, ChunksCloseByTheFillRules) {
  const struct {
    int length;
    int64_t stillToCome;
    bool closed;
  } cases[] = {
      {700000, 0, false},        // below the minimum, even at the end of a file
      {768000, 0, false},        // at the end of a file only above the minimum
      {800000, 0, true},         //
      {800000, 5000000, false},  // below the target: keep collecting
      {1048576, -1, false},      // at the target: not above it
      {1048577, -1, true},       // above it with an unknown rest
      {1200000, 300000, false},  // the rest of the file still fits
      {1200000, 400000, true},   // it would not
      {1572864, 0, true},        // the maximum
      {1572864, 5000000, true},
  };
  for (const auto& c : cases) {
    chunks.DropCurrentChunk();
    FillTo(c.length);
    ASSERT_TRUE(chunks.HasCurrentChunk());
    chunks.CheckChunkFill(c.stillToCome);
    EXPECT_EQ(chunks.QueuedChunkCount(), c.closed ? 1 : 0) << c.length << " " << c.stillToCome;
    EXPECT_EQ(chunks.HasCurrentChunk(), !c.closed);
    sink.CommitAll();
  }
}

TEST_F(ChunkManagerTest, ABlockThatWouldPassTheMaximumOpensANewChunk) {
  FillTo(1000000);
  // Deflated it would fit; the test is on the block's own length.
  const int64_t id = Pack(std::string(572865, '\0'));
  EXPECT_EQ(chunks.QueuedChunkCount(), 1);
  const ActiveChunk* queued = chunks.TakeQueuedChunk();
  EXPECT_EQ(queued->Length(), 1000000u);
  EXPECT_EQ(chunks.ActiveChunkCount(), 2);
  chunks.ReleaseChunk(const_cast<ActiveChunk*>(queued));
  sink.CommitAll();
  EXPECT_EQ(QueryRows(db, ("SELECT chunkoffset FROM blocks WHERE blockid = " + std::to_string(id)).c_str()),
            std::vector<std::string>{"0"});
}

TEST_F(ChunkManagerTest, PackedBlocksAreFoundUntilReleasedAndInTheDatabaseOnceCommitted) {
  SetKey("key");
  std::vector<std::string> blocks;
  std::vector<int64_t> ids;
  int64_t packed = 0;
  for (int i = 0; i < 40; i++) {
    blocks.push_back(SeededBytes(100000, uint64_t(100 + i)));
    int n = 0;
    ids.push_back(Pack(blocks.back(), &n));
    packed += n;
    chunks.CheckChunkFill(-1);
  }
  EXPECT_EQ(chunks.PackedBytes(), packed);
  EXPECT_GE(chunks.QueuedChunkCount(), 2);
  for (int i = 0; i < 40; i++) EXPECT_EQ(FindActive(blocks[i]), ids[i]);
  EXPECT_EQ(FindActive("other"), -1);

  // A chunk is committed before it is released: at every moment one of the two finds it.
  ActiveChunk* first = chunks.TakeQueuedChunk();
  const int64_t firstId = first->Id();
  const int inFirst = int(first->BlockCount());
  const std::string firstBytes(first->Data().View());
  db.CommitChunk(*first);
  int cleanupIndex = 0;
  EXPECT_EQ(FindActive(blocks[0]), ids[0]);
  EXPECT_EQ(FindCommitted(blocks[0], cleanupIndex), ids[0]);
  EXPECT_EQ(cleanupIndex, CleanupIndexCurrent);
  chunks.ReleaseChunk(first);
  EXPECT_EQ(FindActive(blocks[0]), -1);
  EXPECT_EQ(FindCommitted(blocks[0], cleanupIndex), ids[0]);
  EXPECT_EQ(QueryRows(db, ("SELECT md5, totalsize FROM chunks WHERE chunkid = " + std::to_string(firstId)).c_str()),
            std::vector<std::string>{Hex(Digest(firstBytes)) + "|" + std::to_string(firstBytes.size())});

  sink.CommitAll();
  EXPECT_EQ(chunks.ActiveChunkCount(), 0);
  for (int i = inFirst; i < 40; i++) EXPECT_EQ(sink.ReadBlock(ids[i]), blocks[i]) << i;
}

TEST_F(ChunkManagerTest, ReleasedChunksAreReusedWithTheirBuffers) {
  FillTo(900000);
  chunks.QueueCurrentChunk();
  ActiveChunk* chunk = chunks.TakeQueuedChunk();
  const char* buffer = chunk->Data().c_str();
  chunks.ReleaseChunk(chunk);
  EXPECT_EQ(chunk->Id(), -1);
  Pack(SeededBytes(1000, 7));
  chunks.QueueCurrentChunk();
  ActiveChunk* again = chunks.TakeQueuedChunk();
  EXPECT_EQ(again, chunk);
  EXPECT_EQ(again->Data().c_str(), buffer);
  EXPECT_EQ(again->BlockCount(), 1u);
  chunks.ReleaseChunk(again);
}

TEST(ActiveChunkIndex, FindsEveryRecordAsItGrowsAndForgetsOneTakenBack) {
  ActiveChunk chunk;
  chunk.Begin(7, 1000);
  std::vector<std::string> digests;
  for (int i = 0; i < 1000; i++) {
    digests.push_back(Digest(std::to_string(i)));
    uint8_t* out = chunk.AddRecord(100 + i, reinterpret_cast<const uint8_t*>(digests.back().data()), 3);
    out[0] = 0;
    out[1] = out[2] = uint8_t(i);
  }
  EXPECT_EQ(chunk.Length(), 3000u);
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(chunk.FindBlock(reinterpret_cast<const uint8_t*>(digests[size_t(i)].data())), 100 + i);
  chunk.RemoveLastRecord();
  EXPECT_EQ(chunk.Length(), 2997u);
  EXPECT_EQ(chunk.BlockCount(), 999u);
  EXPECT_EQ(chunk.FindBlock(reinterpret_cast<const uint8_t*>(digests.back().data())), -1);
  EXPECT_EQ(chunk.FindBlock(reinterpret_cast<const uint8_t*>(digests[998].data())), 1098);
  chunk.Release();
  EXPECT_EQ(chunk.Id(), -1);
  EXPECT_EQ(chunk.FindBlock(reinterpret_cast<const uint8_t*>(digests[0].data())), -1);
}

// The chunk's MD5 is kept once made (the upload's check and the commit share it); every
// change of the bytes must drop it, or a chunk reused from the pool would be recorded
// with the MD5 of its earlier contents.
TEST(ActiveChunkIndex, ItsMD5FollowsEveryChangeOfItsBytes) {
  ActiveChunk chunk;
  const std::string digest = Digest("block");
  const auto md5Of = [](const CStr& bytes) {
    CStr hex;
    MD5Hex(bytes, hex);
    return std::string(hex.c_str());
  };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(std::string(chunk.DataMD5Hex().c_str()), md5Of(chunk.Data()));
  };
  chunk.Begin(1, 100);
  check("empty");
  uint8_t* out = chunk.AddRecord(10, reinterpret_cast<const uint8_t*>(digest.data()), 4);
  std::memcpy(out, "abcd", 4);
  check("one record");
  out = chunk.AddRecord(11, reinterpret_cast<const uint8_t*>(digest.data()), 2);
  std::memcpy(out, "ef", 2);
  check("two records");
  chunk.RemoveLastRecord();
  check("one taken back");
  chunk.Append("moved", 5);
  check("bytes appended");
  chunk.Release();
  chunk.Begin(2, 100);
  out = chunk.AddRecord(12, reinterpret_cast<const uint8_t*>(digest.data()), 4);
  std::memcpy(out, "wxyz", 4);
  check("taken again from the pool");
}

}  // namespace
