/*
 * Passes exceptions through their fault string form and back, and feeds the reader forms it has to
 * refuse. The good path writes an exception into a whole method response, parses that response
 * again and builds a KXRException from the fault string alone. Refusals come out of the
 * KXRException constructor as a KDException with code xXMLParseFailed.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/xml/KXMLDocument.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/transport/KXRException.h"
#include "tests/support/CatchKD.h"
#include "tests/support/ExceptionChecks.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// The fault string as the caller receives it: written by the service's fault writer,
// sent as a whole response and read back.
std::string ReceivedFaultString(const KDException& e) {
  KXRMethodResponse sent;
  sent.BeginParams();
  sent.SetFaultFromException(e);
  sent.EndParams();
  KXRMethodResponse received;
  received.FromXML(sent.Text().c_str());
  EXPECT_TRUE(received.IsFault());
  // The fault code is expected to be 1; the exception's own code is read back from the string.
  EXPECT_EQ(received.FaultCode(), 1);
  return Str(received.FaultString());
}

const std::string kFrames = "<stackFrames><frame file=\"f.cpp\" line=\"3\" function=\"g\" /></stackFrames>";

// An exception form whose inner exceptions nest depth levels deep.
std::string NestedForm(int depth) {
  // Each level carries params and stackFrames, since a form without either is refused for that
  // reason alone.
  const std::string open = "<exception><params/>" + kFrames + "<nestedException>";
  const std::string close = "</nestedException></exception>";
  std::string text;
  text.reserve(size_t(depth) * (open.size() + close.size()) + 64);
  for (int i = 0; i < depth; i++) text += open;
  // The innermost exception comes on top of depth: NestedForm(2) holds three exception elements,
  // two of them nested.
  text += "<exception><params/>" + kFrames + "</exception>";
  for (int i = 0; i < depth; i++) text += close;
  return text;
}

TEST(KXRException, AnExceptionCrossesAsAFaultUnchanged) {
  const KDException sent = SampleException();
  // The check below follows three next pointers to the fourth location, so a shorter sample must
  // stop the test here.
  ASSERT_EQ(sent.LocationCount(), 4);
  const KXRException back(ReceivedFaultString(sent).c_str());
  ExpectSameException(sent, back);
  EXPECT_EQ(Str(back.errorDetails), "status <503> & \"busy\"");
  EXPECT_EQ(Str(back.Location().next->next->next->function), "Third>");
}

TEST(KXRException, AnEmptyFaultStringIsAnEmptyException) {
  const KDException empty;
  const KXRException back("");
  ExpectSameException(empty, back);
  const KXRException fromNull(nullptr);
  ExpectSameException(empty, fromNull);
}

TEST(KXRException, ParseExceptionReadsAnExceptionElement) {
  // Starts empty, so whatever matches the sample afterwards was filled in by ParseException.
  KXRException e("");
  KXMLDocument document;
  const KDException sent = SampleException();
  ASSERT_TRUE(document.Parse(KXRMethodResponse::ExceptionToXML(sent).c_str(), false));
  e.ParseException(*document.Root());
  ExpectSameException(sent, e);
}

TEST(KXRException, BrokenOrOversizedFaultStringsAreRefused) {
  const std::string params = "<params><param type=\"int\" name=\"code\" value=\"19\" /></params>";
  struct Case {
    const char* what;
    std::string faultString;
    const char* message;  // the message's beginning; "" for none at all
  };
  // The cases from "no params" to the nested one each spoil one part of a form that is otherwise
  // complete. The last one puts kMaxFaultStringBytes characters into the message alone, so the
  // markup around it takes the string past the cap.
  const Case cases[] = {
      {"not XML", "<exception><params>", "Error parsing faultString: "},
      {"a plain text", "Server busy", "Error parsing faultString: "},
      {"no params", "<exception>" + kFrames + "</exception>", ""},
      {"no stackFrames", "<exception>" + params + "</exception>", ""},
      {"a field of another type",
       "<exception><params><param type=\"string\" name=\"code\" value=\"19\" /></params>" + kFrames + "</exception>",
       ""},
      {"a nested exception without its element", "<exception>" + params + kFrames + "<nestedException/></exception>",
       ""},
      {"10,000 nested exceptions", NestedForm(10000), nullptr},
      {"a fault string past the size cap",
       Str(KXRMethodResponse::ExceptionToXML(
           KD_EXCEPTION(xFailed, "%s", std::string(KXRException::kMaxFaultStringBytes, 'm').c_str()))),
       "Error parsing faultString: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KDException e = CatchKD([&] { KXRException thrown(c.faultString.c_str()); });
    EXPECT_EQ(e.code, xXMLParseFailed);
    // A null message means that only the code is checked, unlike "", which demands empty details.
    if (!c.message) continue;
    if (*c.message) {
      // rfind from position 0 can match only at the start, so the parser's own text may follow the
      // prefix.
      EXPECT_EQ(Str(e.errorDetails).rfind(c.message, 0), 0u) << Str(e.errorDetails);
    } else {
      EXPECT_TRUE(e.errorDetails.IsEmpty()) << Str(e.errorDetails);
    }
  }
}

TEST(KXRException, NestingUpToTheReadersDepthIsRead) {
  // With the outer exception the form holds exactly kMaxNestedExceptions exceptions; the loop
  // starts at the first inner one and so counts one less.
  const KXRException e(NestedForm(KXRMethodResponse::kMaxNestedExceptions - 1).c_str());
  int depth = 0;
  for (const KDException* inner = e.Inner(); inner; inner = inner->Inner()) depth++;
  EXPECT_EQ(depth, KXRMethodResponse::kMaxNestedExceptions - 1);
}

}  // namespace
