// The typed items of the configuration tree and their XML form. Every item knows its
// element name (also its key), carries a "modified" flag, reads itself from the child
// element of that name below a given parent and writes itself as a new last child of a
// given parent. Leaves hold one value; aggregates (ConfigAggregate.h) hold a fixed,
// ordered set of items; lists (ConfigList.h) hold any number of aggregates of one type.
// The element layout is in docs/settings-schema.md.
//
// Values change through the set-if-changed setters (Set), which mark the item modified
// only when the value differs; reading replaces the flag with the element's "modified"
// attribute; copying keeps it or clears it.
//
// A tree is used by one thread at a time; its owner serialises access. Nothing here locks.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"

struct KXMLElement;

class ConfigItem {
 public:
  // name: a static text the item does not own.
  explicit ConfigItem(const char* name) : name(name) {}
  virtual ~ConfigItem() = default;
  ConfigItem(const ConfigItem&) = delete;
  ConfigItem& operator=(const ConfigItem&) = delete;

  // True when the item, or for an aggregate or list anything in it, is modified.
  virtual bool IsModified() const = 0;
  // Reads the item from the first child of parent whose name equals the item's name
  // without regard to case; with none the item stays exactly as it was. key is the
  // configuration encryption key for "ENCRYPTED:" values (null: none). renumber asks
  // the schema's aggregates to hand out fresh process-wide numbers.
  virtual void FromXML(const KXMLElement* parent, const char* key, bool renumber) = 0;
  // Adds the item's element as the last child of parent.
  virtual void ToXML(KXMLElement* parent, const char* key) const = 0;
  // Takes the value (and, for aggregates and lists, everything below) of an item of the
  // same class; the modified flags are the other's with keepModified, else cleared.
  virtual void CopyFrom(const ConfigItem& other, bool keepModified) = 0;

  // The attributes written on the item's element: "modified" = "1" when the item is
  // modified, else none (null). A list of name, value pairs ended by null.
  virtual const char* const* GetXMLAttributes() const;
  // The modified flag an element carries: its "modified" attribute (name compared
  // without regard to case) is exactly "1".
  virtual bool ReadXMLAttributes(const KXMLElement* element) const;

  const char* const name;

 protected:
  // The element this item reads from, or null.
  const KXMLElement* FindElement(const KXMLElement* parent) const;
  // An element's character data ("" when it has none).
  static const char* ElementText(const KXMLElement* element);
  // Adds the item's element with its attributes.
  KXMLElement* AddElement(KXMLElement* parent, const char* text) const;
};

// The base of every leaf.
class ConfigBase : public ConfigItem {
 public:
  explicit ConfigBase(const char* name) : ConfigItem(name) {}

  bool IsModified() const override { return modified; }
  void FromXML(const KXMLElement* parent, const char* key, bool renumber) override;

  bool modified = false;

 protected:
  // Reads the value from the item's element (its character data, "" when it has none).
  virtual void ReadValue(const KXMLElement* element, const char* key) = 0;
  void CopyFlag(const ConfigBase& other, bool keepModified) { modified = keepModified && other.modified; }
};

class ConfigString : public ConfigBase {
 public:
  ConfigString(const char* name, const char* defaultValue) : ConfigBase(name), value(defaultValue) {}
  ConfigString(const ConfigString& other, bool keepModified) : ConfigBase(other.name) { CopyFrom(other, keepModified); }

  // Set-if-changed: value becomes a copy of text (null is "") and the item modified, only
  // when the bytes differ.
  virtual void Set(const char* text);
  virtual void Set(const CStr& text);

  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

  CStr value;

 protected:
  void ReadValue(const KXMLElement* element, const char* key) override;
};

// A secret that the settings file may keep in the keychain: the element then holds
// "PROTECTED:" and the keychain item named like the item holds the value.
//
// A reference whose keychain item cannot be read (a locked keychain) throws; a caller
// that goes on anyway (a forced load) finds the stored text in unreadText, and every
// write puts that text back exactly, so the reference is not lost. Setting the value
// (even to the same value) drops it.
class ConfigProtectedString : public ConfigString {
 public:
  using ConfigString::ConfigString;
  ConfigProtectedString(const ConfigProtectedString& other, bool keepModified)
      : ConfigString(other, keepModified), unreadText(other.unreadText) {}

  void Set(const char* text) override;
  void Set(const CStr& text) override;
  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

  // The stored "PROTECTED:..." text of a value that could not be read; "" otherwise.
  CStr unreadText;

  // ToXML writes the value in plain. This writes it in plain when plain is true, else
  // stores it in the keychain (with the keychain's interaction mode) and writes
  // "PROTECTED:". A value that cannot be stored throws: "xUserInteractionRequired" when
  // the keychain needs the user and may not ask, else "xSettingsEncryptionFailed";
  // the secret is never written in plain instead.
  void WriteProtected(KXMLElement* parent, bool plain, int interaction) const;

 protected:
  // "PROTECTED:..." reads the keychain item (whose failure throws
  // "xSettingsDecryptionFailed"); any other text is the value.
  void ReadValue(const KXMLElement* element, const char* key) override;
};

// A secret written "ENCRYPTED:" under the configuration encryption key.
//
// A stored text that does not decrypt (another key, no key) reads as the empty value but
// is kept: it is written back unchanged, so a secret is never lost to a key that is
// missing for the moment. Setting the value (even to "") drops the kept text.
class ConfigEncryptedString : public ConfigString {
 public:
  using ConfigString::ConfigString;
  ConfigEncryptedString(const ConfigEncryptedString& other, bool keepModified)
      : ConfigString(other, keepModified), undecryptedText(other.undecryptedText) {}

  void Set(const char* text) override;
  void Set(const CStr& text) override;

  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

  // The stored text of a value that did not decrypt; "" when the value was read.
  CStr undecryptedText;

 protected:
  void ReadValue(const KXMLElement* element, const char* key) override;

 private:
  void DropUndecryptedText();
};

class ConfigInt : public ConfigBase {
 public:
  ConfigInt(const char* name, int defaultValue) : ConfigBase(name), value(defaultValue) {}
  ConfigInt(const ConfigInt& other, bool keepModified) : ConfigBase(other.name) { CopyFrom(other, keepModified); }

  void Set(int v) {
    if (v == value) return;
    value = v;
    modified = true;
  }

  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

  int value;

 protected:
  void ReadValue(const KXMLElement* element, const char* key) override;
};

// An integer whose element may be absent: present once read from an element or set, to
// any value (its default included). An absent one keeps its default value, is not
// written, and lets its readers choose a value of their own (IsPresent).
class ConfigOptionalInt : public ConfigInt {
 public:
  using ConfigInt::ConfigInt;
  ConfigOptionalInt(const ConfigOptionalInt& other, bool keepModified) : ConfigInt(other.name, 0) {
    CopyFrom(other, keepModified);
  }

  // The value set is written, even when it is the default: a newly present value
  // counts as a change.
  void Set(int v) {
    ConfigInt::Set(v);
    if (!present) modified = true;
    present = true;
  }
  bool IsPresent() const { return present; }

  void FromXML(const KXMLElement* parent, const char* key, bool renumber) override;
  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

 private:
  bool present = false;
};

class ConfigBool : public ConfigBase {
 public:
  ConfigBool(const char* name, bool defaultValue) : ConfigBase(name), value(defaultValue) {}
  ConfigBool(const ConfigBool& other, bool keepModified) : ConfigBase(other.name) { CopyFrom(other, keepModified); }

  void Set(bool v) {
    if (v == value) return;
    value = v;
    modified = true;
  }

  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

  bool value;

 protected:
  // True only when the text reads as the integer 1 ("1", " 1", "01"; not "true").
  void ReadValue(const KXMLElement* element, const char* key) override;
};

// The text of an integer setting read as C's strtol reads base 10: leading blanks and a
// sign, then digits up to the first other character; no digits give 0. Values beyond
// 32 bits are cut to the nearest limit.
int ReadConfigInteger(const char* text);

// An enumeration setting, held and written as a 32-bit integer without a range check.
template <class T>
class ConfigEnum : public ConfigBase {
 public:
  ConfigEnum(const char* name, T defaultValue) : ConfigBase(name), value(defaultValue) {}
  ConfigEnum(const ConfigEnum& other, bool keepModified) : ConfigBase(other.name) { CopyFrom(other, keepModified); }

  void Set(T v) {
    if (v == value) return;
    value = v;
    modified = true;
  }

  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override {
    value = static_cast<const ConfigEnum&>(other).value;
    CopyFlag(static_cast<const ConfigEnum&>(other), keepModified);
  }

  T value;

 protected:
  void ReadValue(const KXMLElement* element, const char* key) override;
};

// A list of texts, written as one child "value" per text; read from every child element
// whatever its name.
class ConfigStringArray : public ConfigBase {
 public:
  explicit ConfigStringArray(const char* name) : ConfigBase(name) {}
  ConfigStringArray(const ConfigStringArray& other, bool keepModified) : ConfigBase(other.name) {
    CopyFrom(other, keepModified);
  }

  // Set-if-changed: unchanged when both hold the same texts in the same order;
  // otherwise value becomes copies of the texts and the item modified.
  virtual void Set(const KestrelStringArray& texts);

  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

  KestrelStringArray value{50, 25};

 protected:
  void ReadValue(const KXMLElement* element, const char* key) override;
  // The element with one child "value" per text.
  void WriteTexts(KXMLElement* parent, const KestrelStringArray& texts) const;
};

// A list of secrets, each held in plain and written "ENCRYPTED:". As for
// ConfigEncryptedString, a text that does not decrypt reads as "" and is written back
// unchanged; a Set that changes the list drops every kept text.
class ConfigEncryptedStringArray : public ConfigStringArray {
 public:
  using ConfigStringArray::ConfigStringArray;
  ConfigEncryptedStringArray(const ConfigEncryptedStringArray& other, bool keepModified)
      : ConfigStringArray(other, keepModified) {
    undecryptedTexts.AppendAll(other.undecryptedTexts);
  }

  void Set(const KestrelStringArray& texts) override;
  void ToXML(KXMLElement* parent, const char* key) const override;
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

  // Empty, or one text per value: the stored text of each value that did not decrypt,
  // "" for the others.
  KestrelStringArray undecryptedTexts{50, 25};

 protected:
  void ReadValue(const KXMLElement* element, const char* key) override;
};

// The key passed for reading and writing when the configuration encryption key could
// not be read (told apart by its address, not its text): no value decrypts under it,
// values that did not decrypt are written back as stored, and encrypting a non-empty
// value under it throws "xSettingsEncryptionFailed" rather than writing it under a key
// that no later reader has.
extern const char kUnreadableConfigKey[];

// "ENCRYPTED:" followed by SealString of the value under the key (the sealed form of
// docs/string-encryption.md); the value itself when the key is null or the value empty.
// An empty key is a key like any other.
CStr EncryptConfigSetting(const CStr& value, const char* key);
// The decrypted value of an "ENCRYPTED:" text, of either form of DecryptString; a text
// without the prefix is the value itself. A text that does not decrypt (or is read
// without a key) gives "" and a warning in the log; reading goes on.
CStr DecryptConfigSetting(const char* text, const char* key);
// The same, answering false (out "") for a text that does not decrypt.
bool TryDecryptConfigSetting(const char* text, const char* key, CStr& out);

// The prefixes of protected and encrypted values.
constexpr char kProtectedPrefix[] = "PROTECTED:";
constexpr char kEncryptedPrefix[] = "ENCRYPTED:";

template <class T>
void ConfigEnum<T>::ToXML(KXMLElement* parent, const char* key) const {
  AddElement(parent, CStr::Format("%d", static_cast<int>(value)).c_str());
}

template <class T>
void ConfigEnum<T>::ReadValue(const KXMLElement* element, const char* key) {
  value = static_cast<T>(ReadConfigInteger(ElementText(element)));
}
