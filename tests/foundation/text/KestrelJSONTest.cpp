// JSON text: string escaping and the member writer.
#include <gtest/gtest.h>

#include <string>

#include "foundation/text/KestrelJSON.h"

namespace {

TEST(KestrelJSON, StringEscapes) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text 123", "\"plain text 123\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"a\nb\rc\td\be\ff", "\"a\\nb\\rc\\td\\be\\ff\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"slash / stays", "\"slash / stays\""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are no UTF-8 become U+FFFD, each on its own.
      {"a\xff"
       "b\xc3",
       "\"a\\ufffdb\\ufffd\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong '/'
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(JSONString(c.text.c_str()).c_str(), c.json) << c.text;
  }
  // Null gives an empty JSON string and not the word null.
  EXPECT_STREQ(JSONString(nullptr).c_str(), "\"\"");
}

TEST(KestrelJSON, MemberWriter) {
  JSONMemberWriter inner;
  inner.String("error_code", "xHTTPBadResult").String("error_details", "HTTP \"500\"\n");
  JSONMemberWriter outer;
  // The writer sets the commas between members but no outer braces; Object adds braces around the
  // inner text. Names are escaped like values. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so rounding on the way would show.
  outer.Int("count", -3).Int("big", 9007199254740993LL).String("name\"", "v").Object("tag_result", inner.Text());
  EXPECT_STREQ(outer.Text().c_str(),
               "\"count\":-3,\"big\":9007199254740993,\"name\\\"\":\"v\","
               "\"tag_result\":{\"error_code\":\"xHTTPBadResult\",\"error_details\":\"HTTP \\\"500\\\"\\n\"}");
  EXPECT_STREQ(JSONMemberWriter().Text().c_str(), "");
}

}  // namespace
