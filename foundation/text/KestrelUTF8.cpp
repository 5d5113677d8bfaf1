/*
 * Validates, repairs and decodes UTF-8 by hand and leaves conversion between encodings to ICU. The
 * validator and the replacer both step through the text with ValidSequenceLength, so they agree on
 * which bytes are invalid, while UTF8DecodeChar reads lead and continuation bits itself.
 * ConvertEncoding goes from the source encoding to UTF-16 and from there to the target; the two
 * system-encoding functions call it with fixed names.
 */
#include "foundation/text/KestrelUTF8.h"

#include <unicode/ucnv.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/text/UTF8Scan.h"

namespace {

using Byte = unsigned char;
using utf8_detail::AllASCII8;
using utf8_detail::ValidSequenceLength;

// Lets the unique_ptr close a converter on each of ConvertEncoding's early returns.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

}  // namespace

bool IsValidUTF8(const char* bytes, size_t length) {
  if (!bytes) return true;
  const Byte* p = reinterpret_cast<const Byte*>(bytes);
  const Byte* const end = p + length;
  while (p < end) {
    // AllASCII8 reads eight bytes at once, so at least eight must remain; shorter tails take the
    // step below.
    if (end - p >= 8 && AllASCII8(p)) {
      p += 8;
      continue;
    }
    const unsigned n = ValidSequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

bool IsValidUTF8(const char* text) { return !text || IsValidUTF8(text, std::strlen(text)); }

CStr ReplaceInvalidUTF8(const char* text, char replacement) {
  if (!text) return CStr();
  const size_t length = std::strlen(text);
  CStr out;
  // The result never outgrows the input: a bad byte becomes one char and valid sequences are
  // copied.
  out.Reserve(length);
  const Byte* p = reinterpret_cast<const Byte*>(text);
  const Byte* const end = p + length;
  while (p < end) {
    const unsigned n = ValidSequenceLength(p, end);
    if (n == 0) {
      out.Append(replacement);
      p++;
    } else {
      out.Append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

bool HasNonASCII(const char* text) {
  if (!text) return false;
  for (const Byte* p = reinterpret_cast<const Byte*>(text); *p; p++)
    if (*p >= 0x80) return true;
  return false;
}

int UTF8DecodeChar(const char*& cursor, uint32_t& codepoint) {
  const Byte* p = reinterpret_cast<const Byte*>(cursor);
  const Byte c = p[0];
  int n;
  uint32_t v;
  if (c < 0x80) {
    n = 1;
    v = c;
  } else if (c < 0xC0 || c > 0xF7) {
    return 0;
  } else if (c < 0xE0) {
    n = 2;
    v = c & 0x1F;
  } else if (c < 0xF0) {
    n = 3;
    v = c & 0x0F;
  } else {
    n = 4;
    v = c & 0x07;
  }
  // The continuation bytes must be there (a terminating NUL stops the walk).
  for (int i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (p[i] & 0x3F);
  }
  codepoint = v >= 0x10000 ? uint32_t('?') : v;
  cursor += n;
  return n;
}

CStr ConvertEncoding(const char* text, const char* from, const char* to) {
  static const CStr kUnknown("Unknown");
  if (!text || !*text) return CStr();
  if (!from || !to) return kUnknown;
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr source(ucnv_open(from, &status));
  if (U_FAILURE(status)) return kUnknown;
  ConverterPtr target(ucnv_open(to, &status));
  if (U_FAILURE(status)) return kUnknown;
  // ICU would otherwise substitute unreadable input; stopping turns it into a failure and so into
  // "Unknown".
  ucnv_setToUCallBack(source.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  static const UChar kQuestion[] = {u'?'};
  ucnv_setSubstString(target.get(), kQuestion, 1, &status);
  if (U_FAILURE(status)) return kUnknown;

  const int32_t length = int32_t(std::strlen(text));
  std::vector<UChar> utf16(size_t(length) * 2 + 2);
  int32_t units = ucnv_toUChars(source.get(), utf16.data(), int32_t(utf16.size()), text, length, &status);
  // On overflow, units holds the full length needed, so one retry with room for the terminator is
  // enough.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    utf16.resize(size_t(units) + 1);
    units = ucnv_toUChars(source.get(), utf16.data(), int32_t(utf16.size()), text, length, &status);
  }
  if (U_FAILURE(status)) return kUnknown;

  // The maximum is bytes per UTF-16 unit: 5 units at 3 bytes give 5 * 3 + 4 = 19.
  int32_t capacity = units * ucnv_getMaxCharSize(target.get()) + 4;
  CStr result;
  char* out = result.GetBuffer(unsigned(capacity));
  int32_t written = ucnv_fromUChars(target.get(), out, capacity, utf16.data(), units, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    result.ReleaseBuffer(0);
    return kUnknown;
  }
  result.ReleaseBuffer(written);
  return result;
}

CStr SystemEncodingToUTF8(const char* text) { return ConvertEncoding(text, kSystemEncoding, "UTF-8"); }

CStr UTF8ToSystemEncoding(const char* text) { return ConvertEncoding(text, "UTF-8", kSystemEncoding); }
