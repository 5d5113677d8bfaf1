/*
 * Compares, normalises and inspects file names through ICU, and converts between UTF-8 and UTF-16.
 * The name operations answer ASCII text without ICU, convert other text strictly into a stack
 * buffer, and fall back to the original text, a byte comparison or false when a step fails. The
 * right-to-left test uses the lenient conversion into an allocated array instead. Normalised text
 * returns to UTF-8 through UTF16ToUTF8CStr, which reads up to a terminator, so the steps before it
 * reject unterminated buffers.
 */
#include "foundation/text/KestrelUnicode.h"

#include <unicode/ubidi.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>

#include "foundation/base/KDException.h"

namespace {

constexpr int kNameUnits = 1024;        // UTF-16 units of a name, terminator included
constexpr int kNormalizedUnits = 4096;  // of a normalised name

// Too long and malformed stay apart because CompareFileNames answers them differently: a fixed
// order for the first, a byte comparison for the second.
enum class Conversion { kOk, kTooLong, kMalformed };

// Strict conversion for the operations whose result names a file: a non-shortest form
// such as C0 AF must not turn into "/".
Conversion ToUTF16Strict(const char* text, char16_t* buffer, int capacity, int* length) {
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8(buffer, capacity, length, text, -1, &error);
  // A name of exactly capacity units converts with only a warning but has no terminator. Counting
  // it as too long means that kOk implies a terminated buffer.
  if (error == U_BUFFER_OVERFLOW_ERROR || error == U_STRING_NOT_TERMINATED_WARNING) return Conversion::kTooLong;
  return U_SUCCESS(error) ? Conversion::kOk : Conversion::kMalformed;
}

// Folds only A to Z, whatever the locale; other bytes compare by unsigned value. "Ab" against "aC"
// gives 'b' - 'c' = -1. Equal texts end at their common zero byte.
int AsciiCaseCompare(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y || x == 0) return x - y;
  }
}

int ByteCompare(const char* a, const char* b, bool caseSensitive) {
  return caseSensitive ? std::strcmp(a, b) : AsciiCaseCompare(a, b);
}

// The instance belongs to ICU and must not be closed. Null means that ICU could not supply it.
const UNormalizer2* Normalizer(bool nfd) {
  UErrorCode error = U_ZERO_ERROR;
  const UNormalizer2* normalizer = nfd ? unorm2_getNFDInstance(&error) : unorm2_getNFCInstance(&error);
  return U_SUCCESS(error) ? normalizer : nullptr;
}

}  // namespace

bool IsASCIIText(const char* text) {
  if (!text) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
    if (*p >= 0x80) return false;
  return true;
}

int CompareFileNames(const char* a, const char* b, bool caseSensitive) {
  KD_ASSERT(0 != a);
  KD_ASSERT(0 != b);
  // Must come before the length checks, which would otherwise answer -1 for an overlong name
  // compared with itself.
  if (std::strcmp(a, b) == 0) return 0;
  if (IsASCIIText(a) && IsASCIIText(b)) return ByteCompare(a, b, caseSensitive);
  char16_t wa[kNameUnits], wb[kNameUnits];
  int la = 0, lb = 0;
  const Conversion ca = ToUTF16Strict(a, wa, kNameUnits, &la);
  const Conversion cb = ToUTF16Strict(b, wb, kNameUnits, &lb);
  // Tested before the lengths, so one malformed name sends the pair to the byte comparison even if
  // the other is too long.
  if (ca == Conversion::kMalformed || cb == Conversion::kMalformed) return ByteCompare(a, b, caseSensitive);
  if (ca != Conversion::kOk) return -1;
  if (cb != Conversion::kOk) return 1;
  UErrorCode error = U_ZERO_ERROR;
  // Compares by canonical equivalence without normalising first: C3 A9 and 65 CC 81, two spellings
  // of one accented letter, give 0.
  const int result = unorm_compare(wa, la, wb, lb, caseSensitive ? 0 : U_COMPARE_IGNORE_CASE, &error);
  return U_SUCCESS(error) ? result : ByteCompare(a, b, caseSensitive);
}

CStr NormalizeUnicode(const char* path, bool toNFD) {
  KD_ASSERT(0 != path);
  if (IsASCIIText(path)) return CStr(path);
  char16_t input[kNameUnits];
  int length = 0;
  const UNormalizer2* normalizer = Normalizer(toNFD);
  if (!normalizer || ToUTF16Strict(path, input, kNameUnits, &length) != Conversion::kOk) return CStr(path);
  UErrorCode error = U_ZERO_ERROR;
  // Only a definite yes skips the work; a "maybe" goes on to full normalisation.
  if (unorm2_quickCheck(normalizer, input, length, &error) == UNORM_YES || U_FAILURE(error)) return CStr(path);
  // Decomposition can lengthen a name, hence more room than the input has. A result that still
  // does not fit leaves the path unchanged.
  char16_t output[kNormalizedUnits];
  unorm2_normalize(normalizer, input, length, output, kNormalizedUnits, &error);
  if (U_FAILURE(error) || error == U_STRING_NOT_TERMINATED_WARNING) return CStr(path);
  CStr result;
  if (!UTF16ToUTF8CStr(output, result)) return CStr(path);
  return result;
}

bool IsNormalizedUnicode(const char* text, bool nfd) {
  // Null text also leaves here, before the conversion that needs a real pointer.
  if (IsASCIIText(text)) return true;
  char16_t input[kNameUnits];
  int length = 0;
  const UNormalizer2* normalizer = Normalizer(nfd);
  if (!normalizer || ToUTF16Strict(text, input, kNameUnits, &length) != Conversion::kOk) return false;
  UErrorCode error = U_ZERO_ERROR;
  return unorm2_quickCheck(normalizer, input, length, &error) == UNORM_YES && U_SUCCESS(error);
}

bool HasRightToLeftText(const char* text) {
  if (IsASCIIText(text)) return false;
  int length = 0;
  std::unique_ptr<char16_t[]> wide = UTF8ToUTF16Alloc(text, &length);
  if (!wide) return false;
  UBiDi* bidi = ubidi_open();
  if (!bidi) return false;
  UErrorCode error = U_ZERO_ERROR;
  // ICU keeps a pointer to the text instead of a copy, so wide must outlive the last use of bidi.
  ubidi_setPara(bidi, wide.get(), length, UBIDI_DEFAULT_LTR, nullptr, &error);
  const bool rightToLeft = U_SUCCESS(error) && ubidi_getDirection(bidi) != UBIDI_LTR;
  ubidi_close(bidi);
  return rightToLeft;
}

bool UTF8ToUTF16(const char* str, char16_t* result, int capacity, int* length) {
  KD_ASSERT(0 != str);
  KD_ASSERT(0 != result);
  // Both outputs are emptied first, so a failure leaves length 0 and, where there is room, an
  // empty string.
  if (length) *length = 0;
  if (capacity > 0) result[0] = 0;
  if (*str == 0) return true;
  if (capacity <= 1) return false;
  UErrorCode error = U_ZERO_ERROR;
  int converted = 0;
  u_strFromUTF8Lenient(result, capacity, &converted, str, -1, &error);
  result[capacity - 1] = 0;
  // A result that fills the buffer has lost its terminator: it does not fit.
  if (U_FAILURE(error) || error == U_STRING_NOT_TERMINATED_WARNING) {
    result[0] = 0;
    return false;
  }
  if (length) *length = converted;
  return true;
}

std::unique_ptr<char16_t[]> UTF8ToUTF16Alloc(const char* str, int* length) {
  KD_ASSERT(0 != str);
  if (length) *length = 0;
  UErrorCode error = U_ZERO_ERROR;
  int needed = 0;
  // A measuring call: with no buffer ICU reports the length and an overflow error, which is
  // expected here.
  u_strFromUTF8Lenient(nullptr, 0, &needed, str, -1, &error);
  if (U_FAILURE(error) && error != U_BUFFER_OVERFLOW_ERROR) return nullptr;
  std::unique_ptr<char16_t[]> wide(new char16_t[static_cast<size_t>(needed) + 1]);
  // ICU functions do nothing when handed a failed status, so the expected overflow must be cleared
  // before the real conversion.
  error = U_ZERO_ERROR;
  u_strFromUTF8Lenient(wide.get(), needed + 1, &needed, str, -1, &error);
  if (U_FAILURE(error)) return nullptr;
  wide[static_cast<size_t>(needed)] = 0;
  if (length) *length = needed;
  return wide;
}

bool UTF16ToUTF8(const char16_t* wstr, char* result, int capacity) {
  KD_ASSERT(0 != wstr);
  KD_ASSERT(0 != result);
  if (capacity <= 0) return false;
  UErrorCode error = U_ZERO_ERROR;
  u_strToUTF8(result, capacity, nullptr, wstr, -1, &error);
  result[capacity - 1] = 0;
  if (U_FAILURE(error) || error == U_STRING_NOT_TERMINATED_WARNING) {
    result[0] = 0;
    return false;
  }
  return true;
}

bool UTF16ToUTF8CStr(const char16_t* wstr, CStr& result) {
  KD_ASSERT(0 != wstr);
  result.Clear();
  if (*wstr == 0) return true;
  UErrorCode error = U_ZERO_ERROR;
  int needed = 0;
  u_strToUTF8(nullptr, 0, &needed, wstr, -1, &error);
  if (U_FAILURE(error) && error != U_BUFFER_OVERFLOW_ERROR) return false;
  // The terminator is not part of the size asked for, yet ICU is given needed + 1 bytes: this
  // relies on GetBuffer leaving room for it.
  char* buffer = result.GetBuffer(static_cast<unsigned>(needed));
  error = U_ZERO_ERROR;
  u_strToUTF8(buffer, needed + 1, &needed, wstr, -1, &error);
  if (U_FAILURE(error)) {
    result.ReleaseBuffer(0);
    return false;
  }
  result.ReleaseBuffer(needed);
  return true;
}

CStr UTF16ToCStr(const char16_t* wstr) {
  CStr result;
  if (!UTF16ToUTF8CStr(wstr, result)) result.Clear();
  return result;
}
