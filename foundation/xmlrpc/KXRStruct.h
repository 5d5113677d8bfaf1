// KXRStruct: the struct kind of the XML-RPC dialect, a 10-bucket hash of named members
// that owns its members and their values. Members go out in bucket order (one-at-a-time
// hash of the name modulo 10), insertion order within a bucket. Belongs to the thread
// that built it; nothing here locks.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/xmlrpc/KXRValue.h"

struct KXMLElement;
class KXRDirectlySerializable;
class KXMLDocument;

// One member: its own copy of the name and the value it owns.
struct KXRStructMember : KestrelListNode<1> {
  KXRStructMember(const char* memberName, KXRValue* memberValue)
      : name(memberName ? memberName : ""), value(memberValue) {}
  ~KXRStructMember() { delete value; }
  KXRStructMember(const KXRStructMember&) = delete;
  KXRStructMember& operator=(const KXRStructMember&) = delete;

  const char* GetHashKey() const { return name.c_str(); }

  CStr name;
  KXRValue* value;
};

class KXRStruct final : public KestrelHash<KXRStructMember, const char*, const char*, 10, KNullMutex, 0> {
 public:
  static constexpr int kBuckets = 10;

  KXRStruct() : KestrelHash(HashString, CompareStrings) {}
  ~KXRStruct() { RemoveAll(true); }

  // Appends a member (a name already present stays, and lookups find the earlier one).
  // Takes ownership of the value.
  void AddMember(const char* name, KXRValue* value);
  void AddInt(const char* name, int value);
  void AddInt64(const char* name, int64_t value);
  void AddBool(const char* name, bool value);
  void AddString(const char* name, const char* text);
  void AddString(const char* name, const CStr& text);
  void AddStruct(const char* name, KXRStruct* value);  // takes ownership

  // The first member of that name (names compare exactly): null, or xKeyNotFound, when
  // there is none.
  KXRStructMember* Lookup(const char* name) const {
    return const_cast<KXRStruct*>(this)->KestrelHash::Lookup(name ? name : "");
  }
  KXRStructMember* FindMember(const char* name) const;
  KXRValue* GetValue(const char* name) const;
  // The text of a string member (valid while the member lives).
  const char* GetString(const char* name) const;

  // Appends "<struct>", the members, "</struct>".
  void Serialize(CStr& out) const;

  // Adds the members of a <struct> element in document order. depth counts the structs
  // and arrays around it; budget as for KXRValue::FromXML.
  void ParseMembers(const KXMLElement* structElement, int depth = 0, KXMLDocument* budget = nullptr);

  // A record carried as a string member holding "<value>" + its own form + "</value>".
  void AddXMLObject(const char* name, const KXRDirectlySerializable& object);
  void GetXMLObject(const char* name, KXRDirectlySerializable& object) const;
};
