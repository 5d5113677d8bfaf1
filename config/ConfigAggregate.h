// ConfigAggregate: an item made of a fixed, ordered set of child items (members of the
// derived class, registered once by its constructor); the registration order is the
// order of their elements. BaseConfigFile: the root of a settings file.
// One thread at a time, as every item (ConfigItem.h).
#pragma once

#include <initializer_list>
#include <vector>

#include "config/ConfigItem.h"

class ConfigAggregate : public ConfigItem {
 public:
  explicit ConfigAggregate(const char* name) : ConfigItem(name) {}

  // True as soon as one child is modified; an aggregate has no flag of its own.
  bool IsModified() const override;
  // Reads every child from the aggregate's element, in registration order, then runs the
  // aggregate's own fix-ups (AfterRead). Without the element nothing happens.
  void FromXML(const KXMLElement* parent, const char* key, bool renumber) override;
  // Adds the element (modified="1" when a child is modified) and writes every child.
  void ToXML(KXMLElement* parent, const char* key) const override;
  // Copies every child of an aggregate of the same class, then AfterCopy.
  void CopyFrom(const ConfigItem& other, bool keepModified) override;

  int ChildCount() const { return int(children_.size()); }
  ConfigItem* Child(int i) const { return children_[size_t(i)]; }
  // The child of that key, compared without regard to case as elements are; null if none.
  ConfigItem* FindChild(const char* key) const;

 protected:
  // Called once by every aggregate constructor, after all its members exist.
  void RegisterChildren(std::initializer_list<ConfigItem*> children);
  // The renumber flag the children are read with (BucketConfig reads its own with true).
  virtual bool ChildRenumber(bool renumber) const { return renumber; }
  // Fix-ups after the children were read from a present element.
  virtual void AfterRead(bool renumber) {}
  // After the children were copied from other (unregistered members, owner links).
  virtual void AfterCopy(const ConfigAggregate& other, bool keepModified) {}

 private:
  std::vector<ConfigItem*> children_;  // not owned: members of the derived class
};

// The root of a settings file. Its configEncryptionKey is not a registered child: the
// settings file reads and writes it beside the root's element.
class BaseConfigFile : public ConfigAggregate {
 public:
  explicit BaseConfigFile(const char* name) : ConfigAggregate(name) {}

  // Whole-file protection: bit value 2 with GetProtectionPassword, 4 with the machine id.
  virtual int GetProtectionFlags() const = 0;
  virtual CStr GetProtectionPassword() const = 0;

  // The settings text and its reading (config/SettingsFile.cpp; the layout is in
  // docs/settings-file.md).
  //
  // Reads a settings text into root: whole-text protection is removed first ("PROTECT-"
  // or "protectedConfig"; text then holds the plain text), then the outer element's
  // configEncryptionKey and root's element are read. password (null: none) opens
  // protection by password. With forceLoadOnProtectedKeyFailure a keychain key that
  // cannot be read is passed over instead of thrown: its stored reference is kept in
  // configEncryptionKey.unreadText and the values are read and later written under
  // kUnreadableConfigKey, so they stay as stored. False
  // for a text without an outer element. Throws "xCorruptedSettingsData" for a text that
  // does not parse, "xSettingsPasswordInvalid" for protection that does not open.
  static bool ParseSettings(CStr& text, BaseConfigFile& root, const char* password, bool forceLoadOnProtectedKeyFailure,
                            bool renumber);
  // The settings text of root: configEncryptionKey (in the keychain when
  // storeKeyInKeychain, with that interaction mode, else in plain; a reference that
  // could not be read as stored) and root's element, its secrets encrypted with the key; with protect, and protection
  // flags 2 or 4 set, the whole text is wrapped in a "protectedConfig" document under a new settings key.
  static CStr SerializeSettings(const BaseConfigFile& root, int allowUserInteraction, bool storeKeyInKeychain,
                                bool protect);

  ConfigProtectedString configEncryptionKey{"configEncryptionKey", ""};

 protected:
  void AfterCopy(const ConfigAggregate& other, bool keepModified) override;
};
