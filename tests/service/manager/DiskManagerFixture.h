// A disk manager for tests on the per-disk fixture's disk of s3rver: the account service
// is the stand-in and logged in, the manager's clocks are the test's, and it neither logs
// in, checks for updates nor pauses between retries. Header-only, for the tests of this
// folder.
#pragma once

#include <functional>
#include <memory>

#include "disk/format20/KestrelDiskAdvS3.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/KDWebServices.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/logs/KestrelLogger.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/service/login/LoginTestSupport.h"
#include "tests/support/RecordingManagerEvents.h"

// No login (the disk is the user's own S3 account's: no account service to log in to),
// no update checks, and every per-disk manager and format object on clock without retry
// pauses. Also for the managers of other processes of a test.
inline void UseManagerTestSeams(KestrelDiskManager& manager, const std::function<int64_t()>& clock) {
  manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
  manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
  manager.SetBucketManagerHook([clock](BucketManager& disk) {
    disk.SetWallClock(clock);
    disk.SetDiskHook([clock](KestrelDiskBase& d) {
      if (auto* s3 = dynamic_cast<KestrelDiskAdvS3*>(&d)) WithoutPauses(s3);
      d.SetArchiveClock(clock);
    });
  });
}

class DiskManagerFixture : public BucketManagerTest {
 protected:
  void SetUp() override {
    BucketManagerTest::SetUp();
    KestrelOnlineCheck::ResetGlobal();
    settings_->Root().logDuration.Set(KestrelLogger::kKeepForever);
    AccountService().Clear();
    TrustTestCA();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = AccountService().Host().c_str();
    KestrelHosts::Set(hosts);
    KDWebServices::SetRetryPause([](int) {});
    settings_->Root().loginTicket.Set(kLoginTicket);
  }
  // Subclasses shut their managers down first.
  void TearDown() override {
    KDWebServices::SetRetryPause(nullptr);
    PingwellClientSingleton::ShutdownIfStarted();
    KestrelOnlineCheck::ResetGlobal();
    BucketManagerTest::TearDown();
  }

  std::unique_ptr<KestrelDiskManager> NewDiskManager() {
    auto manager = std::make_unique<KestrelDiskManager>(&events_, nullptr, [this] { return now_.load(); });
    UseManagerTestSeams(*manager, [this] { return now_.load(); });
    return manager;
  }

  RecordingManagerEvents events_;
};
