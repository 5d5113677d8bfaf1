// XML text escaping. Reentrant; any thread may call these. Null texts count as empty.
//
// Control characters in XML text: see docs/xml-text.md. XMLEncode writes a byte b below
// 32 (other than tab, LF and CR) as the character reference of U+FDD0 + b, and
// XMLUnescapeControlChars, applied to element text and attribute values after parsing,
// turns those characters back into the bytes.
#pragma once

#include "foundation/base/CStr.h"

// True when XMLEncode would change the text: invalid UTF-8, a byte below 32, '"', '&',
// '\'', '<' or "]]>".
bool NeedsXMLEncode(const char* text);

// The text escaped for XML element text and attribute values. Invalid UTF-8 is first
// converted from the system encoding (and reported as a warning at level 3 and above).
CStr XMLEncode(const char* text);
CStr XMLEncode(const CStr& text);  // answers the text itself when nothing needs escaping

// Turns the characters U+FDD1..U+FDEF of parsed XML text back into the bytes 1..31.
CStr XMLUnescapeControlChars(const char* text);
CStr XMLUnescapeControlChars(const CStr& text);
