/*
 * Sends calls through the current KXRTransport, over HTTP to a server in this process or over a
 * fake relay, and checks what the peer saw and what the caller got back. Both routes can end in
 * the same dispatcher and target, so their results can be compared directly. The transport, its
 * address and the link report key are static state shared by all tests, which is why the fixture
 * resets them before and after each one. A test first chooses a route, then takes the transport
 * and sends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/transport/KXRGatewayTransport.h"
#include "link/transport/KXRHTTPTransport.h"
#include "link/transport/KXRTransport.h"
#include "tests/link/transport/LinkTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/ExceptionChecks.h"
#include "tests/support/PeerProcess.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// Transport errors must carry this number as their exceptionActivityID.
constexpr int kReportKey = 90210;

class KXRTransportTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Forgets the address as well as the transport; one left by another test would give a
    // transport where none is expected.
    KXRTransport::ResetTransport();
    KXRTransport::SetLinkReportKey(kReportKey);
    // "Echo" answers its "text"; "Fail" throws the sample exception.
    endpoint_.Server().target.handler = [](KXRMethodCall& call, KXRMethodResponse& response) {
      // The exception travels back as a fault response, and Send throws it again on the calling
      // side.
      if (call.MethodName().View() == "Fail") throw SampleException();
      CStr text;
      call.GetStringParam("text", text);
      response.AddParam("return", text.c_str());
    };
  }
  void TearDown() override {
    KXRTransport::ResetTransport();
    KXRTransport::SetLinkReportKey(0);
    NetTest::TearDown();
  }

  // Sends a call of that method (with "text" for Echo) through the current transport.
  static void Send(const char* method, KXRMethodResponse& response, const char* text = "") {
    KXRMethodCall call(method);
    call.AddParam("text", text);
    call.EndParams();
    KXRTransport::GetTransport()->Send(call, response, 10);
  }

  // A relay connection that hands every request to the endpoint's dispatcher.
  std::unique_ptr<FakeGatewayCaller> RelayToEndpoint() {
    // The relay's handler refers to the fixture's server, so a relay must not outlive the test
    // that made it.
    LinkEndpointServer& server = endpoint_.Server();
    return std::make_unique<FakeGatewayCaller>(
        [&server](const std::string& request) { return AnswerRequest(server.dispatcher, &server.target, request); });
  }

  LinkEndpoint endpoint_;
};

TEST_F(KXRTransportTest, WithoutAServiceAddressThereIsNoTransport) {
  // A missing address shows as an exception from GetTransport, not as a null pointer.
  const KDException e = CatchKD([] { KXRTransport::GetTransport(); });
  EXPECT_EQ(e.code, xServiceTransport);
  EXPECT_EQ(Str(e.errorDetails), "Internal error: service address is empty.");

  KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port());
  const std::shared_ptr<KXRTransport> transport = KXRTransport::GetTransport();
  auto* http = dynamic_cast<KXRHTTPTransport*>(transport.get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(Str(http->Host()), "127.0.0.1:" + std::to_string(endpoint_.Port()));
  EXPECT_EQ(Str(http->Path()), "/xmlrpc");
  EXPECT_EQ(KXRTransport::GetTransport(), transport);  // kept

  // Drops the address too, so the next GetTransport fails as it did at the start.
  KXRTransport::ResetTransport();
  EXPECT_EQ(CatchKD([] { KXRTransport::GetTransport(); }).code, xServiceTransport);
}

TEST_F(KXRTransportTest, ANewAddressLeavesAnExistingTransportAlone) {
  KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port());
  const std::shared_ptr<KXRTransport> transport = KXRTransport::GetTransport();
  // The second address is a free port with no listener, so the answer below can only have come
  // over the transport made for the first.
  KXRTransport::SetServiceAddress("127.0.0.1", FreeLoopbackPort());
  EXPECT_EQ(KXRTransport::GetTransport(), transport);
  KXRMethodResponse response;
  Send("Echo", response, "still here");
  CStr text;
  response.GetStringParam("return", text);
  EXPECT_EQ(Str(text), "still here");
}

TEST_F(KXRTransportTest, TheHTTPTransportPostsTheCallAsXML) {
  KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port());
  KXRMethodCall call("Echo");
  // Holds characters that XML must escape; the body is compared with the call's own text, so
  // escaping happens once, in the call.
  call.AddParam("text", "a < b & \"c\"");
  call.EndParams();
  KXRMethodResponse response;
  KXRTransport::GetTransport()->Send(call, response, 10);
  const auto seen = endpoint_.Server().Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/xmlrpc");
  EXPECT_EQ(seen[0].contentType, "text/xml");
  EXPECT_EQ(seen[0].body, Str(call.Text()));
}

TEST_F(KXRTransportTest, TheRelayTransportSendsAnXMLRPCRequestToTheParty) {
  const auto relay = RelayToEndpoint();
  // The test keeps ownership of the relay and hands over a plain pointer, so the relay has to live
  // as long as calls go through it.
  KXRTransport::UseGatewayTransport(relay.get(), SomeParty());
  KXRMethodCall call("Echo");
  call.AddParam("text", "over the relay");
  call.EndParams();
  KXRMethodResponse response;
  // 33 differs from the 10 used by the other sends, so the timeout that the relay records must
  // come from this argument.
  KXRTransport::GetTransport()->Send(call, response, 33);
  const auto seen = relay->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].party == SomeParty());
  EXPECT_EQ(seen[0].messageClass, 2);
  EXPECT_EQ(seen[0].operation, 2);
  EXPECT_EQ(seen[0].contents, Str(call.Text()));
  EXPECT_EQ(seen[0].timeoutSeconds, 33);
}

// Both transports carry results and faults alike.
TEST_F(KXRTransportTest, ResultsAndFaultsCrossEitherTransport) {
  const auto relay = RelayToEndpoint();
  const struct {
    const char* name;
    std::function<void()> use;
  } transports[] = {
      {"HTTP", [&] { KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port()); }},
      {"relay", [&] { KXRTransport::UseGatewayTransport(relay.get(), SomeParty()); }},
  };
  for (const auto& t : transports) {
    SCOPED_TRACE(t.name);
    // Gives each route a clean start, as a transport already in place would ignore a new service
    // address.
    KXRTransport::ResetTransport();
    t.use();

    KXRMethodResponse response;
    Send("Echo", response, "<tag> & \"quote\"");
    EXPECT_FALSE(response.IsFault());
    CStr text;
    response.GetStringParam("return", text);
    EXPECT_EQ(Str(text), "<tag> & \"quote\"");

    // The exception the service threw, its inner one, locations and texts included.
    KXRMethodResponse failed;
    const KDException e = CatchKD([&] { Send("Fail", failed); });
    ExpectSameException(SampleException(), e);
    // The response is filled before Send throws, so the caller can still see that it holds a
    // fault.
    EXPECT_TRUE(failed.IsFault());

    // A failure of the dispatcher itself comes back too: a call to an unknown handle.
    KXRMethodCall call("Echo");
    // No object was registered under 12345, so the call is refused even though the target answers
    // "Echo".
    call.AddParam("objectHandle", 12345);
    call.EndParams();
    KXRMethodResponse unknown;
    EXPECT_EQ(CatchKD([&] { KXRTransport::GetTransport()->Send(call, unknown, 10); }).code, xBadObjectHandle);
  }
}

// Failures to reach the service are transport errors with the cause inside and the link
// report key; the relay's are the same.
TEST_F(KXRTransportTest, FailuresToReachTheServiceAreTransportErrors) {
  const auto relayDown = std::make_unique<FakeGatewayCaller>(
      [](const std::string&) -> std::string { KD_THROW(xGatewayTransport, "Message send timed out."); });
  const auto relayGarbage = std::make_unique<FakeGatewayCaller>([](const std::string&) { return "not xml"; });
  // Chosen once, before the cases run; the first case needs a port that refuses connections.
  const int closedPort = FreeLoopbackPort();
  const struct {
    const char* name;
    std::function<void()> use;
    int innerCode;
  } cases[] = {
      {"nothing listening", [&] { KXRTransport::SetServiceAddress("127.0.0.1", closedPort); }, xConnectFailed},
      {"an HTTP status outside 2xx",
       [&] {
         endpoint_.Server().answerStatus = 403;
         KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port());
       },
       xHTTPBadResult},
      {"the relay failing", [&] { KXRTransport::UseGatewayTransport(relayDown.get(), SomeParty()); },
       xGatewayTransport},
      {"the relay answering no response", [&] { KXRTransport::UseGatewayTransport(relayGarbage.get(), SomeParty()); },
       xXMLParseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would keep the first one's transport and go on sending to the
    // closed port, since a new address does not replace an existing transport.
    KXRTransport::ResetTransport();
    // Must come before use(), because the second case sets its 403 there.
    endpoint_.Server().answerStatus = 200;
    c.use();
    KXRMethodResponse response;
    const KDException e = CatchKD([&] { Send("Ping", response); });
    // The outer exception is the same for each cause and names the method; only the inner code
    // tells the cases apart.
    EXPECT_EQ(e.code, xServiceTransport);
    EXPECT_EQ(Str(e.codeString), "xServiceTransport");
    EXPECT_EQ(Str(e.errorDetails), "Transport error during Ping");
    EXPECT_EQ(e.exceptionActivityID, kReportKey);
    // Stops here if there is no cause, as the next line dereferences it.
    ASSERT_NE(e.Inner(), nullptr);
    EXPECT_EQ(e.Inner()->code, c.innerCode);
  }
  endpoint_.Server().answerStatus = 200;
}

TEST_F(KXRTransportTest, TheRelayTransportNeedsAParty) {
  const auto relay = RelayToEndpoint();
  // A default-constructed address counts as not set. The call is refused before the relay is
  // asked, so nothing is recorded, and there is no inner exception because no other failure caused
  // it.
  KXRTransport::UseGatewayTransport(relay.get(), KDGatewayAddress());
  KXRMethodResponse response;
  const KDException e = CatchKD([&] { Send("Echo", response); });
  EXPECT_EQ(e.code, xServiceTransport);
  EXPECT_EQ(Str(e.errorDetails), "Remote service ID has not been set.");
  EXPECT_EQ(e.Inner(), nullptr);
  EXPECT_TRUE(relay->Seen().empty());
}

TEST_F(KXRTransportTest, AnHTTPReplyThatIsNoResponseIsAParseError) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"<html>busy</html", nullptr},      // not well-formed
      {"<methodCall></methodCall>", ""},  // another document
      {"<?xml version=\"1.0\"?><methodResponse><fault><value><string>x</string></value></fault></methodResponse>",
       "Malformed fault in method response"},
  };
  KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A non-empty rawAnswer is sent with status 200, so only the content of the reply is at fault.
    endpoint_.Server().rawAnswer = c.body;
    KXRMethodResponse response;
    const KDException e = CatchKD([&] { Send("Echo", response); });
    // Over HTTP the parse failure reaches the caller directly. Over the relay an unreadable answer
    // arrives as xServiceTransport with the parse failure inside.
    EXPECT_EQ(e.code, xXMLParseFailed);
    // Null skips the text of the parser's message, while "" requires that there is none.
    if (c.message) {
      EXPECT_EQ(Str(e.errorDetails), c.message);
    }
  }
  endpoint_.Server().rawAnswer.clear();
}

}  // namespace
