// The demo's vault on this machine: with a password its disk gets a key file first and
// every chunk is stored encrypted, and a restore gives the bytes back; a data folder
// given to the servers stays when they stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tools/LocalVault.h"
#include "tools/TreeCompare.h"

namespace fs = std::filesystem;

namespace {

constexpr char kVault[] = "5d0c9b1e-7a24-4f63-b8e1-local-vault";

TEST(LocalVaultTest, APasswordEncryptsTheVaultAndAGivenStoreStays) {
  EXPECT_EQ(localvault::NewPassword().size(), 23u);  // four groups of five
  EXPECT_NE(localvault::NewPassword(), localvault::NewPassword());

  TempDir dir("localvault");
  const std::string store = dir.File("store"), source = dir.File("source"), restored = dir.File("restored/source");
  fs::create_directories(source);
  localvault::WriteTextFile(source + "/text.txt", 3 * localvault::kMiB, 5);
  {
    localvault::Servers servers(TestBinaryDir() + "/peers/node_modules/s3rver/bin/s3rver.js", store);
    ASSERT_EQ(servers.Error(), "");
    localvault::VaultSetup setup;
    setup.password = localvault::NewPassword();
    localvault::Vault vault(servers, "local", kVault, setup);
    vault.Backup(source);
    const int backupId = vault.NewestBackup();
    ASSERT_NE(backupId, 0) << vault.Log().Last();
    vault.Restore(backupId, source, restored);
    int differences = 0;
    CompareTreesWhileWalking(source, restored, [&](const std::string& line) {
      ADD_FAILURE() << line;
      differences++;
    });
    EXPECT_EQ(differences, 0);
    EXPECT_EQ(vault.Log().Errors(), 0);
  }
  // s3rver's files of the bucket: the key file and the chunks, whose flags say encrypted.
  EXPECT_TRUE(fs::exists(store + "/local/0.key._S3rver_object"));
  int chunks = 0;
  for (const auto& item : fs::recursive_directory_iterator(store + "/local")) {
    const std::string path = item.path();
    if (path.find("/CHUNKS/") == std::string::npos || !path.ends_with("._S3rver_object")) continue;
    chunks++;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(in.get() & 2, 2) << path;
  }
  EXPECT_GT(chunks, 0);
}

}  // namespace
