/*
 * Expands a printf-style format into the string from an array of tagged arguments. AppendFormatV
 * copies literal runs, scans each conversion's flags and switches on its letter, while fetch hands
 * out the arguments in order. ArgAsInteger and ArgAsDouble coerce an argument by its tag, so a
 * mismatched conversion still gets a defined kind of value. Plain integers are written by
 * UnsignedDigits; the other numeric forms go to snprintf with a format rebuilt by
 * BuildCConversion. The alias check must run before the reservation, since the format or arguments
 * may lie in the buffer being replaced.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/CStr.h"
#include "foundation/base/CStrDigits.h"
#include "foundation/base/KDException.h"

// The printf-style formatter of CStr (AppendFormat, Format): conversions, flags, widths
// and precisions as in C, with the project's own rules for integer sizes ("ll" alone
// selects 64 bits), "%!" for a CStr argument and unknown conversions printed as given.

// ---------------------------------------------------------------------------------
// Formatter

namespace {

// Accepts what may stand between '%' and the conversion letter, in whatever order or number; the
// first character outside the set becomes the conversion. In "%08lx" the flags are "08l" and the
// conversion is 'x'.
inline bool InSpecSet(char c) {
  switch (c) {
    case '-':
    case '+':
    case '0':
    case ' ':
    case '#':
    case '*':
    case '.':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case 'h':
    case 'l':
    case 'L':
    case 'I':
      return true;
    default:
      return false;
  }
}

// Unsigned values keep their bit pattern, so those above the signed maximum come back negative
// until the caller casts them to unsigned again. Doubles lose their fraction: 3.9 gives 3.
long long ArgAsInteger(const KFormatArg& a) {
  switch (a.kind) {
    case KFormatArg::kSigned:
    case KFormatArg::kUnsigned:
      return a.i;
    case KFormatArg::kDouble:
      return static_cast<long long>(a.d);
    case KFormatArg::kPointer:
    case KFormatArg::kText:
      return static_cast<long long>(reinterpret_cast<intptr_t>(a.p));
    default:
      return 0;
  }
}

// The unsigned case is cast first, or a value with the top bit set would turn negative.
double ArgAsDouble(const KFormatArg& a) {
  switch (a.kind) {
    case KFormatArg::kDouble:
      return a.d;
    case KFormatArg::kSigned:
      return static_cast<double>(a.i);
    case KFormatArg::kUnsigned:
      return static_cast<double>(static_cast<unsigned long long>(a.i));
    default:
      return 0;
  }
}

// Builds the C library's conversion from our flags, width and precision: size letters and '*' are
// dropped (the value's size is decided by "ll" alone), then the right size prefix added.
int BuildCConversion(char* out, const char* flags, unsigned flagsLen, const char* size, char conv, bool keepShort) {
  int n = 0;
  out[n++] = '%';
  for (unsigned i = 0; i < flagsLen; i++) {
    char c = flags[i];
    // A '*' consumes no argument: snprintf is given just the one value, so a star left in would
    // make it read a second. With size "ll", flags "-8ll" and 'd' become "%-8lld".
    if (c == 'l' || c == 'L' || c == 'I' || c == '*' || (c == 'h' && !keepShort)) continue;
    out[n++] = c;
  }
  for (const char* s = size; *s; s++) out[n++] = *s;
  out[n++] = conv;
  out[n] = 0;
  return n;
}

}  // namespace

CStr& CStr::AppendFormatV(const char* format, const KFormatArg* args, unsigned count) {
  if (!format) return *this;
  // The format or an argument may be this string itself or point into its buffer, which
  // the reservation below or any append may replace: format from a snapshot instead.
  CStr snapshot;
  {
    const char* const begin = data_->buffer;
    // The extra byte covers the terminator, so a pointer to the empty tail of this string also
    // counts as inside.
    const char* const end = begin + data_->capacity + 1;
    auto inside = [&](const char* t) { return t >= begin && t < end; };
    bool aliased = inside(format);
    for (unsigned i = 0; i < count && !aliased; i++)
      aliased = (args[i].kind == KFormatArg::kText && inside(args[i].s)) ||
                (args[i].kind == KFormatArg::kCStr && args[i].c == this);
    if (aliased) snapshot = *this;
  }
  // An argument that is this string reads as it was before the call: "%!%!" on "ab" with itself
  // twice gives "ababab", although the string has already grown at the second conversion.
  auto textOf = [&](const CStr* c) { return c == this ? &snapshot : c; };
  // One reservation up front instead of a new buffer for every piece.
  size_t estimate = data_->length + std::strlen(format) + 12u * count;
  if (estimate > data_->capacity || IsShared()) EnsureUnique(estimate < kMaxLength ? estimate : kMaxLength);
  unsigned next = 0;
  const KFormatArg none;
  // Once next reaches count, further calls return none without advancing, so a format with too
  // many conversions never reads past the array.
  auto fetch = [&]() -> const KFormatArg& { return next < count ? args[next++] : none; };
  const char* p = format;
  for (;;) {
    const char* pct = std::strchr(p, '%');
    if (!pct) {
      Append(p);
      return *this;
    }
    if (pct > p) Append(p, unsigned(pct - p));
    const char* flags = pct + 1;
    const char* q = flags;
    while (*q && InSpecSet(*q)) {
      // Keeps flagsLen at 252 or less, which the fixed cformat buffers below depend on.
      if (++q - flags >= 253) Fail(3);
    }
    if (!*q) return *this;  // the format ended inside a conversion
    const unsigned flagsLen = unsigned(q - flags);
    const char conv = *q;
    p = q + 1;
    // Both letters must come directly before the conversion: "%llx" is 64-bit, "%lx" and "%ll8d"
    // are not.
    const bool ll = flagsLen >= 2 && q[-1] == 'l' && q[-2] == 'l';

    switch (conv) {
      case 's': {
        const KFormatArg& a = fetch();
        const char* text = nullptr;
        size_t n = 0;
        if (a.kind == KFormatArg::kText && a.s) {
          text = a.s;
          // Runs before the precision is looked at, so the text must be null-terminated even for
          // "%.3s".
          n = std::strlen(text);
        } else if (a.kind == KFormatArg::kCStr) {
          const CStr* c = textOf(a.c);
          text = c->c_str();
          // Stops at an embedded null, as C would, but never reads beyond the CStr's length.
          n = unsigned(strnlen(text, c->Length()));
        }
        if (!text) break;
        const char* dot = static_cast<const char*>(std::memchr(flags, '.', flagsLen));
        // A bare dot means precision 0 and prints nothing; "%.3s" cuts "abcdef" to "abc". In
        // "%.*s" the star fails this test and the text stays whole.
        if (dot && (dot + 1 == q || (dot[1] >= '0' && dot[1] <= '9'))) {
          size_t precision = 0;
          for (const char* d = dot + 1; d < q && *d >= '0' && *d <= '9'; d++)
            precision = precision * 10 + size_t(*d - '0');
          if (precision < n) n = precision;
        }
        Append(text, n);
        break;
      }
      case 'c':
      case 'C':
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        const KFormatArg& a = fetch();
        if (a.kind == KFormatArg::kNone) break;
        long long v = ArgAsInteger(a);
        // Keeps the low 32 bits, then extends by sign or by zero: -1 prints as -1 with "%d" but as
        // 4294967295 with "%u", and 0x100000005 prints as 5.
        if (!ll)
          v = (conv == 'd' || conv == 'i') ? static_cast<int32_t>(static_cast<uint32_t>(v))
                                           : static_cast<long long>(static_cast<uint32_t>(v));
        // Plain conversions (no flags, width or precision) skip the C library.
        bool plain = true;
        for (unsigned i = 0; i < flagsLen; i++)
          if (flags[i] != 'l') plain = false;
        if (plain && conv != 'c' && conv != 'C' && conv != 'o') {
          // Enough for the 20 digits of the largest 64-bit value, or a sign and 19 digits; no
          // terminator is needed because Append gets the length.
          char buf[24];
          char* end = buf + sizeof buf;
          char* s;
          if (conv == 'd' || conv == 'i') {
            // Negating in unsigned arithmetic avoids signed overflow for the lowest 64-bit value.
            unsigned long long u =
                v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            s = cstr_detail::UnsignedDigits(u, end, 10, false);
            if (v < 0) *--s = '-';
          } else {
            s = cstr_detail::UnsignedDigits(static_cast<unsigned long long>(v), end, conv == 'u' ? 10 : 16,
                                            conv == 'X');
          }
          Append(s, unsigned(end - s));
          break;
        }
        // The longest rebuilt format is '%', 252 flags, "ll", the letter and the terminator: 257
        // bytes.
        char cformat[272];
        char out[512];
        int n;
        if (ll && conv != 'c' && conv != 'C') {
          BuildCConversion(cformat, flags, flagsLen, "ll", conv, false);
          n = std::snprintf(out, sizeof out, cformat, v);
        } else {
          // A 32-bit value; 'h' keeps its C meaning.
          BuildCConversion(cformat, flags, flagsLen, "", conv == 'C' ? 'c' : conv, true);
          if (conv == 'd' || conv == 'i' || conv == 'c' || conv == 'C')
            n = std::snprintf(out, sizeof out, cformat, static_cast<int>(v));
          else
            n = std::snprintf(out, sizeof out, cformat, static_cast<unsigned>(v));
        }
        // snprintf returns the length it wanted, not what it stored: "%600d" returns 600, yet out
        // holds 511 characters. A negative result appends nothing.
        if (n > 0) Append(out, unsigned(n < int(sizeof out) ? n : int(sizeof out) - 1));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        const KFormatArg& a = fetch();
        if (a.kind == KFormatArg::kNone) break;
        char cformat[272];
        char out[512];
        // Size letters must go because the value is always passed as a double; a remaining 'L'
        // would make snprintf expect a long double.
        BuildCConversion(cformat, flags, flagsLen, "", conv, false);
        int n = std::snprintf(out, sizeof out, cformat, ArgAsDouble(a));
        if (n > 0) Append(out, unsigned(n < int(sizeof out) ? n : int(sizeof out) - 1));
        break;
      }
      case 'p': {
        const KFormatArg& a = fetch();
        if (a.kind == KFormatArg::kNone) break;
        char cformat[272];
        char out[512];
        BuildCConversion(cformat, flags, flagsLen, "", 'p', false);
        const void* ptr = (a.kind == KFormatArg::kSigned || a.kind == KFormatArg::kUnsigned)
                              ? reinterpret_cast<const void*>(static_cast<intptr_t>(a.i))
                              : a.p;
        int n = std::snprintf(out, sizeof out, cformat, ptr);
        if (n > 0) Append(out, unsigned(n < int(sizeof out) ? n : int(sizeof out) - 1));
        break;
      }
      case '!': {
        const KFormatArg& a = fetch();
        // Appends the CStr as an object, without the null cut or the precision of "%s".
        if (a.kind == KFormatArg::kCStr)
          Append(*textOf(a.c));
        else if (a.kind == KFormatArg::kText)
          Append(a.s);
        break;
      }
      case 'S':
        // There is no break here or after 'n': both cases rely on Fail not returning.
        Fail(4);
      case 'n':
        Fail(3);
      default:
        // Only the letter is appended, without the '%' or flags. "%%" also ends here, with '%' as
        // its letter, and gives a single percent sign.
        Append(conv);
        break;
    }
  }
}
