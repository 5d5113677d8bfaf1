/*
 * Builds JSON text by appending to a CStr. AppendJSONString escapes in one pass over the input,
 * and the member writer uses it for names and string values. Each writer call adds a comma where
 * needed, the name and the value to text_, so members stand in call order.
 */
#include "foundation/text/KestrelJSON.h"

#include <cstring>

#include "foundation/text/UTF8Scan.h"

void AppendJSONString(CStr& out, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  out.Append('"');
  if (text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = p + std::strlen(text);
    while (p < end) {
      // Runs of plain characters go in one piece.
      const unsigned char* run = p;
      while (run < end && *run >= 0x20 && *run < 0x80 && *run != '"' && *run != '\\') run++;
      if (run > p) {
        out.Append(reinterpret_cast<const char*>(p), unsigned(run - p));
        p = run;
        continue;
      }
      const unsigned char c = *p;
      if (c >= 0x80) {
        const unsigned n = utf8_detail::ValidSequenceLength(p, end);
        if (n == 0) {
          out.Append("\\ufffd");
          p++;
        } else {
          out.Append(reinterpret_cast<const char*>(p), n);
          p += n;
        }
        continue;
      }
      switch (c) {
        case '"':
          out.Append("\\\"");
          break;
        case '\\':
          out.Append("\\\\");
          break;
        case '\b':
          out.Append("\\b");
          break;
        case '\f':
          out.Append("\\f");
          break;
        case '\n':
          out.Append("\\n");
          break;
        case '\r':
          out.Append("\\r");
          break;
        case '\t':
          out.Append("\\t");
          break;
        default: {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15], 0};
          out.Append(escaped);
        }
      }
      p++;
    }
  }
  out.Append('"');
}

CStr JSONString(const char* text) {
  CStr out;
  AppendJSONString(out, text);
  return out;
}

void JSONMemberWriter::Name(const char* name) {
  // Every member leaves at least its quotes and colon, so text_ is empty only before the first
  // one.
  if (!text_.IsEmpty()) text_.Append(',');
  AppendJSONString(text_, name);
  text_.Append(':');
}

JSONMemberWriter& JSONMemberWriter::String(const char* name, const char* value) {
  Name(name);
  AppendJSONString(text_, value);
  return *this;
}

JSONMemberWriter& JSONMemberWriter::Int(const char* name, int64_t value) {
  Name(name);
  text_.AppendInt64(value);
  return *this;
}

JSONMemberWriter& JSONMemberWriter::Object(const char* name, const CStr& members) {
  Name(name);
  text_.Append('{');
  // Goes in unescaped, so it must already be valid member text; an empty one gives {}.
  text_.Append(members);
  text_.Append('}');
  return *this;
}
