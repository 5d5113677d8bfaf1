/*
 * Pins the exact text of the three exception formatters: the multi-line report, the summary with
 * one line per exception and the single log line for a whole chain. Exceptions are either built by
 * hand or really thrown and rethrown; where a date is printed they get a fixed time, so that the
 * text can be compared. ScopedLocalTime sets zone and locale first, since the printed dates depend
 * on them.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/port/KDExceptionReport.h"
#include "tests/support/ScopedLocalTime.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// Follows the type word in each report; it contains the edition and version, so a change of either
// has to be made here too.
const char kHeader[] = " Details (Kestrel Disk Server Edition 3.23.0.0 Linux)\n------------------------\n";

TEST(FormatExceptionReport, DefaultConstructedException) {
  ScopedLocalTime zone("UTC", "de_DE");
  KDException e;
  e.exceptionTime = 0;
  EXPECT_EQ(Str(FormatExceptionReport(2, &e, "Something failed")), std::string("Error") + kHeader +
                                                                       "Something failed\n"
                                                                       "Exception Code:  (1)\n"
                                                                       "Time: 01.01.70, 00:00:00 (GMT+0)\n"
                                                                       "Error Location: :0 \n");
}

// Type 2 gives Error and 1 Warning; 0 and the unlisted 7 both fall to Informational. Without an
// exception only the header and, if given, the message remain.
TEST(FormatExceptionReport, TypeWordsAndNullArguments) {
  ScopedLocalTime zone("UTC", "de_DE");
  EXPECT_EQ(Str(FormatExceptionReport(1, nullptr, nullptr)), std::string("Warning") + kHeader);
  EXPECT_EQ(Str(FormatExceptionReport(0, nullptr, "m")), std::string("Informational") + kHeader + "m\n");
  EXPECT_EQ(Str(FormatExceptionReport(7, nullptr, nullptr)), std::string("Informational") + kHeader);
}

// Filled in at run time, so the expected locations follow the code when lines above it are added.
int g_throwLine, g_firstHandlerLine, g_secondHandlerLine;

void Thrower() {
  // The throw must stay on the very next line: the value is this line plus one, and a line put
  // between them makes the expected location wrong. The two handlers below depend on the same
  // rule.
  g_throwLine = __LINE__ + 1;
  KD_THROW(xFileNotFound, "missing %s", "a.txt");
}
void FirstHandler() {
  try {
    Thrower();
  } catch (KDException& e) {
    g_firstHandlerLine = __LINE__ + 1;
    KD_RETHROW(e);
  }
}
void SecondHandler() {
  try {
    FirstHandler();
  } catch (KDException& e) {
    g_secondHandlerLine = __LINE__ + 1;
    KD_RETHROW(e);
  }
}

TEST(FormatExceptionReport, RethrowLocationsInHandlerOrderWithoutFolders) {
  ScopedLocalTime zone("UTC", "de_DE");
  try {
    SecondHandler();
    FAIL() << "no exception";
  } catch (KDException& e) {
    // 31 days after the epoch, which prints as 01.02.70.
    e.exceptionTime = 86400 * 31;
    const std::string file = "KDExceptionReportTest.cpp";
    EXPECT_EQ(Str(FormatExceptionReport(1, &e, nullptr)), std::string("Warning") + kHeader +
                                                              "Exception Code: xFileNotFound (19)\n"
                                                              "Time: 01.02.70, 00:00:00 (GMT+0)\n"
                                                              "Detailed Message: missing a.txt\n"
                                                              "Error Location: " +
                                                              file + ":" + std::to_string(g_throwLine) + " \n" +
                                                              "   via " + file + ":" +
                                                              std::to_string(g_firstHandlerLine) + " \n" + "   via " +
                                                              file + ":" + std::to_string(g_secondHandlerLine) + " \n");
  }
}

TEST(FormatExceptionReport, HTTPDetailsAndInnerExceptions) {
  // The zone is five and a half hours ahead: the clock time shows the half hour, the offset in
  // brackets only the whole hours.
  ScopedLocalTime zone("Asia/Kolkata", "de_DE");
  KDException inner(xConnectFailed, "/src/net/Socket.cpp", 12, "Connect", "xConnectFailed");
  inner.exceptionTime = 0;
  KDException e(xHTTPBadResult, "/src/net/S3.cpp", 34, "Put", "xHTTPBadResult", &inner, "PUT failed");
  e.exceptionTime = 0;
  e.Inner()->exceptionTime = 0;
  e.resultCode = 403;
  // The token header keeps its name but its value is replaced in the report; the content type
  // passes unchanged.
  e.headers = "Content-Type: application/xml\r\nX-Storage-Token: SECRET";
  e.body = "<Error/>";
  e.serverCode = "AccessDenied";
  e.serverMessage = "Access Denied";
  EXPECT_EQ(Str(FormatExceptionReport(2, &e, nullptr)),
            std::string("Error") + kHeader +
                "Exception Code: xHTTPBadResult (9)\n"
                "Time: 01.01.70, 05:30:00 (GMT+5)\n"
                "Detailed Message: PUT failed\n"
                "Server Error Code: AccessDenied\nDetailed Server Message: Access Denied\n"
                "HTTP Result Code: 403\nHTTP Headers:\nContent-Type: application/xml\r\nX-Storage-Token: <redacted>\n"
                "HTTP Body:\n<Error/>\n"
                "Error Location: S3.cpp:34 Put\n"
                "-- Inner Exception: --\n"
                "Exception Code: xConnectFailed (4)\n"
                "Time: 01.01.70, 05:30:00 (GMT+5)\n"
                "Error Location: Socket.cpp:12 Connect\n");
}

TEST(FormatExceptionReport, NegativeOffsetHasNoPlusSign) {
  // Etc zones have the sign reversed: GMT+5 is five hours behind UTC, so midnight of January 2
  // prints as 19:00 on January 1.
  ScopedLocalTime zone("Etc/GMT+5", "de_DE");
  KDException e;
  e.exceptionTime = 86400;
  EXPECT_NE(Str(FormatExceptionReport(2, &e, nullptr)).find("Time: 01.01.70, 19:00:00 (GMT-5)\n"), std::string::npos);
}

TEST(FormatExceptionSummary, OneLinePerException) {
  KDException inner(xFileNotFound);
  KDException e(xFileOpenFailed, "f.cpp", 1, "", "xFileOpenFailed", &inner, "cannot open");
  e.Inner()->codeString = "xFileNotFound";
  EXPECT_EQ(Str(FormatExceptionSummary(e)), "xFileOpenFailed - cannot open\nxFileNotFound\n");
}

TEST(FormatExceptionLine, WholeChainOnOneLine) {
  ScopedLocalTime zone("UTC", "de_DE");
  KDException inner(xConnectFailed, "/a/Socket.cpp", 5, "Open", "xConnectFailed");
  inner.exceptionTime = 0;
  // A line feed in the message and a CR LF pair between headers each become one bar, so the entry
  // stays on one line.
  KDException e(xHTTPBadResult, "/a/b/S3.cpp", 9, "Get", "xHTTPBadResult", &inner, "two\nlines");
  e.exceptionTime = 0;
  e.Inner()->exceptionTime = 0;
  e.AddLocation("/x/Caller.cpp", 77, "Run");
  e.resultCode = 500;
  e.headers = "A: 1\r\nB: 2";
  e.body = "oops";
  EXPECT_EQ(Str(FormatExceptionLine(2, e, "S3", true)),
            "[ERROR]: [S3] [Code: xHTTPBadResult] [Time: Thu Jan  1 00:00:00 1970] [Message: two|lines] "
            "[HTTP Code: 500] [Headers: A: 1|B: 2] [Body: oops][Location: S3.cpp:9 Get|Caller.cpp:77 Run|]"
            "[ERROR]: [S3] [Code: xConnectFailed] [Time: Thu Jan  1 00:00:00 1970] [Location: Socket.cpp:5 Open|]");
  // With false as the last argument the location part is left out.
  EXPECT_EQ(Str(FormatExceptionLine(1, inner, nullptr, false)),
            "[WARNING]: [Code: xConnectFailed] [Time: Thu Jan  1 00:00:00 1970] ");
  e.serverCode = "SlowDown";
  e.serverMessage = "Reduce";
  EXPECT_NE(Str(FormatExceptionLine(0, e, nullptr, false)).find("[INFO]: [Code: xHTTPBadResult]"), std::string::npos);
  EXPECT_NE(Str(FormatExceptionLine(0, e, nullptr, false)).find("[Server Code: SlowDown] [Server Message: Reduce]"),
            std::string::npos);
}

}  // namespace
