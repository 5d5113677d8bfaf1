// KXMLElement: one element of a KXMLDocument's tree, a record in the document's arena
// that lives as long as the document. Belongs to the thread that owns its document.
//
// Callers read the fields directly: walk `children` from First() along
// KXMLElement::Children::Next, and `attributes` the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/xml/KXMLAttribute.h"
#include "foundation/xml/KXMLString.h"

class CStr;
class KXMLDocument;

struct KXMLElement : KestrelListNode<1> {
  using Attributes = KestrelList<KXMLAttribute, KNullMutex, 0>;
  using Children = KestrelList<KXMLElement, KNullMutex, 0>;

  KXMLString name;                // interned in the document's name table
  KXMLString text;                // all character data of the element, in order
  KXMLElement* parent = nullptr;  // null for the document element
  KXMLDocument* document = nullptr;
  Attributes attributes;  // in document order
  Children children;      // in document order

  // A new last child; see KXMLDocument::AddElement for text and attributes.
  KXMLElement* AddChild(const char* name, const char* text = nullptr, const char* const* attrs = nullptr);

  // The first child, or attribute value, whose name equals the given one with ASCII
  // letters compared without regard to case; null (or the default) when there is none.
  KXMLElement* FindChild(const char* name) const;
  KXMLElement* FindChild(const char* name, size_t length) const;
  const char* GetAttribute(const char* name, const char* defaultValue = nullptr) const;

  // Appends character data (no zero bytes); grows the text in place when it is the
  // arena's most recent piece and the block has room, else copies it once.
  void AppendText(const char* bytes, size_t length);

  // Unlinks every child (each cleared in turn) and every attribute; frees nothing.
  void Clear();

  // Appends the element's XML: a line break before every opening tag, no indentation;
  // an element without children closes on the line of its opening tag, one with
  // children on a line of its own; no self-closing tags. The text of an element with
  // children is left out when it is only white space.
  void Serialize(CStr& output) const;
  // Length of Serialize's output when nothing needs escaping (escaping adds to it, left
  // out white space takes from it).
  size_t GetSerializedSize() const;
};
