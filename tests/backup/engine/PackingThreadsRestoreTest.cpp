// kd-test-labels: threads
// A tree backed up into vaults on s3rver with one thread of every kind (packing, block
// hashing, uploads) and with four and eight: the chunk objects are the same bytes, the
// blocks the same ids in the same chunks at the same places, and every restore gives the
// tree back. Files whose records cannot be made are errors of the run, the rest is stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/chunks/BlockCompressor.h"
#include "backup/chunks/BlockHashPool.h"
#include "config/BackupJobConfig.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/RestoreTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

class PackingThreadsRestore : public VaultRestoreTest {
 protected:
  // The vault's chunk objects by name.
  std::map<std::string, std::string> ChunkObjects() {
    std::map<std::string, std::string> chunks;
    for (const std::string& name : ObjectNames())
      if (name.find("/CHUNKS/") != std::string::npos) chunks[name] = ObjectData(name);
    return chunks;
  }
};

TEST_F(PackingThreadsRestore, OneFourAndEightThreadsStoreTheSameChunksAndBlocksAndRestoreTheTree) {
  const std::string src = work_.File("source/src");
  std::filesystem::create_directories(src + "/sub");
  WriteWholeFile(src + "/text.txt", SeededText(1500000, 1));
  WriteWholeFile(src + "/random.bin", SeededBytes(1200000, 2));
  WriteWholeFile(src + "/mixed.bin", SeededBytes(5000, 3) + SeededText(600000, 4) + SeededBytes(400000, 5));
  WriteWholeFile(src + "/sub/periodic.bin", PeriodicBytes(600000, 777, 6));
  WriteWholeFile(src + "/sub/small.txt", "a small file");
  const std::vector<TreeEntry> original = ReadTree(src);

  struct Threads {
    int packing;
    const char* hashing;  // the setting
    int uploads;
  };
  const Threads configurations[] = {{1, "0", 1}, {4, "3", 4}, {8, "7", 2}};
  std::map<int, std::map<std::string, std::string>> chunks;
  std::map<int, std::vector<std::string>> blocks;
  for (const Threads& threads : configurations) {
    SCOPED_TRACE(std::to_string(threads.packing) + " packing threads");
    // A new vault of the same GUID on a bucket of its own; its feed takes the hashing
    // helpers from the setting.
    hashThreadsSetting.Set(threads.hashing);
    vault_ = std::make_unique<TestVault>(proxy_->Port());
    hashThreadsSetting.Reset();
    vault_->Settings().loginTicket.Set("restore-ticket");
    vault_->Create();
    Engine().Chunks().SetSleeper([](int) {});
    Engine().Chunks().SetPackingThreads(threads.packing);
    BackupJobConfig* job = NewBlockJob(src);
    job->multipleUploads.Set(threads.uploads);
    vault_->RunBackup(job);
    // The job's count, 1 included, is the upload pool's.
    EXPECT_EQ(Engine().Chunks().UploadThreadLimit(), threads.uploads);
    const std::vector<std::string> ids = vault_->Query("select max(backupid) from backups where state=1");
    ASSERT_FALSE(ids.empty() || ids[0] == "NULL");
    const std::string restored = work_.File("restored-" + std::to_string(threads.packing) + "/src");
    RunRestore(ItemList(std::stoi(ids[0]), src, restored, true));
    EXPECT_EQ(ReadTree(restored), original);
    chunks[threads.packing] = ChunkObjects();
    blocks[threads.packing] = vault_->Query(
        "select blockid || ' ' || chunkid || ' ' || chunkoffset || ' ' || size || ' ' || hash1 || ' ' || hash2 "
        "from blocks order by blockid");
  }
  EXPECT_GE(chunks[1].size(), 3u);
  EXPECT_GE(blocks[1].size(), 30u);
  for (int packing : {4, 8}) {
    EXPECT_TRUE(chunks[1] == chunks[packing]) << packing;
    EXPECT_EQ(blocks[1], blocks[packing]) << packing;
  }
}

// Refuses to deflate a block that starts with 'F'.
class RefusingCompressor : public BlockCompressor {
 public:
  int Deflate(const uint8_t* data, int length, uint8_t* out, int capacity) override {
    if (data[0] == 'F') KD_THROW(xDeflateError, "Refused by the test");
    return real_->Deflate(data, length, out, capacity);
  }
  int DeflateFast(const uint8_t* data, int length, uint8_t* out, int capacity) override {
    return real_->DeflateFast(data, length, out, capacity);
  }

 private:
  std::unique_ptr<BlockCompressor> real_ = NewBlockCompressor();
};

// Records are packed while the next files are read: a file whose record cannot be made,
// and a later one with the same bytes (which may have taken that block while it waited),
// are the run's errors and get no version; the files around them are stored as usual.
TEST_F(PackingThreadsRestore, FilesWhoseRecordFailsAreErrorsAndTheOthersAreStored) {
  const std::string src = work_.File("source/src");
  std::filesystem::create_directories(src + "/sub");
  const std::string refused = "F" + SeededText(6000, 7);
  WriteWholeFile(src + "/a.txt", SeededText(7000, 8));
  WriteWholeFile(src + "/bad-1.txt", refused);
  WriteWholeFile(src + "/bad-2.txt", refused);
  WriteWholeFile(src + "/c.bin", SeededBytes(9000, 9));
  WriteWholeFile(src + "/sub/d.bin", SeededBytes(300000, 10) + SeededText(300000, 11));
  std::vector<TreeEntry> expected;
  for (const TreeEntry& entry : ReadTree(src))
    if (entry.path.find("bad-") == std::string::npos) expected.push_back(entry);

  Engine().Chunks().SetPackingThreads(8);
  Engine().Chunks().SetCompressorFactory([] { return std::make_unique<RefusingCompressor>(); });
  const int backupId = BackUp(src);
  ASSERT_GT(backupId, 0);
  EXPECT_EQ(RunSummaries(Log()).back(), "COMPLETE WITH ERRORS/2");
  EXPECT_EQ(vault_->Query("select count(*) from files where filename like 'bad-%'"), std::vector<std::string>{"0"});
  std::map<std::string, std::string> results;
  for (const RecordingActivityLog::Line& line : Log().LinesOfType(OperationType::Write))
    results[line.path.substr(line.path.rfind('/') + 1)] += line.result;
  EXPECT_EQ(results["a.txt"], "OK");
  EXPECT_EQ(results["c.bin"], "OK");
  EXPECT_EQ(results["d.bin"], "OK");
  EXPECT_EQ(results["bad-1.txt"], "xDeflateError");
  EXPECT_NE(results["bad-2.txt"], "");
  EXPECT_NE(results["bad-2.txt"], "OK");

  const std::string restored = work_.File("restored/src");
  RunRestore(ItemList(backupId, src, restored, true));
  EXPECT_EQ(ReadTree(restored), expected);
}

}  // namespace
