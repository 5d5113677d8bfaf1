#include "foundation/xml/KXMLText.h"

#include <cstring>
#include <string_view>

#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/text/UTF8Scan.h"

namespace {

using Byte = unsigned char;
using utf8_detail::AllASCII8;
using utf8_detail::ValidSequenceLength;

// Extra output bytes XMLEncode needs for an ASCII byte (CR LF is handled apart).
struct XMLExtraTable {
  uint8_t extra[128];
  constexpr XMLExtraTable() : extra() {
    for (int c = 1; c < 32; c++) extra[c] = 7;  // "&#xFDD1;" .. "&#xFDEF;"
    extra[int('\t')] = 4;                       // "&#x9;"
    extra[int('\n')] = 4;                       // "&#xA;"
    extra[int('\r')] = 4;                       // "&#xD;"
    extra[int('&')] = 4;                        // "&amp;"
    extra[int('<')] = 3;                        // "&lt;"
    extra[int('"')] = 5;                        // "&quot;"
    extra[int('\'')] = 5;                       // "&apos;"
  }
};
constexpr XMLExtraTable kXMLExtra;

struct XMLScan {
  bool valid = true;
  size_t extra = 0;  // bytes the escaped form adds (when valid)
};

// True for a '>' at p that ends "]]>", which XML forbids in text: it is written "&gt;".
inline bool EndsCDataClose(const Byte* begin, const Byte* p) { return p - begin >= 2 && p[-1] == ']' && p[-2] == ']'; }

// One pass over the text: UTF-8 validity and the size of the escaped form.
XMLScan ScanXML(const Byte* p, const Byte* end) {
  XMLScan s;
  const Byte* const begin = p;
  while (p < end) {
    const Byte c = *p;
    if (c < 0x80) {
      if (c == '>') {
        if (EndsCDataClose(begin, p)) s.extra += 3;
        p++;
        continue;
      }
      if (const uint8_t x = kXMLExtra.extra[c]) {
        if (c == '\r' && p + 1 < end && p[1] == '\n') {
          s.extra += 3;  // CR LF becomes one "&#xA;"
          p += 2;
          continue;
        }
        s.extra += x;
      }
      p++;
      continue;
    }
    const unsigned n = ValidSequenceLength(p, end);
    if (n == 0) {
      s.valid = false;
      return s;
    }
    p += n;
  }
  return s;
}

inline char* Put(char* out, const char* text, size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

// Writes the escaped form of valid UTF-8 into a new text of exactly length + extra bytes.
CStr EncodeXML(const Byte* p, const Byte* end, size_t extra) {
  const size_t total = size_t(end - p) + extra;
  CStr result;
  char* out = result.GetBuffer(total);  // more than CStr::kMaxLength throws
  char* const start = out;
  const Byte* const begin = p;
  static const char kHex[] = "0123456789ABCDEF";
  while (p < end) {
    // Copy the run of bytes that stay as they are.
    const Byte* run = p;
    while (p < end && (*p >= 0x80 || (kXMLExtra.extra[*p] == 0 && !(*p == '>' && EndsCDataClose(begin, p))))) p++;
    if (p > run) out = Put(out, reinterpret_cast<const char*>(run), size_t(p - run));
    if (p == end) break;
    const Byte c = *p++;
    switch (c) {
      case '>':
        out = Put(out, "&gt;", 4);
        break;
      case '&':
        out = Put(out, "&amp;", 5);
        break;
      case '<':
        out = Put(out, "&lt;", 4);
        break;
      case '"':
        out = Put(out, "&quot;", 6);
        break;
      case '\'':
        out = Put(out, "&apos;", 6);
        break;
      case '\t':
        out = Put(out, "&#x9;", 5);
        break;
      case '\n':
        out = Put(out, "&#xA;", 5);
        break;
      case '\r':
        if (p < end && *p == '\n') {
          p++;
          out = Put(out, "&#xA;", 5);
        } else {
          out = Put(out, "&#xD;", 5);
        }
        break;
      default: {
        const unsigned v = 0xFDD0u + c;
        char ref[8] = {'&',          '#', 'x', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15],
                       kHex[v & 15], ';'};
        out = Put(out, ref, 8);
        break;
      }
    }
  }
  result.ReleaseBuffer(out - start);
  return result;
}

// XMLEncode of bytes; `whole` is the caller's CStr when the bytes are all of it.
CStr EncodeXMLText(const char* text, size_t length, const CStr* whole) {
  const Byte* p = reinterpret_cast<const Byte*>(text);
  XMLScan s = ScanXML(p, p + length);
  if (s.valid) {
    if (s.extra == 0) return whole ? *whole : CStr(std::string_view(text, length));
    return EncodeXML(p, p + length, s.extra);
  }
  CStr converted = SystemEncodingToUTF8(text);  // text[length] is its terminating NUL
  KD_REPORT(3, kReportWarning, KD_EXCEPTION(xInvalidUTF8, "Invalid UTF8 string: %s", converted),
            "String encoding corrected in XMLEncode");
  p = reinterpret_cast<const Byte*>(converted.c_str());
  s = ScanXML(p, p + converted.Length());
  if (!s.valid) return CStr();  // cannot happen: the conversion yields UTF-8
  if (s.extra == 0) return converted;
  return EncodeXML(p, p + converted.Length(), s.extra);
}

CStr UnescapeControlChars(const char* text, size_t length, const CStr* whole) {
  const Byte* p = reinterpret_cast<const Byte*>(text);
  const Byte* const end = p + length;
  // U+FDD1..U+FDEF are EF B7 91 .. EF B7 AF.
  auto isEscape = [end](const Byte* q) {
    return end - q >= 3 && q[0] == 0xEF && q[1] == 0xB7 && q[2] >= 0x91 && q[2] <= 0xAF;
  };
  const Byte* first = p;
  for (;;) {
    first = static_cast<const Byte*>(std::memchr(first, 0xEF, size_t(end - first)));
    if (!first || isEscape(first)) break;
    first++;
  }
  if (!first) return whole ? *whole : CStr(std::string_view(text, length));
  CStr result;
  char* out = result.GetBuffer(unsigned(length));
  char* const start = out;
  out = Put(out, text, size_t(first - p));
  for (const Byte* q = first; q < end;) {
    if (*q == 0xEF && isEscape(q)) {
      *out++ = char(q[2] - 0x90);
      q += 3;
    } else {
      *out++ = char(*q++);
    }
  }
  result.ReleaseBuffer(int(out - start));
  return result;
}

}  // namespace

bool NeedsXMLEncode(const char* text) {
  if (!text) return false;
  const Byte* p = reinterpret_cast<const Byte*>(text);
  XMLScan s = ScanXML(p, p + std::strlen(text));
  return !s.valid || s.extra != 0;
}

CStr XMLEncode(const char* text) {
  if (!text) return CStr();
  return EncodeXMLText(text, std::strlen(text), nullptr);
}

CStr XMLEncode(const CStr& text) {
  const size_t n = strnlen(text.c_str(), text.Length());
  return EncodeXMLText(text.c_str(), n, n == text.Length() ? &text : nullptr);
}

CStr XMLUnescapeControlChars(const char* text) {
  if (!text) return CStr();
  return UnescapeControlChars(text, std::strlen(text), nullptr);
}

CStr XMLUnescapeControlChars(const CStr& text) { return UnescapeControlChars(text.c_str(), text.Length(), &text); }
