// kd-test-labels: threads
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/support/GatewayTestSupport.h"
#include "tests/support/GuardedThread.h"

namespace {

// One gateway request shared by threads that each update their own object in place.
TEST_F(GatewayTest, ConcurrentUpdatesThroughOneRequest) {
  // The threads share the storage request and the gateway request, while hash, source, etag and
  // the changed flag are local to each.
  const std::string bucket = NewBucket();
  auto s3 = NewS3Request(bucket);
  auto gateway = NewGateway(*s3);
  Gateway().Control("/control/config?blocksize=512");
  constexpr int kThreads = 3;
  // Sized before any thread starts, so no element moves while threads refer to them.
  std::vector<std::string> stored(kThreads), content(kThreads);
  for (int t = 0; t < kThreads; t++) {
    std::mt19937 random{unsigned(t)};
    stored[size_t(t)].resize(40000);
    for (char& c : stored[size_t(t)]) c = char(random());
    content[size_t(t)] = stored[size_t(t)];
    // Thread 0 inserts at 1000, thread 1 at 2000, thread 2 at 3000, so a mix-up between threads
    // shows in the stored bytes.
    content[size_t(t)].insert(size_t(1000 * (t + 1)), "inserted by thread " + std::to_string(t));
    PutObject(*s3, "obj" + std::to_string(t), stored[size_t(t)]);
  }

  // Starts at -1, so a thread that never ran its body cannot pass for success, which is 0. Each
  // thread writes its own element.
  std::vector<int> failures(kThreads, -1);
  std::vector<GuardedThread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] {
      const std::string name = "obj" + std::to_string(t);
      failures[size_t(t)] = ThrownCode([&] {
        UpdateHashData hash;
        KD_ASSERT(gateway->StartUpdate(kMachineKey, name.c_str(), hash, nullptr, nullptr));
        ContentSource source(content[size_t(t)]);
        CStr etag;
        bool changed = false;
        gateway->UpdateFile(kMachineKey, name.c_str(), hash, int64_t(content[size_t(t)].size()), ContentSource::Read,
                            &source, nullptr, nullptr, nullptr, etag, false, nullptr, changed);
      });
    });
  }
  // The results may be read only after all threads have been joined.
  for (GuardedThread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(failures[size_t(t)], 0) << t;
    ReadSink sink;
    ReadObject(*s3, "obj" + std::to_string(t), sink);
    EXPECT_EQ(sink.data, content[size_t(t)]) << t;
  }
}

}  // namespace
