/*
 * Exercises XML-RPC calls and responses from both ends: tests build a document with the writers,
 * compare its exact text or parse it back, then read parameters or faults from it by name. Reading
 * needs an order, parse first and then a parameter source; Received and FromXML take care of both
 * steps. The later tests send a whole exception as the text of a fault, so it passes through two
 * layers of escaping and two parses. Refusals are captured with CatchKD and checked by code and
 * message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRSerializable.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "tests/support/CatchKD.h"
#include "tests/support/ExceptionChecks.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// The search resumes one character after each match's start, so overlapping matches count
// separately: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A call as the dispatcher receives it: parsed, with its params as the source.
struct Received {
  KXRMethodCall call;
  // gtest's ASSERT macros return from the function and so cannot stand in a constructor; EXPECT_EQ
  // records a bad parse instead. The parameter source is an element of the call's own document,
  // which is why both are kept together in one object.
  explicit Received(const std::string& params) {
    const std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>M</methodName>" + params + "</methodCall>";
    EXPECT_EQ(call.Document().Parse(text.c_str(), true), 1);
    call.SetParamSource(call.Document().Root()->FindChild("params"));
  }
};

// A minimal user-defined type for the object overloads. Serialize writes just the struct element,
// and the value element around it comes from AddParam; Deserialize is the mirror image and expects
// to be handed that value element.
class Pair : public KXRDirectlySerializable {
 public:
  int a = 0;
  void Serialize(CStr& out) const override {
    out.Append("<struct>");
    KXRWriteIntMember(out, "a", a);
    out.Append("</struct>");
  }
  void Deserialize(const KXMLElement& value) override {
    KXRStruct st;
    st.ParseMembers(value.FindChild("struct"));
    const KXRValue* v = st.GetValue("a");
    // The kind is checked before intValue is read, because a KXRValue has a separate field for
    // each kind and the others say nothing about the integer.
    v->CheckType(KXRValue::kInt);
    a = v->intValue;
  }
};

// ---- calls ----

TEST(KXRMethodCallWrite, APingIsByteExact) {
  KXRMethodCall call("Ping");
  call.EndParams();
  call.EndParams();  // once only
  // No BeginParams is called, yet both params tags must be there. A second EndParams that wrote
  // again would show up here as a doubled tail.
  EXPECT_EQ(Str(call.Text()),
            "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params></params></methodCall>");
}

TEST(KXRMethodCallWrite, EveryParameterKindHasItsForm) {
  KXRMethodCall call("mgr.Do");
  KXRStruct st;
  st.AddInt("x", 1);
  Pair pair;
  pair.a = 4;
  call.AddParam("objectHandle", 1234);
  // 5000000000 does not fit in 32 bits, so it must not go out as an int element. It travels as a
  // string marked with the prefix _i8:, which GetInt64Param reads back.
  call.AddParam("size", 5000000000LL);
  call.AddParam("flag", false);
  call.AddParam("ratio", 0.5);
  // A string literal converts to bool more readily than to a class such as CStr, so the overload
  // chosen here matters. The string form expected below would catch a literal sent as a boolean.
  call.AddParam("path", "a<b");
  call.AddParam("name", CStr("c&d"));
  call.AddParam("value", KXRValue(true));
  call.AddParam("st", st);
  call.AddParam("rec", &pair);
  // Raw XML goes into the value element as it stands, without the escaping that "a<b" gets above.
  call.AddParamXML("raw", "<array><data></data></array>");
  call.EndParams();
  EXPECT_EQ(
      Str(call.Text()),
      "<?xml version=\"1.0\"?><methodCall><methodName>mgr.Do</methodName><params>"
      "<param name=\"objectHandle\"><value><int>1234</int></value></param>"
      "<param name=\"size\"><value><string>_i8:5000000000</string></value></param>"
      "<param name=\"flag\"><value><boolean>0</boolean></value></param>"
      "<param name=\"ratio\"><value><double>0.500000</double></value></param>"
      "<param name=\"path\"><value><string>a&lt;b</string></value></param>"
      "<param name=\"name\"><value><string>c&amp;d</string></value></param>"
      "<param name=\"value\"><value><boolean>1</boolean></value></param>"
      "<param "
      "name=\"st\"><value><struct><member><name>x</name><value><int>1</int></value></member></struct></value></param>"
      "<param "
      "name=\"rec\"><value><struct><member><name>a</name><value><int>4</int></value></member></struct></value></param>"
      "<param name=\"raw\"><value><array><data></data></array></value></param>"
      "</params></methodCall>");

  // The cast picks the overload: a bare nullptr would fit the text pointer and the object pointer
  // equally well and would not compile. Each null is refused with xNotSupported, and raw XML
  // shares the message of the text overload.
  const KDException text = CatchKD([&] { call.AddParam("p", static_cast<const char*>(nullptr)); });
  EXPECT_EQ(text.code, xNotSupported);
  EXPECT_EQ(Str(text.errorDetails), "AddParam: NULL string parameter");
  EXPECT_EQ(Str(CatchKD([&] { call.AddParamXML("p", nullptr); }).errorDetails), "AddParam: NULL string parameter");
  const KDException object = CatchKD([&] { call.AddParam("p", static_cast<const KXRDirectlySerializable*>(nullptr)); });
  EXPECT_EQ(object.code, xNotSupported);
  EXPECT_EQ(Str(object.errorDetails), "AddParam: NULL object parameter");
}

TEST(KXRMethodCallWrite, NamesFromOutsideCannotBreakTheDocument) {
  KXRMethodCall call("a<b");
  // Unescaped, the quote and bracket in this name would end the attribute and the param tag early.
  // The member name "</name>" below tries the same on element text, which is escaped by a
  // different path in the document: one is an attribute, the other is content.
  call.AddParam("x\"><y", 1);
  KXRStruct st;
  st.AddInt("</name>", 2);
  call.AddParam("st", st);
  call.EndParams();
  KXRMethodCall back;
  ASSERT_EQ(back.Document().Parse(call.Text().c_str(), true), 1) << Str(call.Text());
  back.SetParamSource(back.Document().Root()->FindChild("params"));
  EXPECT_EQ(back.GetIntParam("x\"><y"), 1);
  EXPECT_EQ(back.GetValueParam("st")->structValue->GetValue("</name>")->intValue, 2);
}

// ---- named-parameter readers ----

TEST(KXRParameterRead, ParametersAreFoundByExactName) {
  // The sample is chosen for its edge cases: a repeated name, an attribute spelled NAME, i4 in
  // place of int, a value with no type element, and a param with no value at all.
  Received r(
      "<params><param name=\"n\"><value><int>1</int></value></param>"
      "<param name=\"n\"><value><int>2</int></value></param>"
      "<param NAME=\"h\"><value><i4>7</i4></value></param>"
      "<param name=\"objecthandle\"><value><int>9</int></value></param>"
      "<param name=\"big\"><value><string>_i8:-9223372036854775808</string></value></param>"
      "<param name=\"max\"><value><string>_i8:9223372036854775807</string></value></param>"
      "<param name=\"b\"><value><boolean>1</boolean></value></param>"
      "<param name=\"d\"><value><double>2.25</double></value></param>"
      "<param name=\"s\"><value>untyped</value></param>"
      "<param "
      "name=\"rec\"><value><struct><member><name>a</name><value><int>6</int></value></member></struct></value></param>"
      "<param name=\"novalue\"></param></params>");
  const KXRMethodCall& c = r.call;
  // With duplicates the first one wins, so the second n with the value 2 is not seen.
  EXPECT_EQ(c.GetIntParam("n"), 1);
  EXPECT_EQ(c.GetIntParam("h"), 7);
  // The attribute may be spelled NAME, as h shows, but its content must match in case:
  // objecthandle does not answer to objectHandle.
  EXPECT_FALSE(c.HasParam("objectHandle"));
  // The lowest int64 has a magnitude one above LLONG_MAX, so a reader that parsed the digits as a
  // positive number and then negated it would overflow.
  EXPECT_EQ(c.GetInt64Param("big"), LLONG_MIN);
  EXPECT_EQ(c.GetInt64Param("max"), LLONG_MAX);
  EXPECT_TRUE(c.GetBoolParam("b"));
  EXPECT_EQ(c.GetDoubleParam("d"), 2.25);
  CStr s;
  c.GetStringParam("s", s);
  EXPECT_EQ(Str(s), "untyped");
  Pair pair;
  // Runs Pair::Deserialize on the parameter, so this also covers the path from a param to a
  // user-defined object.
  c.GetObjectParam("rec", pair);
  EXPECT_EQ(pair.a, 6);
  EXPECT_EQ(c.GetValueParam("h")->intValue, 7);

  struct Case {
    std::function<void()> read;
    int code;
    const char* message;
  };
  // Readers do not convert between widths: big is a marked string and fails as an int, while n is
  // a plain int and fails as an int64. HasParam returns false for an absent name but throws for a
  // param that exists without a value.
  const Case cases[] = {
      {[&] { c.GetIntParam("big"); }, xXMLParseFailed, "Expected int/i4 value not found"},
      {[&] { c.GetInt64Param("n"); }, xXMLParseFailed, "Expected int64 value not found"},
      {[&] { c.FindParam("missing"); }, xXMLParseFailed, "Element with name=missing not found"},
      {[&] { c.FindParam("novalue"); }, xXMLParseFailed, "Value child not found in param"},
      {[&] { c.HasParam("novalue"); }, xXMLParseFailed, "Value child not found in param"},
  };
  for (const Case& k : cases) {
    const KDException e = CatchKD(k.read);
    EXPECT_EQ(e.code, k.code) << k.message;
    EXPECT_EQ(Str(e.errorDetails), k.message);
  }
}

TEST(KXRParameterRead, NoSourceOrAWrongOneIsRefused) {
  KXRMethodCall call;
  // Without a source, asking whether a parameter exists is allowed and gives false, whereas
  // reading one is an assertion failure.
  EXPECT_FALSE(call.HasParam("x"));
  const KDException e = CatchKD([&] { call.GetIntParam("x"); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(Str(e.errorDetails), "xmlParamSource has not been set");

  ASSERT_EQ(call.Document().Parse("<methodCall><Params/><parameters/></methodCall>", true), 1);
  // Element names are matched in full and with case, so neither Params nor parameters is accepted
  // as the source.
  for (const char* name : {"Params", "parameters"}) {
    const KDException wrong = CatchKD([&] { call.SetParamSource(call.Document().Root()->FindChild(name)); });
    EXPECT_EQ(wrong.code, xXMLParseFailed);
    EXPECT_EQ(Str(wrong.errorDetails), "Expected params element.");
  }
  // The refused elements must not have been kept: the call still behaves as one with no source.
  EXPECT_FALSE(call.HasParam("x"));
}

// ---- responses and faults ----

TEST(KXRResponse, AnEmptyResponseStillClosesItsParams) {
  KXRMethodResponse response;
  response.BeginParams();
  response.EndParams();
  EXPECT_EQ(Str(response.Text()), "<?xml version=\"1.0\"?><methodResponse><params></params></methodResponse>");

  KXRMethodResponse results;
  results.BeginParams();
  results.AddParam("return", 5000000000LL);
  results.EndParams();
  KXRMethodResponse read;
  // FromXML parses the text and makes the parameters readable in one step, so no SetParamSource is
  // needed as it is for a call.
  read.FromXML(results.Text().c_str());
  EXPECT_FALSE(read.IsFault());
  EXPECT_EQ(read.GetInt64Param("return"), 5000000000LL);
}

TEST(KXRResponse, AFaultStaysOneDocument) {
  KXRMethodResponse response;
  response.BeginParams();
  response.AddParam("partial", 1);
  // A response holds either params or a fault. Setting the fault drops the opened params and the
  // partial value already written, and the later AddParam and EndParams must leave the finished
  // text alone.
  response.SetFault(42, "bad <thing> & more");
  response.AddParam("late", 2);
  response.EndParams();
  EXPECT_EQ(Str(response.Text()),
            "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
            "<member><name>faultCode</name><value><int>42</int></value></member>"
            "<member><name>faultString</name><value><string>bad &lt;thing> &amp; more</string></value></member>"
            "</struct></value></fault></methodResponse>");
  KXRMethodResponse read;
  read.FromXML(response.Text().c_str());
  EXPECT_TRUE(read.IsFault());
  EXPECT_EQ(read.FaultCode(), 42);
  EXPECT_EQ(Str(read.FaultString()), "bad <thing> & more");
  // A fault brings no params, so reading one fails just as it does on a call whose source was not
  // set.
  EXPECT_EQ(CatchKD([&] { read.GetIntParam("x"); }).code, xAssertFailed);
}

TEST(KXRResponse, TextsThatBeginLikeInt64sComeBackAsTexts) {
  KXRMethodResponse response;
  // This text looks exactly like an int64 sent as a string. The writer has to mark the difference,
  // or the reader would turn the path into the number 5. BeginParams is left out here, and the
  // response must still be readable.
  response.AddParam("path", "_i8:5");
  response.AddParam("name", CStr("_li:x"));
  response.EndParams();
  KXRMethodResponse read;
  read.FromXML(response.Text().c_str());
  CStr text;
  read.GetStringParam("path", text);
  EXPECT_EQ(Str(text), "_i8:5");
  EXPECT_EQ(read.GetValueParam("path")->kind, KXRValue::kString);
  EXPECT_EQ(Str(read.GetValueParam("name")->text), "_li:x");

  KXRMethodResponse fault;
  // Fault strings need the same protection as parameters, since they too are read from a string
  // value.
  fault.SetFault(3, "_i8:7 is no number here");
  KXRMethodResponse readFault;
  readFault.FromXML(fault.Text().c_str());
  EXPECT_TRUE(readFault.IsFault());
  EXPECT_EQ(Str(readFault.FaultString()), "_i8:7 is no number here");
}

TEST(KXRResponse, FromXMLRefusesWhatIsNotAResponse) {
  struct Case {
    const char* text;
    int code;
  };
  // In order: unclosed tags, empty text, a call in place of a response, a document type
  // declaration, a fault without a struct, a faultCode without an int type, and a fault with no
  // faultString.
  const Case cases[] = {
      {"<methodResponse><params>", xXMLParseFailed},
      {"", xXMLParseFailed},
      {"<methodCall><params/></methodCall>", xXMLParseFailed},
      {"<!DOCTYPE methodResponse [<!ENTITY e \"x\">]><methodResponse><params/></methodResponse>", xXMLParseFailed},
      {"<methodResponse><fault><value>text</value></fault></methodResponse>", xXMLParseFailed},
      {"<methodResponse><fault><value><struct><member><name>faultCode</name><value>1</value></member>"
       "<member><name>faultString</name><value>s</value></member></struct></value></fault></methodResponse>",
       xXMLParseFailed},
      {"<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1</int></value>"
       "</member></struct></value></fault></methodResponse>",
       xXMLParseFailed},
  };
  for (const Case& c : cases) {
    KXRMethodResponse response;
    const KDException e = CatchKD([&] { response.FromXML(c.text); });
    EXPECT_EQ(e.code, c.code) << c.text;
    // The last three inputs do contain a fault element, so this checks that a fault refused
    // halfway is not left behind as if it had been read.
    EXPECT_FALSE(response.IsFault());
  }
  KXRMethodResponse response;
  EXPECT_FALSE(CatchKD([&] { response.FromXML("<methodResponse><params>"); }).errorDetails.IsEmpty());

  // Without params or fault the response carries nothing to read.
  response.FromXML("<methodResponse></methodResponse>");
  EXPECT_FALSE(response.IsFault());
  EXPECT_FALSE(response.HasParam("return"));
}

// ---- the exception form ----

KDException Thrice() {
  // This cause is a local that is gone once the function returns, while the tests still write its
  // nested form afterwards, so the returned exception must not depend on it.
  const KDException cause = KD_EXCEPTION(xFileNotFound, "missing \"%s\"", "a&b.txt");
  try {
    try {
      // The message mixes characters that need escaping with two control bytes that XML 1.0 does
      // not allow, plus a tab and a line feed, which it does.
      KD_THROW_INNER(xHTTPBadResult, &cause, "status <503> & \"retry\"\x01\x1f\ttab\nline");
    } catch (KDException& e) {
      // The catch is by reference and the bare throw passes on the same object, so this location
      // is still there in the outer handler. With the throw itself and the one added there, that
      // makes three.
      e.AddLocation("handler.cpp", 12, "First");
      throw;
    }
  } catch (KDException& e) {
    e.AddLocation("outer.cpp", 34, "Second");
    e.exceptionActivityID = 77;
    e.exceptionTime = 5000000000LL;  // past 2038: needs all 64 bits
    e.resultCode = 503;
    e.headers = "Content-Type: text/xml\r\nX: 'y'";
    e.body = "<Error><Code>SlowDown</Code></Error>";
    e.serverCode = "SlowDown";
    e.serverMessage = "Reduce your rate";
    e.serverTime = "2024-01-01T00:00:00Z";
    return e;
  }
  // Not reached when the macro throws; it gives the function a return value on the remaining path.
  return KDException();
}

TEST(KXRExceptionForm, AnExceptionCrossesAFaultWhole) {
  const KDException sent = Thrice();
  ASSERT_EQ(sent.LocationCount(), 3);

  const std::string form = Str(KXRMethodResponse::ExceptionToXML(sent));
  // Calling rfind with position 0 can match at the very start and nowhere else, so this is a
  // prefix test that also fixes code as the first param.
  EXPECT_EQ(form.rfind("<exception><params><param type=\"int\" name=\"code\" value=\"9\" />", 0), 0u);
  EXPECT_NE(form.find("<param type=\"long\" name=\"exceptionTime\" value=\"5000000000\" />"), std::string::npos);
  EXPECT_EQ(Count(form, "<frame "), 4u);  // three here, one in the nested form
  EXPECT_EQ(Count(form, "<nestedException><exception>"), 1u);

  KXRMethodResponse response;
  response.BeginParams();
  response.SetFaultFromException(sent);
  response.EndParams();
  const std::string wire = Str(response.Text());
  // One layer of escaping comes from the form and one from the fault around it: "<" becomes "&lt;"
  // and then "&amp;lt;", and "&" becomes "&amp;" and then "&amp;amp;".
  EXPECT_NE(wire.find("status &amp;lt;503> &amp;amp;"), std::string::npos);  // escaped twice

  KXRMethodResponse read;
  read.FromXML(wire.c_str());
  ASSERT_TRUE(read.IsFault());
  // The fault code is 1 although the form carries code 9. The exception's real code has to be
  // taken from the form, not from FaultCode.
  EXPECT_EQ(read.FaultCode(), 1);
  // Parsing the response removes the outer layer of escaping and gives back the form exactly;
  // ExceptionFromXML then parses that text and removes the inner one.
  EXPECT_EQ(Str(read.FaultString()), form);
  const KDException back = KXRMethodResponse::ExceptionFromXML(read.FaultString().c_str());
  // CR LF travels as one line feed.
  KDException expected = sent;
  expected.headers = "Content-Type: text/xml\nX: 'y'";
  ExpectSameException(back, expected);
  // Locations are kept in the order they were added, starting with the throw, so the outer
  // handler's entry is third in the chain.
  EXPECT_EQ(Str(back.Location().next->next->function), "Second");
}

TEST(KXRExceptionForm, ControlBytesAndNoncharactersInAMessageComeBackAsSent) {
  // Both travel as noncharacters inside the form, which travels as text in the fault:
  // each must come back as itself through both parses.
  const KDException sent = KD_EXCEPTION(xFailed, "odd \xef\xb7\x91 \xef\xb7\x90 \x01\xef\xb7\x90\xef\xb7\x91 text");
  KXRMethodResponse response;
  response.SetFaultFromException(sent);
  KXRMethodResponse read;
  read.FromXML(response.Text().c_str());
  const KDException back = KXRMethodResponse::ExceptionFromXML(read.FaultString().c_str());
  EXPECT_EQ(Str(back.errorDetails), Str(sent.errorDetails));
}

TEST(KXRExceptionForm, AMessageHoldingTheCDataCloseStillMakesAReadableFault) {
  // "]]>" may not stand in XML text; written as it was, the fault did not parse.
  const KDException sent = KD_EXCEPTION(xXMLParseFailed, "Parse Error: x (<![CDATA[a]]>]]>)");
  KXRMethodResponse response;
  response.SetFaultFromException(sent);
  KXRMethodResponse read;
  read.FromXML(response.Text().c_str());
  // The message also contains a complete CDATA section, which must come back as literal characters
  // and not be taken for markup.
  EXPECT_EQ(Str(KXRMethodResponse::ExceptionFromXML(read.FaultString().c_str()).errorDetails),
            "Parse Error: x (<![CDATA[a]]>]]>)");
}

TEST(KXRExceptionForm, TheReaderRefusesBrokenForms) {
  // A valid frame list, so that cases using it fail for their own defect and not for missing
  // frames.
  const std::string frames = "<stackFrames><frame file=\"f\" line=\"3\" function=\"g\" /></stackFrames>";
  struct Case {
    std::string text;
    const char* message;  // the message's beginning; "" for none at all
  };
  // After the syntax error come missing params, missing frames, code and exceptionTime with the
  // wrong type, an empty nestedException, and a wrong root element. The syntax error alone carries
  // a message; the rest are refused with the code and empty details.
  const Case cases[] = {
      {"<exception><params>", "Error parsing faultString: "},
      {"<exception>" + frames + "</exception>", ""},
      {"<exception><params/></exception>", ""},
      {"<exception><params><param type=\"string\" name=\"code\" value=\"1\" /></params>" + frames + "</exception>", ""},
      {"<exception><params><param type=\"int\" name=\"exceptionTime\" value=\"1\" /></params>" + frames +
           "</exception>",
       ""},
      {"<exception><params/>" + frames + "<nestedException></nestedException></exception>", ""},
      {"<other><params/>" + frames + "</other>", ""},
  };
  for (const Case& c : cases) {
    const KDException e = CatchKD([&] { KXRMethodResponse::ExceptionFromXML(c.text.c_str()); });
    EXPECT_EQ(e.code, xXMLParseFailed) << c.text;
    if (*c.message) {
      EXPECT_EQ(Str(e.errorDetails).rfind(c.message, 0), 0u) << c.text;
    } else {
      EXPECT_TRUE(e.errorDetails.IsEmpty()) << c.text;
    }
  }

  // Nested forms deeper than the reader takes.
  std::string deep = "<exception><params/>" + frames + "</exception>";
  // Each pass wraps the form once more, so the result has as many nested forms as the limit, plus
  // the outermost. With a limit of 3 there would be four forms inside one another, and that is
  // already refused.
  for (int i = 0; i < KXRMethodResponse::kMaxNestedExceptions; i++)
    deep = "<exception><params/>" + frames + "<nestedException>" + deep + "</nestedException></exception>";
  EXPECT_EQ(CatchKD([&] { KXRMethodResponse::ExceptionFromXML(deep.c_str()); }).code, xXMLParseFailed);
}

TEST(KXRExceptionForm, TheReaderTakesOlderAndSparseForms) {
  // Unknown params are ignored, missing ones keep an empty exception's values, and a
  // 32-bit time as older writers sent it reads as it is.
  const KDException e = KXRMethodResponse::ExceptionFromXML(
      "<exception><params><param type=\"int\" name=\"code\" value=\"19\" />"
      "<param type=\"string\" name=\"codeString\" value=\"xFileNotFound\" />"
      "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
      "<param type=\"string\" name=\"future\" value=\"x\" /></params>"
      "<stackFrames><frame file=\"a.cpp\" line=\"1\" function=\"\" /><other/>"
      "<frame file=\"b.cpp\" line=\"2\" function=\"h\" /></stackFrames></exception>");
  EXPECT_EQ(e.code, xFileNotFound);
  EXPECT_EQ(Str(e.codeString), "xFileNotFound");
  EXPECT_EQ(e.exceptionTime, 1700000000);
  EXPECT_TRUE(e.errorDetails.IsEmpty());
  // The unknown element between the two frames is skipped without ending the list, and the frame
  // with an empty function name still counts.
  EXPECT_EQ(e.LocationCount(), 2);
  EXPECT_EQ(Str(e.Location().next->file), "b.cpp");
  EXPECT_EQ(e.Inner(), nullptr);

  // Empty text is not an error here, unlike in FromXML: it yields an exception with the code
  // xFailed and no inner one.
  const KDException empty = KXRMethodResponse::ExceptionFromXML("");
  EXPECT_EQ(empty.code, xFailed);
  EXPECT_EQ(empty.Inner(), nullptr);
}

}  // namespace
