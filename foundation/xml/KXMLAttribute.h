// KXMLAttribute: one attribute of a KXMLElement, a record in its document's memory.
// Belongs to the thread that owns its document.
#pragma once

#include "foundation/xml/KXMLString.h"
#include "foundation/xml/KXMLText.h"

class CStr;

struct KXMLAttribute {
  KXMLString name;  // interned in the document's name table
  KXMLString value;
  KXMLAttribute* next = nullptr;  // the element's next attribute (KXMLElement::Attributes::Next)

  // Appends a blank, the name, '=' and the value (escaped as element text in the given
  // form) in quotes.
  void Serialize(CStr& output, XMLTextForm form = XMLTextForm::kSystem) const;
};
