// kd-test-labels: threads
// The manager proxy when its calls fail: every operation against a service that is not
// running, one that faults every call, and a handle that another "ManagerRetain"
// replaced; every operation's parameters read by the real service's handlers; the
// listings' sends and time-outs (scaled) on a service gone, killed or hung mid-call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "tests/link/manager/ProxyOperations.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"

namespace {

constexpr int kReportKey = 4242;
// Time-outs are sent divided by this: 300 s becomes 1 s.
constexpr int kTimeoutScale = 300;

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A reply of the service as the stand-in serves it.
std::string Reply(int status, const std::string& body) {
  return "{\"status\": " + std::to_string(status) +
         ", \"headers\": [\"Content-Type: text/xml\"], \"body\": " + JsonText(body) + "}";
}

std::string FaultBody(const KDException& e) {
  KXRMethodResponse response;
  response.SetFaultFromException(e);
  return std::string(response.Text().View());
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ManagerProxyFailureTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    KXRTransport::ResetTransport();
    KXRTransport::SetLinkReportKey(kReportKey);
  }
  void TearDown() override {
    service_.reset();
    KXRTransport::ResetTransport();
    KXRTransport::SetLinkReportKey(0);
    NetTest::TearDown();
  }

  // A service in this process, its endpoint on a free port, unconfigured; the transport
  // points at it (or at what stands in front of it) and the test's identity is greeted.
  int StartService() {
    KDService::Options options;
    options.port = FreeLoopbackPort();
    service_ = std::make_unique<KDService>(options, KDService::Clock(), [](KestrelDiskManager& manager) {
      manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
      manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
    });
    service_->Tick();  // binds the endpoint
    return options.port;
  }
  static void Greet() {
    KXRMethodCall call("Hello");
    call.AddParam("name", KDServiceProxy::kProductName);
    call.AddParam("major", 3);
    call.AddParam("minor", 97);
    call.EndParams();
    KXRMethodResponse response;
    KXRTransport::GetTransport()->Send(call, response, 10);
  }
  // Sends through the current transport with the time-out scaled down, recording the
  // time-out each send asked for.
  static void ScaleTimeouts(KDManagerProxy& proxy, std::vector<int>& timeouts) {
    proxy.SetSender([&timeouts](const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) {
      timeouts.push_back(timeoutSeconds);
      KXRTransport::GetTransport()->Send(call, response, std::max(1, timeoutSeconds / kTimeoutScale));
    });
  }

  TestRoot root_;
  std::unique_ptr<KDService> service_;
};

// One row per way a call fails; every operation in each. A fault of the service always
// reaches the caller under the link's report key; only a service that cannot be reached
// gives the defaults that let the monitor carry on.
TEST_F(ManagerProxyFailureTest, EveryOperationByFailureClass) {
  HttpStandin faulting;
  const std::vector<ProxyOperation>& operations = ProxyOperations();
  struct Row {
    const char* name;
    std::function<void(KDManagerProxy& proxy, KDManagerProxy& other)> setUp;
    std::function<std::string(const ProxyOperation& operation)> expected;
  };
  const Row rows[] = {
      {"service not running",
       [](KDManagerProxy& proxy, KDManagerProxy&) {
         KXRTransport::SetServiceAddress("127.0.0.1", FreeLoopbackPort());
         proxy.SetObjectHandle(5);
       },
       [](const ProxyOperation& operation) { return std::string(operation.unreachable); }},
      {"service faulting every call",
       [&](KDManagerProxy& proxy, KDManagerProxy&) {
         KXRTransport::SetServiceAddress("127.0.0.1", faulting.Port());
         const std::string reply = Reply(200, FaultBody(KD_EXCEPTION(xAccessDenied, "Not for you")));
         std::string script = "[";
         for (size_t i = 0; i < operations.size(); i++) script += (i ? "," : "") + reply;
         faulting.Script(script + "]");
         proxy.SetObjectHandle(5);
       },
       [](const ProxyOperation& operation) {
         return std::string(operation.name) == "Tick" ? std::string("done") : std::string("throws 97");
       }},
      {"handle replaced by another ManagerRetain",
       [this](KDManagerProxy& proxy, KDManagerProxy& other) {
         KXRTransport::SetServiceAddress("127.0.0.1", StartService());
         Greet();
         proxy.ManagerRetain();
         other.ManagerRetain();
         ASSERT_NE(proxy.ObjectHandle(), other.ObjectHandle());
       },
       [](const ProxyOperation& operation) {
         return std::string(operation.name) == "Tick" ? std::string("done") : std::string("throws 110");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KXRTransport::ResetTransport();
    auto proxy = std::make_unique<KDManagerProxy>(nullptr);
    auto other = std::make_unique<KDManagerProxy>(nullptr);
    row.setUp(*proxy, *other);
    for (const ProxyOperation& operation : operations) {
      int activityID = 0;
      const std::string outcome = Outcome(*proxy, operation, &activityID);
      EXPECT_EQ(outcome, row.expected(operation)) << operation.name;
      // Every failure the caller sees carries the report key.
      if (outcome.rfind("throws", 0) == 0) {
        EXPECT_EQ(activityID, kReportKey) << operation.name;
      }
    }
    // The other proxy's handle works; the release of either is quiet in every case.
    if (service_) {
      EXPECT_EQ(Outcome(*other, operations.back()), "false");
    }
    proxy.reset();
    other.reset();
    service_.reset();
  }
  // Each operation was sent once (Tick sends nothing), then the release: no fault is
  // asked again.
  const std::string requests = faulting.RequestsJSON();
  EXPECT_EQ(Count(requests, "/xmlrpc"), int(operations.size()) - 1 + 1);
}

TEST_F(ManagerProxyFailureTest, RetainFailuresReachTheCallerAndReleaseIsQuiet) {
  KXRTransport::SetServiceAddress("127.0.0.1", FreeLoopbackPort());
  KDManagerProxy proxy(nullptr);
  try {
    proxy.ManagerRetain();
    FAIL() << "no service";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xServiceTransport);
    EXPECT_GE(e.LocationCount(), 2);
  }
  EXPECT_EQ(proxy.ObjectHandle(), KDManagerProxy::kNoHandle);

  // The service refuses a caller that has not said Hello: its fault, under the key.
  KXRTransport::ResetTransport();
  KXRTransport::SetServiceAddress("127.0.0.1", StartService());
  try {
    proxy.ManagerRetain();
    FAIL() << "retained before Hello";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xMethodCallBeforeHello);
    EXPECT_EQ(e.exceptionActivityID, kReportKey);
  }
  EXPECT_EQ(proxy.ObjectHandle(), KDManagerProxy::kNoHandle);
  KXRTransport::ResetTransport();
  KXRTransport::SetServiceAddress("127.0.0.1", FreeLoopbackPort());
  proxy.SetObjectHandle(5);  // the destructor's release fails and is only logged
}

// Every operation's parameters are the ones the service's handler reads: no call fails
// for a missing or mistyped parameter or an unknown method name.
TEST_F(ManagerProxyFailureTest, EveryOperationReachesItsHandler) {
  KXRTransport::SetServiceAddress("127.0.0.1", StartService());
  Greet();
  KDManagerProxy proxy(nullptr);
  proxy.ManagerRetain();
  for (const ProxyOperation& operation : ProxyOperations()) {
    if (!operation.local) continue;
    try {
      operation.call(proxy);
    } catch (const KDException& e) {
      const std::string details(e.errorDetails.View());
      EXPECT_EQ(details.find("not found"), std::string::npos) << operation.name << ": " << details;
      EXPECT_EQ(details.find("Expected"), std::string::npos) << operation.name << ": " << details;
      EXPECT_NE(e.code, xMethodNotFound) << operation.name;
      EXPECT_NE(e.code, xValueTypeMismatch) << operation.name << ": " << details;
    }
  }
}

// Each listing's sends and time-outs when the service cannot be reached: the two
// repeated listings three times with doubled time-outs, the third failure passed on with
// this place appended; the backup listing and size once; everything else 60 s once.
TEST_F(ManagerProxyFailureTest, ListingTimeOutsAndRepeats) {
  KXRTransport::SetServiceAddress("127.0.0.1", FreeLoopbackPort());
  std::vector<int> timeouts;  // outlives the proxy, whose release is recorded too
  KDManagerProxy proxy(nullptr);
  proxy.SetObjectHandle(5);
  ScaleTimeouts(proxy, timeouts);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<int> timeouts;
  };
  const Case cases[] = {
      {"GetDirectoryListing", [&] { proxy.GetDirectoryListing(1, "/"); }, {300, 600, 1200}},
      {"GetSnapshotDirectoryListing", [&] { proxy.GetSnapshotDirectoryListing(1, "/", 5); }, {300, 600, 1200}},
      {"GetBackupDirectoryListing", [&] { proxy.GetBackupDirectoryListing(1, "g", 1, "/", true, true); }, {300}},
      {"GetBackupDirectorySize",
       [&] {
         int files = 0;
         int64_t size = 0;
         proxy.GetBackupDirectorySize(1, "g", 1, "/", true, files, size);
       },
       {300}},
      {"GetLocalDirectoryListing", [&] { proxy.GetLocalDirectoryListing("/", true); }, {60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeouts.clear();
    try {
      c.call();
      ADD_FAILURE() << "returned";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xServiceTransport);
      EXPECT_EQ(e.exceptionActivityID, kReportKey);
      // The transport's place, then the proxy's when it passes the failure on.
      EXPECT_EQ(e.LocationCount(), c.timeouts.size() > 1 ? 2 : 1);
    }
    EXPECT_EQ(timeouts, c.timeouts);
  }
}

// Arguments the wire cannot carry fail before anything is sent.
TEST_F(ManagerProxyFailureTest, MissingTextsFailBeforeSending) {
  KXRTransport::SetServiceAddress("127.0.0.1", FreeLoopbackPort());
  std::vector<int> timeouts;
  KDManagerProxy proxy(nullptr);
  ScaleTimeouts(proxy, timeouts);
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
    const char* details;
  };
  const Case cases[] = {
      {"GetDirectoryListing", [&] { proxy.GetDirectoryListing(1, nullptr); }, xNotSupported,
       "AddParam: NULL string parameter"},
      {"DeleteBackupVault", [&] { proxy.DeleteBackupVault(1, nullptr); }, xNotSupported,
       "AddParam: NULL string parameter"},
      {"RunSingleOnlineCheck", [&] { proxy.RunSingleOnlineCheck(nullptr, nullptr); }, xAssertFailed,
       "packedProxyString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "returned";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.errorDetails.View()), c.details);
    }
  }
  EXPECT_TRUE(timeouts.empty()) << "nothing sent";
}

// The service is killed while a listing runs in it: the call fails at once, the two
// repeats find nothing listening, and the third failure reaches the caller long before
// any time-out; the backup listing is not repeated.
TEST_F(ManagerProxyFailureTest, ServiceKilledMidListing) {
  struct Case {
    const char* name;
    std::function<void(KDManagerProxy& proxy)> call;
    size_t sends;
  };
  const Case cases[] = {
      {"GetDirectoryListing", [](KDManagerProxy& proxy) { proxy.GetDirectoryListing(1, "/"); }, 3},
      {"GetBackupDirectoryListing",
       [](KDManagerProxy& proxy) { proxy.GetBackupDirectoryListing(1, "g", 1, "/", true, true); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_unique<HttpStandin>();
    service->Script("[{\"status\": 200, \"delay_ms\": 120000, \"body\": \"\"}]");  // lists for ever
    KXRTransport::ResetTransport();
    KXRTransport::SetServiceAddress("127.0.0.1", service->Port());
    std::vector<int> timeouts;
    KDManagerProxy proxy(nullptr);
    // Every send may wait an hour: only the kill can end the call in the test's time.
    proxy.SetSender([&timeouts](const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) {
      timeouts.push_back(timeoutSeconds);
      KXRTransport::GetTransport()->Send(call, response, 3600);
    });
    // Killed once the call has arrived.
    GuardedThread killer([&service] {
      EXPECT_TRUE(Eventually([&] { return Count(service->RequestsJSON(), "/xmlrpc") > 0; }));
      service.reset();
    });
    try {
      c.call(proxy);
      ADD_FAILURE() << "returned";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xServiceTransport);
      EXPECT_EQ(e.exceptionActivityID, kReportKey);
    }
    killer.join();
    EXPECT_EQ(timeouts.size(), c.sends);
  }
}

// A service that takes the listing and never answers: the send times out and is made
// again with twice the time, and that answer is the result.
TEST_F(ManagerProxyFailureTest, HungListingIsSentAgainWithDoubledTimeOut) {
  HttpStandin standin;
  FaultProxy front(standin.Port());
  KXRTransport::SetServiceAddress("127.0.0.1", front.Port());
  DirectoryList listing;
  listing.AddEntry("/photos", true, 0, 1700000000, 0);
  listing.AddEntry("/notes.txt", false, 12, (int64_t(1) << 32) + 7, 0);
  KXRMethodResponse answer;
  answer.AddParam("return", &listing);
  answer.EndParams();
  standin.Script("[" + Reply(200, std::string(answer.Text().View())) + "]");
  front.Add(R"([{"match": "POST /xmlrpc", "fault": "hold", "times": 1}])");

  std::vector<int> timeouts;
  KDManagerProxy proxy(nullptr);
  ScaleTimeouts(proxy, timeouts);
  const std::unique_ptr<DirectoryList> list = proxy.GetDirectoryListing(1, "/");
  EXPECT_EQ(timeouts, (std::vector<int>{300, 600}));
  ASSERT_EQ(list->Count(), 2);
  EXPECT_STREQ(list->First()->path, "/photos");
  EXPECT_EQ(DirectoryList::Next(list->First())->modifiedTime, (int64_t(1) << 32) + 7);
}

}  // namespace
