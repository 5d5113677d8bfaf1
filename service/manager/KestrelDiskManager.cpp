/*
 * Runs the service core: it keeps the configuration in use and one BucketManager per running
 * online disk. A configuration comes in through LoadConfig or SetConfig, Startup logs in and
 * starts the disks, Tick does the recurring work, and Shutdown ends it all and drops the
 * configuration. config_ is what runs, previousConfig_ what Reconfigure replaced, and saved_ a
 * copy of what the settings file holds. The manager's own mutex guards this state and is taken
 * again by nested calls, so it must be recursive. Task threads come in through RunForTask, which
 * can hand their work to the thread holding the mutex.
 */
#include "service/manager/KestrelDiskManager.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/SettingsFile.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelPower.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "foundation/port/KestrelSyslog.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/remote/BucketFileChangesProxy.h"
#include "service/remote/CloudSyncFsEventsMonitor.h"
#include "sync/manager/SyncManager.h"

namespace {

// The manager constructed last; null before the first one and after that last one is destroyed.
std::atomic<KestrelDiskManager*> g_instance{nullptr};

// A path that cannot be looked up counts as missing; a plain file is refused, and so is a folder
// with anything in it.
bool IsEmptyOrMissingFolder(const CStr& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path.c_str(), ec)) return true;
  return std::filesystem::is_directory(path.c_str(), ec) && std::filesystem::is_empty(path.c_str(), ec);
}

// One entry moved by a cache move, to be moved back when a later one fails.
struct MovedEntry {
  std::string from;
  std::string to;
};

// Moves the entries of the folder old into the folder target (both ending in '/'):
// files always, folders unless their name begins with '.'. False at the first failure.
bool MoveFolderEntries(const std::string& old, const std::string& target, std::vector<MovedEntry>& moved) {
  if (!CreateDirectoryTree(target.c_str())) {
    KD_LOG(2, "Unable to create cache folder '%s'.\n", target.c_str());
    return false;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(old, ec), end;
  if (ec) return true;  // nothing to move
  // Listed in full before the first move, as changing a folder while iterating over it may skip or
  // repeat entries.
  std::vector<std::filesystem::directory_entry> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    entries.push_back(*it);
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // A link to a folder is moved like a file and not entered.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (name[0] == '.') continue;
      // The recursion fills the same moved list, so a failure deep down lets the caller undo the
      // moves of all levels. Emptied source folders are left in place.
      if (!MoveFolderEntries(old + name + "/", target + name + "/", moved)) return false;
      continue;
    }
    const std::string from = old + name;
    const std::string to = target + name;
    const int error = MoveFileReplacing(from.c_str(), to.c_str());
    if (error != 0) {
      KD_LOG(2, "Unable to move cache file '%s' to '%s': %s\n", from.c_str(), to.c_str(),
             SystemErrorText(error).c_str());
      return false;
    }
    // Noted after the move succeeded, so an undo touches just what really went over.
    moved.push_back({from, to});
  }
  return true;
}

}  // namespace

KestrelDiskManager::KestrelDiskManager(KestrelDiskManagerEvents* events, KestrelDiskManagerDelegate* delegate,
                                       Clock clock)
    : settingsFileName_(kServiceSettingsFileName),
      logger_(kKeepLogsForever),
      events_(events),
      delegate_(delegate),
      clock_(std::move(clock)) {
  KD_ASSERT(NULL != events);
  if (clock_) accountLogin_.SetWallClock(clock_);
  g_instance.store(this);
  nextUpdateCheck_ = Now() + kFirstUpdateCheckSeconds;
  RegisterManagerMethods(*this);
}

KestrelDiskManager::~KestrelDiskManager() {
  updater_.Stop();  // its answers come to this object
  // Disks and tasks still here were never shut down; they point at the configuration and
  // the remote-change sources observe them.
  if (!disks_.empty() || tasks_.AnyRunning()) Shutdown();
  std::unique_ptr<IKDVolumeServer> volume;
  {
    KScopedLock guard(this);
    volume = TakeVolumeServer();
  }
  if (volume) volume->StopServing();  // without the mutex a request in service may wait for
  noticeProxy_.reset();
  KestrelDiskManager* self = this;
  // Clears the global pointer only while it still names this object; a manager constructed later
  // stays registered.
  g_instance.compare_exchange_strong(self, nullptr);
  configured_ = false;
  config_.reset();
  previousConfig_.reset();
}

KestrelDiskManager* KestrelDiskManager::Instance() { return g_instance.load(); }

int64_t KestrelDiskManager::Now() const { return clock_ ? clock_() : int64_t(std::time(nullptr)); }

// ---- configuration

namespace {

// The cache folder made fit for the service's own files (0700 when made), or refused
// before anything is made in it or moved to it.
void PrepareCacheFolder(const CStr& folder) {
  const std::string problem = PrepareOwnFolder(folder.c_str());
  if (!problem.empty())
    KD_THROW(xCreateCacheDirectoryFailed, "Refusing the cache directory %s: %s", folder, CStr(problem.c_str()));
}

}  // namespace

bool KestrelDiskManager::LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure, const char* fileName) {
  KScopedLock guard(this);
  try {
    settingsFileName_ = (fileName && *fileName) ? fileName : kServiceSettingsFileName;
    std::unique_ptr<GlobalConfig> loaded =
        LoadGlobalConfig(password, forceLoadOnProtectedKeyFailure, settingsFileName_.c_str());
    if (!loaded) {
      // With nothing loaded there are no saved settings, so ChangeSavedBucket has nothing to edit.
      // A running configuration is left alone.
      saved_.reset();
      return false;
    }
    // Disks of the user's own storage account saved with the new-disk value by earlier
    // versions get their network drive and sync folders, which nothing else would grant.
    for (BucketConfig* bucket : loaded->buckets)
      if (bucket->accountType.value == atAmazonPersonal &&
          bucket->bucketDisabledFeatures.value == kNewDiskDisabledFeatures)
        bucket->bucketDisabledFeatures.Set(OwnAccountDisabledFeatures(kNewDiskDisabledFeatures));
    // Copied before SetConfig, which applies the disabled features to the loaded object, and
    // stored after it, so saved_ holds the settings without those changes and stays as it was when
    // SetConfig throws.
    auto saved = std::make_unique<GlobalConfig>(*loaded, false);
    SetConfig(std::move(loaded));
    saved_ = std::move(saved);
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskManager::SetConfig(std::unique_ptr<GlobalConfig> config) {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config != nullptr, "newConfig != NULL");
    // Checked before Shutdown, so a refused folder leaves the running disks and their
    // configuration as they are.
    if (!config->cacheDirectory.value.IsEmpty()) PrepareCacheFolder(config->cacheDirectory.value);
    // Shutdown frees config_ and clears configured_, so it must come before both are set again.
    Shutdown();
    state_ = msStopped;
    config->ApplyDisabledFeatures();
    config_ = std::move(config);
    NoteMonitorPassword();
    configured_ = true;
    PointSQLiteTemp();
    ApplyProxy(false);
    limiters_.download.Configure(config_->downloadLimit);
    limiters_.upload.Configure(config_->uploadLimit);
    logger_.SetLogDuration(config_->logDuration.value);
    // The folder value has to end in '/': "/srv/kd/" gives "/srv/kd/logs".
    logger_.SetLogFolder((config_->cacheDirectory.value + "logs").c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Gives each password change a new stamp, with 0 for a switched-off monitor password. In a fresh
// process the first password gets 1, another one 2, switching off 0, and switching on again 3.
void KestrelDiskManager::NoteMonitorPassword() {
  static std::atomic<uint64_t> lastStamp{0};
  if (!(config_->securityFlags.value & kSecurityMonitorPassword)) {
    monitorPasswordStamp_.store(0, std::memory_order_release);
    return;
  }
  const CStr& password = config_->loginAccount.password.value;
  if (monitorPasswordStamp_.load(std::memory_order_acquire) != 0 && password == monitorPassword_) return;
  monitorPassword_ = password;
  // The release store follows the password, so a thread that acquires the new stamp also sees the
  // writes before it.
  monitorPasswordStamp_.store(lastStamp.fetch_add(1) + 1, std::memory_order_release);
}

void KestrelDiskManager::PointSQLiteTemp() {
  const CStr folder = config_->cacheDirectory.value + "temp";
  CreateDirectoryTree(folder.c_str());
  // SQLite may read the text at any time from any thread: every text set stays
  // allocated for the life of the process.
  static std::mutex lock;
  // A deque does not move its strings when it grows at the end; in a vector a short text could
  // move and leave SQLite with a dangling pointer.
  static std::deque<std::string> kept;
  std::lock_guard<std::mutex> guard(lock);
  if (sqlite3_temp_directory && folder == sqlite3_temp_directory) return;
  kept.emplace_back(folder.c_str());
  sqlite3_temp_directory = kept.back().data();
}

void KestrelDiskManager::ApplyProxy(bool recheck) {
  const CStr proxy = config_->proxyServer.GetProxyURL();
  KestrelOnlineCheck::Global().SetProxy(proxy.c_str());
  if (recheck) KestrelOnlineCheck::Global().IsOnline(false);
  PingwellClientSingleton::SetProxy(proxy.c_str());
  signer_.SetProxy(config_->proxyServer);
}

void KestrelDiskManager::Reconfigure(std::unique_ptr<GlobalConfig> config) {
  // A volume switched off stops once the manager mutex is released: a request in service
  // may be waiting for that mutex.
  struct StopAfterwards {
    std::unique_ptr<IKDVolumeServer> server;
    ~StopAfterwards() {
      if (server) server->StopServing();
    }
  } stopping;
  // Declared after stopping and so destroyed before it: the mutex is free when the volume server
  // stops.
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr && state_ != msUnconfigured,
                   "globalConfig != NULL && managerState != msUnconfigured");
    KD_ASSERT_TEXT(config != nullptr, "newConfig != NULL");
    // A new folder is examined before anything changes, so a refusal leaves the old configuration
    // running.
    if (config->cacheDirectory.IsModified() && !config->cacheDirectory.value.IsEmpty() &&
        config->cacheDirectory.value != config_->cacheDirectory.value)
      PrepareCacheFolder(config->cacheDirectory.value);
    // The monitor lets go of every disk; each is watched again when it is reconfigured.
    if (monitor_) monitor_->Stop();
    config->ApplyDisabledFeatures();
    // Running jobs point at their settings in the configuration being replaced.
    DropRemovedJobs(*config);
    // The old configuration has to live on: disks point at their settings in it until they are
    // reconfigured or removed, and the comparisons below need its values. The one before it is
    // freed here.
    previousConfig_ = std::move(config_);
    config_ = std::move(config);
    NoteMonitorPassword();
    GlobalConfig& now = *config_;

    if (now.proxyServer.IsModified()) ApplyProxy(true);
    if (now.downloadLimit.IsModified()) limiters_.download.Configure(now.downloadLimit);
    if (now.uploadLimit.IsModified()) limiters_.upload.Configure(now.uploadLimit);
    if (now.logDuration.IsModified()) logger_.SetLogDuration(now.logDuration.value);

    // With either of these two settings changed, all running disks are stopped and built anew from
    // config_; the other branch changes running disks in place.
    if (now.cacheDirectory.IsModified() || now.loginAccount.IsModified()) {
      const bool wasStarted = state_ == msStarted;
      if (wasStarted) StopDisks();
      if (now.cacheDirectory.IsModified()) {
        const CStr oldFolder = previousConfig_->cacheDirectory.value;
        const CStr newFolder = now.cacheDirectory.value;
        bool accepted = !newFolder.IsEmpty() && newFolder != oldFolder && IsEmptyOrMissingFolder(newFolder);
        if (accepted) {
          // The logger leaves the old folder before its files are moved, and goes back when the
          // move fails.
          logger_.SetLogFolder((newFolder + "logs").c_str());
          if (!MoveCache(oldFolder, newFolder)) {
            logger_.SetLogFolder((oldFolder + "logs").c_str());
            accepted = false;
          }
        }
        if (!accepted) {
          KD_LOG(3, "Rejecting new cache directory setting: '%s'.  Reverting to old: '%s'.\n", newFolder.c_str(),
                 oldFolder.c_str());
          // The old value goes back into the new configuration, so the disks started below still
          // find their cache.
          now.cacheDirectory.Set(oldFolder);
        } else {
          PointSQLiteTemp();
        }
      }
      if (wasStarted) {
        Login(true);
        StartDisks(true);
      }
    } else {
      // A disk whose network drive changed, or every disk when the volume was switched on
      // or off: its drive is unmapped with the old settings and mapped with the new ones.
      const bool volumeChanged = now.enableWebVolume.value != previousConfig_->enableWebVolume.value;
      const int platform = GetPlatformType();
      std::vector<BucketManager*> remapped;
      for (BucketConfig* bucket : now.buckets) {
        BucketManager* disk = FindBucketManager(bucket->bucketID.value);
        if (!disk) continue;
        const bool driveChanged =
            disk->Config()->networkDrive.GetPlatformValue(platform) != bucket->networkDrive.GetPlatformValue(platform);
        if (driveChanged || volumeChanged) {
          // Unmapped before disk->Reconfigure, while the disk still holds the settings its drive
          // was mapped with.
          UnmapDrive(*disk);
          remapped.push_back(disk);
        }
        disk->Reconfigure(bucket);
      }
      if (volumeChanged && !now.enableWebVolume.value) stopping.server = TakeVolumeServer();
      if (state_ == msStarted && (now.securityFlags.value & kSecurityNoNetworkDrives) == 0) {
        if (volumeChanged) {
          StartDrives();  // starts the volume when it is wanted, then maps every disk
        } else {
          for (BucketManager* disk : remapped) {
            try {
              MapDrive(*disk);
            } catch (KDException& e) {
              KD_REPORT(2, kReportError, e, "Error");
            }
          }
        }
      }
      // The ids are gathered first, because RemoveBucket erases from disks_. Disks 1, 2 and 3
      // against a configuration with 1 and 3 give gone = {2}.
      std::vector<int> gone;
      for (const auto& disk : disks_)
        if (!now.FindBucket(disk->Config()->bucketID.value)) gone.push_back(disk->Config()->bucketID.value);
      // config_ no longer holds these buckets, so this ends just the disk; false holds back the
      // event, which is raised once below.
      for (int id : gone) RemoveBucket(id, false);
    }
    events_->OnConfigurationChanged();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskManager::DropRemovedJobs(const GlobalConfig& newConfig) {
  for (const auto& disk : disks_) {
    const BucketConfig* newBucket = newConfig.FindBucket(disk->Config()->bucketID.value);
    if (!newBucket) continue;  // the whole disk goes
    std::vector<int> gone;
    for (const BackupJobConfig* job : disk->Config()->backupJobs)
      if (!newBucket->FindBackupJob(job->backupJobID.value)) gone.push_back(job->backupJobID.value);
    for (int id : gone)
      if (disk->FindBackupJob(id)) disk->RemoveBackupJob(id);
  }
}

bool KestrelDiskManager::MoveCache(const CStr& oldFolder, const CStr& newFolder) {
  if (oldFolder == newFolder) return true;
  std::vector<MovedEntry> moved;
  if (MoveFolderEntries(oldFolder.c_str(), newFolder.c_str(), moved)) return true;
  // Put back what went over, so the old folder stays the whole cache.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    // Undone newest first; a file that cannot go back is logged and the rest are still tried.
    // MoveCache reports failure either way.
    const int error = MoveFileReplacing(it->to.c_str(), it->from.c_str());
    if (error != 0)
      KD_LOG(2, "Unable to move cache file '%s' back to '%s': %s\n", it->to.c_str(), it->from.c_str(),
             SystemErrorText(error).c_str());
  }
  return false;
}

void KestrelDiskManager::SaveConfig(bool allowUserInteraction) {
  KScopedLock guard(this);
  if (!config_) return;
  try {
    SaveSettingsFile(settingsFileName_.c_str(), *config_, allowUserInteraction ? 1 : 0);
    // Updated only after the write succeeded, so saved_ keeps matching the file.
    saved_ = std::make_unique<GlobalConfig>(*config_, false);
  } catch (KDException& e) {
    // A save that needs the user is given up quietly; saved_ keeps the earlier settings.
    if (e.code == xUserInteractionRequired) return;
    // Settings that were not written are lost at the next start: the user is told.
    KD_LOG(3, "Failed to save configuration file: %s\n", e.errorDetails.c_str());
    events_->OnException(kReportError, e, "Failed to save configuration file");
  }
}

// Compares name, access key and account type rather than bucketID; the first match wins.
BucketConfig* KestrelDiskManager::FindSavedBucket(GlobalConfig& settings, const BucketConfig& bucket) {
  for (BucketConfig* entry : settings.buckets)
    if (entry->bucketName.value == bucket.bucketName.value && entry->accessKey.value == bucket.accessKey.value &&
        entry->accountType.value == bucket.accountType.value)
      return entry;
  return nullptr;
}

bool KestrelDiskManager::ChangeSavedBucket(const BucketConfig& bucket,
                                           const std::function<void(GlobalConfig&, BucketConfig&)>& change) {
  // False means that no saved entry matches; after this line the result is true even when the
  // write fails.
  if (!saved_ || !FindSavedBucket(*saved_, bucket)) return false;
  // The change is made to a copy, so a failed write leaves saved_ as it was. The entry is looked
  // up again, because the one found above belongs to the original.
  auto settings = std::make_unique<GlobalConfig>(*saved_, false);
  change(*settings, *FindSavedBucket(*settings, bucket));
  try {
    SaveSettingsFile(settingsFileName_.c_str(), *settings, 1);
    saved_ = std::move(settings);
  } catch (KDException& e) {
    // The file keeps what it held, and so do the saved settings.
    if (e.code == xUserInteractionRequired) return true;
    KD_LOG(3, "Failed to save configuration file: %s\n", e.errorDetails.c_str());
    events_->OnException(kReportError, e, "Failed to save configuration file");
  }
  return true;
}

// For task threads. The comparison with 0 makes the argument a bool and so picks the other
// overload; an int would call this one again.
void KestrelDiskManager::SaveConfig(int allowUserInteraction) {
  RunForTask([&] { SaveConfig(allowUserInteraction != 0); });
}

void KestrelDiskManager::DeleteConfig() {
  KScopedLock guard(this);
  try {
    const CStr path = GetMachineSettingsFilePath(settingsFileName_.c_str());
    std::remove(path.c_str());
    saved_.reset();
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to delete configuration file");
  }
}

void KestrelDiskManager::BackupConfig() {
  KScopedLock guard(this);
  if (settingsFileName_.IsEmpty()) return;
  try {
    BackupSettingsFile(settingsFileName_.c_str());
  } catch (KDException& e) {
    KD_REPORT(2, kReportError, e, "Unable to backup configurationfile");
  }
}

std::unique_ptr<GlobalConfig> KestrelDiskManager::GetActiveConfiguration() {
  KScopedLock guard(this);
  auto config = config_ ? std::make_unique<GlobalConfig>(*config_, false) : GetEmptyConfiguration();
  if (UpdateChecksSwitchedOff()) config->enableUpdateCheck.value = false;
  // The storage requests follow the service's s3UseHTTPS setting, and so does what the
  // monitor is told about them.
  config->useSSL.value = KestrelHosts::Get().s3UseHTTPS;
  return config;
}

std::unique_ptr<GlobalConfig> KestrelDiskManager::GetEmptyConfiguration() {
  auto config = std::make_unique<GlobalConfig>();
  if (delegate_) config->proxyServer.SetProxyURL(delegate_->GetProxySetting().c_str());
  if (UpdateChecksSwitchedOff()) config->enableUpdateCheck.value = false;
  config->useSSL.value = KestrelHosts::Get().s3UseHTTPS;
  return config;
}

// ---- start and stop

void KestrelDiskManager::Login(bool firstLogin) {
  KScopedLock guard(this);
  if (login_)
    login_(*this, firstLogin);
  else
    accountLogin_.Login(firstLogin);
}

void KestrelDiskManager::Startup() {
  KScopedLock guard(this);
  if (state_ == msStarted) {
    KD_LOG(1, "Startup() called on manager but state is already started.\n");
    return;
  }
  try {
    KD_ASSERT_TEXT(config_ != nullptr, "globalConfig != NULL");
    // Login comes first: when it throws, no disk has been started and state_ is unchanged, so
    // Startup can be called again.
    Login(true);
    WriteSyslog("Connection established to storage provider.");
    // Made before the disks, because RegisterDiskWithMonitor does nothing while monitor_ is null.
    monitor_ = std::make_unique<CloudSyncFsEventsMonitor>(this);
    monitor_->AddObserver(&remoteChanges_, 0);
    StartDisks(false);
    state_ = msStarted;
    events_->OnConfigurationChanged();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskManager::StartDisks(bool forceDrives) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, "globalConfig != NULL");
  noticeProxy_.reset();
  noticeProxy_ = std::make_unique<BucketFileChangesProxy>(&remoteChanges_);
  for (BucketConfig* bucket : config_->buckets) {
    try {
      // Drives are left out here and mapped together by StartDrives below.
      AddBucketManager(bucket, false, false);
    } catch (KDException& e) {
      // One disk that fails ends the whole start: if the third of three throws, the first two are
      // stopped again.
      StopDisks();
      // The disk whose start failed: the monitor's start-up error handling acts on it.
      e.AddLocation(__FILE__, __LINE__, CStr::Format("StartDisks bucketID=%d", bucket->bucketID.value).c_str());
      if (e.exceptionActivityID == 0) e.exceptionActivityID = bucket->bucketID.value;
      throw;
    }
  }
  if (forceDrives || (config_->securityFlags.value & kSecurityNoNetworkDrives) == 0) {
    // Without drives the disks still run, so this failure is reported and not passed on.
    try {
      StartDrives();
    } catch (KDException& e) {
      KD_REPORT(3, kReportError, e,
                "Error starting the local WebDAV server; network drive functionality may be limited.");
    }
  }
}

void KestrelDiskManager::AddBucketManager(BucketConfig* bucket, bool mapDrive, bool newFolder) {
  KScopedLock guard(this);
  // Names are compared before anything is built, so a duplicate is refused with no disk made for
  // it.
  for (const auto& disk : disks_)
    if (disk->Config()->bucketName.value.Compare(bucket->bucketName.value.c_str()) == 0)
      KD_THROW(xDuplicateBucketInConfig,
               "The configuration contains two online disks named %s. Kestrel Disk Server Edition will consolidate "
               "them into one.",
               bucket->bucketName.value.c_str());
  auto disk = std::make_unique<BucketManager>(bucket, this);
  if (bucketHook_) bucketHook_(*disk);
  const int accountType = bucket->GetAccountType();
  try {
    // If this throws, the unique_ptr frees the disk, which has not entered disks_ yet.
    disk->Initialize(newFolder, &logger_, &limiters_, GetRequestSigner(accountType), GetBandwidthReporter(accountType));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  BucketManager* started = disk.get();
  disks_.push_back(std::move(disk));
  if (mapDrive) MapDrive(*started);
  if (noticeProxy_ && !bucket->IsFeatureDisabled(kFeatureSyncFolders | kFeatureNetworkDrive)) {
    try {
      noticeProxy_->WatchBucket(started);
    } catch (KDException& e) {
      KD_REPORT(3, kReportError, e, "Unable to start observing bucket for remote changes.");
    }
  }
}

// Does nothing for a disk that is not in disks_. Watching and drive end first, while the disk is
// still running.
void KestrelDiskManager::RemoveBucketManager(BucketManager* disk) {
  KScopedLock guard(this);
  for (auto it = disks_.begin(); it != disks_.end(); ++it) {
    if (it->get() != disk) continue;
    if (noticeProxy_) {
      try {
        noticeProxy_->UnwatchBucket(disk);
      } catch (KDException& e) {
        KD_REPORT(3, kReportError, e, "Unable to stop observing bucket for remote changes.");
      }
    }
    UnmapDrive(*disk);
    // Taken out of the list before Shutdown, so lookups no longer find a disk that is ending;
    // owned keeps it alive until that is done.
    std::unique_ptr<BucketManager> owned = std::move(*it);
    disks_.erase(it);
    owned->Shutdown();
    // erase has made the iterator invalid, so the loop must not go on.
    return;
  }
}

void KestrelDiskManager::StopDisks() {
  KScopedLock guard(this);
  // Bandwidth reports are flushed before the disks go; the volume server stops last, after the
  // drives are unmapped.
  signer_.FlushBandwidthReports();
  while (!disks_.empty()) RemoveBucketManager(disks_.front().get());
  StopVolumeServer();
}

int KestrelDiskManager::AddBucket(std::unique_ptr<BucketConfig> bucket) {
  int id = 0;
  // References to id and bucket may be captured, because RunForTask returns only after the work
  // has run or thrown.
  RunForTask([&] { id = AddBucketLocked(std::move(bucket)); });
  return id;
}

int KestrelDiskManager::AddBucketLocked(std::unique_ptr<BucketConfig> bucket) {
  KD_ASSERT_TEXT(config_ != nullptr, "NULL != globalConfig");
  BucketConfig* added = bucket.release();
  config_->AddBucket(added);
  // While stopped, the entry just joins the configuration, and Startup starts its disk later.
  if (state_ == msStarted) {
    try {
      AddBucketManager(added, true, true);
    } catch (KDException& e) {
      config_->buckets.Unlink(added);
      delete added;
      KD_RETHROW(e);
    }
  }
  events_->OnConfigurationChanged();
  return added->bucketID.value;
}

void KestrelDiskManager::RemoveBucket(int bucketID) {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr, "globalConfig");
    // A copy is needed, because the call below deletes the entry whose name and key
    // ChangeSavedBucket looks for.
    std::unique_ptr<BucketConfig> removed;
    if (const BucketConfig* bucket = config_->FindBucket(bucketID))
      removed = std::make_unique<BucketConfig>(*bucket, false);
    RemoveBucket(bucketID, true);
    if (!removed) return;
    // Just this entry leaves the settings file; other unsaved changes in config_ are not written
    // along.
    ChangeSavedBucket(*removed, [](GlobalConfig& settings, BucketConfig& entry) {
      settings.buckets.modified = true;
      settings.buckets.Unlink(&entry);
      delete &entry;
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskManager::RemoveBucket(int bucketID, bool notify) {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr, "globalConfig");
    // The disk goes before its BucketConfig, as it points at those settings.
    if (BucketManager* disk = FindBucketManager(bucketID)) {
      disk->ExpireClearCache(0, false);
      RemoveBucketManager(disk);
    } else {
      KD_LOG(3, "RemoveBucket() failed; bucketID=%d not found among %d online disks.\n", bucketID, int(disks_.size()));
    }
    if (BucketConfig* bucket = config_->FindBucket(bucketID)) {
      SyncManager::ResetBucketSyncFolders(*bucket);
      config_->buckets.modified = true;
      config_->buckets.Unlink(bucket);
      delete bucket;
    }
    if (notify) events_->OnConfigurationChanged();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskManager::Shutdown() {
  KScopedLock guard(this);
  PreventSystemSleep(false);
  // The order follows who uses whom: tasks work on disks, and disks register with monitor_ and
  // point into config_, so the users end before what they use.
  StopTasks();
  StopDisks();
  monitor_.reset();
  remoteChanges_.Clear();
  state_ = msStopped;
  accountLogin_.Reset();
  configured_ = false;
  config_.reset();
}

void KestrelDiskManager::StopTasks() {
  // A stopping upgrade puts a disk back and saves: serve its calls while it ends.
  tasks_.CancelAll();
  // Shutdown calls this with the manager mutex held, so a task waiting in RunForTask could not end
  // unless its call is run here.
  while (tasks_.AnyRunning()) {
    DrainTaskCalls();
    std::unique_lock<std::mutex> wait(taskCallLock_);
    // The 10 ms limit lets AnyRunning be asked again when tasks end without a call.
    taskCallWake_.wait_for(wait, std::chrono::milliseconds(10), [this] { return !taskCalls_.empty(); });
  }
  DrainTaskCalls();
  tasks_.Purge(false);
}

void KestrelDiskManager::AddTask(ManagerTask* task) {
  KScopedLock guard(this);
  tasks_.Add(task);
}

void KestrelDiskManager::ForEachBucketManager(const std::function<void(BucketManager&)>& visit) {
  KScopedLock guard(this);
  // visit runs under the mutex and must not add or remove disks, which would break this loop.
  for (const auto& disk : disks_) visit(*disk);
}

void KestrelDiskManager::DetachFromAllDisks(IObserver<FileChangeEvent, int>* observer) {
  KScopedLock guard(this);
  for (const auto& disk : disks_) disk->RemoveObserver(observer);
}

void KestrelDiskManager::RegisterDiskWithMonitor(BucketManager* disk) {
  if (monitor_) monitor_->WatchBucket(disk);
}

// Shutdown resets monitor_ after the disks have stopped, so a stopping disk can still take itself
// off.
void KestrelDiskManager::UnregisterDiskWithMonitor(BucketManager* disk) {
  if (monitor_) monitor_->UnwatchBucket(disk);
}

void KestrelDiskManager::UpdateDiskLogins() {
  // Takes no lock itself; the caller must hold the mutex while disks_ is walked.
  for (const auto& disk : disks_) {
    disk->UpdateLoginTicket();
    disk->UpdatePlusServer();
  }
}

void KestrelDiskManager::ApplyDisabledFeatures() {
  if (config_) config_->ApplyDisabledFeatures();
}

void KestrelDiskManager::RaiseException(int level, const KDException& e, const char* text) {
  events_->OnException(level, e, text);
}

// Null for an unknown id. The pointer holds good only until the disk is removed, so keep the mutex
// while using it.
BucketManager* KestrelDiskManager::FindBucketManager(int bucketID) {
  KScopedLock guard(this);
  for (const auto& disk : disks_)
    if (disk->Config()->bucketID.value == bucketID) return disk.get();
  return nullptr;
}

int KestrelDiskManager::BucketManagerCount() {
  KScopedLock guard(this);
  return int(disks_.size());
}

S3RequestSigner* KestrelDiskManager::GetRequestSigner(int accountType) {
  return accountType == atAmazonHosted ? &signer_ : nullptr;
}

// Differs from GetRequestSigner for account types that are neither atAmazonHosted nor
// atAmazonPersonal: those get signer_ as reporter but no request signer.
BandwidthReporter* KestrelDiskManager::GetBandwidthReporter(int accountType) {
  return accountType != atAmazonPersonal ? &signer_ : nullptr;
}

void KestrelDiskManager::RefreshSyncFolderIcon(const char* path) { events_->OnRefreshSyncFolderIcon(path); }
void KestrelDiskManager::MoveToTrashOrDelete(const char* path) { events_->OnMoveToTrashOrDelete(path); }
void KestrelDiskManager::ShowConfiguration(int value) { events_->OnShowConfiguration(value); }

// ---- periodic work

bool KestrelDiskManager::IsActive() {
  KScopedLock guard(this);
  if (!config_) return false;
  for (const auto& disk : disks_)
    if (disk->IsActive()) return true;
  return tasks_.AnyRunning();
}

void KestrelDiskManager::Tick(int64_t now) {
  KScopedLock guard(this);
  if (!IsConfigured()) return;
  // Tick holds the mutex, so calls queued by waiting tasks are run here.
  DrainTaskCalls();
  // Set here and again at the end, because the work between can start or finish activity.
  PreventSystemSleep(IsActive());
  remoteChanges_.Drain(*this);
  for (const auto& disk : disks_) disk->Tick(now);
  RetryVolumeServer();
  tasks_.Tick(now);
  // A re-login the account service refuses shuts the service core down.
  accountLogin_.Tick(now);
  // Asked again, because config_ is null after such a shutdown.
  if (!IsConfigured()) return;
  // A due update check waits until disks and tasks are idle; nextUpdateCheck_ stays put meanwhile,
  // so the check starts at the first idle tick.
  if (config_->enableUpdateCheck.value && !UpdateChecksSwitchedOff() && nextUpdateCheck_ < now && !IsActive()) {
    const CStr proxy = config_->proxyServer.GetProxyURL();
    const bool download = config_->enableUpdateInstall.value;
    if (updateCheck_)
      updateCheck_(proxy.c_str(), this, download, 0);
    else
      updater_.CheckForUpdate(proxy.c_str(), this, download, 0);
    nextUpdateCheck_ = now + kUpdateCheckSeconds;
  }
  PreventSystemSleep(IsActive());
}

// ---- calls of the task threads

void KestrelDiskManager::RunForTask(const std::function<void()>& work) {
  // The call lives on this stack, so the method must not return while the queue or the thread
  // serving it can still reach it.
  TaskCall call;
  call.work = work;
  bool queued = false;
  for (;;) {
    // Tries rather than waits for the mutex: during Shutdown, StopTasks runs with it held until
    // the tasks have ended, and a task blocked on it would not end.
    if (TryLock()) {
      bool mine = true;
      if (queued) {
        // Having the mutex, the task withdraws its queued call and does the work itself, so it is
        // not run twice.
        std::lock_guard<std::mutex> guard(taskCallLock_);
        auto it = std::find(taskCalls_.begin(), taskCalls_.end(), &call);
        if (it != taskCalls_.end())
          taskCalls_.erase(it);
        else
          mine = false;  // the holder took it: wait for it below
      }
      if (mine) {
        try {
          work();
        } catch (...) {
          Unlock();
          throw;
        }
        Unlock();
        return;
      }
      Unlock();
    } else if (!queued) {
      std::lock_guard<std::mutex> guard(taskCallLock_);
      taskCalls_.push_back(&call);
      queued = true;
      taskCallWake_.notify_all();
    }
    std::unique_lock<std::mutex> wait(taskCallLock_);
    if (taskCallWake_.wait_for(wait, std::chrono::milliseconds(10), [&] { return call.done; })) break;
  }
  // An exception from the holder's thread surfaces in the task that asked for the work.
  if (call.error) std::rethrow_exception(call.error);
}

void KestrelDiskManager::DrainTaskCalls() {
  for (;;) {
    TaskCall* call = nullptr;
    {
      std::lock_guard<std::mutex> guard(taskCallLock_);
      if (taskCalls_.empty()) return;
      call = taskCalls_.front();
      taskCalls_.pop_front();
    }
    std::exception_ptr error;
    try {
      // Exceptions are caught here, so a failing call disturbs neither the holder nor the calls
      // behind it.
      call->work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(taskCallLock_);
    // Both are set under the lock. Once the lock is free the task may return and its call vanish,
    // so nothing touches call afterwards.
    call->error = error;
    call->done = true;
    taskCallWake_.notify_all();
  }
}

// ---- update results

void KestrelDiskManager::OnUpdaterMessage(bool isError, CStr text) {
  if (!isError || DebugLevel() < 3) return;
  KDException e = KD_EXCEPTION(xUpdateCheckInfo, "%s", text.c_str());
  KD_REPORT(3, kReportError, e, "%s", text.c_str());
}

void KestrelDiskManager::OnUpdateAvailable(int, CStr title, CStr downloadURL, CStr downloadedFile) {
  KScopedLock guard(this);  // the configuration may be replaced meanwhile
  if (!IsConfigured() || DebugLevel() < 3) return;
  // With enableUpdateInstall on, the report names the downloaded file, otherwise the address to
  // fetch it from.
  if (config_->enableUpdateInstall.value) {
    KDException e = KD_EXCEPTION(xSoftwareUpdateAvailable, "Starting installation from %s", downloadedFile.c_str());
    KD_REPORT(3, kReportInfo, e, "A new version of Kestrel Disk Server Edition is being installed: %s", title.c_str());
  } else {
    KDException e = KD_EXCEPTION(xSoftwareUpdateAvailable, "You can download it from %s", downloadURL.c_str());
    KD_REPORT(3, kReportInfo, e, "A new version of Kestrel Disk Server Edition is available: %s", title.c_str());
  }
}
