#include "foundation/text/KestrelExcerpt.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<size_t> g_limit{1024};

}  // namespace

size_t ExcerptLimit() { return g_limit.load(std::memory_order_relaxed); }

void SetExcerptLimit(size_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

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
