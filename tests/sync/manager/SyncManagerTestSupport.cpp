/*
 * Gives the sync manager tests a manager whose operations read back as short strings, an owner
 * that keeps the notifications it gets, and a fixture that wires both to a disk and two sync
 * folders. MakeManager fills the configuration first, then builds the owner and the manager over
 * it; Event derives an event's paths from those same folders. Runs may be recorded on the
 * manager's thread while a test reads from its own, so each list sits behind a mutex and readers
 * get copies.
 */
#include "tests/sync/manager/SyncManagerTestSupport.h"

#include <filesystem>

#include "foundation/port/KestrelFileOps.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"

void RecordingSyncOwner::AnnounceRemoteFolderChanged(const char* remotePath) {
  std::lock_guard<std::mutex> lock(lock_);
  announced_.emplace_back(remotePath);
}

void RecordingSyncOwner::SyncFoldersChanged(const char* localFolder) {
  std::lock_guard<std::mutex> lock(lock_);
  changed_.emplace_back(localFolder);
}

std::vector<std::string> RecordingSyncOwner::Announced() {
  std::lock_guard<std::mutex> lock(lock_);
  return announced_;
}

std::vector<std::string> RecordingSyncOwner::FoldersChanged() {
  std::lock_guard<std::mutex> lock(lock_);
  return changed_;
}

std::string RecordingSyncManager::Describe(const QueuedSyncOperation& operation) const {
  // The '/' is part of the compared prefix, so with base "/tmp/k" the path "/tmp/k/A/x" becomes
  // "A/x" while "/tmp/k2/x" stays whole.
  auto relative = [this](const char* path) {
    const std::string p(path);
    return p.compare(0, base_.size() + 1, base_ + "/") == 0 ? p.substr(base_.size() + 1) : p;
  };
  std::string words = relative(operation.Folder().directoryName.value.c_str()) + "|";
  if (const SyncFileSystemEvent* e = operation.Event())
    return words + relative(e->localPath.c_str()) + "=" + e->remotePath.c_str();
  return words + (operation.IsNewFolder() ? "new" : "full");
}

std::vector<std::string> RecordingSyncManager::Runs() {
  std::lock_guard<std::mutex> lock(lock_);
  return runs_;
}

std::vector<std::string> RecordingSyncManager::Queued() {
  std::vector<std::string> words;
  ForEachQueued([&](const QueuedSyncOperation& operation) { words.push_back(Describe(operation)); });
  return words;
}

void RecordingSyncManager::RunOperation(QueuedSyncOperation& operation) {
  {
    // Recorded before the work starts, so a test can see a run still in progress. The lock ends
    // with this block: the mutex is not recursive, and onRun may block or call Runs().
    std::lock_guard<std::mutex> lock(lock_);
    runs_.push_back(Describe(operation));
  }
  try {
    if (onRun) onRun(operation);
    if (realJobs) SyncManager::RunOperation(operation);
  } catch (const KDException& e) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      failures_.emplace_back(e.errorDetails.c_str());
    }
    // Counted only after the message is stored, so a test that sees the count finds the failure
    // too. The rethrow leaves the handling of the failure to the manager's own loop.
    ++finishedRuns;
    throw;
  }
  ++finishedRuns;
}

std::vector<std::string> RecordingSyncManager::Failures() {
  std::lock_guard<std::mutex> lock(lock_);
  return failures_;
}

void SyncManagerTest::SetUp() { DiskTest::SetUp(); }

void SyncManagerTest::TearDown() {
  // The manager goes first because its destructor stops it, and until then it may still use the
  // owner and the disk released below.
  manager_.reset();
  owner_.reset();
  idleDisk_.reset();
  ResetCaseSensitivityCache();
  DiskTest::TearDown();  // puts the hosts back and resets the online checker
  manualClock_.reset();
}

ManualClock& SyncManagerTest::InstallManualClock() {
  manualClock_ = std::make_unique<ManualClock>();
  return *manualClock_;
}

BackupDirectoryConfig& SyncManagerTest::AddFolder(const std::string& name, const std::string& basePath) {
  std::filesystem::create_directories(LocalRoot(name));
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.value = LocalRoot(name).c_str();
  folder->basePath.value = basePath.c_str();
  config_->syncConfig.Append(folder);
  return *folder;
}

void SyncManagerTest::MakeManager(bool startDisk) {
  if (startDisk) {
    static const std::unique_ptr<HttpStandin> checkHost = std::make_unique<HttpStandin>();
    checkHost->SetCheckAnswer("OK");
    UseOnlineCheckHost(checkHost->BaseURL());
    EXPECT_TRUE(KestrelOnlineCheck::Global().IsOnline(false));
    StartDisk();
  } else {
    idleDisk_.reset(DiskFactory(GetParam(), false)(*config_));
  }
  AddFolder("A", "/Sync");
  AddFolder("B", "/Sync2/");
  owner_ = std::make_unique<RecordingSyncOwner>(*config_);
  NewManager();
}

void SyncManagerTest::NewManager() {
  // Destroys the old manager, and so stops it, before the new one is constructed; assignment alone
  // would build the second while the first still ran on the same owner and disk.
  manager_.reset();
  manager_ = std::make_unique<RecordingSyncManager>(owner_.get(), &ManagedDisk(), local_.Path());
}

std::string SyncManagerTest::RemoteRoot(const std::string& folder) const {
  for (const BackupDirectoryConfig* f : config_->syncConfig) {
    if (f->directoryName.value == LocalRoot(folder).c_str()) {
      std::string base = f->basePath.value.c_str();
      // "/Sync2/" gives "/Sync2" and "/" gives an empty root, so a remainder starting with '/' can
      // be appended without doubling it.
      if (!base.empty() && base.back() == '/') base.pop_back();
      return base;
    }
  }
  ADD_FAILURE() << "no sync folder " << folder;
  return "";
}

std::unique_ptr<SyncFileSystemEvent> SyncManagerTest::Event(int fse, int type, const std::string& path, int side,
                                                            const std::string& destination) {
  // For "A/x/f.txt" the folder is "A", the remainder "/x/f.txt" and the remote path
  // "/Sync/x/f.txt". A bare "A" has no '/', so the whole string is the folder and the path is the
  // root itself.
  const std::string folder = path.substr(0, path.find('/'));
  const std::string localRoot = LocalRoot(folder);
  const std::string remoteRoot = RemoteRoot(folder);
  // Path and destination on the event's side.
  auto onSide = [&](const std::string& relative) {
    const std::string rest = relative.substr(folder.size());
    return (side == kSyncSideLocal ? localRoot : remoteRoot) + rest;
  };
  auto event = std::make_unique<SyncFileSystemEvent>(int(config_->bucketID.value), false, fse, type,
                                                     onSide(path).c_str(), side, localRoot.c_str(), remoteRoot.c_str());
  if (!destination.empty()) {
    // A destination may leave the sync folder ("A2/f"): its path is then made by hand.
    const std::string destFolder = destination.substr(0, destination.find('/'));
    if (destFolder == folder) {
      event->SetDestination(onSide(destination).c_str(), side, localRoot.c_str(), remoteRoot.c_str());
    } else {
      // "A2/f" becomes "/A2/f" remotely; no configured remote root is looked up for it.
      event->destLocalPath = (local_.Path() + "/" + destination).c_str();
      event->destRemotePath = ("/" + destination).c_str();
    }
  }
  return event;
}
