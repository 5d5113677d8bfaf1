// Hexadecimal, Base64 and URL encoding of texts on the wire and in object names.
// Reentrant; any thread may call these. See docs/text-encodings.md.
#pragma once

#include <cstddef>

#include "foundation/base/CStr.h"

// Two lowercase hex digits per byte.
CStr HexEncode(const void* data, size_t length);

// Decodes pairs of hex digits (any other character counts as 0) into buffer, which holds
// at least strlen(text) / 2 bytes; answers that count. A trailing odd digit is ignored.
unsigned HexDecode(const char* text, void* buffer);

// Base64 alphabets: standard (signatures, digests, keys) and name-safe (texts that
// become object or file names). Values 0-61 are A-Z, a-z, 0-9 in both.
constexpr char kBase64Pad = '=';
constexpr char kBase64Char62 = '+';
constexpr char kBase64Char63 = '/';
constexpr char kNameSafePad = '_';
constexpr char kNameSafeChar62 = '[';
constexpr char kNameSafeChar63 = ']';

constexpr size_t Base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }

// Writes Base64EncodedLength(length) characters and a NUL into buffer.
void Base64EncodeBuffer(const void* data, size_t length, char* buffer, char pad = kBase64Pad,
                        char char62 = kBase64Char62, char char63 = kBase64Char63);
CStr Base64Encode(const void* data, size_t length, char pad = kBase64Pad, char char62 = kBase64Char62,
                  char char63 = kBase64Char63);

// Decodes either alphabet into buffer, which holds at least strlen(text) / 4 * 3 bytes;
// answers the bytes written. A text of 3 characters or fewer gives 0; each of the last
// two characters that is a pad ('=' or '_') takes one byte off; any character outside
// both alphabets counts as 0.
unsigned Base64DecodeBuffer(const char* text, void* buffer);
CStr Base64Decode(const char* text);

// Percent-encoding: bytes in `safe`, and '/' unless encodeSlash, stay; a blank becomes
// '+' with spaceAsPlus; every other byte becomes '%' and two lowercase hex digits.
CStr URLEncode(const char* text, bool spaceAsPlus, bool encodeSlash, const char* safe);

// "%xx" becomes that byte, '+' a blank with plusAsSpace; decoding stops at a '%' that is
// not followed by two characters; a '%' followed by non-hex characters stays as it is.
CStr URLDecode(const char* text, bool plusAsSpace);
