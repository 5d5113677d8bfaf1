// KXMLAttribute: one attribute of a KXMLElement, a record in its document's arena.
// Belongs to the thread that owns its document.
#pragma once

#include "foundation/base/KestrelList.h"
#include "foundation/xml/KXMLString.h"
#include "foundation/xml/KXMLText.h"

class CStr;

struct KXMLAttribute : KestrelListNode<1> {
  KXMLString name;  // interned in the document's name table
  KXMLString value;

  // Appends a blank, the name, '=' and the value (escaped as element text in the given
  // form) in quotes.
  void Serialize(CStr& output, XMLTextForm form = XMLTextForm::kSystem) const;
};
