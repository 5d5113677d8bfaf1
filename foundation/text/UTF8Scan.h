#pragma once

// Scanning helpers of the strict UTF-8 reader, shared with the XML text escaper.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace utf8_detail {

// Length of the valid UTF-8 sequence at p (p < end), 0 when it is not valid.
inline unsigned ValidSequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  const ptrdiff_t left = end - p;
  if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;                  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;                  // surrogate
    if (c == 0xEF && p[1] == 0xBF && p[2] > 0xBD) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

inline bool AllASCII8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace utf8_detail
