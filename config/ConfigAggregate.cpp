/*
 * Reads, writes, copies and tests a composite item by looping over its registered children, so
 * their order alone fixes the element order. Reading and copying end in the hooks AfterRead and
 * AfterCopy, which therefore see finished children. RegisterChildren must run before any of this,
 * or the loops find nothing to do.
 */
#include "config/ConfigAggregate.h"

#include <strings.h>

#include <typeinfo>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLElement.h"

bool ConfigAggregate::IsModified() const {
  for (const ConfigItem* child : children_)
    if (child->IsModified()) return true;
  return false;
}

void ConfigAggregate::FromXML(const KXMLElement* parent, const char* key, bool renumber) {
  const KXMLElement* element = FindElement(parent);
  if (!element) return;
  const bool childRenumber = ChildRenumber(renumber);
  for (ConfigItem* child : children_) child->FromXML(element, key, childRenumber);
  AfterRead(renumber);
}

void ConfigAggregate::ToXML(KXMLElement* parent, const char* key) const {
  KXMLElement* element = AddElement(parent, nullptr);
  for (const ConfigItem* child : children_) child->ToXML(element, key);
}

void ConfigAggregate::CopyFrom(const ConfigItem& other, bool keepModified) {
  // Children are paired by index and the hook downcasts other, so a base or sibling class will not
  // do.
  KD_ASSERT(typeid(*this) == typeid(other));
  const auto& o = static_cast<const ConfigAggregate&>(other);
  if (&o == this) return;
  for (size_t i = 0; i < children_.size(); i++) children_[i]->CopyFrom(*o.children_[i], keepModified);
  AfterCopy(o, keepModified);
}

ConfigItem* ConfigAggregate::FindChild(const char* key) const {
  if (!key) return nullptr;
  for (ConfigItem* child : children_)
    if (strcasecmp(child->name, key) == 0) return child;
  return nullptr;
}

void ConfigAggregate::RegisterChildren(std::initializer_list<ConfigItem*> children) {
  KD_ASSERT(children_.empty());
  children_.assign(children);
}

void BaseConfigFile::AfterCopy(const ConfigAggregate& other, bool keepModified) {
  // The loop in CopyFrom does not reach this unregistered member.
  configEncryptionKey.CopyFrom(static_cast<const BaseConfigFile&>(other).configEncryptionKey, keepModified);
}
