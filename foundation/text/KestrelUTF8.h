// UTF-8 validation and decoding and conversion between text encodings. Reentrant; any
// thread may call these. Null texts count as empty. XML text escaping is in
// foundation/xml/KXMLText.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/CStr.h"

// The system's 8-bit encoding on this platform, as an ICU converter name.
constexpr const char* kSystemEncoding = "ISO-8859-1";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no U+FFFE or
// U+FFFF, no sequence cut short. The empty text is valid.
bool IsValidUTF8(const char* text);
bool IsValidUTF8(const char* bytes, size_t length);

// The text with every byte that is not part of a valid sequence (as IsValidUTF8 reads
// them) replaced by replacement; valid characters stay as they are.
CStr ReplaceInvalidUTF8(const char* text, char replacement);
// True when a byte of 0x80 or more occurs.
bool HasNonASCII(const char* text);

// Decodes one UTF-8 sequence at cursor: advances the cursor and answers the sequence
// length (1 to 4). A stray continuation byte, a lead byte above 0xF7 or a sequence cut
// short answers 0 and leaves the cursor. Code points from 0x10000 up come back as '?'.
int UTF8DecodeChar(const char*& cursor, uint32_t& codepoint);

// Converts between two encodings named by ICU converter names. Characters the target
// cannot hold become '?'; a text that cannot be read in the source encoding (or an
// unknown encoding name) gives "Unknown".
CStr ConvertEncoding(const char* text, const char* from, const char* to);
CStr SystemEncodingToUTF8(const char* text);
CStr UTF8ToSystemEncoding(const char* text);
