/*
 * Turns single settings and text lists into XML elements and back, and keeps unreadable secrets
 * from being lost on the way. ConfigBase::FromXML finds the element, lets the class's ReadValue
 * take the text, then takes over the flag; writing goes through AddElement, which puts the flag on
 * the element. The encrypted classes hand the key on to TryDecryptConfigSetting and
 * EncryptConfigSetting. A secret that could not be read leaves its stored text in a second member
 * beside value; reading, setting and copying must keep the two in step, because writing prefers
 * the stored text.
 */
#include "config/ConfigItem.h"

#include <climits>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelStringEncryption.h"
#include "foundation/port/KestrelKeychain.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLElement.h"

namespace {

const char* const kAttrModified[] = {"modified", "1", nullptr};

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// ---------------------------------------------------------------------------------
// ConfigItem

const char* const* ConfigItem::GetXMLAttributes() const { return IsModified() ? kAttrModified : nullptr; }

bool ConfigItem::ReadXMLAttributes(const KXMLElement* element) const {
  return element && std::strcmp(element->GetAttribute("modified", "0"), "1") == 0;
}

const KXMLElement* ConfigItem::FindElement(const KXMLElement* parent) const {
  return parent ? parent->FindChild(name) : nullptr;
}

const char* ConfigItem::ElementText(const KXMLElement* element) { return element->text.text ? element->text.text : ""; }

KXMLElement* ConfigItem::AddElement(KXMLElement* parent, const char* text) const {
  KD_ASSERT(parent != nullptr);
  return parent->AddChild(name, text, GetXMLAttributes());
}

int ReadConfigInteger(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (IsBlank(*p)) p++;
  bool negative = false;
  // Either sign is consumed, but just one: "+-5" stops at the '-' and gives 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    // Once v is above 2147483648 further digits are skipped, so v stays below 22 billion and
    // cannot overflow. "99999999999" stops at 9999999999 and is cut to INT_MAX; "-2147483648"
    // still comes out exactly as INT_MIN.
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (*p - '0');
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// ---------------------------------------------------------------------------------
// Leaves

void ConfigBase::FromXML(const KXMLElement* parent, const char* key, bool) {
  const KXMLElement* element = FindElement(parent);
  if (!element) return;
  ReadValue(element, key);
  // Set after the value, so a ReadValue that throws leaves the old flag in place.
  modified = ReadXMLAttributes(element);
}

void ConfigString::Set(const char* text) {
  const std::string_view t(text ? text : "");
  if (value.View() == t) return;
  value = CStr(t);
  modified = true;
}

void ConfigString::Set(const CStr& text) {
  if (value.View() == text.View()) return;
  value = text;
  modified = true;
}

void ConfigString::ReadValue(const KXMLElement* element, const char*) { value = ElementText(element); }

void ConfigString::ToXML(KXMLElement* parent, const char*) const { AddElement(parent, value.c_str()); }

void ConfigString::CopyFrom(const ConfigItem& other, bool keepModified) {
  const auto& o = static_cast<const ConfigString&>(other);
  value = o.value;
  CopyFlag(o, keepModified);
}

void ConfigProtectedString::ReadValue(const KXMLElement* element, const char*) {
  const char* text = ElementText(element);
  // A reread must not keep an old reference, which ToXML would write in place of the new value.
  unreadText.Clear();
  if (std::strncmp(text, kProtectedPrefix, sizeof kProtectedPrefix - 1) != 0) {
    value = text;
    return;
  }
  try {
    // The item is looked up by name; whatever follows the prefix plays no part. If this throws,
    // value keeps what it held before.
    value = KeychainGetPassword(name);
  } catch (KDException& e) {
    unreadText = text;  // for a caller that goes on: the reference stays as stored
    KD_RETHROW(e);
  }
}

void ConfigProtectedString::Set(const char* text) {
  unreadText.Clear();
  ConfigString::Set(text);
}

void ConfigProtectedString::Set(const CStr& text) {
  unreadText.Clear();
  ConfigString::Set(text);
}

void ConfigProtectedString::CopyFrom(const ConfigItem& other, bool keepModified) {
  ConfigString::CopyFrom(other, keepModified);
  unreadText = static_cast<const ConfigProtectedString&>(other).unreadText;
}

void ConfigProtectedString::ToXML(KXMLElement* parent, const char* key) const {
  // While a reference is kept, value is not what the keychain holds, so the reference is written
  // instead.
  if (unreadText.IsEmpty())
    ConfigString::ToXML(parent, key);
  else
    AddElement(parent, unreadText.c_str());
}

void ConfigProtectedString::WriteProtected(KXMLElement* parent, bool plain, int interaction) const {
  CStr text;
  // Tested before plain: even a plain write puts the reference back, as there is no value to
  // write.
  if (!unreadText.IsEmpty()) {
    text = unreadText;  // the keychain item still holds the value; the reference stays
  } else if (plain) {
    text = value;
  } else {
    try {
      text = CStr(kProtectedPrefix) + KeychainSetPassword(name, value, interaction);
    } catch (KDException& e) {
      KD_RETHROW(e);  // never the secret in plain instead
    }
  }
  // Reached only with a finished text, so a keychain failure adds no element to parent.
  AddElement(parent, text.c_str());
}

void ConfigEncryptedString::ReadValue(const KXMLElement* element, const char* key) {
  const char* text = ElementText(element);
  // On failure value is already cleared by the call, and the whole stored text, prefix included,
  // is kept for ToXML.
  if (TryDecryptConfigSetting(text, key, value))
    undecryptedText.Clear();
  else
    undecryptedText = text;
}

void ConfigEncryptedString::ToXML(KXMLElement* parent, const char* key) const {
  if (!undecryptedText.IsEmpty())
    AddElement(parent, undecryptedText.c_str());
  else
    AddElement(parent, EncryptConfigSetting(value, key).c_str());
}

// Runs before ConfigString::Set in both setters. With a kept text value is normally "", so Set("")
// finds no difference there; marking the item here is what records that the user removed the
// secret.
void ConfigEncryptedString::DropUndecryptedText() {
  if (undecryptedText.IsEmpty()) return;
  undecryptedText.Clear();
  modified = true;  // the written text changes even when the value does not
}

void ConfigEncryptedString::Set(const char* text) {
  DropUndecryptedText();
  ConfigString::Set(text);
}

void ConfigEncryptedString::Set(const CStr& text) {
  DropUndecryptedText();
  ConfigString::Set(text);
}

void ConfigEncryptedString::CopyFrom(const ConfigItem& other, bool keepModified) {
  ConfigString::CopyFrom(other, keepModified);
  // Without this a copy would hold just the empty value and write that over the stored secret.
  undecryptedText = static_cast<const ConfigEncryptedString&>(other).undecryptedText;
}

void ConfigInt::ReadValue(const KXMLElement* element, const char*) { value = ReadConfigInteger(ElementText(element)); }

void ConfigInt::ToXML(KXMLElement* parent, const char*) const { AddElement(parent, CStr::Format("%d", value).c_str()); }

void ConfigInt::CopyFrom(const ConfigItem& other, bool keepModified) {
  const auto& o = static_cast<const ConfigInt&>(other);
  value = o.value;
  CopyFlag(o, keepModified);
}

void ConfigOptionalInt::FromXML(const KXMLElement* parent, const char* key, bool renumber) {
  // Presence depends on the element, not its text: an empty element counts as present and reads as
  // 0.
  if (FindElement(parent)) present = true;
  ConfigInt::FromXML(parent, key, renumber);
}

void ConfigOptionalInt::ToXML(KXMLElement* parent, const char* key) const {
  if (present) ConfigInt::ToXML(parent, key);
}

void ConfigOptionalInt::CopyFrom(const ConfigItem& other, bool keepModified) {
  ConfigInt::CopyFrom(other, keepModified);
  present = static_cast<const ConfigOptionalInt&>(other).present;
}

void ConfigBool::ReadValue(const KXMLElement* element, const char*) {
  // Digits are read up to the first other character, so "1x" is true, while "10" and "2" are
  // false.
  value = ReadConfigInteger(ElementText(element)) == 1;
}

void ConfigBool::ToXML(KXMLElement* parent, const char*) const { AddElement(parent, value ? "1" : "0"); }

void ConfigBool::CopyFrom(const ConfigItem& other, bool keepModified) {
  const auto& o = static_cast<const ConfigBool&>(other);
  value = o.value;
  CopyFlag(o, keepModified);
}

void ConfigStringArray::Set(const KestrelStringArray& texts) {
  const int n = texts.Count();
  // Equal counts are compared position by position, so swapping two texts is a change. Passing
  // value itself returns from here, before RemoveAll could empty the source.
  if (n == value.Count()) {
    int i = 0;
    while (i < n && texts.Get(i).View() == value.Get(i).View()) i++;
    if (i == n) return;
  }
  modified = true;
  value.RemoveAll();
  for (int i = 0; i < n; i++) value.Add(texts.Get(i));
}

void ConfigStringArray::ReadValue(const KXMLElement* element, const char*) {
  value.RemoveAll();
  for (const KXMLElement* c = element->children.First(); c; c = KXMLElement::Children::Next(c))
    value.Add(ElementText(c));
}

void ConfigStringArray::ToXML(KXMLElement* parent, const char*) const { WriteTexts(parent, value); }

void ConfigStringArray::WriteTexts(KXMLElement* parent, const KestrelStringArray& texts) const {
  KXMLElement* element = AddElement(parent, nullptr);
  const int n = texts.Count();
  for (int i = 0; i < n; i++) element->AddChild("value", texts.Get(i).c_str(), nullptr);
}

void ConfigStringArray::CopyFrom(const ConfigItem& other, bool keepModified) {
  const auto& o = static_cast<const ConfigStringArray&>(other);
  // A self-copy would empty the list before appending from it; the flag is still updated below.
  if (&o != this) {
    value.RemoveAll();
    value.AppendAll(o.value);
  }
  CopyFlag(o, keepModified);
}

void ConfigEncryptedStringArray::ReadValue(const KXMLElement* element, const char* key) {
  value.RemoveAll();
  undecryptedTexts.RemoveAll();
  // Grows in step with value, one entry per child. If the second of three texts fails, value is
  // {"a", "", "c"} and kept is {"", "ENCRYPTED:...", ""}. A failed text is never empty, since it
  // carries the prefix, so "" can stand for "was read".
  KestrelStringArray kept;
  bool anyKept = false;
  for (const KXMLElement* c = element->children.First(); c; c = KXMLElement::Children::Next(c)) {
    const char* text = ElementText(c);
    CStr plain;
    const bool ok = TryDecryptConfigSetting(text, key, plain);
    value.Add(plain);
    kept.Add(ok ? "" : text);
    anyKept = anyKept || !ok;
  }
  // With no failure undecryptedTexts stays empty, which ToXML recognises by its count.
  if (anyKept) undecryptedTexts.AppendAll(kept);
}

void ConfigEncryptedStringArray::ToXML(KXMLElement* parent, const char* key) const {
  KestrelStringArray texts;
  const int n = value.Count();
  // Kept texts are matched by index, so they are used only while the counts agree. For an empty
  // list both are 0 and the loop does not run.
  const bool anyKept = undecryptedTexts.Count() == n;
  for (int i = 0; i < n; i++) {
    if (anyKept && !undecryptedTexts.Get(i).IsEmpty())
      texts.Add(undecryptedTexts.Get(i));
    else
      texts.Add(EncryptConfigSetting(value.Get(i), key));
  }
  WriteTexts(parent, texts);
}

void ConfigEncryptedStringArray::Set(const KestrelStringArray& texts) {
  const bool wasModified = modified;
  // The flag is borrowed as a signal: cleared here, it shows afterwards whether the base Set found
  // a difference. An earlier modification is then merged back in, and an unchanged list keeps its
  // undecrypted texts.
  modified = false;
  ConfigStringArray::Set(texts);
  if (modified) undecryptedTexts.RemoveAll();  // a changed list is the user's new list
  modified = modified || wasModified;
}

void ConfigEncryptedStringArray::CopyFrom(const ConfigItem& other, bool keepModified) {
  ConfigStringArray::CopyFrom(other, keepModified);
  const auto& o = static_cast<const ConfigEncryptedStringArray&>(other);
  // The base class has already handled the flag; going on would empty the source of the copy.
  if (&o == this) return;
  undecryptedTexts.RemoveAll();
  undecryptedTexts.AppendAll(o.undecryptedTexts);
}

// ---------------------------------------------------------------------------------
// Encrypted values

const char kUnreadableConfigKey[] = "";

CStr EncryptConfigSetting(const CStr& value, const char* key) {
  // An empty value leaves before the key is examined, so a secret can be cleared even under
  // kUnreadableConfigKey.
  if (!key || value.IsEmpty()) return value;
  // Compares pointers, so this very array must be handed down the tree; a copy of its text would
  // count as an ordinary key.
  if (key == kUnreadableConfigKey)
    KD_THROW(xSettingsEncryptionFailed,
             "The settings encryption key could not be read (is the keychain locked?): a new secret cannot be saved");
  return CStr(kEncryptedPrefix) + SealString(value, key);
}

bool TryDecryptConfigSetting(const char* text, const char* key, CStr& out) {
  out.Clear();
  if (!text) return true;
  constexpr size_t kPrefixLength = sizeof kEncryptedPrefix - 1;
  // A plain text is accepted as it is, and an encrypted item writes it encrypted the next time it
  // is saved with a usable key.
  if (std::strncmp(text, kEncryptedPrefix, kPrefixLength) != 0) {
    out = text;
    return true;
  }
  // Decrypted into a local, so out stays "" unless DecryptString succeeds.
  CStr plain;
  // A null or unreadable key ends the test before DecryptString is called.
  if (key && key != kUnreadableConfigKey && DecryptString(text + kPrefixLength, key, plain)) {
    out = plain;
    return true;
  }
  KD_REPORT(3, kReportWarning, KD_EXCEPTION(xSettingsDecryptionFailed), "Failed to decrypt configuration setting: %s",
            text);
  return false;
}

CStr DecryptConfigSetting(const char* text, const char* key) {
  CStr plain;
  // The result can be ignored because a failure leaves plain empty.
  TryDecryptConfigSetting(text, key, plain);
  return plain;
}
