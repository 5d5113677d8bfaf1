// kd-test-labels: threads
// The guest calls' pool on its own: calls run side by side up to the workers, wait in the
// bounded queue beyond them, and a stop drops the waiting ones and joins the running.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/relay/KDRelayCallPool.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

// A runner that records each call and holds it until opened.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> ran;  // guarded by lock

  void Run(KDRelayCallPool::Call& call) {
    std::unique_lock<std::mutex> guard(lock);
    ran.push_back(std::string(call.contents.View()));
    opened.wait(guard, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    opened.notify_all();
  }
  size_t Ran() {
    std::lock_guard<std::mutex> guard(lock);
    return ran.size();
  }
};

// Opens the gate when the test ends, also when it fails, so the pool's stop can join.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

KDRelayCallPool::Call CallOf(const char* text) {
  KDRelayCallPool::Call call;
  call.contents = text;
  return call;
}

TEST(RelayCallPoolTest, RunsUpToItsWorkersAndQueuesUpToTheLimit) {
  Gate gate;
  KDRelayCallPool pool("RelayCallPoolTest", 2, [&](KDRelayCallPool::Call& call) { gate.Run(call); });
  const OpenAtEnd end{gate};
  for (const char* text : {"a", "b"}) {
    EXPECT_TRUE(pool.Post(CallOf(text), 1));
    ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 0; })) << "a worker took " << text;
  }
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 2 && gate.Ran() == 2; }));
  EXPECT_TRUE(pool.Post(CallOf("c"), 1));
  EXPECT_EQ(pool.Waiting(), 1u) << "no third worker";
  EXPECT_FALSE(pool.Post(CallOf("d"), 1)) << "the queue is full";

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return gate.Ran() == 3 && pool.Running() == 0; }));
  EXPECT_EQ(gate.ran[2], "c");
  EXPECT_TRUE(pool.Post(CallOf("e"), 1));
  ASSERT_TRUE(Eventually([&] { return gate.Ran() == 4; }));
}

TEST(RelayCallPoolTest, StopDropsWaitingCallsAndJoinsRunningOnes) {
  Gate gate;
  KDRelayCallPool pool("RelayCallPoolTest", 1, [&](KDRelayCallPool::Call& call) { gate.Run(call); });
  const OpenAtEnd end{gate};
  EXPECT_TRUE(pool.Post(CallOf("running"), 5));
  ASSERT_TRUE(Eventually([&] { return gate.Ran() == 1; }));
  EXPECT_TRUE(pool.Post(CallOf("waiting"), 5));

  GuardedThread opener([&] {
    EXPECT_TRUE(Eventually([&] { return pool.Waiting() == 0; }));  // Stop has dropped it
    gate.Open();
  });
  pool.Stop();  // returns once the running call has ended
  opener.join();
  EXPECT_EQ(gate.ran, std::vector<std::string>{"running"});
  EXPECT_FALSE(pool.Post(CallOf("late"), 5));
  EXPECT_EQ(pool.Running(), 0);
}

}  // namespace
