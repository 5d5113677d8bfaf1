// The helper's socket, served in this process: exactly one reply to every message on
// every path, refusals followed by the end of the connection, clients served side by
// side, and callers admitted by their user and group only.
// kd-test-labels: threads
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/port/KestrelPortSystem.h"
#include "helper/client/LaunchWardenClient.h"
#include "tests/helper/HelperTestSupport.h"
#include "tests/support/GuardedThread.h"

namespace {

// Writes the length as four bytes, highest first: 65537 (0x00010001) becomes 00 01 00 01. The
// braces build the string from a list of characters, so zero bytes are kept.
std::string Header(uint32_t n) {
  return std::string{char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
}

// Puts a correct length before any payload, so that text which is no request at all still arrives
// as a whole message. The length counts the payload only, not its own four bytes.
std::string Frame(const std::string& xml) { return Header(uint32_t(xml.size())) + xml; }

// The tests here pass identifiers the helper does not allow. The refusal repeats the identifier,
// which ties each reply to its request, and the connection stays open after it.
std::string Status(const std::string& identifier) {
  return RequestFrame({{"selector", kSelectorStatus}, {"identifier", identifier}});
}

class HelperServerTest : public ::testing::Test {
 protected:
  HelperTree tree_;
  // Declared after tree_ because it binds its socket inside the tree. Destruction runs the other
  // way round, so the server has stopped before the tree goes.
  InProcessHelper helper_{tree_};
};

TEST_F(HelperServerTest, EveryRefusedMessageGetsOneReplyAndTheEnd) {
  struct Case {
    const char* what;
    std::string bytes;
    bool endSending;  // the client stops sending after the bytes
    int code;
    const char* text;
  };
  // The first case passes its size, 2, because a string made from the literal alone would end at
  // the first zero byte. The over-limit case sends 1000 of 65537 announced bytes and keeps its
  // sending side open, so its reply must come from the length alone.
  const Case cases[] = {
      {"a length cut short", std::string("\x00\x00", 2), true, xRecvDisconnected, "Message cut short in its length"},
      {"a message cut short", Header(100) + std::string(50, '<'), true, xRecvDisconnected,
       "Message cut short after 50 of 100 bytes"},
      {"over the limit", Header(65537) + std::string(1000, 'x'), false, xXMLParseFailed,
       "Message of 65537 bytes is over the limit of 65536 bytes"},
      {"an empty message", Header(0), false, xXMLParseFailed, "Malformed message: no element found"},
      {"not XML", Frame("statusForDaemonIdentifier:completion:"), false, xXMLParseFailed,
       "Malformed message: syntax error"},
      {"not a struct", Frame("<string>x</string>"), false, xXMLParseFailed, "Malformed message: not an XML-RPC struct"},
      {"an unknown selector", RequestFrame({{"selector", "removeDaemon:completion:"}}), false, xMethodNotFound,
       "Unknown selector: removeDaemon:completion:"},
      {"a missing argument", RequestFrame({{"selector", kSelectorLoad}}), false, xKeyNotFound,
       "Missing argument: path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs on a fresh connection, once alone and once behind a well-formed request, to
    // show that earlier traffic changes neither the refusal nor the close.
    for (const bool afterAGoodOne : {false, true}) {
      RawHelperConnection connection(tree_.SocketPath());
      if (afterAGoodOne) connection.Send(Status("other"));
      connection.Send(c.bytes);
      // Without the end of the stream the helper would go on waiting for the bytes that a cut
      // message still owes. In the other cases the client leaves its side open, so the close has
      // to come from the helper.
      if (c.endSending) connection.EndSending();
      const std::vector<LaunchWardenResult> replies = connection.RepliesUntilClosed();
      // Has to stop the test on failure, since the lines below index into the replies and take the
      // last one.
      ASSERT_EQ(replies.size(), afterAGoodOne ? 2u : 1u);
      if (afterAGoodOne) {
        EXPECT_EQ(replies[0].text, CStr("Unit not allowed: other"));
      }
      const LaunchWardenResult& reply = replies.back();
      EXPECT_EQ(reply.text, CStr(c.text));
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error->domain, CStr(kKDErrorDomain));
      EXPECT_EQ(reply.error->code, c.code);
      // File and line say where the helper raised the error and move with its source, so only
      // their presence is checked.
      EXPECT_FALSE(reply.error->file.IsEmpty());
      EXPECT_GT(reply.error->line, 0);
      EXPECT_EQ(reply.status, DaemonStatusUnknown);
      EXPECT_EQ(reply.uid, 0);
      EXPECT_FALSE(reply.pid);
    }
  }
  // Covers all sixteen connections, eight cases run twice: none of them got as far as running
  // systemctl.
  EXPECT_TRUE(tree_.Calls().empty());
}

TEST_F(HelperServerTest, AConnectionCarriesManyMessagesAndEndsQuietly) {
  RawHelperConnection connection(tree_.SocketPath());
  for (int i = 0; i < 3; i++) connection.Send(Status("m" + std::to_string(i)));
  // The stream ends between two messages, which is no error: the helper closes without a fourth
  // reply, so exactly three are expected.
  connection.EndSending();
  const std::vector<LaunchWardenResult> replies = connection.RepliesUntilClosed();
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(replies[size_t(i)].text, CStr::Format("Unit not allowed: m%d", i));
}

TEST_F(HelperServerTest, TheLimitIsASetting) {
  // The fixture's server is already running at this point, so the new limit has to take effect
  // without a restart.
  ScopedKestrelSetting limit(helperMessageLimitSetting, "100");
  const std::string big = Status(std::string(200, 'x'));
  RawHelperConnection connection(tree_.SocketPath());
  connection.Send(big);
  const std::vector<LaunchWardenResult> replies = connection.RepliesUntilClosed();
  ASSERT_EQ(replies.size(), 1u);
  // The frame's first four bytes are the length itself, which the helper does not count.
  EXPECT_EQ(replies[0].text, CStr::Format("Message of %d bytes is over the limit of 100 bytes", int(big.size() - 4)));
}

// Each client sends its 100 messages without waiting, both at once; every message gets
// its own reply, in order, on its own connection.
TEST_F(HelperServerTest, TwoClientsInterleavedGetOneReplyPerMessage) {
  constexpr int kMessages = 100;
  // Each client thread writes only to its own element, so no lock is needed; the test thread reads
  // them after both joins.
  std::vector<std::string> failures[2];
  auto client = [&](int which) {
    RawHelperConnection connection(tree_.SocketPath());
    // Sending runs on its own thread so that replies are read meanwhile. If all messages went out
    // first, both ends could block on full socket buffers.
    GuardedThread sender([&] {
      for (int i = 0; i < kMessages; i++)
        connection.Send(Status("client" + std::to_string(which) + "-" + std::to_string(i)));
      connection.EndSending();
    });
    const std::vector<LaunchWardenResult> replies = connection.RepliesUntilClosed();
    sender.join();
    if (replies.size() != size_t(kMessages)) failures[which].push_back("replies: " + std::to_string(replies.size()));
    for (size_t i = 0; i < replies.size(); i++) {
      const std::string expected = "Unit not allowed: client" + std::to_string(which) + "-" + std::to_string(i);
      if (!replies[i].text || std::string(replies[i].text->c_str()) != expected)
        failures[which].push_back("reply " + std::to_string(i) + ": " + replies[i].Description().c_str());
    }
  };
  GuardedThread first(client, 0);
  GuardedThread second(client, 1);
  first.join();
  second.join();
  // The streamed part is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
}

TEST_F(HelperServerTest, AClientThatLeavesEarlyDoesNotEndTheHelper) {
  // The helper may find its client gone when it replies. Writing to a closed socket raises SIGPIPE
  // by default, which would end this whole process, as the server runs inside it.
  for (int i = 0; i < 20; i++) {
    RawHelperConnection leaving(tree_.SocketPath());
    leaving.Send(Status("gone"));  // and closes before the reply
  }
  {
    // Announces 100 bytes, sends 4 and closes at the end of the block, so the helper meets the end
    // of the stream inside a message.
    RawHelperConnection cut(tree_.SocketPath());
    cut.Send(Header(100) + "<str");
  }
  LaunchWardenClient client(tree_.SocketPath().c_str());
  EXPECT_EQ(client.StatusForDaemonIdentifier("still").text, CStr("Unit not allowed: still"));
  EXPECT_EQ(client.StatusForDaemonIdentifier("here").text, CStr("Unit not allowed: here"));
}

TEST_F(HelperServerTest, TheClientLibraryReadsTheReplyToARefusedMessage) {
  LaunchWardenClient client(tree_.SocketPath().c_str());
  LaunchWardenRequest request;
  request.selector = "removeDaemon:completion:";
  const LaunchWardenResult reply = client.Call(request);
  EXPECT_EQ(reply.text, CStr("Unknown selector: removeDaemon:completion:"));
  // The helper has closed the connection after the refusal.
  const KDException e = [&] {
    try {
      client.StatusForDaemonIdentifier(kUnitIdentifier);
    } catch (const KDException& caught) {
      return caught;
    }
    return KDException(0);
  }();
  // Timing decides whether the client notices the closed connection while sending or while waiting
  // for the reply, so both codes are right.
  EXPECT_TRUE(e.code == xRecvDisconnected || e.code == xSendDisconnected) << e.code;
}

// The client, too, refuses a reply over the limit, without reading it.
TEST_F(HelperServerTest, TheClientLibraryRefusesAnOverLongReply) {
  // Client and server share this process and therefore the setting. The request is over 40 bytes
  // as well, so the reply that the client turns down is itself a refusal.
  ScopedKestrelSetting limit(helperMessageLimitSetting, "40");
  LaunchWardenClient client(tree_.SocketPath().c_str());
  try {
    client.StatusForDaemonIdentifier("a");
    ADD_FAILURE() << "no exception";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xXMLParseFailed);
    // rfind from position 0 tests for a prefix; the length that follows it depends on the reply.
    EXPECT_EQ(std::string(e.errorDetails.c_str()).rfind("Message of ", 0), 0u) << e.errorDetails.c_str();
  }
}

// Another user is refused whatever the message; a member of the admin group (here
// nobody, made a member by naming its own group) is served.
TEST_F(HelperServerTest, CallersAreAdmittedByUserAndGroup) {
  tree_.OpenSocketToAll();
  tree_.SetShow("MainPID=0\nLoadState=loaded\n");
  const std::vector<std::string> status = {kSelectorStatus, std::string("identifier=") + kUnitIdentifier};
  struct Case {
    const char* group;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, "Not authorised"},  // "sudo"; nobody is no member
      {"no-such-group", "Not authorised"},
      {"nogroup", "Ran with status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group ? c.group : "sudo");
    ScopedKestrelSetting group(adminGroupSetting, c.group);
    // Starts the record afresh, so that the count below belongs to this case alone: one systemctl
    // call when admitted, none when refused.
    tree_.ClearCalls();
    const LaunchWardenResult reply = CallAsNobody(tree_.SocketPath(), status);
    EXPECT_EQ(reply.text, CStr(c.text));
    EXPECT_EQ(reply.error.has_value(), std::string(c.text) == "Not authorised");
    EXPECT_EQ(tree_.Calls().size(), std::string(c.text) == "Not authorised" ? 0u : 1u);
  }
  // Root is always admitted.
  ScopedKestrelSetting group(adminGroupSetting, "no-such-group");
  // This client connects from the test process itself, not through setpriv. As the group does not
  // exist, only the user can admit it.
  LaunchWardenClient client(tree_.SocketPath().c_str());
  EXPECT_EQ(client.StatusForDaemonIdentifier(kUnitIdentifier).text, CStr("Ran with status 0"));
}

}  // namespace
