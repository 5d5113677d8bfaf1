// Helpers of the block-backup manager tests: a format 2.0 disk on a bucket in memory with
// a vault engine over it, the operations a manager has queued, the local vault files, and
// a switch that makes every SQLite statement of the process crawl (so a verification
// outlasts any test unless it is interrupted).
// Fixtures and helpers run on the test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TestRoot.h"

constexpr char kVaultGUID[] = "3f2a9c1e-5b7d-4e60-a1c2-vault";

// (type, path) of every queued operation, in queue order.
struct PendingEntry {
  int type;
  std::string path;
  bool operator==(const PendingEntry& other) const { return type == other.type && path == other.path; }
};
std::vector<PendingEntry> Pending(BlockBackupManager& manager);
std::vector<int> PendingTypes(BlockBackupManager& manager);

// A block job copy named name (the manager takes it).
BackupJobConfig* NewJob(const char* name);

// Files of folder whose names begin with prefix (sorted).
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix);

// While on, the statements of every SQLite connection opened after the first call (and
// still open) crawl: each virtual-machine step takes kSlowStatementStep, so a statement
// over tens of thousands of rows (hundreds of thousands of steps) would last hours and
// only an interrupt, which takes effect within one loop of the statement, ends it.
inline constexpr std::chrono::milliseconds kSlowStatementStep{20};
void SetSlowStatements(bool on);

// Until disarmed, the first statement started on any connection opened afterwards whose
// SQL text begins with prefix runs action first (on its own thread, may be null); with
// fail the statement is then interrupted, so it fails with SQLITE_INTERRUPT. Fires once.
void ArmStatementHook(const std::string& prefix, bool fail, std::function<void()> action = nullptr);
void DisarmStatementHook();

// A vault engine on a format 2.0 disk in memory. The managers a test makes must go before
// the fixture does.
class MemoryVaultTest : public RecordingLogTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A manager (its worker started only with startWorker) opened on the vault in mode.
  std::unique_ptr<BlockBackupManager> Open(int mode, bool startWorker = false);
  // Creates the vault (mode 0) and closes its engine again.
  void CreateVault();
  std::string DatabasePath() const;
  std::string CacheFolder() const;
  AdvMemoryDisk& Disk() { return *disk_; }

  TestRoot root_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> diskManager_;
  AdvMemoryDisk* disk_ = nullptr;
};
