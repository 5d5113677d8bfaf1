/*
 * Builds, searches, writes and parses the named members of an XML-RPC struct. The Add functions
 * wrap their argument in a KXRValue and, like ParseMembers, hand it to AddMember, which makes the
 * entry and inserts it. Nested data recurses between this class and KXRValue: Serialize calls each
 * value's Serialize, and ParseMembers calls KXRValue::FromXML. Whole records take another path, as
 * XML text inside a string member that GetXMLObject parses again with a document of its own.
 */
#include "foundation/xmlrpc/KXRStruct.h"

#include <memory>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRSerializable.h"
#include "foundation/xmlrpc/KXRText.h"

void KXRStruct::AddMember(const char* name, KXRValue* value) {
  // Frees the value if creating the member throws; once the member exists its destructor deletes
  // the value, so the guard must let go before Insert.
  std::unique_ptr<KXRValue> owned(value);
  KD_ASSERT(value != nullptr);
  auto* member = new KXRStructMember(name, value);
  owned.release();
  Insert(member);
}

void KXRStruct::AddInt(const char* name, int value) { AddMember(name, new KXRValue(value)); }

void KXRStruct::AddInt64(const char* name, int64_t value) {
  // The cast picks one constructor whichever built-in type int64_t is.
  AddMember(name, new KXRValue(static_cast<long long>(value)));
}

void KXRStruct::AddBool(const char* name, bool value) { AddMember(name, new KXRValue(value)); }

void KXRStruct::AddString(const char* name, const char* text) { AddMember(name, new KXRValue(text)); }

void KXRStruct::AddString(const char* name, const CStr& text) { AddMember(name, new KXRValue(text)); }

void KXRStruct::AddStruct(const char* name, KXRStruct* value) {
  std::unique_ptr<KXRStruct> owned(value);
  // Ownership moves in steps, from the guard to the new KXRValue and then to AddMember; a null
  // struct becomes an empty one.
  auto* v = new KXRValue(value);
  owned.release();
  AddMember(name, v);
}

KXRStructMember* KXRStruct::FindMember(const char* name) const {
  KXRStructMember* m = Lookup(name);
  if (!m) KD_THROW(xKeyNotFound, "Could not find XML struct member: %s", name ? name : "");
  return m;
}

KXRValue* KXRStruct::GetValue(const char* name) const {
  try {
    return FindMember(name)->value;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

const char* KXRStruct::GetString(const char* name) const {
  const KXRValue* v = GetValue(name);
  // Without this check another kind would answer its unused, empty text.
  v->CheckType(KXRValue::kString);
  return v->text.c_str();
}

void KXRStruct::Serialize(CStr& out) const {
  auto* self = const_cast<KXRStruct*>(this);  // walking the buckets changes nothing
  out.Append("<struct>", 8);
  for (int b = 0; b < kBuckets; b++) {
    for (const KXRStructMember* m = self->BucketAt(b).First(); m; m = Bucket::Next(m)) {
      out.Append("<member><name>", 14);
      KXRAppendEscaped(out, m->name);
      out.Append("</name><value>", 14);
      m->value->Serialize(out);
      out.Append("</value></member>", 17);
    }
  }
  out.Append("</struct>", 9);
}

namespace {
// A member's entry and its name's allocation, about (KXRValue.cpp charges the value).
constexpr size_t kMemberCost = sizeof(KXRStructMember) + 32 + 2 * sizeof(void*);
}  // namespace

void KXRStruct::ParseMembers(const KXMLElement* structElement, int depth, KXMLDocument* budget) {
  KD_ASSERT(structElement != nullptr);
  for (const KXMLElement* c = structElement->children.First(); c; c = KXMLElement::Children::Next(c)) {
    const KXMLElement* name = c->FindChild("name", 4);
    const KXMLElement* value = c->FindChild("value", 5);
    if (!name || !value) KD_THROW(xXMLParseFailed);
    // Charged before the value is converted and the member allocated; the 1 is for the name's
    // terminator.
    if (budget) budget->ChargeReaderMemory(kMemberCost + name->text.length + 1);
    // depth goes on unchanged because FromXML already added one for this struct. A throw here
    // leaves the earlier members in place.
    AddMember(name->text.text, KXRValue::FromXML(value, depth, budget).release());
  }
}

void KXRStruct::AddXMLObject(const char* name, const KXRDirectlySerializable& object) {
  CStr text("<value>", 1024);
  object.Serialize(text);
  text.Append("</value>", 8);
  // The tags inside the text are escaped when this struct is serialized, so the record travels as
  // plain characters.
  AddString(name, text);
}

void KXRStruct::GetXMLObject(const char* name, KXRDirectlySerializable& object) const {
  const KXRValue* v = GetValue(name);
  v->CheckType(KXRValue::kString);
  KXMLDocument document;
  document.SetRefuseDoctype(true);  // the link's documents have none
  document.SetTextForm(XMLTextForm::kSystem);
  // The record is not touched until its text has parsed.
  if (!document.Parse(v->text.c_str(), true))
    KD_THROW(xXMLParseFailed, "error parsing XML object in struct: %s", document.GetErrorString());
  // The root is the value element AddXMLObject wrapped around the record. The document ends with
  // this call, so Deserialize must copy what the record keeps.
  object.Deserialize(*document.Root());
}
