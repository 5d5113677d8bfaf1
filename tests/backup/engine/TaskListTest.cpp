// kd-test-labels: threads
// Task lists over fake tasks that write what the list does to them into one journal: ticks
// and the purge of finished tasks with and without keepFinished, a purge that removes,
// stops (waiting for a Stop that blocks) and only then frees, cancelling by operation id,
// reports, a removed task left to its caller, a destroyed list taking its tasks with it,
// and ticks, reports, cancels and additions from four threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/ManagerTask.h"
#include "backup/engine/TaskList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

// The per-disk manager's list of vault engines, every operation compiled.
template class TaskList<BlockBackupManager>;

namespace {

using Lines = std::vector<std::string>;

class Journal {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
  }
  Lines Take() {
    std::lock_guard<std::mutex> guard(lock_);
    Lines lines;
    lines.swap(lines_);
    return lines;
  }

 private:
  std::mutex lock_;
  Lines lines_;  // guarded by lock_
};

class FakeTask;
using FakeList = TaskList<FakeTask>;

// Stop writes how many tasks were still in the list and, with a gate, waits for it.
class FakeTask : public ManagerTask {
 public:
  FakeTask(Journal& journal, std::string name, int64_t id, bool running)
      : journal_(journal), name_(std::move(name)), id_(id), running_(running) {}
  ~FakeTask() override { journal_.Add("free " + name_); }

  void Cancel() override { journal_.Add("cancel " + name_); }
  bool IsRunning() override { return running_.load(); }
  void FillOperationReport(OperationReport& report) override {
    if (running_) report.AddEntry(OperationType::Restore, int(id_), name_.c_str(), 100, 1, 50);
  }
  int64_t GetOperationID() override { return id_; }
  void Stop() override {
    journal_.Add("stop " + name_ + " in list " + std::to_string(list_ ? list_->Count() : -1));
    if (stopGate_) {
      stopEntered_ = true;
      stopGate_->wait();
    }
    running_ = false;
  }
  void Tick(int64_t now) override { journal_.Add("tick " + name_ + " " + std::to_string(now)); }
  int GetTaskType() override { return kTaskTypeRestore; }

  void Finish() { running_ = false; }
  void SetList(const FakeList* list) { list_ = list; }
  void GateStop(std::latch* gate) { stopGate_ = gate; }
  bool StopEntered() const { return stopEntered_.load(); }

 private:
  Journal& journal_;
  const std::string name_;
  const int64_t id_;
  std::atomic<bool> running_;
  const FakeList* list_ = nullptr;
  std::latch* stopGate_ = nullptr;
  std::atomic<bool> stopEntered_{false};
};

class TaskListTest : public ::testing::Test {
 protected:
  FakeTask* AddTask(FakeList& list, const std::string& name, bool running, int64_t id = -1) {
    auto* task = new FakeTask(journal_, name, id, running);
    task->SetList(&list);
    list.Add(task);
    return task;
  }

  Journal journal_;  // outlives the lists, whose destruction frees tasks
};

TEST_F(TaskListTest, AnEmptyListTicksPurgesAndRunsNothing) {
  FakeList list(false);
  list.Tick(100);
  list.Purge(false);
  EXPECT_FALSE(list.AnyRunning());
  OperationReport report;
  list.FillOperationReports(report);
  EXPECT_EQ(report.Count(), 0);
  EXPECT_FALSE(list.CancelOperation(-1));
  EXPECT_EQ(list.LockFirst(), nullptr);
  EXPECT_TRUE(journal_.Take().empty());
}

TEST_F(TaskListTest, TickPurgesFinishedTasksOnlyWithoutKeepFinished) {
  struct Case {
    bool keepFinished;
    Lines lines;
    int left;
  };
  const Case cases[] = {
      {false, {"tick running 100", "tick idle 100", "stop idle in list 1", "free idle"}, 1},
      {true, {"tick running 100", "tick idle 100"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keepFinished ? "keepFinished" : "without keepFinished");
    {
      FakeList list(c.keepFinished);
      EXPECT_EQ(list.KeepFinished(), c.keepFinished);
      FakeTask* running = AddTask(list, "running", true);
      AddTask(list, "idle", false);
      list.Tick(100);
      EXPECT_EQ(journal_.Take(), c.lines);
      EXPECT_EQ(list.Count(), c.left);
      EXPECT_TRUE(list.AnyRunning());

      // The running task's work ends: the next tick drops it unless finished tasks are kept.
      running->Finish();
      list.Tick(101);
      EXPECT_EQ(list.Count(), c.keepFinished ? 2 : 0);
      EXPECT_FALSE(list.AnyRunning());
      journal_.Take();
    }
    journal_.Take();
  }
}

TEST_F(TaskListTest, PurgeRemovesThenStopsThenFrees) {
  FakeList list(true);
  AddTask(list, "a", true);
  AddTask(list, "b", false);
  AddTask(list, "c", true);
  list.Purge(true);  // only the finished one
  EXPECT_EQ(journal_.Take(), (Lines{"stop b in list 2", "free b"}));
  list.Purge(false);  // every task, running or not
  EXPECT_EQ(journal_.Take(), (Lines{"stop a in list 1", "free a", "stop c in list 0", "free c"}));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.LockFirst(), nullptr);
}

TEST_F(TaskListTest, PurgeWaitsForAStopThatBlocksBeforeFreeingTheTask) {
  FakeList list(false);
  FakeTask* task = AddTask(list, "restore", true, 42);
  std::latch gate(1);
  task->GateStop(&gate);
  std::atomic<bool> purged{false};
  GuardedThread owner([&] {
    list.Purge(false);
    purged = true;
  });
  ASSERT_TRUE(Eventually([&] { return task->StopEntered(); }));  // and held there until the gate opens
  EXPECT_FALSE(purged.load());
  EXPECT_EQ(list.Count(), 0);                                     // removed already
  EXPECT_EQ(journal_.Take(), (Lines{"stop restore in list 0"}));  // not yet freed
  gate.count_down();
  owner.join();
  EXPECT_TRUE(purged.load());
  EXPECT_EQ(journal_.Take(), (Lines{"free restore"}));
}

TEST_F(TaskListTest, CancelOperationCancelsOnlyTheFirstTaskWithTheId) {
  FakeList list(false);
  AddTask(list, "first", true, 7);
  AddTask(list, "second", true, 9);
  AddTask(list, "third", true, 9);
  struct Case {
    int64_t id;
    bool found;
    Lines lines;
  };
  const Case cases[] = {
      {9, true, {"cancel second"}},
      {7, true, {"cancel first"}},
      {5, false, {}},
      {-1, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.CancelOperation(c.id), c.found) << c.id;
    EXPECT_EQ(journal_.Take(), c.lines) << c.id;
  }
}

TEST_F(TaskListTest, ReportsAndWalksFollowTheOrderOfAddition) {
  FakeList list(true);
  AddTask(list, "one", true, 1);
  AddTask(list, "idle", false, -1);
  AddTask(list, "two", true, 2);
  OperationReport report;
  list.FillOperationReports(report);
  std::vector<std::string> paths;
  for (const OperationReportEntry* e = report.First(); e; e = OperationReport::Next(e)) paths.push_back(e->path);
  EXPECT_EQ(paths, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(report.Count(), 2);
  EXPECT_EQ(report.First()->operationID, 1);

  std::vector<int64_t> ids;
  for (FakeTask* task = list.LockFirst(); task; task = FakeList::Next(task)) ids.push_back(task->GetOperationID());
  list.Unlock();
  EXPECT_EQ(ids, (std::vector<int64_t>{1, -1, 2}));
}

TEST_F(TaskListTest, ARemovedTaskIsLeftAliveToItsCaller) {
  FakeTask* kept = nullptr;
  {
    FakeList list(false);
    AddTask(list, "a", true);
    kept = AddTask(list, "kept", false);
    AddTask(list, "c", true);
    list.Remove(kept);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(kept->kNext[0], nullptr);
    EXPECT_EQ(kept->kPrev[0], nullptr);
    list.Tick(5);  // a finished task no longer in the list is not purged
    EXPECT_EQ(journal_.Take(), (Lines{"tick a 5", "tick c 5"}));
    kept->SetList(nullptr);
  }
  EXPECT_EQ(journal_.Take(), (Lines{"stop a in list 1", "free a", "stop c in list 0", "free c"}));
  delete kept;
  EXPECT_EQ(journal_.Take(), (Lines{"free kept"}));
}

// The owner that forgets to purge loses no task to a thread left running unowned.
TEST_F(TaskListTest, DestroyingTheListStopsAndFreesTheTasksStillInIt) {
  {
    FakeList list(true);
    AddTask(list, "running", true, 3);
    AddTask(list, "idle", false);
  }
  EXPECT_EQ(journal_.Take(), (Lines{"stop running in list 1", "free running", "stop idle in list 0", "free idle"}));
}

// A task with a worker thread of its own that runs until cancelled or done.
class WorkerTask : public ManagerTask {
 public:
  WorkerTask(int64_t id, int steps, std::atomic<int>& live, std::atomic<int>& cancels)
      : id_(id), live_(live), cancels_(cancels) {
    live_++;
    worker_ = std::thread([this, steps] {
      for (int i = 0; i < steps && !cancel_; i++) std::this_thread::sleep_for(std::chrono::microseconds(50));
      running_ = false;
    });
  }
  ~WorkerTask() override {
    Stop();
    live_--;
  }

  void Cancel() override {
    cancels_++;
    cancel_ = true;
  }
  bool IsRunning() override { return running_.load(); }
  void FillOperationReport(OperationReport& report) override {
    if (running_) report.AddEntry(OperationType::SyncFiles, int(id_), "/worker", 10, 0, 1);
  }
  int64_t GetOperationID() override { return running_ ? id_ : -1; }
  void Stop() override {
    cancel_ = true;
    if (worker_.joinable()) worker_.join();
  }
  void Tick(int64_t) override { ticks_++; }
  int GetTaskType() override { return kTaskTypeSyncManager; }

 private:
  const int64_t id_;
  std::atomic<int>& live_;
  std::atomic<int>& cancels_;
  std::atomic<bool> running_{true};
  std::atomic<bool> cancel_{false};
  std::atomic<int> ticks_{0};
  std::thread worker_;  // the owner's thread only (Stop, the destructor)
};

TEST(TaskListThreads, TicksReportsCancelsAndAdditionsFromFourThreads) {
  constexpr int kTasks = 200;
  std::atomic<int> live{0}, cancels{0}, cancelled{0};
  {
    TaskList<WorkerTask> list(false);
    std::atomic<bool> adding{true};
    GuardedThread owner([&] {  // the owner starts tasks
      for (int i = 0; i < kTasks; i++) {
        list.Add(new WorkerTask(i, 20 + i % 40, live, cancels));
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      adding = false;
    });
    GuardedThread mainLoop([&] {  // ticks, dropping finished tasks
      for (int64_t now = 1; adding || list.Count() > 0; now++) {
        list.Tick(now);
        std::this_thread::yield();
      }
    });
    GuardedThread reports([&] {
      while (adding) {
        OperationReport report;
        list.FillOperationReports(report);
        EXPECT_LE(report.Count(), kTasks);
        list.AnyRunning();
        if (WorkerTask* first = list.LockFirst()) {  // an empty list is unlocked at once
          for (WorkerTask* task = first; task; task = TaskList<WorkerTask>::Next(task)) task->IsRunning();
          list.Unlock();
        }
      }
    });
    GuardedThread link([&] {  // cancels by id
      for (int i = 0; adding; i = (i + 7) % kTasks)
        if (list.CancelOperation(i)) cancelled++;
    });
    owner.join();
    reports.join();
    link.join();
    mainLoop.join();
    EXPECT_EQ(list.Count(), 0);
  }
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(cancels.load(), cancelled.load());
}

}  // namespace
