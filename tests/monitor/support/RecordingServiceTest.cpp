// The recording fake through the real manager proxy: the defaults of a configured
// service on platform 2, scripted values and faults, unreachable service, and the
// records of each request.
#include <gtest/gtest.h>

#include "config/GlobalConfig.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// Requests made through a real manager proxy end in a scripted transport, which records each one
// by method name and typed parameters and then picks an answer. A one-time script comes before a
// standing one, and the built-in default applies when there is neither. The tests look at both
// ends: the values or exceptions the caller gets, and the calls on record.
TEST(RecordingService, DefaultsAnswerAsAConfiguredServiceOnPlatform2) {
  RecordingService service;
  KDManagerProxy& proxy = service.Proxy();
  EXPECT_EQ(proxy.GetPlatform(), 2);
  EXPECT_TRUE(proxy.IsConfigured());
  EXPECT_EQ(proxy.GetManagerState(), 2);
  EXPECT_TRUE(proxy.IsOnline(true, nullptr));
  const std::unique_ptr<GlobalConfig> config = proxy.GetActiveConfiguration();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(std::string(config->loginAccount.userName.value.View()), "user@example.com");
}

TEST(RecordingService, RecordsEveryRequestInOrderWithTypedParameters) {
  RecordingService service;
  service.Proxy().RunBackup(4, 7);
  service.Proxy().IsOnline(false, nullptr);
  // The whole list is compared, so setting up the proxy must not leave a request of its own on
  // record.
  const std::vector<std::string> expected{"mgr.RunBackup", "mgr.IsOnline"};
  EXPECT_EQ(service.Transport().Methods(), expected);
  const RecordedCall run = service.Transport().CallsOf("mgr.RunBackup").at(0);
  // The proxy puts the manager's handle ahead of the method's own arguments.
  EXPECT_EQ(run.params.at(0).first, "objectHandle");
  EXPECT_EQ(run.Int("objectHandle"), ScriptedTransport::kManagerHandle);
  EXPECT_EQ(run.Int("bucketID"), 4);
  EXPECT_EQ(run.Int("backupJobID"), 7);
  EXPECT_FALSE(service.Transport().CallsOf("mgr.IsOnline").at(0).Bool("useCache"));
}

TEST(RecordingService, ScriptsReplaceTheDefaultsOnceOrForGood) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  t.ScriptOnce("mgr.GetPlatform", ScriptedAnswer::Return(1));
  EXPECT_EQ(service.Proxy().GetPlatform(), 1);
  // The one-time answer is used up, so the default 2 is back.
  EXPECT_EQ(service.Proxy().GetPlatform(), 2);
  t.Script("mgr.IsConfigured", ScriptedAnswer::Return(false));
  EXPECT_FALSE(service.Proxy().IsConfigured());
  EXPECT_FALSE(service.Proxy().IsConfigured());
  t.ClearScripts();
  EXPECT_TRUE(service.Proxy().IsConfigured());
}

TEST(RecordingService, FaultsReachTheCallerAndUnreachableIsATransportFailure) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  t.ScriptOnce("mgr.RunBackup", ScriptedAnswer::Fault(129, "no manager"));
  try {
    service.Proxy().RunBackup(1, 1);
    // Reached only if the fault did not come out as an exception.
    ADD_FAILURE() << "no exception";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, 129);
    EXPECT_NE(std::string(e.errorDetails.View()).find("no manager"), std::string::npos);
  }
  // A service that cannot be reached: the proxy's answers for a transport failure.
  t.Script("mgr.IsConfigured", ScriptedAnswer::Unreachable());
  t.Script("mgr.GetPlatform", ScriptedAnswer::Unreachable());
  EXPECT_FALSE(service.Proxy().IsConfigured());
  EXPECT_EQ(service.Proxy().GetPlatform(), 0);
}

TEST(RecordingService, ManagerReleaseIsRecordedWhenTheProxyGoes) {
  // Shares the transport so that it outlives the service and can still be asked about a request
  // sent during destruction.
  std::shared_ptr<ScriptedTransport> transport;
  {
    RecordingService service;
    transport = service.SharedTransport();
  }
  EXPECT_EQ(transport->Count("ManagerRelease"), 1);
}

}  // namespace
