// kd-test-labels: threads
// The one wait for the network: which questions it asks, when it pauses, and that a stop
// (a flag with its wake, an AsyncThread stop request) ends a pause at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/OnlineWait.h"
#include "tests/support/Eventually.h"

namespace {

// A pause that no test could sit out: only a wake ends it.
constexpr int kHourMs = 3600 * 1000;

std::string Name(OnlineWaitEnd end) {
  switch (end) {
    case OnlineWaitEnd::kOnline:
      return "online";
    case OnlineWaitEnd::kBackOnline:
      return "back online";
    case OnlineWaitEnd::kStopped:
      return "stopped";
  }
  return "?";
}

TEST(OnlineWait, QuestionsAndPausesFollowTheAnswersAndTheStop) {
  struct Case {
    const char* name;
    bool probeFirst;
    std::vector<bool> answers;  // the online check's answers in turn (then offline)
    int stopAfterPauses;        // the stop is set during this pause (1 = the first); 0: before the wait; -1: never
    std::vector<std::string> questions;
    int pauses;
    OnlineWaitEnd end;
  };
  const Case cases[] = {
      {"online at once", false, {true}, -1, {"cached"}, 0, OnlineWaitEnd::kOnline},
      {"online at once, probed", true, {true}, -1, {"fresh"}, 0, OnlineWaitEnd::kOnline},
      {"back after two pauses",
       true,
       {false, false, true},
       -1,
       {"fresh", "cached", "cached"},
       2,
       OnlineWaitEnd::kBackOnline},
      {"stopped before, offline", false, {false}, 0, {"cached"}, 0, OnlineWaitEnd::kStopped},
      {"stopped before, online", false, {true}, 0, {"cached"}, 0, OnlineWaitEnd::kOnline},
      // A stop during a pause wins over the answer the next question would have given.
      {"stopped in the second pause", true, {false, false, true}, 2, {"fresh", "cached"}, 2, OnlineWaitEnd::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> questions;
    int pauses = 0;
    bool stop = c.stopAfterPauses == 0;
    OnlineWait wait;
    wait.online = [&](bool allowCached) {
      const size_t n = questions.size();
      questions.push_back(allowCached ? "cached" : "fresh");
      return n < c.answers.size() && c.answers[n];
    };
    wait.stopped = [&] { return stop; };
    wait.pollMs = 1000;
    wait.probeFirst = c.probeFirst;
    wait.pause = [&](int milliseconds) {
      EXPECT_EQ(milliseconds, 1000);
      if (++pauses == c.stopAfterPauses) stop = true;
      ASSERT_LT(pauses, 10) << "the wait does not end";
    };
    EXPECT_EQ(Name(WaitUntilOnline(wait)), Name(c.end));
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(pauses, c.pauses);
  }
}

class StoppableThread : public AsyncThread {
 public:
  explicit StoppableThread(OnlineWait wait) : AsyncThread("OnlineWaitTest"), wait_(std::move(wait)) {}
  ~StoppableThread() override { Stop(); }
  std::atomic<int> end{-1};

 protected:
  void Run() override { end = int(WaitUntilOnline(wait_)); }

 private:
  OnlineWait wait_;
};

// The default pause lasts an hour here: only a wake can end it, while the network stays
// away. The stop comes once the first question was answered offline, before or during
// the pause that follows; no second question is asked.
TEST(OnlineWait, AStopWakesTheDefaultPauseWhileStillOffline) {
  enum How { kFlagAndWake, kThreadStop };
  const struct {
    const char* name;
    How how;
  } cases[] = {
      {"a flag, then the wake", kFlagAndWake},
      {"an AsyncThread stop request", kThreadStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> flag{false};
    std::atomic<int> asked{0};
    StoppableThread* self = nullptr;
    OnlineWait wait;
    wait.online = [&](bool) {
      asked++;
      return false;
    };
    wait.pollMs = kHourMs;
    wait.stopped = [&] { return flag.load() || (self && self->StopRequested()); };
    StoppableThread thread(wait);
    self = &thread;
    thread.Start();
    ASSERT_TRUE(Eventually([&] { return asked.load() == 1; }));
    if (c.how == kFlagAndWake) {
      flag = true;
      WakeStoppableWaits();
      thread.Join();
    } else {
      thread.Stop();
    }
    EXPECT_EQ(Name(OnlineWaitEnd(thread.end.load())), "stopped");
    EXPECT_EQ(asked.load(), 1);
  }
}

// A pause without a stop lasts its time; a stop already set ends it before it begins.
TEST(OnlineWait, PauseUnlessStoppedAnswersTheStop) {
  EXPECT_FALSE(PauseUnlessStopped(1, [] { return false; }));
  EXPECT_FALSE(PauseUnlessStopped(0, [] { return false; }));
  EXPECT_TRUE(PauseUnlessStopped(kHourMs, [] { return true; }));
}

}  // namespace
