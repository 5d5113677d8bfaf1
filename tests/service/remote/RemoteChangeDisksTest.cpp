// Change notices between two computers that use one online disk: two per-disk managers on
// s3rver, each with its own settings, caches, notice proxy and (on the receiving side)
// remote change monitor, the notices going through the notification stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "net/http/KestrelHosts.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/remote/BucketFileChangesProxy.h"
#include "service/remote/CloudSyncFsEventsMonitor.h"
#include "service/remote/RemoteChangeQueue.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/support/PingwellStandin.h"
#include "tests/support/TempDir.h"

namespace {

using Words = std::vector<std::string>;
constexpr const char* kClientKey = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// One computer's disk manager, as far as remote changes go: its disks, its queue and its
// two sources, wired as the disk manager wires them.
class Computer : public IRemoteChangeHost {
 public:
  Computer() {
    monitor.AddObserver(&queue, 0);
    proxy.SetSubscriber([](IPingwellObserver*, const CStr&, bool) {});  // the test delivers
  }
  ~Computer() override { monitor.RemoveObserver(&queue); }
  void Watch(BucketManager& bucket) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    disks.push_back(&bucket);
    monitor.WatchBucket(&bucket);
    proxy.WatchBucket(&bucket);
  }
  void Unwatch(BucketManager& bucket) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    monitor.UnwatchBucket(&bucket);
    proxy.UnwatchBucket(&bucket);
    disks.clear();
  }
  void Tick() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    queue.Drain(*this);
  }
  BucketManager* FindBucketManager(int bucketID) override {
    for (BucketManager* disk : disks)
      if (disk->Config()->bucketID.value == bucketID) return disk;
    return nullptr;
  }
  void ForEachBucketManager(const std::function<void(BucketManager&)>& visit) override {
    for (BucketManager* disk : disks) visit(*disk);
  }

  std::recursive_mutex mutex;
  std::vector<BucketManager*> disks;  // guarded by mutex
  RemoteChangeQueue queue;
  CloudSyncFsEventsMonitor monitor{nullptr};
  BucketFileChangesProxy proxy{&queue};
};

class RemoteChangeDisksTest : public BucketManagerTest {
 protected:
  static void SetUpTestSuite() {
    BucketManagerTest::SetUpTestSuite();
    ca_ = std::make_unique<TestCA>();
    pingwell_ = std::make_unique<PingwellStandin>(*ca_, kClientKey, 300);
  }
  static void TearDownTestSuite() {
    pingwell_.reset();
    ca_.reset();
    BucketManagerTest::TearDownTestSuite();
  }
  void SetUp() override {
    BucketManagerTest::SetUp();
    pingwell_->Clear();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.notificationHost = pingwell_->Host().c_str();
    hosts.extraCABundle = ca_->CAFile().c_str();
    KestrelHosts::Set(hosts);
    notificationClientKeySetting.Set(kClientKey);
    PingwellClientSingleton::ResetGlobal();
    PingwellClientSingleton::Global().SetBroadcastSleeper([](int) {});
  }
  void TearDown() override {
    PingwellClientSingleton::Shutdown();
    notificationClientKeySetting.Reset();
    BucketManagerTest::TearDown();
  }
  static BackupDirectoryConfig& AddSyncFolder(BucketConfig& disk, const std::string& local, const char* basePath) {
    std::filesystem::create_directories(local);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.value = local.c_str();
    folder->basePath.value = basePath;
    disk.syncConfig.Append(folder);
    return *folder;
  }
  static Words Queued(BucketManager& bucket) {
    Words words;
    bucket.Sync()->ForEachQueued([&](const QueuedSyncOperation& operation) {
      const SyncFileSystemEvent* e = operation.Event();
      words.push_back(std::string(operation.Folder().directoryName.value.c_str()) + "|" +
                      (e ? std::string(e->localPath.c_str()) + (e->rescan ? "|rescan" : "|-") : "full"));
    });
    return words;
  }

  static inline std::unique_ptr<TestCA> ca_;
  static inline std::unique_ptr<PingwellStandin> pingwell_;
  TempDir local_{"kdremote"};
};

TEST_F(RemoteChangeDisksTest, AFolderFlushedOnOneIsSyncedOnTheOther) {
  // This computer: the fixture's disk. The other: its own settings and caches, the same
  // online disk with the same access key.
  AddSyncFolder(*config_, local_.Path() + "/here/Docs", "/Docs");
  BucketManager& here = Start();
  TestSettings otherSettings;
  BucketConfig& otherConfig = otherSettings.AddDisk(config_->bucketName.value.c_str());
  otherConfig.bucketID.value = config_->bucketID.value + 5;  // ids are each computer's own
  const std::string otherDocs = local_.Path() + "/there/Docs";
  AddSyncFolder(otherConfig, otherDocs, "/Docs/");
  BucketManager there(&otherConfig, &owner_);
  there.Initialize(false, &log_, &limiters_, nullptr, nullptr);
  const CStr channel = BucketManager::GetFileChangeChannel(*config_);
  ASSERT_EQ(channel, BucketManager::GetFileChangeChannel(otherConfig));

  Computer first;
  Computer second;
  first.Watch(here);
  second.Watch(there);
  // The other computer's sync loop would run (and so take) queued operations on a slow
  // machine; only what reaches its queue matters here.
  there.Sync()->AsyncThread::Stop();
  const Words before = Queued(there);

  // A flush on this computer: its notice on the disk's channel, exactly.
  KestrelStringArray flushed;
  flushed.Add("/Docs/sub");
  flushed.Add("/~VersionArchive/Docs/sub");
  first.proxy.OnDirectoriesChanged(config_->bucketID.value, std::make_unique<KestrelStringArray>(flushed));
  const std::string notice = "<paths channel='" + std::string(channel.c_str()) + "'><path>/Docs/sub</path></paths>";
  const std::string messages = pingwell_->MessagesJSON(channel.c_str());
  EXPECT_NE(messages.find("\"message\": \"" + notice + "\""), std::string::npos) << messages;

  // Delivered on the other computer: the folder's cached listing goes and its sync manager
  // queues a rescan of the local folder.
  second.proxy.OnPingwellEvent(notice.c_str(), channel);
  second.Tick();  // posts the change; the monitor queues the sync event
  second.Tick();  // hands it to the sync manager
  Words expected = before;
  expected.push_back(otherDocs + "|" + otherDocs + "/sub|rescan");
  EXPECT_EQ(Queued(there), expected);

  // Only archived versions flushed: the notice has no path element and posts nothing.
  KestrelStringArray archived;
  archived.Add("/~VersionArchive/Docs");
  first.proxy.OnDirectoriesChanged(config_->bucketID.value, std::make_unique<KestrelStringArray>(archived));
  const std::string empty = "<paths channel='" + std::string(channel.c_str()) + "'></paths>";
  EXPECT_NE(pingwell_->MessagesJSON(channel.c_str()).find(empty), std::string::npos);
  // (A local change event of the folders made above may still arrive late on a loaded
  // machine: only what the notice adds counts.)
  const size_t pending = second.queue.Pending();
  second.proxy.OnPingwellEvent(empty.c_str(), channel);
  EXPECT_EQ(second.queue.Pending(), pending);
  second.Tick();
  EXPECT_EQ(Queued(there), expected);

  // Back online after a failed check: every sync folder of every disk is synced in full.
  second.queue.QueueCancelSyncs();
  second.queue.QueueResyncAll();
  second.Tick();
  expected.push_back(otherDocs + "|full");
  EXPECT_EQ(Queued(there), expected);

  first.Unwatch(here);
  second.Unwatch(there);
  there.Shutdown();
}

}  // namespace
