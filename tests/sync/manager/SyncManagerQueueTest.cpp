// The sync manager's queue: how events become folder operations and coalesce, how a run
// drops what it made redundant, and what enabling, disabling and cancelling do. The runs
// are recorded, not carried out; the loop's waits go through a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "net/http/KestrelOnlineCheck.h"
#include "sync/state/SyncDB.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SteppingClock.h"
#include "tests/sync/manager/SyncManagerTestSupport.h"

using Words = std::vector<std::string>;

namespace {

// One input of a queue case: an event, or a full sync of every folder.
struct Input {
  int fse = fseFolder;
  int type = kChangeChanged;
  std::string path;  // "" for a full sync
  std::string destination;
  int side = kSyncSideLocal;
  int repeat = 1;
};

struct QueueCase {
  const char* name;
  std::vector<Input> inputs;
  Words queued;
};

Input Full() { return Input{}; }
Input Ev(int fse, int type, const std::string& path, const std::string& destination = "", int side = kSyncSideLocal) {
  Input input;
  input.fse = fse;
  input.type = type;
  input.path = path;
  input.destination = destination;
  input.side = side;
  return input;
}
Input Folder(const std::string& path, int repeat = 1) {
  Input input = Ev(fseFolder, kChangeChanged, path);
  input.repeat = repeat;
  return input;
}

const QueueCase kQueueCases[] = {
    {"TenEqualEventsLeaveOne", {Folder("A/sub", 10)}, {"A|A/sub=/Sync/sub"}},
    {"ABAThenBLeavesAB",
     {Folder("A/x"), Folder("A/y"), Folder("A/x"), Folder("A/y")},
     {"A|A/x=/Sync/x", "A|A/y=/Sync/y"}},
    {"ABAThenALeavesABA",
     {Folder("A/x"), Folder("A/y"), Folder("A/x"), Folder("A/x")},
     {"A|A/x=/Sync/x", "A|A/y=/Sync/y", "A|A/x=/Sync/x"}},
    {"AFileEventQueuesItsParentFolder", {Ev(fseFile, kChangeCreated, "A/sub/f.txt")}, {"A|A/sub=/Sync/sub"}},
    {"AFileInTheRootQueuesTheRoot", {Ev(fseFile, kChangeDeleted, "A/f.txt")}, {"A|A=/Sync"}},
    {"AnEventForTheRootQueuesTheRoot", {Ev(fseFolder, kChangeCreated, "A")}, {"A|A=/Sync"}},
    {"AMoveAcrossFoldersQueuesBoth",
     {Ev(fseFile, kChangeMoved, "A/x/f.txt", "A/y/f.txt")},
     {"A|A/x=/Sync/x", "A|A/y=/Sync/y"}},
    {"AMoveWithinOneFolderQueuesOne", {Ev(fseFile, kChangeMoved, "A/x/f.txt", "A/x/g.txt")}, {"A|A/x=/Sync/x"}},
    {"ARemoteMoveAcrossFoldersQueuesBoth",
     {Ev(fseFile, kChangeMoved, "B/x/f.txt", "B/y/f.txt", kSyncSideRemote)},
     {"B|B/x=/Sync2/x", "B|B/y=/Sync2/y"}},
    {"AMoveOutOfTheSyncFolderQueuesOnlyTheSource",
     {Ev(fseFile, kChangeMoved, "A/x/f.txt", "A2/f.txt")},
     {"A|A/x=/Sync/x"}},
    {"EventsOfTwoSidesStayApart",
     {Folder("A/x"), Ev(fseFolder, kChangeChanged, "A/x", "", kSyncSideRemote)},
     {"A|A/x=/Sync/x", "A|A/x=/Sync/x"}},
    {"FullSyncsNeverCoalesce", {Full(), Full()}, {"A|full", "B|full", "A|full", "B|full"}},
    {"AnEventAfterAFullSyncIsQueued", {Full(), Folder("B")}, {"A|full", "B|full", "B|B=/Sync2"}},
    // "/Sync" as a setting without its trailing '/' holds "/Sync/x", not "/Sync2/x".
    {"AnEventOfSync2GoesToSync2", {Ev(fseFolder, kChangeChanged, "B/x", "", kSyncSideRemote)}, {"B|B/x=/Sync2/x"}},
};

}  // namespace

class SyncManagerQueueTest : public SyncManagerTest {};

TEST_P(SyncManagerQueueTest, QueueCases) {
  MakeManager();
  manager_->DisableSync();  // each case's operations are discarded unrun afterwards
  for (const QueueCase& c : kQueueCases) {
    SCOPED_TRACE(c.name);
    for (const Input& input : c.inputs) {
      for (int i = 0; i < input.repeat; i++) {
        if (input.path.empty())
          manager_->QueueFullSync(false);
        else
          manager_->Notify(0, Event(input.fse, input.type, input.path, input.side, input.destination));
      }
    }
    EXPECT_EQ(manager_->Queued(), c.queued);
    while (manager_->QueuedCount() > 0) manager_->RunNext();
  }
  EXPECT_TRUE(manager_->Runs().empty());
}

TEST_P(SyncManagerQueueTest, AnEventOutsideEverySyncFolderIsDropped) {
  MakeManager();
  auto event = std::make_unique<SyncFileSystemEvent>();
  event->localPath = "/elsewhere/x";
  event->remotePath = "/Other/x";
  manager_->Notify(0, std::move(event));
  EXPECT_EQ(manager_->QueuedCount(), 0);
}

// When a disk goes, every one of its sync folders loses its state database and side files.
TEST_P(SyncManagerQueueTest, ResetBucketSyncFoldersDeletesTheDatabaseOfEveryFolder) {
  MakeManager();
  for (const char* folder : {"A", "B"}) {
    const std::string database = LocalRoot(folder) + "/" + SyncDB::kFileName;
    {
      SyncDB db;
      db.Open(database.c_str());
      db.Close();
    }
    for (const char* suffix : {"-journal", "-shm", "-wal"}) WriteWholeFile(database + suffix, "side");
  }
  WriteWholeFile(LocalRoot("A") + "/user.txt", "kept");
  SyncManager::ResetBucketSyncFolders(*config_);
  EXPECT_EQ(FolderEntryNames(LocalRoot("A")), Words{"user.txt"});
  EXPECT_EQ(FolderEntryNames(LocalRoot("B")), Words{});
}

// After a run that left nothing pending and was not cancelled, the manager pauses 1 s and
// drops every queued operation with the run's event (the changes the run itself made).
TEST_P(SyncManagerQueueTest, AfterARunEqualQueuedEventsGoAfterTheOneSecondPause) {
  struct RunCase {
    const char* name;
    int pending;
    bool cancel;
    Words queued;
    int64_t pauseMs;
  };
  const RunCase cases[] = {
      {"Clean", 0, false, {"A|A/y=/Sync/y"}, 1000},
      {"ActionsPending", 2, false, {"A|A/y=/Sync/y", "A|A/x=/Sync/x"}, 0},
      {"Cancelled", 0, true, {"A|A/y=/Sync/y", "A|A/x=/Sync/x"}, 0},
  };
  MakeManager();
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager();
    SteppingClock clock;
    manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/x"));
    manager_->onRun = [&](QueuedSyncOperation& operation) {
      // Arriving while the run works: an event of another folder, then the run's own.
      manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/y"));
      manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/x"));
      operation.SetPendingActions(c.pending);
      if (c.cancel) manager_->Cancel();
    };
    manager_->RunNext();
    EXPECT_EQ(manager_->Runs(), Words{"A|A/x=/Sync/x"});
    EXPECT_EQ(manager_->Queued(), c.queued);
    EXPECT_EQ(clock.Elapsed(), c.pauseMs);
  }
}

TEST_P(SyncManagerQueueTest, AFullSyncRunPausesButDropsNothing) {
  MakeManager();
  SteppingClock clock;
  manager_->QueueFullSync(false);
  manager_->QueueFullSync(false);
  manager_->RunNext();
  EXPECT_EQ(clock.Elapsed(), SyncManager::kAfterRunPauseMs);
  EXPECT_EQ(manager_->Runs(), Words{"A|full"});
  EXPECT_EQ(manager_->Queued(), (Words{"B|full", "A|full", "B|full"}));
}

TEST_P(SyncManagerQueueTest, DisableSyncDrainsOneOperationPerPass) {
  MakeManager();
  SteppingClock clock;
  manager_->QueueFullSync(false);
  manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/x"));
  manager_->DisableSync();
  EXPECT_FALSE(manager_->IsEnabled());
  for (int left : {2, 1, 0}) {
    manager_->RunNext();
    EXPECT_EQ(manager_->QueuedCount(), left);
  }
  EXPECT_TRUE(manager_->Runs().empty());
}

TEST_P(SyncManagerQueueTest, DisableSyncCancelsTheRunningJob) {
  MakeManager();
  SteppingClock clock;
  manager_->QueueFullSync(false);
  bool cancelled = false;
  bool aborted = false;
  manager_->onRun = [&](QueuedSyncOperation& operation) {
    manager_->DisableSync();
    cancelled = operation.IsCancelled();
    aborted = manager_->AbortFlag().load();
  };
  manager_->RunNext();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(manager_->QueuedCount(), 1);
}

TEST_P(SyncManagerQueueTest, EnableSyncDropsTheCachedListingsAndQueuesEveryFolder) {
  MakeManager();
  SteppingClock clock;
  manager_->DisableSync();
  manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/x"));
  bool cancelled = false;
  manager_->onRun = [&](QueuedSyncOperation& operation) {
    manager_->EnableSync();
    cancelled = operation.IsCancelled();
  };
  manager_->RunNext();  // disabled: discarded unrun
  EXPECT_TRUE(manager_->Runs().empty());
  manager_->EnableSync();
  EXPECT_TRUE(manager_->IsEnabled());
  EXPECT_EQ(owner_->Announced(), (Words{"/Sync", "/Sync2"}));
  EXPECT_EQ(manager_->Queued(), (Words{"A|full", "B|full"}));
  // While a job runs, enabling cancels it before queueing the folders again.
  manager_->RunNext();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(manager_->Queued(), (Words{"B|full", "A|full", "B|full"}));
  // A new request lets the next job run although the last one was cancelled.
  EXPECT_FALSE(manager_->AbortFlag().load());
}

TEST_P(SyncManagerQueueTest, CancelOperationAndTheReportFollowTheRunningOperation) {
  MakeManager();
  SteppingClock clock;
  manager_->QueueFullSync(false);
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_FALSE(manager_->CancelOperation(-1));
  OperationReport idle;
  manager_->FillOperationReport(idle);
  EXPECT_EQ(idle.Count(), 0);
  const int64_t id = manager_->GetOperationID();
  manager_->onRun = [&](QueuedSyncOperation& operation) {
    EXPECT_TRUE(manager_->IsRunning());
    OperationReport report;
    manager_->FillOperationReport(report);
    ASSERT_EQ(report.Count(), 1);
    EXPECT_EQ(report.First()->opType, SyncFiles);
    EXPECT_EQ(report.First()->operationID, id);
    EXPECT_FALSE(manager_->CancelOperation(id + 1));
    EXPECT_FALSE(operation.IsCancelled());
    EXPECT_TRUE(manager_->CancelOperation(-1));
    EXPECT_TRUE(operation.IsCancelled());
  };
  manager_->RunNext();
  manager_->onRun = [&](QueuedSyncOperation& operation) {
    EXPECT_TRUE(manager_->CancelOperation(id));
    EXPECT_TRUE(operation.IsCancelled());
  };
  manager_->RunNext();
  EXPECT_EQ(manager_->Runs().size(), 2u);
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_EQ(manager_->GetOperationID(), id);
}

// Offline, a running job waits in WaitUntilOnline, looking once a second; a cancel ends
// the wait at once, the clock standing still.
TEST_P(SyncManagerQueueTest, ACancelEndsTheOfflineWaitAtOnce) {
  MakeManager();
  ManualClock& clock = InstallManualClock();
  // The process's checker (the disk has none of its own), never reached: NetTest points
  // it at a closed port.
  ASSERT_FALSE(KestrelOnlineCheck::Global().IsOnline(true));
  ASSERT_TRUE(clock.AwaitWaiters(1));  // its probe thread, 5 s between probes
  manager_->QueueFullSync(false);
  std::atomic<int> result{-1};
  manager_->onRun = [&](QueuedSyncOperation&) { result = manager_->WaitUntilOnline() ? 1 : 0; };
  GuardedThread pass([&] { manager_->RunNext(); });
  struct Finish {
    std::function<void()> run;
    ~Finish() { run(); }
  } finish{[&] {
    for (int i = 0; i < 10000 && result.load() == -1; i++) {
      manager_->Cancel();
      clock.Advance(SyncManager::kOnlineCheckMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pass.join();
  }};
  ASSERT_TRUE(clock.AwaitWaiters(2));  // the job's wait, first second
  for (int64_t looks = 1; looks <= 4; looks++) {
    clock.Advance(SyncManager::kOnlineCheckMs);
    ASSERT_TRUE(Eventually([&] { return clock.FinishedWaits() == looks && clock.Waiters() == 2; }));
  }
  EXPECT_EQ(result.load(), -1);
  const int64_t elapsed = clock.Elapsed();
  manager_->Cancel();
  EXPECT_TRUE(Eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.Elapsed(), elapsed);
}

// A stop request ends the wait although an event queued after it cleared the abort flag
// (Stop would otherwise wait for the job for as long as the service stays offline).
TEST_P(SyncManagerQueueTest, AStopRequestEndsTheOfflineWaitAfterAnEventClearedTheAbortFlag) {
  MakeManager();
  ManualClock& clock = InstallManualClock();
  ASSERT_FALSE(KestrelOnlineCheck::Global().IsOnline(true));
  manager_->QueueFullSync(false);
  std::atomic<bool> done{false};
  bool rescued = false;
  bool result = false;
  manager_->onRun = [&](QueuedSyncOperation&) {
    manager_->RequestStop();
    manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/x"));
    ASSERT_FALSE(manager_->AbortFlag().load());
    // Ends a wait that does not end by itself, so the test fails rather than hangs.
    GuardedThread rescue([&] {
      if (!Eventually([&] { return done.load(); })) {
        rescued = true;
        manager_->Cancel();
      }
    });
    result = manager_->WaitUntilOnline();
    done = true;
    rescue.join();
  };
  manager_->RunNext();
  EXPECT_TRUE(result);
  EXPECT_FALSE(rescued);
  EXPECT_EQ(clock.Elapsed(), 0);
}

// The loop looks at the queue 30 s after the start, then every 5 s while it holds work
// and every 30 s while it is empty.
TEST_P(SyncManagerQueueTest, TheLoopWaits30SecondsThen5WithWorkAnd30Without) {
  MakeManager();
  ManualClock& clock = InstallManualClock();
  ASSERT_EQ(clock.Waiters(), 0);
  manager_->Start();
  manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/x"));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(SyncManager::kStartDelayMs - 250);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(250);  // the first look: work is queued, so 5 s more
  ASSERT_TRUE(Eventually([&] { return clock.FinishedWaits() == 1 && clock.Waiters() == 1; }));
  clock.Advance(SyncManager::kBusyPollMs - 250);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_TRUE(manager_->Runs().empty());
  clock.Advance(250);
  ASSERT_TRUE(Eventually([&] { return manager_->Runs().size() == 1; }));
  // The pause after the run, then an empty queue: 30 s to the next look.
  ASSERT_TRUE(Eventually([&] { return clock.Waiters() == 1; }));
  clock.Advance(SyncManager::kAfterRunPauseMs);
  ASSERT_TRUE(Eventually([&] { return clock.FinishedWaits() == 3 && clock.Waiters() == 1; }));
  manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/y"));
  clock.Advance(SyncManager::kIdlePollMs - 250);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(manager_->Runs().size(), 1u);
  clock.Advance(250);
  ASSERT_TRUE(Eventually([&] { return manager_->Runs().size() == 2; }));
  EXPECT_EQ(manager_->Runs(), (Words{"A|A/x=/Sync/x", "A|A/y=/Sync/y"}));
  manager_->Stop();
  EXPECT_FALSE(manager_->IsEnabled());
}

INSTANTIATE_TEST_SUITE_P(Memory, SyncManagerQueueTest, ::testing::Values(Backend::kMemory), BackendName);
