// kd-test-labels: threads
// Session calls of several callers on several threads at once, with the manager replaced
// under them by "ClearConfig": every call answers or fails cleanly, nothing runs in a
// deleted manager or object (ASan), and the objects end with the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/support/GuardedThread.h"

namespace {

TEST(SessionThreadsTest, CallersRetainCreateAndClearAtOnce) {
  SessionService service;
  service.Configure(0, "");
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> unexpected{0};
  std::vector<GuardedThread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Thread 0 is root and clears the configuration now and then; the others are
      // members of the admin group, two of them the same uid on connections of their own.
      KXRCaller caller = t == 0 ? SessionService::Uid(0) : SessionService::Admin(1000 + t / 2);
      if (!service.Hello(&caller).ok) unexpected++;
      for (int i = 0; i < kRounds; i++) {
        const CallResult retained = service.Call(&caller, "ManagerRetain");
        const int manager = retained.ok ? retained.Int("objectHandle") : -1;
        const CallResult viaHandle = service.CallHandle(&caller, manager, "mgr.NoSuchOperation");
        // The manager's own answer, or its handle already replaced by another retain.
        if (viaHandle.code != xMethodNotFound && viaHandle.code != xBadObjectHandle) unexpected++;
        const CallResult events =
            service.Call(&caller, "GetEvents",
                         {IntParam("optionalManagerHandle", manager), Int64Param("lastLoggerModifiedTime", 0)});
        if (!events.ok && events.code != xBadObjectHandle) unexpected++;
        const CallResult logger = service.Call(&caller, "logger.Create");
        if (!logger.ok) {
          unexpected++;
        } else if (i % 2 == 0) {
          if (!service.CallHandle(&caller, logger.Int("objectHandle"), "logger.Delete").ok) unexpected++;
        }
        if (t == 0 && i % 10 == 5 && !service.Call(&caller, "ClearConfig").ok) unexpected++;
      }
    });
  }
  for (GuardedThread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(service.Manager().IsConfigured());
  KXRCaller root = SessionService::Uid(0);
  const int handle = service.Call(&root, "ManagerRetain").Int("objectHandle");
  EXPECT_EQ(service.CallHandle(&root, handle, "mgr.NoSuchOperation").code, xMethodNotFound);
}

}  // namespace
