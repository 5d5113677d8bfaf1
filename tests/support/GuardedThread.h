// A thread a test starts, used as std::thread is, that is never left joinable: the object
// joins it when it goes, on every path out of the test (an assertion that returns early
// included), so a failing case is reported and the next case runs instead of the program
// ending in std::terminate. A join waits at most the hang guard, and the join of an object
// that goes after a fatal failure of the case only a short grace (the thread may wait for
// a step the failed case never took): a thread still running then is left detached and
// the case fails, so the program goes on instead of hanging. Owned by the thread that
// made it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "tests/support/HangGuard.h"

class GuardedThread {
 public:
  GuardedThread() = default;
  template <class F, class... Args>
  explicit GuardedThread(F&& f, Args&&... args) : ended_(std::make_shared<Ended>()) {
    thread_ = std::thread(
        [ended = ended_](auto body, auto arguments) {
          std::apply(std::move(body), std::move(arguments));
          std::lock_guard<std::mutex> lock(ended->lock);
          ended->done = true;
          ended->changed.notify_all();
        },
        std::forward<F>(f), std::make_tuple(std::forward<Args>(args)...));
  }
  GuardedThread(GuardedThread&& other) noexcept = default;
  GuardedThread& operator=(GuardedThread&& other) noexcept {
    if (this != &other) {
      if (joinable()) join();
      thread_ = std::move(other.thread_);
      ended_ = std::move(other.ended_);
    }
    return *this;
  }
  GuardedThread(const GuardedThread&) = delete;
  GuardedThread& operator=(const GuardedThread&) = delete;
  ~GuardedThread() {
    if (joinable()) Join(::testing::Test::HasFatalFailure() ? kGraceAfterFailure : kHangGuard);
  }

  bool joinable() const { return thread_.joinable(); }
  std::thread::id get_id() const { return thread_.get_id(); }
  void detach() { thread_.detach(); }

  // Waits until the thread has ended, for at most the hang guard.
  void join() { Join(kHangGuard); }

 private:
  static constexpr std::chrono::seconds kGraceAfterFailure{10};

  void Join(std::chrono::milliseconds limit) {
    bool done;
    {
      std::unique_lock<std::mutex> lock(ended_->lock);
      done = ended_->changed.wait_for(lock, limit, [this] { return ended_->done; });
    }
    if (done) {
      thread_.join();
      return;
    }
    ADD_FAILURE() << "a thread the test started still ran after "
                  << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s; left running";
    thread_.detach();
  }

  struct Ended {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;  // guarded by lock
  };
  std::thread thread_;
  std::shared_ptr<Ended> ended_;
};
