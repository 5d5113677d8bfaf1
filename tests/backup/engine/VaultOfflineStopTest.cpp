// kd-test-labels: threads
// A vault's operations caught by the network going away: a backup run whose chunk
// uploads are refused, a restore whose chunk downloads are refused and a cleanup whose
// local repack cannot fetch its old chunk all wait for the network; a cancel or a stop of
// the engine ends them while the bucket and the online check stay offline, and each ends
// as cancelled ("xOperationAborted"), neither failed nor done. The online check the
// chunk transfers and the local collector ask is the test's; the event service stays
// reachable.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/cleanup/GarbageCollectionHelper.h"
#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "config/ConfigList.h"
#include "foundation/port/KestrelFileOps.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDay = 86400;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class VaultOffline : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    services_ = std::make_unique<RunServices>();
    now_.store(GetCurrentTime());
  }
  void TearDown() override {
    vault_.reset();
    services_.reset();
    RecordingLogTest::TearDown();
  }

  void NewVault() {
    vault_.reset();
    services_->Clear();
    online_ = true;
    offlineQuestions_ = 0;
    vault_ = std::make_unique<TestVault>();
    vault_->SetChunkValidation(false);  // no validation queued behind the runs
    vault_->SetWallClock([this] { return now_.load(); });
    vault_->Create();
    const auto online = [this](bool) {
      if (online_.load()) return true;
      offlineQuestions_++;
      return false;
    };
    Engine().Chunks().SetOnlineProbe(online);
    static_cast<GarbageCollectionHelper&>(*static_cast<KestrelDiskAdv&>(Disk()).CleanupCollector())
        .SetOnlineQuery(online);
    tree_ = work_.File("tree") + std::to_string(++trees_);
    fs::create_directories(tree_);
  }

  FaultyVaultDisk& Disk() { return vault_->MemoryDisk(); }
  BlockBackupManager& Engine() { return vault_->Engine(); }
  BackupJobConfig* Job() {
    BackupJobConfig* job = NewBlockJob(tree_);
    job->archiveCleanupConfig.archiveDuration.Set(14);
    return job;
  }
  void Write(const std::string& name, const std::string& bytes) { WriteWholeFile(tree_ + "/" + name, bytes); }
  std::string LastBackupId() {
    const std::vector<std::string> ids = vault_->Query("select max(backupid) from backups where backupjobid <> 0");
    return ids.empty() ? "" : ids[0];
  }
  // The network goes: the bucket refuses every request and the online check answers
  // offline, both until the test ends.
  void GoOffline() {
    online_ = false;
    Disk().Storage().SetOffline(true);
  }
  // The body of the last event of the tag with that message ("" when none came).
  std::string Event(const std::string& tag, const std::string& message) {
    std::string body;
    for (const RunServices::Request& r : services_->Events())
      if (Contains(r.path, "tag=" + tag + "&") && Contains(r.path, "message=" + message)) body = r.body;
    return body;
  }

  ScaledClock clock_{200};  // the runs' snapshot confirmations take little time
  TempDir work_{"offline"};
  std::string tree_;
  int trees_ = 0;
  std::atomic<int64_t> now_{0};
  std::atomic<bool> online_{true};
  std::atomic<int> offlineQuestions_{0};  // answered offline
  std::unique_ptr<RunServices> services_;
  std::unique_ptr<TestVault> vault_;
};

TEST_F(VaultOffline, ACancelOrAStopEndsAnOperationWaitingForTheNetwork) {
  enum Operation { kBackup, kRestore, kCleanup };
  struct Case {
    const char* name;
    Operation operation;
    bool stop;  // the engine stopped, else the operation cancelled
    const char* tag;
    const char* summary;
  };
  const Case cases[] = {
      {"backup run, cancelled", kBackup, false, "backup", "CANCELED/1"},
      {"backup run, stopped", kBackup, true, "backup", "CANCELED/1"},
      {"restore, cancelled", kRestore, false, "restore", "RESTORE CANCELED/1"},
      {"restore, stopped", kRestore, true, "restore", "RESTORE CANCELED/1"},
      {"cleanup repack, cancelled", kCleanup, false, "cleanup", "CLEANUP CANCELED/0"},
      {"cleanup repack, stopped", kCleanup, true, "cleanup", "CLEANUP CANCELED/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewVault();
    Write("gone.bin", RandomTestBytes(600000, 3));
    Write("kept.bin", RandomTestBytes(100000, 4));
    switch (c.operation) {
      case kBackup:
        // The first chunk upload finds the network gone.
        Disk().Storage().OnWriteStart([this](const std::string& name) {
          if (Contains(name, "/CHUNKS/")) GoOffline();
        });
        Engine().QueueBackup(Job());
        break;
      case kRestore: {
        vault_->RunBackup(Job());
        auto* files = new RestoreFileList;
        files->AddFile(tree_.c_str(), work_.File("restored").c_str(), true, false, std::stoi(LastBackupId()), true, 0);
        GoOffline();
        Engine().QueueRestore(files);
        break;
      }
      case kCleanup: {
        // A repack candidate: most of the first run's chunks hold only gone.bin, which
        // expires.
        vault_->RunBackup(Job());
        fs::remove(tree_ + "/gone.bin");
        now_.fetch_add(7 * kDay);
        vault_->RunBackup(Job());
        now_.fetch_add(28 * kDay);
        Disk().onRepack = [this](int64_t) { GoOffline(); };
        auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
        jobs->Append(Job());
        Engine().StartGarbageCollection(jobs);
        break;
      }
    }
    // The operation met the refusal and waits for the network.
    ASSERT_TRUE(Eventually([this] { return offlineQuestions_.load() > 0; }));
    if (c.stop) {
      Engine().Stop();
    } else {
      Engine().Cancel();
      ASSERT_TRUE(vault_->AwaitIdle());
    }
    // The network never came back to end the wait.
    EXPECT_FALSE(Engine().IsRunning());
    EXPECT_FALSE(online_.load());

    const std::string aborted = Event(c.tag, "aborted");
    EXPECT_TRUE(Contains(aborted, "\"error_code\":\"xOperationAborted\"")) << aborted;
    EXPECT_EQ(Event(c.tag, "failed"), "");
    EXPECT_EQ(Event(c.tag, "success"), "");
    const std::vector<std::string> summaries = RunSummaries(vault_->Log());
    ASSERT_FALSE(summaries.empty());
    EXPECT_EQ(summaries.back(), c.summary);
    if (c.operation == kCleanup) {
      EXPECT_EQ(vault_->Query("select state from backups where backupjobid = 0"), std::vector<std::string>{"6"});
    }
    Disk().Storage().OnWriteStart(nullptr);
    Disk().onRepack = nullptr;
  }
}

}  // namespace
