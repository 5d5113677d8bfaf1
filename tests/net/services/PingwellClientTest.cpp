// kd-test-labels: threads
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/PingwellClientSingleton.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PingwellStandin.h"
#include "tests/support/RecordingEvents.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTestKey = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Records what the client hands an observer, on whichever thread.
class Recorder : public IPingwellObserver {
 public:
  void OnPingwellEvent(CStr message, CStr channel) override {
    std::lock_guard<std::mutex> lock(lock_);
    events_.push_back(std::string(channel.View()) + ":" + std::string(message.View()));
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  void OnPingwellError(const KDException& failure) override {
    std::lock_guard<std::mutex> lock(lock_);
    errors_.push_back(failure);
    changed_.notify_all();
  }
  // Waits (real time, at most 10 s) for n events; answers the events seen.
  std::vector<std::string> AwaitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<KDException> AwaitErrors(size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, 10s, [&] { return errors_.size() >= n; });
    return errors_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(lock_);
    return events_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(lock_);
    return threads_;
  }
  size_t ErrorCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return errors_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
  std::vector<KDException> errors_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The global client against the stand-in over TLS, its waits on a clock the test moves.
class PingwellClient : public NetTest {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<TestCA>();
    service_ = std::make_unique<PingwellStandin>(*ca_, kTestKey, 300);
  }
  static void TearDownTestSuite() {
    service_.reset();
    ca_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    UseKey(kTestKey);
    service_->Clear();
    service_->SetHold(300);
    // The poll thread starts its wait on this test's clock.
    PingwellClientSingleton::ResetGlobal();
  }
  void TearDown() override {
    // No wait may run on the clock once it is gone.
    PingwellClientSingleton::Shutdown();
    notificationClientKeySetting.Reset();
    NetTest::TearDown();
  }
  static void UseKey(const char* key) {
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.notificationHost = service_->Host().c_str();
    hosts.extraCABundle = ca_->CAFile().c_str();
    KestrelHosts::Set(hosts);
    notificationClientKeySetting.Set(key);
  }
  static PingwellClientSingleton& Client() { return PingwellClientSingleton::Global(); }

  // Waits until the poll thread waits for its next cycle.
  static bool AwaitWaiting() {
    return Eventually([] { return Client().IsWaitingForCycle(); });
  }
  // Moves the clock on in steps of the given size, only while the poll thread waits,
  // until one more poll cycle has finished; false when none did within 10 s.
  bool RunCycle(int stepMs = 90000) {
    const int64_t before = Client().CompletedCycles();
    for (int i = 0; i < 50 && Client().CompletedCycles() == before; i++) {
      if (!AwaitWaiting()) break;
      clock_.Advance(stepMs);
      // The thread sees the clock within a millisecond or so; a step too short for the
      // wait leaves it waiting.
      for (int j = 0; j < 25 && Client().IsWaitingForCycle(); j++) std::this_thread::sleep_for(2ms);
      for (int j = 0; j < 5000 && !Client().IsWaitingForCycle(); j++) std::this_thread::sleep_for(2ms);
    }
    return Client().CompletedCycles() > before;
  }
  // True when the poll thread, moved on by ms (more than one of its steps), has looked at
  // the clock and gone on waiting.
  bool NoCycleAfter(int ms) {
    if (!AwaitWaiting()) return false;
    const int64_t before = Client().CompletedCycles();
    const int64_t finished = clock_.FinishedWaits();
    clock_.Advance(ms);
    // Its step ended, and then it either took its next step or ran a cycle.
    if (!Eventually([&] {
          return clock_.FinishedWaits() > finished &&
                 ((clock_.Waiters() == 1 && Client().IsWaitingForCycle()) || Client().CompletedCycles() > before);
        }))
      return false;
    return Client().CompletedCycles() == before;
  }

  static inline std::unique_ptr<TestCA> ca_;
  static inline std::unique_ptr<PingwellStandin> service_;
  ManualClock clock_;  // outlives TearDown
};

TEST(PingwellWire, SignatureCoversChannelDateAndUserAgent) {
  EXPECT_EQ(std::string(PingwellSignature("fchg-0123", "Thu, 01 Jan 1970 00:00:00 GMT",
                                          "Native Desktop/3.23.0.0 (0123456789abcdef0123456789abcdef)",
                                          "E40571D6-6840-4C53-852C-2B8256E843C6")
                            .View()),
            "XNhMgXaxE38EpMN1dsmy5NUvo3Q=");
  // The production key is a GUID of uppercase hex digits.
  const std::string key = notificationClientKeySetting.Default();
  ASSERT_EQ(key.size(), 36u);
  for (size_t i = 0; i < key.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(key[i], '-');
    } else {
      EXPECT_TRUE(isdigit(key[i]) || (key[i] >= 'A' && key[i] <= 'F')) << key;
    }
  }
}

// A message that holds "]]>" once ended the CDATA section early; the body must carry
// every message unchanged.
TEST(PingwellWire, EventBodyCarriesAnyMessageUnchanged) {
  const char* messages[] = {"", "plain <paths channel='x'/> & more", "a]]>b", "]]>", "]]>]]>", "]]]>>", "x]]", "]"};
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    const CStr body = PingwellEventBody(message);
    EXPECT_TRUE(body.StartsWith("<Event><Message><![CDATA[")) << body.c_str();
    KXMLDocument doc;
    ASSERT_EQ(doc.Parse(body.c_str(), false), 1) << body.c_str();
    const KXMLElement* m = doc.Find("Event\\Message");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->text.text, size_t(m->text.length)), message);
  }
  EXPECT_STREQ(PingwellEventBody("hi").c_str(), "<Event><Message><![CDATA[hi]]></Message></Event>");
}

TEST_F(PingwellClient, HeadersAreSignedWithTheConfiguredKey) {
  const CStr headers = Client().MakeAuthHeaders("chan");
  const std::string h(headers.View());
  EXPECT_EQ(h.rfind("Date: ", 0), 0u) << h;
  EXPECT_NE(h.find("\r\nUser-Agent: Native Desktop/3.23.0.0 (" + std::string(GetMachineID().View()) + ")\r\n"),
            std::string::npos)
      << h;
  EXPECT_NE(h.find("\r\nAuthorization: HMAC-SHA1 "), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nX-API-Version: 2010-08-02\r\nContent-Type: text/xml\r\n"), std::string::npos) << h;
  const size_t at = h.find("HMAC-SHA1 ") + 10;
  EXPECT_EQ(h.find("\r\n", at) - at, 28u);

  // The stand-in accepts the signature under the configured key, and only that one.
  Client().BroadcastMessage("signed", "chan");
  UseKey("E40571D6-6840-4C53-852C-2B8256E843C6");
  Client().BroadcastMessage("wrong key", "chan");
  const std::string seen = service_->RequestsJSON();
  EXPECT_EQ(Count(seen, "\"auth\": \"ok\""), 1u) << seen;
  EXPECT_EQ(Count(seen, "\"auth\": \"signature mismatch\""), 1u) << seen;
  EXPECT_EQ(Count(service_->MessagesJSON("chan"), "\"message\""), 1u);
}

TEST_F(PingwellClient, EventsReachEveryObserverOnceAndInOrder) {
  Recorder a, b, other;
  PingwellClientSingleton::Subscribe(&a, "news");
  PingwellClientSingleton::Subscribe(&a, "news");  // twice: still one delivery
  PingwellClientSingleton::Subscribe(&b, "news");
  PingwellClientSingleton::Subscribe(&other, "sport");
  for (const char* m : {"one", "two", "three"}) service_->Post("news", m);
  ASSERT_TRUE(RunCycle());

  const std::vector<std::string> expected = {"news:one", "news:two", "news:three"};
  EXPECT_EQ(a.AwaitEvents(3), expected);
  EXPECT_EQ(b.AwaitEvents(3), expected);
  Client().AwaitNotifications();
  EXPECT_EQ(a.Events().size(), 3u);
  EXPECT_TRUE(other.Events().empty());
  // One notifier thread delivers, not the caller's.
  const std::vector<std::thread::id> threads = a.Threads();
  for (const auto& id : threads) EXPECT_EQ(id, threads[0]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(Client().SequenceNumber("news"), 3);

  // The next poll asks from the highest number seen, and brings only what is new.
  service_->Post("news", "four");
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(a.AwaitEvents(4).back(), "news:four");
  const std::string seen = service_->RequestsJSON();
  EXPECT_NE(seen.find("\"/news?lastKnownSequenceNumber=0\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"/news?lastKnownSequenceNumber=3\""), std::string::npos) << seen;
  EXPECT_EQ(Count(seen, "\"auth\": \"ok\""), Count(seen, "\"method\""));
  EXPECT_EQ(a.ErrorCount() + b.ErrorCount() + other.ErrorCount(), 0u);
}

TEST_F(PingwellClient, SequenceNumbersTakeTheHighestAndEventsMayLackEitherPart) {
  Recorder r;
  PingwellClientSingleton::Subscribe(&r, "odd");
  service_->Script(R"([{"status": 200, "body": "<Events>\n)"
                   R"(<Event><SequenceNumber>5</SequenceNumber><Message>five</Message></Event>\n)"
                   R"(<Event><SequenceNumber>7</SequenceNumber></Event>\n)"
                   R"(<Event><Message>unnumbered</Message></Event>\n)"
                   R"(<Event><SequenceNumber>6</SequenceNumber><Message>six</Message></Event></Events>"}])");
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(r.AwaitEvents(3), (std::vector<std::string>{"odd:five", "odd:unnumbered", "odd:six"}));
  EXPECT_EQ(Client().SequenceNumber("odd"), 7);
  ASSERT_TRUE(RunCycle());
  EXPECT_NE(service_->RequestsJSON().find("\"/odd?lastKnownSequenceNumber=7\""), std::string::npos);
}

TEST_F(PingwellClient, BadRepliesReachTheChannelsObserversAndPollingGoesOn) {
  const struct {
    const char* name;
    const char* script;  // reply to the first poll, which is bad-N's ("bad-N" < "good")
    const char* key;     // client key of the first cycle
  } cases[] = {
      {"503 with HTML", R"([{"status": 503, "body": "<html><body>Service Unavailable</body>"}])", kTestKey},
      {"not XML", R"([{"status": 200, "body": "Events: none"}])", kTestKey},
      {"empty", R"([{"status": 200, "body": ""}])", kTestKey},
      {"refused signature", "[]", "E40571D6-6840-4C53-852C-2B8256E843C6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused = c.key != kTestKey;  // then "good" is refused as well
    PingwellClientSingleton::ResetGlobal();
    Recorder bad, good;
    const std::string channel = "bad-" + std::to_string(&c - cases);
    PingwellClientSingleton::Subscribe(&bad, channel.c_str());
    PingwellClientSingleton::Subscribe(&good, "good");
    service_->Post("good", "fine");
    service_->Script(c.script);
    UseKey(c.key);
    ASSERT_TRUE(RunCycle());
    const std::vector<KDException> errors = bad.AwaitErrors(1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, xXMLParseFailed);
    EXPECT_STREQ(errors[0].errorDetails.c_str(), "Received an incorrectly-formatted event.");
    if (!refused) {
      EXPECT_EQ(good.AwaitEvents(1), std::vector<std::string>{"good:fine"});
    }
    EXPECT_EQ(good.ErrorCount(), refused ? 1u : 0u);

    UseKey(kTestKey);
    service_->Post(channel, "after");
    ASSERT_TRUE(RunCycle());
    EXPECT_EQ(bad.AwaitEvents(1), std::vector<std::string>{channel + ":after"});
    EXPECT_EQ(good.AwaitEvents(1), std::vector<std::string>{"good:fine"});
    EXPECT_EQ(bad.ErrorCount(), 1u);
    PingwellClientSingleton::Shutdown();
    service_->Clear();
  }
}

TEST_F(PingwellClient, TransportFailureEndsTheCycleAndReachesEveryObserver) {
  Recorder a, b;
  PingwellClientSingleton::Subscribe(&a, "first");
  PingwellClientSingleton::Subscribe(&b, "second");
  service_->Post("second", "kept");
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.notificationHost = ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str();
  KestrelHosts::Set(hosts);
  ASSERT_TRUE(RunCycle());
  ASSERT_EQ(a.AwaitErrors(1).size(), 1u);
  const std::vector<KDException> errors = b.AwaitErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, xConnectFailed) << errors[0].codeString.c_str();
  EXPECT_TRUE(b.Events().empty());  // the cycle ended before "second" was polled

  UseKey(kTestKey);  // back to the service
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(b.AwaitEvents(1), std::vector<std::string>{"second:kept"});
  EXPECT_EQ(a.ErrorCount(), 1u);
}

TEST_F(PingwellClient, EventsStartTenMinutesOfFifteenSecondCycles) {
  service_->SetHold(0);
  Recorder r;
  PingwellClientSingleton::Subscribe(&r, "pace");
  ASSERT_TRUE(RunCycle(5000));  // a full 90 s
  // An empty reply leaves the 90-second pace.
  EXPECT_TRUE(NoCycleAfter(15000));
  service_->Post("pace", "go");
  ASSERT_TRUE(RunCycle(5000));  // the rest of the 90 s
  r.AwaitEvents(1);
  // Now every 15 s for 600 s from that cycle: 39 more cycles, then the 90-s pace again.
  EXPECT_TRUE(NoCycleAfter(10000));
  ASSERT_TRUE(RunCycle(5000));
  for (int i = 2; i <= 39; i++) ASSERT_TRUE(RunCycle(15000)) << i;
  EXPECT_TRUE(NoCycleAfter(15000));
  ASSERT_TRUE(RunCycle(75000));
  EXPECT_EQ(r.Events().size(), 1u);
}

TEST_F(PingwellClient, UnsubscribeWaitsForARunningDeliveryAndDropsQueuedOnes) {
  // An observer that holds its first delivery until released.
  class Gate : public Recorder {
   public:
    void OnPingwellEvent(CStr message, CStr channel) override {
      Recorder::OnPingwellEvent(message, channel);
      std::unique_lock<std::mutex> lock(gateLock);
      entered = true;
      gateChanged.notify_all();
      gateChanged.wait(lock, [this] { return released; });
    }
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool entered = false;
    bool released = false;
  } gate;
  PingwellClientSingleton::Subscribe(&gate, "slow");
  for (const char* m : {"1", "2", "3"}) service_->Post("slow", m);
  ASSERT_TRUE(RunCycle());
  {
    std::unique_lock<std::mutex> lock(gate.gateLock);
    ASSERT_TRUE(gate.gateChanged.wait_for(lock, 10s, [&] { return gate.entered; }));
  }
  std::atomic<bool> returned{false};
  GuardedThread unsubscriber([&] {
    PingwellClientSingleton::Unsubscribe(&gate, "slow");
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return Client().DeliveryWaiters() == 1; }));
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard<std::mutex> lock(gate.gateLock);
    gate.released = true;
    gate.gateChanged.notify_all();
  }
  unsubscriber.join();
  Client().AwaitNotifications();
  EXPECT_EQ(gate.Events(), std::vector<std::string>{"slow:1"});
}

// At once: long before the service would end the poll it holds, and by a margin a loaded
// machine under a sanitizer stays well inside (a shutdown that waits out the hold fails).
TEST_F(PingwellClient, ShutdownEndsAHeldPollAtOnceWithoutErrors) {
  constexpr auto kHold = 15s;
  constexpr auto kAtOnce = 5s;
  static_assert(kAtOnce < kHold);
  service_->SetHold(int(std::chrono::milliseconds(kHold).count()));
  Recorder r;
  PingwellClientSingleton::Subscribe(&r, "quiet");
  ASSERT_TRUE(AwaitWaiting());
  clock_.Advance(90000);
  ASSERT_TRUE(Eventually([&] { return Count(service_->RequestsJSON(), "\"method\"") > 0; }));  // the poll is held
  const auto shutdownStarted = std::chrono::steady_clock::now();
  PingwellClientSingleton::Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - shutdownStarted, kAtOnce) << "Shutdown waited for the held poll";
  EXPECT_EQ(r.ErrorCount(), 0u);
  EXPECT_FALSE(Client().IsRunning());
}

TEST_F(PingwellClient, BroadcastRetriesFailuresEveryTwoSecondsFourTimesAtMost) {
  PingwellClientSingleton::Shutdown();  // only the broadcasts talk to the service
  std::vector<int> pauses;
  Client().SetBroadcastSleeper([&](int ms) { pauses.push_back(ms); });

  // Three failures, then success.
  service_->Script(R"([{"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}])");
  PingwellClientSingleton::Broadcast("third time lucky ]]> <b>", "cast");
  EXPECT_EQ(pauses, (std::vector<int>{2000, 2000, 2000}));
  EXPECT_NE(service_->MessagesJSON("cast").find("\"third time lucky ]]> <b>\""), std::string::npos);

  // Four failures: the last is raised.
  pauses.clear();
  service_->Script(R"([{"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}])");
  KDException failure;
  EXPECT_NE(ThrownCode([&] { PingwellClientSingleton::Broadcast("lost", "cast"); }, &failure), 0);
  EXPECT_TRUE(failure.IsNetworkError());
  EXPECT_EQ(pauses, (std::vector<int>{2000, 2000, 2000}));

  // A reply other than 200 is only logged.
  pauses.clear();
  service_->Script(R"([{"status": 500, "body": "busy"}])");
  PingwellClientSingleton::Broadcast("refused", "cast");
  EXPECT_TRUE(pauses.empty());
  const std::string seen = service_->RequestsJSON();
  EXPECT_EQ(Count(seen, "\"method\": \"POST\""), 9u) << seen;
  EXPECT_NE(seen.find("\"path\": \"/cast\""), std::string::npos);
  EXPECT_NE(seen.find("<Event><Message><![CDATA[refused]]></Message></Event>"), std::string::npos);

  // ... by its head, on one line.
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  SetDebugLevel(4);
  service_->Script(R"([{"status": 503, "body": "busy\n)" + std::string(100000, 'b') + R"("}])");
  PingwellClientSingleton::Broadcast("refused again", "cast");
  SetApplicationEventsSink(nullptr);
  bool logged = false;
  for (const std::string& line : events.Lines()) {
    EXPECT_LT(line.size(), 1200u) << line.substr(0, 100);
    logged = logged || line.find("Could not broadcast event: busy\\nbbb") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  Client().SetBroadcastSleeper(nullptr);
}

TEST_F(PingwellClient, AnUnreachableNotificationHostLeavesTheProcessOnline) {
  PingwellClientSingleton::Shutdown();
  OnlineCheckStandin check;
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.notificationHost = ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str();
  KestrelHosts::Set(hosts);
  KestrelOnlineCheck& online = KestrelOnlineCheck::Global();
  ASSERT_TRUE(online.IsOnline(false));
  Client().SetBroadcastSleeper([](int) {});
  KDException failure;
  EXPECT_EQ(ThrownCode([] { PingwellClientSingleton::Broadcast("lost", "cast"); }, &failure), xConnectFailed);
  Client().SetBroadcastSleeper(nullptr);
  EXPECT_TRUE(online.IsOnlineFlag());
  EXPECT_FALSE(online.IsRunning());  // no retry thread probing
  EXPECT_TRUE(online.IsOnline(true));
}

TEST_F(PingwellClient, SubscribingNothingFails) {
  KDException e;
  EXPECT_EQ(ThrownCode([] { PingwellClientSingleton::Subscribe(nullptr, "x"); }, &e), xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "observer != NULL");
}

}  // namespace
