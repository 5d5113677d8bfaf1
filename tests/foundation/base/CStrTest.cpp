// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/CStr.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"
#include "tests/support/GuardedThread.h"

namespace {

// Exercises the CStr string class: sharing and copy-on-write, buffer growth, range checks,
// formatting, splitting, pair lists, pooled blocks and use from several threads. Comparing two
// Rep() addresses shows whether strings share one representation. The pools outlive a single test,
// so the tests that count pooled blocks call FreePools first. Failing calls mostly go through
// ExpectCStrError, which checks both the printed text and the exception. S copies by length, so
// its comparisons also cover bytes after an embedded zero, where a c_str() comparison would stop.
std::string S(const CStr& s) { return std::string(s.c_str(), s.Length()); }

TEST(CStr, EmptyStringsShareOneRepresentationUntilWritten) {
  CStr a;
  CStr b(nullptr);
  CStr c("", 0);
  CStr d;
  d = "";
  EXPECT_EQ(a.Rep(), b.Rep());
  EXPECT_EQ(a.Rep(), c.Rep());
  EXPECT_EQ(a.Rep(), d.Rep());
  // The shared empty representation has room for one character, so the first append below has to
  // move b to a representation of its own.
  EXPECT_EQ(a.Capacity(), 1u);
  b.Append('x');
  EXPECT_NE(b.Rep(), a.Rep());
  EXPECT_STREQ(b.c_str(), "x");
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(c.IsEmpty());
  // SetEmpty drops b's private buffer and goes back to the shared representation, unlike Clear,
  // which is expected to keep the capacity.
  b.SetEmpty();
  EXPECT_EQ(b.Rep(), a.Rep());
  // An explicit size, even zero, gives a buffer of its own with the minimum capacity of 7.
  CStr e(0u);
  EXPECT_NE(e.Rep(), a.Rep());
  EXPECT_EQ(e.Capacity(), 7u);
}

// One append: a string of `initial` characters gets `appended` more, and the capacity is checked
// on both sides of it.
struct GrowthCase {
  unsigned initial;  // length of the text built first
  unsigned appended;
  unsigned capacityBefore;
  unsigned capacityAfter;
};

TEST(CStr, GrowthFollowsTheCapacityRule) {
  // A capacity ends in two set bits: 9 becomes 9 | 3 = 11 and 20 becomes 23. Longer strings grow
  // by a share of their length, a tenth at 1031 and half at 100003. The share is taken from the
  // old length and not from the capacity: 1024 + 102 = 1126 gives 1127, while starting from the
  // capacity of 1027 would give 1131.
  const GrowthCase cases[] = {
      {0, 9, 1, 11},                         // empty string, exact request rounded
      {0, 7, 1, 7},                          // minimum capacity
      {1031, 1, 1031, 1135},                 // 1031 + 103, low bits set
      {100003, 1, 100003, (150004u | 3u)},   // 100003 + 50001, low bits set
      {1024, 3, 1027, 1027},                 // room for three bytes already
      {1024, 4, 1027, (1024u + 102u) | 3u},  // then a tenth more
      {20, 1, 23, 23},
      {23, 1, 23, 27},
  };
  for (const auto& c : cases) {
    CStr s(std::string(c.initial, 'a').c_str());
    EXPECT_EQ(s.Capacity(), c.capacityBefore) << c.initial;
    const CStrData* before = s.Rep();
    s.Append(std::string(c.appended, 'b').c_str());
    EXPECT_EQ(s.Capacity(), c.capacityAfter) << c.initial << "+" << c.appended;
    EXPECT_EQ(s.Length(), c.initial + c.appended);
    // When the text fits in the existing capacity, the append must stay in the same representation
    // and not allocate.
    if (c.capacityBefore == c.capacityAfter && c.initial) {
      EXPECT_EQ(s.Rep(), before);
    }
  }
}

TEST(CStr, WritingToACopyLeavesTheOriginal) {
  CStr a("hello world");
  CStr b = a;
  EXPECT_EQ(a.Rep(), b.Rep());
  // A replacement of equal length needs no new room, so nothing but the sharing check makes b take
  // its own buffer before the write.
  b.Replace(0, 5, "HELLO", 5);  // same-length range replacement
  EXPECT_STREQ(a.c_str(), "hello world");
  EXPECT_STREQ(b.c_str(), "HELLO world");
  CStr c = a;
  c.MakeUpper();
  c.Append("!");
  EXPECT_STREQ(a.c_str(), "hello world");
  EXPECT_STREQ(c.c_str(), "HELLO WORLD!");
  CStr d = a;
  d.Clear();
  EXPECT_STREQ(a.c_str(), "hello world");
  // Clearing a shared string gives d a buffer of its own as large as the original's, so text of
  // the same size can be written next without growing.
  EXPECT_EQ(d.Capacity(), a.Capacity());
  // Appending a string to itself and assigning from its own buffer.
  CStr e("ab");
  // The source is the string's own buffer, which may move while the append grows it. "ab" becomes
  // "abab", then its tail "bab" is added, giving "ababbab".
  e.Append(e);
  e.Append(e.c_str() + 1);
  EXPECT_STREQ(e.c_str(), "ababbab");
  e = e.c_str() + 2;
  EXPECT_STREQ(e.c_str(), "abbab");
}

TEST(CStr, RemovalClipsAsDocumented) {
  CStr s("abc");
  // A start past the end empties the whole string; it is not ignored. Callers that compute the
  // index must check it themselves.
  s.Delete(5, 1);
  EXPECT_STREQ(s.c_str(), "");
  s = "abc";
  // A count that reaches past the end is clipped to the rest of the string.
  s.Delete(1, 10);
  EXPECT_STREQ(s.c_str(), "a");
  s = "abcdef";
  s.Delete(1, 2);
  EXPECT_STREQ(s.c_str(), "adef");
  s.DeleteLeft(1);
  EXPECT_STREQ(s.c_str(), "def");
  s.DeleteRight(1);
  EXPECT_STREQ(s.c_str(), "de");
  s.DeleteRight(5);
  EXPECT_STREQ(s.c_str(), "");
  s = "abc";
  s.Truncate(5);
  EXPECT_STREQ(s.c_str(), "abc");
  s.Truncate(1);
  EXPECT_STREQ(s.c_str(), "a");

  CStr t(" x x  ");
  // The argument is a set of characters, not a prefix: blanks and x in any order are removed, here
  // all six.
  EXPECT_EQ(t.TrimLeft(" x"), 6u);
  EXPECT_TRUE(t.IsEmpty());
  t = "  a b  ";
  EXPECT_EQ(t.TrimLeft(), 2u);
  EXPECT_EQ(t.TrimRight(), 2u);
  EXPECT_STREQ(t.c_str(), "a b");
  t = "path///";
  t.TrimRight("/");
  EXPECT_STREQ(t.c_str(), "path");
}

// Runs f and expects it to fail with CStr error n. The message must appear on stdout exactly,
// without a newline, and again in the exception's details. Both the normal path and the
// KDException path end the capture, because gtest allows one stdout capture at a time and a later
// CaptureStdout would abort.
void ExpectCStrError(int n, const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  try {
    f();
    testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "no CStr error " << n;
  } catch (KDException& e) {
    std::string out = testing::internal::GetCapturedStdout();
    std::string text = "CStr error (" + std::to_string(n) + ")";
    EXPECT_EQ(out, text);
    EXPECT_EQ(e.code, 1);
    EXPECT_STREQ(e.codeString.c_str(), "xFailed");
    EXPECT_EQ(S(e.errorDetails), text);
  }
}

TEST(CStr, ReplaceForms) {
  CStr empty;
  // The third argument is the index where the search starts. Zero is accepted for an empty string,
  // although for "abc" an index equal to the length is error 2.
  EXPECT_EQ(empty.Replace('a', 'b', 0), 0u);
  ExpectCStrError(2, [] { CStr("abc").Replace('a', 'b', 3); });
  CStr s("a.b.c");
  // Starting at index 2 skips the dot at index 1, so just the one at index 3 changes.
  EXPECT_EQ(s.Replace('.', '/', 2), 1u);
  EXPECT_STREQ(s.c_str(), "a.b/c");

  // The start must lie inside the text, even when nothing is removed, so appending by way of
  // Replace(length, 0, ...) is refused.
  ExpectCStrError(2, [] { CStr("abc").Replace(3, 0, "x", 1); });
  // Start plus count is 4, one past the length of 3. Unlike Delete, Replace refuses such a range
  // and does not clip it.
  ExpectCStrError(2, [] { CStr("abc").Replace(1, 3, "x", 1); });
  s = "abcdef";
  s.Replace(1, 2, "XYZ", 3);
  EXPECT_STREQ(s.c_str(), "aXYZdef");
  s.Replace(1, 3, "", 0);
  EXPECT_STREQ(s.c_str(), "adef");
  // The last argument limits the inserted text: one byte of "QQQ" is used.
  s.Replace(1, 1, "QQQ", 1);
  EXPECT_STREQ(s.c_str(), "aQef");

  // Occurrences after embedded NULs count too; inserted text is not searched again.
  CStr t;
  t.Append("a-b\0c-d", 7);
  EXPECT_EQ(t.Replace("-", "--"), 2u);
  EXPECT_EQ(S(t), std::string("a--b\0c--d", 9));
  t = "aaa";
  EXPECT_EQ(t.Replace("a", "aa"), 3u);
  EXPECT_STREQ(t.c_str(), "aaaaaa");
  // Matches do not overlap: six letters hold three pairs, not five.
  EXPECT_EQ(t.Replace("aa", ""), 3u);
  EXPECT_STREQ(t.c_str(), "");
  EXPECT_STREQ(CStr("it's a 'test'").SQLEscaped().c_str(), "it''s a ''test''");
}

// The call is kept as a function so that it runs inside the checking loop. Lambdas that capture
// `word` and `withNul` do so by reference, which is valid because both outlive the table.
struct FormatCase {
  std::string expected;
  std::function<CStr()> make;
};

TEST(CStr, FormatterConversions) {
  CStr word("word");
  CStr withNul;
  withNul.Append("a\0b", 3);
  // These rows fix where the formatter departs from printf. Width has no effect on %s. An l alone
  // reads 32 bits, so 4294967297 (2^32 + 1) prints as 1, and ll is needed for the full value. A
  // star takes no argument, so "%*d %d" prints 5 and 7. An unknown letter is printed as itself,
  // and an unfinished specification or a missing argument prints nothing. %! inserts a CStr with
  // its embedded zeros.
  const FormatCase cases[] = {
      {"[abc]", [] { return CStr::Format("[%-5s]", "abc"); }},
      {"[abc]", [] { return CStr::Format("[%5s]", "abc"); }},
      {"a", [] { return CStr::Format("%.1s", "abc"); }},
      {"", [] { return CStr::Format("%.0s", "abc"); }},
      {"[   42]", [] { return CStr::Format("[%5d]", 42); }},
      {"[42   ]", [] { return CStr::Format("[%-5d]", 42); }},
      {"00042", [] { return CStr::Format("%05d", 42); }},
      {"1", [] { return CStr::Format("%ld", 4294967297LL); }},
      {"4294967297", [] { return CStr::Format("%lld", 4294967297LL); }},
      {"-1", [] { return CStr::Format("%d", 0xFFFFFFFFu); }},
      {"4294967295", [] { return CStr::Format("%u", -1); }},
      {"18446744073709551615", [] { return CStr::Format("%llu", -1LL); }},
      {"-9223372036854775808", [] { return CStr::Format("%lld", (long long)(-9223372036854775807LL - 1)); }},
      {"ff FF 0x1f", [] { return CStr::Format("%x %X %#x", 255, 255, 31); }},
      {"17", [] { return CStr::Format("%o", 15); }},
      {"c", [] { return CStr::Format("%c", 'c'); }},
      {"3.14", [] { return CStr::Format("%.2f", 3.14159); }},
      {"1.5e+00", [] { return CStr::Format("%.1e", 1.5); }},
      {"100%", [] { return CStr::Format("%d%%", 100); }},
      {"q", [] { return CStr::Format("%q", 5); }},
      {"x=word", [&] { return CStr::Format("x=%!", word); }},
      {std::string("<a\0b>", 5), [&] { return CStr::Format("<%!>", withNul); }},
      {"word", [&] { return CStr::Format("%s", word); }},
      {"ab", [] { return CStr::Format("ab%5"); }},
      {"5 7", [] { return CStr::Format("%*d %d", 5, 7); }},
      {"-7", [] { return CStr::Format("%hd", 65529); }},
      {"", [] { return CStr::Format("%d"); }},
      {"abc 12 def", [] { return CStr::Format("abc %d def", 12); }},
  };
  for (const auto& c : cases) EXPECT_EQ(S(c.make()), c.expected);
  ExpectCStrError(4, [] { CStr::Format("%S", "x"); });
  ExpectCStrError(3, [] { CStr::Format("%n", 1); });
  // The length of one specification is limited. With 253 digits it is 255 characters long and
  // refused; the next line's 253 characters end without a conversion letter and are dropped
  // without an error.
  ExpectCStrError(3, [] { CStr::Format(("%" + std::string(253, '1') + "d").c_str(), 1); });
  EXPECT_EQ(S(CStr::Format(("%" + std::string(252, '1')).c_str())), "");

  CStr s("n=");
  // The numbers follow one another without separators. The requested 99 decimals are cut to 48,
  // hence the 48 zeros in the expected text.
  s.AppendInt(-5).AppendUInt(7).AppendInt64(-9000000000LL).AppendDouble(2.5, 2).AppendDouble(1.0, 99);
  EXPECT_EQ(S(s), "n=-57-90000000002.501." + std::string(48, '0'));
  // Printf replaces the contents, where AppendFormat adds to them.
  s.Printf("%s-%d", "x", 1);
  EXPECT_STREQ(s.c_str(), "x-1");
}

// `parts` holds the expected pieces in order; its size is also the expected return value.
struct SplitCase {
  const char* text;
  int maxParts;
  bool keepEmpty;
  std::vector<std::string> parts;
};

TEST(CStr, SplitAsDocumented) {
  // When maxParts is reached, the last part takes the unsplit rest, separators included: "a,b,c,d"
  // with 2 gives "a" and "b,c,d". The separators are a set, so ",;" splits at either character.
  const SplitCase cases[] = {
      {"a,,b", 10, false, {"a", "b"}},
      {"a,,b", 10, true, {"a", "", "b"}},
      {"a,b,c,d", 2, false, {"a", "b,c,d"}},
      {"a,", 10, false, {"a"}},
      {"a,", 10, true, {"a", ""}},
      {"a,b,c", 1, false, {"a,b,c"}},
      {"", 10, false, {}},
      {"", 10, true, {""}},
      {",a;b", 10, false, {"a", "b"}},
  };
  for (const auto& c : cases) {
    // Ten slots match the largest maxParts in the table; Split writes into this caller's array.
    CStr parts[10];
    int n = CStr(c.text).Split(",;", parts, c.maxParts, c.keepEmpty);
    // ASSERT stops here on a wrong count, because the loop below indexes both lists with n.
    ASSERT_EQ(n, int(c.parts.size())) << c.text << " " << c.maxParts;
    for (int i = 0; i < n; i++) EXPECT_EQ(S(parts[i]), c.parts[i]) << c.text;
  }
  // This form returns a heap-allocated list that the caller must delete. With empty parts left
  // out, the double slash adds none.
  std::unique_ptr<KestrelStringArray> list(CStr("x/y//z").Split("/", false));
  ASSERT_EQ(list->Count(), 3);
  EXPECT_STREQ(list->Get(2).c_str(), "z");
  CStr nul;
  nul.Append("a\0b", 3);
  std::unique_ptr<KestrelStringArray> byNul(nul.Split("", false));
  EXPECT_EQ(byNul->Count(), 2);
}

TEST(CStr, SearchExtractAndCompare) {
  CStr s("Hello, World");
  EXPECT_EQ(s.Find("o"), 4u);
  EXPECT_EQ(s.Find("o", 5), 8u);
  EXPECT_EQ(s.Find("o", 12), CStr::npos);
  EXPECT_EQ(s.Find("zz"), CStr::npos);
  EXPECT_EQ(s.FindNoCase("WORLD"), 7u);
  EXPECT_EQ(s.Find(','), 5u);
  EXPECT_EQ(s.ReverseFind('o'), 8u);
  EXPECT_EQ(s.ReverseFind('o', 7), 4u);
  // A start past the end finds nothing; it is not clipped to the last character.
  EXPECT_EQ(s.ReverseFind('o', 50), CStr::npos);
  EXPECT_TRUE(s.ContainsNoCase("hello"));
  EXPECT_FALSE(s.Contains("hello"));

  CStr out("junk");
  // The count is clipped to the five characters left, and the old contents of `out` are replaced.
  s.Mid(7, 100, out);
  EXPECT_STREQ(out.c_str(), "World");
  s.Mid(20, 1, out);
  EXPECT_STREQ(out.c_str(), "");
  s.Right(50, out);
  // Asking for at least the whole string shares its representation and copies no text.
  EXPECT_EQ(out.Rep(), s.Rep());
  EXPECT_STREQ(s.Left(5).c_str(), "Hello");
  EXPECT_STREQ(s.Right(5).c_str(), "World");
  EXPECT_EQ(s.Last(), 'd');
  EXPECT_EQ(CStr().Last(), 0);

  EXPECT_TRUE(s.StartsWith("Hello"));
  EXPECT_TRUE(s.StartsWithNoCase("hello"));
  EXPECT_TRUE(s.EndsWith("World"));
  EXPECT_FALSE(CStr("ld").EndsWith("World"));
  EXPECT_TRUE(s.StartsWith('H'));
  EXPECT_FALSE(CStr().EndsWith('x'));
  EXPECT_EQ(s.Compare("Hello"), 1);
  EXPECT_EQ(s.CompareNoCase("hello, world"), 0);
  // The limit of 5 leaves the exclamation mark out of the comparison.
  EXPECT_EQ(s.CompareNoCase("HELLO!", 5), 0);
  EXPECT_FALSE(s.Equals(nullptr));
  EXPECT_TRUE(CStr("a").Less(CStr("b")));
  EXPECT_TRUE(s == "Hello, World");

  CStr u("straße");
  // Only ASCII letters change case; the bytes of ß stay as they are, so the byte length is kept.
  u.MakeUpper();
  EXPECT_STREQ(u.c_str(), "STRAßE");
  u = "abc";
  u.CapitalizeFirst();
  EXPECT_STREQ(u.c_str(), "Abc");
  u.Insert(1, "xy");
  u.Prepend(">");
  // An insertion index past the end is ignored, so "no" does not appear in the result.
  u.Insert(99, "no");
  EXPECT_STREQ(u.c_str(), ">Axybc");
  char buf[4];
  // The size counts the terminating zero: four bytes hold three characters.
  u.CopyTo(buf, sizeof buf);
  EXPECT_STREQ(buf, ">Ax");
  EXPECT_STREQ((CStr("a") + "b" + 'c' + CStr("d")).c_str(), "abcd");
  EXPECT_STREQ(("x" + CStr("y")).c_str(), "xy");
}

TEST(CStr, PairListsRoundTrip) {
  CStr list;
  list.SetPairInt64("mtime", 1700000000123LL);
  list.SetPair("md5", "abc");
  list.SetPairInt("wattr", -3);
  list.SetPairUInt("mattr", 7);
  list.SetPair("md5", "def");  // replaces
  // A null name is ignored and adds no entry.
  list.SetPair(nullptr, "x");
  EXPECT_EQ(list.GetPairInt64("mtime", 0), 1700000000123LL);
  EXPECT_STREQ(list.GetPair("md5"), "def");
  EXPECT_EQ(list.GetPairInt("wattr", 0), -3);
  EXPECT_EQ(list.GetPairUInt("mattr", 0), 7u);
  // A missing name gives a null pointer, or the caller's default in the numeric forms.
  EXPECT_EQ(list.GetPair("ctime"), nullptr);
  EXPECT_EQ(list.GetPairInt("ctime", 42), 42);

  CStr joined;
  list.JoinPairList(joined);
  // A name and a value each end with the separator "-+-". The md5 entry comes last because
  // replacing a value moves the entry to the end. In "wattr-+--3" the third dash belongs to the
  // number.
  EXPECT_STREQ(joined.c_str(), "mtime-+-1700000000123-+-wattr-+--3-+-mattr-+-7-+-md5-+-def-+-");
  CStr back;
  back.SplitPairList(joined.c_str());
  EXPECT_EQ(S(back), S(list));

  EXPECT_TRUE(list.RemovePair("wattr"));
  EXPECT_FALSE(list.RemovePair("wattr"));
  EXPECT_EQ(list.GetPair("wattr"), nullptr);
  EXPECT_STREQ(list.GetPair("mattr"), "7");

  CStr one;
  one.SetPair("mtime", "100");
  one.JoinPairList(joined);
  EXPECT_STREQ(joined.c_str(), "mtime-+-100-+-");
  CStr none;
  none.JoinPairList(joined);
  EXPECT_TRUE(joined.IsEmpty());
}

// An empty value leaves two separators side by side, "x-+--+-y". Splitting must read this as an
// empty value and go on, and GetPair must return an empty text for x, not the null of a missing
// name.
TEST(CStr, PairListsKeepEntriesAfterAnEmptyValue) {
  CStr list;
  list.SetPair("x", "");
  list.SetPair("y", "1");
  list.SetPair("z", "-3");
  CStr joined;
  list.JoinPairList(joined);
  EXPECT_STREQ(joined.c_str(), "x-+--+-y-+-1-+-z-+--3-+-");
  CStr back;
  back.SplitPairList(joined.c_str());
  EXPECT_EQ(S(back), S(list));
  EXPECT_STREQ(back.GetPair("x"), "");
  EXPECT_STREQ(back.GetPair("y"), "1");
  EXPECT_STREQ(back.GetPair("z"), "-3");
}

TEST(CStr, ReleasedBuffersReturnToThePools) {
  CStrMgr::FreePools();
  { CStr s("0123456789"); }  // capacity 11: a 12-byte buffer and a 24-byte record
  EXPECT_EQ(CStrMgr::PooledBlocks(12), 1u);
  EXPECT_EQ(CStrMgr::PooledBlocks(24), 1u);
  { CStr s("abcdefghij"); }  // reuses both
  EXPECT_EQ(CStrMgr::PooledBlocks(12), 1u);
  { CStr big(std::string(2000, 'x').c_str()); }
  // A limit of zero empties the pools of all the sizes checked below.
  CStrMgr::TrimPools(0);
  EXPECT_EQ(CStrMgr::PooledBlocks(12), 0u);
  EXPECT_EQ(CStrMgr::PooledBlocks(24), 0u);
}

// AppendFormat reserved room before reading its arguments, so text taken from the
// string itself was read from the freed buffer.
TEST(CStr, FormattingFromTheStringItself) {
  // Six characters get a capacity of 7 (6 | 3), so the 13 of the result need a new buffer while
  // the argument still points into the old one.
  CStr s("abcdef");
  s.AppendFormat("/%s", s.c_str());
  EXPECT_STREQ(s.c_str(), "abcdef/abcdef");
  CStr t("abc");
  // Three arguments read the string as it was before the call: "bc" from its tail, "abc" as a
  // whole and "ab" cut to two characters.
  t.AppendFormat("%s-%!-%.2s", t.c_str() + 1, t, t.c_str());
  EXPECT_STREQ(t.c_str(), "abcbc-abc-ab");
  CStr f("<%d>");
  f.AppendFormat(f.c_str(), 7);  // the format itself lives in the buffer
  EXPECT_STREQ(f.c_str(), "<%d><7>");
  const CStr shared = f;  // a shared representation takes the other path
  f.AppendFormat("%s", f.c_str());
  EXPECT_STREQ(f.c_str(), "<%d><7><%d><7>");
  EXPECT_STREQ(shared.c_str(), "<%d><7>");
}

#if defined(__SANITIZE_ADDRESS__)
// The pools left the first 8 bytes of a released block readable, so a small
// use-after-free went unnoticed.
TEST(CStr, ReleasedBlocksArePoisonedWhole) {
  // Twelve bytes are checked below: ten characters round up to a capacity of 11, plus the
  // terminating zero. Once the string is deleted, the saved addresses may be passed to the
  // sanitizer but not read.
  const CStr* probe = new CStr("0123456789");
  const char* buffer = probe->c_str();
  const void* rep = probe->Rep();
  delete probe;  // both blocks go to the pools
  for (unsigned i = 0; i < 12; i++) EXPECT_TRUE(__asan_address_is_poisoned(buffer + i)) << i;
  for (unsigned i = 0; i < sizeof(CStrData); i++)
    EXPECT_TRUE(__asan_address_is_poisoned(static_cast<const char*>(rep) + i)) << i;
  CStr again("abcdefghij");  // the same blocks, readable again
  EXPECT_EQ(again.c_str(), buffer);
  EXPECT_FALSE(__asan_address_is_poisoned(again.c_str()));
}
#endif

// Copy-on-write read the count without ordering: a thread that found itself the sole
// owner could write the buffer while the other thread's reads were not yet visible to
// it. ThreadSanitizer reports that race.
TEST(CStr, TheSoleOwnerWritesOnlyAfterTheFormerOwnersReads) {
  // The outcome depends on timing, so the handover is repeated 50 times.
  for (int round = 0; round < 50; round++) {
    CStr* reader = new CStr("shared text read by one thread, then written by another");
    CStr writer = *reader;
    std::atomic<unsigned> sum{0};
    GuardedThread t([reader, &sum] {
      unsigned s = 0;
      for (unsigned i = 0; i < reader->Length(); i++) s += static_cast<unsigned char>(reader->c_str()[i]);
      // The relaxed store orders nothing by itself, so the reads above are ordered before the
      // write below by the release of the representation alone.
      sum.store(s, std::memory_order_relaxed);
      delete reader;  // lets go of the representation
    });
    while (writer.IsShared()) std::this_thread::yield();
    writer.MakeUpper();  // in place: the other owner is gone
    // Joining before the write would order the two threads and hide the race this test looks for.
    t.join();
    EXPECT_STREQ(writer.c_str(), "SHARED TEXT READ BY ONE THREAD, THEN WRITTEN BY ANOTHER");
    EXPECT_NE(sum.load(), 0u);
  }
}

// Lengths are 32-bit: requests past CStr::kMaxLength used to wrap around to small
// buffers. They fail without reading the source.
TEST(CStr, LengthsPastTheLimitAreRefused) {
  // The array is far shorter than the requested lengths, so an operation that read its source
  // before checking would run out of bounds.
  static const char source[16] = "0123456789abcde";
  CStr s("abc");
  // Expects error 5 as an exception. The message is also printed, which is why one stdout capture
  // surrounds all four calls.
  const auto refused = [&](auto&& operation) {
    try {
      operation();
      ADD_FAILURE() << "not refused";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, 1);
      EXPECT_NE(std::string(e.errorDetails.c_str()).find("CStr error (5)"), std::string::npos)
          << e.errorDetails.c_str();
    }
  };
  testing::internal::CaptureStdout();
  refused([&] { s.Append(source, size_t(1) << 32); });               // was cut to 0 bytes
  refused([&] { s.Append(source, size_t(CStr::kMaxLength) - 1); });  // length + n wrapped
  refused([&] { s.GetBuffer((size_t(1) << 32) + 3); });              // was cut to 3 bytes
  refused([&] { s.Reserve(size_t(CStr::kMaxLength) + 1); });
  testing::internal::GetCapturedStdout();
  // A refused call leaves the text and length as they were.
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_EQ(s.Length(), 3u);
}

// Each thread recycles through a cache of its own; what a thread leaves in it goes back
// to the shared pools when the thread ends.
TEST(CStr, BlocksCachedByAnEndedThreadReturnToTheSharedPools) {
  CStrMgr::FreePools();
  std::thread([] {
    std::vector<CStr> strings;
    // The strings are destroyed when the lambda returns, before the thread ends, so their blocks
    // are first in that thread's cache.
    for (int i = 0; i < 200; i++) strings.emplace_back("0123456789");  // 12-byte buffers
  }).join();
  EXPECT_EQ(CStrMgr::PooledBlocks(12), 200u);
  EXPECT_EQ(CStrMgr::PooledBlocks(24), 200u);
  std::vector<CStr> again;
  for (int i = 0; i < 200; i++) again.emplace_back("abcdefghij");
  EXPECT_EQ(CStrMgr::PooledBlocks(12), 0u);  // all taken from the shared pool
  again.clear();
  // The limit is per block size: of the 200 buffers released above, 10 stay.
  CStrMgr::TrimPools(10);
  EXPECT_EQ(CStrMgr::PooledBlocks(12), 10u);
}

// Copies of one representation travel between threads; run under ThreadSanitizer.
TEST(CStr, SharedRepresentationsAcrossThreads) {
  const CStr shared("shared text that many threads copy");
  std::vector<GuardedThread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 5000; i++) {
        CStr copy = shared;
        CStr mine = CStr::Format("%d-%d", t, i);
        mine.Append(copy);
        // Writing to a copy must detach it first; otherwise the other threads would see the
        // exclamation mark. `mine` took its text before this, so it still ends in "copy".
        if (i % 7 == 0) copy.Append('!');
        ASSERT_TRUE(mine.EndsWith("copy"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_STREQ(shared.c_str(), "shared text that many threads copy");
  // All copies are gone after the joins, so a count that is still above one would mean a lost
  // decrement.
  EXPECT_FALSE(shared.IsShared());
}

}  // namespace
