#include "foundation/text/KestrelExcerpt.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kDefaultLimit = 1024;

}  // namespace

KestrelSetting logExcerptBytesSetting("logExcerptBytes", "1024");

size_t ExcerptLimit() {
  const CStr text = logExcerptBytesSetting.Get();
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  return n > 0 && end && *end == 0 ? size_t(n) : kDefaultLimit;
}

CStr TextExcerpt(const char* text) { return text ? TextExcerpt(text, std::strlen(text)) : CStr("<NULL>"); }

CStr TextExcerpt(const char* bytes, size_t length) {
  if (!bytes) return CStr("<NULL>");
  const size_t limit = ExcerptLimit();
  if (length <= limit) return CStr(std::string_view(bytes, length));
  size_t head = limit;
  // A sequence cut short is left out whole (at most three bytes of it came before).
  for (int i = 0; i < 3 && head > 0 && (static_cast<unsigned char>(bytes[head]) & 0xC0) == 0x80; i++) head--;
  CStr out(std::string_view(bytes, head));
  out.AppendFormat("... (%lld bytes)", static_cast<long long>(length));
  return out;
}
