// KXMLElement: one element of a KXMLDocument's tree, a record in the document's memory
// that lives until the document is parsed into again or destroyed. Belongs to the
// thread that owns its document.
//
// Callers read the fields directly: walk `children` from First() along
// KXMLElement::Children::Next, and `attributes` the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/xml/KXMLAttribute.h"
#include "foundation/xml/KXMLString.h"

class CStr;
class KXMLDocument;

// The attributes or children of one element in document order, linked through their
// `next` fields. Only the document links and unlinks.
template <class T>
class KXMLList {
 public:
  T* First() const { return first_; }
  static T* Next(const T* e) { return e->next; }
  int Count() const {  // walks the list
    int n = 0;
    for (const T* e = first_; e; e = e->next) n++;
    return n;
  }

 protected:
  friend class KXMLDocument;
  friend struct KXMLElement;
  T* first_ = nullptr;
};

// The same with its last member at hand, for appending.
template <class T>
class KXMLTailList : public KXMLList<T> {
 public:
  T* Last() const { return last_; }

 private:
  friend class KXMLDocument;
  friend struct KXMLElement;
  void AddTail(T* e) {
    e->next = nullptr;
    if (last_)
      last_->next = e;
    else
      this->first_ = e;
    last_ = e;
  }
  T* last_ = nullptr;
};

struct KXMLElement {
  using Attributes = KXMLList<KXMLAttribute>;
  using Children = KXMLTailList<KXMLElement>;

  KXMLString name;                // interned in the document's name table
  KXMLString text;                // all character data of the element, in order
  KXMLElement* parent = nullptr;  // null for the document element
  KXMLDocument* document = nullptr;
  Attributes attributes;        // in document order
  Children children;            // in document order
  KXMLElement* next = nullptr;  // the next sibling (Children::Next)

  // A new last child; see KXMLDocument::AddElement for text and attributes.
  KXMLElement* AddChild(const char* name, const char* text = nullptr, const char* const* attrs = nullptr);

  // The first child, or attribute value, whose name equals the given one with ASCII
  // letters compared without regard to case; null (or the default) when there is none.
  KXMLElement* FindChild(const char* name) const;
  KXMLElement* FindChild(const char* name, size_t length) const;
  const char* GetAttribute(const char* name, const char* defaultValue = nullptr) const;

  // Appends character data (no zero bytes), in amortised constant time per byte: the
  // text grows in place into its spare bytes or at the end of the document's memory,
  // else moves once to a piece twice as large. The bytes may be part of the text itself.
  // Throws xXMLCreationError beyond the document's memory limit.
  void AppendText(const char* bytes, size_t length);

  // Unlinks every child (each cleared in turn) and every attribute; frees nothing.
  void Clear();

  // Appends the element's XML in its document's text form: a line break before every
  // opening tag, no indentation; an element without children closes on the line of its
  // opening tag, one with children on a line of its own; no self-closing tags. The text
  // of an element with children is left out when it is only white space.
  void Serialize(CStr& output) const;
  // Length of Serialize's output when nothing needs escaping (escaping adds to it, left
  // out white space takes from it).
  size_t GetSerializedSize() const;
};
