// kd-test-labels: threads
// Disks removed while disk changes, notices and connectivity passes keep arriving: the
// sources only queue, the disk manager's tick carries the work out under its mutex, and
// nothing touches a freed per-disk manager.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/BackupDirectoryConfig.h"
#include "config/BucketConfig.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/bucket/BucketManager.h"
#include "service/remote/BucketFileChangesProxy.h"
#include "service/remote/CloudSyncFsEventsMonitor.h"
#include "service/remote/RemoteChangeQueue.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/TestRoot.h"

namespace {

// One configured disk: its settings and its (never started) per-disk manager.
struct Disk : ISyncBucket {
  explicit Disk(int id) : bucket(&config, nullptr) {
    config.bucketID.value = id;
    config.bucketName.value = ("kd2-race-" + std::to_string(id)).c_str();
    config.accessKey.value = "AKEY";
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.value = "/home/u/Docs";
    folder->basePath.value = "/Docs";
    config.syncConfig.Append(folder);
  }
  BucketConfig* GetBucketConfig() override { return &config; }
  BucketConfig config;
  BucketManager bucket;
};

// The smallest disk manager: a list of disks under a recursive manager mutex.
class RaceHost : public IRemoteChangeHost {
 public:
  BucketManager* FindBucketManager(int bucketID) override {
    auto it = disks.find(bucketID);
    return it == disks.end() ? nullptr : &it->second->bucket;
  }
  void ForEachBucketManager(const std::function<void(BucketManager&)>& visit) override {
    for (auto& [id, disk] : disks) visit(disk->bucket);
  }
  std::recursive_mutex managerMutex;
  std::map<int, std::unique_ptr<Disk>> disks;  // guarded by managerMutex
};

TEST(RemoteChangeThreadsTest, AThousandRemovalsRaceDiskChangesNoticesAndConnectivityPasses) {
  TestRoot root;
  HttpStandin check;
  check.SetCheckAnswer("DOWN", 500);  // offline: every pass queues the cancelling of every sync
  UseOnlineCheckHost(check.BaseURL());
  SetDebugLevel(2);  // the work for removed disks is logged at level 3

  RaceHost host;
  RemoteChangeQueue queue;
  CloudSyncFsEventsMonitor monitor(nullptr);
  monitor.AddObserver(&queue, 0);
  KestrelOnlineCheck online;
  std::atomic<bool> done{false};
  {
    BucketFileChangesProxy proxy(&queue, &online);
    proxy.SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    proxy.SetSubscriber([](IPingwellObserver*, const CStr&, bool) {});

    std::atomic<int> latest{0};
    std::atomic<int> changes{0};
    std::atomic<int> notices{0};
    GuardedThread changer([&] {
      while (!done.load()) {
        auto change =
            std::make_unique<FileChangeEvent>("/Docs/a.txt", kChangeKindFile, kChangeChanged, kChangeSourceLocal);
        monitor.OnFileChangeEvent(latest.load(), std::move(change));
        changes++;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    GuardedThread notifier([&] {
      while (!done.load()) {
        BucketConfig config;
        config.bucketName.value = ("kd2-race-" + std::to_string(latest.load())).c_str();
        config.accessKey.value = "AKEY";
        proxy.OnPingwellEvent("<paths><path>/Docs</path><path>/Docs/sub</path></paths>",
                              BucketManager::GetFileChangeChannel(config));
        notices++;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    GuardedThread ticker([&] {
      while (!done.load()) {
        {
          std::lock_guard<std::recursive_mutex> lock(host.managerMutex);
          queue.Drain(host);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });

    // The racers are under way before the removals start: on two CPUs a thread may
    // otherwise first run once they are over.
    EXPECT_TRUE(Eventually([&] { return changes.load() > 0 && notices.load() > 0; }));
    for (int id = 1; id <= 1000; id++) {
      auto disk = std::make_unique<Disk>(id);
      Disk* added = disk.get();
      {
        std::lock_guard<std::recursive_mutex> lock(host.managerMutex);
        host.disks[id] = std::move(disk);
        monitor.WatchBucket(static_cast<ISyncBucket*>(added));
        proxy.WatchBucket(&added->bucket);
      }
      latest = id;
      std::this_thread::yield();
      std::lock_guard<std::recursive_mutex> lock(host.managerMutex);
      monitor.UnwatchBucket(static_cast<ISyncBucket*>(added));
      proxy.UnwatchBucket(&added->bucket);
      host.disks.erase(id);
    }
    done = true;
    changer.join();
    notifier.join();
    ticker.join();
    EXPECT_GT(changes.load(), 0);
    EXPECT_GT(notices.load(), 0);
    EXPECT_TRUE(proxy.IsOffline());
  }
  monitor.RemoveObserver(&queue);
  std::lock_guard<std::recursive_mutex> lock(host.managerMutex);
  queue.Drain(host);
  EXPECT_EQ(queue.Pending(), 0u);
  SetDebugLevel(3);
}

}  // namespace
