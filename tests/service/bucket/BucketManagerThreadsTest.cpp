// kd-test-labels: threads
// The write-back thread tells the per-disk manager that a queued consistency check ended
// while the manager is being shut down: the sync manager it would resume is stopped and
// destroyed by then. 200 starts, each a check queued and the disk shut down a moment
// later, at staggered moments, so that checks end on every side of the shutdown's steps;
// clean under ThreadSanitizer and AddressSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/service/bucket/BucketManagerSupport.h"

namespace {

TEST_F(BucketManagerTest, ChecksEndingDuringShutdownsLeaveTheDestroyedSyncManagerAlone) {
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(i);
    Start();
    ASSERT_TRUE(manager_->Sync()->IsEnabled());
    manager_->RunConsistencyCheck();
    std::this_thread::sleep_for(std::chrono::microseconds((i % 25) * 400));
    Stop();
  }
}

}  // namespace
