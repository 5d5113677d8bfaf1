// kd-test-labels: threads
// The service's end of the relay against the relay and account stand-ins: the login and
// its outcomes, the account channels, the challenge and signature that make a monitor a
// guest, the guests' calls on their workers, and the guest list's bounds. Monitors are
// plain relay connections driven by the test; the service sits on the session tests'
// fake host.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/crypto/KestrelECDSA.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/events/KDEventRecords.h"
#include "link/relay/KDGatewayProof.h"
#include "link/relay/KXRServiceGatewayConnection.h"
#include "link/transport/KXRGatewayTransport.h"
#include "link/transport/KXRTransport.h"
#include "monitor/connect/GatewayConnectStep.h"
#include "monitor/connect/GatewayServiceFinder.h"
#include "monitor/connect/GatewayServiceSearch.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "tests/link/relay/RelayTestSupport.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/OnlineCheckStandin.h"

namespace {

constexpr const char* kUser = "relay-user";
constexpr const char* kPassword = "pass: word";
// The form is host, backslash, user, colon, password. The password holds a colon and a space of
// its own, so a login with it succeeds only if the user name ends at the first colon and the rest
// is passed on whole.
constexpr const char* kCredential = "example.org\\relay-user:pass: word";
// The private key the account stand-in hands out as the sub-account key; a monitor
// holding it can sign the service's challenges.
constexpr const char* kAccountPrivateKey = "3f253632ac3805d1831638d721d7b0e25636ffa38124307a291dee33ac487022";
constexpr int kWait = 20;  // seconds a monitor waits for an answer

// Copies the characters, so the result may outlive the CStr, which is often a temporary here.
std::string Str(const CStr& s) { return std::string(s.View()); }

// Every name is the loopback address: no lookup leaves the machine.
int AnyNameIsLoopback(const char*, const struct addrinfo* hints, struct addrinfo** result) {
  // The address is numeric and the name asked for is ignored. No service name is passed, so the
  // port in the result is the caller's to fill in. The list comes from getaddrinfo and is freed
  // with freeaddrinfo.
  return getaddrinfo("127.0.0.1", nullptr, hints, result);
}

// Puts the method name and the values in as they stand: valueXML must already be well-formed,
// escaped XML with its type element.
std::string Request(const std::string& method, const std::vector<Param>& params) {
  std::string request = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
  for (const Param& p : params) request += "<param name=\"" + p.name + "\"><value>" + p.valueXML + "</value></param>";
  return request + "</params></methodCall>";
}

// The members of a struct text, as texts ("1"/"0" for booleans).
std::map<std::string, std::string> Members(const std::string& text) {
  std::map<std::string, std::string> out;
  KXMLDocument document;
  // Text that does not parse, or has no root, gives an empty map, so an unreadable answer looks
  // like one without members.
  if (!document.Parse(text.c_str(), false) || !document.Root()) return out;
  KXRStruct answer;
  answer.ParseMembers(document.Root());
  // Only these names are looked up. A new member of the service's answers must be added here
  // before a test can see it.
  for (const char* name : {"name", "hostname", "ip", "signThis", "verified", "serviceSignature", "signature"}) {
    const KXRStructMember* member = answer.Lookup(name);
    // A missing member gets no entry, so count() tells it from a member that is there with an
    // empty text.
    if (!member) continue;
    out[name] =
        member->value->kind == KXRValue::kBoolean ? (member->value->boolValue ? "1" : "0") : Str(member->value->text);
  }
  return out;
}

using Answer = std::optional<std::map<std::string, std::string>>;
// A member of an answer; "" when there is no answer or no such member.
std::string Member(const Answer& answer, const char* name) {
  // No answer, no such member and an empty member all come out as "". Tests that must tell them
  // apart look at the optional or at count() themselves.
  if (!answer) return "";
  const auto it = answer->find(name);
  return it == answer->end() ? "" : it->second;
}

// The contents of a signature test, with a nonce for the service's proof when given.
std::string SignatureStruct(const std::string& signature, const std::string& nonce = "") {
  std::string text = "<struct><member><name>signature</name><value><string>" + signature + "</string></value></member>";
  if (!nonce.empty()) text += "<member><name>nonce</name><value><string>" + nonce + "</string></value></member>";
  return text + "</struct>";
}

// Reads two digits at a time, so "0aff" gives the bytes 10 and 255. An odd last digit is dropped,
// and std::stoi throws on a pair it cannot read as a number.
std::vector<unsigned char> FromHexText(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A monitor on the relay: it finds the service in the account's channel, asks for its
// challenge, signs it and calls.
class Monitor {
 public:
  explicit Monitor(RelayStandin& relay) : connection_(NewRelayConnection(relay)) {
    std::vector<RelayStandin::Party> before = relay.Parties();
    // Registered before Connect, so that the handler is in place before anything can arrive.
    connection_->AddHandler(KDGatewayMessage::kClassServiceInfo, &answers_);
    connection_->Connect();
    channel_ = connection_->JoinChannel(
        (KXRServiceGatewayConnection::kChannelPrefix + Str(ECDSAPublicKeyFromPrivate(kAccountPrivateKey))).c_str());
    for (const RelayStandin::Party& p : relay.Parties()) {
      bool known = false;
      for (const RelayStandin::Party& b : before) known = known || b.token == p.token;
      if (!known) address_ = p.address;
    }
  }
  ~Monitor() {
    // answers_ is declared after connection_ and so is destroyed before it. Without this the
    // connection would still hold a pointer to a dead handler while it shuts down.
    connection_->RemoveHandler(KDGatewayMessage::kClassServiceInfo, &answers_);
    connection_->Stop();
  }

  const KDGatewayAddress& Address() const { return address_; }
  const KDGatewayAddress& Service() const { return service_; }

  // A class 3 request to the account's channel; the answer's members, nothing when none
  // came. Operations other than the challenge and the signature test are answered as
  // replies; for those two the answer comes as a request of its own, which the test
  // knows by its id. A plain request sent after it marks the end of the service's
  // answers, which come in order.
  Answer Ask(int operation, const std::string& contents = "?") {
    // The answers to the challenge and signature operations are separate messages that CallParty
    // would not match to the request, so they are sent without waiting and looked up in the
    // recorded messages by id.
    if (operation != KDGatewayMessage::kOperationRequest) {
      KDGatewayMessage request(channel_, KDGatewayMessage::kClassServiceInfo, operation, CStr(contents.c_str()));
      request.messageId = ++nextId_;
      connection_->SendMessage(request);
      Ask(KDGatewayMessage::kOperationRequest);  // every earlier answer is in once this is
      for (const RecordingHandler::Seen& seen : answers_.Messages()) {
        if (seen.id != request.messageId) continue;
        // The only place where service_ is set. Proof over service_ and Call both need an earlier
        // challenge or signature request that was answered; a plain request does not set it.
        service_ = seen.party;
        lastOperation_ = seen.operation;
        return Members(seen.contents);
      }
      // Here lastOperation_ is kOperationReply, left by the plain request above, so LastOperation
      // tells nothing about the unanswered message.
      return std::nullopt;
    }
    // Blocks for up to kWait seconds. Unlike Call, this does not catch a KDException, so a failed
    // request ends the test. When it returns, the result is a map, perhaps an empty one, and never
    // nullopt.
    const CStr reply =
        connection_->CallParty(channel_, KDGatewayMessage::kClassServiceInfo, operation, CStr(contents.c_str()), kWait);
    lastOperation_ = KDGatewayMessage::kOperationReply;
    return Members(Str(reply));
  }
  int LastOperation() const { return lastOperation_; }

  std::string SignThis() { return Member(Ask(KXRServiceGatewayConnection::kOperationChallenge), "signThis"); }
  // The signature test's "verified", "" when unanswered.
  std::string SendSignature(const std::string& signature) {
    // "1" when the service took the monitor as a guest, "0" when it refused the signature.
    return Member(Ask(KXRServiceGatewayConnection::kOperationSignature, SignatureStruct(signature)), "verified");
  }
  // The monitor's proof over a challenge of the party it takes for the service.
  std::string Proof(const std::string& challenge, const KDGatewayAddress& service,
                    const char* privateKey = kAccountPrivateKey) const {
    // The challenge is decoded to its bytes before hashing. The digest covers the tag, this
    // monitor's address, the service's address and those bytes, in that order, so a proof fits one
    // pair of parties and one challenge.
    const std::vector<unsigned char> bytes = FromHexText(challenge);
    uint8_t digest[kProofDigestLength];
    GatewayProofDigest(kMonitorProofTag, address_, service, bytes.data(), bytes.size(), digest);
    return Str(ECDSASign(digest, sizeof digest, privateKey));
  }
  // Proves the account key over the service's challenge; answers "verified".
  std::string Verify(const char* privateKey = kAccountPrivateKey) {
    // Must come before the proof is made: SignThis also fills in service_, which the next line
    // hashes.
    const std::string challenge = SignThis();
    return SendSignature(Proof(challenge, service_, privateKey));
  }

  // Ends in one of three ways: ok with the parsed response, a fault with the code and message the
  // service sent, or an exception on the way, whose message gets the prefix "transport: ". Changes
  // no field of the monitor, so a test may run several calls on one monitor from different
  // threads; Ask does change fields.
  CallResult Call(const std::string& method, const std::vector<Param>& params = {}) {
    CallResult result;
    try {
      // Addressed to the service's own party and not to the channel, so service_ must be known by
      // now.
      const CStr text =
          connection_->CallParty(service_, KDGatewayMessage::kClassXMLRPC, KDGatewayMessage::kOperationRequest,
                                 CStr(Request(method, params).c_str()), kWait);
      result.text = Str(text);
      result.response = std::make_unique<KXRMethodResponse>();
      result.response->FromXML(text.c_str());
      // The fault string is itself XML holding an exception, which is read back to get the code
      // and the details.
      if (result.response->IsFault()) {
        const KDException e = KXRMethodResponse::ExceptionFromXML(result.response->FaultString().c_str());
        result.code = e.code;
        result.message = Str(e.errorDetails);
      } else {
        result.ok = true;
      }
    } catch (const KDException& e) {
      result.code = e.code;
      result.message = "transport: " + Str(e.errorDetails);
    }
    return result;
  }
  // Needed before calls such as GetEvents, which otherwise fail with xMethodCallBeforeHello. Ping
  // works without it.
  CallResult Hello() {
    return Call("Hello",
                {StringParam("name", KDServiceProxy::kProductName), IntParam("major", 3), IntParam("minor", 97)});
  }
  std::string Ping() {
    const CallResult r = Call("Ping");
    // A failure comes back as code, space and message, so one comparison checks both: code 136
    // with its text reads "136 Not in the guest list."
    return r.ok ? r.String("return") : std::to_string(r.code) + " " + r.message;
  }

 private:
  std::unique_ptr<KDGatewayConnection> connection_;
  RecordingHandler answers_;
  KDGatewayAddress channel_;
  KDGatewayAddress address_;
  KDGatewayAddress service_;
  // Raised before use, so the first message sent by Ask itself has id 100001.
  uint32_t nextId_ = 100000;
  int lastOperation_ = 0;
};

// An object a guest reaches by handle: records who called and holds each call until
// released.
class Probe : public KXRCallable {
 public:
  // Runs on the service's call workers. The caller is recorded before the wait, so a test that
  // sees Entered() rise knows the call has reached this object and, after Hold, is stuck in it.
  // The wait gives up lock_, which lets the test use the other methods meanwhile. The method name
  // is not looked at, so any name will do.
  void Invoke(KXRDispatcher&, KXRMethodCall& call, KXRMethodResponse& response) override {
    std::unique_lock<std::mutex> lock(lock_);
    callers_.push_back(call.Caller() ? *call.Caller() : KXRCaller());
    entered_.notify_all();
    released_.wait(lock, [this] { return open_; });
    response.AddParam("return", "probed");
  }
  // Stops calls that have not yet passed the wait; it has to come before the calls a test wants
  // held.
  void Hold() {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = false;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = true;
    // Wakes every held call, not just one. The probe then stays open for later calls until the
    // next Hold.
    released_.notify_all();
  }
  // Counts all calls since the probe was made, including those that have returned, not the ones
  // inside at the moment.
  size_t Entered() {
    std::lock_guard<std::mutex> lock(lock_);
    return callers_.size();
  }
  std::vector<KXRCaller> Callers() {
    std::lock_guard<std::mutex> lock(lock_);
    return callers_;
  }

 private:
  std::mutex lock_;
  std::condition_variable entered_, released_;
  std::vector<KXRCaller> callers_;  // guarded by lock_
  bool open_ = true;                // guarded by lock_
};

class ServiceRelayTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<RelayStandin>();
    options_ = std::make_unique<HttpStandin>();
    account_ = NewRelayAccountStandin(kUser, kPassword);
  }
  static void TearDownTestSuite() {
    account_.reset();
    options_.reset();
    relay_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    TrustTestCA();
    // Also empties the recorded requests, so Logins and the frame counts start from nothing in
    // each test.
    relay_->Clear();
    account_->Clear();
    // The relay host comes from the published options, as in the field.
    options_->Clear();
    options_->SetOptions("<options><gatewayserver>" + relay_->Host() + "</gatewayserver></options>");
    BackendOptions::Get().Reset();
    UseOnlineCheckHost(options_->BaseURL());  // the options' host
    // Changes a copy of the current hosts and sets it back, so the hosts not named here keep their
    // values.
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = account_->Host().c_str();
    KestrelHosts::Set(hosts);
    SetHostResolver(AnyNameIsLoopback);
    settings_.emplace_back(std::make_unique<ScopedKestrelSetting>(relayCredentialSetting, kCredential));
    host_ = std::make_unique<SessionService>();
    service_ = std::make_unique<KXRServiceGatewayConnection>(host_.get());
    // The host keeps a plain pointer to the front; TearDown takes it back before the service is
    // destroyed.
    host_->AddFront(service_.get());
  }
  void TearDown() override {
    // The order matters: the monitors stop while the service is still there, the front leaves the
    // host before it is destroyed, and the host goes after the service that points to it. The
    // settings are undone last, so they hold for the service's whole life.
    monitors_.clear();
    host_->RemoveFront(service_.get());
    service_.reset();
    host_.reset();
    settings_.clear();
    SetHostResolver(nullptr);
    BackendOptions::Get().Reset();
    NetTest::TearDown();
  }

  // The value holds until TearDown. The tests call this before ConnectService, so the service logs
  // in with it in place.
  void Set(KestrelSetting& setting, const char* value) {
    settings_.emplace_back(std::make_unique<ScopedKestrelSetting>(setting, value));
  }
  void ConnectService() {
    int interval = 77;
    // The 77 is a marker: a successful attempt must leave the caller's interval alone. ASSERT_TRUE
    // only leaves this helper, so after a failure the test goes on and fails further down.
    ASSERT_TRUE(service_->AttemptToConnect(interval));
    EXPECT_EQ(interval, 77);
  }
  // The reference stays good when more monitors are added, because the vector holds pointers and
  // growing it does not move the monitors.
  Monitor& NewMonitor() {
    monitors_.push_back(std::make_unique<Monitor>(*relay_));
    return *monitors_.back();
  }
  // A monitor that is a guest and has said Hello.
  Monitor& NewGuest() {
    Monitor& monitor = NewMonitor();
    EXPECT_EQ(monitor.Verify(), "1");
    EXPECT_TRUE(monitor.Hello().ok);
    return monitor;
  }
  static int Logins() {
    int n = 0;
    for (const SeenRequest& r : SeenRequests(*account_)) n += r.path.rfind("/sublogin.ashx", 0) == 0 ? 1 : 0;
    return n;
  }
  // Registers the probe for the guest's calls; answers its handle.
  int ProbeFor(const Monitor& guest) {
    // The second argument names the owner, in the form "relay:" and the party's text, so the
    // handle belongs to this guest. The tests remove the probe again with RemoveCallable.
    return host_->Dispatcher().AddCallable(&probe_,
                                           "relay:" + Str(KXRServiceGatewayConnection::PartyText(guest.Address())));
  }

  static inline std::unique_ptr<RelayStandin> relay_;
  static inline std::unique_ptr<ServiceStandin> account_;
  static inline std::unique_ptr<HttpStandin> options_;
  std::vector<std::unique_ptr<ScopedKestrelSetting>> settings_;
  std::unique_ptr<SessionService> host_;
  std::unique_ptr<KXRServiceGatewayConnection> service_;
  std::vector<std::unique_ptr<Monitor>> monitors_;
  Probe probe_;
};

TEST_F(ServiceRelayTest, LoginOutcomes) {
  struct Case {
    const char* what;
    const char* credential;
    bool webServiceUp;
    bool connected;
    int code;      // thrown, 0: none
    int interval;  // after the attempt, from 77
    int logins;
  } cases[] = {
      {"accepted", kCredential, true, true, 0, 77, 1},
      {"no credential", "", true, false, 0, 10, 0},
      {"refused", "example.org\\relay-user:pass: wrong", true, false, xAccountLoginFailed, 300, 1},
      {"web service unreachable", kCredential, false, false, -1, 77, 0},
  };
  // Each case uses a new front without a ticket. For example, the empty credential gives false
  // without an exception, sends no login and sets the interval to 10, while a wrong password
  // throws and sets it to 300.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    account_->Clear();
    ScopedKestrelSetting credential(relayCredentialSetting, c.credential);
    if (!c.webServiceUp) {
      KestrelHostSettings hosts = KestrelHosts::Get();
      hosts.webServicesHost = "127.0.0.1:1";
      KestrelHosts::Set(hosts);
    }
    KXRServiceGatewayConnection service(host_.get());
    host_->AddFront(&service);
    int interval = 77;
    bool connected = false;
    int code = 0;
    try {
      connected = service.AttemptToConnect(interval);
    } catch (const KDException& e) {
      code = e.code;
    }
    // Placed after the catch so that it also runs when the attempt threw; the local front is
    // destroyed at the end of this round.
    host_->RemoveFront(&service);
    EXPECT_EQ(connected, c.connected);
    // A code of -1 in the table means that some exception must come, whatever its code.
    if (c.code >= 0) {
      EXPECT_EQ(code, c.code);
    } else {
      EXPECT_NE(code, 0);
    }
    EXPECT_EQ(interval, c.interval);
    EXPECT_EQ(Logins(), c.logins);
    EXPECT_EQ(Str(service.GetTicket()).empty(), !c.connected);
    if (c.connected) {
      const std::vector<SeenRequest> seen = SeenRequests(*account_);
      ASSERT_FALSE(seen.empty());
      EXPECT_NE(seen[0].path.find("hostname=example.org&username=relay-user&"), std::string::npos) << seen[0].path;
    }
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = account_->Host().c_str();
    KestrelHosts::Set(hosts);
  }
}

TEST_F(ServiceRelayTest, JoinsOneChannelPerAccountKeyAndNoneWithoutKeys) {
  ConnectService();
  std::vector<std::string> names;
  for (const auto& channel : service_->Channels()) names.push_back(Str(channel.name));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), "acct:" + Str(ECDSAPublicKeyFromPrivate(kAccountPrivateKey))),
            names.end());

  account_->Control("/control/keys", R"({"account_key": "", "sub_account_key": ""})");
  // A second front is needed because service_ has already logged in with the old keys. With both
  // keys empty the connection still counts as made, only without channels.
  KXRServiceGatewayConnection keyless(host_.get());
  host_->AddFront(&keyless);
  int interval = 77;
  EXPECT_TRUE(keyless.AttemptToConnect(interval));
  EXPECT_TRUE(keyless.IsConnected());
  EXPECT_TRUE(keyless.Channels().empty());
  host_->RemoveFront(&keyless);
}

TEST_F(ServiceRelayTest, AJoinThatKeepsFailingIsTriedSixTimes) {
  int interval = 0;
  // Logs in before the fault is set, so the ticket is in hand and the failures below come from
  // sending the joins.
  ASSERT_TRUE(service_->Login(interval));
  relay_->Faults(R"({"send_status": 503})");
  interval = 77;
  EXPECT_EQ(CatchKD([&] { service_->AttemptToConnect(interval); }).code, xGatewayTransport);
  relay_->Faults("{}");
  EXPECT_EQ(interval, 77);
  int joins = 0;
  for (const RelayStandin::Frame& f : relay_->Frames()) joins += f.messageClass == 1 ? 1 : 0;
  // The account has two channels, yet the count is one first try plus the retries for the whole
  // attempt, so the tries are not made afresh for each channel.
  EXPECT_EQ(joins, 1 + KXRServiceGatewayConnection::kJoinRetries);
  EXPECT_TRUE(service_->Channels().empty());

  ConnectService();  // the next attempt joins them all
  EXPECT_EQ(service_->Channels().size(), 2u);
}

TEST_F(ServiceRelayTest, ChallengeIsStableUntilTheNextLogin) {
  ConnectService();
  Monitor& monitor = NewMonitor();
  const auto first = monitor.Ask(KXRServiceGatewayConnection::kOperationChallenge);
  ASSERT_TRUE(first);
  EXPECT_EQ(monitor.LastOperation(), KXRServiceGatewayConnection::kOperationChallengeReply);
  const std::string signThis = Member(first, "signThis");
  // 32 lower-case hex digits, that is 16 bytes.
  EXPECT_EQ(signThis.size(), 32u);
  EXPECT_EQ(signThis.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Member(first, "hostname"), Str(GetComputerName()));
  EXPECT_EQ(Member(first, "ip"), "127.0.0.1");
  EXPECT_FALSE(Member(first, "name").empty());

  EXPECT_EQ(monitor.SignThis(), signThis) << "the same until the next login";
  EXPECT_NE(NewMonitor().SignThis(), signThis) << "another party's challenge";
  int interval = 0;
  // Logging in again without reconnecting is enough to replace the challenges.
  ASSERT_TRUE(service_->Login(interval));
  EXPECT_NE(monitor.SignThis(), signThis) << "a new login's";

  const auto plain = monitor.Ask(KDGatewayMessage::kOperationRequest);
  EXPECT_EQ(monitor.LastOperation(), KDGatewayMessage::kOperationReply);
  // A plain request needs no proof and gets only the description of the service, with no challenge
  // and no verdict.
  EXPECT_EQ(plain->count("signThis"), 0u);
  EXPECT_EQ(plain->count("verified"), 0u);
  EXPECT_EQ(plain->count("name"), 1u);
}

TEST_F(ServiceRelayTest, AChallengeRelayedByAThirdPartyGetsAProofTheServiceRefuses) {
  ConnectService();
  Monitor& intruder = NewMonitor();  // without the account key
  // The intruder asks for its own challenge and announces itself with it, as if it were
  // a service, to a monitor holding the key (the panel's rules).
  const std::string challenge = intruder.SignThis();
  auto keys = std::make_shared<ECCKeyManager>();
  keys->AddPrivateKey(kAccountPrivateKey);
  // The finder plays the panel's part and is driven by hand, with a clock that stands at 1.
  GatewayServiceFinder victim(keys, NewMonitor().Address(), [] { return int64_t(1); });
  KXRStruct announcement;
  announcement.AddString("name", "not a service");
  announcement.AddString("signThis", challenge.c_str());
  CStr text;
  announcement.Serialize(text);
  KDGatewayMessage message(intruder.Address(), KDGatewayMessage::kClassServiceInfo,
                           GatewayServiceFinder::kOperationAnnounce, text);
  std::string proof;
  // The finder's reply goes to this callback and not to the relay. proof is read straight after
  // HandleMessage returns, so the callback must have run by then.
  victim.HandleMessage(message, [&](const KDGatewayAddress&, int, const CStr& contents) {
    proof = Members(Str(contents)).count("signature") ? Members(Str(contents))["signature"] : "";
  });
  ASSERT_FALSE(proof.empty());
  // The service checks a proof against its own address and the sender's. This one was made by
  // another monitor in answer to the intruder's announcement, so the addresses differ even though
  // the key and the challenge are right.
  EXPECT_EQ(intruder.SendSignature(proof), "0");
  EXPECT_EQ(service_->GuestCount(), 0);
  EXPECT_EQ(intruder.Ping(), "136 Not in the guest list.");
}

TEST_F(ServiceRelayTest, TheServiceProvesTheAccountKeyOverTheMonitorsNonce) {
  ConnectService();
  Monitor& monitor = NewMonitor();
  const std::string challenge = monitor.SignThis();
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const auto answer = monitor.Ask(KXRServiceGatewayConnection::kOperationSignature,
                                  SignatureStruct(monitor.Proof(challenge, monitor.Service()), nonce));
  EXPECT_EQ(Member(answer, "verified"), "1");
  const std::vector<unsigned char> bytes = FromHexText(nonce);
  uint8_t digest[kProofDigestLength];
  // The same addresses in the same order as in the monitor's proof, with another tag, so one
  // side's proof cannot serve as the other's.
  GatewayProofDigest(kServiceProofTag, monitor.Address(), monitor.Service(), bytes.data(), bytes.size(), digest);
  const std::string proof = Member(answer, "serviceSignature");
  EXPECT_TRUE(ECDSAVerify(digest, sizeof digest, proof.c_str(), ECDSAPublicKeyFromPrivate(kAccountPrivateKey).c_str()));
  GatewayProofDigest(kServiceProofTag, monitor.Service(), monitor.Address(), bytes.data(), bytes.size(), digest);
  EXPECT_FALSE(ECDSAVerify(digest, sizeof digest, proof.c_str(), ECDSAPublicKeyFromPrivate(kAccountPrivateKey).c_str()))
      << "bound to the order of the parties";
  // A refused proof gets no service proof.
  const auto refused = monitor.Ask(KXRServiceGatewayConnection::kOperationSignature, SignatureStruct("AAAA", nonce));
  EXPECT_EQ(Member(refused, "verified"), "0");
  EXPECT_EQ(Member(refused, "serviceSignature"), "");
}

TEST_F(ServiceRelayTest, TheMonitorsSearchListsTheServiceAndItsCallsReachItThroughTheRelay) {
  ConnectService();
  auto connection = NewRelayConnection(*relay_);
  auto keys = std::make_shared<ECCKeyManager>();
  keys->AddPrivateKey(kAccountPrivateKey);
  const std::vector<KDGatewayAddress> channels = ConnectAndJoinAccountChannels(*connection, *keys, [](int) {});
  ASSERT_EQ(channels.size(), 1u);
  // Atomic because it is raised on the connection's thread and read on the test's.
  std::atomic<int> changes{0};
  {
    // The search refers to the connection, so it lives in a block of its own that ends before the
    // connection is stopped. The second callback runs the posted work at once on the calling
    // thread, in place of a user interface queue.
    GatewayServiceSearch search(
        *connection, keys, channels, [] { return int64_t(1000); }, [](std::function<void()> call) { call(); },
        [&] { changes++; });
    search.Begin();
    // The list changes on the connection's thread before the change is told.
    ASSERT_TRUE(Eventually([&] { return search.Finder().Services().size() == 1 && changes.load() > 0; }));
    EXPECT_EQ(changes.load(), 1);
    const AvailableParty service = search.Finder().Services()[0];
    EXPECT_EQ(Str(service.hostName), Str(GetComputerName()));

    bool told = false;
    ConnectToService(service, connection.get(), [&](const CStr&) {
      told = true;
      EXPECT_NE(dynamic_cast<KXRGatewayTransport*>(KXRTransport::GetTransport().get()), nullptr);
    });
    EXPECT_TRUE(told);
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", KDServiceProxy::kMajorVersion);
    hello.AddParam("minor", KDServiceProxy::kMinorVersion);
    hello.EndParams();
    KXRMethodResponse response;
    EXPECT_NO_THROW(KXRTransport::GetTransport()->Send(hello, response, kWait));  // through the relay
    KDGatewayAddress self;
    ASSERT_TRUE(connection->SelfAddress(self));
    EXPECT_TRUE(service_->IsGuest(self));
  }
  // The transport is global and sends through this connection; it is dropped before the connection
  // stops, so that no later test picks it up.
  KXRTransport::ResetTransport();
  connection->Stop();
}

TEST_F(ServiceRelayTest, OnlyAVerifiedSignatureMakesAGuest) {
  ConnectService();
  Monitor& monitor = NewMonitor();
  EXPECT_EQ(monitor.Ask(KDGatewayMessage::kOperationRequest)->count("name"), 1u);
  monitor.SignThis();  // learns the service's address
  EXPECT_EQ(monitor.Ping(), "136 Not in the guest list.");

  const std::vector<unsigned char> digest = FromHexText(monitor.SignThis());
  // The bytes not listed are zero; the length matches a challenge, so only the content is wrong.
  const unsigned char otherBytes[16] = {1, 2, 3};
  const char* otherKey = "1111111111111111111111111111111111111111111111111111111111111111";
  // Contents without a readable signature get no answer at all, while a signature that does not
  // hold is answered "0". The right key over the bare challenge also fails, because the service
  // wants the digest made by GatewayProofDigest.
  const struct Case {
    const char* what;
    std::string contents;
    std::string verified;  // "": no answer
  } cases[] = {
      {"no struct", "<array><data/></array>", ""},
      {"no XML", "<struct><member>", ""},
      {"no signature", "<struct><member><name>other</name><value><string>x</string></value></member></struct>", ""},
      {"signature of another key", SignatureStruct(Str(ECDSASign(digest.data(), digest.size(), otherKey))), "0"},
      {"signature of other bytes", SignatureStruct(Str(ECDSASign(otherBytes, sizeof otherBytes, kAccountPrivateKey))),
       "0"},
      {"signature of the bare challenge",
       SignatureStruct(Str(ECDSASign(digest.data(), digest.size(), kAccountPrivateKey))), "0"},
      {"proof made for another service", SignatureStruct(monitor.Proof(monitor.SignThis(), monitor.Address())), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = monitor.Ask(KXRServiceGatewayConnection::kOperationSignature, c.contents);
    EXPECT_EQ(Member(answer, "verified"), c.verified);
    EXPECT_EQ(service_->GuestCount(), 0);
    EXPECT_EQ(monitor.Ping(), "136 Not in the guest list.");
  }

  // The refusals above do not bar the monitor: a correct proof afterwards is still accepted.
  EXPECT_EQ(monitor.Verify(), "1");
  EXPECT_EQ(monitor.LastOperation(), KXRServiceGatewayConnection::kOperationSignatureReply);
  EXPECT_TRUE(service_->IsGuest(monitor.Address()));
  EXPECT_EQ(monitor.Ping(), "pong");
  EXPECT_EQ(monitor.Call("GetEvents").code, xMethodCallBeforeHello) << "greeting as on any front";
  EXPECT_TRUE(monitor.Hello().ok);
  EXPECT_TRUE(monitor.Call("GetEvents").ok);
  EXPECT_EQ(monitor.Call("ClearConfig").code, xAccessDenied) << "a guest is no administrator";

  // Calls carry the relay front and the guest's party.
  const int handle = ProbeFor(monitor);
  const CallResult probed = monitor.Call("probe.Look", {IntParam("objectHandle", handle)});
  EXPECT_EQ(probed.String("return"), "probed");
  ASSERT_EQ(probe_.Callers().size(), 1u);
  const KXRCaller caller = probe_.Callers()[0];
  EXPECT_EQ(caller.front, KXRCaller::kRelay);
  EXPECT_EQ(Str(caller.party), Str(KXRServiceGatewayConnection::PartyText(monitor.Address())));
  EXPECT_FALSE(caller.admin);
  EXPECT_EQ(caller.uid, KXRCaller::kUnknownId);
  host_->Dispatcher().RemoveCallable(&probe_, false);
}

TEST_F(ServiceRelayTest, AGuestSurvivesADroppedPoll) {
  ConnectService();
  Monitor& guest = NewGuest();
  std::string token;
  // The service's token is found through its address, which the guest learned from the challenge.
  // Dropping by token leaves the guest's own poll alone.
  for (const RelayStandin::Party& p : relay_->Parties())
    if (p.address == guest.Service()) token = p.token;
  ASSERT_FALSE(token.empty());
  relay_->Drop(token);
  // The drop is noticed on another thread; connecting before that would find the service still
  // connected.
  ASSERT_TRUE(Eventually([&] { return !service_->IsConnected(); }));

  ConnectService();  // as the host's loop does: the ticket is kept, no new login
  EXPECT_EQ(Logins(), 1);
  // The guest neither proved its key nor said Hello again, so the guest list and the session
  // outlast the connection.
  EXPECT_EQ(guest.Ping(), "pong");
  EXPECT_EQ(service_->Channels().size(), 2u);
}

TEST_F(ServiceRelayTest, TheGuestListIsBoundedAndEmptiedByALogin) {
  Set(relayGuestLimitSetting, "2");
  ConnectService();
  Monitor& first = NewGuest();
  Monitor& second = NewGuest();
  // With a limit of 2 the list holds first and second. Verifying first again does not move it to
  // the back, so when third comes, first still leaves, although it was the last to verify.
  EXPECT_EQ(first.Verify(), "1") << "verifying again keeps one place";
  EXPECT_EQ(service_->GuestCount(), 2);
  Monitor& third = NewGuest();
  EXPECT_EQ(service_->GuestCount(), 2);
  EXPECT_EQ(first.Ping(), "136 Not in the guest list.") << "the oldest left";
  EXPECT_EQ(second.Ping(), "pong");
  EXPECT_EQ(third.Ping(), "pong");

  int interval = 0;
  ASSERT_TRUE(service_->Login(interval));
  EXPECT_EQ(service_->GuestCount(), 0);
  // The login threw out the guests and their challenges, so third must fetch a new challenge,
  // which Verify does.
  EXPECT_EQ(third.Ping(), "136 Not in the guest list.");
  EXPECT_EQ(third.Verify(), "1") << "the new challenge";
  EXPECT_EQ(third.Ping(), "pong");
}

TEST_F(ServiceRelayTest, ASlowGuestCallLeavesTheReceiveThreadFree) {
  ConnectService();
  Monitor& slow = NewGuest();
  Monitor& other = NewGuest();
  const int handle = ProbeFor(slow);
  probe_.Hold();
  auto held = std::async(std::launch::async,
                         [&] { return slow.Call("probe.Wait", {IntParam("objectHandle", handle)}).String("return"); });
  // Waits until the call is inside the probe, so that the pings below run while a worker is really
  // held.
  ASSERT_TRUE(Eventually([&] { return probe_.Entered() == 1; }));

  EXPECT_EQ(other.Ping(), "pong");
  EXPECT_EQ(slow.Ping(), "pong");
  // Goes by way of the service information handler and not a worker, so it shows that messages are
  // still being received.
  EXPECT_EQ(other.Ask(KDGatewayMessage::kOperationRequest)->count("name"), 1u);
  // Must come before held.get(), which would otherwise wait for a call that cannot end.
  probe_.Release();
  EXPECT_EQ(held.get(), "probed");
  host_->Dispatcher().RemoveCallable(&probe_, false);
}

TEST_F(ServiceRelayTest, CallsBeyondTheQueueAreAnsweredBusy) {
  Set(relayCallQueueSetting, "1");
  ConnectService();
  Monitor& guest = NewGuest();
  const int handle = ProbeFor(guest);
  probe_.Hold();
  std::vector<std::future<CallResult>> calls;
  // One call for each worker and one more to fill the queue of 1.
  for (int i = 0; i < KXRServiceGatewayConnection::kCallWorkers + 1; i++) {
    calls.push_back(
        std::async(std::launch::async, [&] { return guest.Call("probe.Wait", {IntParam("objectHandle", handle)}); }));
    // Waits for each call to reach a worker before sending the next. Otherwise two could be in the
    // queue at once, and one of them would be refused before the workers were full.
    if (i < KXRServiceGatewayConnection::kCallWorkers) {
      ASSERT_TRUE(Eventually([&] { return probe_.Entered() == size_t(i + 1); }));
    }
  }
  // The last call never enters the probe, so its arrival is seen in the queue's length instead.
  ASSERT_TRUE(Eventually([&] { return service_->WaitingCalls() == 1; }));

  const CallResult busy = guest.Call("Ping");
  EXPECT_EQ(busy.code, xGatewayTransport);
  // There is no "transport: " prefix, so this is a fault sent by the service, although the code is
  // the one used for transport failures.
  EXPECT_EQ(busy.message, "Service busy: too many relay calls waiting.");
  probe_.Release();
  for (auto& call : calls) EXPECT_EQ(call.get().String("return"), "probed");
  EXPECT_EQ(guest.Ping(), "pong");
  host_->Dispatcher().RemoveCallable(&probe_, false);
}

TEST_F(ServiceRelayTest, TheNameFollowsTheConfigurationAndGuestsGetItsEvents) {
  ConnectService();
  Monitor& guest = NewGuest();
  char machine[256];
  GetMachineName(machine, sizeof machine);
  EXPECT_EQ(Member(guest.Ask(KDGatewayMessage::kOperationRequest), "name"), machine) << "unconfigured";
  // Without this, an earlier event could satisfy the check at the end.
  guest.Call("GetEvents");  // empties the queue

  auto config = std::make_unique<GlobalConfig>();
  config->cacheDirectory.Set((host_->Root() + "/cache/").c_str());
  host_->Manager().SetConfig(std::move(config));
  config = host_->Manager().GetActiveConfiguration();
  config->computerName.Set("Front Office");
  host_->Manager().Reconfigure(std::move(config));
  // The new name shows at once, without another login or connection.
  EXPECT_EQ(Member(guest.Ask(KDGatewayMessage::kOperationRequest), "name"), "Front Office");
  EXPECT_EQ(Str(service_->GetServiceName()), "Front Office");

  const CallResult events = guest.Call("GetEvents");
  ASSERT_TRUE(events.ok);
  EXPECT_NE(events.text.find(std::string("type=\"") + KDEventRecords::kConfigurationChanged + "\""), std::string::npos)
      << events.text;
}

}  // namespace
