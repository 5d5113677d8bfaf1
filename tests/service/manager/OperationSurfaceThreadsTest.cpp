// kd-test-labels: threads
// The queries of the operation surface that take no manager mutex answer while another
// thread holds it (a long reconfiguration, a tick): the online checks, the platform and
// local-folder queries, the sub-account answers and the configuration state, which stays
// readable while configurations come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingManagerEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

class SurfaceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { check_.Use(); }
  void TearDown() override {
    // The manager goes down before the global online check is reset. After the second test this is
    // one more Shutdown on a manager that its last pass already shut down, so a repeated call has
    // to be harmless.
    manager_.Shutdown();
    KestrelOnlineCheck::ResetGlobal();
  }

  TestRoot root_;
  OnlineCheckStandin check_;
  RecordingManagerEvents events_;
  KestrelDiskManager manager_{&events_, nullptr};
};

TEST_F(SurfaceLockTest, QueriesWithoutLockAnswerWhileAnotherThreadHoldsTheManagerMutex) {
  auto config = std::make_unique<GlobalConfig>();
  config->cacheDirectory.Set((root_.Path() + "/cache/").c_str());
  manager_.SetConfig(std::move(config));
  TempDir local;
  // Only a name at this point: the CreateLocalDirectory query is what creates it.
  const std::string made = local.Path() + "/made";

  struct Query {
    const char* name;
    std::function<void(IKDManager&)> call;
  };
  // Results are dropped, because only the return of a call counts. The names serve the failure
  // message. Some lambdas refer to local and made, and the threads below refer to the table's
  // entries, so all of these must outlive the last answer.
  const Query queries[] = {
      {"CopyLastOnlineException", [](IKDManager& m) { m.CopyLastOnlineException(); }},
      {"GetEmptyConfiguration", [](IKDManager& m) { m.GetEmptyConfiguration(); }},
      {"GetManagerState", [](IKDManager& m) { m.GetManagerState(); }},
      {"IsConfigured", [](IKDManager& m) { m.IsConfigured(); }},
      {"GetPlatform", [](IKDManager& m) { m.GetPlatform(); }},
      {"GetWindowsVersion", [](IKDManager& m) { m.GetWindowsVersion(); }},
      {"GetMacVersion", [](IKDManager& m) { m.GetMacVersion(); }},
      {"GetAvailableDrives", [](IKDManager& m) { m.GetAvailableDrives(); }},
      {"NetAddConnection", [](IKDManager& m) { m.NetAddConnection("//server/share", "user", "password"); }},
      {"NetCancelConnection", [](IKDManager& m) { m.NetCancelConnection("//server/share"); }},
      {"ImpersonateNetworkUser", [](IKDManager& m) { m.ImpersonateNetworkUser("user", "password"); }},
      {"RevertNetworkUserToSelf", [](IKDManager& m) { m.RevertNetworkUserToSelf(); }},
      {"DirectoryExistsUTF8", [&](IKDManager& m) { m.DirectoryExistsUTF8(local.Path().c_str()); }},
      {"IsDirectoryWriteableUTF8", [&](IKDManager& m) { m.IsDirectoryWriteableUTF8(local.Path().c_str()); }},
      {"HasBackupPrivilege", [](IKDManager& m) { m.HasBackupPrivilege(); }},
      {"GetLocalDirectoryListing", [&](IKDManager& m) { m.GetLocalDirectoryListing(local.Path().c_str(), true); }},
      {"CreateLocalDirectory", [&](IKDManager& m) { m.CreateLocalDirectory(made.c_str()); }},
      {"RunSingleOnlineCheck", [](IKDManager& m) { m.RunSingleOnlineCheck("", nullptr); }},
      {"IsOnline", [](IKDManager& m) { m.IsOnline(false, nullptr); }},
      {"UpdateSubAccount", [](IKDManager& m) { m.UpdateSubAccount("secret"); }},
      {"IsSubAccountPasswordUpdatable", [](IKDManager& m) { m.IsSubAccountPasswordUpdatable(); }},
  };

  // A two-way handshake: held tells the test that the mutex is taken, release tells the holder to
  // give it back.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // Lock and Unlock stay on this one thread, since a mutex must be released by the thread that
  // took it.
  GuardedThread holder([&] {
    manager_.Lock();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    manager_.Unlock();
  });
  // Without this wait a query could finish before the mutex is taken and pass without proving
  // anything.
  ASSERT_TRUE(Eventually([&] { return held.load(); }));

  // The async launch policy gives each query a thread of its own, so one that blocks can't keep
  // the others from answering.
  std::vector<std::future<void>> answers;
  for (const Query& q : queries)
    answers.push_back(std::async(std::launch::async, [&manager = manager_, &q] {
      try {
        q.call(manager);
      } catch (const KDException&) {
        // the network-share operations refuse; answering is what counts here
      }
    }));
  // One deadline is shared by all the waits: if all 21 queries blocked, the test would still give
  // up after 20 seconds and not after 21 times 20.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> blocked;
  // Futures were added in table order, so index i names the query that future i belongs to.
  for (size_t i = 0; i < answers.size(); i++)
    if (answers[i].wait_until(deadline) != std::future_status::ready) blocked.push_back(queries[i].name);
  // The mutex must be released before the answers are awaited: a query stuck on it could never
  // finish, and the waits below would hang instead of reporting its name.
  release = true;
  holder.join();
  for (auto& answer : answers) answer.wait();
  EXPECT_TRUE(blocked.empty()) << "waited for the manager mutex: " << ::testing::PrintToString(blocked);
}

// The configuration state is read without the mutex while a tick's re-login or a link
// call installs and drops configurations (a data race ThreadSanitizer reports).
TEST_F(SurfaceLockTest, ConfigurationStateAnswersWhileConfigurationsComeAndGo) {
  std::atomic<bool> stop{false};
  GuardedThread reader([&] {
    // The two reads are separate and a configuration may come or go between them, so they are not
    // checked against each other. Only the state has to be one of the two values; configured is
    // just printed.
    while (!stop) {
      const bool configured = manager_.IsConfigured();
      const int state = manager_.GetManagerState();
      EXPECT_TRUE(state == msUnconfigured || state == msStopped) << state << configured;
    }
  });
  // Only this thread installs and drops configurations, so its own two checks have fixed answers
  // in each pass, whatever the reader does. SetConfig takes the configuration over, hence a new
  // one each time.
  for (int i = 0; i < 50; i++) {
    auto config = std::make_unique<GlobalConfig>();
    config->cacheDirectory.Set((root_.Path() + "/cache/").c_str());
    manager_.SetConfig(std::move(config));
    EXPECT_TRUE(manager_.IsConfigured());
    manager_.Shutdown();
    EXPECT_FALSE(manager_.IsConfigured());
  }
  // Must precede the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

}  // namespace
