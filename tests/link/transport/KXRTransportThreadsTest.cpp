// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/transport/KXRTransport.h"
#include "tests/link/transport/LinkTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/GuardedThread.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

class KXRTransportThreads : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    KXRTransport::ResetTransport();
  }
  void TearDown() override {
    KXRTransport::ResetTransport();
    NetTest::TearDown();
  }

  // Sends "Echo" with the text through the current transport; answers the result.
  static std::string Echo(const std::string& text) {
    KXRMethodCall call("Echo");
    call.AddParam("text", text.c_str());
    call.EndParams();
    KXRMethodResponse response;
    // The shared_ptr that GetTransport returns is a temporary that lives to the end of this
    // statement. It keeps the transport alive for the whole Send, even when another thread
    // replaces it.
    KXRTransport::GetTransport()->Send(call, response, 20);
    CStr result;
    response.GetStringParam("return", result);
    return Str(result);
  }

  LinkEndpoint endpoint_;
};

void EchoHandler(KXRMethodCall& call, KXRMethodResponse& response) {
  CStr text;
  call.GetStringParam("text", text);
  response.AddParam("return", text.c_str());
}

// The transport a send runs through stays until the send returns, however often it is
// replaced or reset meanwhile; then it goes.
TEST_F(KXRTransportThreads, ATransportReplacedDuringASendLivesUntilTheSendReturns) {
  // A promise can be set only once, so just one call may reach the handler below.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  endpoint_.Server().target.handler = [&](KXRMethodCall& call, KXRMethodResponse& response) {
    entered.set_value();
    released.wait();
    EchoHandler(call, response);
  };
  KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port());
  // Held weakly so that the test does not itself keep the transport alive.
  std::weak_ptr<KXRTransport> http = KXRTransport::GetTransport();

  std::string answer;
  GuardedThread sender([&] {
    try {
      answer = Echo("through the old transport");
    } catch (const KDException& e) {
      answer = "failed: " + Str(e.errorDetails);
    }
  });
  // On a timeout the handler is released before the join; otherwise a call arriving late would
  // wait for ever and the join with it.
  if (entered.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    release.set_value();
    sender.join();
    FAIL() << "the call did not reach the service: " << answer;
  }

  // This handler is never run: the only send is already under way over HTTP.
  FakeGatewayCaller relay([](const std::string&) { return std::string(); });
  KXRTransport::UseGatewayTransport(&relay, SomeParty());
  KXRTransport::ResetTransport();
  EXPECT_FALSE(http.expired());  // the send still holds it
  release.set_value();
  sender.join();
  EXPECT_EQ(answer, "through the old transport");
  // The join comes first because the sending thread holds the last reference until its Send
  // statement ends.
  EXPECT_TRUE(http.expired());
}

// Senders on several threads while the transport is switched between HTTP and the
// relay: every send goes through one whole transport or finds none.
TEST_F(KXRTransportThreads, SendsRunWhileTheTransportIsSwitched) {
  LinkEndpointServer& server = endpoint_.Server();
  server.target.handler = EchoHandler;
  FakeGatewayCaller relay(
      [&server](const std::string& request) { return AnswerRequest(server.dispatcher, &server.target, request); });
  KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port());

  constexpr int kSenders = 4;
  constexpr int kSends = 25;
  std::atomic<int> answered{0};
  std::atomic<int> withoutTransport{0};
  std::atomic<int> wrong{0};
  std::vector<GuardedThread> senders;
  for (int t = 0; t < kSenders; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kSends; i++) {
        // Unique to each send, such as "2/17", so an answer delivered to the wrong sender counts
        // as wrong.
        const std::string text = std::to_string(t) + "/" + std::to_string(i);
        try {
          if (Echo(text) == text)
            answered++;
          else
            wrong++;
        } catch (const KDException& e) {
          // A missing transport has no inner exception. A failed connection has the same code but
          // carries its cause, and counts as wrong.
          if (e.code == xServiceTransport && !e.Inner())
            withoutTransport++;  // between a reset and the next address
          else
            wrong++;
        }
      }
    });
  }
  for (int i = 0; i < 40; i++) {
    if (i % 2) {
      KXRTransport::UseGatewayTransport(&relay, SomeParty());
    } else {
      // The reset has to come first, since the relay transport would otherwise stay in place
      // despite the new address. The last turn, 39, is odd and leaves the relay current, so sends
      // still to come find a transport.
      KXRTransport::ResetTransport();
      KXRTransport::SetServiceAddress("127.0.0.1", endpoint_.Port());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (GuardedThread& s : senders) s.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each of the 4 * 25 = 100 sends must end in exactly one counter.
  EXPECT_EQ(answered.load() + withoutTransport.load(), kSenders * kSends);
  // The sum above would also hold if no send had ever found a transport.
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
