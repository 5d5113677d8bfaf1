// CStr: the pooled, reference-counted, copy-on-write byte string of the core, and
// its printf-style formatter.
//
// Threads: copies of one representation may live in different threads (sharing is an
// atomic increment); a single CStr object must not be used by two threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

class CStr;
template <class T, class M>
class KestrelArray;
class KestrelStringArray;

// Shared representation. 24 bytes; while pooled its first word links to the next
// free block.
struct CStrData {
  std::atomic<int64_t> refs;
  char* buffer;
  uint32_t length;
  uint32_t capacity;  // the buffer holds capacity + 1 bytes
};
static_assert(sizeof(CStrData) == 24, "CStrData is a 24-byte pool block");

// One argument of the formatter. Built by the variadic front ends from the caller's
// values, so a conversion never reads a value of another type than the one passed:
// integers keep all 64 bits and a conversion without "ll" uses the low 32.
struct KFormatArg {
  enum Kind : uint8_t { kNone, kSigned, kUnsigned, kDouble, kPointer, kText, kCStr };
  Kind kind = kNone;
  union {
    long long i;
    double d;
    const void* p;
    const char* s;
    const CStr* c;
  };
  constexpr KFormatArg() : i(0) {}
};

template <typename T>
inline KFormatArg MakeFormatArg(const T& v) {
  using D = std::decay_t<T>;
  KFormatArg a;
  if constexpr (std::is_same_v<D, CStr>) {
    a.kind = KFormatArg::kCStr;
    a.c = &v;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.kind = KFormatArg::kText;
    a.s = v;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = KFormatArg::kSigned;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = KFormatArg::kSigned;
    a.i = static_cast<long long>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = KFormatArg::kSigned;
    a.i = static_cast<long long>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = KFormatArg::kUnsigned;
    a.i = static_cast<long long>(static_cast<unsigned long long>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = KFormatArg::kDouble;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_null_pointer_v<D>) {
    a.kind = KFormatArg::kPointer;
    a.p = nullptr;
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = KFormatArg::kPointer;
    a.p = static_cast<const void*>(v);
  } else {
    static_assert(sizeof(D) == 0, "unsupported formatter argument type");
  }
  return a;
}

class CStr {
 public:
  static constexpr unsigned npos = 0xFFFFFFFFu;
  // Longest text a string holds (its buffer, capacity + 1 bytes, still has a 32-bit size).
  // Longer requests throw xFailed "CStr error (5)" instead of wrapping around.
  static constexpr unsigned kMaxLength = 0xFFFFFFFBu;

  CStr() noexcept;
  CStr(const char* text, unsigned minCapacity = 0);  // NOLINT: implicit by design
  explicit CStr(unsigned capacity);
  CStr(const CStr& other, unsigned reserve);
  CStr(const CStr& other) noexcept;
  CStr(CStr&& other) noexcept;
  explicit CStr(std::string_view bytes);
  ~CStr();

  CStr& operator=(const CStr& other);
  CStr& operator=(CStr&& other) noexcept;
  CStr& operator=(const char* text);

  // Reading. None of these take a lock.
  const char* c_str() const noexcept { return data_->buffer; }
  unsigned Length() const noexcept { return data_->length; }
  unsigned Capacity() const noexcept { return data_->capacity; }
  bool IsEmpty() const noexcept { return data_->length == 0; }
  char operator[](unsigned i) const noexcept { return data_->buffer[i]; }
  std::string_view View() const noexcept { return {data_->buffer, data_->length}; }
  // Acquire: a writer that finds itself the sole owner sees every read other (former)
  // owners made of the buffer before they let it go.
  bool IsShared() const noexcept { return data_->refs.load(std::memory_order_acquire) != 1; }
  const CStrData* Rep() const noexcept { return data_; }  // for tests of sharing

  // Buffer access.
  void Reserve(size_t n) { EnsureUnique(n); }
  void EnsureUnique(size_t n);
  char* GetBuffer(size_t n);
  void ReleaseBuffer(long long length = -1);
  void CopyTo(char* buffer, unsigned size) const;
  void Clear();
  void SetEmpty();
  void FreeExtra(unsigned slack = 0);

  // Append.
  CStr& Append(const char* text);
  CStr& Append(const CStr& other);
  CStr& Append(char c);
  CStr& Append(const char* bytes, size_t n);
  CStr& Append(const char* bytes, unsigned offset, unsigned n);
  CStr& AppendInt(int v);
  CStr& AppendUInt(unsigned v);
  CStr& AppendInt64(long long v);
  CStr& AppendDouble(double v, int decimals);

  template <typename... A>
  CStr& AppendFormat(const char* format, const A&... args) {
    const KFormatArg list[] = {MakeFormatArg(args)..., KFormatArg()};
    return AppendFormatV(format, list, sizeof...(A));
  }
  CStr& AppendFormatV(const char* format, const KFormatArg* args, unsigned count);

  template <typename... A>
  CStr& Printf(const char* format, const A&... args) {
    Clear();
    return AppendFormat(format, args...);
  }
  template <typename... A>
  static CStr Format(const char* format, const A&... args) {
    CStr s;
    s.AppendFormat(format, args...);
    return s;
  }
  static CStr FormatV(const char* format, const KFormatArg* args, unsigned count) {
    CStr s;
    s.AppendFormatV(format, args, count);
    return s;
  }

  friend CStr operator+(const CStr& a, const CStr& b);
  friend CStr operator+(const CStr& a, const char* b);
  friend CStr operator+(const CStr& a, char b);
  friend CStr operator+(const char* a, const CStr& b);
  CStr& operator+=(const CStr& other) { return Append(other); }
  CStr& operator+=(const char* text) { return Append(text); }
  CStr& operator+=(char c) { return Append(c); }

  // Insert and remove.
  void Insert(unsigned index, const char* text);
  void Prepend(const char* text);
  void Delete(unsigned index, unsigned count);
  void DeleteLeft(unsigned n);
  void DeleteRight(unsigned n);
  void Truncate(unsigned length);
  unsigned TrimLeft(const char* set = nullptr);
  unsigned TrimRight(const char* set = nullptr);

  // Replace.
  unsigned Replace(char from, char to, unsigned start = 0);
  void Replace(unsigned index, unsigned count, const char* text, unsigned n);
  unsigned Replace(const char* from, const char* to);

  // Case.
  void MakeLower();
  void MakeUpper();
  void CapitalizeFirst();

  // Extract.
  void Mid(unsigned index, unsigned count, CStr& out) const;
  void Left(unsigned n, CStr& out) const;
  void Right(unsigned n, CStr& out) const;
  CStr Mid(unsigned index, unsigned count = npos) const;
  CStr Left(unsigned n) const;
  CStr Right(unsigned n) const;
  char Last() const noexcept { return data_->length ? data_->buffer[data_->length - 1] : 0; }

  // Search. -1 (npos) when absent.
  unsigned Find(const char* text, unsigned start = 0) const;
  unsigned FindNoCase(const char* text, unsigned start = 0) const;
  unsigned Find(char c, unsigned start = 0) const;
  unsigned ReverseFind(char c, unsigned start = npos) const;
  bool Contains(const char* text) const { return Find(text) != npos; }
  bool ContainsNoCase(const char* text) const { return FindNoCase(text) != npos; }

  // Compare.
  bool operator==(const CStr& other) const noexcept;
  bool operator!=(const CStr& other) const noexcept { return !(*this == other); }
  bool Equals(const char* text) const noexcept;
  int Compare(const char* text) const noexcept;
  int CompareNoCase(const char* text) const noexcept;
  int CompareNoCase(const char* text, unsigned n) const noexcept;
  bool Less(const CStr& other) const noexcept;
  bool operator<(const CStr& other) const noexcept { return Less(other); }
  bool StartsWith(const char* text) const noexcept;
  bool StartsWithNoCase(const char* text) const noexcept;
  bool StartsWith(char c) const noexcept { return data_->length && data_->buffer[0] == c; }
  bool EndsWith(char c) const noexcept { return data_->length && data_->buffer[data_->length - 1] == c; }
  bool EndsWith(const char* text) const noexcept;

  // Split into caller-supplied parts (appended to) or into a new array the caller owns.
  int Split(const char* delimiters, CStr* parts, int maxParts, bool keepEmpty) const;
  KestrelStringArray* Split(const char* delimiters, bool keepEmpty) const;

  CStr SQLEscaped() const;

  // Packed name/value lists: name NUL value NUL ...
  void SetPair(const char* name, const char* value);
  void SetPairInt(const char* name, int value);
  void SetPairUInt(const char* name, unsigned value);
  void SetPairInt64(const char* name, long long value);
  const char* GetPair(const char* name) const;
  int GetPairInt(const char* name, int defaultValue) const;
  unsigned GetPairUInt(const char* name, unsigned defaultValue) const;
  long long GetPairInt64(const char* name, long long defaultValue) const;
  bool RemovePair(const char* name);
  void JoinPairList(CStr& out) const;
  void SplitPairList(const char* text);

 private:
  void AssignBytes(const char* bytes, unsigned n);
  void SetLength(unsigned n) noexcept {
    data_->length = n;
    data_->buffer[n] = 0;
  }
  [[noreturn]] static void Fail(int n);
  // n as a string length; more than kMaxLength fails with "CStr error (5)".
  static unsigned CheckedLength(uint64_t n) {
    if (n > kMaxLength) Fail(5);
    return unsigned(n);
  }

  CStrData* data_;
};

inline bool operator==(const CStr& a, const char* b) noexcept { return a.Equals(b); }

// String pools: a small cache per thread in front of shared pools that one program-wide
// recursive mutex guards (CStrMgr.cpp).
class CStrMgr {
 public:
  static void TrimPools(unsigned keep);
  static void FreePools();
  // Blocks currently held in the free list of a size class (for tests).
  static unsigned PooledBlocks(unsigned blockSize);

  static CStrData* NewData(unsigned capacity);
  static void ReleaseData(CStrData* d) noexcept;
  static CStrData* EmptyData() noexcept;
  static unsigned RoundCapacity(unsigned n) noexcept { return (n | 3) <= 7 ? 7 : (n | 3); }
};
