#include "tests/support/ExceptionChecks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

}  // namespace

KDException SampleException() {
  KDException inner = KD_EXCEPTION(xConnectFailed, "inner <cause> & \"quoted\"");
  inner.AddLocation("inner <handler>.cpp", 17, "Reach&Retry");
  inner.exceptionActivityID = -3;
  // Fixed, so two samples made a second apart are still the same.
  inner.exceptionTime = 4999999000LL;

  KDHTTPReply reply;
  reply.status = 503;
  reply.headers = "Content-Type: text/xml\nX-Note: \"a\" & <b>";
  reply.body = "<Error><Code>SlowDown</Code></Error> & more";
  KDException e(xHTTPBadResult, "outer.cpp", 41, "Send<T>", "xHTTPBadResult", "status <503> & \"busy\"", reply);
  e.serverCode = "SlowDown";
  e.serverMessage = "Please <reduce> & \"retry\"";
  e.serverTime = "2026-12-14T16:00:00Z";
  e.exceptionActivityID = 4711;
  e.exceptionTime = 5000000000LL;
  e.SetInner(&inner);
  e.AddLocation("first.cpp", 1, "First");
  e.AddLocation("second&.cpp", 2, "Second\"");
  e.AddLocation("third<.cpp", 3, "Third>");
  return e;
}

void ExpectSameException(const KDException& a, const KDException& b) {
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(Str(a.codeString), Str(b.codeString));
  EXPECT_EQ(Str(a.errorDetails), Str(b.errorDetails));
  EXPECT_EQ(a.exceptionActivityID, b.exceptionActivityID);
  EXPECT_EQ(a.exceptionTime, b.exceptionTime);
  EXPECT_EQ(a.resultCode, b.resultCode);
  EXPECT_EQ(Str(a.headers), Str(b.headers));
  EXPECT_EQ(Str(a.body), Str(b.body));
  EXPECT_EQ(Str(a.serverCode), Str(b.serverCode));
  EXPECT_EQ(Str(a.serverMessage), Str(b.serverMessage));
  EXPECT_EQ(Str(a.serverTime), Str(b.serverTime));
  ASSERT_EQ(a.LocationCount(), b.LocationCount());
  for (const ExceptionLocation *x = &a.Location(), *y = &b.Location(); x && y; x = x->next, y = y->next) {
    EXPECT_EQ(Str(x->file), Str(y->file));
    EXPECT_EQ(x->line, y->line);
    EXPECT_EQ(Str(x->function), Str(y->function));
  }
  ASSERT_EQ(a.Inner() == nullptr, b.Inner() == nullptr);
  if (a.Inner()) ExpectSameException(*a.Inner(), *b.Inner());
}
