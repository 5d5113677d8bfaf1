#include "foundation/xml/KXMLText.h"

#include <cstring>
#include <string_view>

#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/text/UTF8Scan.h"

namespace {

using Byte = unsigned char;
using utf8_detail::ValidSequenceLength;

// Extra output bytes XMLEncode needs for an ASCII byte other than a control byte (CR LF
// is handled apart).
struct XMLExtraTable {
  uint8_t extra[128];
  constexpr XMLExtraTable() : extra() {
    extra[int('\t')] = 4;  // "&#x9;"
    extra[int('\n')] = 4;  // "&#xA;"
    extra[int('\r')] = 4;  // "&#xD;"
    extra[int('&')] = 4;   // "&amp;"
    extra[int('<')] = 3;   // "&lt;"
    extra[int('"')] = 5;   // "&quot;"
    extra[int('\'')] = 5;  // "&apos;"
  }
};
constexpr XMLExtraTable kXMLExtra;

// A control byte XML 1.0 cannot carry.
inline bool IsControl(Byte c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Extra bytes of a control byte: "&#xFDD1;" .. "&#xFDEF;" in the system form, "&#x1;" ..
// "&#x1F;" in the standard form.
inline size_t ControlExtra(Byte c, XMLTextForm form) { return form == XMLTextForm::kSystem ? 7 : (c < 16 ? 4 : 5); }

// U+FDD0..U+FDEF, EF B7 90 .. EF B7 AF, at p (p < end).
inline bool IsReservedNoncharacter(const Byte* p, const Byte* end) {
  return end - p >= 3 && p[0] == 0xEF && p[1] == 0xB7 && p[2] >= 0x90 && p[2] <= 0xAF;
}
// U+FDD1..U+FDEF: a control byte of the system form.
inline bool IsControlEscape(const Byte* p, const Byte* end) { return IsReservedNoncharacter(p, end) && p[2] != 0x90; }

// A noncharacter of the text itself is written as "&#xFDD0;" and its own reference.
constexpr size_t kNoncharacterExtra = 16 - 3;

struct XMLScan {
  bool valid = true;
  size_t extra = 0;  // bytes the escaped form adds (when valid)
};

// True for a '>' at p that ends "]]>", which XML forbids in text: it is written "&gt;".
inline bool EndsCDataClose(const Byte* begin, const Byte* p) { return p - begin >= 2 && p[-1] == ']' && p[-2] == ']'; }

// One pass over the text: UTF-8 validity and the size of the escaped form.
XMLScan ScanXML(const Byte* p, const Byte* end, XMLTextForm form) {
  XMLScan s;
  const Byte* const begin = p;
  const bool system = form == XMLTextForm::kSystem;
  while (p < end) {
    const Byte c = *p;
    if (c < 0x80) {
      if (c == '>') {
        if (EndsCDataClose(begin, p)) s.extra += 3;
      } else if (IsControl(c)) {
        s.extra += ControlExtra(c, form);
      } else if (const uint8_t x = kXMLExtra.extra[c]) {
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
    if (system && IsReservedNoncharacter(p, end)) s.extra += kNoncharacterExtra;
    p += n;
  }
  return s;
}

inline char* Put(char* out, const char* text, size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

const char kHex[] = "0123456789ABCDEF";

// "&#xFDD0;" .. "&#xFDEF;" for U+FDC0 + low.
inline char* PutNoncharacterReference(char* out, unsigned low) {
  const unsigned v = 0xFDC0u + low;
  const char ref[8] = {'&', '#', 'x', 'F', 'D', kHex[(v >> 4) & 15], kHex[v & 15], ';'};
  return Put(out, ref, 8);
}

// Writes the escaped form of valid UTF-8 into a new text of exactly length + extra bytes.
CStr EncodeXML(const Byte* p, const Byte* end, size_t extra, XMLTextForm form) {
  const size_t total = size_t(end - p) + extra;
  CStr result;
  char* out = result.GetBuffer(total);  // more than CStr::kMaxLength throws
  char* const start = out;
  const Byte* const begin = p;
  const bool system = form == XMLTextForm::kSystem;
  auto staysAsItIs = [&](const Byte* q) {
    const Byte c = *q;
    if (c >= 0x80) return !(system && c == 0xEF && IsReservedNoncharacter(q, end));
    return kXMLExtra.extra[c] == 0 && !IsControl(c) && !(c == '>' && EndsCDataClose(begin, q));
  };
  while (p < end) {
    // Copy the run of bytes that stay as they are.
    const Byte* run = p;
    while (p < end && staysAsItIs(p)) p++;
    if (p > run) out = Put(out, reinterpret_cast<const char*>(run), size_t(p - run));
    if (p == end) break;
    if (*p >= 0x80) {  // a noncharacter of the text: the escape character, then itself
      out = PutNoncharacterReference(out, 0x10);
      out = PutNoncharacterReference(out, p[2] - 0x80u);
      p += 3;
      continue;
    }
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
      default:  // a control byte
        if (system) {
          out = PutNoncharacterReference(out, 0x10u + c);
        } else if (c < 16) {
          const char ref[5] = {'&', '#', 'x', kHex[c], ';'};
          out = Put(out, ref, 5);
        } else {
          const char ref[6] = {'&', '#', 'x', '1', kHex[c & 15], ';'};
          out = Put(out, ref, 6);
        }
        break;
    }
  }
  result.ReleaseBuffer(out - start);
  return result;
}

// XMLEncode of bytes; `whole` is the caller's CStr when the bytes are all of it.
CStr EncodeXMLText(const char* text, size_t length, const CStr* whole, XMLTextForm form) {
  const Byte* p = reinterpret_cast<const Byte*>(text);
  XMLScan s = ScanXML(p, p + length, form);
  if (s.valid) {
    if (s.extra == 0) return whole ? *whole : CStr(std::string_view(text, length));
    return EncodeXML(p, p + length, s.extra, form);
  }
  CStr converted = SystemEncodingToUTF8(text);  // text[length] is its terminating NUL
  KD_REPORT(3, kReportWarning, KD_EXCEPTION(xInvalidUTF8, "Invalid UTF8 string: %s", converted),
            "String encoding corrected in XMLEncode");
  p = reinterpret_cast<const Byte*>(converted.c_str());
  s = ScanXML(p, p + converted.Length(), form);
  if (!s.valid) return CStr();  // cannot happen: the conversion yields UTF-8
  if (s.extra == 0) return converted;
  return EncodeXML(p, p + converted.Length(), s.extra, form);
}

// The first escape of the system form in the bytes, or null.
const Byte* FirstEscape(const Byte* p, const Byte* end) {
  while ((p = static_cast<const Byte*>(memmem(p, size_t(end - p), "\xEF\xB7", 2)))) {
    if (IsControlEscape(p, end) || (IsReservedNoncharacter(p, end) && IsReservedNoncharacter(p + 3, end))) return p;
    p += 2;
  }
  return nullptr;
}

// Reads the escapes from `from` on into out (which may be the text itself: the output
// never overtakes the input); answers the end of the output.
char* Unescape(const Byte* from, const Byte* end, char* out) {
  for (const Byte* q = from; q < end;) {
    if (*q != 0xEF || !IsReservedNoncharacter(q, end)) {
      *out++ = char(*q++);
    } else if (q[2] != 0x90) {
      *out++ = char(q[2] - 0x90);  // a control byte
      q += 3;
    } else if (IsReservedNoncharacter(q + 3, end)) {
      std::memmove(out, q + 3, 3);  // a noncharacter of the text
      out += 3;
      q += 6;
    } else {
      std::memmove(out, q, 3);  // U+FDD0 alone stays
      out += 3;
      q += 3;
    }
  }
  return out;
}

CStr UnescapeControlChars(const char* text, size_t length, const CStr* whole) {
  const Byte* p = reinterpret_cast<const Byte*>(text);
  const Byte* const end = p + length;
  const Byte* first = FirstEscape(p, end);
  if (!first) return whole ? *whole : CStr(std::string_view(text, length));
  CStr result;
  char* out = result.GetBuffer(unsigned(length));
  char* const start = out;
  out = Put(out, text, size_t(first - p));
  out = Unescape(first, end, out);
  result.ReleaseBuffer(int(out - start));
  return result;
}

}  // namespace

bool NeedsXMLEncode(const char* text, XMLTextForm form) {
  if (!text) return false;
  const Byte* p = reinterpret_cast<const Byte*>(text);
  XMLScan s = ScanXML(p, p + std::strlen(text), form);
  return !s.valid || s.extra != 0;
}

CStr XMLEncode(const char* text, XMLTextForm form) {
  if (!text) return CStr();
  return EncodeXMLText(text, std::strlen(text), nullptr, form);
}

CStr XMLEncode(const CStr& text, XMLTextForm form) {
  const size_t n = strnlen(text.c_str(), text.Length());
  return EncodeXMLText(text.c_str(), n, n == text.Length() ? &text : nullptr, form);
}

CStr XMLUnescapeControlChars(const char* text) {
  if (!text) return CStr();
  return UnescapeControlChars(text, std::strlen(text), nullptr);
}

CStr XMLUnescapeControlChars(const CStr& text) { return UnescapeControlChars(text.c_str(), text.Length(), &text); }

size_t XMLUnescapeControlCharsInPlace(char* text, size_t length) {
  const Byte* p = reinterpret_cast<const Byte*>(text);
  const Byte* first = FirstEscape(p, p + length);
  if (!first) return length;
  return size_t(Unescape(first, p + length, text + (first - p)) - text);
}
