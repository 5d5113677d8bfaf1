/*
 * Converts bytes to hex, Base64 and percent-encoded text and back. The functions returning CStr
 * reserve the largest size the result can need, write straight into that buffer and then release
 * it with the length really written. Lookup tables are built at compile time and never change, so
 * calls share no mutable state. Decoding is lenient: in hex and Base64 an unknown character counts
 * as zero instead of causing an error.
 */
#include "foundation/text/KestrelEncoding.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

using Byte = unsigned char;

const char kLowerHex[] = "0123456789abcdef";

// Hex digit value, -1 for anything else.
struct HexTable {
  // Indexed by unsigned bytes; a plain char could be negative. The -1 lets URLDecode tell a bad
  // digit from a real 0.
  int8_t value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; i++) value[i] = -1;
    for (int i = 0; i < 10; i++) value['0' + i] = int8_t(i);
    for (int i = 0; i < 6; i++) {
      value['a' + i] = int8_t(10 + i);
      value['A' + i] = int8_t(10 + i);
    }
  }
};
constexpr HexTable kHex;

// The two lowercase hex digits of every byte value.
struct HexPairs {
  char digits[256][2];
  constexpr HexPairs() : digits() {
    for (int i = 0; i < 256; i++) {
      digits[i][0] = "0123456789abcdef"[i >> 4];
      digits[i][1] = "0123456789abcdef"[i & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

// Base64 value of a character of either alphabet; 0 for anything else.
struct Base64Table {
  uint8_t value[256];
  // value() fills the table with zeros, so an unknown character and the padding decode just like
  // 'A'.
  constexpr Base64Table() : value() {
    for (int i = 0; i < 26; i++) {
      value['A' + i] = uint8_t(i);
      value['a' + i] = uint8_t(26 + i);
    }
    for (int i = 0; i < 10; i++) value['0' + i] = uint8_t(52 + i);
    // '[' and ']' are the second alphabet's characters for 62 and 63, so both alphabets decode
    // without a switch.
    value[int('+')] = value[int('[')] = 62;
    value[int('/')] = value[int(']')] = 63;
  }
};
constexpr Base64Table kBase64;

}  // namespace

CStr HexEncode(const void* data, size_t length) {
  CStr result;
  if (!data || length == 0) return result;
  const Byte* p = static_cast<const Byte*>(data);
  char* out = result.GetBuffer(length * 2);
  for (const Byte* const end = p + length; p < end; p++, out += 2) std::memcpy(out, kHexPairs.digits[*p], 2);
  result.ReleaseBuffer((long long)(length * 2));
  return result;
}

// Writes strlen(text) / 2 bytes, which buffer must hold. An odd last digit is ignored, so "abc"
// gives the single byte 0xab, and a bad digit counts as 0, so "g1" gives 0x01.
unsigned HexDecode(const char* text, void* buffer) {
  if (!text || !buffer) return 0;
  const Byte* p = reinterpret_cast<const Byte*>(text);
  const size_t count = std::strlen(text) / 2;
  Byte* out = static_cast<Byte*>(buffer);
  for (size_t i = 0; i < count; i++) {
    const int hi = kHex.value[p[2 * i]];
    const int lo = kHex.value[p[2 * i + 1]];
    out[i] = Byte(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  return unsigned(count);
}

// buffer needs four characters for every three bytes begun, plus one for the closing zero. With
// length 0 only that zero is written and data is not read.
void Base64EncodeBuffer(const void* data, size_t length, char* buffer, char pad, char char62, char char63) {
  if (!buffer) return;
  char alphabet[64];
  for (int i = 0; i < 26; i++) {
    alphabet[i] = char('A' + i);
    alphabet[26 + i] = char('a' + i);
  }
  for (int i = 0; i < 10; i++) alphabet[52 + i] = char('0' + i);
  alphabet[62] = char62;
  alphabet[63] = char63;

  const Byte* p = static_cast<const Byte*>(data);
  char* out = buffer;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, cut into four groups of six: "Man" is 0x4d616e, which gives 19,
    // 22, 5, 46 and so "TWFu".
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = alphabet[(v >> 6) & 63];
    out[3] = alphabet[v & 63];
    out += 4;
  }
  // One or two bytes remain, and the missing bits are zero: "M" becomes "TQ" and two pads, "Ma"
  // becomes "TWE" and one pad.
  if (const size_t rest = length - i) {
    const uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? alphabet[(v >> 6) & 63] : pad;
    out[3] = pad;
    out += 4;
  }
  *out = 0;
}

CStr Base64Encode(const void* data, size_t length, char pad, char char62, char char63) {
  CStr result;
  if (length == 0) return result;
  const size_t n = Base64EncodedLength(length);
  // n must match what Base64EncodeBuffer writes, and the buffer needs one more character for its
  // closing zero.
  Base64EncodeBuffer(data, length, result.GetBuffer(n), pad, char62, char63);
  result.ReleaseBuffer((long long)n);
  return result;
}

unsigned Base64DecodeBuffer(const char* text, void* buffer) {
  if (!text || !buffer) return 0;
  const size_t length = std::strlen(text);
  if (length <= 3) return 0;
  // Dividing first drops an incomplete last group. Each pad among the last two characters takes
  // one byte off: "TWE=" gives 3 - 1 = 2.
  size_t count = length / 4 * 3;
  for (size_t i = length - 2; i < length; i++)
    if (text[i] == '=' || text[i] == '_') count--;
  const Byte* p = reinterpret_cast<const Byte*>(text);
  Byte* out = static_cast<Byte*>(buffer);
  size_t written = 0;
  for (size_t i = 0; i + 4 <= length && written < count; i += 4) {
    const uint32_t v = uint32_t(kBase64.value[p[i]]) << 18 | uint32_t(kBase64.value[p[i + 1]]) << 12 |
                       uint32_t(kBase64.value[p[i + 2]]) << 6 | kBase64.value[p[i + 3]];
    const Byte bytes[3] = {Byte(v >> 16), Byte(v >> 8), Byte(v)};
    for (int k = 0; k < 3 && written < count; k++) out[written++] = bytes[k];
  }
  return unsigned(written);
}

CStr Base64Decode(const char* text) {
  CStr result;
  if (!text) return result;
  // Pads are not subtracted here, so the buffer is at least as large as the decoded data.
  const size_t capacity = std::strlen(text) / 4 * 3;
  if (capacity == 0) return result;
  unsigned n = Base64DecodeBuffer(text, result.GetBuffer(capacity));
  result.ReleaseBuffer(int(n));
  return result;
}

// Only characters listed in safe, and "/" unless encodeSlash is set, stay as they are; even
// letters and digits are encoded when safe lacks them. A "/" in safe is kept whatever encodeSlash
// says.
CStr URLEncode(const char* text, bool spaceAsPlus, bool encodeSlash, const char* safe) {
  if (!text || !*text) return CStr();
  bool keep[256] = {};
  if (safe)
    for (const Byte* s = reinterpret_cast<const Byte*>(safe); *s; s++) keep[*s] = true;
  if (!encodeSlash) keep[Byte('/')] = true;

  const Byte* const begin = reinterpret_cast<const Byte*>(text);
  size_t length = 0;
  size_t extra = 0;
  bool changed = false;
  // The first pass measures the result: an escape adds two characters, a blank turned into "+"
  // none. That is why changed is tracked apart from extra.
  for (const Byte* p = begin; *p; p++, length++) {
    if (keep[*p]) continue;
    changed = true;
    if (!(spaceAsPlus && *p == ' ')) extra += 2;
  }
  if (!changed) return CStr(std::string_view(text, length));

  CStr result;
  char* out = result.GetBuffer(length + extra);
  char* const start = out;
  for (const Byte* p = begin; *p; p++) {
    const Byte c = *p;
    // Tested before the blank, so a blank listed in safe stays a blank even with spaceAsPlus.
    if (keep[c]) {
      *out++ = char(c);
    } else if (spaceAsPlus && c == ' ') {
      *out++ = '+';
    } else {
      out[0] = '%';
      out[1] = kLowerHex[c >> 4];
      out[2] = kLowerHex[c & 15];
      out += 3;
    }
  }
  result.ReleaseBuffer(out - start);
  return result;
}

CStr URLDecode(const char* text, bool plusAsSpace) {
  if (!text || !*text) return CStr();
  const size_t length = std::strlen(text);
  if (!std::memchr(text, '%', length) && !(plusAsSpace && std::memchr(text, '+', length)))
    return CStr(std::string_view(text, length));
  CStr result;
  // Decoding never lengthens the text, so the input length is enough.
  char* out = result.GetBuffer(length);
  char* const start = out;
  const Byte* p = reinterpret_cast<const Byte*>(text);
  const Byte* const end = p + length;
  while (p < end) {
    const Byte c = *p;
    if (c == '%') {
      // An escape cut short by the end of the text is dropped and ends the result: "ab%4" gives
      // "ab".
      if (end - p < 3) break;
      const int hi = kHex.value[p[1]];
      const int lo = kHex.value[p[2]];
      if (hi >= 0 && lo >= 0) {
        *out++ = char(hi << 4 | lo);
        // The decoded character is not looked at again, so "%2541" gives "%41" and not "A".
        p += 3;
        continue;
      }
      *out++ = '%';
      // Only the percent sign is passed over, so an escape right behind it still counts: "%%41"
      // gives "%A".
      p++;
      continue;
    }
    *out++ = (plusAsSpace && c == '+') ? ' ' : char(c);
    p++;
  }
  // The length comes from the pointers, so a zero byte decoded from "%00" does not shorten it.
  result.ReleaseBuffer(out - start);
  return result;
}
