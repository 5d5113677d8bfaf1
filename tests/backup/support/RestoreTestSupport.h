// Helpers of the restore tests: a vault on s3rver with its engine, a seeder that stores
// entries made by hand in the vault as a backup run stores them (stream feed, chunks
// uploaded and committed, files rows of one completed backup), the restores run on the
// engine's worker, and a comparison of two local trees.
// Fixtures and helpers run on the test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/RestoreFileList.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"
#include "tools/TreeCompare.h"

// Stores local entries as versions of one backup of the vault, as a backup run does: each
// entry's stream goes through the block feed, new blocks into chunks that the chunk
// manager uploads and commits, and the version into the files table.
class VaultSeeder {
 public:
  // A new backup (state 0) of job 1.
  explicit VaultSeeder(BlockBackupManager& manager);
  ~VaultSeeder();
  VaultSeeder(const VaultSeeder&) = delete;
  VaultSeeder& operator=(const VaultSeeder&) = delete;

  int BackupId() const { return backupId_; }
  // The entry at path (a file, folder, link or special file, not followed) as a version
  // of its folder, or of vaultFolder when given; its file id.
  int64_t Add(const std::string& path, const std::string& vaultFolder = "");
  // The entry and everything below it, a folder before its contents.
  void AddTree(const std::string& path);
  // A version made by hand: the stream kept inline (at most 99 bytes) with its size and
  // data offset as given, the attributes as packed pairs.
  int64_t AddInline(const std::string& folder, const std::string& name, const std::string& stream, int64_t size,
                    int64_t dataOffset, int type = 0, const CStr& metadata = CStr());
  // Uploads what is still packed, waits for the uploads and marks the backup completed.
  void Finish();

 private:
  BlockBackupManager& manager_;
  std::unique_ptr<BackupStreamFeed> feed_;
  std::unique_ptr<BackupFeedOperation> op_;
  int backupId_ = 0;
  bool finished_ = false;
};

// A vault with its engine on a format 2.0 disk on s3rver behind the fault proxy, the
// event and report services on their stand-in, and the restores run on the engine's
// worker.
class VaultRestoreTest : public RecordingLogTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  BlockBackupManager& Engine() { return vault_->Engine(); }
  RecordingActivityLog& Log() { return vault_->Log(); }
  // A backup run of a block job of the folder; the new backup's id.
  int BackUp(const std::string& folder);
  // A restore of the list on the worker; returns once it has ended.
  void RunRestore(RestoreFileList* list);
  // The same, but cancels once cancelWhen answers true (polled every millisecond).
  void RunRestoreCancelling(RestoreFileList* list, const std::function<bool()>& cancelWhen);
  // A list of one folder or file item of a backup.
  static RestoreFileList* ItemList(int backupId, const std::string& remotePath, const std::string& localPath,
                                   bool isDir, int options = 0);
  // The event records the services received, with their "tag/message".
  struct Event {
    std::string tagAndMessage;
    std::string record;
  };
  std::vector<Event> Events();
  // The last summary line of the backup history.
  RecordingActivityLog::Summary LastSummary();
  // Request lines that fetched chunks of the vault.
  int ChunkGets();
  // Objects of the vault's bucket (sorted), their bytes, and replacing them.
  std::vector<std::string> ObjectNames();
  std::string ObjectData(const std::string& name);
  void ReplaceObject(const std::string& name, const std::string& data);

  TempDir work_{"kdrestore"};
  std::unique_ptr<RunServices> services_;
  std::unique_ptr<TestVault> vault_;
  static inline std::unique_ptr<FaultProxy> proxy_;
};

// ---- Local trees

// Names of the entries below root that a restore left behind: "*.<digits>", "*.old",
// ".kdrestore-*".
std::vector<std::string> Leftovers(const std::string& root);

// Sets access and modification time of a path (not following a link).
void SetTimes(const std::string& path, int64_t time);
void SetUserXattr(const std::string& path, const std::string& name, const std::string& value);
