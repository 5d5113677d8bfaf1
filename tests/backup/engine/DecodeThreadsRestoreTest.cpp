// kd-test-labels: threads
// Blocks decoded on several threads ahead of the writes: the restored files are the same
// bytes whatever the decode threads and however little they may hold, and a damaged
// block fails its file with the same error, text and all, as when the worker decodes
// every block itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/chunks/ChunkManager.h"
#include "disk/vocabulary/OperationType.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/RestoreTestSupport.h"

namespace fs = std::filesystem;

namespace {

class DecodeThreadsRestore : public VaultRestoreTest {
 protected:
  void SetUp() override {
    VaultRestoreTest::SetUp();
    vault_->Disk().Keys().Init("", "the key of the backup", nullptr, false, "");
  }

  // A tree of files of many blocks each: deflated and stored ones, all encrypted.
  std::string MakeTree() {
    const std::string src = work_.File("source/src");
    fs::create_directories(src + "/sub");
    WriteWholeFile(src + "/text.txt", SeededText(2500000, 11));
    WriteWholeFile(src + "/random.bin", SeededBytes(3000000, 12));
    WriteWholeFile(src + "/mixed.bin", SeededText(700000, 13) + SeededBytes(900000, 14) + SeededText(500000, 15));
    WriteWholeFile(src + "/sub/small.txt", "a small file");
    WriteWholeFile(src + "/sub/after.bin", SeededBytes(400000, 16));
    return src;
  }

  // The error lines (path, code, details) of the last restore's entries.
  std::vector<std::string> FailedLines() {
    std::vector<std::string> out;
    const int run = LastSummary().runID;
    for (const auto& line : Log().LinesOfType(OperationType::Write))
      if (line.runID == run && line.result != "OK") out.push_back(line.path + " " + line.result + " " + line.details);
    return out;
  }
};

TEST_F(DecodeThreadsRestore, EveryDecodeLimitRestoresTheSameFiles) {
  const std::string src = MakeTree();
  const std::vector<TreeEntry> original = ReadTree(src);
  const int backupId = BackUp(src);
  ASSERT_GT(backupId, 0);
  ASSERT_GT(std::stoi(vault_->Query("select count(*) from blocks").at(0)), 20);

  struct Case {
    int threads;
    int64_t bytes;
  };
  // One block at a time (the worker decodes), eight threads with the default room, and
  // room for about one compressed block only.
  for (const Case& c : {Case{1, ChunkManager::DefaultDecodeBytes()}, Case{8, ChunkManager::DefaultDecodeBytes()},
                        Case{3, ChunkManager::kMaxBlockSize}, Case{8, 1}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.bytes) + " bytes");
    Engine().Chunks().SetDecodeLimits(c.threads, c.bytes);
    const std::string restored = work_.File("restored-" + std::to_string(c.threads) + "-" + std::to_string(c.bytes));
    RunRestore(ItemList(backupId, src, restored + "/src", true));
    EXPECT_EQ(LastSummary().errorCount, 0);
    EXPECT_EQ(ReadTree(restored + "/src"), original);
  }
}

TEST_F(DecodeThreadsRestore, ADamagedBlockFailsTheSameWayWithOneOrEightThreads) {
  const std::string src = MakeTree();
  const int backupId = BackUp(src);
  // As repacking leaves chunks: no MD5 to check the chunk against, only its blocks' own.
  Engine().Database().Execute("update chunks set md5=NULL");
  // A block in the middle of random.bin, stored as it was (random bytes do not deflate).
  const auto rows = vault_->Query(
      "select b.chunkid || ' ' || b.chunkoffset || ' ' || b.size from files f "
      "join fileblocks fb on fb.fileid = f.fileid join blocks b on b.blockid = fb.blockid "
      "where f.filename = 'random.bin' order by fb.idx");
  ASSERT_GE(rows.size(), 5u);
  long long chunkId = 0, offset = 0, size = 0;
  ASSERT_EQ(std::sscanf(rows[rows.size() / 2].c_str(), "%lld %lld %lld", &chunkId, &offset, &size), 3);
  ASSERT_GT(size, 100);
  char name[32];
  std::snprintf(name, sizeof name, "%010lld", chunkId);
  const std::string object = std::string("BACKUPS/") + kTestVaultGUID + "/CHUNKS/" + name;
  const std::string stored = ObjectData(object);
  ASSERT_LE(offset + size, (long long)stored.size());

  struct Damage {
    const char* what;
    long long at;        // in the record
    unsigned char bits;  // flipped
    const char* code;
  };
  for (const Damage& d : {Damage{"a payload byte", size / 2, 0x20, "xContentVerificationFailed"},
                          Damage{"the flags byte", 0, 0x80, "xInvalidBlockData"}}) {
    SCOPED_TRACE(d.what);
    std::string bytes = stored;
    bytes[size_t(offset + d.at)] ^= char(d.bits);
    ReplaceObject(object, bytes);
    std::vector<std::vector<std::string>> failed;
    for (int threads : {1, 8}) {
      Engine().Chunks().SetDecodeLimits(threads, ChunkManager::DefaultDecodeBytes());
      const std::string dst =
          work_.File(std::string("dst-") + std::to_string(threads) + "-" + std::to_string(d.bits) + "/src");
      RunRestore(ItemList(backupId, src, dst, true));
      EXPECT_EQ(LastSummary().errorCount, 1) << threads;
      EXPECT_FALSE(fs::exists(dst + "/random.bin")) << threads;
      EXPECT_EQ(ReadWholeFile(dst + "/sub/after.bin"), SeededBytes(400000, 16)) << threads;
      std::vector<std::string> lines = FailedLines();
      ASSERT_EQ(lines.size(), 1u) << threads;
      EXPECT_EQ(lines[0].rfind(dst + "/random.bin " + d.code + " ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(CStr::Format("The block at %lld of chunk %lld of random.bin", offset, chunkId).c_str()),
                std::string::npos)
          << lines[0];
      lines[0].erase(0, dst.size());
      failed.push_back(lines);
    }
    EXPECT_EQ(failed[0], failed[1]);
  }
}

}  // namespace
