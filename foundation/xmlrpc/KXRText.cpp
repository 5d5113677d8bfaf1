#include "foundation/xmlrpc/KXRText.h"

#include <cstdlib>
#include <cstring>

int64_t KXRParseDecimal(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

double KXRParseDouble(const char* text) { return text ? std::strtod(text, nullptr) : 0; }

CStr KXRReferenceNoncharacters(const CStr& xml) {
  // U+FDD1..U+FDEF are EF B7 91 .. EF B7 AF.
  const char* const begin = xml.c_str();
  const char* const end = begin + xml.Length();
  auto isNoncharacter = [end](const char* p) {
    const auto b = reinterpret_cast<const unsigned char*>(p);
    return end - p >= 3 && b[0] == 0xEF && b[1] == 0xB7 && b[2] >= 0x91 && b[2] <= 0xAF;
  };
  const char* p = static_cast<const char*>(memmem(begin, xml.Length(), "\xEF\xB7", 2));
  if (!p) return xml;
  CStr out(xml.Length() + 32);
  const char* copied = begin;
  for (; p; p = static_cast<const char*>(memmem(p, size_t(end - p), "\xEF\xB7", 2))) {
    if (!isNoncharacter(p)) {
      p += 2;
      continue;
    }
    out.Append(copied, unsigned(p - copied));
    out.AppendFormat("&#x%X;", 0xFDC0 + (static_cast<unsigned char>(p[2]) & 0x3F));
    p += 3;
    copied = p;
  }
  out.Append(copied, unsigned(end - copied));
  return out;
}
