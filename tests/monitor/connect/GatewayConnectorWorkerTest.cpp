// kd-test-labels: threads
// The connector's thread against the account and relay stand-ins: a wrong password
// leaves no ticket and the login's report; a right one the ticket and the
// account's keys, and the connect step then joins the account's channel; a connect
// failure is reported once until a connect succeeds. Results come back only through the
// queued calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/crypto/ECCKeyManager.h"
#include "link/relay/KDGatewayConnection.h"
#include "monitor/connect/GatewayConnectorWorker.h"
#include "net/http/KestrelHosts.h"
#include "tests/link/relay/RelayTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/ServiceStandin.h"

namespace {

constexpr const char* kUser = "user@example.com";
constexpr const char* kPassword = "secret";

class GatewayConnectorWorkerTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<RelayStandin>();
    account_ = NewRelayAccountStandin(kUser, kPassword);
  }
  static void TearDownTestSuite() {
    relay_.reset();
    account_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    TrustTestCA();
    relay_->Clear();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = account_->Host().c_str();
    KestrelHosts::Set(hosts);
    // The mark is static, so a failure reported in another test would otherwise suppress the first
    // report here.
    GatewayConnectorWorker::ResetFailureReported();
  }

  // The worker's queued calls, run on the test thread once its step has ended.
  void RunPosted(GatewayConnectorWorker& worker) {
    // The worker adds to posted_ without a lock, so the vector may be touched only once its thread
    // has ended.
    worker.Join();
    std::vector<std::function<void()>> calls;
    // The calls are moved to a local vector first, so that one which queues something new adds to
    // the emptied posted_ and does not disturb the loop.
    calls.swap(posted_);
    for (auto& call : calls) call();
  }
  // The returned function refers to the fixture. Workers are locals of the test body and so are
  // gone before the fixture is.
  GatewayConnectorWorker::Post Poster() {
    return [this](std::function<void()> call) { posted_.push_back(std::move(call)); };
  }

  static inline std::unique_ptr<RelayStandin> relay_;
  static inline std::unique_ptr<ServiceStandin> account_;
  std::vector<std::function<void()>> posted_;
};

TEST_F(GatewayConnectorWorkerTest, WrongPasswordLeavesNoTicketAndTheLoginsReport) {
  auto connection = NewRelayConnection(*relay_, "");
  auto keys = std::make_shared<ECCKeyManager>();
  // Both flags start with the opposite of what is expected, so the checks pass only if loginDone
  // has really run.
  bool done = false, ticketSet = true;
  std::string error;
  GatewayConnectorWorker::Results results;
  results.loginDone = [&](bool set, const CStr& text) {
    done = true;
    ticketSet = set;
    error = std::string(text.View());
  };
  GatewayConnectorWorker worker(*connection, keys, Poster(), results);
  worker.StartLogin(kUser, "wrong", nullptr);
  RunPosted(worker);
  EXPECT_TRUE(done);
  EXPECT_FALSE(ticketSet);
  EXPECT_EQ(error, kAccountStandinRefusal);  // the account service's words, not the preset text
  EXPECT_TRUE(connection->GetTicket().IsEmpty());
}

TEST_F(GatewayConnectorWorkerTest, LoginThenConnectJoinsTheAccountChannel) {
  auto connection = NewRelayConnection(*relay_, "");
  auto keys = std::make_shared<ECCKeyManager>();
  bool ticketSet = false;
  std::vector<KDGatewayAddress> channels;
  GatewayConnectorWorker::Results results;
  results.loginDone = [&](bool set, const CStr&) { ticketSet = set; };
  results.connected = [&](const std::vector<KDGatewayAddress>& c) { channels = c; };
  // Turns an unexpected connect failure into a test failure with its details, where otherwise only
  // an empty channel list would show.
  results.connectFailed = [&](const KDException& e) { ADD_FAILURE() << e.errorDetails.c_str(); };
  GatewayConnectorWorker worker(*connection, keys, Poster(), results);
  worker.StartLogin(kUser, kPassword, nullptr);
  RunPosted(worker);
  ASSERT_TRUE(ticketSet);
  EXPECT_EQ(std::string(connection->GetTicket().View()), RelayStandin::kTicket);
  // The key manager was created without keys, so whatever it holds now came from the login.
  ASSERT_GE(keys->GetPublicKeys()->Count(), 1);

  // The same worker is started again, which is possible because RunPosted has joined its first
  // step.
  worker.StartConnect();
  RunPosted(worker);
  EXPECT_EQ(channels.size(), size_t(keys->GetPublicKeys()->Count()));
  const auto joined = connection->Channels();
  ASSERT_FALSE(joined.empty());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the name begins with "acct:".
  EXPECT_EQ(std::string(joined[0].name.View()).rfind("acct:", 0), 0u);
  connection->Stop();
}

TEST_F(GatewayConnectorWorkerTest, AConnectFailureIsReportedOnceUntilAConnectSucceeds) {
  KDGatewayConnection unreachable([](const char*) { return CStr("127.0.0.1:1"); });
  unreachable.SetTicket(RelayStandin::kTicket);
  auto keys = std::make_shared<ECCKeyManager>();
  int failures = 0, pauses = 0;
  GatewayConnectorWorker::Results results;
  results.connectFailed = [&](const KDException& e) {
    failures++;
    EXPECT_EQ(e.code, xGatewayTransport);
  };
  GatewayConnectorWorker worker(unreachable, keys, Poster(), results);
  // Counts the pauses and returns at once, so the five waits between six attempts take no time.
  worker.SetSleeper([&](int) { pauses++; });
  worker.StartConnect();
  RunPosted(worker);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(pauses, 5);
  // This connect fails too, but the first failure has been reported and no connect has succeeded
  // since, so connectFailed must stay silent.
  worker.StartConnect();
  RunPosted(worker);
  EXPECT_EQ(failures, 1) << "reported already, nothing succeeded since";
}

}  // namespace
