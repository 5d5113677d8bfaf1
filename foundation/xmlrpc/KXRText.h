// Text helpers shared by the XML-RPC writers and readers: escaped appends and the
// number forms of the dialect. Reentrant; any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/CStr.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLString.h"
#include "foundation/xml/KXMLText.h"

// True when XMLEncode leaves the n bytes as they are for certain: no control byte, no
// '"', '&', '\'', '<' or "]]>", nothing outside ASCII.
inline bool KXRIsPlainText(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '&' || c == '\'' || c == '<') return false;
    if (c == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']') return false;
  }
  return true;
}

// Appends the text as XMLEncode writes it (null as empty). Plain ASCII, which all
// names and most values are, goes in without a copy.
inline void KXRAppendEscaped(CStr& out, const char* text) {
  if (!text) return;
  const size_t n = std::char_traits<char>::length(text);
  if (KXRIsPlainText(text, n))
    out.Append(text, unsigned(n));
  else
    out.Append(XMLEncode(text));
}

inline void KXRAppendEscaped(CStr& out, const CStr& text) {
  if (KXRIsPlainText(text.c_str(), text.Length()))
    out.Append(text);
  else
    out.Append(XMLEncode(text));
}

// True for a text that a <string> element would carry as a 64-bit integer.
inline bool KXRHasInt64Prefix(const char* text, size_t n) {
  return n >= 4 && text[0] == '_' && ((text[1] == 'i' && text[2] == '8') || (text[1] == 'l' && text[2] == 'i')) &&
         text[3] == ':';
}

// Appends a string value's content: "<string>", the escaped text, "</string>"; or, for a
// text beginning "_i8:" or "_li:", which a <string> element would turn into a 64-bit
// integer on reading, the escaped text alone: an untyped value, which reads as a string.
inline void KXRAppendStringValue(CStr& out, const CStr& text) {
  const bool typed = !KXRHasInt64Prefix(text.c_str(), text.Length());
  if (typed) out.Append("<string>", 8);
  KXRAppendEscaped(out, text);
  if (typed) out.Append("</string>", 9);
}

inline CStr KXRTextOf(const KXMLString& s) { return CStr(std::string_view(s.text, size_t(s.length))); }

// A decimal integer as C's strtoll reads it: leading blanks, an optional sign, digits up
// to the first other character; 0 without digits, saturated beyond 64 bits.
int64_t KXRParseDecimal(const char* text);

// The same truncated to 32 bits, as the dialect's int readers take it.
inline int32_t KXRParseInt32(const char* text) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(KXRParseDecimal(text))));
}

// A decimal floating-point number as C's strtod reads it; 0 without one.
double KXRParseDouble(const char* text);
