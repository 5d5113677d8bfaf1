// kd-test-labels: threads
// The connector's connect step against the relay stand-in: the account channels joined,
// and a relay that refuses the connection fails only after the sixth attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/crypto/KestrelECDSA.h"
#include "link/relay/KDGatewayConnection.h"
#include "monitor/connect/GatewayConnectStep.h"
#include "monitor/connect/GatewayServiceSearch.h"
#include "tests/link/relay/RelayTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"

namespace {

constexpr const char* kAccountKey = "3f2e1d0c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count as well: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class GatewayConnectStepTest : public NetTest {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<RelayStandin>(); }
  static void TearDownTestSuite() { relay_.reset(); }
  void SetUp() override {
    NetTest::SetUp();
    TrustTestCA();
    relay_->Clear();
    keys_.AddPrivateKey(kAccountKey);
  }

  static inline std::unique_ptr<RelayStandin> relay_;
  ECCKeyManager keys_;
  // Raised by the pause callback. Each test gets its own fixture object, so the count starts at
  // zero.
  int pauses_ = 0;
};

TEST_F(GatewayConnectStepTest, JoinsTheChannelOfEachAccountKey) {
  auto connection = NewRelayConnection(*relay_);
  // The callback takes the place of the wait between two attempts, so zero pauses at the end means
  // that the first attempt succeeded.
  const auto channels = ConnectAndJoinAccountChannels(*connection, keys_, [&](int) { pauses_++; });
  ASSERT_EQ(channels.size(), 1u);
  const auto joined = connection->Channels();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(std::string(joined[0].name.View()), "acct:" + std::string(keys_.GetPublicKeys()->Get(0).View()));
  // The returned addresses and the connection's own channel list have to agree.
  EXPECT_EQ(joined[0].address, channels[0]);
  KDGatewayAddress self;
  EXPECT_TRUE(connection->SelfAddress(self));  // the relay named this party's address
  EXPECT_EQ(pauses_, 0);
  connection->Stop();
}

// Six attempts have five gaps between them: the callback runs five times with 500 ms, and the
// sixth failure is thrown instead of being followed by another pause.
TEST_F(GatewayConnectStepTest, ARefusingRelayFailsAfterTheSixthAttempt) {
  auto connection = NewRelayConnection(*relay_, "not the ticket");
  int pausesAtFailure = -1;
  const KDException e = CatchKD([&] {
    // The count is taken while the exception passes and the exception is then thrown on to
    // CatchKD. If nothing were thrown, pausesAtFailure would keep its -1.
    try {
      ConnectAndJoinAccountChannels(*connection, keys_, [&](int ms) {
        EXPECT_EQ(ms, 500);
        pauses_++;
      });
    } catch (...) {
      pausesAtFailure = pauses_;
      throw;
    }
  });
  EXPECT_EQ(e.code, xGatewayTransport);
  EXPECT_EQ(pausesAtFailure, 5);
  EXPECT_EQ(Count(relay_->RequestsJSON(), "/gateway/receive"), 6);  // six attempts at the relay
  connection->Stop();
}

TEST_F(GatewayConnectStepTest, AHelloThatCannotBeSentIsReportedForAReconnect) {
  auto other = NewRelayConnection(*relay_);  // another party in the account channel
  ConnectAndJoinAccountChannels(*other, keys_, [](int) {});
  auto connection = NewRelayConnection(*relay_);
  const auto channels = ConnectAndJoinAccountChannels(*connection, keys_, [](int) {});
  // Set only after both parties have joined, so that the fault meets the search's sending and not
  // the set-up before it.
  relay_->Faults(R"({"send_status": 503})");
  std::atomic<int> failed{0};
  {
    auto keys = std::make_shared<ECCKeyManager>();
    // The queueing function runs each call at once on whichever thread queues it, so the failure
    // counter is atomic. The inner scope destroys the search before the connection it works on is
    // stopped.
    GatewayServiceSearch search(
        *connection, keys, channels, [] { return int64_t(1); }, [](std::function<void()> call) { call(); }, {});
    search.SetSendFailed([&] { failed++; });
    search.Begin();
    EXPECT_TRUE(Eventually([&] { return failed.load() >= 1; }));
  }
  relay_->Faults("{}");
  connection->Stop();
  other->Stop();
}

}  // namespace
