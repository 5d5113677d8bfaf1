/*
 * Checks the XML-RPC value layer in both directions: values written as XML text, XML text read
 * back into values, and the struct members and records built on top of them. Writing tests build a
 * KXRValue and compare its text, reading tests push literal XML through Parsed or ValueOf, and
 * RoundTrip joins the two paths. Refusals arrive as a KDException caught by CatchKD, whose code,
 * and in places its details, are compared. The tests share helpers but no state, so they can run
 * in whatever order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xmlrpc/KXRSerializable.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "tests/support/CatchKD.h"

namespace {

// Copies the characters, so the result outlives the CStr; several callers pass a temporary that is
// gone at the end of the statement.
std::string Str(const CStr& s) { return std::string(s.View()); }

// Yields the inner form without the <value> around it, which is why RoundTrip adds that element
// before parsing.
std::string Serialized(const KXRValue& v) {
  CStr out;
  v.Serialize(out);
  return Str(out);
}

// Parses a text of the link and answers its root; the document lives as long as the holder.
struct Parsed {
  KXMLDocument document;
  explicit Parsed(const std::string& xml) {
    document.SetTextForm(XMLTextForm::kSystem);
    // A constructor cannot hold ASSERT_EQ, which returns from the function, so a failed parse is
    // reported with its XML and the test goes on.
    EXPECT_EQ(document.Parse(xml.c_str(), true), 1) << xml;
  }
  const KXMLElement* Root() const { return document.Root(); }
};

// The document is destroyed on return, so the value handed back must stand on its own, without
// pointers into the elements it was read from.
std::unique_ptr<KXRValue> ValueOf(const std::string& xml) {
  Parsed p(xml);
  return KXRValue::FromXML(p.Root());
}

// The value written inside a <value> element, parsed back.
std::unique_ptr<KXRValue> RoundTrip(const KXRValue& v) { return ValueOf("<value>" + Serialized(v) + "</value>"); }

// ---- writing ----

TEST(KXRValueWrite, EachKindHasItsForm) {
  // An int value is retagged by hand to reach kind 3; its number then comes from longValue and not
  // from the constructor argument.
  KXRValue longKind(0);
  longKind.kind = KXRValue::kLong;
  longKind.longValue = 12;
  KestrelStringArray strings;
  strings.Add("a");
  strings.Add("b");

  struct Case {
    const KXRValue* value;
    // Held as plain numbers and not as enum names, so that renumbering the kinds fails here.
    int kind;
    const char* form;
  };
  // The C++ type of the argument picks the kind: -7 is an int and gives 2, while -1LL gives 4
  // although it would fit an int.
  const KXRValue t(true), f(false), i(-7), minusOne(-1LL), big(LLONG_MIN), d(1.5), s("a<b&c\"'>"), empty("");
  // The new struct and the new array are handed over as raw pointers; the test keeps none and
  // deletes none.
  const KXRValue st(new KXRStruct), arr(new KXRValueArray), fromStrings(strings), prefixed("_i8:12&");
  // Both 64-bit kinds travel as a <string> with a prefix, _li: for kind 3 and _i8: for kind 4.
  // Doubles get six decimals, so 1.5 becomes 1.500000. In strings &, <, and both quotes are
  // escaped, but > is written as it is.
  const Case cases[] = {
      {&t, 1, "<boolean>1</boolean>"},
      {&f, 1, "<boolean>0</boolean>"},
      {&i, 2, "<int>-7</int>"},
      {&longKind, 3, "<string>_li:12</string>"},
      {&minusOne, 4, "<string>_i8:-1</string>"},
      {&big, 4, "<string>_i8:-9223372036854775808</string>"},
      {&d, 5, "<double>1.500000</double>"},
      {&s, 6, "<string>a&lt;b&amp;c&quot;&apos;></string>"},
      {&empty, 6, "<string></string>"},
      {&prefixed, 6, "_i8:12&amp;"},  // untyped: a <string> would read as an int64
      {&st, 7, "<struct></struct>"},
      {&arr, 8, "<array><data></data></array>"},
      {&fromStrings, 8,
       "<array><data><value><string>a</string></value><value><string>b</string></value></data></array>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value->kind, c.kind) << c.form;
    EXPECT_EQ(Serialized(*c.value), c.form);
  }

  // The kinds above run from 1 to 8, so 9 has no form; the writer must throw and not put out an
  // empty or half-written value.
  KXRValue bad(0);
  bad.kind = 9;
  EXPECT_EQ(CatchKD([&] { Serialized(bad); }).code, xNotSupported);
}

TEST(KXRValueWrite, StructMembersFollowTheNameHashBuckets) {
  // Buckets (one-at-a-time hash modulo 10): beta, delta, epsilon 0; theta 2; gamma 6;
  // alpha, zeta, eta, iota, kappa 8. Insertion order holds within a bucket.
  KXRStruct st;
  // The names go in by Greek alphabet, so that bucket order and insertion order differ: alpha is
  // added first but written sixth, and beta is added second but written first.
  for (const char* name : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"})
    st.AddBool(name, true);
  CStr out;
  st.Serialize(out);
  std::string expected = "<struct>";
  // The order is part of the expected text: another hash or bucket count fails here even though
  // the struct would hold the same members.
  for (const char* name : {"beta", "delta", "epsilon", "theta", "gamma", "alpha", "zeta", "eta", "iota", "kappa"})
    expected += std::string("<member><name>") + name + "</name><value><boolean>1</boolean></value></member>";
  EXPECT_EQ(Str(out), expected + "</struct>");
  EXPECT_EQ(st.Count(), 10);
}

// The writers append to one text without separators, so the expected string is simply their
// outputs joined in call order.
TEST(KXRValueWrite, MemberWritersAppendTheInlineForms) {
  CStr out;
  KXRWriteIntMember(out, "n", -3);
  KXRWriteBoolMember(out, "b", true);
  // 5000000000 does not fit 32 bits; the member takes the same prefixed string form that a
  // KXRValue of kind 4 writes.
  KXRWriteInt64Member(out, "big", 5000000000LL);
  KXRWriteStringMember(out, "s", "x&y");
  // The cast gives the null pointer its type. A null text keeps the member and writes an empty
  // string.
  KXRWriteStringMember(out, "none", static_cast<const char*>(nullptr));
  KXRWriteStringValue(out, "w", true);
  EXPECT_EQ(Str(out),
            "<member><name>n</name><value><int>-3</int></value></member>"
            "<member><name>b</name><value><boolean>1</boolean></value></member>"
            "<member><name>big</name><value><string>_i8:5000000000</string></value></member>"
            "<member><name>s</name><value><string>x&amp;y</string></value></member>"
            "<member><name>none</name><value><string></string></value></member>"
            "<value><string>w</string></value>");
}

// ---- reading ----

TEST(KXRValueRead, FromXMLTellsTheKindsApart) {
  struct Case {
    const char* xml;
    int kind;
    const char* form;  // written back
  };
  // A <string> becomes an int64 only when it starts with the full prefix: _i8 without its colon
  // and _I8: in capitals stay strings. Element names do match in capitals, as <INT> shows. Some
  // forms change on the way back: _li:12 is read as kind 4 and returns as _i8:12, and boolean 2
  // returns as 1. 4294967297 is 4294967296 + 1, which leaves 1. A root that is not itself a
  // <value>, such as <param>, is searched for one.
  const Case cases[] = {
      {"<value><string>_i8:5000000000</string></value>", 4, "<string>_i8:5000000000</string>"},
      {"<value><string>_li:12</string></value>", 4, "<string>_i8:12</string>"},
      {"<value><string>_i8</string></value>", 6, "<string>_i8</string>"},
      {"<value><string>_I8:1</string></value>", 6, "<string>_I8:1</string>"},
      {"<value>plain</value>", 6, "<string>plain</string>"},
      {"<value></value>", 6, "<string></string>"},
      {"<value><boolean>2</boolean></value>", 1, "<boolean>1</boolean>"},
      {"<value><boolean>0</boolean></value>", 1, "<boolean>0</boolean>"},
      {"<value><i4>7</i4></value>", 2, "<int>7</int>"},
      {"<value><INT> -8</INT></value>", 2, "<int>-8</int>"},
      {"<value><int>4294967297</int></value>", 2, "<int>1</int>"},   // truncated to 32 bits
      {"<value><int>1</int><i4>2</i4></value>", 2, "<int>2</int>"},  // i4 first
      {"<param><value><int>3</int></value></param>", 2, "<int>3</int>"},
      {"<value><struct><member><name>a</name><value><int>1</int></value></member></struct></value>", 7,
       "<struct><member><name>a</name><value><int>1</int></value></member></struct>"},
      {"<value><array><data><value>x</value><value><i4>1</i4></value></data></array></value>", 8,
       "<array><data><value><string>x</string></value><value><int>1</int></value></data></array>"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KXRValue> v = ValueOf(c.xml);
    EXPECT_EQ(v->kind, c.kind) << c.xml;
    EXPECT_EQ(Serialized(*v), c.form) << c.xml;
  }
  // Both ends of the range must be read exactly. The lower end is the harder one: its digits
  // without the sign are one more than LLONG_MAX, so reading them first and negating afterwards
  // would overflow.
  EXPECT_EQ(ValueOf("<value><string>_i8:-9223372036854775808</string></value>")->int64Value, LLONG_MIN);
  EXPECT_EQ(ValueOf("<value><string>_i8:9223372036854775807</string></value>")->int64Value, LLONG_MAX);
}

TEST(KXRValueRead, FromXMLRefusesWhatItCannotRead) {
  struct Case {
    const char* xml;
    int code;
  };
  // Two codes are kept apart: xNotSupported for a type element that is not read, and
  // xXMLParseFailed for a known element that lacks a required part, here an array's <data> or a
  // member's <name> or <value>.
  const Case cases[] = {
      {"<value><double>1.5</double></value>", xNotSupported},
      {"<value><nil/></value>", xNotSupported},
      {"<value><base64>AA==</base64></value>", xNotSupported},
      {"<value><array></array></value>", xXMLParseFailed},
      {"<value><struct><member><value>1</value></member></struct></value>", xXMLParseFailed},
      {"<value><struct><member><name>a</name></member></struct></value>", xXMLParseFailed},
  };
  for (const Case& c : cases) {
    Parsed p(c.xml);
    EXPECT_EQ(CatchKD([&] { KXRValue::FromXML(p.Root()); }).code, c.code) << c.xml;
  }
  // FromXML refuses a double even though Serialize writes one, so a caller that expects a double
  // has to ask for it with ParseDouble.
  Parsed d("<value><double>1.5</double></value>");
  EXPECT_EQ(KXRValue::ParseDouble(d.Root()), 1.5);
}

// Each turn adds one array around the text, so levels counts arrays and not the innermost string:
// Nested(1) is one array holding x. Every turn copies the whole text, which is fine for small
// depths only.
std::string Nested(int levels) {
  std::string xml = "<value>x</value>";
  for (int i = 0; i < levels; i++) xml = "<value><array><data>" + xml + "</data></array></value>";
  return xml;
}

TEST(KXRValueRead, NestingIsCappedInsteadOfExhaustingTheStack) {
  // The limit is inclusive: kMaxDepth arrays around a string are still read, and one more is
  // refused below.
  EXPECT_EQ(ValueOf(Nested(KXRValue::kMaxDepth))->kind, KXRValue::kArray);
  // One level too many tests the boundary; 200000 also requires the document parser to get through
  // such depth, since Parsed expects its parse to succeed. The text is built by appending because
  // wrapping it as Nested does would copy it at each level.
  for (int levels : {KXRValue::kMaxDepth + 1, 200000}) {
    std::string xml;
    for (int i = 0; i < levels; i++) xml += "<value><struct><member><name>m</name>";
    xml += "<value>x</value>";
    for (int i = 0; i < levels; i++) xml += "</member></struct></value>";
    Parsed p(xml);
    const KDException e = CatchKD([&] { KXRValue::FromXML(p.Root()); });
    EXPECT_EQ(e.code, xXMLParseFailed) << levels;
    // The limit appears as a number in this message, so a change of kMaxDepth has to be followed
    // here.
    EXPECT_EQ(Str(e.errorDetails), "XML-RPC value nested deeper than 64 levels");
  }
  // The loop above nests structs; this nests arrays, which must count against the same limit.
  Parsed p(Nested(KXRValue::kMaxDepth + 1));
  EXPECT_EQ(CatchKD([&] { KXRValue::FromXML(p.Root()); }).code, xXMLParseFailed);
}

TEST(KXRValueRead, TypedReadersFindTheirChildOrSayWhatIsMissing) {
  // Each lettered element wraps a <value>, and the Parse readers are given the wrapper. They also
  // accept the <value> itself, as the ParseDouble check on a root element shows.
  Parsed p(
      "<params><a><value><boolean>3</boolean></value></a><b><value><int>5</int></value></b>"
      "<c><value><string>_i8:-2</string></value></c><d><value><double>-0.25</double></value></d>"
      "<e><value>own</value></e><f><value><string>s</string></value></f></params>");
  auto child = [&](const char* name) { return p.Root()->FindChild(name); };
  EXPECT_TRUE(KXRValue::ParseBool(child("a")));
  EXPECT_EQ(KXRValue::ParseInt(child("b")), 5);
  EXPECT_EQ(KXRValue::ParseInt64(child("c")), -2);
  EXPECT_EQ(KXRValue::ParseDouble(child("d")), -0.25);
  EXPECT_EQ(Str(KXRValue::ParseString(child("e"))), "own");
  EXPECT_EQ(Str(KXRValue::ParseString(child("f"))), "s");

  struct Case {
    const char* what;
    std::function<void()> read;
    const char* message;
  };
  // Each reader is aimed at a neighbour of another type. For int64 that is the plain string s:
  // without the prefix it counts as a missing int64, not as a malformed one. The code is the same
  // for all four, so the message tells them apart.
  const Case cases[] = {
      {"bool", [&] { KXRValue::ParseBool(child("b")); }, "Expected bool value not found"},
      {"int", [&] { KXRValue::ParseInt(child("c")); }, "Expected int/i4 value not found"},
      {"int64", [&] { KXRValue::ParseInt64(child("f")); }, "Expected int64 value not found"},
      {"double", [&] { KXRValue::ParseDouble(child("a")); }, "Expected double value not found"},
  };
  for (const Case& c : cases) {
    const KDException e = CatchKD(c.read);
    EXPECT_EQ(e.code, xXMLParseFailed) << c.what;
    EXPECT_EQ(Str(e.errorDetails), c.message);
  }
}

TEST(KXRValueRead, RecordReadersCheckTheElementAndItsType) {
  // Unlike the Parse readers' input, the typed element sits directly in the named one, with no
  // <value> between: the KXRRead functions take the element that plays the part of <value>.
  Parsed p(
      "<v><b><boolean>1</boolean></b><i><i4>9</i4></i><l><string>_i8:7</string></l><s><string>t</string></s>"
      "<short><string>_i8</string></short><d><double>2.5</double></d>"
      "<arr><array><data><value>1</value></data></array></arr></v>");
  auto child = [&](const char* name) { return p.Root()->FindChild(name); };
  EXPECT_TRUE(KXRReadBool(child("b")));
  EXPECT_EQ(KXRReadInt(child("i")), 9);
  EXPECT_EQ(KXRReadInt64(child("l")), 7);
  EXPECT_EQ(KXRReadDouble(child("d")), 2.5);
  CStr s;
  KXRReadString(child("s"), s);
  EXPECT_EQ(Str(s), "t");
  // The same CStr is used again and must hold just the new text, so the reader replaces and does
  // not append. The prefix is not interpreted here: _i8:own stays text.
  Parsed untyped("<value>_i8:own</value>");
  KXRReadString(untyped.Root(), s);
  EXPECT_EQ(Str(s), "_i8:own");
  EXPECT_EQ(FindXRArrayData(child("arr")), child("arr")->FindChild("array")->FindChild("data"));
  // A missing array is answered with nullptr and not with an exception, so callers have to test
  // the result.
  EXPECT_EQ(FindXRArrayData(child("s")), nullptr);

  const KDException null = CatchKD([] { KXRReadInt(nullptr); });
  EXPECT_EQ(null.code, xAssertFailed);
  EXPECT_EQ(Str(null.errorDetails), "NULL != element");
  // A wrong type gives xNotSupported here, where the Parse readers report xXMLParseFailed.
  EXPECT_EQ(CatchKD([&] { KXRReadBool(child("i")); }).code, xNotSupported);
  EXPECT_EQ(CatchKD([&] { KXRReadString(child("i"), s); }).code, xNotSupported);
  // Shorter than the prefix: refused, not read past its end.
  EXPECT_EQ(CatchKD([&] { KXRReadInt64(child("short")); }).code, xNotSupported);
}

// ---- strings and structs ----

TEST(KXRValueText, EscapedCharactersControlBytesAndNoncharactersSurviveAParse) {
  std::string text = "<&\"'> caf\xc3\xa9 \xe2\x82\xac\t|\n|";
  // Starts at 1 because the text is passed on as a C string, which a zero byte would end. Carriage
  // return is left out since line ends are normalised; it is checked on its own below.
  for (int b = 1; b < 32; b++)
    if (b != '\t' && b != '\n' && b != '\r') text += char(b);
  // The bytes EF B7 90 to EF B7 AF are U+FDD0 to U+FDEF, 32 noncharacters.
  for (int low = 0x90; low <= 0xAF; low++) text += std::string("\xef\xb7") + char(low);
  const KXRValue v(text.c_str());
  const std::string form = Serialized(v);
  // XML 1.0 does not allow byte 1 in a document, so it may not appear raw. The text holds both
  // that byte and U+FDD1, and each has to come back as itself.
  EXPECT_EQ(form.find('\x01'), std::string::npos);
  EXPECT_NE(form.find("&#xFDD1;"), std::string::npos);
  EXPECT_EQ(Str(RoundTrip(v)->text), text);

  // CR LF travels as one line feed, a lone CR as itself.
  EXPECT_EQ(Str(RoundTrip(KXRValue("a\r\nb\rc"))->text), "a\nb\rc");
}

TEST(KXRValueText, StringsThatBeginLikeInt64sStayStrings) {
  // A number, a non-number, nothing at all and a number followed by markup: whatever follows the
  // prefix, the value goes out without a <string> element, and that absence tells the reader to
  // keep it as text.
  for (const char* text : {"_i8:12", "_li:x", "_i8:", "_i8:-9 <&>"}) {
    const std::unique_ptr<KXRValue> back = RoundTrip(KXRValue(text));
    EXPECT_EQ(back->kind, KXRValue::kString) << text;
    EXPECT_EQ(Str(back->text), text);
  }
  EXPECT_EQ(RoundTrip(KXRValue(12LL))->kind, KXRValue::kInt64);
}

TEST(KXRValueStruct, MembersAreFoundByExactNameAndTyped) {
  KXRStruct st;
  st.AddString("name", "first");
  // Adding a name again does not replace the first member: both count towards the five, and a
  // lookup finds the earlier one.
  st.AddString("name", "second");
  st.AddInt("count", 3);
  st.AddInt64("size", 5000000000LL);
  st.AddStruct("inner", new KXRStruct);
  EXPECT_STREQ(st.GetString("name"), "first");
  EXPECT_EQ(st.Count(), 5);
  // Lookup answers an unknown name with nullptr, while GetValue below throws for it.
  EXPECT_EQ(st.Lookup("Name"), nullptr);

  const KXRValue* size = st.GetValue("size");
  size->CheckType(KXRValue::kInt64);
  EXPECT_EQ(size->int64Value, 5000000000LL);

  const KDException mismatch = CatchKD([&] { st.GetString("count"); });
  EXPECT_EQ(mismatch.code, xValueTypeMismatch);
  // The numbers are kinds: 6 is the string that was asked for, 2 the int that was stored.
  EXPECT_EQ(Str(mismatch.errorDetails), "Incorrect type - expected=6 actual=2");

  const KDException missing = CatchKD([&] { st.GetValue("nope"); });
  EXPECT_EQ(missing.code, xKeyNotFound);
  EXPECT_EQ(Str(missing.errorDetails), "Could not find XML struct member: nope");
  EXPECT_EQ(missing.LocationCount(), 2);  // thrown in FindMember, passed on by GetValue

  // Both members of one name survive a round trip, the first still found first.
  CStr form("<value>");
  // Serialize appends to what the text already holds, so the opening tag can be laid down first.
  st.Serialize(form);
  form += "</value>";
  const std::unique_ptr<KXRValue> parsed = ValueOf(std::string(form.View()));
  EXPECT_EQ(parsed->structValue->Count(), 5);
  EXPECT_STREQ(parsed->structValue->GetString("name"), "first");
}

TEST(KXRValueStruct, ParseMembersKeepsWhatWasReadBeforeAFailure) {
  Parsed p(
      "<struct><member><name>a</name><value>1</value></member>"
      "<member><name>b</name><value><double>2</double></value></member></struct>");
  KXRStruct st;
  // Members are added as they are read: a is stored before the double in b is refused, so after a
  // failure the caller holds a partly filled struct.
  EXPECT_EQ(CatchKD([&] { st.ParseMembers(p.Root()); }).code, xNotSupported);
  EXPECT_EQ(st.Count(), 1);
  EXPECT_STREQ(st.GetString("a"), "1");
}

// A record that carries one text and writes itself as a struct.
class Note : public KXRDirectlySerializable {
 public:
  CStr text;
  // Writes the bare <struct>, whereas Deserialize receives the element around it and looks the
  // struct up as its child.
  void Serialize(CStr& out) const override {
    out.Append("<struct>");
    KXRWriteStringMember(out, "text", text);
    out.Append("</struct>");
  }
  void Deserialize(const KXMLElement& value) override {
    KXRStruct st;
    st.ParseMembers(value.FindChild("struct"));
    text = st.GetString("text");
  }
};

TEST(KXRValueStruct, RecordsTravelAsEscapedXMLInAStringMember) {
  Note note;
  // A control byte, markup, and U+FDD1 itself, which must come back as itself through
  // both parses.
  note.text = "a\x02<b>&\xef\xb7\x91";
  KXRStruct st;
  // The record's XML becomes the text of a string member and is escaped a second time: <b> is
  // &lt;b> in the record and &amp;lt;b> in the outer struct. Parsing the form undoes one layer,
  // GetXMLObject the other.
  st.AddXMLObject("note", note);
  CStr form("<value>");
  st.Serialize(form);
  form += "</value>";
  const std::unique_ptr<KXRValue> back = ValueOf(std::string(form.View()));

  Note read;
  back->structValue->GetXMLObject("note", read);
  EXPECT_EQ(Str(read.text), "a\x02<b>&\xef\xb7\x91");

  KXRStruct bad;
  bad.AddString("note", "<value><struct>");
  const KDException e = CatchKD([&] { bad.GetXMLObject("note", read); });
  EXPECT_EQ(e.code, xXMLParseFailed);
  // rfind with position 0 tests for a prefix; what follows is the parser's own wording and is left
  // open.
  EXPECT_EQ(Str(e.errorDetails).rfind("error parsing XML object in struct: ", 0), 0u);
  // An int member is turned down for its type, before there is a text to parse.
  bad.AddInt("n", 1);
  EXPECT_EQ(CatchKD([&] { bad.GetXMLObject("n", read); }).code, xValueTypeMismatch);
}

}  // namespace
