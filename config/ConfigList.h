// ConfigList<T>: a setting holding any number of aggregates of one type T (which derives
// from KestrelListNode<1>), in insertion order, which is also their order in the file.
// The list owns its items. Its element holds one "value" element per item, each holding
// the item's own element. One thread at a time, as every item (ConfigItem.h).
#pragma once

#include <memory>

#include "config/ConfigItem.h"
#include "foundation/base/KestrelList.h"
#include "foundation/xml/KXMLElement.h"

template <class T>
class ConfigList : public KestrelList<T, KNullMutex, 0>, public ConfigItem {
  using List = KestrelList<T, KNullMutex, 0>;

 public:
  explicit ConfigList(const char* name) : ConfigItem(name) {}
  // Copies of every item (T's copy constructor with keepModified), in order.
  ConfigList(const ConfigList& other, bool keepModified) : ConfigItem(other.name) { CopyFrom(other, keepModified); }
  ~ConfigList() override { Clear(); }

  // Appending and unlinking leave the list's own flag alone: the code that adds or
  // removes an item marks the list (modified = true) itself.
  void Append(T* item) { List::AddTail(item); }
  // Takes the item out of the list without deleting it; the caller then owns it.
  void Unlink(T* item) { List::Remove(item); }
  // Empties the list, deleting the items.
  void Clear() { List::RemoveAll(true); }

  // True as soon as one item is modified, else the list's own flag.
  bool IsModified() const override {
    for (T* item : *this)
      if (item->IsModified()) return true;
    return modified;
  }

  // With the list's element present: the items are deleted, then every child element
  // (whatever its name) yields a new T with its defaults that reads itself from that
  // child; the list's flag becomes the element's. Without the element nothing happens.
  void FromXML(const KXMLElement* parent, const char* key, bool renumber) override {
    const KXMLElement* element = FindElement(parent);
    if (!element) return;
    Clear();
    for (const KXMLElement* c = element->children.First(); c; c = KXMLElement::Children::Next(c)) {
      auto item = std::make_unique<T>();
      item->FromXML(c, key, renumber);
      Append(item.release());
    }
    modified = ReadXMLAttributes(element);
  }

  void ToXML(KXMLElement* parent, const char* key) const override {
    KXMLElement* element = AddElement(parent, nullptr);
    for (const T* item : *this) item->ToXML(element->AddChild("value", nullptr, nullptr), key);
  }

  void CopyFrom(const ConfigItem& other, bool keepModified) override {
    const auto& o = static_cast<const ConfigList&>(other);
    if (&o == this) return;
    Clear();
    for (const T* item : o) Append(new T(*item, keepModified));
    modified = keepModified && o.modified;
  }

  // Range-for over the items: for (BucketConfig* b : buckets).
  class Iterator {
   public:
    explicit Iterator(T* item) : item_(item) {}
    T* operator*() const { return item_; }
    Iterator& operator++() {
      item_ = List::Next(item_);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return item_ != other.item_; }

   private:
    T* item_;
  };
  Iterator begin() const { return Iterator(List::First()); }
  Iterator end() const { return Iterator(nullptr); }

  bool modified = false;
};
