// The fan-out sink of a service with two fronts: every notification reaches every
// proxy's queue, the backup file list as a full copy to each.
// kd-test-labels: threads
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "link/events/KDEventFanout.h"
#include "tests/link/events/EventsTestSupport.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

std::string Take(KDServiceProxy& proxy) {
  return std::string(proxy.Events().TakeEvents(KDServiceProxy::kEventsLimit).View());
}

void SendEveryNotification(KestrelDiskManagerEvents& sink, const KDException& e) {
  auto* search = new BackupThreadSearchData();
  search->startTime = 1797366554;  // both calls' lists alike, whatever the clock's second
  search->AddFoundFile("/l/", "/r/", "f & g", 1, 0, 2, kFoundFileOrdinary);
  auto* deleted = new DeletedFileList(1, 2);
  deleted->Add("/r/old", false);
  sink.OnBackupFileList(search, deleted, 1, 2, 3);
  sink.OnConfigurationChanged();
  sink.OnDebugPrint("line");
  sink.OnException(1, e, "d");
  sink.OnClearException(4);
  sink.OnMapDrive("/p", 80, "/m", false);
  sink.OnUnmapDrive("/m");
  sink.OnFileSync("/s", 1, 2);
  sink.OnRefreshSyncFolderIcon("/s");
  sink.OnMoveToTrashOrDelete("/t");
  sink.OnShowConfiguration(0);
}

TEST(EventFanoutTest, EveryReceiverQueuesEveryNotification) {
  SessionService local;
  SessionService relay;
  SessionService alone;
  KDEventFanout fanout;
  fanout.AddReceiver(&local.Proxy());
  fanout.AddReceiver(&relay.Proxy());
  fanout.AddReceiver(&relay.Proxy());
  EXPECT_EQ(fanout.ReceiverCount(), 2u);

  const KDException e = KD_EXCEPTION(xFailed, "e");  // one exception: its time is part of the record
  SendEveryNotification(fanout, e);
  SendEveryNotification(alone.Proxy(), e);
  const std::string expected = Take(alone.Proxy());
  EXPECT_EQ(Take(local.Proxy()), expected);
  EXPECT_EQ(Take(relay.Proxy()), expected);
  EXPECT_NE(expected.find("f &amp; g"), std::string::npos) << "the copy carries the list";
  EXPECT_NE(expected.find("/r/old"), std::string::npos);

  fanout.RemoveReceiver(&local.Proxy());
  fanout.OnDebugPrint("after");
  EXPECT_EQ(Take(local.Proxy()), "");
  EXPECT_EQ(Take(relay.Proxy()), "<event type=\"debugPrint\">after</event>");

  fanout.RemoveReceiver(&relay.Proxy());
  fanout.OnBackupFileList(new BackupThreadSearchData(), new DeletedFileList(), 0, 0, 0);  // deleted, not leaked
}

TEST(EventFanoutTest, ReceiversComeAndGoWhileNotificationsRun) {
  SessionService a;
  SessionService b;
  KDEventFanout fanout;
  fanout.AddReceiver(&a.Proxy());
  std::atomic<bool> stop{false};
  constexpr int kSenders = 4;
  std::atomic<int64_t> sent[kSenders] = {};  // notifications each sender has finished
  std::vector<GuardedThread> senders;
  for (int t = 0; t < kSenders; t++)
    senders.emplace_back([&, t] {
      while (!stop.load()) {
        fanout.OnFileSync("/x", 1, 1);
        sent[t]++;
      }
    });
  for (int i = 0; i < 200; i++) {
    fanout.AddReceiver(&b.Proxy());
    fanout.RemoveReceiver(&b.Proxy());
  }
  const size_t queued = b.Proxy().Events().QueuedCount();
  // Every sender has then run a whole notification begun after the removal (on a loaded
  // machine the senders may not have run yet): none reached b.
  int64_t before[kSenders];
  for (int t = 0; t < kSenders; t++) before[t] = sent[t].load();
  EXPECT_TRUE(Eventually([&] {
    for (int t = 0; t < kSenders; t++)
      if (sent[t].load() < before[t] + 2) return false;
    return true;
  }));
  EXPECT_EQ(b.Proxy().Events().QueuedCount(), queued) << "nothing reaches a removed receiver";
  EXPECT_GT(a.Proxy().Events().QueuedCount(), 0u);
  stop.store(true);
  for (GuardedThread& s : senders) s.join();
}

// A receiver that notifies again from inside a notification, and one that holds a call
// until told.
class Echo : public EventLine {
 public:
  KDEventFanout* fanout = nullptr;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  void OnConfigurationChanged() override {
    EventLine::OnConfigurationChanged();
    fanout->OnDebugPrint("again");
  }
  void OnFileSync(const CStr& path, int fse, int fso) override {
    inside.store(true);
    while (!release.load()) std::this_thread::yield();
    EventLine::OnFileSync(path, fse, fso);
  }
};

TEST(EventFanoutTest, AReceiverMayNotifyAgainAndRemovalWaitsForTheCallsRunning) {
  KDEventFanout fanout;
  Echo echo;
  echo.fanout = &fanout;
  fanout.AddReceiver(&echo);
  fanout.OnConfigurationChanged();
  EXPECT_EQ(echo.Lines(), (std::vector<std::string>{"configurationChanged", "debugPrint again"}));

  GuardedThread held([&] { fanout.OnFileSync("/held", 1, 1); });
  ASSERT_TRUE(Eventually([&] { return echo.inside.load(); }));
  std::atomic<bool> removed{false};
  GuardedThread remover([&] {
    fanout.RemoveReceiver(&echo);
    removed.store(true);
  });
  ASSERT_TRUE(Eventually([&] { return fanout.WaitingChanges() == 1; }));
  EXPECT_EQ(fanout.ReceiverCount(), 0u);
  fanout.OnDebugPrint("not for echo");  // a later notification runs and is not waited for
  EXPECT_EQ(fanout.WaitingChanges(), 1);
  EXPECT_FALSE(removed.load()) << "the held call still runs";
  echo.release.store(true);
  held.join();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(echo.Lines().back(), "fileSync /held|1|1");
}

}  // namespace
