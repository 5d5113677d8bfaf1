// XML text escaping. Reentrant; any thread may call these. Null texts count as empty.
//
// Control characters in XML text (docs/xml-text.md): XML 1.0 cannot carry the bytes
// 1..31 other than tab, LF and CR, not even as character references. The system's own
// documents (XMLTextForm::kSystem) carry such a byte b as the noncharacter U+FDD0 + b,
// and a noncharacter U+FDD0..U+FDEF of the text itself as U+FDD0 followed by that
// character, so that every text comes back exactly. Documents of other systems
// (XMLTextForm::kStandard) are read as XML reads them and written as XML writes them.
#pragma once

#include <cstddef>

#include "foundation/base/CStr.h"

enum class XMLTextForm {
  kStandard,  // plain XML 1.0: documents of other systems (storage replies, web services, feeds)
  kSystem,    // the system's own documents: the service link, settings, records, exception forms
};

// True when XMLEncode would change the text: invalid UTF-8, a byte below 32, '"', '&',
// '\'', '<' or "]]>", and in the system form a character U+FDD0..U+FDEF.
bool NeedsXMLEncode(const char* text, XMLTextForm form = XMLTextForm::kSystem);

// The text escaped for XML element text and attribute values. Invalid UTF-8 is first
// converted from the system encoding (and reported as a warning at level 3 and above).
// In the standard form a control byte becomes a character reference that XML 1.0
// parsers refuse: such a text has no XML 1.0 form, and a refusal beats a changed text.
CStr XMLEncode(const char* text, XMLTextForm form = XMLTextForm::kSystem);
// Answers the text itself when nothing needs escaping.
CStr XMLEncode(const CStr& text, XMLTextForm form = XMLTextForm::kSystem);

// Reads parsed text of the system form back: U+FDD1..U+FDEF become the bytes 1..31,
// U+FDD0 followed by a character U+FDD0..U+FDEF becomes that character. Everything else
// stays as it is.
CStr XMLUnescapeControlChars(const char* text);
CStr XMLUnescapeControlChars(const CStr& text);
// The same on length bytes in place (the text never grows); answers the new length.
size_t XMLUnescapeControlCharsInPlace(char* text, size_t length);
