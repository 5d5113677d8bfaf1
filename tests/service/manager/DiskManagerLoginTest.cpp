// The disk manager's login at start-up and its periodic re-login, against the
// account-service stand-in.
#include <gtest/gtest.h>

#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/service/login/LoginTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingManagerEvents.h"
#include "tests/support/TestRoot.h"

namespace {

class DiskManagerLoginTest : public AccountLoginTest {
 protected:
  void SetUp() override {
    AccountLoginTest::SetUp();
    // The request signer's options come from the online-check host.
    static HttpStandin check;
    UseOnlineCheckHost(check.BaseURL());
    manager_ = std::make_unique<KestrelDiskManager>(&events_, nullptr, [this] { return now_; });
    manager_->SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
    manager_->SetConfig(LoginConfig());
  }
  void TearDown() override {
    manager_->Shutdown();
    manager_.reset();
    PingwellClientSingleton::ShutdownIfStarted();
    AccountLoginTest::TearDown();
  }

  TestRoot root_;  // the manager saves its settings file
  RecordingManagerEvents events_;
  std::unique_ptr<KestrelDiskManager> manager_;
};

TEST_F(DiskManagerLoginTest, StartupLogsInAndKeepsTheTicket) {
  manager_->Startup();
  EXPECT_EQ(manager_->GetManagerState(), msStarted);
  ASSERT_FALSE(Seen().empty());  // the login, then the managed disks' list
  EXPECT_FALSE(manager_->Config()->loginTicket.value.IsEmpty());
  EXPECT_EQ(manager_->Account().NextLoginTime(), now_ + AccountLogin::kReloginSeconds);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 1);
}

TEST_F(DiskManagerLoginTest, RefusedStartupLoginLeavesTheManagerStopped) {
  // Startup() passes the refusal on as an exception, but the configuration stays: the manager is
  // stopped, not unconfigured, unlike after a refused re-login.
  AccountService().Script(Replies({{403, "<Error><Code>LoginFailed</Code></Error>"}}));
  EXPECT_THROW(manager_->Startup(), KDException);
  EXPECT_EQ(manager_->GetManagerState(), msStopped);
  EXPECT_TRUE(manager_->IsConfigured());
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 0);
}

TEST_F(DiskManagerLoginTest, RefusedReloginUnconfiguresWithOneException) {
  manager_->Startup();
  // One second past the due time, so that the tick logs in again, now with the password changed
  // below.
  now_ = manager_->Account().NextLoginTime() + 1;
  manager_->Config()->loginAccount.password.Set("changed elsewhere");
  manager_->Tick(now_);

  EXPECT_FALSE(manager_->IsConfigured());
  EXPECT_EQ(manager_->GetManagerState(), msStopped);
  const auto reports = events_.Log().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, 2);
  EXPECT_EQ(reports[0].message, AccountLogin::kLoginInvalidText);
}

}  // namespace
