/*
 * Pins down which parts of a text RedactSecrets replaces with a fixed marker and which it must
 * leave byte for byte. One table pairs inputs with expected outputs for header lines, query
 * parameters and XML attributes, and sets near misses beside the real matches. A second test
 * checks that text with nothing to hide comes back on the same storage instead of as a copy.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/text/KestrelRedact.h"

namespace {

// The rows also show where a value ends: a header's at the line break, a parameter's at '&' or a
// blank, an attribute's at its own closing quote. A name has to match whole, so 'monkey',
// 'keyhash' and 'NotAuthorization' stay. A plain 'key' or 'ticket' is hidden only inside a query,
// not at the start of a text or in SQL. The row that is already redacted shows that a second pass
// changes nothing.
TEST(RedactSecrets, HidesCredentialValuesOnly) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Authorization: AWS AKID:sig==\r\nHost: h", "Authorization: <redacted>\r\nHost: h"},
      {"authorization:Basic abc", "authorization:<redacted>"},
      {"Proxy-Authorization: Basic x\nX-Auth-Key: k\nX-Auth-Token: t\nX-Storage-Token: s\nX-Login-Ticket: l",
       "Proxy-Authorization: <redacted>\nX-Auth-Key: <redacted>\nX-Auth-Token: <redacted>\n"
       "X-Storage-Token: <redacted>\nX-Login-Ticket: <redacted>"},
      {"GET /sign?loginticket=abc123&bucket=b HTTP/1.1", "GET /sign?loginticket=<redacted>&bucket=b HTTP/1.1"},
      {"url=https://h/p?LoginTicket=XYZ", "url=https://h/p?LoginTicket=<redacted>"},
      {"user=a&password=hunter2 next", "user=a&password=<redacted> next"},
      {"Authorization: <redacted>", "Authorization: <redacted>"},
      // XML attributes, as a found disk's record carries its keys.
      {"<foundBucketInfo accessKey='AK' secretKey='s e&apos;c' password=\"p w\" access='3' />",
       "<foundBucketInfo accessKey='AK' secretKey='<redacted>' password=\"<redacted>\" access='3' />"},
      {"secretkey=abc&x=1", "secretkey=<redacted>&x=1"},
      // Every credential key of the account service's queries.
      {"/manageacctpwd.ashx?request=put&userid=5&pwd=new%20pw&mode=validate",
       "/manageacctpwd.ashx?request=put&userid=5&pwd=<redacted>&mode=validate"},
      {"?nickname=n&accesskey=AKID&secretkey=S", "?nickname=n&accesskey=AKID&secretkey=<redacted>"},
      {"?personalaws=1&getsecretkey=k%2b", "?personalaws=1&getsecretkey=<redacted>"},
      {"&machineid=m&keyhash=0123abcd&productid=14", "&machineid=m&keyhash=0123abcd&productid=14"},
      {"?action=getsharedetails&key=SK&filename=f&digest=D",
       "?action=getsharedetails&key=<redacted>&filename=f&digest=<redacted>"},
      // The relay's long poll carries the login ticket.
      {"OUT: GET /gateway/receive?ticket=T%2B1&token=0a1b HTTP/1.1",
       "OUT: GET /gateway/receive?ticket=<redacted>&token=0a1b HTTP/1.1"},
      {"a ticket=x or loginticket_id=y", "a ticket=x or loginticket_id=y"},
      {"monkey=1&x-amz-meta-key=2&hostname=h&username=u", "monkey=1&x-amz-meta-key=2&hostname=h&username=u"},
      {"select v from keyvalues where key='gcoffset' and digest=1",
       "select v from keyvalues where key='gcoffset' and digest=1"},
      {"key=k&x=1", "key=k&x=1"},
      {"Content-Type: text/xml\nX-Amz-Date: now", "Content-Type: text/xml\nX-Amz-Date: now"},
      {"NotAuthorization: value", "NotAuthorization: value"},
      {"the authorization failed", "the authorization failed"},
      {"", ""},
  };
  // The input is printed on failure because all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(std::string(RedactSecrets(CStr(c.text)).View()), c.expected) << c.text;
}

// Compares Rep() and not the characters, so an equal but newly built string would fail.
TEST(RedactSecrets, TextWithoutSecretsIsShared) {
  CStr text("nothing secret here");
  EXPECT_EQ(RedactSecrets(text).Rep(), text.Rep());
}

}  // namespace
