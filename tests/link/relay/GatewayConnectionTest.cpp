// kd-test-labels: threads
// Relay connections against the relay stand-in over HTTPS: connecting, channels, calls to
// the stand-in's echo party and between two connections, and what the relay's faults do.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/relay/KDGatewayConnection.h"
#include "link/transport/KXRGatewayTransport.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "tests/link/relay/RelayTestSupport.h"
#include "tests/link/transport/LinkTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }
// Goes through a view, which carries the length, so the contents do not depend on a terminating
// zero.
CStr Bytes(const std::string& s) { return CStr(std::string_view(s)); }

// Letters that show a lost or misplaced piece. Within a run of 97 two letters alternate, and the
// next run moves on by one: A, N, A, N at the start, O at index 97, B at 98. The text repeats
// after 1261 letters, which does not divide the frame size of 65535, so swapped full frames would
// not look alike.
std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = char('A' + (i * 13 + i / 97) % 26);
  return out;
}

class GatewayConnectionTest : public NetTest {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<RelayStandin>(); }
  static void TearDownTestSuite() { relay_.reset(); }
  void SetUp() override {
    NetTest::SetUp();
    // The relay is reached over HTTPS, so the test CA has to be trusted before a test connects.
    TrustTestCA();
    // Tests count parties and frames from nothing and find their connections by position in the
    // relay's list.
    relay_->Clear();
  }
  // A connected connection.
  std::unique_ptr<KDGatewayConnection> Connected() {
    auto connection = NewRelayConnection(*relay_);
    connection->Connect();
    // EXPECT and not ASSERT: the latter returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(connection->IsConnected());
    return connection;
  }
  static KDGatewayAddress Echo() { return AddressOf(RelayStandin::kEchoByte); }
  // The frames the relay took, of messages to that party.
  static std::vector<RelayStandin::Frame> FramesTo(const KDGatewayAddress& party) {
    std::vector<RelayStandin::Frame> out;
    for (const auto& f : relay_->Frames())
      if (f.party == party) out.push_back(f);
    return out;
  }

  static inline std::unique_ptr<RelayStandin> relay_;
};

TEST_F(GatewayConnectionTest, ALongMessageTravelsInConsecutiveFramesAndArrivesWhole) {
  auto connection = Connected();
  const std::string contents = Pattern(200000);
  KDGatewayMessage request(Echo(), 3, 2, Bytes(contents));
  KDGatewayMessage reply;
  // Returns when the whole reply has been put together. It carries the request's id, which ties it
  // to this call.
  connection->Call(request, reply, 20);
  EXPECT_EQ(Str(reply.contents), contents);
  EXPECT_EQ(reply.operation, 3);
  EXPECT_EQ(reply.messageId, request.messageId);
  EXPECT_EQ(reply.messageId, 2u);  // the first call after a connect
  EXPECT_TRUE(reply.party == Echo());

  const auto frames = FramesTo(Echo());
  ASSERT_EQ(frames.size(), 4u);
  // Three full frames hold 3 * 65535 = 196605 bytes, which leaves 3395 of the 200000.
  const int sizes[] = {65535, 65535, 65535, 3395};
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].fragment, sizes[i]);
    // The total is that of the whole message and is repeated in its frames, while the fragment is
    // the size of the one frame.
    EXPECT_EQ(frames[i].total, 200000);
    EXPECT_EQ(frames[i].packet, int(i));  // the first frame sent is numbered 0
    EXPECT_EQ(frames[i].id, request.messageId);
    EXPECT_EQ(frames[i].messageClass, 3);
  }
  // A finished call leaves neither a kept reply nor a half-received message behind.
  EXPECT_EQ(connection->ReplyCount(), 0);
  EXPECT_EQ(connection->PendingCount(), 0);
}

TEST_F(GatewayConnectionTest, CallsSurvivePaddingSplitFramesAndGarbage) {
  auto connection = Connected();
  // A fault setting for the relay and the length of the message sent under it. The 70000 bytes
  // need two frames, 65535 and 4465, so that case cuts a reply of more than one frame.
  struct Case {
    std::string name;
    std::string faults;
    size_t length;
  } cases[] = {
      {"padding", R"({"pad": 7})", 100},
      {"frames cut into single bytes", R"({"split": 1})", 300},
      {"frames cut into 1000-byte pieces", R"({"split": 1000})", 70000},
      {"garbage before the reply", R"({"garbage": "R0FSQkFHRb7v"})", 100},
      {"all at once", R"({"pad": 3, "split": 5, "garbage": "vu8="})", 2000},
  };
  // The cases share one connection on purpose: if one left the reader out of step with the stream,
  // the next would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->Faults(c.faults);
    const std::string contents = Pattern(c.length);
    EXPECT_EQ(Str(connection->CallParty(Echo(), 3, 2, Bytes(contents), 20)), contents);
  }
  relay_->Faults("{}");
}

TEST_F(GatewayConnectionTest, XMLRPCTextTravelsCompressedAndArrivesAsSent) {
  auto service = Connected();
  auto monitor = Connected();
  const auto parties = relay_->Parties();
  ASSERT_EQ(parties.size(), 2u);
  // The relay lists parties in the order in which they connected, so the service must connect
  // before the monitor for it to be the first.
  const KDGatewayAddress serviceAddress = parties[0].address;

  // The service answers every XML-RPC request with its text, as a reply.
  RecordingHandler handler;
  handler.onMessage = [](KDGatewayConnection& connection, KDGatewayMessage& message) {
    KDGatewayMessage reply(message.party, message.messageClass, 3, message.contents);
    // The id has to be copied by hand, since the constructor is not given it. Without it the reply
    // would not match the waiting call.
    reply.messageId = message.messageId;
    connection.SendMessage(reply);
  };
  // Registered for class 2 before the call is made, so the request finds its handler.
  ASSERT_TRUE(service->AddHandler(2, &handler));

  // The XML declaration is 21 characters long, so the pattern fills the text up to 513.
  const std::string text = "<?xml version=\"1.0\"?>" + Pattern(513 - 21);
  ASSERT_EQ(text.size(), 513u);
  EXPECT_EQ(Str(monitor->CallParty(serviceAddress, 2, 2, Bytes(text), 20)), text);
  const auto seen = handler.Messages();
  ASSERT_EQ(seen.size(), 1u);
  // The handler sees class 2 and the plain text although the frame was of class 5: the connection
  // unpacks a message before handing it on.
  EXPECT_EQ(seen[0].messageClass, 2);
  EXPECT_EQ(seen[0].contents, text);
  EXPECT_TRUE(seen[0].party == parties[1].address);
  // Both ways the frames were of class 5.
  for (const auto& f : relay_->Frames()) EXPECT_EQ(f.messageClass, 5);
  // One frame for the request and one for the reply.
  EXPECT_EQ(relay_->Frames().size(), 2u);
}

TEST_F(GatewayConnectionTest, TheMonitorsRelayTransportCallsAServiceThroughTheRelay) {
  auto service = Connected();
  auto monitor = Connected();
  const KDGatewayAddress serviceAddress = relay_->Parties()[0].address;

  // The service side: an XML-RPC dispatcher behind a handler of class 2.
  KXRDispatcher dispatcher;
  TestCallable target;
  target.handler = [](KXRMethodCall& call, KXRMethodResponse& response) {
    CStr text;
    call.GetStringParam("text", text);
    // Answers with the method name and the text together, so the result shows that both crossed
    // the relay.
    response.AddParam("return", (Str(call.MethodName()) + ":" + Str(text)).c_str());
  };
  RecordingHandler handler;
  handler.onMessage = [&](KDGatewayConnection& connection, KDGatewayMessage& message) {
    const std::string answer = AnswerRequest(dispatcher, &target, Str(message.contents));
    KDGatewayMessage reply(message.party, 2, 3, Bytes(answer));
    // As with a plain message, the caller finds its answer by the request's id.
    reply.messageId = message.messageId;
    connection.SendMessage(reply);
  };
  service->AddHandler(2, &handler);

  // Works on the monitor's connection through a raw pointer, so that connection has to outlive it.
  // The order of the declarations sees to that.
  KXRGatewayTransport transport(monitor.get(), serviceAddress);
  KXRMethodCall call("Echo");
  call.AddParam("text", std::string(2000, 'x').c_str());  // long enough to travel compressed
  call.EndParams();
  KXRMethodResponse response;
  transport.Send(call, response, 20);
  CStr text;
  response.GetStringParam("return", text);
  EXPECT_EQ(Str(text), "Echo:" + std::string(2000, 'x'));
}

TEST_F(GatewayConnectionTest, ChannelsHaveAnAddressAndAState) {
  auto first = Connected();
  // The address belongs to the channel's name: the second connection gets the same one below for
  // the same name.
  const KDGatewayAddress address = first->JoinChannel("acct:0123abcd");
  auto channels = first->Channels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(Str(channels[0].name), "acct:0123abcd");
  EXPECT_TRUE(channels[0].address == address);
  EXPECT_EQ(channels[0].state, 1);  // alone

  auto second = Connected();
  EXPECT_TRUE(second->JoinChannel("acct:0123abcd") == address);
  // State 2 means that another member is present, in contrast to the 1 of a lone member above.
  EXPECT_EQ(second->Channels()[0].state, 2);
  // The first member hears of the second.
  EXPECT_TRUE(Eventually([&] { return first->Channels()[0].state == 2; }));
  // The notice takes the first member's state back from 2 to 1. It comes in through the poll, so
  // the test has to wait for the change.
  relay_->Notice("acct:0123abcd", "<one");
  EXPECT_TRUE(Eventually([&] { return first->Channels()[0].state == 1; }));

  // Joining again updates the entry.
  first->JoinChannel("acct:0123abcd");
  EXPECT_EQ(first->Channels().size(), 1u);
}

TEST_F(GatewayConnectionTest, ALongReplyKeepsItsCallAliveWhileItArrives) {
  auto connection = Connected();
  // Four fragments 700 ms apart: 2.1 s for a call with a time-out of 1 s.
  relay_->Faults(R"({"reply_fragment": 1000, "reply_interval_ms": 700})");
  const std::string contents = Pattern(4000);
  // The time-out of 1 s is longer than the 700 ms between two fragments, and an arriving fragment
  // starts it afresh. As a limit for the whole reply it would end the call.
  EXPECT_EQ(Str(connection->CallParty(Echo(), 3, 2, Bytes(contents), 1)), contents);

  // A reply that starts after the time-out is not waited for, and not kept when it comes
  // (the connection's log says when it came).
  RecordingEvents log;
  SetApplicationEventsSink(&log);
  // Raised so that the line about the dropped reply is logged, and set back to 3 below.
  SetDebugLevel(4);
  relay_->Faults(R"({"reply_delay_ms": 1500})");
  const KDException e = CatchKD([&] { connection->CallParty(Echo(), 3, 2, "late", 1); });
  EXPECT_EQ(e.code, xGatewayTransport);
  EXPECT_EQ(Str(e.errorDetails), "Message send timed out.");
  // Waits for the late reply to have come and gone. Without this the counts below could be 0 just
  // because it had not arrived yet.
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : log.Lines())
      if (line.find("Dropped gateway reply") != std::string::npos) return true;
    return false;
  }));
  SetDebugLevel(3);
  // The sink is a local of this test, so it has to be taken out before the test returns.
  SetApplicationEventsSink(nullptr);
  EXPECT_EQ(connection->ReplyCount(), 0);
  EXPECT_EQ(connection->PendingCount(), 0);
  relay_->Faults("{}");
}

TEST_F(GatewayConnectionTest, ADroppedPollFailsWaitingCallersAndConnectJoinsTheChannelsAgain) {
  auto connection = Connected();
  connection->JoinChannel("acct:feed");
  relay_->Faults(R"({"reply_delay_ms": 60000})");
  KDException e;
  // The call blocks, so it runs on a thread of its own. That thread writes the exception, and the
  // test reads it after the join.
  GuardedThread caller([&] { e = CatchKD([&] { connection->CallParty(Echo(), 3, 2, "never answered", 60); }); });
  // Dropping before the caller waits would test a failing send and not a lost reply.
  ASSERT_TRUE(Eventually([&] { return connection->Waiters() == 1; }));
  relay_->Drop();
  caller.join();
  // Failed by the drop, not by its time-out.
  EXPECT_EQ(e.code, xGatewayTransport);
  EXPECT_EQ(Str(e.errorDetails), "Connection to gateway lost.");
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->Waiters(), 0);

  relay_->Faults("{}");
  connection->Connect();
  EXPECT_TRUE(connection->IsConnected());
  // Joins are the frames of class 1 without a party: one from JoinChannel and one sent by the
  // second Connect by itself.
  int joins = 0;
  for (const auto& f : relay_->Frames())
    if (f.messageClass == 1 && f.party.IsEmpty()) joins++;
  EXPECT_EQ(joins, 2);
  // The same party (the token is kept), polling again.
  const auto parties = relay_->Parties();
  ASSERT_EQ(parties.size(), 1u);
  // One poll from before the drop and one from after it. A poll may be renewed meanwhile, hence at
  // least 2.
  EXPECT_GE(parties[0].polls, 2);
  EXPECT_EQ(Str(connection->CallParty(Echo(), 3, 2, "again", 10)), "again");
}

TEST_F(GatewayConnectionTest, AChannelThatCannotBeJoinedAgainStopsTheConnection) {
  auto connection = Connected();
  connection->JoinChannel("acct:beef");
  relay_->Drop();
  // The loss is noticed on the polling side, so the test waits for it. Connect then starts from a
  // lost connection.
  ASSERT_TRUE(Eventually([&] { return !connection->IsConnected(); }));
  // Refuses sends but not polls, so Connect gets as far as joining the channel again and fails
  // there.
  relay_->Faults(R"({"send_status": 503})");
  connection->Connect();  // reported, not thrown
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_FALSE(connection->IsRunning());
  EXPECT_NE(connection->ReportKey(), 0);

  relay_->Faults("{}");
  connection->Connect();
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(connection->ReportKey(), 0);
  // The channel's entry outlived the failed attempt, so this Connect could join it without another
  // JoinChannel.
  EXPECT_EQ(connection->Channels().size(), 1u);
}

TEST_F(GatewayConnectionTest, ARefusedConnectionFailsConnectAndMakesANewTokenForTheNext) {
  auto connection = NewRelayConnection(*relay_, "wrong ticket");
  const KDException e = CatchKD([&] { connection->Connect(); });
  EXPECT_EQ(e.code, xGatewayTransport);
  EXPECT_EQ(Str(e.errorDetails), "Connection to gateway failed.");
  EXPECT_NE(e.exceptionActivityID, 0);
  // The exception and the connection carry the same key, so a caller can find the reported error
  // from either.
  EXPECT_EQ(e.exceptionActivityID, connection->ReportKey());
  EXPECT_FALSE(connection->IsConnected());

  connection->SetTicket(RelayStandin::kTicket);
  connection->Connect();
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(connection->ReportKey(), 0);  // its errors cleared
  const auto parties = relay_->Parties();
  // The refused attempt left no party behind.
  ASSERT_EQ(parties.size(), 1u);
  EXPECT_EQ(parties[0].ticket, RelayStandin::kTicket);  // sent encoded, read back decoded
}

TEST_F(GatewayConnectionTest, FailedSendsAreRetriedTwiceAndRefusedSendsFailAtOnce) {
  auto connection = Connected();
  // The two resets use up the first two tries and the third gets through.
  relay_->Script(R"([{"fault": "reset"}, {"fault": "reset"}])");
  EXPECT_EQ(Str(connection->CallParty(Echo(), 3, 2, "third time", 10)), "third time");

  // One reset more than the retries can absorb: the first try and its two repeats all fail.
  relay_->Script(R"([{"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}])");
  EXPECT_NE(CatchKD([&] { connection->CallParty(Echo(), 3, 2, "lost", 10); }).code, 0);

  // A 503 is an answer from the relay and not a broken connection, so the send is not tried again.
  relay_->Faults(R"({"send_status": 503})");
  const KDException e = CatchKD([&] { connection->CallParty(Echo(), 3, 2, "refused", 10); });
  EXPECT_EQ(e.code, xGatewayTransport);
  relay_->Faults("{}");
  int refused = 0;
  // "refused" has 7 characters, unlike the other texts of this test, so the fragment size picks
  // out its frames.
  for (const auto& f : relay_->Frames()) refused += f.fragment == 7 ? 1 : 0;
  EXPECT_EQ(refused, 1);  // not repeated
  EXPECT_EQ(connection->ReplyCount(), 0);
  EXPECT_EQ(connection->Waiters(), 0);
}

TEST_F(GatewayConnectionTest, TheRelayHostIsTheBackendOptionElseTheSetting) {
  OnlineCheckStandin options;
  ScopedKestrelSetting fallback(backendRelayServerSetting, relay_->Host().c_str());
  struct Case {
    std::string name;
    std::string document;
    std::string host;
  } cases[] = {
      {"the option", "<options><gatewayserver>relay.example:8443</gatewayserver></options>", "relay.example:8443"},
      {"no such option", "<options><signingserver>s</signingserver></options>", relay_->Host()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the options held from the case before, so this case's document is the one that gets
    // read.
    BackendOptions::Get().Reset();
    options.Standin().SetOptions(c.document);
    KDGatewayConnection connection;
    connection.SetTicket(RelayStandin::kTicket);
    // The host is known without connecting, which lets the first case name a host that is not
    // there.
    EXPECT_EQ(Str(connection.RelayHost()), c.host);
    EXPECT_EQ(Str(connection.GetTicket()), RelayStandin::kTicket);
  }
  // The setting's relay is the one connected to.
  KDGatewayConnection connection;
  connection.SetTicket(RelayStandin::kTicket);
  connection.Connect();
  EXPECT_EQ(Str(connection.CallParty(Echo(), 3, 2, "by default", 10)), "by default");
  // Leaves no options from this test for those that follow.
  BackendOptions::Get().Reset();
}

TEST_F(GatewayConnectionTest, StopEndsTheLongPollPromptly) {
  // The relay holds polls for an hour: a Stop that waited for its poll to end would hang.
  relay_->Faults(R"({"poll_seconds": 3600})");
  // Connected after the fault is set, because connecting opens the first poll and that one has to
  // be held.
  auto connection = Connected();
  connection->Stop();
  // Lifted before the second Connect, whose polls should end in the usual way.
  relay_->Faults("{}");
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_FALSE(connection->IsPolling());
  // It connects again.
  connection->Connect();
  EXPECT_EQ(Str(connection->CallParty(Echo(), 3, 2, "after a stop", 10)), "after a stop");
}

TEST_F(GatewayConnectionTest, InjectedFramesReachHandlersThroughTheStream) {
  auto connection = Connected();
  RecordingHandler handler;
  connection->AddHandler(3, &handler);
  // This connection is the one party at the relay, so the first entry is its own address.
  const KDGatewayAddress self = relay_->Parties()[0].address;
  FrameFields f;
  f.messageClass = 3;
  f.packet = 200;
  f.party = AddressOf(9);
  // The reader has to skip the bytes before the frame and the blanks after it to find the next
  // one.
  relay_->Inject(self, "garbage" + FrameBytes(f, "first") + "  ");
  f.packet = 100;  // below the last: rejected
  relay_->Inject(self, FrameBytes(f, "rejected"));
  // Just above the last accepted number, 200. The rejected 100 did not become the new mark.
  f.packet = 201;
  relay_->Inject(self, FrameBytes(f, "second"));
  // The frames travel in one stream, so once "second" is here the rejected frame has been dealt
  // with too. Had it been accepted, it would stand at index 1 below.
  ASSERT_TRUE(Eventually([&] { return handler.Count() == 2; }));
  EXPECT_EQ(handler.Messages()[0].contents, "first");
  EXPECT_EQ(handler.Messages()[1].contents, "second");
  EXPECT_TRUE(handler.Messages()[0].party == AddressOf(9));
}

}  // namespace
