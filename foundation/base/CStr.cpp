/*
 * Implements a copy-on-write byte string whose copies share one counted CStrData until one of them
 * changes. Code that changes text first makes sure it is the sole owner, mostly through
 * EnsureUnique, or builds a fresh CStrData, releases the old one and swaps the new one in.
 * SetLength then stores the length together with the terminating NUL, so the buffer can be handed
 * to C functions at any time. Strings without text of their own can point at the static g_empty,
 * which is not reference counted here and must not be written to. Lengths are summed in 64 bits
 * and pass through CheckedLength, so a text that is too long throws instead of wrapping.
 */
#include "foundation/base/CStr.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/base/CStrDigits.h"
#include "foundation/base/CStrPool.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"

namespace {

using cstr_pool::g_empty;

inline void AddRef(CStrData* d) noexcept {
  // Relaxed order is enough, since the caller already reaches the data through a live reference.
  if (d != &g_empty) d->refs.fetch_add(1, std::memory_order_relaxed);
}

// Capacity that EnsureUnique(n) gives a string of the given length (growth rule).
// n is at most CStr::kMaxLength; the growth is capped there too.
unsigned GrowCapacity(unsigned length, unsigned n) {
  // Below 1024 bytes there is no spare room beyond rounding; up to 65535 a tenth is added, above
  // that a half. Length 2000 growing to 2001 gives max(2003, 2200) = 2200, rounded to 2203. Length
  // 100000 growing to 100001 gives 150000, rounded to 150003.
  const uint64_t wanted = CStrMgr::RoundCapacity(n);
  uint64_t request;
  if (wanted < length) {
    request = length;
  } else if (length < 1024) {
    request = wanted;
  } else if (length <= 65535) {
    request = wanted > length + length / 10 ? wanted : length + length / 10;
  } else {
    request = wanted > uint64_t(length) + length / 2 ? wanted : uint64_t(length) + length / 2;
  }
  // Rounding cannot exceed the cap again: 0xFFFFFFFB already has its two low bits set.
  if (request > CStr::kMaxLength) request = CStr::kMaxLength;
  return CStrMgr::RoundCapacity(unsigned(request > length ? request : length));
}

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

}  // namespace

// ---------------------------------------------------------------------------------
// Construction and assignment

CStr::CStr() noexcept : data_(&g_empty) {}

// Null text counts as empty. Without text and without a wanted capacity nothing is allocated and
// the string stays on g_empty.
CStr::CStr(const char* text, unsigned minCapacity) : data_(&g_empty) {
  unsigned n = text ? CheckedLength(std::strlen(text)) : 0;
  if (n == 0 && minCapacity == 0) return;
  data_ = CStrMgr::NewData(CStrMgr::RoundCapacity(n > minCapacity ? n : minCapacity));
  std::memcpy(data_->buffer, text ? text : "", n);
  SetLength(n);
}

CStr::CStr(unsigned capacity) : data_(CStrMgr::NewData(CStrMgr::RoundCapacity(capacity))) {}

// Makes a separate copy even when reserve is small. The operator+ overloads use it to size the
// result once and then append without moving the buffer.
CStr::CStr(const CStr& other, unsigned reserve) {
  unsigned n = other.Length();
  data_ = CStrMgr::NewData(CStrMgr::RoundCapacity(reserve > n ? reserve : n));
  std::memcpy(data_->buffer, other.data_->buffer, n);
  SetLength(n);
}

CStr::CStr(const CStr& other) noexcept : data_(other.data_) { AddRef(data_); }

// The source is left as a valid empty string, so its destructor and further use still work.
CStr::CStr(CStr&& other) noexcept : data_(other.data_) { other.data_ = &g_empty; }

CStr::CStr(std::string_view bytes) : data_(&g_empty) {
  if (bytes.empty()) return;
  AssignBytes(bytes.data(), CheckedLength(bytes.size()));
}

CStr::~CStr() { CStrMgr::ReleaseData(data_); }

CStr& CStr::operator=(const CStr& other) {
  // Comparing representations covers self-assignment as well as two strings that already share
  // one; in both cases the count is already right.
  if (data_ != other.data_) {
    AddRef(other.data_);
    CStrMgr::ReleaseData(data_);
    data_ = other.data_;
  }
  return *this;
}

CStr& CStr::operator=(CStr&& other) noexcept {
  // Compares objects, not representations. Two strings sharing one CStrData with a count of 2 end
  // with a count of 1: this one gives up its reference and takes over the other's.
  if (this != &other) {
    CStrMgr::ReleaseData(data_);
    data_ = other.data_;
    other.data_ = &g_empty;
  }
  return *this;
}

CStr& CStr::operator=(const char* text) {
  // Null and empty text both give the buffer back; Clear is the call that keeps the capacity.
  if (!text || !*text) {
    SetEmpty();
    return *this;
  }
  AssignBytes(text, CheckedLength(std::strlen(text)));
  return *this;
}

void CStr::AssignBytes(const char* bytes, unsigned n) {
  if (!IsShared() && data_->capacity >= n) {
    std::memmove(data_->buffer, bytes, n);  // may alias our own buffer
    SetLength(n);
    return;
  }
  // The copy is finished before the old data is released, because bytes may point into it.
  CStrData* d = CStrMgr::NewData(CStrMgr::RoundCapacity(n));
  std::memcpy(d->buffer, bytes, n);
  d->length = n;
  d->buffer[n] = 0;
  CStrMgr::ReleaseData(data_);
  data_ = d;
}

// ---------------------------------------------------------------------------------
// Buffer access

void CStr::EnsureUnique(size_t size) {
  const unsigned n = CheckedLength(size);
  unsigned wanted = CStrMgr::RoundCapacity(n);
  if (!IsShared() && data_->capacity >= wanted) return;
  unsigned length = data_->length;
  unsigned capacity = GrowCapacity(length, n);
  if (!IsShared()) {
    // Sole owner: only the buffer moves.
    char* buffer = static_cast<char*>(cstr_pool::Alloc(capacity + 1));
    std::memcpy(buffer, data_->buffer, length + 1);
    // The pool is told the old block size, so this has to come before capacity is overwritten.
    cstr_pool::Free(data_->buffer, data_->capacity + 1);
    data_->buffer = buffer;
    data_->capacity = capacity;
    return;
  }
  // Other owners keep the old representation, so header and buffer are both new here.
  CStrData* d = CStrMgr::NewData(capacity);
  std::memcpy(d->buffer, data_->buffer, length + 1);
  d->length = length;
  CStrMgr::ReleaseData(data_);
  data_ = d;
}

// The caller may write n characters and then has to call ReleaseBuffer, since the length is still
// the old one. Text up to that old length survives the call.
char* CStr::GetBuffer(size_t n) {
  EnsureUnique(n);
  return data_->buffer;
}

// Valid only after GetBuffer, as it writes the NUL without checking for other owners. A negative
// length means the text ends at its first NUL; a length above the capacity is clipped to it.
void CStr::ReleaseBuffer(long long length) {
  // SetLength would write into the static empty representation.
  if (data_ == &g_empty) return;
  unsigned n = length < 0                 ? unsigned(strnlen(data_->buffer, data_->capacity))
               : length > data_->capacity ? data_->capacity
                                          : unsigned(length);
  SetLength(n);
}

void CStr::CopyTo(char* buffer, unsigned size) const {
  if (!buffer || size == 0) return;
  // Copies the NUL too if it fits. With length 10 and size 5, five bytes are copied and buffer[4]
  // is then overwritten with 0, leaving four characters.
  unsigned n = data_->length + 1 < size ? data_->length + 1 : size;
  std::memcpy(buffer, data_->buffer, n);
  buffer[size - 1 < data_->length ? size - 1 : data_->length] = 0;
}

// Empties the text but keeps the capacity for refilling. A shared string gets a fresh buffer of
// the same capacity, so the other owners keep their text.
void CStr::Clear() {
  if (data_ == &g_empty) return;
  if (IsShared()) {
    CStrData* d = CStrMgr::NewData(data_->capacity);
    CStrMgr::ReleaseData(data_);
    data_ = d;
    return;
  }
  SetLength(0);
}

void CStr::SetEmpty() {
  CStrMgr::ReleaseData(data_);
  data_ = &g_empty;
}

// Moves the text to the smallest buffer when more than slack characters are unused. Length 10 in a
// capacity of 103 goes to capacity 11. A buffer already at its smallest size is left alone, as a
// copy would gain nothing.
void CStr::FreeExtra(unsigned slack) {
  if (data_ == &g_empty) return;
  unsigned length = data_->length;
  unsigned smallest = CStrMgr::RoundCapacity(length);
  if (data_->capacity - length <= slack || data_->capacity == smallest) return;
  CStrData* d = CStrMgr::NewData(smallest);
  std::memcpy(d->buffer, data_->buffer, length + 1);
  d->length = length;
  CStrMgr::ReleaseData(data_);
  data_ = d;
}

// ---------------------------------------------------------------------------------
// Append

CStr& CStr::Append(const char* bytes, size_t size) {
  if (size == 0 || !bytes) return *this;
  const unsigned length = data_->length;
  // Checks the total before anything changes, so a throw leaves the string as it was.
  const unsigned n = CheckedLength(uint64_t(length) + size) - length;
  if (IsShared() || data_->capacity < length + n) {
    // The source may live in our own buffer, which EnsureUnique may free.
    if (bytes >= data_->buffer && bytes < data_->buffer + data_->capacity + 1) {
      // The second reference makes EnsureUnique copy instead of freeing, so bytes stays readable
      // until keep goes out of scope.
      CStr keep(*this);
      EnsureUnique(length + n);
      std::memcpy(data_->buffer + length, bytes, n);
      SetLength(length + n);
      return *this;
    }
    EnsureUnique(length + n);
  }
  // memmove, because bytes may lie in this same buffer and reach up to the NUL being overwritten.
  std::memmove(data_->buffer + length, bytes, n);
  SetLength(length + n);
  return *this;
}

CStr& CStr::Append(const char* text) { return text ? Append(text, std::strlen(text)) : *this; }

CStr& CStr::Append(const CStr& other) {
  if (other.data_->length == 0) return *this;
  // Shares the other text instead of copying it. A string that is empty but has a buffer of its
  // own does not take this path, so reserved capacity is kept.
  if (data_->length == 0 && data_ == &g_empty) return *this = other;
  CStr keep(other);  // other may be *this
  return Append(keep.data_->buffer, keep.data_->length);
}

CStr& CStr::Append(char c) {
  unsigned length = data_->length;
  // The sum is 64-bit, so at the maximum length EnsureUnique sees a value above kMaxLength and
  // throws.
  if (IsShared() || data_->capacity < length + 1) EnsureUnique(uint64_t(length) + 1);
  data_->buffer[length] = c;
  SetLength(length + 1);
  return *this;
}

CStr& CStr::Append(const char* bytes, unsigned offset, unsigned n) {
  if (n == 0 || !bytes) return *this;
  return Append(bytes + offset, n);
}

CStr& CStr::AppendInt(int v) { return AppendInt64(v); }

CStr& CStr::AppendUInt(unsigned v) {
  char buf[24];
  char* end = buf + sizeof buf;
  // The digits are written backwards from end, and p is the first of them.
  char* p = cstr_detail::UnsignedDigits(v, end, 10, false);
  return Append(p, unsigned(end - p));
}

CStr& CStr::AppendInt64(long long v) {
  char buf[24];
  char* end = buf + sizeof buf;
  // Negated as unsigned, because the smallest long long has no positive counterpart. Its 19 digits
  // and the sign fit in buf.
  unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  char* p = cstr_detail::UnsignedDigits(u, end, 10, false);
  if (v < 0) *--p = '-';
  return Append(p, unsigned(end - p));
}

CStr& CStr::AppendDouble(double v, int decimals) {
  // With at most 48 decimals the longest finite double takes 309 digits, a point, 48 decimals and
  // a sign, 359 characters, which fits in buf.
  if (decimals > 48) decimals = 48;
  if (decimals < 0) decimals = 0;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n > 0) Append(buf, unsigned(n < int(sizeof buf) ? n : int(sizeof buf) - 1));
  return *this;
}

CStr operator+(const CStr& a, const CStr& b) {
  CStr r(a, CStr::CheckedLength(uint64_t(a.Length()) + b.Length()));
  r.Append(b);
  return r;
}

CStr operator+(const CStr& a, const char* b) {
  const size_t n = b ? std::strlen(b) : 0;
  CStr r(a, CStr::CheckedLength(a.Length() + uint64_t(n)));
  r.Append(b, n);
  return r;
}

CStr operator+(const CStr& a, char b) {
  CStr r(a, CStr::CheckedLength(uint64_t(a.Length()) + 1));
  r.Append(b);
  return r;
}

CStr operator+(const char* a, const CStr& b) {
  const size_t n = a ? std::strlen(a) : 0;
  // Built with its own buffer, so both appends copy into the reserved room.
  CStr r(CStr::CheckedLength(n + uint64_t(b.Length())));
  r.Append(a, n);
  r.Append(b);
  return r;
}

// Prints the code to stdout before throwing. In this code 5 stands for a text that is too long and
// 2 for a position outside the string.
[[noreturn]] void CStr::Fail(int n) {
  std::printf("CStr error (%d)", n);
  std::fflush(stdout);
  if (n == 5)
    throw KDException(1, __FILE__, __LINE__, "", "xFailed", "CStr error (5): text longer than %u bytes", kMaxLength);
  throw KDException(1, __FILE__, __LINE__, "", "xFailed", "CStr error (%d)", n);
}

// ---------------------------------------------------------------------------------
// Insert and remove

void CStr::Insert(unsigned index, const char* text) {
  if (!text || !*text || index > data_->length) return;
  const unsigned n = CheckedLength(uint64_t(data_->length) + std::strlen(text)) - data_->length;
  CStr keep;  // text may point into our buffer, which EnsureUnique may replace
  // With keep as a second owner, EnsureUnique writes to a new buffer, so the shift below cannot
  // disturb the bytes text points at.
  if (text >= data_->buffer && text <= data_->buffer + data_->capacity) keep = *this;
  unsigned length = data_->length;
  EnsureUnique(length + n);
  // Opens a gap of n bytes. Inserting "XY" at 1 in "abcd" moves "bcd" to offset 3; the NUL is not
  // moved, as SetLength writes it.
  std::memmove(data_->buffer + index + n, data_->buffer + index, length - index);
  std::memcpy(data_->buffer + index, text, n);
  SetLength(length + n);
}

void CStr::Prepend(const char* text) { Insert(0, text); }

void CStr::Delete(unsigned index, unsigned count) {
  unsigned length = data_->length;
  if (length == 0) return;
  if (index >= length) {
    Clear();
    return;
  }
  if (count == 0) return;
  EnsureUnique(length);
  // The 64-bit sum lets a huge count such as npos mean the rest of the string instead of wrapping.
  if (uint64_t(index) + count >= length) {
    SetLength(index);
    return;
  }
  std::memmove(data_->buffer + index, data_->buffer + index + count, length - index - count);
  SetLength(length - count);
}

void CStr::DeleteLeft(unsigned n) {
  if (n == 0 || data_->length == 0) return;
  if (n >= data_->length) {
    Clear();
    return;
  }
  Delete(0, n);
}

void CStr::DeleteRight(unsigned n) {
  if (n == 0 || data_->length == 0) return;
  if (n >= data_->length) {
    Clear();
    return;
  }
  Truncate(data_->length - n);
}

void CStr::Truncate(unsigned length) {
  if (length >= data_->length) return;
  // Asks for the full current length, since only sole ownership is needed before the NUL is
  // written into the text.
  EnsureUnique(data_->length);
  SetLength(length);
}

// Returns how many characters were removed. Without a set only spaces and tabs are trimmed, not
// line ends.
unsigned CStr::TrimLeft(const char* set) {
  unsigned length = data_->length;
  const char* b = data_->buffer;
  unsigned i = 0;
  if (set) {
    while (i < length && b[i] && std::strchr(set, b[i])) i++;
  } else {
    while (i < length && (b[i] == ' ' || b[i] == '\t')) i++;
  }
  if (i) {
    if (i >= length)
      Clear();
    else
      Delete(0, i);
  }
  return i;
}

// Scans back from the end under the same rules as TrimLeft. An embedded NUL stops the scan;
// without that test strchr would match it with the NUL that ends set.
unsigned CStr::TrimRight(const char* set) {
  unsigned length = data_->length;
  const char* b = data_->buffer;
  unsigned end = length;
  if (set) {
    while (end > 0 && b[end - 1] && std::strchr(set, b[end - 1])) end--;
  } else {
    while (end > 0 && (b[end - 1] == ' ' || b[end - 1] == '\t')) end--;
  }
  if (end < length) {
    if (end == 0)
      Clear();
    else
      Truncate(end);
  }
  return length - end;
}

// ---------------------------------------------------------------------------------
// Replace

unsigned CStr::Replace(char from, char to, unsigned start) {
  unsigned length = data_->length;
  if (length == 0) return 0;
  if (start >= length) Fail(2);
  unsigned count = 0;
  for (unsigned i = start; i < length; i++) {
    if (data_->buffer[i] == from) {
      // Delayed until the first match, so a string without one stays shared. It may replace the
      // buffer, which is why the loop reads data_->buffer anew each time.
      if (count++ == 0) EnsureUnique(length);
      data_->buffer[i] = to;
    }
  }
  return count;
}

// Replaces count characters by at most n characters of text, stopping at its NUL. The range must
// lie inside the string, else it throws, though an empty string returns first. A count of 0
// inserts nothing.
void CStr::Replace(unsigned index, unsigned count, const char* text, unsigned n) {
  unsigned length = data_->length;
  if (length == 0) return;
  if (index >= length || uint64_t(index) + count > length) Fail(2);
  if (count == 0 || !text) return;
  unsigned tn = unsigned(strnlen(text, n));
  if (tn == 0) {
    Delete(index, count);
    return;
  }
  if (tn == count) {
    EnsureUnique(length);
    std::memmove(data_->buffer + index, text, tn);
    return;
  }
  CStr replacement;
  replacement.Append(text, tn);  // text may point into our buffer
  // Replacing 2 characters at 3 in "hello" by "p!!" leaves "hel", and Insert at 3, now the end,
  // gives "help!!".
  Delete(index, count);
  Insert(index, replacement.c_str());
}

// Replaces matches from left to right without rescanning inserted text, and returns their number.
// The result is built in a new representation while the old one stays alive, so from and to may
// point into this string.
unsigned CStr::Replace(const char* from, const char* to) {
  if (!from || !*from || data_->length == 0) return 0;
  if (!to) to = "";
  const unsigned fromLen = CheckedLength(std::strlen(from));
  const unsigned toLen = CheckedLength(std::strlen(to));
  const char* b = data_->buffer;
  const char* end = b + data_->length;
  // Count, searching the stretches between embedded NULs too.
  unsigned count = 0;
  for (const char* s = b; s < end;) {
    const char* hit = std::strstr(s, from);
    if (hit) {
      count++;
      s = hit + fromLen;
    } else {
      s += std::strlen(s) + 1;
    }
  }
  if (count == 0) return 0;
  // Added before subtracting so the unsigned value cannot go below zero. "a.b.c" with "." replaced
  // by "--" gives 5 + 2*2 - 2*1 = 7.
  const uint64_t newLength = uint64_t(data_->length) + uint64_t(count) * toLen - uint64_t(count) * fromLen;
  // Keeps the present capacity if the result fits, so room reserved earlier is not lost.
  const unsigned capacity = (!IsShared() && data_->capacity >= newLength)
                                ? data_->capacity
                                : GrowCapacity(data_->length, CheckedLength(newLength));
  CStrData* d = CStrMgr::NewData(capacity);
  char* w = d->buffer;
  // Walks exactly as the counting loop did; the buffer was sized from that count, so the two must
  // stay in step.
  for (const char* s = b; s < end;) {
    const char* hit = std::strstr(s, from);
    if (hit) {
      std::memcpy(w, s, size_t(hit - s));
      w += hit - s;
      std::memcpy(w, to, toLen);
      w += toLen;
      s = hit + fromLen;
    } else {
      size_t n = std::strlen(s);
      if (s + n < end) n++;  // the embedded NUL
      std::memcpy(w, s, n);
      w += n;
      s += n;
      if (s == end) break;
    }
  }
  d->length = unsigned(newLength);
  d->buffer[d->length] = 0;
  CStrMgr::ReleaseData(data_);
  data_ = d;
  return count;
}

// ---------------------------------------------------------------------------------
// Case

void CStr::MakeLower() {
  unsigned length = data_->length;
  if (!length) return;
  EnsureUnique(length);
  // Only A to Z change, whatever the locale. Bytes from 0x80 up are untouched, so UTF-8 sequences
  // stay intact.
  for (unsigned i = 0; i < length; i++) data_->buffer[i] = AsciiLower(data_->buffer[i]);
}

void CStr::MakeUpper() {
  unsigned length = data_->length;
  if (!length) return;
  EnsureUnique(length);
  for (unsigned i = 0; i < length; i++) data_->buffer[i] = AsciiUpper(data_->buffer[i]);
}

void CStr::CapitalizeFirst() {
  if (!data_->length) return;
  EnsureUnique(data_->length);
  data_->buffer[0] = AsciiUpper(data_->buffer[0]);
}

// ---------------------------------------------------------------------------------
// Extract

void CStr::Mid(unsigned index, unsigned count, CStr& out) const {
  out.Clear();
  unsigned length = data_->length;
  if (length == 0 || uint64_t(index) + count == 0 || index >= length) return;
  // In 32 bits, index 2 with the default count npos would wrap to 1. The 64-bit end is clipped to
  // the length instead.
  uint64_t end = uint64_t(index) + count;
  if (end > length) end = length;
  if (&out == this) {
    CStr copy(*this);
    copy.Mid(index, count, out);
    return;
  }
  out.Append(data_->buffer + index, unsigned(end - index));
}

void CStr::Left(unsigned n, CStr& out) const {
  if (n >= data_->length) {
    // The whole text is wanted, so the representation is shared and no bytes are copied.
    out = *this;
    return;
  }
  Mid(0, n, out);
}

void CStr::Right(unsigned n, CStr& out) const {
  if (n >= data_->length) {
    out = *this;
    return;
  }
  // Right(2) of "hello" becomes Mid(3, 2), "lo".
  Mid(data_->length - n, n, out);
}

CStr CStr::Mid(unsigned index, unsigned count) const {
  CStr r;
  Mid(index, count, r);
  return r;
}

CStr CStr::Left(unsigned n) const {
  CStr r;
  Left(n, r);
  return r;
}

CStr CStr::Right(unsigned n) const {
  CStr r;
  Right(n, r);
  return r;
}

// ---------------------------------------------------------------------------------
// Search

unsigned CStr::Find(const char* text, unsigned start) const {
  if (!text) return npos;
  // Start 0 is let through so that an empty string can still be searched: empty text is found at
  // 0.
  if (start != 0 && start >= data_->length) return npos;
  if (start > data_->length) return npos;
  // strstr stops at a NUL, so text behind an embedded NUL is not found from before it.
  const char* hit = std::strstr(data_->buffer + start, text);
  return hit ? unsigned(hit - data_->buffer) : npos;
}

unsigned CStr::FindNoCase(const char* text, unsigned start) const {
  if (!text) return npos;
  if (start != 0 && start >= data_->length) return npos;
  const char* hit = strcasestr(data_->buffer + start, text);
  return hit ? unsigned(hit - data_->buffer) : npos;
}

unsigned CStr::Find(char c, unsigned start) const {
  unsigned length = data_->length;
  if (start != 0 && start >= length) return npos;
  // Bounded by the length rather than by a NUL, so it looks past embedded NULs and does not match
  // the terminator.
  const void* hit = std::memchr(data_->buffer + start, c, length - start);
  return hit ? unsigned(static_cast<const char*>(hit) - data_->buffer) : npos;
}

// Searches backwards from start, which is itself included. npos, or a start equal to the length,
// means the last character; anything beyond finds nothing.
unsigned CStr::ReverseFind(char c, unsigned start) const {
  unsigned length = data_->length;
  if (start == npos) {
    if (length == 0) return npos;
    start = length - 1;
  } else if (start > length) {
    return npos;
  } else if (start == length) {
    if (length == 0) return npos;
    start = length - 1;
  }
  // The test comes before the decrement, so index 0 is still examined and the unsigned i ends the
  // loop without wrapping into it.
  for (unsigned i = start + 1; i-- > 0;)
    if (data_->buffer[i] == c) return i;
  return npos;
}

// ---------------------------------------------------------------------------------
// Compare

bool CStr::operator==(const CStr& other) const noexcept {
  return data_ == other.data_ ||
         (data_->length == other.data_->length && std::memcmp(data_->buffer, other.data_->buffer, data_->length) == 0);
}

// Null equals nothing, not even an empty string, whereas Compare treats null as "".
bool CStr::Equals(const char* text) const noexcept {
  if (!text) return false;
  size_t n = std::strlen(text);
  return n == data_->length && std::memcmp(data_->buffer, text, n) == 0;
}

// The C functions promise only the sign of their result, so it is reduced to -1, 0 or 1.
static inline int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int CStr::Compare(const char* text) const noexcept { return Sign(std::strcmp(data_->buffer, text ? text : "")); }

int CStr::CompareNoCase(const char* text) const noexcept { return Sign(strcasecmp(data_->buffer, text ? text : "")); }

int CStr::CompareNoCase(const char* text, unsigned n) const noexcept {
  return Sign(strncasecmp(data_->buffer, text ? text : "", n));
}

bool CStr::Less(const CStr& other) const noexcept { return std::strcmp(data_->buffer, other.data_->buffer) < 0; }

bool CStr::StartsWith(const char* text) const noexcept {
  if (!text) return false;
  size_t n = std::strlen(text);
  // The length test comes first to keep memcmp inside the text. Empty text matches any string.
  return n <= data_->length && std::memcmp(data_->buffer, text, n) == 0;
}

bool CStr::StartsWithNoCase(const char* text) const noexcept {
  if (!text) return false;
  size_t n = std::strlen(text);
  return n <= data_->length && strncasecmp(data_->buffer, text, n) == 0;
}

bool CStr::EndsWith(const char* text) const noexcept {
  if (!text) return false;
  size_t n = std::strlen(text);
  return n <= data_->length && std::memcmp(data_->buffer + data_->length - n, text, n) == 0;
}

// ---------------------------------------------------------------------------------
// Split

namespace {

template <class Sink>
int SplitInto(const CStr& s, const char* delimiters, int maxParts, bool keepEmpty, Sink&& sink) {
  const char* b = s.c_str();
  const unsigned length = s.Length();
  if (!delimiters) delimiters = "";
  bool isDelim[256] = {};
  for (const unsigned char* d = reinterpret_cast<const unsigned char*>(delimiters); *d; d++) isDelim[*d] = true;
  // A NUL in the text separates parts whatever the delimiters are.
  isDelim[0] = true;
  int n = 0;
  unsigned start = 0;
  if ((maxParts < 0 || maxParts > 1) && length > 0) {
    for (unsigned i = 0; i < length; i++) {
      // The cast matters where char is signed: bytes from 0x80 up would give a negative index.
      if (!isDelim[static_cast<unsigned char>(b[i])]) continue;
      if (i > start || keepEmpty) sink(n++, b + start, i - start);
      start = i + 1;
      // Leaves the last slot for the rest, delimiters included: "a,b,c" with maxParts 2 gives "a"
      // and "b,c".
      if (maxParts > 0 && n >= maxParts - 1) break;
    }
  }
  if (start < length || keepEmpty) sink(n++, b + start, length - start);
  return n;
}

}  // namespace

// Writes no more than maxParts entries. Entries past the returned count are left untouched.
int CStr::Split(const char* delimiters, CStr* parts, int maxParts, bool keepEmpty) const {
  if (!parts || maxParts <= 0) return 0;
  return SplitInto(*this, delimiters, maxParts, keepEmpty,
                   [&](int i, const char* p, unsigned n) { parts[i].Append(p, n); });
}

KestrelStringArray* CStr::Split(const char* delimiters, bool keepEmpty) const {
  auto* out = new KestrelStringArray(50, 25);
  SplitInto(*this, delimiters, -1, keepEmpty, [&](int, const char* p, unsigned n) {
    CStr part;
    part.Append(p, n);
    out->Add(part);
  });
  return out;
}

// Doubles single quotes in a copy, so "O'Brien" becomes "O''Brien"; this string is unchanged.
CStr CStr::SQLEscaped() const {
  CStr r(*this, data_->length + 8);
  r.Replace("'", "''");
  return r;
}

// ---------------------------------------------------------------------------------
// Packed name/value lists

namespace {

// Finds the entry of that name: the offset of its name, or -1.
long FindPair(const CStr& s, const char* name, const char** value) {
  const char* b = s.c_str();
  const char* end = b + s.Length();
  const char* p = b;
  while (p < end && *p) {
    const char* n = p;
    const char* v = n + std::strlen(n) + 1;
    // A last name without its own NUL inside the length puts v one past the terminator, where
    // nothing may be read. v equal to end is fine: it reads as an empty value.
    if (v > end) break;
    if (std::strcmp(n, name) == 0) {
      if (value) *value = v;
      return long(n - b);
    }
    p = v + std::strlen(v) + 1;
  }
  return -1;
}

}  // namespace

// Removing the old entry first keeps the name unique; an updated pair therefore moves to the end
// of the list.
void CStr::SetPair(const char* name, const char* value) {
  if (!name || !value) return;
  RemovePair(name);
  // The extra byte is the NUL that separates the items: "id" and "7" take 3 + 2 = 5 bytes.
  Append(name, std::strlen(name) + 1);
  Append(value, std::strlen(value) + 1);
}

void CStr::SetPairInt(const char* name, int value) { SetPair(name, Format("%d", value).c_str()); }
void CStr::SetPairUInt(const char* name, unsigned value) { SetPair(name, Format("%u", value).c_str()); }
void CStr::SetPairInt64(const char* name, long long value) { SetPair(name, Format("%lld", value).c_str()); }

// The result points into this string's buffer, so it holds only until the string changes or is
// destroyed.
const char* CStr::GetPair(const char* name) const {
  const char* value = nullptr;
  if (!name || FindPair(*this, name, &value) < 0) return nullptr;
  return value;
}

// The default is returned only when the name is absent; a value that does not start with a number
// reads as 0.
int CStr::GetPairInt(const char* name, int defaultValue) const {
  const char* v = GetPair(name);
  return v ? int(std::strtol(v, nullptr, 10)) : defaultValue;
}

unsigned CStr::GetPairUInt(const char* name, unsigned defaultValue) const {
  const char* v = GetPair(name);
  return v ? unsigned(std::strtoul(v, nullptr, 10)) : defaultValue;
}

long long CStr::GetPairInt64(const char* name, long long defaultValue) const {
  const char* v = GetPair(name);
  return v ? std::strtoll(v, nullptr, 10) : defaultValue;
}

bool CStr::RemovePair(const char* name) {
  if (!name) return false;
  const char* value = nullptr;
  long at = FindPair(*this, name, &value);
  if (at < 0) return false;
  unsigned valueEnd = unsigned(value - data_->buffer) + unsigned(std::strlen(value)) + 1;
  // The last value may end at the string's terminator instead of a counted NUL, which puts
  // valueEnd one past the length.
  if (valueEnd > data_->length) valueEnd = data_->length;
  Delete(unsigned(at), valueEnd - unsigned(at));
  return true;
}

// Every entry is written, empty ones included (an attribute with an empty value), so the
// entries after it are not lost.
void CStr::JoinPairList(CStr& out) const {
  out.Clear();
  const char* p = data_->buffer;
  const char* end = p + data_->length;
  while (p < end) {
    size_t n = strnlen(p, size_t(end - p));
    out.Append(p, n);
    out.Append("-+-", 3);
    p += n + 1;
  }
}

// An entry ends at the first "-+-" from its start, so "-+-" right away is an empty entry.
void CStr::SplitPairList(const char* text) {
  if (!text) return;
  const char* p = text;
  while (*p) {
    const char* sep = std::strstr(p, "-+-");
    if (!sep) break;
    Append(p, size_t(sep - p));
    // Size 1 takes the NUL of the empty literal, which ends the entry.
    Append("", 1);
    p = sep + 3;
  }
}
