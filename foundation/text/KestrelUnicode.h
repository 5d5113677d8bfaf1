// Unicode handling of file names through ICU: normalisation-insensitive comparison,
// NFC/NFD conversion, the UTF-8/UTF-16 conversions they need and a right-to-left test.
// Threads: no shared state; any thread may call these.
//
// Text is UTF-8 everywhere else; UTF-16 (char16_t, ICU's UChar) exists only here. Pure
// ASCII text has one normal form and never reaches ICU.
#pragma once

#include <memory>

#include "foundation/base/CStr.h"

// True for null text or text without bytes of 0x80 or more.
bool IsASCIIText(const char* text);

// Three-way comparison in which canonically equivalent spellings (NFC and NFD of one
// name) are equal; case is ignored when caseSensitive is false. A name longer than 1023
// UTF-16 units is not compared: -1 when it is a, else 1 (byte-identical names are equal).
// Text that is not well-formed UTF-8 is compared byte by byte.
int CompareFileNames(const char* a, const char* b, bool caseSensitive);

// The path in NFD (toNFD) or NFC. Unchanged when it is ASCII, already in that form,
// longer than 1023 UTF-16 units, or not well-formed UTF-8.
CStr NormalizeUnicode(const char* path, bool toNFD);

// True when text is null, ASCII, or well-formed and already in NFD (nfd) or NFC.
bool IsNormalizedUnicode(const char* text, bool nfd);

// True when the text, as one paragraph of default direction left to right, is right to
// left or mixed.
bool HasRightToLeftText(const char* text);

// Lenient conversion (malformed UTF-8 gives unspecified units, never a read past the
// text) into capacity units, always zero-terminated. False when the result and its
// terminator do not fit; length, when given, receives the result's length.
bool UTF8ToUTF16(const char* str, char16_t* result, int capacity, int* length);
// The conversion into a new array of exactly the needed size; null on failure.
std::unique_ptr<char16_t[]> UTF8ToUTF16Alloc(const char* str, int* length);

// Zero-terminated UTF-16 to UTF-8 into capacity bytes, zero-terminated; false when it
// does not fit or the UTF-16 is malformed.
bool UTF16ToUTF8(const char16_t* wstr, char* result, int capacity);
bool UTF16ToUTF8CStr(const char16_t* wstr, CStr& result);
// Empty on failure.
CStr UTF16ToCStr(const char16_t* wstr);
