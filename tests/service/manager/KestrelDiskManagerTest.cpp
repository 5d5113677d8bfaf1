// The disk manager's life cycle: its settings file, configuration changes, the cache
// move, removal of disks, the tick's update checks, the upgrade task's calls while the
// manager stops, and start and stop of per-disk managers on s3rver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelPower.h"
#include "net/http/KestrelHosts.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/remote/CloudSyncFsEventsMonitor.h"
#include "sync/state/SyncDB.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/RecordingManagerEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

// Puts a KestrelDiskManager through its life cycle and checks the files, the configuration and the
// events it leaves. DiskManagerTest works without started disks, on a cache folder inside a
// temporary root; DiskManagerDisksTest starts per-disk managers on a copy of the bucket fixture's
// settings. Both build the manager on first use and run it on now_, so time passes when a test
// moves it. Most configuration changes take one path: GetActiveConfiguration() gives a copy, the
// test edits it, and Reconfigure() takes it back. Each fixture shuts its manager down before the
// things it uses go away.
constexpr int64_t kBorn = 1700000000;

// Looks for the text anywhere within a single line, so a test need not spell out the rest of that
// line.
bool HasLine(RecordingEvents& log, const std::string& text) {
  for (const std::string& line : log.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A task that runs until it is cancelled; then, as a stopping upgrade does, it puts a
// disk into the configuration and saves it from its own thread.
class HostCallingTask : public ManagerTask {
 public:
  // The thread starts in the constructor's body, after the flags and host_ have their values,
  // because its lambda reads them at once.
  explicit HostCallingTask(IUpgradeBucketHost* host) : host_(host) {
    thread_ = std::thread([this] {
      while (!cancelled_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // An exception that left the thread's function would end the whole test process. It becomes
      // -1 instead, which the tests' check for an ID above 0 reports.
      try {
        auto disk = std::make_unique<BucketConfig>();
        disk->bucketName.Set("put-back");
        addedID = host_->AddBucket(std::move(disk));
        host_->SaveConfig(2);
      } catch (...) {
        addedID = -1;
      }
      // Cleared after both calls into the host, so that the task counts as running for as long as
      // it may still call in.
      running_ = false;
    });
  }
  ~HostCallingTask() override { Stop(); }
  void Cancel() override { cancelled_ = true; }
  bool IsRunning() override { return running_; }
  void FillOperationReport(OperationReport&) override {}
  int64_t GetOperationID() override { return 7; }
  // Sets the flag itself, as the join would otherwise wait forever for a thread nobody cancelled.
  // The joinable() check lets the destructor call it again after an earlier Stop().
  void Stop() override {
    cancelled_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int GetTaskType() override { return 0; }

  // Static, so that a test can read the result after Shutdown() without touching the task it
  // handed to AddTask(). 0 means no call came back yet, -1 that one threw, and a positive value is
  // the new disk's ID.
  static inline std::atomic<int> addedID{0};

 private:
  IUpgradeBucketHost* host_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A task that counts as active until told otherwise.
class BusyTask : public ManagerTask {
 public:
  // The flag is the test's own: clearing it ends the activity without reaching into the task.
  explicit BusyTask(std::atomic<bool>* busy) : busy_(busy) {}
  void Cancel() override {}
  bool IsRunning() override { return *busy_; }
  void FillOperationReport(OperationReport&) override {}
  int64_t GetOperationID() override { return 8; }
  void Stop() override {}
  int GetTaskType() override { return 0; }

 private:
  std::atomic<bool>* busy_;
};

class DiskManagerTest : public ::testing::Test {
 protected:
  // The manager goes first, since it reports to events_ while it shuts down. The debug sink points
  // at events_ too and has to be cleared before that member is destroyed with the fixture.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    SetDiskManagerEventsSink(nullptr);
    PingwellClientSingleton::ShutdownIfStarted();
  }

  // Debug lines and reports go to events_ as well.
  void RecordLog() { SetDiskManagerEventsSink(&events_); }

  // Ends in a slash, so that tests can append relative names directly and compare the whole string
  // with the configured cacheDirectory.
  std::string Cache() const { return root_.Path() + "/cache/"; }
  std::unique_ptr<GlobalConfig> NewConfig() {
    auto config = std::make_unique<GlobalConfig>();
    config->cacheDirectory.Set(Cache().c_str());
    return config;
  }
  // Built on the first call, so a test can put a settings file or a setting in place beforehand.
  // Later calls return the same manager, with whatever state the test has given it.
  KestrelDiskManager& Manager() {
    if (!manager_) manager_ = std::make_unique<KestrelDiskManager>(&events_, nullptr, [this] { return now_.load(); });
    return *manager_;
  }

  TestRoot root_;
  RecordingManagerEvents events_;
  // Atomic, so that a test can move the time while another thread reads it through the manager's
  // clock.
  std::atomic<int64_t> now_{kBorn};
  std::unique_ptr<KestrelDiskManager> manager_;
};

// ---- the settings file

TEST_F(DiskManagerTest, LoadConfigWithoutNameUsesTheServiceSettingsFile) {
  SaveSettingsFile(kServiceSettingsFileName, *NewConfig(), 0);
  EXPECT_TRUE(Manager().LoadConfig(nullptr, false, ""));
  EXPECT_STREQ(Manager().SettingsFileName().c_str(), "kestreldiskserver-settings.xml");
  EXPECT_EQ(Manager().GetManagerState(), msStopped);

  // No such file exists, so the load fails, yet the name is kept.
  // FailedSaveRaisesOneExceptionEvent relies on this to point a save at a path of its choice.
  EXPECT_FALSE(Manager().LoadConfig(nullptr, false, "other-settings.xml"));
  EXPECT_STREQ(Manager().SettingsFileName().c_str(), "other-settings.xml");

  // A null name selects the service's settings file just as the empty one above does, and replaces
  // the name kept from the failed load.
  EXPECT_TRUE(Manager().LoadConfig(nullptr, false, nullptr));
  EXPECT_STREQ(Manager().SettingsFileName().c_str(), "kestreldiskserver-settings.xml");
  // Removed first, so that finding the file afterwards proves that SaveConfig() wrote it.
  std::filesystem::remove(GetMachineSettingsFilePath(kServiceSettingsFileName).c_str());
  Manager().SaveConfig(false);  // later saves go to the same file
  EXPECT_TRUE(SettingsFileExists(kServiceSettingsFileName, kSettingsLocationMachine));
}

// Disks of the user's own storage account that earlier versions saved with the new-disk
// value (-9: no network drive, no sync folders, and no service to lift it) get those
// features when the settings are loaded; other values and managed disks stay as saved.
TEST_F(DiskManagerTest, LoadedOwnAccountDisksGetTheirNetworkDriveAndSyncFolders) {
  struct Case {
    const char* name;
    BucketAccountType type;
    int saved;
    int loaded;
  };
  const Case cases[] = {
      {"own-new", atAmazonPersonal, kNewDiskDisabledFeatures, OwnAccountDisabledFeatures(kNewDiskDisabledFeatures)},
      {"own-chosen", atAmazonPersonal, kFeatureNetworkDrive, kFeatureNetworkDrive},
      {"managed", atAmazonHosted, kNewDiskDisabledFeatures, kNewDiskDisabledFeatures},
  };
  auto config = NewConfig();
  for (const Case& c : cases) {
    auto* disk = new BucketConfig();
    // The case's name is the last part of the disk's name; the loop after the load finds each disk
    // again by that ending.
    disk->bucketName.Set((std::string("kd2-0123456789abcdef0123456789abcdef-us/") + c.name).c_str());
    disk->accountType.Set(c.type);
    disk->bucketDisabledFeatures.Set(c.saved);
    config->AddBucket(disk);
  }
  SaveSettingsFile(kServiceSettingsFileName, *config, 0);
  ASSERT_TRUE(Manager().LoadConfig(nullptr, false, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BucketConfig* loaded = nullptr;
    for (const BucketConfig* b : Manager().Config()->buckets)
      if (std::string(b->bucketName.value.View()).ends_with(std::string("/") + c.name)) loaded = b;
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->bucketDisabledFeatures.value, c.loaded);
  }
}

TEST_F(DiskManagerTest, BackupConfigKeepsNumberedCopies) {
  Manager().SetConfig(NewConfig());
  // Saved before the first backup, so that there is a settings file to copy.
  Manager().SaveConfig(false);
  // Numbers count up from 0: three calls leave -backup-0, -backup-1 and -backup-2. Overwriting an
  // earlier copy would leave one of them missing, and an extra copy would show as -backup-3.
  for (int i = 0; i < 3; i++) Manager().BackupConfig();
  const std::string path = GetMachineSettingsFilePath(kServiceSettingsFileName).c_str();
  for (int n = 0; n < 3; n++) EXPECT_TRUE(std::filesystem::exists(path + "-backup-" + std::to_string(n))) << n;
  EXPECT_FALSE(std::filesystem::exists(path + "-backup-3"));
}

TEST_F(DiskManagerTest, SaveWithoutConfigurationDoesNothing) {
  Manager().SaveConfig(false);
  EXPECT_FALSE(SettingsFileExists(kServiceSettingsFileName, kSettingsLocationMachine));
  EXPECT_TRUE(events_.Log().Reports().empty());
}

TEST_F(DiskManagerTest, FailedSaveRaisesOneExceptionEvent) {
  // The settings file's folder is a file: the save cannot succeed.
  WriteWholeFile(root_.Path() + "/afile", "x");
  const std::string name = root_.Path() + "/afile/settings.xml";
  // Nothing can be loaded from this path, but the call makes it the one that SaveConfig() writes
  // to.
  EXPECT_FALSE(Manager().LoadConfig(nullptr, false, name.c_str()));
  Manager().SetConfig(NewConfig());
  // The failed save does not throw; the caller learns of it through the one report checked below.
  Manager().SaveConfig(false);
  const auto reports = events_.Log().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, kReportError);
  EXPECT_EQ(reports[0].message, "Failed to save configuration file");
}

// ---- configuration changes

TEST_F(DiskManagerTest, OperationsWithoutConfigurationAssert) {
  struct Case {
    const char* name;
    std::function<void(KestrelDiskManager&)> call;
    const char* text;
  };
  // The texts are the asserted expressions letter by letter, down to the order in "NULL !=
  // globalConfig". Rewording an assertion in the manager means changing its row here.
  const Case cases[] = {
      {"Startup", [](KestrelDiskManager& m) { m.Startup(); }, "globalConfig != NULL"},
      {"AddBucket", [](KestrelDiskManager& m) { m.AddBucket(std::make_unique<BucketConfig>()); },
       "NULL != globalConfig"},
      {"RemoveBucket", [](KestrelDiskManager& m) { m.RemoveBucket(1); }, "globalConfig"},
      {"Reconfigure", [](KestrelDiskManager& m) { m.Reconfigure(std::make_unique<GlobalConfig>()); },
       "globalConfig != NULL && managerState != msUnconfigured"},
      {"SetConfig", [](KestrelDiskManager& m) { m.SetConfig(nullptr); }, "newConfig != NULL"},
  };
  // All rows share one manager. That works because each call has to throw and so leaves it
  // unconfigured for the next row.
  for (const Case& c : cases) {
    try {
      c.call(Manager());
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xAssertFailed) << c.name;
      EXPECT_STREQ(e.errorDetails.c_str(), c.text) << c.name;
    }
  }
}

TEST_F(DiskManagerTest, NonEmptyNewCacheFolderIsRefused) {
  RecordLog();
  Manager().SetConfig(NewConfig());
  const std::string other = root_.Path() + "/other/";
  // The comma operator creates the folder first and then yields the path of the file to write in
  // it.
  WriteWholeFile((std::filesystem::create_directories(other), other + "something"), "keep");
  auto changed = Manager().GetActiveConfiguration();
  changed->cacheDirectory.Set(other.c_str());
  // A folder that is merely not empty does not make Reconfigure() throw: the rest of the
  // configuration is taken, the old cache path is put back and a debug line tells of it. Folders
  // that others could change are refused with an exception, as a later test shows.
  Manager().Reconfigure(std::move(changed));
  EXPECT_STREQ(Manager().Config()->cacheDirectory.value.c_str(), Cache().c_str());
  EXPECT_TRUE(HasLine(events_.Log(),
                      "Rejecting new cache directory setting: '" + other + "'.  Reverting to old: '" + Cache() + "'."));
  EXPECT_EQ(ReadWholeFile(other + "something"), "keep");
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 1);
}

// The cache of the old folder, by relative path.
std::map<std::string, std::string> CacheFiles() {
  // The two long files, one of 200003 bytes and one of 70000, make a copy that stops early
  // visible, and the "end" marks the last bytes of the first. The nested names check that
  // subfolders move as well.
  return {{"disk-a/cache.db", std::string(200000, 'a') + "end"},
          {"disk-a/files/0001", "first"},
          {"disk-b/queue/upload-1", std::string(70000, '\x01')},
          {"top.dat", "top"}};
}

// The folder has to end in a slash, as the names are appended to it. Parents are made for each
// file, since disk-a/files/0001 lies two levels down.
void WriteCache(const std::string& folder) {
  for (const auto& [name, bytes] : CacheFiles()) {
    std::filesystem::create_directories(std::filesystem::path(folder + name).parent_path());
    WriteWholeFile(folder + name, bytes);
  }
}

// Compares the device numbers of the two paths. If either cannot be examined the answer is false,
// so a machine without /dev/shm skips the tests that need a second file system.
bool OnOtherFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

// A folder on the tmpfs at /dev/shm, removed afterwards.
class ShmFolder {
 public:
  // The process ID keeps parallel test runs apart, and the serial number keeps several folders of
  // one process apart. Nothing is created here: making the folder is left to the cache move.
  ShmFolder() : path_("/dev/shm/kd-cache-" + std::to_string(getpid()) + "-" + std::to_string(++serial_)) {}
  ~ShmFolder() { std::filesystem::remove_all(path_); }
  std::string Path() const { return path_ + "/"; }

 private:
  static inline int serial_ = 0;
  std::string path_;
};

TEST_F(DiskManagerTest, ACacheFolderOthersCouldChangeIsRefusedBeforeAnythingMoves) {
  constexpr uid_t kUser = 65534;  // a user without privileges ("nobody")
  Manager().SetConfig(NewConfig());
  WriteCache(Cache());
  const std::string area = root_.Path() + "/area";
  std::filesystem::create_directories(area + "/real");
  // Makes a folder with exactly this owner and mode. The mode is set by chmod because the
  // process's umask could take bits away at creation, such as the group's write bit in 0770.
  // Giving a folder to another uid needs root, so the test has to run as root.
  auto folder = [&](const std::string& name, uid_t uid, mode_t mode) {
    const std::string path = area + "/" + name;
    std::filesystem::create_directories(path);
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path + "/";
  };
  // The folder behind the link is acceptable by itself, so a refusal can come only from the link.
  EXPECT_EQ(symlink((area + "/real").c_str(), (area + "/link").c_str()), 0);
  // Each row breaks one rule. "theirs" is closed to others but has the wrong owner, while "group",
  // "all" and "sticky" belong to uid 0 and differ in mode: 0770 lets the group write, 0757 lets
  // others write, and 01777 shows that the sticky bit is no excuse. Two rows name a cache folder
  // that does not exist yet, so there the folder above it has to be judged.
  const struct {
    const char* name;
    std::string target;
    const char* because;
  } cases[] = {
      {"another user's folder", folder("theirs", kUser, 0700), "belongs to uid 65534"},
      {"a folder in another user's folder", folder("home", kUser, 0755) + "cache/", "belongs to uid 65534"},
      {"a folder its group may write", folder("group", 0, 0770), "may be written by its group or others"},
      {"a folder all may write", folder("all", 0, 0757), "may be written by its group or others"},
      {"a sticky folder all may write", folder("sticky", 0, 01777), "may be written by its group or others"},
      {"a link", area + "/link/", "is a symbolic link"},
      {"a folder through a link", area + "/link/cache/", "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = Manager().GetActiveConfiguration();
    changed->cacheDirectory.Set(c.target.c_str());
    // The refusal is an exception here, and it has to come before the new configuration takes
    // effect: the old path and all old cache files are checked next.
    const KDException e = CatchKD([&] { Manager().Reconfigure(std::move(changed)); });
    EXPECT_EQ(e.code, xCreateCacheDirectoryFailed);
    EXPECT_NE(std::string(e.errorDetails.c_str()).find(c.because), std::string::npos) << e.errorDetails.c_str();
    EXPECT_STREQ(Manager().Config()->cacheDirectory.value.c_str(), Cache().c_str());
    for (const auto& [name, bytes] : CacheFiles()) EXPECT_EQ(ReadWholeFile(Cache() + name), bytes) << name;
    // Neither a moved file nor a temp folder may appear in the refused place. For the rows with a
    // link these paths lead into area/real.
    EXPECT_FALSE(std::filesystem::exists(c.target + "top.dat"));
    EXPECT_FALSE(std::filesystem::exists(c.target + "temp"));
  }
  // The missing folder below the other user's one must not be created on the way to the refusal.
  EXPECT_FALSE(std::filesystem::exists(area + "/home/cache"));
  EXPECT_TRUE(FolderEntryNames(area + "/real").empty());

  // The same for a whole new configuration: the old one stays.
  auto unsafe = NewConfig();
  unsafe->cacheDirectory.Set((area + "/theirs/").c_str());
  EXPECT_EQ(CatchKD([&] { Manager().SetConfig(std::move(unsafe)); }).code, xCreateCacheDirectoryFailed);
  EXPECT_STREQ(Manager().Config()->cacheDirectory.value.c_str(), Cache().c_str());
  EXPECT_TRUE(FolderEntryNames(area + "/theirs").empty());

  // A missing folder is made the service's alone, and the cache moves there.
  const std::string made = area + "/new/cache/";
  auto changed = Manager().GetActiveConfiguration();
  changed->cacheDirectory.Set(made.c_str());
  Manager().Reconfigure(std::move(changed));
  EXPECT_STREQ(Manager().Config()->cacheDirectory.value.c_str(), made.c_str());
  EXPECT_EQ(ReadWholeFile(made + "top.dat"), "top");
  // Both levels were missing, so both have to be created with mode 0700, not just the last one.
  // The mask 07777 drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so an extra one of those fails too.
  for (const std::string& path : {area + "/new", made}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
}

TEST_F(DiskManagerTest, CacheMovesAcrossFileSystemsIntact) {
  ShmFolder shm;
  // A rename cannot cross file systems, so only with two of them does the move have to copy the
  // files and delete the originals. On a single one this test would not reach that path.
  if (!OnOtherFileSystem(root_.Path(), "/dev/shm")) GTEST_SKIP() << "/dev/shm is not another file system";
  Manager().SetConfig(NewConfig());
  WriteCache(Cache());
  const std::string target = shm.Path() + "cache/";
  auto changed = Manager().GetActiveConfiguration();
  changed->cacheDirectory.Set(target.c_str());
  Manager().Reconfigure(std::move(changed));

  EXPECT_STREQ(Manager().Config()->cacheDirectory.value.c_str(), target.c_str());
  // Checks both halves of the move: the bytes arrived unchanged and the original is gone.
  for (const auto& [name, bytes] : CacheFiles()) {
    EXPECT_EQ(ReadWholeFile(target + name), bytes) << name;
    EXPECT_FALSE(std::filesystem::exists(Cache() + name)) << name;
  }
}

TEST_F(DiskManagerTest, FailedCacheMoveKeepsTheOldFolder) {
  ShmFolder shm;
  if (!OnOtherFileSystem(root_.Path(), "/dev/shm")) GTEST_SKIP() << "/dev/shm is not another file system";
  RecordLog();
  Manager().SetConfig(NewConfig());
  WriteCache(Cache());
  // A socket cannot be copied to another file system.
  const std::string socketPath = Cache() + "disk-a/socket";
  // Binding creates the socket's entry in the cache folder, and closing the descriptor leaves that
  // entry behind. No process has to listen for it to stand in the way of the copy.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path longer than sun_path would be cut off here and name another file, so the temporary
  // root's path has to stay short.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << socketPath;
  close(fd);

  const std::string target = shm.Path() + "cache/";
  auto changed = Manager().GetActiveConfiguration();
  changed->cacheDirectory.Set(target.c_str());
  Manager().Reconfigure(std::move(changed));

  EXPECT_STREQ(Manager().Config()->cacheDirectory.value.c_str(), Cache().c_str());
  // Files that may have been copied before the socket stopped the move must still be in the old
  // folder too, so originals cannot be deleted until the whole copy has succeeded.
  for (const auto& [name, bytes] : CacheFiles()) EXPECT_EQ(ReadWholeFile(Cache() + name), bytes) << name;
  EXPECT_TRUE(HasLine(events_.Log(), "Rejecting new cache directory setting: '" + target + "'"));
}

TEST_F(DiskManagerTest, RemovingAStoppedDiskResetsItsSyncDatabases) {
  RecordLog();
  TempDir folder;
  WriteWholeFile(folder.File(SyncDB::kFileName), "state");
  auto config = NewConfig();
  auto* disk = new BucketConfig();
  disk->bucketName.Set("kd2-0123456789abcdef0123456789abcdef-us/stopped");
  auto* sync = new BackupDirectoryConfig();
  sync->directoryName.Set(folder.Path().c_str());
  disk->syncConfig.Append(sync);
  config->AddBucket(disk);
  // Read after AddBucket() and before the configuration is handed to the manager.
  const int id = disk->bucketID.value;
  Manager().SetConfig(std::move(config));

  Manager().RemoveBucket(id);
  EXPECT_EQ(Manager().Config()->FindBucket(id), nullptr);
  EXPECT_TRUE(Manager().Config()->buckets.IsModified());
  EXPECT_FALSE(std::filesystem::exists(folder.File(SyncDB::kFileName)));
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 1);
  // The disk was never started, so looking for its running manager finds nothing and says so. That
  // is a debug line, not a failure of the call: the disk has left the configuration and its sync
  // database is deleted.
  EXPECT_TRUE(HasLine(events_.Log(),
                      "RemoveBucket() failed; bucketID=" + std::to_string(id) + " not found among 0 online disks."));
}

TEST_F(DiskManagerTest, DisabledFeaturesApplyOnInstall) {
  struct Case {
    const char* name;
    int disabled;       // bucketDisabledFeatures of the one disk
    int securityFlags;  // before
    bool enableSync;    // after
    int expectedFlags;  // after
    // Rows without a type are managed disks, whose disabled features count for the whole
    // configuration.
    BucketAccountType type = atAmazonHosted;
  };
  // kSecurityNoNetworkDrives is set anew from the disks, while other bits pass through. In
  // "NetworkDrive" flags of 0 gain the bit; in "ProtectionKept" the disk disables nothing, so the
  // bit goes and kSecurityProtectWithPassword stays.
  const Case cases[] = {
      {"Nothing", 0, 0, true, 0},
      {"SyncFolders", kFeatureSyncFolders, 0, false, 0},
      // A user's own S3 disk turns nothing off for the others.
      {"PersonalDiskAll", -9, 0, true, 0, atAmazonPersonal},
      {"NetworkDrive", kFeatureNetworkDrive, 0, true, kSecurityNoNetworkDrives},
      {"ProtectionKept", 0, kSecurityProtectWithPassword | kSecurityNoNetworkDrives, true,
       kSecurityProtectWithPassword},
      // A login must not drop the passwords the monitor asks for.
      {"PasswordBitsKept", 0, kSecurityMonitorPassword | kSecurityConfigurePassword | kSecurityNoNetworkDrives, true,
       kSecurityMonitorPassword | kSecurityConfigurePassword},
  };
  for (const Case& c : cases) {
    auto config = NewConfig();
    auto* disk = new BucketConfig();
    disk->bucketName.Set("kd2-0123456789abcdef0123456789abcdef-us/features");
    disk->bucketDisabledFeatures.Set(c.disabled);
    disk->accountType.Set(c.type);
    config->AddBucket(disk);
    config->securityFlags.Set(c.securityFlags);
    // Each pass installs over the previous row's configuration in the same manager, so this also
    // shows that enableSync and the flags do not carry over from it.
    Manager().SetConfig(std::move(config));
    EXPECT_EQ(Manager().Config()->enableSync.value, c.enableSync) << c.name;
    EXPECT_EQ(Manager().Config()->securityFlags.value, c.expectedFlags) << c.name;
  }
}

// ---- the tick

TEST_F(DiskManagerTest, TickBeforeConfigurationDoesNothing) {
  int checks = 0;
  Manager().SetUpdateCheck([&](const char*, IUpdaterResponse*, bool, int) { checks++; });
  // Far beyond the five minutes after which a configured manager checks, so the missing
  // configuration is what holds the check back.
  Manager().Tick(kBorn + 1000000);
  EXPECT_EQ(checks, 0);
}

TEST_F(DiskManagerTest, UpdateChecksAfterFiveMinutesThenDailyNeverWhileActive) {
  std::vector<int64_t> checks;
  Manager().SetUpdateCheck([&](const char*, IUpdaterResponse* response, bool download, int skip) {
    EXPECT_EQ(response, manager_.get());
    EXPECT_FALSE(download);
    EXPECT_EQ(skip, 0);
    checks.push_back(now_);
  });
  Manager().SetConfig(NewConfig());
  // Moves the clock and passes the same time to Tick(), so that the two agree wherever the manager
  // looks.
  auto tickAt = [&](int64_t t) {
    now_ = t;
    Manager().Tick(t);
  };
  // The wait has to be exceeded, not just reached: 300 seconds after the start gives no check, 301
  // does. The daily wait works alike, so 86400 seconds after that check nothing happens yet.
  tickAt(kBorn + 300);
  EXPECT_TRUE(checks.empty());
  tickAt(kBorn + 301);
  EXPECT_EQ(checks.size(), 1u);
  tickAt(kBorn + 301 + 86400);
  EXPECT_EQ(checks.size(), 1u);

  std::atomic<bool> busy{true};
  Manager().AddTask(new BusyTask(&busy));
  // Now 86401 seconds have passed and a check is due, but the running task holds it back and keeps
  // the machine from sleeping. The check is not lost: the first tick after the task ends makes it,
  // one second later, and lets the machine sleep again.
  tickAt(kBorn + 301 + 86401);
  EXPECT_EQ(checks.size(), 1u);
  EXPECT_TRUE(KestrelPowerManagement::Instance().SleepPrevented());
  busy = false;
  tickAt(kBorn + 301 + 86402);
  EXPECT_EQ(checks.size(), 2u);
  EXPECT_FALSE(KestrelPowerManagement::Instance().SleepPrevented());
  // The day counts from the check actually made, not from when it was due. That one came at 301 +
  // 86402, so only 86398 seconds have passed here.
  tickAt(kBorn + 301 + 2 * 86400);
  EXPECT_EQ(checks.size(), 2u);
  // The power management object is shared by the whole process, so its state is reset for the
  // tests that follow.
  KestrelPowerManagement::Instance().Reset();
}

// updateCheck = 0 (the package's service.conf): the service checks none, and every
// configuration it hands out says so, so that no monitor starts its updater either.
TEST_F(DiskManagerTest, UpdateChecksSwitchedOffCheckNothingAndSayOff) {
  ScopedKestrelSetting off(KestrelDiskManager::updateCheckSetting, "0");
  int checks = 0;
  Manager().SetUpdateCheck([&](const char*, IUpdaterResponse*, bool, int) { checks++; });
  EXPECT_FALSE(Manager().GetEmptyConfiguration()->enableUpdateCheck.value);
  Manager().SetConfig(NewConfig());
  ASSERT_TRUE(Manager().Config()->enableUpdateCheck.value);  // the configuration's own value stays
  // Only the copy handed out says off. The manager's own configuration keeps the user's choice, as
  // checked one line above.
  EXPECT_FALSE(Manager().GetActiveConfiguration()->enableUpdateCheck.value);
  // Times at which checks would be due if they were switched on: past the five minutes, and then
  // more than a day later.
  for (const int64_t t : {kBorn + 301, kBorn + 301 + 86401}) {
    now_ = t;
    Manager().Tick(t);
  }
  EXPECT_EQ(checks, 0);
}

// The configurations the service hands out say whether its storage requests use HTTPS
// (s3UseHTTPS), which is what the monitor's security texts tell the user.
TEST_F(DiskManagerTest, HandedOutConfigurationsSayWhetherTheStorageIsReachedOverHTTPS) {
  Manager().SetConfig(NewConfig());
  // The manager is configured once and the setting changes afterwards, so useSSL has to be worked
  // out at each call and not remembered from SetConfig().
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.s3UseHTTPS = https;
    KestrelHosts::Set(hosts);
    EXPECT_EQ(Manager().GetEmptyConfiguration()->useSSL.value, https);
    EXPECT_EQ(Manager().GetActiveConfiguration()->useSSL.value, https);
  }
  // The host settings are global, so they are put back for the tests that follow.
  KestrelHosts::Reset();
}

// ---- the upgrade task's calls

TEST_F(DiskManagerTest, UpgradeCallsWhileShuttingDownDoNotDeadlock) {
  Manager().SetConfig(NewConfig());
  // The counter is static and may still hold another test's ID, which would make the check below
  // pass without a call.
  HostCallingTask::addedID = 0;
  Manager().AddTask(new HostCallingTask(&Manager()));
  // Shutdown() has to wait for the task, and the task's thread has to get through AddBucket() and
  // SaveConfig() before it ends. If the manager held a lock those calls need while it waits,
  // neither side could go on, so a mistake here shows as a hanging test, not as a failed check.
  Manager().Shutdown();  // cancels the task, which then calls in
  EXPECT_GT(HostCallingTask::addedID.load(), 0);
  // The file exists although the manager ends up unconfigured, so the task's save was carried out
  // while there was still a configuration to write.
  EXPECT_TRUE(SettingsFileExists(kServiceSettingsFileName, kSettingsLocationMachine));
  EXPECT_FALSE(Manager().IsConfigured());
}

TEST_F(DiskManagerTest, UpgradeCallsWhileIdleRunAtOnce) {
  Manager().SetConfig(NewConfig());
  // Calls in from a second thread, as an upgrade task does, but with no shutdown under way. The
  // disk has to be in the configuration once the call has returned, without a tick or another call
  // to finish the work.
  GuardedThread caller([&] {
    auto disk = std::make_unique<BucketConfig>();
    disk->bucketName.Set("upgraded");
    HostCallingTask::addedID = Manager().AddBucket(std::move(disk));
  });
  caller.join();
  ASSERT_GT(HostCallingTask::addedID.load(), 0);
  EXPECT_NE(Manager().Config()->FindBucket(HostCallingTask::addedID), nullptr);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 1);
}

// ---- per-disk managers on s3rver

class DiskManagerDisksTest : public BucketManagerTest {
 protected:
  // The manager and its disks stop before the base fixture takes down what they work on.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    PingwellClientSingleton::ShutdownIfStarted();
    BucketManagerTest::TearDown();
  }
  // The login handler and the hooks are installed as soon as the manager is built, because
  // Startup() already uses them. The outer hook reaches each per-disk manager and the inner one
  // each disk object that it opens, so they all run on now_; the retry pauses are removed just for
  // KestrelDiskAdvS3 objects.
  KestrelDiskManager& Disks() {
    if (!manager_) {
      manager_ = std::make_unique<KestrelDiskManager>(&events_, nullptr, [this] { return now_.load(); });
      // These disks are the user's own S3 account's: no account service to log in to.
      manager_->SetLoginHandler([this](KestrelDiskManager&, bool) { logins_++; });
      manager_->SetBucketManagerHook([this](BucketManager& disk) {
        disk.SetWallClock([this] { return now_.load(); });
        disk.SetDiskHook([this](KestrelDiskBase& d) {
          if (auto* s3 = dynamic_cast<KestrelDiskAdvS3*>(&d)) WithoutPauses(s3);
          d.SetArchiveClock([this] { return now_.load(); });
        });
      });
    }
    return *manager_;
  }
  // The manager gets a copy of its own, so config_ and settings_ remain the test's. The copy keeps
  // the IDs, which is why config_->bucketID finds the running disk. Changes to config_ have to
  // come before this call to take part.
  std::unique_ptr<GlobalConfig> Copy() { return std::make_unique<GlobalConfig>(settings_->Root(), false); }

  RecordingManagerEvents events_;
  std::unique_ptr<KestrelDiskManager> manager_;
  int logins_ = 0;
};

TEST_F(DiskManagerDisksTest, TwoDisksWithOneNameFailAfterTheStartedOnesStop) {
  // Adds a second disk under the name the fixture's disk already has.
  settings_->AddDisk(config_->bucketName.value.c_str());
  Disks().SetConfig(Copy());
  try {
    Disks().Startup();
    FAIL() << "Startup did not throw";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xDuplicateBucketInConfig);
    EXPECT_EQ(std::string(e.errorDetails.c_str()), "The configuration contains two online disks named " +
                                                       std::string(config_->bucketName.value.c_str()) +
                                                       ". Kestrel Disk Server Edition will consolidate them into one.");
  }
  // A disk that had started before the duplicate was noticed has to be stopped again, and as after
  // a refused login no change is announced.
  EXPECT_EQ(Disks().BucketManagerCount(), 0);
  EXPECT_EQ(Disks().GetManagerState(), msStopped);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 0);
}

TEST_F(DiskManagerDisksTest, UploadLimitChangeKeepsTheDisksRunning) {
  Disks().SetConfig(Copy());
  Disks().Startup();
  const int id = config_->bucketID.value;
  // Kept to compare addresses: the same pointer after Reconfigure() means that the disk was not
  // stopped and built anew.
  BucketManager* before = Disks().FindBucketManager(id);
  ASSERT_NE(before, nullptr);
  events_.Clear();

  auto changed = Disks().GetActiveConfiguration();
  changed->uploadLimit.enableLimit.Set(true);
  changed->uploadLimit.rateLimit.Set(80);
  Disks().Reconfigure(std::move(changed));
  EXPECT_EQ(Disks().FindBucketManager(id), before);
  EXPECT_TRUE(before->IsReady());
  // One unit of rateLimit is 128 bytes, or 1024 bits, so 80 becomes 10240 bytes per second. The
  // download limit was not enabled and stays at 0, which stands for no limit.
  EXPECT_EQ(Disks().Limiters().upload.BytesPerSecond(), 80 * 128);
  EXPECT_EQ(Disks().Limiters().download.BytesPerSecond(), 0);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 1);
  EXPECT_EQ(events_.Count("OnUnmapDrive") + events_.Count("OnMapDrive"), 0);
}

// A mount point set, changed or cleared in a new configuration reaches the monitor: the
// old drive is unmapped and the new one mapped, in that order; other disks are left alone.
TEST_F(DiskManagerDisksTest, AChangedNetworkDriveIsRemappedByReconfigure) {
  Disks().SetConfig(Copy());
  Disks().Startup();
  const int id = config_->bucketID.value;
  struct Step {
    const char* mountPoint;
    std::vector<std::string> calls;
  };
  // The rows build on one another, as each starts from the drive the previous one left. Setting
  // /srv/first a second time must cause no call, and the empty path unmaps the old drive without
  // mapping another.
  const std::vector<Step> steps = {
      {"/srv/first", {"OnMapDrive ,2667,/srv/first,0"}},
      {"/srv/first", {}},
      {"/srv/second", {"OnUnmapDrive /srv/first", "OnMapDrive ,2667,/srv/second,0"}},
      {"", {"OnUnmapDrive /srv/second"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.mountPoint);
    events_.Clear();
    auto changed = Disks().GetActiveConfiguration();
    changed->FindBucket(id)->networkDrive.Enable(GetPlatformType(), step.mountPoint);
    Disks().Reconfigure(std::move(changed));
    std::vector<std::string> calls;
    // The change event comes with each Reconfigure() and says nothing about drives, so it is left
    // out of the comparison.
    for (const RecordingManagerEvents::Call& call : events_.Calls())
      if (call.name != "OnConfigurationChanged") calls.push_back(call.name + " " + call.args);
    EXPECT_EQ(calls, step.calls);
  }
}

TEST_F(DiskManagerDisksTest, ReconfigureDropsJobsAndDisksNoLongerConfigured) {
  auto* job = new BackupJobConfig();
  job->backupJobType.Set(bjSimple);
  // Disabled, so that the job is set up but does not start running during the test.
  job->enabled.Set(false);
  config_->AddBackupJob(job);
  const int jobID = job->backupJobID.value;
  // The process ID in the name keeps parallel runs from sharing a disk on the server.
  BucketConfig& second = settings_->AddDisk(std::string(kDiskBucket) + "/second-" + std::to_string(getpid()));
  const int secondID = second.bucketID.value;
  Disks().SetConfig(Copy());
  Disks().Startup();
  const int id = config_->bucketID.value;
  ASSERT_NE(Disks().FindBucketManager(id)->FindBackupJob(jobID), nullptr);
  events_.Clear();

  auto changed = Disks().GetActiveConfiguration();
  BucketConfig* disk = changed->FindBucket(id);
  BackupJobConfig* gone = disk->FindBackupJob(jobID);
  // Unlink() takes the entry out of the list without destroying it, so the test has to delete it.
  // The same goes for the disk below.
  disk->backupJobs.Unlink(gone);
  delete gone;
  BucketConfig* secondDisk = changed->FindBucket(secondID);
  changed->buckets.Unlink(secondDisk);
  delete secondDisk;
  Disks().Reconfigure(std::move(changed));

  EXPECT_EQ(Disks().FindBucketManager(id)->FindBackupJob(jobID), nullptr);
  EXPECT_EQ(Disks().FindBucketManager(secondID), nullptr);
  EXPECT_EQ(Disks().BucketManagerCount(), 1);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 1);
  // The configuration the job pointed at goes now; the tick must not reach it.
  Disks().Reconfigure(Disks().GetActiveConfiguration());
  Disks().Tick(now_);
}

}  // namespace

namespace {

TEST_F(DiskManagerDisksTest, StartedDisksAreWatchedForRemoteChanges) {
  TempDir folder;
  auto* sync = new BackupDirectoryConfig();
  sync->directoryName.Set(folder.Path().c_str());
  sync->basePath.Set("/synced");
  config_->syncConfig.Append(sync);
  Disks().SetConfig(Copy());
  Disks().Startup();
  EXPECT_EQ(logins_, 1);
  ASSERT_NE(Disks().RemoteChangeMonitor(), nullptr);
  ASSERT_NE(Disks().RemoteChangeProxy(), nullptr);
  // One disk is online, so one is watched. After Reconfigure() the count must be 1 again: 0 would
  // mean the disk was let go and forgotten, 2 that it was added without being let go first.
  EXPECT_EQ(Disks().RemoteChangeMonitor()->WatchedCount(), 1);

  // Reconfigure lets go of every disk and watches each again as it takes its settings.
  Disks().Reconfigure(Disks().GetActiveConfiguration());
  EXPECT_EQ(Disks().RemoteChangeMonitor()->WatchedCount(), 1);

  Disks().RemoveBucket(config_->bucketID.value);
  // Removing the last disk ends its watch but leaves the monitor itself in place; that goes with
  // Shutdown(), after which the pointer is null.
  EXPECT_EQ(Disks().RemoteChangeMonitor()->WatchedCount(), 0);
  EXPECT_EQ(Disks().BucketManagerCount(), 0);

  Disks().Shutdown();
  EXPECT_EQ(Disks().RemoteChangeMonitor(), nullptr);
}

}  // namespace
