/*
 * Checks path handling done purely on text: joining, splitting, normalizing, comparing and
 * wildcard matching. Many functions take the separator or style as an argument, while others
 * derive it from the path, so Unix and Windows forms are tested side by side. Several functions
 * change their argument in place, and the tests give them a fresh copy for each case. The last
 * tests cover a tokenizer that keeps its place in a cursor owned by the caller, and the matcher's
 * special rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/KestrelPathText.h"
#include "tests/support/CatchKD.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(PathText, JoinAndParents) {
  EXPECT_EQ(Str(JoinPath("/a", "b")), "/a/b");
  EXPECT_EQ(Str(JoinPath("/a/", "b")), "/a/b");
  // No separator is passed here; it follows from the style of the first path.
  EXPECT_EQ(Str(JoinPathNative("C:\\dir", "f")), "C:\\dir\\f");
  EXPECT_EQ(Str(JoinPathNative("/dir", "f")), "/dir/f");

  EXPECT_EQ(Str(GetParentDiskPath("/a/b", false)), "/a");
  // A folder directly below the root has an empty parent and not "/".
  EXPECT_EQ(Str(GetParentDiskPath("/a", false)), "");
  EXPECT_EQ(Str(GetParentDiskPath("/", false)), "");
  EXPECT_EQ(Str(GetParentDiskPath("name", false)), "");
  // The flag decides what a name without a separator does: raise an exception here, return an
  // empty text in the call before.
  const KDException e = CatchKD([] { GetParentDiskPath("name", true); });
  EXPECT_EQ(e.code, xInvalidDirectory);
  EXPECT_EQ(Str(e.errorDetails), "Path separator not found in \"name\"");
  EXPECT_EQ(Str(GetParentPath("\\\\x", false, '\\')), "");  // a single backslash is no parent

  // The backslash after a drive is kept, so C:\dir has the parent C:\, while C:\dir\sub loses its
  // last one. The drive itself has no parent, so repeated calls come to an end.
  const struct {
    const char* path;
    char sep;
    const char* parent;
  } cases[] = {
      {"/a/b/c", '/', "/a/b"}, {"/a", '/', ""},           {"", '/', ""},
      {"abc", '/', ""},        {"C:\\dir", '\\', "C:\\"}, {"C:\\dir\\sub", '\\', "C:\\dir"},
      {"C:", '\\', ""},        {"C:\\", '\\', ""},        {"\\dir", '\\', ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(GetParentDirectory(c.path, c.sep)), c.parent) << c.path;
}

TEST(PathText, LeavesAndSeparators) {
  CStr folder("unchanged"), leaf("unchanged");
  EXPECT_FALSE(SplitPath("noseparator", folder, leaf, '/'));
  // On failure the outputs keep their old contents, so a caller has to look at the result before
  // using them.
  EXPECT_EQ(Str(folder), "unchanged");
  EXPECT_TRUE(SplitPath("/a/b.txt", folder, leaf, '/'));
  EXPECT_EQ(Str(folder), "/a");
  EXPECT_EQ(Str(leaf), "b.txt");
  // The leaf is split at the given separator alone, whereas GetFileName accepts either kind.
  EXPECT_EQ(Str(GetLeafName("a\\b/c", '\\')), "b/c");
  EXPECT_EQ(Str(GetFileName("a\\b/c")), "c");
  EXPECT_EQ(Str(GetFileName("plain")), "plain");
  const char* path = "x/y\\z";
  EXPECT_EQ(FindLastSeparator(path), path + 3);
  EXPECT_EQ(FindLastSeparator("none"), nullptr);
  // The search covers the characters before the end pointer but not the one it points to: from
  // offset 3 it finds the slash at 1, and with the end at 1 the slash is outside.
  EXPECT_EQ(FindCharReverse(path, path + 3, '/'), path + 1);
  EXPECT_EQ(FindCharReverse(path, path + 1, '/'), nullptr);
  EXPECT_EQ(Str(SetPathSeparators("a/b\\c", '\\')), "a\\b\\c");
}

TEST(PathText, NormalizePath) {
  // Runs of separators shrink to one, and both kinds turn into that of the style. The Unix style
  // also adds a missing leading slash. The Windows style keeps two backslashes in front, which
  // mark a server path, even when four were given. The mode affects only the end of the path.
  const struct {
    const char* path;
    int mode, style;
    const char* result;
  } cases[] = {
      {"a//b///c//", kNormalizeRemoveTrailing, kPathStyleUnix, "/a/b/c"},
      {"\\a\\b", kNormalizeAddTrailing, kPathStyleUnix, "/a/b/"},
      {"/a/b/", kNormalizeKeepEnd, kPathStyleUnix, "/a/b/"},
      {"\\\\server\\\\share/dir", kNormalizeKeepEnd, kPathStyleWindows, "\\\\server\\share\\dir"},
      {"\\\\\\\\server", kNormalizeKeepEnd, kPathStyleWindows, "\\\\server"},
      {"C:\\dir\\\\", kNormalizeRemoveTrailing, kPathStyleWindows, "C:\\dir"},
  };
  for (const auto& c : cases) {
    CStr path(c.path);
    NormalizePath(path, c.mode, c.style);
    EXPECT_EQ(Str(path), c.result) << c.path;
  }
}

TEST(PathText, RemoveInvalidPathChars) {
  // A colon is kept after a drive letter and in a Unix path but dropped elsewhere in a Windows
  // path. The other characters, such as '|', go in both styles.
  const struct {
    const char* path;
    const char* result;
  } cases[] = {
      {"C:\\a<b>?.txt", "C:\\ab.txt"},
      {"C:\\x:y", "C:\\xy"},
      {"/a:b/c:d|e", "/a:b/c:de"},
      {"na\"me*", "name"},
  };
  for (const auto& c : cases) {
    CStr path(c.path);
    RemoveInvalidPathChars(path);
    EXPECT_EQ(Str(path), c.result) << c.path;
  }
}

TEST(PathText, IsSubPath) {
  // The first argument is the folder. A shared prefix is not enough, since it has to end where a
  // name ends, and a folder counts as lying within itself.
  EXPECT_FALSE(IsSubPath("/a/b", "/a/bc", '/'));
  EXPECT_TRUE(IsSubPath("/a/b", "/a/b/c", '/'));
  EXPECT_TRUE(IsSubPath("/a/b", "/a/b", '/'));
  EXPECT_FALSE(IsSubPath("/a/b", "/a", '/'));
  // A folder given with its separator still contains what lies below it.
  EXPECT_TRUE(IsSubPath("/", "/etc", '/'));
  EXPECT_TRUE(IsSubPath("/a/", "/a/b", '/'));
  EXPECT_TRUE(IsSubPath("C:\\x", "C:\\x\\y", '\\'));
}

TEST(PathText, SmallPredicates) {
  EXPECT_TRUE(IsUNCPath("\\\\server\\share"));
  EXPECT_FALSE(IsUNCPath("\\single"));
  EXPECT_TRUE(ContainsChar("abc", 'b'));
  EXPECT_FALSE(ContainsChar("abc", 'x'));
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("x"));
  // With an empty base the name is returned as it is; otherwise the two slashes at the joint
  // become one.
  EXPECT_EQ(Str(MakeFullPath("", "/n")), "/n");
  EXPECT_EQ(Str(MakeFullPath("/dir/", "/n")), "/dir/n");

  // A drive letter decides for Windows even before a forward slash, and without one a forward
  // slash outweighs a backslash. Text with neither separator, empty text and null count as Unix.
  const struct {
    const char* path;
    bool unix;
  } styles[] = {
      {"C:\\x", false}, {"C:/x", false}, {"c:", false},   {"/x", true},   {"ab", true},
      {"", true},       {nullptr, true}, {"a\\b", false}, {"\\/x", true},
  };
  for (const auto& s : styles) EXPECT_EQ(IsUnixStylePath(s.path), s.unix) << (s.path ? s.path : "(null)");
  EXPECT_EQ(PathSeparatorForStyle(kPathStyleUnix), '/');
  // 7 is not the Unix style, and such a value gets the backslash.
  EXPECT_EQ(PathSeparatorForStyle(7), '\\');
  EXPECT_STREQ(PathSeparatorStringForFlag(false), "\\");
}

std::vector<std::string> Tokens(const char* text, char delimiter) {
  // Tokens are ended inside the buffer itself, so the scan needs a writable copy. The results are
  // copied out before that buffer goes away.
  std::string buffer(text);
  std::vector<std::string> tokens;
  char* cursor = nullptr;
  // Only the first call passes the text; later ones pass null and continue from the cursor.
  for (char* t = TokenizeString(buffer.data(), delimiter, &cursor); t; t = TokenizeString(nullptr, delimiter, &cursor))
    tokens.push_back(t);
  return tokens;
}

TEST(PathText, TokenizeStringStopsAtAnEmptyToken) {
  EXPECT_EQ(Tokens("a,b,c", ','), (std::vector<std::string>{"a", "b", "c"}));
  // An empty token is reported as null, just like the end of the text, so the "b" behind it is
  // never reached.
  EXPECT_EQ(Tokens("a,,b", ','), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Tokens(",a", ','), (std::vector<std::string>{}));
  EXPECT_EQ(Tokens("a,", ','), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Tokens("", ','), (std::vector<std::string>{}));
  // Two scans keep their own cursors.
  std::string one("x;y"), two("p;q");
  char* c1 = nullptr;
  char* c2 = nullptr;
  EXPECT_STREQ(TokenizeString(one.data(), ';', &c1), "x");
  EXPECT_STREQ(TokenizeString(two.data(), ';', &c2), "p");
  EXPECT_STREQ(TokenizeString(nullptr, ';', &c1), "y");
  EXPECT_STREQ(TokenizeString(nullptr, ';', &c2), "q");
}

TEST(PathText, WildcardMatch) {
  const struct {
    const char* pattern;
    const char* text;
    bool ignoreCase, stopAtSep, match;
  } cases[] = {
      {"*.txt", "a.txt", false, false, true},
      {"a*", "a/b", false, true, true},   // a final '*' crosses separators
      {"*?", "ab", false, false, false},  // the character after '*' is literal
      {"*?", "a?", false, false, true},
      {"*.TXT", "a.txt", true, false, true},
      {"*.TXT", "a.txt", false, false, false},
      {"a?c", "abc", false, false, true},
      {"a?c", "a/c", false, true, false},
      {"a?c", "a/c", false, false, true},
      {"*/b", "a/b", false, true, true},
      {"*c", "a/bc", false, true, false},
      {"*c", "a/bc", false, false, true},
      {"abc", "ab", false, false, false},
      {"ab", "abc", false, false, false},
      {"ab*", "ab", false, false, true},  // the text ends first, a lone '*' is left
      {"ab**", "ab", false, false, false},
      {"", "", false, false, true},
      {"*", "", false, false, true},
      {"*x*y", "axbxy", false, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.text, c.ignoreCase, c.stopAtSep, '/'), c.match)
        << c.pattern << " vs " << c.text;
}

}  // namespace
