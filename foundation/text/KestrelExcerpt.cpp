/*
 * Turns outside text into a bounded excerpt on one line. The pointer-only TextExcerpt measures its
 * text and hands over to the one with a length, which asks ExcerptLimit once per call and then
 * copies piece by piece until one would not fit.
 */
#include "foundation/text/KestrelExcerpt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kDefaultLimit = 1024;

}  // namespace

KestrelSetting logExcerptBytesSetting("logExcerptBytes", "1024");

size_t ExcerptLimit() {
  const CStr text = logExcerptBytesSetting.Get();
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // A rest after the digits voids the number: "12k" leaves end at 'k' and gives 1024.
  return n > 0 && end && *end == 0 ? size_t(n) : kDefaultLimit;
}

CStr TextExcerpt(const char* text) { return text ? TextExcerpt(text, std::strlen(text)) : CStr("<NULL>"); }

CStr TextExcerpt(const char* bytes, size_t length) {
  if (!bytes) return CStr("<NULL>");
  const size_t limit = ExcerptLimit();
  std::string out;
  size_t i = 0;
  while (i < length) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      if (c == '\r' || c == '\n' || c == '\t')
        std::snprintf(escaped, sizeof escaped, "\\%c", c == '\r' ? 'r' : c == '\n' ? 'n' : 't');
      else
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      if (out.size() + std::strlen(escaped) > limit) break;
      out += escaped;
      i++;
      continue;
    }
    // A UTF-8 sequence goes whole or not at all.
    size_t n = 1;
    while (n < 4 && i + n < length && (static_cast<unsigned char>(bytes[i + n]) & 0xC0) == 0x80) n++;
    // With 1023 bytes out and a limit of 1024, a two-byte sequence (n = 2) ends the loop.
    if (out.size() + n > limit) break;
    out.append(bytes + i, n);
    i += n;
  }
  // The loop leaves i short of length only by a break; this suffix comes on top of the limit.
  if (i < length) out += "... (" + std::to_string(length) + " bytes)";
  return CStr(std::string_view(out));
}
