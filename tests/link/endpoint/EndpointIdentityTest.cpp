// Who the endpoint takes a caller for: the uid of the process at the other end, over the
// Unix-domain socket and over TCP, also for another user (curl run through setpriv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/session/KDServiceProxy.h"
#include "tests/davserver/EchoServer.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/support/PeerProcess.h"

namespace {

// Runs curl as that user (through setpriv when it is not this process's) with one call
// and reads its answer.
Reply CurlAs(uid_t uid, const RunningEndpoint& endpoint, bool local, const std::string& body) {
  std::vector<std::string> argv;
  if (uid != geteuid()) {
    argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
  }
  std::vector<std::string> curl = {"curl",          "-s", "--max-time", "20", "-H", "Content-Type: text/xml",
                                   "--data-binary", body};
  argv.insert(argv.end(), curl.begin(), curl.end());
  if (local) {
    argv.insert(argv.end(), {"--unix-socket", endpoint.SocketPath(), "http://localhost/xmlrpc"});
  } else {
    argv.push_back("http://" + endpoint.HostHeader() + "/xmlrpc");
  }
  PeerProcess curlProcess;
  curlProcess.Launch(argv);
  const int status = curlProcess.Wait(30000);
  Reply reply;
  reply.body = curlProcess.Output();
  if (status == 0) reply.status = 200;
  return reply;
}

TEST(EndpointIdentityTest, EachSocketGivesTheCallersUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run curl as other users";
  RunningEndpoint endpoint;
  // Other users reach the socket through the test root.
  chmod(endpoint.Service().Root().c_str(), 0711);
  KDSessionGate& gate = endpoint.Service().Sessions();
  struct Case {
    const char* what;
    uid_t uid;
    bool local;
  };
  const Case cases[] = {
      {"nobody over TCP", 65534, false},
      {"another user over the Unix-domain socket", 65533, true},
      {"another user over TCP", 65532, false},
      {"root over the Unix-domain socket", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KXRCaller caller = SessionService::Uid(int(c.uid));
    ASSERT_FALSE(gate.IsGreeted(&caller));
    // Known (else 136 "Caller not identified"), not yet greeted.
    const Reply early = CurlAs(c.uid, endpoint, c.local, CallText("GetEvents"));
    EXPECT_TRUE(early.Fault("xMethodCallBeforeHello")) << early.body;
    EXPECT_TRUE(CurlAs(c.uid, endpoint, c.local, HelloText()).Ok());
    EXPECT_TRUE(gate.IsGreeted(&caller)) << "greeted as uid:" << c.uid;
    const Reply events = CurlAs(c.uid, endpoint, c.local, CallText("GetEvents"));
    EXPECT_TRUE(events.Ok()) << events.body;
  }
  KXRCaller root = SessionService::Uid(0);
  EXPECT_TRUE(gate.IsGreeted(&root));
  KXRCaller other = SessionService::Uid(65531);
  EXPECT_FALSE(gate.IsGreeted(&other));

  // An administrator is root or in the admin group; another user is neither.
  const Reply refused = CurlAs(65534, endpoint, false, CallText("ClearConfig"));
  EXPECT_TRUE(refused.Fault("xAccessDenied")) << refused.body;
}

// A user who is no administrator but holds the install token (as try.sh's user holds the
// token of the service it runs) says "Hello" with it on one connection; each of its later
// calls comes on a connection of its own (a curl each) and is an administrator's, with a
// handle retained on another connection too. Another user stays an observer.
TEST(EndpointIdentityTest, TheTokenHoldersOtherConnectionsAreAnAdministrators) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run curl as other users";
  RunningEndpoint endpoint;
  chmod(endpoint.Service().Root().c_str(), 0711);
  endpoint.Service().Configure(0, "");
  constexpr uid_t kHolder = 65534, kOther = 65533;
  const std::string tokenHello =
      CallText("Hello", {{"name", KDServiceProxy::kProductName}, {"token", endpoint.Service().Token()}});
  // Hello's version numbers are ints: the text form of the call carries strings only.
  const std::string withVersions = tokenHello.substr(0, tokenHello.find("</params>")) +
                                   "<param name=\"major\"><value><int>3</int></value></param>"
                                   "<param name=\"minor\"><value><int>97</int></value></param></params></methodCall>";
  const Reply greeted = CurlAs(kHolder, endpoint, true, withVersions);
  ASSERT_TRUE(greeted.Ok()) << greeted.body;
  KXRMethodResponse answer;
  answer.FromXML(greeted.body.c_str());
  ASSERT_TRUE(greeted.Has("observer")) << greeted.body;
  EXPECT_FALSE(answer.GetBoolParam("observer")) << greeted.body;
  ASSERT_TRUE(CurlAs(kOther, endpoint, true, HelloText()).Ok());
  struct Case {
    uid_t uid;
    bool admin;
  };
  for (const Case c : {Case{kHolder, true}, Case{kOther, false}}) {
    SCOPED_TRACE(c.uid);
    const Reply name = CurlAs(c.uid, endpoint, true, CallText("GetLastConfigFileName"));
    EXPECT_EQ(name.Ok(), c.admin) << name.body;
    EXPECT_EQ(name.Fault("xAccessDenied"), !c.admin) << name.body;
    const Reply retained = CurlAs(c.uid, endpoint, true, CallText("ManagerRetain"));
    ASSERT_TRUE(retained.Ok()) << retained.body;
    KXRMethodResponse response;
    response.FromXML(retained.body.c_str());
    const int handle = response.GetIntParam("objectHandle");
    // The configuration (the wizard's first question of the service) by handle, on
    // another connection.
    const std::string byHandle = CallText("mgr.GetActiveConfiguration");
    const std::string call = byHandle.substr(0, byHandle.find("</params>")) +
                             "<param name=\"objectHandle\"><value><int>" + std::to_string(handle) +
                             "</int></value></param></params></methodCall>";
    const Reply config = CurlAs(c.uid, endpoint, true, call);
    EXPECT_EQ(config.Ok(), c.admin) << config.body;
    EXPECT_EQ(config.Fault("xAccessDenied"), !c.admin) << config.body;
  }
}

// The caller over a raw TCP connection of this process is this process's user.
TEST(EndpointIdentityTest, ThisProcessIsKnownOverBothSockets) {
  RunningEndpoint endpoint;
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "Unix-domain socket" : "TCP");
    const int fd = endpoint.Connect(local);
    const Reply early = Exchange(fd, endpoint.Post(CallText("GetEvents")));
    EXPECT_TRUE(early.Fault("xMethodCallBeforeHello")) << early.body << " (known, not greeted)";
    close(fd);
  }
  const int fd = endpoint.Connect(false);
  EXPECT_TRUE(Exchange(fd, endpoint.Post(HelloText())).Ok());
  close(fd);
  KXRCaller self = SessionService::Uid(int(geteuid()));
  EXPECT_TRUE(endpoint.Service().Sessions().IsGreeted(&self));
}

}  // namespace
