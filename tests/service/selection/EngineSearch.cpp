/*
 * Runs a job through a test vault's engine and gathers the paths it finds. Files queues a copy of
 * the job with a sink on its own stack, waits for the sink's one call and then for an idle vault,
 * and only then walks the list that the sink took over.
 */
#include "tests/service/selection/EngineSearch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "backup/engine/BackupJobEvents.h"
#include "backup/engine/BackupReporting.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "foundation/base/KestrelSetting.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"

namespace {

class Found : public BackupJobEvents {
 public:
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int, int, int) override {
    found.reset(searchData);
    deleted.reset(deletedFiles);
    // Raised last, so a waiter that reads 1 also finds both pointers set.
    calls++;
  }
  std::unique_ptr<BackupThreadSearchData> found;
  std::unique_ptr<DeletedFileList> deleted;
  std::atomic<int> calls{0};
};

}  // namespace

EngineSearch::EngineSearch() {
  const std::string closed = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  eventHost_ = std::make_unique<ScopedKestrelSetting>(backupEventHostSetting, closed.c_str());
  vault_ = std::make_unique<TestVault>();
  vault_->Create();
}

EngineSearch::~EngineSearch() {
  // The vault goes first, while the closed-port setting is still in force.
  vault_.reset();
  KestrelOnlineCheck::ResetGlobal();
  eventHost_.reset();
}

std::set<std::string> EngineSearch::Files(const BackupJobConfig& job) {
  Found sink;
  vault_->Engine().QueueBackupSearch(new BackupJobConfig(job, false), &sink, 1);
  EXPECT_TRUE(Eventually([&] { return sink.calls.load() == 1; }));
  vault_->AwaitIdle();
  std::set<std::string> files;
  if (!sink.found) return files;
  for (const BackupFile* f = sink.found->Files().First(); f; f = BackupThreadSearchData::FileList::Next(f)) {
    const std::string path = std::string(f->localFolder) + "/" + f->fileName;
    // symlink_status doesn't follow links, so a link to a folder counts as a file here.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) files.insert(path);
  }
  return files;
}
