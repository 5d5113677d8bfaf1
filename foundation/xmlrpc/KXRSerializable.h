// KXRDirectlySerializable: records that cross the service link as one XML-RPC value and
// write their XML directly; and the member writers and value readers they are written
// with. The functions are reentrant; a record belongs to the thread that uses it.
// Wire forms: docs/xmlrpc.md.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/xml/KXMLText.h"

struct KXMLElement;

class KXRDirectlySerializable {
 public:
  virtual ~KXRDirectlySerializable() = default;

  // Appends the record's value content: a <struct> element, or an <array> element with
  // its <data> element.
  virtual void Serialize(CStr& out) const = 0;
  // Reads the record from a <value> element.
  virtual void Deserialize(const KXMLElement& value) = 0;
};

// Member writers; each appends to out. Names are escaped like texts (the system's fixed
// identifiers need nothing of it).
// "<member><name>", name, "</name><value>".
void KXRWriteMemberStart(CStr& out, const char* name);
void KXRWriteIntMember(CStr& out, const char* name, int value);
void KXRWriteBoolMember(CStr& out, const char* name, bool value);
void KXRWriteInt64Member(CStr& out, const char* name, int64_t value);
// The text through XMLEncode; null is written empty.
void KXRWriteStringMember(CStr& out, const char* name, const char* text);
void KXRWriteStringMember(CStr& out, const char* name, const CStr& text);
// "<string>", XMLEncode(text), "</string>", inside "<value>" ... "</value>" when wrap.
void KXRWriteStringValue(CStr& out, const char* text, bool wrap);
void KXRWriteStringValue(CStr& out, const CStr& text, bool wrap);

// Readers of a member's <value> element. A null element throws xAssertFailed
// "NULL != element"; a missing typed child throws xNotSupported.
bool KXRReadBool(const KXMLElement* value);
int KXRReadInt(const KXMLElement* value);  // <int>, else <i4>
// The decimal after the first four characters of the <string> child (the "_i8:"
// prefix, not compared); a shorter text throws xNotSupported.
int64_t KXRReadInt64(const KXMLElement* value);
double KXRReadDouble(const KXMLElement* value);
// The <string> child's text; a value without any child element is read as its own text.
void KXRReadString(const KXMLElement* value, CStr& out);

// The <data> child of the <array> child of a <value> element; null when either is missing.
KXMLElement* FindXRArrayData(const KXMLElement* value);

// The <name> and <value> children of a struct's <member>, for records that read their
// members one by one; "xXMLParseFailed" when either is missing.
void KXRMemberParts(const KXMLElement& member, const KXMLElement*& name, const KXMLElement*& value);
