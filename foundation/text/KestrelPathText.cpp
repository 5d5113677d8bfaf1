/*
 * Takes apart, joins and cleans paths purely as text. Functions with a separator argument mostly
 * cut at its last occurrence through LastOf, while FindLastSeparator and GetFileName accept either
 * kind. NormalizePath and RemoveInvalidPathChars rewrite their argument, and TokenizeString cuts
 * up the caller's buffer. WildcardMatch checks for null and leaves the work to the recursive
 * Match.
 */
#include "foundation/text/KestrelPathText.h"

#include <cctype>
#include <cstring>

#include "foundation/base/KDException.h"

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

const char* LastOf(const char* path, char sep) { return path ? std::strrchr(path, sep) : nullptr; }

char Fold(char c, bool ignoreCase) {
  return ignoreCase ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
}

// The match of pattern against text from here on.
bool Match(const char* p, const char* t, bool ignoreCase, bool stopAtSep, char sep) {
  for (; *t; p++, t++) {
    if (*p == '*') {
      if (p[1] == 0) return true;  // a final '*' takes the rest, separators included
      // An inner '*': find where the following pattern character meets the text.
      for (const char* s = t; *s; s++) {
        // If the rest fails after this meeting point, the loop tries the next one: "*ab" on "aab"
        // fails at the first 'a' and succeeds at the second.
        if (Fold(*s, ignoreCase) == Fold(p[1], ignoreCase) && Match(p + 2, s + 1, ignoreCase, stopAtSep, sep))
          return true;
        if (stopAtSep && *s == sep) return false;
      }
      return false;
    }
    if (*p == 0) return false;
    if (*p == '?') {
      if (stopAtSep && *t == sep) return false;
      continue;
    }
    if (Fold(*p, ignoreCase) != Fold(*t, ignoreCase)) return false;
  }
  // The text is used up; the pattern must be too, or have just a final '*' left, so "a*" matches
  // "a".
  return *p == 0 || (p[0] == '*' && p[1] == 0);
}

}  // namespace

CStr JoinPath(const char* folder, const char* name) {
  CStr path(folder ? folder : "");
  // An empty or null folder gets the separator as well: "" and "a" give "/a".
  if (!path.EndsWith('/')) path.Append('/');
  path.Append(name ? name : "");
  return path;
}

CStr JoinPathNative(const char* folder, const char* name) {
  const char sep = IsUnixStylePath(folder) ? '/' : '\\';
  CStr path(folder ? folder : "");
  if (!path.EndsWith(sep)) path.Append(sep);
  path.Append(name ? name : "");
  return path;
}

CStr GetParentPath(const char* path, bool throwIfNone, char sep) {
  const char* last = LastOf(path, sep);
  if (!last) {
    if (throwIfNone) KD_THROW(xInvalidDirectory, "Path separator not found in \"%s\"", path ? path : "");
    return CStr();
  }
  CStr parent(std::string_view(path, size_t(last - path)));
  // Cutting \\server at its last backslash leaves a single one, which names no folder.
  if (parent.Equals("\\")) parent.Clear();
  return parent;
}

CStr GetParentDiskPath(const char* path, bool throwIfNone) { return GetParentPath(path, throwIfNone, '/'); }

CStr GetParentDirectory(const char* path, char sep) {
  if (!path || !*path) return CStr();
  const size_t length = std::strlen(path);
  if (sep == '\\') {
    // A drive root has no parent.
    if (path[length - 1] == ':' || (length >= 2 && path[length - 1] == '\\' && path[length - 2] == ':')) return CStr();
  }
  const char* last = LastOf(path, sep);
  if (!last) return CStr();
  CStr parent(std::string_view(path, size_t(last - path)));
  if (sep == '\\' && parent.EndsWith(':')) parent.Append('\\');
  if (parent.Equals("\\")) parent.Clear();
  return parent;
}

bool SplitPath(const char* path, CStr& folder, CStr& leaf, char sep) {
  const char* last = LastOf(path, sep);
  if (!last) return false;
  // folder is replaced before leaf is read, so path must not point into folder's text.
  folder = CStr(std::string_view(path, size_t(last - path)));
  leaf = last + 1;
  return true;
}

CStr GetLeafName(const char* path, char sep) {
  if (!path) return CStr();
  const char* last = LastOf(path, sep);
  return CStr(last ? last + 1 : path);
}

CStr GetFileName(const char* path) {
  if (!path) return CStr();
  const char* last = FindLastSeparator(path);
  return CStr(last ? last + 1 : path);
}

const char* FindLastSeparator(const char* path) {
  if (!path) return nullptr;
  const char* last = nullptr;
  for (const char* p = path; *p; p++)
    if (IsSep(*p)) last = p;
  return last;
}

const char* FindCharReverse(const char* start, const char* end, char c) {
  if (!start || !end) return nullptr;
  // The step back comes before the read, so *end is never touched and an empty range gives null.
  for (const char* p = end; p > start;)
    if (*--p == c) return p;
  return nullptr;
}

CStr SetPathSeparators(const char* path, char sep) {
  CStr result(path ? path : "");
  result.Replace('/', sep);
  result.Replace('\\', sep);
  return result;
}

void NormalizePath(CStr& path, int mode, int style) {
  const char sep = style == kPathStyleUnix ? '/' : '\\';
  // Has to come first, so that mixed pairs such as "/\" are seen as doubled below.
  path.Replace(sep == '/' ? '\\' : '/', sep);
  if (style == kPathStyleUnix) {
    // Repeats because a pass over a longer run can leave a new pair: "////" becomes "//", then
    // "/".
    while (path.Replace("//", "/") > 0) {
    }
    if (!path.StartsWith('/')) path.Prepend("/");
  } else {
    // Searching from index 1 spares the leading pair; one backslash goes per round until no pair
    // is left.
    for (unsigned at = path.Find("\\\\", 1); at != CStr::npos; at = path.Find("\\\\", 1)) path.Delete(at, 1);
  }
  if (mode == kNormalizeAddTrailing) {
    if (!path.EndsWith(sep)) path.Append(sep);
  } else if (mode == kNormalizeRemoveTrailing) {
    // A root is not spared: "/" comes out empty.
    unsigned n = path.Length();
    while (n > 0 && path[n - 1] == sep) n--;
    path.Truncate(n);
  }
}

void RemoveInvalidPathChars(CStr& path) {
  const bool unixPath = path.StartsWith('/');
  CStr result(path.Length());
  for (unsigned i = 0; i < path.Length(); i++) {
    const char c = path[i];
    if (std::strchr("\"*<>?|", c)) continue;
    // The index counts kept characters, not those of the input: in "?C:" the '?' is gone already,
    // so the colon stands at index 1 and stays.
    if (c == ':' && !unixPath && result.Length() != 1) continue;
    result.Append(c);
  }
  path = result;
}

bool IsSubPath(const char* folder, const char* path, char sep) {
  if (!folder || !path) return false;
  const size_t n = std::strlen(folder);
  if (std::strncmp(folder, path, n) != 0) return false;
  // The first n characters are equal, so path[n] is at most the NUL. "/a" contains "/a/b" but not
  // "/ab".
  return path[n] == 0 || path[n] == sep || (n > 0 && folder[n - 1] == sep);
}

bool IsUNCPath(const char* path) { return path && path[0] == '\\' && path[1] == '\\'; }

// strchr would find the terminating NUL for c == 0, hence the test of c.
bool ContainsChar(const char* text, char c) { return text && c && std::strchr(text, c) != nullptr; }

char* TokenizeString(char* text, char delimiter, char** cursor) {
  if (!cursor) return nullptr;
  if (text) *cursor = text;
  char* token = *cursor;
  // The cursor stays where it is, so later calls with null text give null too: "a,,b" yields "a"
  // and then nothing more.
  if (!token || *token == 0 || *token == delimiter) return nullptr;
  char* end = std::strchr(token, delimiter);
  if (end) {
    *end = 0;
    *cursor = end + 1;
  } else {
    *cursor = token + std::strlen(token);
  }
  return token;
}

bool WildcardMatch(const char* pattern, const char* text, bool ignoreCase, bool stopAtSeparator, char separator) {
  if (!pattern || !text) return false;
  return Match(pattern, text, ignoreCase, stopAtSeparator, separator);
}

bool IsUnixStylePath(const char* path) {
  if (!path || !*path) return true;
  // Decides before the backslash test: "a/b\c" counts as Unix style.
  if (path[1] == '/') return true;
  return path[1] != ':' && std::strchr(path, '\\') == nullptr;
}

CStr MakeFullPath(const char* folder, const char* name) {
  if (!folder || !*folder) return CStr(name ? name : "");
  CStr path(folder);
  // No separator is added, so the name brings its own: "/a/" and "/b" give "/a/b", but "/a" and
  // "b" give "/ab".
  if (path.EndsWith('/')) path.Truncate(path.Length() - 1);
  path.Append(name ? name : "");
  return path;
}
