// The texts of the monitor's error dialogs without windows: fixed sentences of link
// failures, the detail line, titles, the report and the start-up dialog's buttons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/defs.h>

#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "monitor/ui/ErrorTexts.h"
#include "net/http/KestrelHosts.h"

namespace {

using ::testing::HasSubstr;

// Checks the wording of error dialogs by comparing the strings that the text functions return.
// Make builds most of the exceptions used here: a fixed place, no inner error, and the server's
// code and message assigned after construction. The cases hand these to the functions for the
// sentence, detail line, report and address, mostly from tables whose rows name themselves when
// they fail. The cases don't depend on each other, but the last one changes process-wide host
// settings and has to reset them.
KDException Make(int code, const char* id, const char* message, const char* serverCode = "",
                 const char* serverMessage = "") {
  // The typed null stands for "no inner error"; the report case passes the address of a real one
  // in the same position.
  KDException e(code, "here.cpp", 1, "", id, static_cast<const KDException*>(nullptr), message);
  e.serverCode = serverCode;
  e.serverMessage = serverMessage;
  return e;
}

// Three link failures have a fixed sentence that wins over the caller's. The xAssertFailed row is
// the counterpart: any other sentence than the caller's would show that the replacement reaches
// too far.
TEST(ErrorTexts, LinkFailuresReplaceTheCallersSentence) {
  const struct {
    int code;
    const char* id;
    const char* expected;
  } cases[] = {
      {xServiceTransport, "xServiceTransport",
       "Kestrel Disk Server Edition is unable to communicate with the service.  Please ensure that the service is "
       "running."},
      {xBadObjectHandle, "xBadObjectHandle",
       "Another client has connected to the Kestrel Disk Server Edition Service."},
      {xGatewayTransport, "xGatewayTransport",
       "Kestrel Disk Server Edition is unable to communicate with the remote service."},
      {xAssertFailed, "xAssertFailed", "Could not start the backup."},
  };
  for (const auto& c : cases) {
    // "socket closed" occurs in no expected sentence, so the exception's own message can't slip
    // into the main line unnoticed.
    const KDException e = Make(c.code, c.id, "socket closed");
    EXPECT_STREQ(ErrorDialogMessage(e, "Could not start the backup.").c_str(), c.expected) << c.id;
  }
  // The detail of a link failure gives its message; the identifier is in the report.
  EXPECT_STREQ(ErrorDialogDetail(Make(xServiceTransport, "xServiceTransport", "socket closed"), "caller").c_str(),
               "socket closed");
}

// The order of choice is the exception's message, then the caller's detail, then an empty text. A
// server message is added after a line break, while a server code such as "Busy" with an empty
// message adds nothing.
TEST(ErrorTexts, DetailLine) {
  const struct {
    const char* name;
    KDException e;
    const char* detail;  // the caller's, may be null
    const char* expected;
  } cases[] = {
      {"message ignores the caller's detail", Make(xAssertFailed, "xAssertFailed", "x > 0"), "caller's detail",
       "x > 0"},
      {"the server's message on a second line, codes left to the report",
       Make(xAssertFailed, "xHTTPBadResult", "Bad request", "NoSuchBucket", "The bucket does not exist"), nullptr,
       "Bad request\nThe bucket does not exist"},
      {"server code alone stays in the report", Make(xAssertFailed, "xHTTPBadResult", "Bad request", "Busy", ""),
       nullptr, "Bad request"},
      {"no message: the caller's detail", Make(xAssertFailed, "xAssertFailed", ""), "caller's detail",
       "caller's detail"},
      {"no message, no caller's detail: nothing, not a bare identifier", Make(xAssertFailed, "xAssertFailed", ""),
       nullptr, ""},
      {"nothing at all", Make(xAssertFailed, "", ""), nullptr, ""},
      {"consistency check: the message alone", Make(xConsistencyCheck, "xConsistencyCheck", "3 files, 2 blocks", "C"),
       "caller", "3 files, 2 blocks"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ErrorDialogDetail(c.e, c.detail).c_str(), c.expected) << c.name;
}

// Severities 0 to 2 each have a title. The values just outside that range, 3 and -1, give an empty
// title instead of falling back to one of the three.
TEST(ErrorTexts, TitleBySeverity) {
  const std::vector<std::pair<int, const char*>> cases{{0, "Kestrel Disk Server Edition Info"},
                                                       {1, "Kestrel Disk Server Edition Warning"},
                                                       {2, "Kestrel Disk Server Edition Error"},
                                                       {3, ""},
                                                       {-1, ""}};
  for (const auto& [severity, title] : cases) EXPECT_STREQ(ErrorDialogTitle(severity).c_str(), title) << severity;
}

TEST(ErrorTexts, ReportCarriesServerLineAndInnerErrors) {
  KDException inner = Make(xServiceTransport, "xServiceTransport", "connection reset");
  KDException outer(xAssertFailed, "outer.cpp", 7, "", "xGatewayTransport", &inner, "relay gone");
  // From here the code agrees with the identifier given to the constructor, as in the rows of the
  // link failure table.
  outer.code = xGatewayTransport;
  // Each caller's text meets a competing one. "Could not list" gives way to the gateway sentence,
  // and the caller's detail gives way to "relay gone" in the detail line but must still turn up in
  // the report.
  const ErrorDialogTexts texts = MakeErrorDialogTexts(kSeverityWarning, outer, "Could not list", "the caller's detail");
  EXPECT_STREQ(texts.title.c_str(), "Kestrel Disk Server Edition Warning");
  EXPECT_STREQ(texts.message.c_str(), "Kestrel Disk Server Edition is unable to communicate with the remote service.");
  EXPECT_STREQ(texts.detail.c_str(), "relay gone");
  EXPECT_THAT(std::string(texts.report.c_str()), HasSubstr("xGatewayTransport")) << "the code is kept in the details";
  const std::string report = texts.report.c_str();
  EXPECT_THAT(report, HasSubstr("Warning Details"));
  EXPECT_THAT(report, HasSubstr("the caller's detail"));
  EXPECT_THAT(report, HasSubstr("Detailed Message: relay gone"));
  EXPECT_THAT(report, HasSubstr("-- Inner Exception: --"));
  // This message belongs to the inner exception alone, so finding it shows that the report goes on
  // into the inner error and doesn't stop at its heading.
  EXPECT_THAT(report, HasSubstr("Detailed Message: connection reset"));
  // The details box shows the message, a blank line, the report.
  EXPECT_STREQ(ErrorDetailsText("Sentence.", "Report").c_str(), "Sentence.\n\nReport");
}

// The exit button is there for every pair of flags and comes last; retry, when present, comes
// before restart.
TEST(ErrorTexts, StartupDialogButtonsByFlags) {
  const struct {
    bool retry;
    bool restart;
    std::vector<std::pair<int, std::string>> buttons;
  } cases[] = {
      {false, false, {{wxID_CANCEL, "E&xit"}}},
      {true, false, {{wxID_RETRY, "&Retry"}, {wxID_CANCEL, "E&xit"}}},
      {false, true, {{wxID_OK, "Restart First Time &Setup"}, {wxID_CANCEL, "E&xit"}}},
      {true, true, {{wxID_RETRY, "&Retry"}, {wxID_OK, "Restart First Time &Setup"}, {wxID_CANCEL, "E&xit"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::string>> got;
    // Pairs can be compared and printed by the test library. Comparing whole vectors also checks
    // the order and that no extra button appears.
    for (const StartupDialogButton& b : StartupDialogButtons(c.retry, c.restart)) got.emplace_back(b.id, b.label);
    EXPECT_EQ(got, c.buttons) << "retry " << c.retry << " restart " << c.restart;
  }
}

TEST(ErrorTexts, MoreInformationAddressUsesServerCodeElseIdentifier) {
  KestrelHostSettings hosts = KestrelHosts::Get();
  // Only the host is changed on a copy of the current settings, so the other hosts keep their
  // values when the copy is set.
  hosts.webServicesHost = "127.0.0.1:8443";
  KestrelHosts::Set(hosts);
  EXPECT_THAT(MoreInformationURL(Make(xAssertFailed, "xHTTPBadResult", "m", "Access Denied")).c_str(),
              ::testing::StartsWith("https://127.0.0.1:8443/"));
  // The server code wins over the identifier and is encoded for a query, its space becoming a plus
  // sign.
  EXPECT_THAT(MoreInformationURL(Make(xAssertFailed, "xHTTPBadResult", "m", "Access Denied")).c_str(),
              ::testing::EndsWith("?urlindex=Access+Denied"));
  EXPECT_THAT(MoreInformationURL(Make(xAssertFailed, "xHTTPBadResult", "m")).c_str(),
              ::testing::EndsWith("?urlindex=xHTTPBadResult"));
  // The checks above are not fatal, so this line is reached even when one fails and later tests
  // don't see the local host.
  KestrelHosts::Reset();
}

}  // namespace
