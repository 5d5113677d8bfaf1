/*
 * Exercises an XML document that is built by calls or parsed from a string, from chunks or from a
 * file, then searched, changed and written back. The elements, texts and names of a tree belong to
 * its document, and a new parse frees the tree before it. Many tests therefore go round: write,
 * parse, write again, and compare the bytes. Others hold the document to bounds on memory, name
 * lookups and stack depth, or check that a failure leaves no tree behind and the document fit for
 * another parse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }
// Goes by the stored length and not by a terminator, so a comparison also shows a length that is
// wrong.
std::string Str(const KXMLString& s) { return std::string(s.text, size_t(s.length)); }

std::string ReadFile(const std::string& path) {
  // Binary mode on both sides, so that tests compare the very bytes on disk.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The names of the direct children in document order; deeper elements are not visited.
std::vector<std::string> ChildNames(const KXMLElement* e) {
  std::vector<std::string> names;
  for (const KXMLElement* c = e->children.First(); c; c = KXMLElement::Children::Next(c)) names.push_back(Str(c->name));
  return names;
}

// Has no line break at its end, because the writer puts one before each start tag. Its length is
// also what separates a whole document from its serialised root.
const char kDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

// ---- writing ----

TEST(KXMLDocumentWrite, SerialisesInTheFixedLayout) {
  KXMLDocument doc;
  // Names and values alternate up to a null pointer. In an attribute the writer escapes both kinds
  // of quotes, & and <, but leaves > as it is.
  const char* attrs[] = {"id", "7", "note", "a \"b\" & 'c' <d>", nullptr};
  KXMLElement* root = doc.AddElement(nullptr, "config", nullptr, attrs);
  root->AddChild("name", "caf\xe9");  // not UTF-8: taken as the system encoding
  // With a root in place, a null parent means the root: list becomes the second child of config,
  // as the check of its parent below shows.
  KXMLElement* list = doc.AddElement(nullptr, "list");
  list->AddChild("item", "x < y");
  doc.AddElement(list, "empty", "");
  // A line break goes before each start tag, but before an end tag only when the element has
  // children. An element without text or children is still written as a start and an end tag.
  EXPECT_EQ(Str(doc.ToString()), std::string(kDecl) +
                                     "\n<config id=\"7\" note=\"a &quot;b&quot; &amp; &apos;c&apos; &lt;d>\">"
                                     "\n<name>caf\xc3\xa9</name>"
                                     "\n<list>"
                                     "\n<item>x &lt; y</item>"
                                     "\n<empty></empty>"
                                     "\n</list>"
                                     "\n</config>");
  EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"name", "list"}));
  EXPECT_EQ(list->parent, root);

  KXMLDocument single;
  KXMLElement* ignored = root;  // without a root the parent is not used
  // The parent belongs to another document, which is no error here because this one has no root
  // yet. Once a root exists, a foreign parent throws.
  single.AddElement(ignored, "r", nullptr);
  EXPECT_EQ(Str(single.ToString()), std::string(kDecl) + "\n<r></r>");

  KXMLDocument nested;
  nested.AddElement(nullptr, "a")->AddChild("b", "x");
  EXPECT_EQ(Str(nested.ToString()), std::string(kDecl) + "\n<a>\n<b>x</b>\n</a>");

  // Without a root nothing is written, not even the declaration.
  EXPECT_EQ(Str(KXMLDocument().ToString()), "");
}

TEST(KXMLDocumentWrite, LayoutLineBreaksDoNotAccumulateOverParseAndWrite) {
  KXMLDocument doc;
  KXMLElement* root = doc.AddElement(nullptr, "a");
  // The line break in this text is content, so it is written as a character reference. That keeps
  // it apart from the plain line breaks of the layout.
  root->AddChild("b")->AddChild("c", " \n ");
  root->AddChild("d");
  const std::string written = Str(doc.ToString());
  EXPECT_EQ(written, std::string(kDecl) + "\n<a>\n<b>\n<c> &#xA; </c>\n</b>\n<d></d>\n</a>");
  KXMLDocument back;
  ASSERT_EQ(back.Parse(written.c_str(), false), 1);
  // One line break stands before the start tag of c and one before the end tag of b. The writer
  // must leave them out when it writes b again, or each round of parsing and writing would add
  // more.
  EXPECT_EQ(Str(back.Find("a\\b")->text), "\n\n") << "the parser keeps the line breaks";
  EXPECT_EQ(Str(back.Find("a\\b\\c")->text), " \n ");
  const std::string again = Str(back.ToString());
  KXMLDocument third;
  ASSERT_EQ(third.Parse(again.c_str(), false), 1);
  EXPECT_EQ(Str(third.ToString()), again);
  // Had the layout's line breaks been taken for text, they would appear here as references right
  // after the start tag of b.
  EXPECT_EQ(again.find("<b>&#xA;"), std::string::npos);
}

TEST(KXMLDocumentWrite, SizeEstimateIsExactWithoutEscapes) {
  KXMLDocument doc;
  // The null pointer ends the list, so "ignored" is not read and two attributes remain.
  const char* attrs[] = {"k", "v", "key2", "value2", nullptr, "ignored"};
  KXMLElement* root = doc.AddElement(nullptr, "root", "text", attrs);
  root->AddChild("a")->AddChild("b", "deep");
  root->AddChild("c", "x");
  CStr out;
  root->Serialize(out);
  // Holds for text that needs no escapes. The size is that of the element and all below it,
  // without the declaration.
  EXPECT_EQ(root->GetSerializedSize(), out.Length());
  EXPECT_EQ(root->attributes.Count(), 2);
}

TEST(KXMLDocumentWrite, BadElementsAreRefused) {
  KXMLDocument doc;
  KXMLDocument other;
  // The parent lies in another document's tree. Since doc has a root by the time it is used, the
  // call must throw and leave both trees as they were.
  KXMLElement* foreign = other.AddElement(nullptr, "x");
  doc.AddElement(nullptr, "root");
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    try {
      doc.AddElement(nullptr, name);
      ADD_FAILURE() << "no exception";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xXMLCreationError);
    }
  }
  EXPECT_THROW(doc.AddElement(foreign, "child"), KDException);
  EXPECT_EQ(foreign->children.Count(), 0);
  EXPECT_EQ(doc.Root()->children.Count(), 0);
}

// ---- finding ----

TEST(KXMLDocumentFind, BackslashPathsIgnoreTheCaseOfASCIILetters) {
  // The longest path step that can be found has 1023 bytes. An element with a name of 1024 bytes
  // is parsed and kept, but a path to it finds nothing.
  const std::string name1023(1023, 'n');
  const std::string name1024(1024, 'n');
  const std::string text =
      "<Error><Code>NoSuchKey</Code><Details Type=\"t\"><Key>a</Key><key>b</key>"
      "<\xC3\x89t\xC3\xA9>u</\xC3\x89t\xC3\xA9></Details><" +
      name1023 + ">long</" + name1023 + "><" + name1024 + ">longer</" + name1024 + "></Error>";
  KXMLDocument doc;
  ASSERT_EQ(doc.Parse(text.c_str(), true), 1) << doc.GetErrorString();

  // The first step names the root itself, so "Code" alone finds nothing although the root has such
  // a child. A backslash at the end adds an empty step, which matches no element.
  struct Case {
    std::string path;
    const char* text;  // null: nothing found
  } cases[] = {
      {"Error\\Code", "NoSuchKey"},
      {"error\\CODE", "NoSuchKey"},
      {"Error\\Message", nullptr},
      {"Error\\Details\\KEY", "a"},  // the first match in document order
      {"Error\\Details\\Key\\", nullptr},
      {"Error\\Details\\\xC3\xA9t\xC3\xA9", nullptr},  // only ASCII letters fold
      {"Error\\Details\\\xC3\x89t\xC3\xA9", "u"},
      {"Code", nullptr},
      {"Other\\Code", nullptr},
      {"", nullptr},
      {"\\", nullptr},
      {"Error\\" + name1023, "long"},
      {"Error\\" + name1024, nullptr},
  };
  for (const Case& c : cases) {
    const KXMLElement* e = doc.Find(c.path.c_str());
    if (c.text) {
      ASSERT_NE(e, nullptr) << c.path;
      EXPECT_EQ(Str(e->text), c.text) << c.path;
    } else {
      EXPECT_EQ(e, nullptr) << c.path;
    }
  }
  EXPECT_EQ(doc.Find("ERROR"), doc.Root());
  EXPECT_EQ(doc.Find(nullptr), nullptr);

  KXMLElement* details = doc.Find("Error\\Details");
  ASSERT_NE(details, nullptr);
  // A path from a given element starts with its children and does not name the element. From null
  // it starts at the top and has to name the root, as with Find.
  EXPECT_EQ(doc.FindFrom(details, "key"), doc.Find("Error\\Details\\Key"));
  EXPECT_EQ(doc.FindFrom(nullptr, "Error\\Details"), details);
  EXPECT_EQ(details->FindChild("KEY"), doc.Find("Error\\Details\\Key"));
  EXPECT_EQ(details->FindChild("Missing"), nullptr);
  EXPECT_STREQ(details->GetAttribute("TYPE", nullptr), "t");
  EXPECT_STREQ(details->GetAttribute("Kind", "none"), "none");
  // Without a second argument a missing attribute answers null, so callers must check before they
  // use the result.
  EXPECT_EQ(details->GetAttribute("Kind"), nullptr);

  EXPECT_EQ(KXMLDocument().Find("Error"), nullptr);
}

// ---- parsing ----

TEST(KXMLDocumentParse, KeepsNamesTextsAndAttributes) {
  KXMLDocument doc;
  // The text of a is one space before b and one before c, joined to two. The text of c comes in
  // pieces: p, the reference, q, the CDATA section and the line after it; the comment adds
  // nothing.
  ASSERT_EQ(doc.Parse("<a x=\"1\"> <b/> <c y='&lt;2&gt;'>p&amp;q<![CDATA[<r>]]>\n"
                      "line<!-- gone --></c></a>",
                      false),
            1);
  const KXMLElement* a = doc.Root();
  EXPECT_EQ(Str(a->name), "a");
  EXPECT_EQ(Str(a->text), "  ") << "whitespace between children is the element's text";
  EXPECT_EQ(ChildNames(a), (std::vector<std::string>{"b", "c"}));
  const KXMLElement* b = a->FindChild("b");
  EXPECT_TRUE(b->text.IsEmpty());
  EXPECT_EQ(b->parent, a);
  const KXMLElement* c = a->FindChild("c");
  EXPECT_EQ(Str(c->text), "p&q<r>\nline") << "pieces of character data join into one text";
  EXPECT_STREQ(c->GetAttribute("y"), "<2>");
  EXPECT_TRUE(a->text == "  ");
  // A text of two spaces must not equal its own first character: the comparison takes in the
  // length. A null pointer does not equal it either.
  EXPECT_FALSE(a->text == " ");
  EXPECT_FALSE(a->text == nullptr);
  EXPECT_TRUE((a->text == KXMLString{2, "  "}));
}

TEST(KXMLDocumentParse, NamespaceProcessingPrefixesTheNamespace) {
  const char* listing =
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name></ListBucketResult>";
  KXMLDocument doc;
  // With namespaces on, a name is the namespace directly followed by the local name, with nothing
  // in between: "DAV:" and "lockinfo" give "DAV:lockinfo". Paths must spell out the whole name in
  // each step.
  ASSERT_EQ(doc.Parse(listing, true), 1);
  EXPECT_EQ(Str(doc.Root()->name), "http://s3.amazonaws.com/doc/2006-03-01/ListBucketResult");
  EXPECT_NE(doc.Find("http://s3.amazonaws.com/doc/2006-03-01/ListBucketResult\\"
                     "http://s3.amazonaws.com/doc/2006-03-01/Name"),
            nullptr);
  // The namespace declaration is used up and does not show as an attribute. With namespaces off,
  // as in the next parse, it is an ordinary one.
  EXPECT_EQ(doc.Root()->attributes.Count(), 0);

  ASSERT_EQ(doc.Parse(listing, false), 1);
  EXPECT_EQ(Str(doc.Root()->name), "ListBucketResult");
  EXPECT_STREQ(doc.Root()->GetAttribute("xmlns"), "http://s3.amazonaws.com/doc/2006-03-01/");

  ASSERT_EQ(doc.Parse("<D:lockinfo xmlns:D=\"DAV:\"><D:owner/></D:lockinfo>", true), 1);
  EXPECT_EQ(Str(doc.Root()->name), "DAV:lockinfo");
  EXPECT_NE(doc.Find("DAV:lockinfo\\DAV:owner"), nullptr);
}

TEST(KXMLDocumentParse, NamesAreStoredOncePerDocument) {
  KXMLDocument doc;
  ASSERT_EQ(doc.Parse("<l><Key k='1'/><Key k='2'/></l>", false), 1);
  const KXMLElement* first = doc.Root()->children.First();
  const KXMLElement* second = KXMLElement::Children::Next(first);
  // Compares the pointers, not the characters: both elements share one stored name, and so do
  // their attributes.
  EXPECT_EQ(first->name.text, second->name.text);
  EXPECT_EQ(first->attributes.First()->name.text, second->attributes.First()->name.text);
  EXPECT_EQ(doc.InternName("Key"), first->name.text);
  EXPECT_EQ(doc.InternName(nullptr), nullptr);
  const char* fresh = doc.InternName("New");
  EXPECT_STREQ(fresh, "New");
  EXPECT_EQ(doc.InternName("New"), fresh);
  // Elements added by a call take their names from the same table as parsed ones and InternName.
  EXPECT_EQ(doc.AddElement(nullptr, "New")->name.text, fresh);
}

TEST(KXMLDocumentParse, ANewParseFreesTheEarlierTree) {
  std::string text = "<old>";
  for (int i = 0; i < 20000; i++) text += "<kept a='" + std::to_string(i) + "'>text " + std::to_string(i) + "</kept>";
  text += "</old>";
  KXMLDocument doc;
  ASSERT_EQ(doc.Parse(text.c_str(), false), 1);
  // What one parse of this text holds. Ten more parses of the same text must end at exactly this
  // number; a tree left behind would raise it.
  const size_t once = doc.MemoryUsed();
  EXPECT_GT(once, text.size());
  for (int i = 0; i < 10; i++) ASSERT_EQ(doc.Parse(text.c_str(), false), 1);
  EXPECT_EQ(doc.MemoryUsed(), once) << "each parse frees the tree before";
  ASSERT_EQ(doc.Parse("<new/>", false), 1);
  EXPECT_EQ(Str(doc.Root()->name), "new");
  EXPECT_EQ(doc.Find("old\\kept"), nullptr);
  // The tiny document must not hold on to the memory of the large one before it.
  EXPECT_LT(doc.MemoryUsed(), size_t(64 << 10));
  EXPECT_EQ(doc.Parse("<cut>", false), 0);
  EXPECT_EQ(doc.MemoryUsed(), 0u) << "a failed parse keeps nothing";
}

// Every failure answers 0 with expat's text and leaves no half-built tree.
TEST(KXMLDocumentParse, MalformedXMLFailsWithExpatsText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"<a>", "no element found"},
      {"", "no element found"},
      {"<a><b></a>", "mismatched tag"},
      {"<a>&bogus;</a>", "undefined entity"},
      {"<a x='1' x='2'/>", "duplicate attribute"},
      {"<a/><b/>", "junk after document element"},
      {"<a>&#1;</a>", "reference to invalid character number"},
      {"<a>\x01</a>", "not well-formed (invalid token)"},
      {"text", "syntax error"},
  };
  KXMLDocument doc;
  for (const Case& c : cases) {
    // A good parse comes first in each round. It shows that the error text of the round before is
    // cleared, and it sets up a tree which the failing parse then has to remove.
    ASSERT_EQ(doc.Parse("<ok/>", false), 1);
    EXPECT_STREQ(doc.GetErrorString(), "");
    EXPECT_EQ(doc.Parse(c.text, false), 0) << c.text;
    EXPECT_STREQ(doc.GetErrorString(), c.error) << c.text;
    EXPECT_EQ(doc.Root(), nullptr) << c.text;
  }
}

TEST(KXMLDocumentParse, DoctypesAreRefusedOnlyWhenAsked) {
  const char* text = "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;&e;</a>";
  KXMLDocument doc;
  // By default a DOCTYPE is accepted and its entities are expanded: two references to an entity of
  // one x give "xx".
  ASSERT_EQ(doc.Parse(text, false), 1);
  EXPECT_EQ(std::string(doc.Root()->text.text), "xx");
  doc.SetRefuseDoctype(true);
  EXPECT_EQ(doc.Parse(text, true), 0);
  EXPECT_STREQ(doc.GetErrorString(), "document type declaration refused");
  EXPECT_EQ(doc.Root(), nullptr);
  // The predefined entities need no DOCTYPE, so they still work while declarations are refused.
  EXPECT_EQ(doc.Parse("<a>&amp;</a>", true), 1);
  EXPECT_STREQ(doc.GetErrorString(), "");
}

TEST(KXMLDocumentParse, FailuresAreLoggedAtLevelThree) {
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  KXMLDocument doc;
  // At level 2 the failure of "<quiet>" must leave no line. From level 3 on, each failed parse
  // logs the text it was given, with <NULL> for a null pointer, and a good parse logs nothing.
  SetDebugLevel(2);
  EXPECT_EQ(doc.Parse("<quiet>", false), 0);
  SetDebugLevel(3);
  EXPECT_EQ(doc.Parse(nullptr, false), 0);
  EXPECT_STREQ(doc.GetErrorString(), "no element found");
  EXPECT_EQ(doc.Parse("<loud>", false), 0);
  EXPECT_EQ(doc.Parse("<fine/>", false), 1);
  // The sink points to a local object, so it is taken out before that object goes.
  SetApplicationEventsSink(nullptr);
  EXPECT_EQ(events.Lines(), (std::vector<std::string>{"XML Parse failed: <NULL>\n", "XML Parse failed: <loud>\n"}));
}

// ---- control characters ----

TEST(KXMLDocumentText, TheSystemFormCarriesEveryTextExactly) {
  std::string tricky = std::string(
      "a\x01"
      "b &#x41; \x1f\t<>&\"' caf\xc3\xa9 photo\xEF\xB7\x95.jpg ");
  // Adds each character from U+FDD0 to U+FDEF, the range the system form uses for its own escapes.
  // The text then ends with U+FDD0, the escape character itself, with nothing after it.
  for (int low = 0x90; low <= 0xAF; low++) tricky += std::string("\xEF\xB7") + char(low);
  tricky += "\x05\xEF\xB7\x90";
  KXMLDocument doc;
  doc.SetTextForm(XMLTextForm::kSystem);
  const char* attrs[] = {"v", tricky.c_str(), nullptr};
  doc.AddElement(nullptr, "r", tricky.c_str(), attrs);
  const CStr written = doc.ToString();
  // XML cannot carry a raw control byte, so it must not appear in the output. The text "&#x41;"
  // must stay text, hence its escaped ampersand, and a U+FDD5 that was in the text gets U+FDD0 in
  // front.
  EXPECT_EQ(written.Find("\x01"), CStr::npos);
  EXPECT_NE(written.Find("&amp;#x41;"), CStr::npos);
  EXPECT_NE(written.Find("photo&#xFDD0;&#xFDD5;.jpg"), CStr::npos);

  for (bool namespaces : {false, true}) {
    KXMLDocument back;
    back.SetTextForm(XMLTextForm::kSystem);
    ASSERT_EQ(back.Parse(written.c_str(), namespaces), 1) << back.GetErrorString();
    EXPECT_EQ(Str(back.Root()->text), tricky);
    EXPECT_EQ(std::string(back.Root()->GetAttribute("v")), tricky);
    // Writing what was read gives the same bytes again, so repeated saves do not change the
    // document.
    EXPECT_EQ(Str(back.ToString()), Str(written));
  }

  // Written by hand: an escape and its character in separate references, and raw.
  KXMLDocument raw;
  raw.SetTextForm(XMLTextForm::kSystem);
  // U+FDD0 followed by U+FDD5 reads as a plain U+FDD5, and U+FDD1 alone as the byte 1. In the
  // text, a child element stands between the escape and its character, so the reader must remember
  // the escape across it.
  ASSERT_EQ(raw.Parse("<r v='\xEF\xB7\x90\xEF\xB7\x95&#xFDD1;'>&#xFDD0;<c/>&#xFDD5;\xEF\xB7\x91</r>", false), 1);
  EXPECT_EQ(Str(raw.Root()->text), "\xEF\xB7\x95\x01");
  EXPECT_STREQ(raw.Root()->GetAttribute("v"), "\xEF\xB7\x95\x01");
}

// Storage listings, service replies and feeds: what the document says, nothing else.
TEST(KXMLDocumentText, DocumentsOfOtherSystemsReadExactlyAsWritten) {
  struct Case {
    const char* xml;
    std::string text;
  } cases[] = {
      {"<r v='&amp;#x41;'>&amp;#x41;</r>", "&#x41;"},
      {"<r v='&amp;#x1;'>&amp;#x1;</r>", "&#x1;"},  // the escape of older writers stays text
      {"<r v='photo\xEF\xB7\x95.jpg'>photo\xEF\xB7\x95.jpg</r>", "photo\xEF\xB7\x95.jpg"},
      {"<r v='&#xFDD1;&#xFDEF;'>&#xFDD1;&#xFDEF;</r>", "\xEF\xB7\x91\xEF\xB7\xAF"},
      {"<r v='&#xFDD0;&#xFDD5;'>&#xFDD0;&#xFDD5;</r>", "\xEF\xB7\x90\xEF\xB7\x95"},
  };
  // The text form is left at its default here. U+FDD0 and U+FDD5 stay two characters, where the
  // system form would make one of them.
  for (const Case& c : cases) {
    KXMLDocument doc;
    ASSERT_EQ(doc.Parse(c.xml, true), 1) << c.xml;
    EXPECT_EQ(Str(doc.Root()->text), c.text) << c.xml;
    EXPECT_EQ(std::string(doc.Root()->GetAttribute("v")), c.text) << c.xml;
  }

  // Written for another system: plain XML; a control byte, which XML cannot carry,
  // makes a document that parsers refuse instead of one that says something else.
  KXMLDocument out;
  out.AddElement(nullptr, "Key", "photo\xEF\xB7\x95.jpg");
  EXPECT_EQ(Str(out.ToString()), std::string(kDecl) + "\n<Key>photo\xEF\xB7\x95.jpg</Key>");
  out.Root()->AddChild("Bad", "a\x01");
  KXMLDocument back;
  // The writer passes the byte 1 through as it is, and the parser then refuses the document.
  EXPECT_EQ(back.Parse(out.ToString().c_str(), false), 0);
}

TEST(KXMLDocumentText, AppendTextGrowsInPlaceWhenItCan) {
  KXMLDocument doc;
  KXMLElement* root = doc.AddElement(nullptr, "r", "ab");
  const char* before = root->text.text;
  root->AppendText("cd", 2);
  EXPECT_EQ(root->text.text, before) << "the most recent piece grows in place";
  EXPECT_EQ(Str(root->text), "abcd");
  // The child takes memory behind the text, so the next append can no longer extend it and has to
  // go elsewhere.
  root->AddChild("c");
  root->AppendText("e", 1);
  EXPECT_NE(root->text.text, before);
  EXPECT_EQ(Str(root->text), "abcde");
  EXPECT_STREQ(before, "abcd") << "the old copy stays as it was";
  // The source is the element's own text. The append must still read it correctly while that same
  // text grows or moves.
  root->AppendText(root->text.text, size_t(root->text.length));
  EXPECT_EQ(Str(root->text), "abcdeabcde");

  // A parsed text longer than an arena block, delivered in many pieces.
  std::string body;
  for (int i = 0; i < 5000; i++) body += "line " + std::to_string(i) + " &amp; more\n";
  std::string expected = body;
  // Searching on from the position after the new & keeps the loop from looking at the same place
  // again.
  for (size_t at = expected.find("&amp;"); at != std::string::npos; at = expected.find("&amp;", at + 1))
    expected.replace(at, 5, "&");
  ASSERT_EQ(doc.Parse(("<t>" + body + "</t>").c_str(), false), 1);
  EXPECT_EQ(Str(doc.Root()->text), expected);
}

// ---- cost ----

std::string Repeated(const std::string& piece, size_t bytes) {
  // Adds whole pieces until the size is reached, so no tag is cut and the result may be a little
  // longer than asked.
  std::string s;
  s.reserve(bytes + piece.size());
  while (s.size() < bytes) s += piece;
  return s;
}

// What the document held at its most for each byte of input: small and the same for
// every size, whatever the shape of the input.
TEST(KXMLDocumentCost, MemoryStaysASmallMultipleOfTheInput) {
  struct Case {
    const char* what;
    std::string (*make)(size_t);
    double perByte;
  } cases[] = {
      // Text between child elements once copied the whole text at each piece.
      {"interleaved text", [](size_t n) { return "<s>" + Repeated("aaaa<b/>", n) + "</s>"; }, 14},
      {"empty elements", [](size_t n) { return "<s>" + Repeated("<a/>", n) + "</s>"; }, 24},
      {"attributes", [](size_t n) { return "<s>" + Repeated("<a b=''/>", n) + "</s>"; }, 16},
      {"long text", [](size_t n) { return "<s>" + Repeated("text &amp; more\n", n) + "</s>"; }, 3},
      {"deep nesting", [](size_t n) { return Repeated("<e>", n / 2) + Repeated("</e>", n / 2 * 4 / 3); }, 64},
  };
  for (const Case& c : cases) {
    // Both sizes have to meet the same bound per byte. A cost that grows faster than the input
    // would pass at 64 KiB and fail at 1 MiB.
    for (size_t size : {size_t(64) << 10, size_t(1) << 20}) {
      // For deep nesting the start tags get n/2 bytes at 3 bytes each and the end tags 4/3 of that
      // at 4 bytes each. With n = 65536 both come to 10923 tags, so the text is well formed.
      const std::string text = c.make(size);
      KXMLDocument doc;
      ASSERT_EQ(doc.Parse(text.c_str(), false), 1) << c.what << ": " << doc.GetErrorString();
      // Takes the peak and not what is left at the end, so copies made along the way count as
      // well.
      EXPECT_LE(double(doc.MemoryPeak()) / double(text.size()), c.perByte) << c.what << ", " << text.size() << " bytes";
    }
  }
  // Appending text between children outside a parse, too.
  KXMLDocument doc;
  KXMLElement* root = doc.AddElement(nullptr, "r");
  // A child after each piece keeps the text from growing in place. Copying all of it at each step
  // would cost quadratic memory.
  for (int i = 0; i < 100000; i++) {
    root->AppendText("aaaa", 4);
    root->AddChild("b");
  }
  EXPECT_EQ(root->text.length, 400000);
  // Allows three times the 400000 bytes of text and 96 bytes for each of the 100000 children, 10.8
  // million bytes together.
  EXPECT_LE(doc.MemoryPeak(), size_t(400000 * 3 + 100000 * 96));
}

TEST(KXMLDocumentCost, DistinctNamesCostOneLookupEach) {
  std::string text = "<s>";
  for (int i = 0; i < 200000; i++) text += "<n" + std::to_string(i) + " a" + std::to_string(i) + "='x'/>";
  text += "</s>";
  KXMLDocument doc;
  ASSERT_EQ(doc.Parse(text.c_str(), false), 1);
  // 200000 element names, as many attribute names, and the root's s.
  EXPECT_EQ(doc.NameCount(), 400001u);
  EXPECT_LE(doc.NameProbes(), 3 * doc.NameCount()) << "a table of fixed size makes this quadratic";
  // Every name is still stored once.
  const KXMLElement* first = doc.Root()->children.First();
  EXPECT_EQ(doc.InternName("n0"), first->name.text);
  EXPECT_EQ(doc.InternName("a0"), first->attributes.First()->name.text);
}

TEST(KXMLDocumentCost, TheMemoryLimitBoundsParsersAndWriters) {
  // Fits well below the limit. It is parsed after each failure to show that the same document,
  // with the limit still set, can be used again.
  const std::string small = "<s>" + Repeated("<a/>", 1000) + "</s>";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty elements", "<s>" + Repeated("<a/>", 4 << 20) + "</s>"},
      {"interleaved text", "<s>" + Repeated("aaaa<b/>", 4 << 20) + "</s>"},
      {"long text", "<s>" + Repeated("text", 4 << 20) + "</s>"},
      {"distinct names",
       [] {
         std::string t = "<s>";
         for (int i = 0; t.size() < (4u << 20); i++) t += "<n" + std::to_string(i) + "/>";
         return t + "</s>";
       }()},
      // Open elements cost the parser memory of its own, counted as well.
      {"deep nesting", Repeated("<e>", 4 << 20)},
  };
  // The inputs are about 4 MiB each and need more than this once parsed. The nested one is never
  // closed, so the limit must be met before the end of input, or the error would be a different
  // one.
  constexpr size_t kLimit = 8 << 20;
  for (const Case& c : cases) {
    KXMLDocument doc;
    doc.SetMemoryLimit(kLimit);
    EXPECT_EQ(doc.Parse(c.text.c_str(), false), 0) << c.what;
    EXPECT_STREQ(doc.GetErrorString(), "memory limit exceeded") << c.what;
    EXPECT_LE(doc.MemoryPeak(), kLimit + (20 << 10)) << c.what << ": one arena block at most beyond the limit";
    EXPECT_EQ(doc.Root(), nullptr);
    ASSERT_EQ(doc.Parse(small.c_str(), false), 1) << c.what << ": the next parse starts afresh";
    EXPECT_STREQ(doc.GetErrorString(), "");
  }

  KXMLDocument doc;
  doc.SetMemoryLimit(64 << 10);
  KXMLElement* root = doc.AddElement(nullptr, "r");
  const std::string big(100 << 10, 'x');
  // Each of these needs 100 KiB under a limit of 64 KiB. Outside a parse there is no result to
  // answer 0 with, so they throw.
  const std::function<void()> writes[] = {
      [&] { root->AddChild("big", big.c_str()); },
      [&] { root->AppendText(big.data(), big.size()); },
      [&] { doc.InternName(big.c_str()); },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "no exception";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xXMLCreationError);
    }
  }
  // The refused writes must not be counted as memory in use.
  EXPECT_LE(doc.MemoryUsed(), size_t(64 << 10));
}

// Documents that share a budget: each parse takes what it holds from it, one that cannot
// fails as at its limit, and a destroyed document gives everything back.
TEST(KXMLDocumentCost, DocumentsShareAMemoryBudget) {
  struct Budget : KXMLMemoryBudget {
    size_t limit = 0, taken = 0, peak = 0;
    bool Take(size_t bytes) override {
      // Compares with what is left instead of adding first, so a huge request cannot overflow.
      // This relies on taken not being above limit, which is why the limit is lowered only after
      // the probe is gone.
      if (bytes > limit - taken) return false;
      taken += bytes;
      peak = std::max(peak, taken);
      return true;
    }
    void Give(size_t bytes) override { taken -= bytes; }
  } budget;
  const std::string large = "<s>" + Repeated("<a/>", 100000) + "</s>";  // a few MiB parsed
  const std::string small = "<s>" + Repeated("<a/>", 100) + "</s>";
  // Practically without limit, so that the probe shows what one large parse takes.
  budget.limit = size_t(1) << 40;
  {
    KXMLDocument probe;
    probe.SetMemoryBudget(&budget);
    ASSERT_EQ(probe.Parse(large.c_str(), false), 1);
    // After the parse the budget still carries at least the document's peak; it comes back when
    // the document is destroyed.
    EXPECT_GE(budget.taken, probe.MemoryPeak());
  }
  // Room for one large parse and a half.
  budget.limit = budget.peak * 3 / 2;
  // Starts the peak afresh, so the check further down covers only the documents that share the
  // lowered limit.
  budget.peak = 0;
  {
    KXMLDocument first;
    first.SetMemoryBudget(&budget);
    ASSERT_EQ(first.Parse(large.c_str(), false), 1);
    {
      // Lives in a scope of its own: whatever it took before failing is given back before the
      // third document tries.
      KXMLDocument second;
      second.SetMemoryBudget(&budget);
      EXPECT_EQ(second.Parse(large.c_str(), false), 0) << "the first holds most of the budget";
      EXPECT_STREQ(second.GetErrorString(), "memory limit exceeded");
      EXPECT_LE(budget.peak, budget.limit);
    }
    KXMLDocument third;
    third.SetMemoryBudget(&budget);
    EXPECT_EQ(third.Parse(small.c_str(), false), 1) << "what fits still parses";
  }
  EXPECT_EQ(budget.taken, 0u) << "given back on destruction";
  KXMLDocument again;
  // With the budget empty again the large parse fits, so the earlier refusal was due to sharing
  // and not to the size of the text.
  again.SetMemoryBudget(&budget);
  EXPECT_EQ(again.Parse(large.c_str(), false), 1);
}

// ---- incremental parsing ----

TEST(KXMLDocumentChunks, EverySplitGivesTheSameTree) {
  // Has a reference, a character of several bytes, a CDATA section, a comment and prefixed names,
  // so that splits fall inside each of them.
  const std::string text =
      "<?xml version=\"1.0\"?>\n<ns:a xmlns:ns='urn:x' k=\"v&amp;w\">t\xc3\xa9xt<b/>"
      "<c d='\xEF\xB7\x91'>&#xFDD2;&lt;<![CDATA[x]]></c><!-- c --></ns:a>";
  KXMLDocument whole;
  ASSERT_EQ(whole.Parse(text.c_str(), true), 1);
  const std::string expected = Str(whole.ToString());
  // The first and the last split give one empty chunk. That must count as success: only EndParse
  // decides whether the document is complete.
  for (size_t split = 0; split <= text.size(); split++) {
    KXMLDocument doc;
    doc.BeginParse(true);
    ASSERT_EQ(doc.ParseChunk(text.substr(0, split).c_str()), 1) << split;
    ASSERT_EQ(doc.ParseChunk(text.substr(split).c_str()), 1) << split;
    ASSERT_EQ(doc.EndParse(), 1) << split;
    EXPECT_EQ(Str(doc.ToString()), expected) << split;
  }
}

TEST(KXMLDocumentChunks, AFailedStepFailsTheRestOfTheParse) {
  KXMLDocument doc;
  doc.BeginParse(false);
  EXPECT_EQ(doc.ParseChunk("<a><b>"), 1);
  EXPECT_EQ(Str(doc.Root()->name), "a") << "the tree grows with every chunk";
  EXPECT_EQ(doc.ParseChunk("</c>"), 0);
  EXPECT_STREQ(doc.GetErrorString(), "mismatched tag");
  // These end tags would fit the open elements, but the parse has already failed. The first error
  // stays the one reported, through EndParse too.
  EXPECT_EQ(doc.ParseChunk("</b></a>"), 0);
  EXPECT_EQ(doc.EndParse(), 0);
  EXPECT_STREQ(doc.GetErrorString(), "mismatched tag");

  // A new BeginParse drops both the failure and the partial tree.
  doc.BeginParse(false);
  EXPECT_EQ(doc.Root(), nullptr);
  EXPECT_EQ(doc.ParseChunk("<a/>"), 1);
  EXPECT_EQ(doc.EndParse(), 1);
  EXPECT_EQ(doc.ParseChunk("<b/>"), 0) << "no parse under way";
  EXPECT_STREQ(doc.GetErrorString(), "parsing finished");
}

// ---- depth ----

TEST(KXMLDocumentDepth, DeepNestingDoesNotExhaustTheStack) {
  // One stack frame or more per level would be 100000 deep. Parsing, writing, measuring and
  // freeing the tree must all do without that.
  constexpr int kDepth = 100000;
  std::string text, expected = kDecl;
  for (int i = 0; i < kDepth; i++) text += "<e>";
  text += "x";
  for (int i = 0; i < kDepth; i++) text += "</e>";
  // Starts at 1 because the innermost element has text and no children, so its two tags share a
  // line and are added on their own.
  for (int i = 1; i < kDepth; i++) expected += "\n<e>";
  expected += "\n<e>x</e>";
  for (int i = 1; i < kDepth; i++) expected += "\n</e>";

  KXMLDocument doc;
  ASSERT_EQ(doc.Parse(text.c_str(), false), 1);
  const CStr out = doc.ToString();
  EXPECT_TRUE(Str(out) == expected);  // not EXPECT_EQ: no diff of megabytes
  // The element's size leaves out the declaration; the 1 taken off is the terminator that sizeof
  // counts.
  EXPECT_EQ(doc.Root()->GetSerializedSize(), out.Length() - (sizeof kDecl - 1));
  ASSERT_EQ(doc.Parse("<next/>", false), 1) << "the new parse frees the deep tree";
  EXPECT_EQ(doc.Root()->children.First(), nullptr);
}

// ---- files ----

TEST(KXMLDocumentFile, SaveAndLoadRoundTrip) {
  TempDir dir;
  KXMLDocument doc;
  KXMLElement* root = doc.AddElement(nullptr, "settings");
  for (int i = 0; i < 500; i++) root->AddChild("item", CStr::Format("value %d \xc3\xa9", i).c_str());
  const std::string path = dir.File("settings.xml");
  ASSERT_TRUE(doc.SaveFile(path.c_str()));
  EXPECT_EQ(ReadFile(path), Str(doc.ToString()));
  EXPECT_GT(fs::file_size(path), 4096u) << "several read chunks";

  KXMLDocument loaded;
  ASSERT_TRUE(loaded.LoadFile(path.c_str())) << loaded.GetErrorString();
  EXPECT_EQ(Str(loaded.ToString()), Str(doc.ToString()));
  EXPECT_EQ(loaded.Root()->children.Count(), 500);

  // The document still holds the tree of the load before. A missing file, a null path and a file
  // that ends too early all answer false, and after the last no tree is left.
  EXPECT_FALSE(loaded.LoadFile(dir.File("missing.xml").c_str()));
  EXPECT_FALSE(loaded.LoadFile(nullptr));
  WriteFile(dir.File("cut.xml"), "<a><b>");
  EXPECT_FALSE(loaded.LoadFile(dir.File("cut.xml").c_str()));
  EXPECT_STREQ(loaded.GetErrorString(), "no element found");
  EXPECT_EQ(loaded.Root(), nullptr);
}

TEST(KXMLDocumentFile, ZeroByteInAFileIsRefusedNotSkipped) {
  TempDir dir;
  // The length is given because a plain literal would end at the zero byte: 4 bytes before it, the
  // byte itself and 9 after it make 14. Without that byte the text would be well formed, so
  // skipping it would let the load succeed.
  WriteFile(dir.File("nul.xml"), std::string("<a>x\0<b/>y</a>", 14));
  KXMLDocument doc;
  EXPECT_FALSE(doc.LoadFile(dir.File("nul.xml").c_str()));
  EXPECT_STREQ(doc.GetErrorString(), "not well-formed (invalid token)");
}

TEST(KXMLDocumentFile, SaveReplacesOnlyOnceTheNewTextIsWritten) {
  TempDir dir;
  const std::string path = dir.File("keep.xml");
  WriteFile(path, "old");
  // Narrower than the usual mode of a new file, so a save that put a fresh file in place without
  // carrying the mode over would show.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  KXMLDocument doc;
  doc.AddElement(nullptr, "new");
  ASSERT_TRUE(doc.SaveFile(path.c_str()));
  EXPECT_EQ(ReadFile(path), std::string(kDecl) + "\n<new></new>");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file keeps its permissions";

  EXPECT_FALSE(doc.SaveFile(dir.File("no/such/folder.xml").c_str()));
  fs::create_directory(dir.File("folder"));
  EXPECT_FALSE(doc.SaveFile(dir.File("folder").c_str())) << "a folder is not replaced";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(entry.path().filename().string());
  // The order in which a directory is listed is not fixed, so the names are sorted before they are
  // compared. The list covers the good save and both failed ones.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "keep.xml"})) << "no temporary file stays behind";
}

}  // namespace
