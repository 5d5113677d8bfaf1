// kd-test-labels: threads
// A tree backed up into a vault on s3rver with one packing thread and into another with
// eight: the chunk objects are the same bytes, and both restores give the tree back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

TEST_F(PackingThreadsRestore, OneAndEightThreadsStoreTheSameChunksAndRestoreTheTree) {
  const std::string src = work_.File("source/src");
  std::filesystem::create_directories(src + "/sub");
  WriteWholeFile(src + "/text.txt", SeededText(1500000, 1));
  WriteWholeFile(src + "/random.bin", SeededBytes(1200000, 2));
  WriteWholeFile(src + "/mixed.bin", SeededBytes(5000, 3) + SeededText(600000, 4) + SeededBytes(400000, 5));
  WriteWholeFile(src + "/sub/periodic.bin", PeriodicBytes(600000, 777, 6));
  WriteWholeFile(src + "/sub/small.txt", "a small file");
  const std::vector<TreeEntry> original = ReadTree(src);

  std::map<int, std::map<std::string, std::string>> chunks;
  for (int threads : {1, 8}) {
    if (threads != 1) {
      // A new vault of the same GUID on a bucket of its own.
      vault_ = std::make_unique<TestVault>(proxy_->Port());
      vault_->Settings().loginTicket.Set("restore-ticket");
      vault_->Create();
      Engine().Chunks().SetSleeper([](int) {});
    }
    Engine().Chunks().SetPackingThreads(threads);
    const int backupId = BackUp(src);
    ASSERT_GT(backupId, 0) << threads;
    const std::string restored = work_.File("restored-" + std::to_string(threads) + "/src");
    RunRestore(ItemList(backupId, src, restored, true));
    EXPECT_EQ(ReadTree(restored), original) << threads;
    chunks[threads] = ChunkObjects();
  }
  EXPECT_GE(chunks[1].size(), 3u);
  EXPECT_TRUE(chunks[1] == chunks[8]);
}

}  // namespace
