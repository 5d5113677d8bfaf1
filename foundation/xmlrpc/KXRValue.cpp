/*
 * Holds, writes and reads one XML-RPC value as a tree. The kind set at construction selects the
 * field that Serialize reads, and the struct and array kinds recurse: writing through
 * KXRStruct::Serialize and the array's items, reading through ParseMembers and FromXML itself. On
 * reading, depth grows by one per container and the optional budget is passed down, so both limits
 * cover the whole tree. The Parse functions build no tree and read one expected type directly from
 * an element.
 */
#include "foundation/xmlrpc/KXRValue.h"

#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRText.h"

namespace {

// The child elements a value can hold, as FromXML tells them apart.
enum ChildKind {
  kChildBoolean,
  kChildI4,
  kChildInt,
  kChildString,
  kChildStruct,
  kChildArray,
  kChildOther,
  kChildKinds
};

// Switching on the length first leaves at most two comparisons per name. Case is ignored, so INT
// counts as int.
ChildKind Classify(const KXMLString& name) {
  switch (name.length) {
    case 2:
      if (name.EqualsNoCase("i4", 2)) return kChildI4;
      break;
    case 3:
      if (name.EqualsNoCase("int", 3)) return kChildInt;
      break;
    case 5:
      if (name.EqualsNoCase("array", 5)) return kChildArray;
      break;
    case 6:
      if (name.EqualsNoCase("string", 6)) return kChildString;
      if (name.EqualsNoCase("struct", 6)) return kChildStruct;
      break;
    case 7:
      if (name.EqualsNoCase("boolean", 7)) return kChildBoolean;
      break;
    default:
      break;
  }
  return kChildOther;
}

// The <value> child of an element, else the element itself.
const KXMLElement* ValueElement(const KXMLElement* element) {
  const KXMLElement* v = element->FindChild("value", 5);
  return v ? v : element;
}

// The array type admits only four-character prefixes, and the length test keeps memcmp inside a
// shorter text.
bool StartsWith(const KXMLString& s, const char (&prefix)[5]) {
  return s.length >= 4 && std::memcmp(s.text, prefix, 4) == 0;
}

// What a converted value costs in memory, about: the value and its allocation, a text's
// bytes and their allocation, an item's slot in its array.
constexpr size_t kAllocation = 32;
constexpr size_t kValueCost = sizeof(KXRValue) + kAllocation;
constexpr size_t kArrayItemCost = 2 * sizeof(void*);

// Without a budget nothing is counted.
void Charge(KXMLDocument* budget, size_t bytes) {
  if (budget) budget->ChargeReaderMemory(bytes);
}

// An empty text is counted as needing no allocation; 10 characters cost 10 + 1 + 32 = 43.
size_t TextCost(size_t length) { return length ? length + 1 + kAllocation : 0; }

// The outermost container has depth 0, so 64 nested levels pass (0 to 63) and the 65th throws.
// This also bounds the recursion of FromXML and ParseMembers.
void CheckDepth(int depth) {
  if (depth >= KXRValue::kMaxDepth)
    KD_THROW(xXMLParseFailed, "XML-RPC value nested deeper than %d levels", KXRValue::kMaxDepth);
}

}  // namespace

// Replacing null here lets Serialize and ParseMembers use structValue unchecked for this kind.
KXRValue::KXRValue(KXRStruct* value) : kind(kStruct), structValue(value ? value : new KXRStruct) {}
KXRValue::KXRValue(bool value) : kind(kBoolean), boolValue(value) {}
KXRValue::KXRValue(int value) : kind(kInt), intValue(value) {}
KXRValue::KXRValue(long value) : kind(kInt64), int64Value(value) {}
KXRValue::KXRValue(long long value) : kind(kInt64), int64Value(value) {}
KXRValue::KXRValue(double value) : kind(kDouble), doubleValue(value) {}
KXRValue::KXRValue(const char* value) : kind(kString), text(value ? value : "") {}
KXRValue::KXRValue(const CStr& value) : kind(kString), text(value) {}
KXRValue::KXRValue(KXRValueArray* items) : kind(kArray), arrayValue(items ? items : new KXRValueArray) {}

KXRValue::KXRValue(const KestrelStringArray& strings) : kind(kArray), arrayValue(new KXRValueArray) {
  const int n = strings.Count();
  for (int i = 0; i < n; i++) {
    auto item = std::make_unique<KXRValue>(strings.Get(i));
    // The guard lets go only after Add returns, so an item that could not be added is still freed.
    arrayValue->Add(item.get());
    item.release();
  }
}

KXRValue::~KXRValue() {
  // Both pointers start null and at most one is set, so the other delete does nothing.
  delete structValue;
  delete arrayValue;
}

void KXRValue::Serialize(CStr& out) const {
  switch (kind) {
    case kBoolean:
      out.Append(boolValue ? "<boolean>1</boolean>" : "<boolean>0</boolean>");
      break;
    case kInt:
      out.Append("<int>", 5).AppendInt(intValue).Append("</int>", 6);
      break;
    case kLong:
      // FromXML accepts this prefix too, but the value comes back as kInt64.
      out.Append("<string>_li:", 12).AppendInt(longValue).Append("</string>", 9);
      break;
    case kInt64:
      out.Append("<string>_i8:", 12).AppendInt64(int64Value).Append("</string>", 9);
      break;
    case kDouble:
      out.Append("<double>", 8).AppendDouble(doubleValue, 6).Append("</double>", 9);
      break;
    case kString:
      KXRAppendStringValue(out, text);
      break;
    case kStruct:
      structValue->Serialize(out);
      break;
    case kArray: {
      out.Append("<array><data>", 13);
      const int n = arrayValue->Count();
      for (int i = 0; i < n; i++) {
        const KXRValue* item = (*arrayValue)[i];
        // A null item has no form to write, and the call below would dereference it.
        KD_ASSERT(item != nullptr);
        out.Append("<value>", 7);
        item->Serialize(out);
        out.Append("</value>", 8);
      }
      out.Append("</data></array>", 15);
      break;
    }
    default:
      KD_THROW(xNotSupported);
  }
}

// Picks the type by a fixed priority, not by document order: boolean, i4, int, string, struct,
// array. A value holding an int and then a boolean is therefore read as the boolean. A value
// without child elements is a string.
std::unique_ptr<KXRValue> KXRValue::FromXML(const KXMLElement* element, int depth, KXMLDocument* budget) {
  KD_ASSERT(element != nullptr);
  const KXMLElement* v = ValueElement(element);
  Charge(budget, kValueCost);

  // The first child of each kind, in one pass.
  const KXMLElement* first[kChildKinds] = {};
  for (const KXMLElement* c = v->children.First(); c; c = KXMLElement::Children::Next(c)) {
    const ChildKind k = Classify(c->name);
    // Later children of the same kind are ignored.
    if (!first[k]) first[k] = c;
  }

  if (const KXMLElement* b = first[kChildBoolean])
    return std::make_unique<KXRValue>(KXRParseDecimal(b->text.text) != 0);
  // When both are present i4 wins here, while ParseInt looks for int first. Numbers wrap to 32
  // bits: 4294967295 becomes -1.
  if (const KXMLElement* i = first[kChildI4] ? first[kChildI4] : first[kChildInt])
    return std::make_unique<KXRValue>(int(KXRParseInt32(i->text.text)));
  if (const KXMLElement* s = first[kChildString]) {
    // Either prefix makes an int64 value, so _li:42 gives 42. The match also guarantees the four
    // characters skipped.
    if (StartsWith(s->text, "_i8:") || StartsWith(s->text, "_li:"))
      return std::make_unique<KXRValue>(static_cast<long long>(KXRParseDecimal(s->text.text + 4)));
    Charge(budget, TextCost(s->text.length));
    return std::make_unique<KXRValue>(KXRTextOf(s->text));
  }
  // Children exist but none is a scalar handled above, so only a struct or an array is still
  // accepted.
  if (v->children.First()) {
    if (const KXMLElement* s = first[kChildStruct]) {
      CheckDepth(depth);
      auto value = std::make_unique<KXRValue>(new KXRStruct);
      Charge(budget, sizeof(KXRStruct) + kAllocation);
      // The members lie one level deeper. If one fails, the unique_ptr frees the struct with the
      // members already added.
      value->structValue->ParseMembers(s, depth + 1, budget);
      return value;
    }
    if (const KXMLElement* a = first[kChildArray]) {
      const KXMLElement* data = a->FindChild("data", 4);
      if (!data) KD_THROW(xXMLParseFailed);
      CheckDepth(depth);
      Charge(budget, sizeof(KXRValueArray) + kAllocation);
      auto value = std::make_unique<KXRValue>(new KXRValueArray);
      for (const KXMLElement* c = data->children.First(); c; c = KXMLElement::Children::Next(c)) {
        // This pays for the slot only; FromXML charges for the item itself.
        Charge(budget, kArrayItemCost);
        // Children of data are not checked by name: one that neither is nor holds a value element
        // is converted as if it were the value.
        std::unique_ptr<KXRValue> item = FromXML(c, depth + 1, budget);
        value->arrayValue->Add(item.get());
        item.release();
      }
      return value;
    }
    KD_THROW(xNotSupported);
  }
  // No prefix test here: an untyped _i8:5 stays that five-character string, which is how
  // KXRAppendStringValue protects such texts.
  Charge(budget, TextCost(v->text.length));
  return std::make_unique<KXRValue>(KXRTextOf(v->text));
}

void KXRValue::CheckType(int expected) const {
  if (kind != expected) KD_THROW(xValueTypeMismatch, "Incorrect type - expected=%d actual=%d", expected, kind);
}

// Unlike FromXML, the Parse functions for bool, int, int64 and double answer a missing typed child
// with xXMLParseFailed.
bool KXRValue::ParseBool(const KXMLElement* element) {
  KD_ASSERT(element != nullptr);
  const KXMLElement* b = ValueElement(element)->FindChild("boolean", 7);
  if (!b) KD_THROW(xXMLParseFailed, "Expected bool value not found");
  return KXRParseDecimal(b->text.text) != 0;
}

int KXRValue::ParseInt(const KXMLElement* element) {
  KD_ASSERT(element != nullptr);
  const KXMLElement* v = ValueElement(element);
  const KXMLElement* i = v->FindChild("int", 3);
  if (!i) i = v->FindChild("i4", 2);
  if (!i) KD_THROW(xXMLParseFailed, "Expected int/i4 value not found");
  return KXRParseInt32(i->text.text);
}

int64_t KXRValue::ParseInt64(const KXMLElement* element) {
  KD_ASSERT(element != nullptr);
  const KXMLElement* s = ValueElement(element)->FindChild("string", 6);
  // Only _i8: is accepted, so an _li: text that FromXML would convert throws here.
  if (!s || !StartsWith(s->text, "_i8:")) KD_THROW(xXMLParseFailed, "Expected int64 value not found");
  return KXRParseDecimal(s->text.text + 4);
}

double KXRValue::ParseDouble(const KXMLElement* element) {
  KD_ASSERT(element != nullptr);
  const KXMLElement* d = ValueElement(element)->FindChild("double", 6);
  if (!d) KD_THROW(xXMLParseFailed, "Expected double value not found");
  return KXRParseDouble(d->text.text);
}

CStr KXRValue::ParseString(const KXMLElement* element) {
  KD_ASSERT(element != nullptr);
  const KXMLElement* v = ValueElement(element);
  const KXMLElement* s = v->FindChild("string", 6);
  // An untyped value gives its own text, and a prefix such as _i8: is returned as part of the
  // string.
  return KXRTextOf(s ? s->text : v->text);
}

int KXRValueArray::AddStruct(KXRStruct* value) {
  // A null struct is added as an empty one.
  auto item = std::make_unique<KXRValue>(value);
  const int index = Add(item.get());
  // The array owns the item from here on; had Add thrown, the guard would have freed it and its
  // struct.
  item.release();
  return index;
}
