/*
 * Drives vault engines over an in-memory disk and interferes with the SQLite statements they run.
 * The interference rests on an automatic extension that puts a trace callback and a progress
 * callback on connections as they open. The trace callback matches a starting statement against
 * the armed hook, and the progress callback then slows or interrupts it on the same thread. The
 * slow switch and the hook are shared by the whole process, so a test that sets them also affects
 * connections on other threads.
 */
#include "tests/backup/support/VaultManagerSupport.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/OperationReport.h"

std::vector<PendingEntry> Pending(BlockBackupManager& manager) {
  OperationReport report;
  manager.FillPendingOperationReport(report);
  std::vector<PendingEntry> entries;
  // Entries are copied out of the list because the report that holds it ends with this function.
  for (OperationReportEntry* e = report.First(); e; e = OperationReport::Next(e))
    entries.push_back({e->opType, e->path});
  return entries;
}

std::vector<int> PendingTypes(BlockBackupManager& manager) {
  std::vector<int> types;
  for (const PendingEntry& e : Pending(manager)) types.push_back(e.type);
  return types;
}

BackupJobConfig* NewJob(const char* name) {
  auto* job = new BackupJobConfig();
  job->jobName.Set(name);
  return job;
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  // directory_iterator gives names in no specified order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::atomic<bool> slowStatements{false};

struct StatementHook {
  std::mutex lock;
  bool armed = false;  // guarded by lock
  std::string prefix;
  bool fail = false;
  std::function<void()> action;
};
StatementHook& Hook() {
  // Allocated once and not destroyed, so threads still running statements at process exit find it
  // intact.
  static StatementHook* hook = new StatementHook();
  return *hook;
}
// Set on the thread whose statement is to be interrupted.
thread_local bool interruptHere = false;

int OnProgress(void*) {
  if (interruptHere) {
    // Cleared before the interrupt, so only one statement on this thread fails; the nonzero return
    // makes SQLite end it with SQLITE_INTERRUPT.
    interruptHere = false;
    return 1;
  }
  if (slowStatements.load()) std::this_thread::sleep_for(kSlowStatementStep);
  return 0;
}

int OnTrace(unsigned, void*, void* statement, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (!sql) return 0;
  StatementHook& hook = Hook();
  std::function<void()> action;
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(hook.lock);
    if (!hook.armed || std::strncmp(sql, hook.prefix.c_str(), hook.prefix.size()) != 0) return 0;
    // Disarmed before the action runs, so statements the action itself starts cannot fire the hook
    // again.
    hook.armed = false;
    action = hook.action;
    fail = hook.fail;
  }
  // Runs on copies after the lock is released, so the action may arm or disarm the hook without
  // deadlock. The interrupt flag is set only afterwards, otherwise a statement of the action on
  // this thread would take the interrupt.
  if (action) action();
  if (fail) interruptHere = true;
  return 0;
}

int InstallHooks(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  // SQLite keeps one progress handler and one trace callback per connection, so code that later
  // sets its own replaces these.
  sqlite3_progress_handler(db, 1, OnProgress, nullptr);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnTrace, nullptr);
  return SQLITE_OK;
}

void InstallHooksOnce() {
  static const bool installed = [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(InstallHooks));
    return true;
  }();
  (void)installed;
}

}  // namespace

void SetSlowStatements(bool on) {
  InstallHooksOnce();
  slowStatements.store(on);
}

void ArmStatementHook(const std::string& prefix, bool fail, std::function<void()> action) {
  // Registration must come before the connection opens; a connection opened earlier has no
  // callbacks and cannot trigger the hook.
  InstallHooksOnce();
  StatementHook& hook = Hook();
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.armed = true;
  hook.prefix = prefix;
  hook.fail = fail;
  hook.action = std::move(action);
}

void DisarmStatementHook() {
  StatementHook& hook = Hook();
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.armed = false;
  hook.action = nullptr;
}

void MemoryVaultTest::SetUp() {
  RecordingLogTest::SetUp();
  settings_ = std::make_unique<TestSettings>();
  config_ = &settings_->AddDisk("vault-disk");
  diskManager_ = std::make_unique<BucketManagerStandIn>(DiskFactory(Backend::kFormat20Memory, false));
  disk_ = &static_cast<AdvMemoryDisk&>(diskManager_->Start(*config_));
}

void MemoryVaultTest::TearDown() {
  // Switched off first, so statements run while the disk manager goes down do not crawl. The
  // manager then goes before the settings that own the configuration it was started with.
  SetSlowStatements(false);
  diskManager_.reset();
  settings_.reset();
  RecordingLogTest::TearDown();
}

std::unique_ptr<BlockBackupManager> MemoryVaultTest::Open(int mode, bool startWorker) {
  auto manager = std::make_unique<BlockBackupManager>(false);
  manager->OpenVault(disk_, kVaultGUID, mode);
  if (startWorker) manager->StartWorker();
  return manager;
}

// The returned manager is a temporary, destroyed at the end of this statement, and its worker is
// not started.
void MemoryVaultTest::CreateVault() { Open(kVaultCreate); }

std::string MemoryVaultTest::CacheFolder() const { return config_->GetCachePath().c_str(); }

// Joined without a separator, so the cache folder must end in a slash.
std::string MemoryVaultTest::DatabasePath() const { return CacheFolder() + kVaultGUID + "-backup.db"; }
