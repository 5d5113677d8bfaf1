// TaskList: the owner's list of its ManagerTasks (the service's delete and upgrade tasks;
// a disk's backup jobs, restores, vault engines and vault deletions). The list owns every
// task added to it and is the only place that destroys one: Purge takes a task out, stops
// it and only then frees it. A list without keepFinished also purges, at each Tick, the
// tasks whose work has ended; one with keepFinished keeps idle tasks (jobs and vault
// engines wait for their next run) until its owner purges them. Destroying a list purges
// every task still in it.
//
// Threads: any thread may call any operation. Each holds the list's recursive lock for its
// whole walk, the calls into the tasks included (Tick releases it before it purges); lock
// order: the owner's lock, then the list's, then whatever a task locks inside. A walk from
// outside runs from LockFirst over Next to Unlock (an empty list is unlocked at once).
#pragma once

#include <cstdint>
#include <type_traits>

#include "backup/engine/ManagerTask.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"

class OperationReport;

template <class T>
class TaskList : private KestrelList<T, KFastMutex, 0> {
  static_assert(std::is_base_of_v<ManagerTask, T>, "a TaskList holds ManagerTasks");
  using List = KestrelList<T, KFastMutex, 0>;

 public:
  explicit TaskList(bool keepFinished) : keepFinished_(keepFinished) {}
  // Stops and destroys the tasks still in the list.
  ~TaskList() override { Purge(false); }

  // Appends the task; the list owns it from now on. Walks follow the order of Add.
  void Add(T* task) { List::AddTail(task); }

  // Takes the task out without stopping or freeing it: the caller owns it again.
  void Remove(T* task) {
    KScopedLock guard(this->lock_);
    List::Remove(task);
    task->kNext[0] = task->kPrev[0] = nullptr;
  }

  // Ticks every task in list order, then (without keepFinished) purges the finished ones
  // with the lock released in between.
  void Tick(int64_t now) {
    {
      KScopedLock guard(this->lock_);
      for (T* task = this->first_; task; task = List::Next(task)) task->Tick(now);
    }
    if (!keepFinished_) Purge(true);
  }

  // Removes, stops and then frees every task, or with onlyFinished only those that do not
  // run. Stop blocks until the task has ended, with the list locked.
  void Purge(bool onlyFinished) {
    KScopedLock guard(this->lock_);
    T* next = nullptr;
    for (T* task = this->first_; task; task = next) {
      next = List::Next(task);  // the task may be freed below
      if (onlyFinished && task->IsRunning()) continue;
      Remove(task);
      task->Stop();
      delete task;
    }
  }

  // True as soon as one task runs.
  bool AnyRunning() {
    KScopedLock guard(this->lock_);
    for (T* task = this->first_; task; task = List::Next(task))
      if (task->IsRunning()) return true;
    return false;
  }

  // Each task's entries of its running operations, in list order.
  void FillOperationReports(OperationReport& report) {
    KScopedLock guard(this->lock_);
    for (T* task = this->first_; task; task = List::Next(task)) task->FillOperationReport(report);
  }

  // Cancels the first task (from the head) whose running operation has the id; false when
  // none has. Ids are unique within a list, so at most one task is cancelled.
  bool CancelOperation(int64_t operationID) {
    KScopedLock guard(this->lock_);
    for (T* task = this->first_; task; task = List::Next(task)) {
      if (task->GetOperationID() == operationID) {
        task->Cancel();
        return true;
      }
    }
    return false;
  }

  // Asks every task to end; returns at once.
  void CancelAll() {
    KScopedLock guard(this->lock_);
    for (T* task = this->first_; task; task = List::Next(task)) task->Cancel();
  }

  bool KeepFinished() const { return keepFinished_; }

  // The walk from outside and the count (read without the lock).
  using List::Count;
  using List::LockFirst;
  using List::Next;
  using List::Unlock;

 private:
  const bool keepFinished_;
};
