/*
 * Writes struct members straight into XML-RPC text and reads typed values back from parsed
 * elements, without building KXRValue trees. The member writers open with KXRWriteMemberStart,
 * append one typed element and close with WriteMemberEnd, so a record that calls
 * KXRWriteMemberStart itself must append the closing tags too. The readers take a value element,
 * find its typed child and convert that child's text with the KXRText helpers. No state is kept
 * between calls.
 */
#include "foundation/xmlrpc/KXRSerializable.h"

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRText.h"

namespace {

// The result is never null, so the readers use its text unchecked.
const KXMLElement* TypedChild(const KXMLElement* value, const char* name, size_t length) {
  if (!value) KD_THROW(xAssertFailed, "NULL != element");
  const KXMLElement* c = value->FindChild(name, length);
  if (!c) KD_THROW(xNotSupported);
  return c;
}

void WriteMemberEnd(CStr& out) { out.Append("</value></member>", 17); }

}  // namespace

void KXRWriteMemberStart(CStr& out, const char* name) {
  out.Append("<member><name>", 14);
  KXRAppendEscaped(out, name);
  out.Append("</name><value>", 14);
}

void KXRWriteIntMember(CStr& out, const char* name, int value) {
  KXRWriteMemberStart(out, name);
  out.Append("<int>", 5).AppendInt(value).Append("</int>", 6);
  WriteMemberEnd(out);
}

void KXRWriteBoolMember(CStr& out, const char* name, bool value) {
  KXRWriteMemberStart(out, name);
  // Both forms are 20 characters long, which lets one length serve either.
  out.Append(value ? "<boolean>1</boolean>" : "<boolean>0</boolean>", 20);
  WriteMemberEnd(out);
}

void KXRWriteInt64Member(CStr& out, const char* name, int64_t value) {
  KXRWriteMemberStart(out, name);
  // 12 counts the string tag (8) and the prefix (4); 42 goes out as _i8:42 inside a string
  // element.
  out.Append("<string>_i8:", 12).AppendInt64(value).Append("</string>", 9);
  WriteMemberEnd(out);
}

void KXRWriteStringMember(CStr& out, const char* name, const char* text) {
  KXRWriteMemberStart(out, name);
  KXRWriteStringValue(out, text, false);
  WriteMemberEnd(out);
}

void KXRWriteStringMember(CStr& out, const char* name, const CStr& text) {
  KXRWriteMemberStart(out, name);
  KXRWriteStringValue(out, text, false);
  WriteMemberEnd(out);
}

void KXRWriteStringValue(CStr& out, const char* text, bool wrap) {
  out.Append(wrap ? "<value><string>" : "<string>");
  KXRAppendEscaped(out, text);
  out.Append(wrap ? "</string></value>" : "</string>");
}

void KXRWriteStringValue(CStr& out, const CStr& text, bool wrap) {
  out.Append(wrap ? "<value><string>" : "<string>");
  KXRAppendEscaped(out, text);
  out.Append(wrap ? "</string></value>" : "</string>");
}

bool KXRReadBool(const KXMLElement* value) { return KXRParseDecimal(TypedChild(value, "boolean", 7)->text.text) != 0; }

int KXRReadInt(const KXMLElement* value) {
  // Checked here because FindChild is called on value before TypedChild could test it.
  if (!value) KD_THROW(xAssertFailed, "NULL != element");
  const KXMLElement* c = value->FindChild("int", 3);
  if (!c) c = TypedChild(value, "i4", 2);
  return KXRParseInt32(c->text.text);
}

int64_t KXRReadInt64(const KXMLElement* value) {
  const KXMLElement* c = TypedChild(value, "string", 6);
  // Keeps the skip below inside the text: _i8:42 gives 42, and a bare _i8: leaves no digits and
  // gives 0.
  if (c->text.length < 4) KD_THROW(xNotSupported, "Expected int64 value not found");
  return KXRParseDecimal(c->text.text + 4);
}

double KXRReadDouble(const KXMLElement* value) { return KXRParseDouble(TypedChild(value, "double", 6)->text.text); }

void KXRReadString(const KXMLElement* value, CStr& out) {
  // An untyped value is a string (the form of a text that begins like a 64-bit integer).
  if (value && !value->children.First()) {
    out = KXRTextOf(value->text);
    return;
  }
  // A null value also ends here, where TypedChild throws.
  out = KXRTextOf(TypedChild(value, "string", 6)->text);
}

KXMLElement* FindXRArrayData(const KXMLElement* value) {
  if (!value) return nullptr;
  const KXMLElement* array = value->FindChild("array", 5);
  return array ? array->FindChild("data", 4) : nullptr;
}

void KXRMemberParts(const KXMLElement& member, const KXMLElement*& name, const KXMLElement*& value) {
  name = member.FindChild("name", 4);
  value = member.FindChild("value", 5);
  // Both outputs are already assigned, so after a throw either may be null.
  if (!name || !value) KD_THROW(xXMLParseFailed);
}
