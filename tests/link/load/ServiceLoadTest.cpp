// kd-test-labels: threads
// The service host under load: fifty identified callers, each on its own keep-alive
// connection through the monitor's HTTP transport, calling Ping, GetEvents and the logger
// objects (refused to users who are no administrators) without pause (one of them also
// the manager by its handle), while an administrator clears the configuration thirty
// times, once every twenty rounds of its own calls, and the host's loop ticks the manager.
// The run is a fixed amount of work, not a time: it costs the same on two cores as on
// sixteen. No call may fail but the manager handle's 110 after a clear (under
// ThreadSanitizer this is the host's race check).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRHTTPTransport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"

namespace {

constexpr int kCallers = 50;
constexpr int kClears = 30;
constexpr int kRoundsPerClear = 20;
constexpr int kTimeoutSeconds = 30;
// Callers 0 and 1 are root (an administrator); the others users of their own, so the
// endpoint's last worker, kept for administrators, is never needed.
constexpr uid_t kFirstUser = 20000;
// What the manager's caller asks it, by its handle.
const char* const kManagerCalls[] = {"mgr.GetManagerState", "mgr.GetEmptyConfiguration"};

// Failures seen, by "method code".
class Failures {
 public:
  void Add(const std::string& method, int code) {
    std::lock_guard<std::mutex> guard(lock_);
    counts_[method + " " + std::to_string(code)]++;
  }
  std::map<std::string, int> Counts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, int> counts_;
};

// One caller: its own connection to the endpoint.
class Caller {
 public:
  Caller(int port, Failures& failures)
      : transport_("127.0.0.1", port, KXRTransport::kServicePath), failures_(failures) {}

  // Sends the call; answers the fault's code, or 0.
  int Send(const char* method, std::initializer_list<std::pair<const char*, int>> ints = {},
           KXRMethodResponse* out = nullptr) {
    KXRMethodCall call(method);
    for (const auto& [name, value] : ints) {
      call.AddParam(name, value);
      // The manager's status comes with the caller's backup-history time.
      if (std::string(name) == "optionalManagerHandle") call.AddParam("lastLoggerModifiedTime", 0LL);
    }
    call.EndParams();
    KXRMethodResponse response;
    calls_++;
    try {
      transport_.Send(call, out ? *out : response, kTimeoutSeconds);
      return 0;
    } catch (const KDException& e) {
      return e.code;
    }
  }
  // As Send, counting every fault as a failure.
  bool Expect(const char* method, std::initializer_list<std::pair<const char*, int>> ints = {},
              KXRMethodResponse* out = nullptr) {
    const int code = Send(method, ints, out);
    if (code != 0) failures_.Add(method, code);
    return code == 0;
  }
  bool Hello() {
    KXRMethodCall call("Hello");
    call.AddParam("name", KDServiceProxy::kProductName);
    call.AddParam("major", KDServiceProxy::kMajorVersion);
    call.AddParam("minor", KDServiceProxy::kMinorVersion);
    call.EndParams();
    KXRMethodResponse response;
    calls_++;
    try {
      transport_.Send(call, response, kTimeoutSeconds);
      return true;
    } catch (const KDException& e) {
      failures_.Add("Hello", e.code);
      return false;
    }
  }
  // A logger object made and deleted.
  void Logger() {
    KXRMethodResponse created;
    if (!Expect("logger.Create", {}, &created)) return;
    Expect("logger.Delete", {{"objectHandle", created.GetIntParam("objectHandle")}});
  }
  int Calls() const { return calls_; }

 private:
  KXRHTTPTransport transport_;
  Failures& failures_;
  int calls_ = 0;
};

TEST(ServiceLoadTest, FiftyCallersWhileAnAdministratorClearsTheConfigurationThirtyTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as other users and as an administrator";
  TestRoot root;
  KDService::Options options;
  options.port = FreeLoopbackPort();
  struct StopAtEnd {
    ~StopAtEnd() { KDService::StopInstance(); }
  } stopAtEnd;
  ASSERT_TRUE(KDService::StartServiceThread(options));
  ASSERT_NE(KDService::GetInstance(), nullptr);
  for (int i = 0; i < 1000 && !KDService::IsServiceRunning(options.port); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  Failures failures;
  std::atomic<bool> stop{false};
  std::atomic<int> clears{0};
  std::atomic<int> clearCalls{0};
  std::atomic<int> staleHandles{0};  // 110 answers to the manager's caller
  std::vector<int> calls(kCallers, 0);
  std::vector<GuardedThread> threads;
  for (int i = 0; i < kCallers; i++) {
    threads.emplace_back([&, i] {
      const uid_t uid = i < 2 ? 0 : kFirstUser + uid_t(i);
      // The administrator's thirty clears end the run, however that caller ends.
      struct StopWhenDone {
        std::atomic<bool>& stop;
        bool clearing;
        ~StopWhenDone() {
          if (clearing) stop.store(true);
        }
      } stopWhenDone{stop, i == 0};
      ScopedFsIdentity identity(uid, uid);  // the connection's owner, as the endpoint finds it
      Caller caller(options.port, failures);
      if (!caller.Hello()) return;
      int manager = -1;
      int rounds = 0;
      while (!stop.load()) {
        caller.Expect("Ping");
        if (i == 1) {
          // The manager by its handle: a clear replaces the manager, and the handle
          // answers 110 until it is retained again.
          KXRMethodResponse retained;
          if (manager == -1 && caller.Expect("ManagerRetain", {}, &retained))
            manager = retained.GetIntParam("objectHandle");
          for (const char* method : kManagerCalls) {
            const int code = caller.Send(method, {{"objectHandle", manager}});
            if (code == xBadObjectHandle) {
              staleHandles++;
              manager = -1;
              break;
            }
            if (code != 0) failures.Add(method, code);
          }
          if (manager != -1) {
            const int code = caller.Send("GetEvents", {{"optionalManagerHandle", manager}});
            if (code == xBadObjectHandle) {
              staleHandles++;
              manager = -1;
            } else if (code != 0) {
              failures.Add("GetEvents", code);
            }
          }
        } else {
          caller.Expect("GetEvents");
        }
        if (uid == 0) {
          caller.Logger();
        } else if (const int code = caller.Send("logger.Create"); code != xAccessDenied) {
          failures.Add("logger.Create by a user", code);  // an observer's call it is not
        }
        if (i == 0 && ++rounds % kRoundsPerClear == 0) {
          if (caller.Expect("ClearConfig")) clears++;
          if (++clearCalls == kClears) break;
        }
      }
      calls[size_t(i)] = caller.Calls();
    });
  }
  for (GuardedThread& t : threads) t.join();

  EXPECT_TRUE(failures.Counts().empty()) << [&] {
    std::string text;
    for (const auto& [what, count] : failures.Counts()) text += what + " x" + std::to_string(count) + "\n";
    return text;
  }();
  EXPECT_EQ(clears.load(), kClears);
  // Each clear stales the handle at most once, and most of them are noticed.
  EXPECT_LE(staleHandles.load(), clears.load());
  EXPECT_GE(staleHandles.load(), clears.load() / 2);
  for (int i = 0; i < kCallers; i++) EXPECT_GT(calls[size_t(i)], 20) << "caller " << i << " starved";
}

}  // namespace
