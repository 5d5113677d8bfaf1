// kd-test-labels: threads
// Both fronts of one host against the relay and account stand-ins: the loop's first tick
// connects the relay and binds the endpoint, a monitor on the relay becomes a guest, and
// one notification of the disk manager reaches the local caller's "GetEvents" and the
// guest's, once each.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KestrelSetting.h"
#include "foundation/crypto/KestrelECDSA.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/events/KDEventRecords.h"
#include "link/host/KDService.h"
#include "link/relay/KDGatewayProof.h"
#include "link/transport/KXRHTTPTransport.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "net/services/PingwellClientSingleton.h"
#include "tests/link/relay/RelayTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestRoot.h"

namespace {

constexpr const char* kUser = "relay-user";
constexpr const char* kPassword = "secret";
// The account stand-in hands out this key; a monitor holding it signs challenges.
constexpr const char* kAccountPrivateKey = "3f2e1d0c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr int kWait = 20;

std::string Str(const CStr& s) { return std::string(s.View()); }

int AnyNameIsLoopback(const char*, const struct addrinfo* hints, struct addrinfo** result) {
  return getaddrinfo("127.0.0.1", nullptr, hints, result);
}

std::string Hello() {
  return "<?xml version=\"1.0\"?><methodCall><methodName>Hello</methodName><params>"
         "<param name=\"name\"><value><string>Kestrel Disk Server Edition</string></value></param>"
         "<param name=\"major\"><value><int>3</int></value></param>"
         "<param name=\"minor\"><value><int>97</int></value></param></params></methodCall>";
}
std::string GetEvents() {
  return "<?xml version=\"1.0\"?><methodCall><methodName>GetEvents</methodName><params></params></methodCall>";
}

// The events of that type in a "GetEvents" response.
int CountEvents(KXRMethodResponse& response, const char* type) {
  const KXMLElement* events = response.HasParam("events") ? response.FindParam("events") : nullptr;
  int n = 0;
  for (const KXMLElement* e = events ? events->children.First() : nullptr; e; e = KXMLElement::Children::Next(e)) {
    const char* t = e->GetAttribute("type");
    n += t && std::string(t) == type ? 1 : 0;
  }
  return n;
}
int CountEvents(const std::string& responseText, const char* type) {
  KXRMethodResponse response;
  response.FromXML(responseText.c_str());
  return CountEvents(response, type);
}

// A monitor on the relay: it joins the account's channel, signs the service's challenge
// with the account key and then calls the service.
class Guest {
 public:
  explicit Guest(RelayStandin& relay) : connection_(NewRelayConnection(relay)) {
    connection_->AddHandler(KDGatewayMessage::kClassServiceInfo, &answers_);
    connection_->Connect();
    channel_ = connection_->JoinChannel(
        (std::string(KXRServiceGatewayConnection::kChannelPrefix) + Str(ECDSAPublicKeyFromPrivate(kAccountPrivateKey)))
            .c_str());
  }
  ~Guest() {
    connection_->RemoveHandler(KDGatewayMessage::kClassServiceInfo, &answers_);
    connection_->Stop();
  }

  // The challenge, signed: the service's "verified" answer.
  bool Verify() {
    const std::string challenge = Member(Ask(KXRServiceGatewayConnection::kOperationChallenge, "?"), "signThis");
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < challenge.size(); i += 2)
      bytes.push_back((unsigned char)std::stoi(challenge.substr(i, 2), nullptr, 16));
    KDGatewayAddress self;
    if (!connection_->SelfAddress(self)) return false;
    uint8_t digest[kProofDigestLength];
    GatewayProofDigest(kMonitorProofTag, self, service_, bytes.data(), bytes.size(), digest);
    const std::string signature = Str(ECDSASign(digest, sizeof digest, kAccountPrivateKey));
    return Member(Ask(KXRServiceGatewayConnection::kOperationSignature,
                      "<struct><member><name>signature</name><value><string>" + signature +
                          "</string></value></member></struct>"),
                  "verified") == "1";
  }
  // A call's response text (a fault included).
  std::string Call(const std::string& request) {
    return Str(connection_->CallParty(service_, KDGatewayMessage::kClassXMLRPC, KDGatewayMessage::kOperationRequest,
                                      CStr(request.c_str()), kWait));
  }

 private:
  // Sends a class 3 request to the channel and waits for the answer of that id.
  std::string Ask(int operation, const std::string& contents) {
    KDGatewayMessage request(channel_, KDGatewayMessage::kClassServiceInfo, operation, CStr(contents.c_str()));
    request.messageId = ++nextId_;
    connection_->SendMessage(request);
    for (int i = 0; i < kWait * 100; i++) {
      for (const RecordingHandler::Seen& seen : answers_.Messages()) {
        if (seen.id != request.messageId) continue;
        service_ = seen.party;
        return seen.contents;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  static std::string Member(const std::string& structText, const char* name) {
    KXMLDocument document;
    if (!document.Parse(structText.c_str(), false) || !document.Root()) return "";
    KXRStruct answer;
    answer.ParseMembers(document.Root());
    const KXRStructMember* member = answer.Lookup(name);
    if (!member) return "";
    return member->value->kind == KXRValue::kBoolean ? (member->value->boolValue ? "1" : "0")
                                                     : Str(member->value->text);
  }

  std::unique_ptr<KDGatewayConnection> connection_;
  RecordingHandler answers_;
  KDGatewayAddress channel_;
  KDGatewayAddress service_;
  uint32_t nextId_ = 500000;
};

class ServiceFrontsTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<RelayStandin>();
    account_ = NewRelayAccountStandin(kUser, kPassword);
  }
  static void TearDownTestSuite() {
    account_.reset();
    relay_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    TrustTestCA();
    relay_->Clear();
    account_->Clear();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = account_->Host().c_str();
    KestrelHosts::Set(hosts);
    SetHostResolver(AnyNameIsLoopback);
  }
  void TearDown() override {
    SetHostResolver(nullptr);
    PingwellClientSingleton::ShutdownIfStarted();
    NetTest::TearDown();
  }

  static inline std::unique_ptr<RelayStandin> relay_;
  static inline std::unique_ptr<ServiceStandin> account_;
  TestRoot root_;
};

TEST_F(ServiceFrontsTest, AManagerEventReachesTheLocalCallerAndTheGuestOnceEach) {
  ScopedKestrelSetting credential(relayCredentialSetting, (std::string(kUser) + ":" + kPassword).c_str());
  ScopedKestrelSetting relayHost(backendRelayServerSetting, relay_->Host().c_str());
  KDService::Options options;
  options.port = FreeLoopbackPort();
  KDService service(options);
  service.Tick();  // the relay first, then start-up
  ASSERT_TRUE(service.RelayConnected());
  ASSERT_TRUE(service.Relay().IsConnected());
  ASSERT_EQ(service.StatusCode(), KDService::kStatusUnconfigured);

  // The endpoint answers a local caller (known by uid over TCP).
  KXRHTTPTransport local("127.0.0.1", options.port, KXRTransport::kServicePath);
  // A call's events of the type the test sends.
  const char* type = KDEventRecords::kShowConfiguration;
  const auto send = [&](const char* method) {
    KXRMethodCall call(method);
    if (std::string(method) == "Hello") {
      call.AddParam("name", KDServiceProxy::kProductName);
      call.AddParam("major", 3);
      call.AddParam("minor", 97);
    }
    call.EndParams();
    KXRMethodResponse response;
    local.Send(call, response, kWait);
    return CountEvents(response, type);
  };
  send("Hello");
  Guest guest(*relay_);
  ASSERT_TRUE(guest.Verify());
  ASSERT_NE(guest.Call(Hello()).find("<params>"), std::string::npos);
  // Both queues emptied of what came before.
  send("GetEvents");
  guest.Call(GetEvents());

  service.GetManager()->ShowConfiguration(0);
  EXPECT_EQ(send("GetEvents"), 1);
  EXPECT_EQ(CountEvents(guest.Call(GetEvents()), type), 1);
  // Taken once: neither queue hands it out again.
  EXPECT_EQ(send("GetEvents"), 0);
  EXPECT_EQ(CountEvents(guest.Call(GetEvents()), type), 0);
}

// The host's longest relay retry interval (it draws rand() % 120 + 31 seconds).
constexpr int kLongestRetrySeconds = 150;

// Seeds rand() so that the next interval the host draws is the longest.
void DrawTheLongestRetryIntervalNext() {
  for (unsigned seed = 1;; seed++) {
    std::srand(seed);
    if (std::rand() % 120 + 31 == kLongestRetrySeconds) {
      std::srand(seed);
      return;
    }
  }
}

// The relay is tried from the first tick on, each time its interval has passed (strictly:
// not at a tick that falls on its end): a failed first attempt leaves the status alone and
// is tried again, also when it failed to join the account's channels after the connection
// came up; losing a connected relay is status 5.
// Regression: the test tried again at the end of the longest interval, which failed
// whenever the host had drawn it (one run in 120).
TEST_F(ServiceFrontsTest, RelayAttemptsAFailedJoinAgainAndALostRelayIsStatusFive) {
  ScopedKestrelSetting credential(relayCredentialSetting, (std::string(kUser) + ":" + kPassword).c_str());
  ScopedKestrelSetting relayHost(backendRelayServerSetting, relay_->Host().c_str());
  std::atomic<int64_t> now{1700000000};
  KDService::Options options;
  options.port = FreeLoopbackPort();
  KDService service(options, [&] { return now.load(); });
  const auto failSends = [](bool fail) { relay_->Faults(fail ? "{\"send_status\": 500}" : "{\"send_status\": 200}"); };

  failSends(true);  // joining the account's channels fails
  DrawTheLongestRetryIntervalNext();
  service.Tick();
  EXPECT_FALSE(service.RelayConnected());
  EXPECT_EQ(service.StatusCode(), KDService::kStatusUnconfigured);

  failSends(false);  // an attempt from now on connects
  now += kLongestRetrySeconds;
  service.Tick();
  EXPECT_FALSE(service.RelayConnected()) << "tried again before the interval had passed";
  now += 1;
  service.Tick();
  EXPECT_TRUE(service.RelayConnected());
  now += 1000;
  service.Tick();  // connected: no attempt
  EXPECT_TRUE(service.RelayConnected());

  // The poll is dropped, and the next one refused.
  relay_->Drop();
  ASSERT_TRUE(Eventually([&] { return !service.Relay().IsConnected(); }));
  relay_->Script("[{\"status\": 503}]");
  now += kLongestRetrySeconds + 1;
  service.Tick();
  EXPECT_FALSE(service.RelayConnected());
  EXPECT_EQ(service.StatusCode(), KDService::kStatusFailed);
  EXPECT_NE(std::string(service.StatusText().View()).find("xGatewayTransport"), std::string::npos)
      << std::string(service.StatusText().View());
}

}  // namespace
