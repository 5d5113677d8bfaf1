// The helper's message codec: requests and results come back as they were sent, frames
// are read whole or refused, and a reader refuses every malformed message with its code
// and text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/client/HelperProtocol.h"
#include "tests/support/CatchKD.h"

namespace {

// Fills the argument fields by position, so `values` must follow the order in which
// HelperArguments lists the fields for this selector. Too few values throw std::out_of_range from
// `at`; surplus ones are ignored without a word.
LaunchWardenRequest Request(const char* selector, std::vector<CStr> values) {
  LaunchWardenRequest request;
  request.selector = selector;
  size_t i = 0;
  // HelperArguments pairs each member name with a pointer to the field it fills, so this loop
  // needs no case per selector.
  for (const auto& [name, field] : HelperArguments(request.selector)) request.*field = values.at(i++);
  return request;
}

TEST(HelperProtocolTest, RequestsComeBackAsSent) {
  const std::string longPath = "/opt/" + std::string(60000, 'p');
  // These texts strain the codec. XML 1.0 cannot hold \x01 or \x1f, and a parser turns a bare \r
  // into \n, so such bytes survive only if the encoder writes them in some other form.
  // "_i8:5000000000" must come back as a path, not as a number, and an empty identifier must not
  // be taken for a missing one.
  const LaunchWardenRequest requests[] = {
      Request(kSelectorStatus, {"kestreldisk"}),
      Request(kSelectorStatus, {""}),
      Request(kSelectorLoad, {"/etc/systemd/system/kestreldisk.service"}),
      Request(kSelectorUnload, {"/a b/<&>\"'/]]>/\xc3\xa9\xe2\x82\xac"}),
      Request(kSelectorUnload, {"_i8:5000000000"}),
      Request(kSelectorLoad, {"control \x01\x1f\t\r bytes\n"}),
      Request(kSelectorLoad, {CStr(longPath.c_str())}),
      Request(kSelectorInstall,
              {"kestreldisk", "/etc/systemd/system/kestreldisk.service", "/usr/lib/kestreldisk/kestreldiskmonitor",
               "/var/lib/kestreldisk", "/home/a/build/kestreldiskmonitor"}),
  };
  for (const LaunchWardenRequest& request : requests) {
    SCOPED_TRACE(request.selector.c_str());
    const std::string frame = HelperFrame(EncodeHelperRequest(request));
    size_t at = 0;
    // Stands in for a socket: `at` keeps the position between calls, so ReadHelperFrame can fetch
    // the length and the message separately. It returns 0 once the frame is used up.
    auto read = [&](void* buffer, size_t n) {
      const size_t count = std::min(n, frame.size() - at);
      std::memcpy(buffer, frame.data() + at, count);
      at += count;
      return long(count);
    };
    std::string payload;
    uint32_t declared = 0;
    // The limit here is 1 MiB, far above the path of 60005 characters, so the length check cannot
    // be what fails a case.
    ASSERT_EQ(ReadHelperFrame(read, 1 << 20, payload, declared), HelperFrameRead::kMessage);
    EXPECT_EQ(declared, payload.size());
    EXPECT_EQ(DecodeHelperRequest(payload), request);
  }
}

TEST(HelperProtocolTest, ResultsComeBackAsSent) {
  std::vector<LaunchWardenResult> results(8);
  results[0].uid = 0;
  // Above 2147483647, so this uid does not fit the signed 32-bit integer of XML-RPC and has to
  // travel in a wider form.
  results[1].uid = 4294967294;
  results[1].text = "Did not run, not root";
  results[2].uid = 0;
  results[2].status = DaemonStatusRunning;
  results[2].pid = 123;
  results[2].text = "Ran with status 0";
  results[3].uid = 0;
  results[3].status = DaemonStatusNotRunning;
  results[3].lastExitStatus = -1;
  results[4].uid = 0;
  results[4].text = "Error setting executable owner: 1: Operation not permitted";
  results[4].error = LaunchWardenError{CStr(kErrnoErrorDomain), EPERM, CStr("LaunchWarden.cpp"), 321};
  results[5].text = "";  // a text that is there but empty
  results[5].error = LaunchWardenError{CStr(kKDErrorDomain), xAccessDenied, CStr(""), 0};
  results[6].text = "_i8:12 and <markup> & \x01 \xe2\x82\xac";
  // With INT64_MAX below, this covers both ends of the status range; a codec that narrowed status
  // to 32 bits would fail here.
  results[6].status = INT64_MIN;
  results[7].status = INT64_MAX;  // no info at all
  for (const LaunchWardenResult& result : results) {
    SCOPED_TRACE(result.Description().c_str());
    EXPECT_EQ(DecodeHelperResult(EncodeHelperResult(result).View()), result);
  }
}

// An unset text or error is printed as (null), while an unset member of info is left out
// altogether. The exact string matters, because other tests use Description as their trace.
TEST(HelperProtocolTest, DescriptionNamesEveryField) {
  LaunchWardenResult result;
  result.uid = 0;
  result.pid = 7;
  result.status = 2;
  EXPECT_STREQ(result.Description().c_str(), "text = (null), error = (null), status = 2, info = { uid = 0; pid = 7; }");
  result.text = "Ran with status 3";
  result.error = LaunchWardenError{CStr(kErrnoErrorDomain), 2, CStr("f.cpp"), 9};
  // Clearing pid and setting lastExitStatus shows that info lists just what is set: "pid = 7;"
  // goes and "lastExitStatus = 1;" takes its place.
  result.pid.reset();
  result.lastExitStatus = 1;
  EXPECT_STREQ(result.Description().c_str(),
               "text = Ran with status 3, error = NSOSStatusErrorDomain 2 (f.cpp:9), status = 2, info = { uid = 0; "
               "lastExitStatus = 1; }");
}

// Builds the length that precedes a message: four bytes, highest first, so Header(101) is 00 00 00
// 65 in hex. The brace list keeps zero bytes, which a C string would end at.
std::string Header(uint32_t n) {
  return std::string{char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
}

TEST(HelperProtocolTest, FramesAreReadWholeOrRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    HelperFrameRead outcome;
    size_t payload;
    uint32_t declared;
  };
  // The limit itself is still allowed: 100 bytes are read, 101 are refused.
  const size_t limit = 100;
  // kEnd means that not one byte came; after the first byte, a stop is kCut. The 4 GiB case sends
  // no message at all and is still kTooLong, so the length must be judged before the message is
  // read or room is made for it. The two zero bytes need an explicit count, or the string would be
  // empty.
  const Case cases[] = {
      {"nothing", "", HelperFrameRead::kEnd, 0, 0},
      {"part of a length", std::string("\x00\x00", 2), HelperFrameRead::kCut, 0, 0},
      {"a length without its message", Header(10), HelperFrameRead::kCut, 0, 10},
      {"part of a message", Header(10) + "12345", HelperFrameRead::kCut, 5, 10},
      {"empty message", Header(0), HelperFrameRead::kMessage, 0, 0},
      {"at the limit", Header(100) + std::string(100, 'x'), HelperFrameRead::kMessage, 100, 100},
      {"over the limit", Header(101) + std::string(101, 'x'), HelperFrameRead::kTooLong, 0, 101},
      {"a length of 4 GiB", "\xff\xff\xff\xff", HelperFrameRead::kTooLong, 0, 0xffffffffu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t at = 0;
    auto read = [&](void* buffer, size_t n) {
      const size_t count = std::min(n, c.bytes.size() - at);
      std::memcpy(buffer, c.bytes.data() + at, count);
      at += count;
      return long(count);
    };
    std::string payload;
    uint32_t declared = 0;
    // Both outputs matter for failed reads too: they are the kind of numbers ThrowHelperFrameFault
    // puts in its text. After "12345" of a declared 10, payload holds 5 bytes and declared is 10;
    // when the length itself is cut, declared stays 0.
    EXPECT_EQ(ReadHelperFrame(read, limit, payload, declared), c.outcome);
    EXPECT_EQ(payload.size(), c.payload);
    EXPECT_EQ(declared, c.declared);
  }
}

TEST(HelperProtocolTest, FrameFaultsSayWhatCame) {
  struct Case {
    HelperFrameRead outcome;
    size_t got;
    uint32_t declared;
    int code;
    const char* text;
  };
  // A cut frame with a declared length of 0 can only have stopped within its length, since a frame
  // that declares 0 bytes is complete once the length is read. That is why the second case names
  // the length and the third counts bytes.
  const Case cases[] = {
      {HelperFrameRead::kTooLong, 0, 65537, xXMLParseFailed, "Message of 65537 bytes is over the limit of 65536 bytes"},
      {HelperFrameRead::kCut, 0, 0, xRecvDisconnected, "Message cut short in its length"},
      {HelperFrameRead::kCut, 5, 10, xRecvDisconnected, "Message cut short after 5 of 10 bytes"},
  };
  for (const Case& c : cases) {
    const KDException e = CatchKD([&] { ThrowHelperFrameFault(c.outcome, c.got, c.declared, 65536); });
    EXPECT_EQ(e.code, c.code);
    EXPECT_STREQ(e.errorDetails.c_str(), c.text);
  }
}

// The code tells the kinds of refusal apart: xXMLParseFailed for a message of the wrong shape,
// xMethodNotFound for a selector that is not known, xKeyNotFound for an argument that is absent.
TEST(HelperProtocolTest, MalformedRequestsAreRefusedWithTheirReason) {
  // A valid selector member without the struct around it, so that the cases using it can fail only
  // over their argument.
  const std::string status =
      "<member><name>selector</name><value><string>statusForDaemonIdentifier:completion:"
      "</string></value></member>";
  // 70 arrays exceed the 64 levels allowed. Each opened tag is closed again, so depth is the only
  // thing wrong and the XML parser itself has no cause to complain.
  std::string deep = "<struct><member><name>selector</name><value>";
  for (int i = 0; i < 70; i++) deep += "<array><data><value>";
  for (int i = 0; i < 70; i++) deep += "</value></data></array>";
  deep += "</value></member></struct>";
  struct Case {
    const char* what;
    std::string xml;
    int code;
    const char* text;  // the whole text, or its start when it ends in "..."
  };
  // The zero byte case gives its length, 8 + 1 + 9 = 18, because a plain literal would end at the
  // zero and test a different message. The last case shows that member names are matched by case:
  // "Identifier" does not count as "identifier".
  const Case cases[] = {
      {"not XML", "selector=status", xXMLParseFailed, "Malformed message: ..."},
      {"empty", "", xXMLParseFailed, "Malformed message: ..."},
      {"cut short", "<struct><member>", xXMLParseFailed, "Malformed message: ..."},
      {"a zero byte", std::string("<struct>\0</struct>", 18), xXMLParseFailed, "Malformed message: ..."},
      {"a document type", "<!DOCTYPE struct [<!ENTITY a \"b\">]><struct/>", xXMLParseFailed,
       "Malformed message: document type declaration refused"},
      {"not a struct", "<array><data/></array>", xXMLParseFailed, "Malformed message: not an XML-RPC struct"},
      {"a member without a value", "<struct><member><name>selector</name></member></struct>", xXMLParseFailed,
       "Malformed message: not an XML-RPC struct"},
      {"a value of an unknown kind",
       "<struct><member><name>selector</name><value><double>1</double></value></member></struct>", xXMLParseFailed,
       "Malformed message: ..."},
      {"nested too deep", deep, xXMLParseFailed, "Malformed message: XML-RPC value nested deeper than 64 levels"},
      {"no selector", "<struct></struct>", xXMLParseFailed, "Malformed message: no selector"},
      {"a selector that is no string",
       "<struct><member><name>selector</name><value><int>1</int></value></member></struct>", xXMLParseFailed,
       "Malformed message: selector is not a string"},
      {"an unknown selector",
       "<struct><member><name>selector</name><value><string>removeDaemon:</string></value></member></struct>",
       xMethodNotFound, "Unknown selector: removeDaemon:"},
      {"a missing argument", "<struct>" + status + "</struct>", xKeyNotFound, "Missing argument: identifier"},
      {"an argument that is no string",
       "<struct>" + status + "<member><name>identifier</name><value><int>5</int></value></member></struct>",
       xXMLParseFailed, "Malformed message: identifier is not a string"},
      {"an argument of another case",
       "<struct>" + status + "<member><name>Identifier</name><value>kestreldisk</value></member></struct>",
       xKeyNotFound, "Missing argument: identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KDException e = CatchKD([&] { DecodeHelperRequest(c.xml); });
    EXPECT_EQ(e.code, c.code);
    const std::string text = c.text;
    // For "Malformed message: ..." only the first 19 characters are compared, and the detail after
    // them is left open. Taking substr from 0 cannot throw, so a shorter text simply fails the
    // comparison.
    if (text.size() > 3 && text.compare(text.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(std::string(e.errorDetails.c_str()).substr(0, text.size() - 3), text.substr(0, text.size() - 3));
    } else {
      EXPECT_EQ(std::string(e.errorDetails.c_str()), text);
    }
  }
}

// Leaves out one of the five arguments per round, so the name in the error can only be that of the
// absent one.
TEST(HelperProtocolTest, InstallNeedsEveryArgument) {
  const LaunchWardenRequest whole = Request(kSelectorInstall, {"a", "b", "c", "d", "e"});
  for (const auto& [name, field] : HelperArguments(whole.selector)) {
    SCOPED_TRACE(name);
    // Built by hand so that the member is truly absent. Blanking the field in a request would not
    // test the same thing, as an empty string is a valid argument.
    KXRStruct members;
    members.AddString("selector", whole.selector);
    for (const auto& [other, otherField] : HelperArguments(whole.selector))
      if (other != name) members.AddString(other, whole.*otherField);
    CStr xml;
    members.Serialize(xml);
    const KDException e = CatchKD([&] { DecodeHelperRequest(xml.View()); });
    EXPECT_EQ(e.code, xKeyNotFound);
    EXPECT_EQ(std::string(e.errorDetails.c_str()), std::string("Missing argument: ") + name);
  }
}

TEST(HelperProtocolTest, MalformedRepliesAreRefused) {
  // The last three replies carry a proper status of 0, so their refusal must come from the error
  // or info member: an error with nothing but a code, an info that is no struct, and a pid given
  // as a string whose number exceeds 32 bits.
  const char* replies[] = {
      "<struct></struct>",  // no status
      "<struct><member><name>status</name><value><string>2</string></value></member></struct>",
      "<struct><member><name>error</name><value><struct><member><name>code</name><value><int>1</int></value>"
      "</member></struct></value></member><member><name>status</name><value><int>0</int></value></member></struct>",
      "<struct><member><name>info</name><value><string>uid</string></value></member><member><name>status</name>"
      "<value><int>0</int></value></member></struct>",
      "<struct><member><name>info</name><value><struct><member><name>pid</name><value><string>_i8:5000000000"
      "</string></value></member></struct></value></member><member><name>status</name><value><int>0</int></value>"
      "</member></struct>",
  };
  for (const char* xml : replies) {
    SCOPED_TRACE(xml);
    // Even the reply without a status gives xXMLParseFailed, unlike a request without an argument,
    // which gives xKeyNotFound.
    EXPECT_EQ(CatchKD([&] { DecodeHelperResult(xml); }).code, xXMLParseFailed);
  }
}

// A message as long as the limit allows, of many small members, reads within its memory
// budget; one that holds a single long text as well.
TEST(HelperProtocolTest, MessagesUpToTheLimitAreRead) {
  const size_t limit = HelperMessageLimit();
  std::string many =
      "<struct><member><name>selector</name><value>statusForDaemonIdentifier:completion:</value>"
      "</member><member><name>identifier</name><value>kestreldisk</value></member>";
  while (many.size() + 60 < limit) many += "<member><name>x</name><value><i4>1</i4></value></member>";
  many += "</struct>";
  EXPECT_EQ(DecodeHelperRequest(many).identifier, CStr("kestreldisk"));
  // The markup, the selector and the leading slash take 150 bytes, so with limit - 200 letters the
  // whole message is 50 bytes short of the limit.
  const std::string longText =
      "<struct><member><name>selector</name><value>loadDaemonWithPath:completion:</value>"
      "</member><member><name>path</name><value>/" +
      std::string(limit - 200, 'p') + "</value></member></struct>";
  // The slash and limit - 200 letters make limit - 199, so a path cut anywhere on the way would
  // show here.
  EXPECT_EQ(DecodeHelperRequest(longText).path.Length(), limit - 199);
}

}  // namespace
