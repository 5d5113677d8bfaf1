// KXRValue: one value of the service link's XML-RPC dialect, of eight kinds, and
// KXRValueArray, the items of the array kind. A value owns its struct or array and
// everything below; it belongs to the thread that built it and nothing here locks.
// Wire forms: docs/xmlrpc.md.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"

struct KXMLElement;
class KXMLDocument;
class KXRStruct;
class KXRValueArray;

class KXRValue final {
 public:
  // Kind numbers, fixed: they appear in type-mismatch messages.
  static constexpr int kBoolean = 1;
  static constexpr int kInt = 2;
  static constexpr int kLong = 3;  // written as "_li:"; nothing creates it
  static constexpr int kInt64 = 4;
  static constexpr int kDouble = 5;
  static constexpr int kString = 6;
  static constexpr int kStruct = 7;
  static constexpr int kArray = 8;

  // Structs and arrays nested deeper than this are refused by the readers.
  static constexpr int kMaxDepth = 64;

  explicit KXRValue(KXRStruct* value);  // takes ownership (null: an empty struct)
  explicit KXRValue(bool value);
  explicit KXRValue(int value);
  explicit KXRValue(long value);       // int64
  explicit KXRValue(long long value);  // int64
  explicit KXRValue(double value);
  explicit KXRValue(const char* text);  // copied; null as empty
  explicit KXRValue(const CStr& text);
  explicit KXRValue(KXRValueArray* items);               // takes ownership (null: an empty array)
  explicit KXRValue(const KestrelStringArray& strings);  // an array of string values
  ~KXRValue();
  KXRValue(const KXRValue&) = delete;
  KXRValue& operator=(const KXRValue&) = delete;

  // Appends the kind's form, without the surrounding <value> element.
  void Serialize(CStr& out) const;

  // A new value from a <value> element (or from an element holding one). depth counts
  // the structs and arrays around it. With a budget (the document the element belongs
  // to), the memory the value takes is charged to that document's limit as it is built
  // (KXMLDocument::ChargeReaderMemory), so a request cannot convert to more than its
  // limit allows.
  static std::unique_ptr<KXRValue> FromXML(const KXMLElement* element, int depth = 0, KXMLDocument* budget = nullptr);

  // Throws xValueTypeMismatch unless the value is of the expected kind.
  void CheckType(int expected) const;

  // Typed readers of a <value> element (or of an element holding one).
  static bool ParseBool(const KXMLElement* element);
  static int ParseInt(const KXMLElement* element);
  static int64_t ParseInt64(const KXMLElement* element);
  static double ParseDouble(const KXMLElement* element);
  static CStr ParseString(const KXMLElement* element);

  int kind;
  CStr text;  // string kind only
  bool boolValue = false;
  int intValue = 0;
  int longValue = 0;
  int64_t int64Value = 0;
  double doubleValue = 0;
  KXRStruct* structValue = nullptr;     // owned, struct kind only
  KXRValueArray* arrayValue = nullptr;  // owned, array kind only
};

// The items of an array value, in wire order; owns them.
class KXRValueArray final : public KestrelArray<KXRValue, KNullMutex> {
 public:
  KXRValueArray() : KestrelArray(50, 25, false) {}
  ~KXRValueArray() override { RemoveAll(true); }

  // Appends a struct value owning the struct; answers its index.
  int AddStruct(KXRStruct* value);
};
