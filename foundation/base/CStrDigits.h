#pragma once

// Digits of CStr's integer appends and of its formatter; internal to foundation/base.

namespace cstr_detail {

// Writes the decimal or hexadecimal digits of v backwards ending at end; returns the start.
inline char* UnsignedDigits(unsigned long long v, char* end, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    *--end = digits[v % base];
    v /= base;
  } while (v);
  return end;
}

}  // namespace cstr_detail
