// kd-test-labels: gui;threads
// Work for a window on a thread of its own: its result comes back on the user-interface
// thread while the window lives; a window going stops the work and drops its result.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "monitor/ui/WindowWorker.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"

namespace {

class Owner : public wxFrame {
 public:
  Owner() : wxFrame(nullptr, wxID_ANY, "Worker") {}
  std::unique_ptr<WindowWorker> worker = std::make_unique<WindowWorker>(*this);
};

TEST(WindowWorker, TheResultComesBackToTheWindowOnItsThread) {
  auto* owner = new Owner;
  int answer = 0;
  bool onMainThread = false;
  std::atomic<bool> release{false};
  ASSERT_TRUE(owner->worker->StartWork([&](const std::function<bool()>&) -> WindowWorker::Then {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int found = 42;
    return [&, found] {
      answer = found;
      onMainThread = wxIsMainThread();
    };
  }));
  EXPECT_TRUE(owner->worker->Busy());
  EXPECT_FALSE(owner->worker->StartWork([](const std::function<bool()>&) { return WindowWorker::Then(); }))
      << "one piece of work at a time";
  release = true;
  ASSERT_TRUE(PumpUntil([&] { return !owner->worker->Busy(); }));
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(onMainThread);
  // The next piece may start now.
  EXPECT_TRUE(owner->worker->StartWork(
      [&](const std::function<bool()>&) -> WindowWorker::Then { return [&] { answer = 7; }; }));
  ASSERT_TRUE(PumpUntil([&] { return answer == 7; }));
  owner->Destroy();
  ProcessPendingEvents();
}

TEST(WindowWorker, AWindowGoingStopsItsWorkAndDropsTheResult) {
  auto* owner = new Owner;
  std::atomic<bool> started{false};
  bool delivered = false;
  ASSERT_TRUE(owner->worker->StartWork([&](const std::function<bool()>& stopped) -> WindowWorker::Then {
    started = true;
    while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return [&] { delivered = true; };
  }));
  ASSERT_TRUE(PumpUntil([&] { return started.load(); }));
  delete owner;  // stops and joins the work first
  ProcessPendingEvents();
  EXPECT_FALSE(delivered);
}

}  // namespace
