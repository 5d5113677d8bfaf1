#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/xml/KXMLText.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/RecordingSyslog.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(XMLEncode, EscapesByTheAgreedRule) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text > more", "plain text > more"},
      {"a&b<c", "a&amp;b&lt;c"},
      {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
      {"l1\r\nl2", "l1&#xA;l2"},
      {"cr\ronly", "cr&#xD;only"},
      {"tab\there\nnl", "tab&#x9;here&#xA;nl"},
      {"\x01", "&#xFDD1;"},
      {"x\x1fy", "x&#xFDEF;y"},
      {"\x0b\x0c", "&#xFDDB;&#xFDDC;"},
      // Noncharacters U+FDD0..U+FDEF of the text itself: the escape U+FDD0, then themselves.
      {"photo\xef\xb7\x95.jpg", "photo&#xFDD0;&#xFDD5;.jpg"},
      {"\xef\xb7\x90\xef\xb7\xaf", "&#xFDD0;&#xFDD0;&#xFDD0;&#xFDEF;"},
      {"\xef\xb7\x8f\xef\xb7\xb0", "\xef\xb7\x8f\xef\xb7\xb0"},  // U+FDCF, U+FDF0: outside the range
      {"caf\xc3\xa9 &", "caf\xc3\xa9 &amp;"},
      {"&#x41;", "&amp;#x41;"},
      {"]]>", "]]&gt;"},  // "]]>" is not allowed in XML text
      {"]] > ]>]]]>>", "]] > ]>]]]&gt;>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(XMLEncode(c.text)), c.expected) << c.text;
    EXPECT_EQ(NeedsXMLEncode(c.text), std::string(c.text) != c.expected) << c.text;
  }
  EXPECT_EQ(Str(XMLEncode(static_cast<const char*>(nullptr))), "");
}

// Documents for other systems are plain XML: a noncharacter is itself, and a control
// byte, which XML 1.0 cannot carry, becomes a reference that a parser refuses rather
// than a different text.
TEST(XMLEncode, TheStandardFormWritesPlainXML) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"photo\xef\xb7\x95.jpg", "photo\xef\xb7\x95.jpg"},
      {"a\x01"
       "b\x0f"
       "c\x10"
       "d\x1f",
       "a&#x1;b&#xF;c&#x10;d&#x1F;"},
      {"<&>\t\r\n", "&lt;&amp;>&#x9;&#xA;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(XMLEncode(c.text, XMLTextForm::kStandard)), c.expected) << c.text;
    EXPECT_EQ(NeedsXMLEncode(c.text, XMLTextForm::kStandard), std::string(c.text) != c.expected) << c.text;
  }
}

TEST(XMLEncode, TextNeedingNothingIsSharedNotCopied) {
  CStr text("nothing to escape here");
  CStr encoded = XMLEncode(text);
  EXPECT_EQ(encoded.Rep(), text.Rep());
  CStr unescaped = XMLUnescapeControlChars(text);
  EXPECT_EQ(unescaped.Rep(), text.Rep());
}

// Collects the text of the one element of a small document, as a parser does.
std::string ParseElementText(const std::string& document) {
  std::string text;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &text);
  XML_SetCharacterDataHandler(
      parser, [](void* data, const XML_Char* s, int n) { static_cast<std::string*>(data)->append(s, size_t(n)); });
  const bool ok = XML_Parse(parser, document.data(), int(document.size()), 1) == XML_STATUS_OK;
  EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(parser)) << " in " << document;
  XML_ParserFree(parser);
  return text;
}

// Every control byte and every noncharacter U+FDD0..U+FDEF, alone and next to each
// other, and a few texts that look like escapes.
std::string EveryReservedCharacter() {
  std::string s =
      "a\x01"
      "b\x1f"
      "c &#x41; \x0b d\te\nf & <g> 'h' \"i\" caf\xc3\xa9 &#xFDD1; ";
  for (int b = 1; b < 32; b++)
    if (b != '\t' && b != '\n' && b != '\r') s += char(b);
  for (int low = 0x90; low <= 0xAF; low++) s += std::string("\xef\xb7") + char(low) + "|";
  for (int low = 0x90; low <= 0xAF; low++) s += std::string("\xef\xb7") + char(low);
  s += "\x01\xef\xb7\x91\xef\xb7\x90\x01\xef\xb7\x90";  // byte 1 beside U+FDD1, U+FDD0 at the end
  return s;
}

TEST(XMLEncode, EveryTextRoundTripsThroughExpatAndLiteralReferencesSurvive) {
  const std::string original = EveryReservedCharacter();
  const CStr encoded = XMLEncode(original.c_str());
  const std::string parsed = ParseElementText("<v>" + Str(encoded) + "</v>");
  EXPECT_EQ(Str(XMLUnescapeControlChars(parsed.c_str())), original);
  // The same holds inside an attribute value.
  std::string attribute;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &attribute);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char*, const XML_Char** atts) {
    if (atts[0]) *static_cast<std::string*>(data) = atts[1];
  });
  const std::string doc = "<v a=\"" + Str(encoded) + "\"/>";
  ASSERT_EQ(XML_Parse(parser, doc.data(), int(doc.size()), 1), XML_STATUS_OK);
  XML_ParserFree(parser);
  EXPECT_EQ(Str(XMLUnescapeControlChars(attribute.c_str())), original);
}

TEST(XMLUnescapeControlChars, ReadsTheEscapesAndNothingElse) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"\xef\xb7\x91x\xef\xb7\xaf", "\x01x\x1f"},
      {"\xef\xb7\x90\xef\xb7\x95", "\xef\xb7\x95"},  // the escape before a noncharacter
      {"\xef\xb7\x90\xef\xb7\x90\xef\xb7\x91", "\xef\xb7\x90\x01"},
      // U+FDD0 before anything else, U+FDF0, other text with 0xEF: as they are.
      {"\xef\xb7\x90x\xef\xb7\xb0\xef\xbf\xbd\xef\xb7\x90", "\xef\xb7\x90x\xef\xb7\xb0\xef\xbf\xbd\xef\xb7\x90"},
      {"&amp;#x41; &#x1;", "&amp;#x41; &#x1;"},
      {"cut \xef\xb7", "cut \xef\xb7"},
      {"cut \xef\xb7\x90\xef\xb7", "cut \xef\xb7\x90\xef\xb7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(XMLUnescapeControlChars(c.text)), c.expected) << c.text;
    std::string inPlace = c.text;
    inPlace.resize(XMLUnescapeControlCharsInPlace(inPlace.data(), inPlace.size()));
    EXPECT_EQ(inPlace, c.expected) << c.text;
  }
  EXPECT_EQ(Str(XMLUnescapeControlChars(static_cast<const char*>(nullptr))), "");
}

class XMLEncodeInvalid : public RecordingLogTest {};

TEST_F(XMLEncodeInvalid, ConvertsFromTheSystemEncodingAndWarnsOnceAtLevelThree) {
  SetDebugLevel(3);
  EXPECT_EQ(Str(XMLEncode("caf\xe9 & co")), "caf\xc3\xa9 &amp; co");
  auto reports = events_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, kReportWarning);
  EXPECT_EQ(reports[0].code, xInvalidUTF8);
  EXPECT_EQ(reports[0].message, "String encoding corrected in XMLEncode");
  ASSERT_EQ(syslog_.Messages().size(), 1u);
  EXPECT_EQ(syslog_.Messages()[0], "xInvalidUTF8 - Invalid UTF8 string: caf\xc3\xa9 & co\n");

  SetDebugLevel(2);
  EXPECT_EQ(Str(XMLEncode("\xff")), "\xc3\xbf");
  EXPECT_EQ(events_.Reports().size(), 1u);
}

}  // namespace
