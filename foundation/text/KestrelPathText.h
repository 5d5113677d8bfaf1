// Path texts: taking paths apart, joining them, normalising separators, wildcard
// matching and tokenising. Pure text work, no file-system calls; reentrant.
//
// Most helpers take the separator as an argument: local and online-disk paths use '/',
// paths from other computers' settings may use '\\' with a drive letter.
#pragma once

#include "foundation/base/CStr.h"

// folder + '/' (only when the folder does not already end with '/') + name.
CStr JoinPath(const char* folder, const char* name);
// The same with the separator of the folder's path style ('\\' for Windows-style paths).
CStr JoinPathNative(const char* folder, const char* name);

// Text before the last sep; empty when that would be a single backslash. A path without
// sep gives an empty text or, with throwIfNone, throws xInvalidDirectory.
CStr GetParentPath(const char* path, bool throwIfNone, char sep);
// GetParentPath with '/', for online-disk paths: the parent of /a/b is /a, of /a "".
CStr GetParentDiskPath(const char* path, bool throwIfNone);

// Text before the last sep; empty for an empty path or one without sep. With '\\' a
// drive root ("C:", "C:\\") gives "" and a result ending in ':' keeps its backslash
// ("C:\\dir" gives "C:\\"). A result that is a single backslash becomes "".
CStr GetParentDirectory(const char* path, char sep);

// Folder and leaf around the last sep; false (outputs unchanged) when there is none.
bool SplitPath(const char* path, CStr& folder, CStr& leaf, char sep);
// The part after the last sep, or the whole path.
CStr GetLeafName(const char* path, char sep);
// The part after the last '\\' or '/', or the whole path.
CStr GetFileName(const char* path);
// The last '\\' or '/' of the path, or null.
const char* FindLastSeparator(const char* path);
// The last c in [start, end), searching backwards, or null.
const char* FindCharReverse(const char* start, const char* end, char c);

// A copy with every '\\' and '/' replaced by sep.
CStr SetPathSeparators(const char* path, char sep);

// Path styles and what NormalizePath does at the end of a path.
constexpr int kPathStyleWindows = 0;
constexpr int kPathStyleUnix = 1;
constexpr int kNormalizeKeepEnd = 0;
constexpr int kNormalizeAddTrailing = 1;
constexpr int kNormalizeRemoveTrailing = 2;

// In place: the other separator becomes the style's own; Unix style collapses every
// "//" and puts a '/' in front, Windows style collapses doubled backslashes after the
// first character (a network path keeps its two leading ones). Then mode 1 appends a
// separator when missing, mode 2 removes every trailing one.
void NormalizePath(CStr& path, int mode, int style);

// In place: removes '"', '*', '<', '>', '?', '|', and ':' except at index 1 (a drive
// letter) and except in paths that begin with '/'.
void RemoveInvalidPathChars(CStr& path);

// True when path equals folder or continues it with sep. A folder that ends with sep
// (such as "/") contains every path that begins with it.
bool IsSubPath(const char* folder, const char* path, char sep);

// True when the path begins with two backslashes.
bool IsUNCPath(const char* path);
bool ContainsChar(const char* text, char c);

// Reentrant splitting of a writable text at one delimiter: a non-null text starts a new
// scan, null continues at *cursor. The delimiter after a token is overwritten with NUL.
// An empty token (a delimiter right at the cursor, or the end of the text) gives null,
// so two delimiters in a row end the tokens.
char* TokenizeString(char* text, char delimiter, char** cursor);

// '?' matches one character and '*' any run; with stopAtSeparator neither crosses the
// separator, except a '*' that ends the pattern. The character after an inner '*' is
// compared literally (a '?' or '*' there matches only itself).
bool WildcardMatch(const char* pattern, const char* text, bool ignoreCase, bool stopAtSeparator, char separator);

// Path styles of other computers' paths.
// True for null or "", when the second character is '/', and otherwise exactly when the
// second character is not ':' and the path holds no backslash.
bool IsUnixStylePath(const char* path);
inline bool PathStyleFromPlatform(int flag) { return flag != 0; }
inline char PathSeparatorForStyle(int style) { return style == kPathStyleUnix ? '/' : '\\'; }
inline char PathSeparatorForFlag(bool unixStyle) { return unixStyle ? '/' : '\\'; }
inline const char* PathSeparatorStringForStyle(int style) { return style == kPathStyleUnix ? "/" : "\\"; }
inline const char* PathSeparatorStringForFlag(bool unixStyle) { return unixStyle ? "/" : "\\"; }

// True when the first character is '/'.
inline bool IsAbsolutePath(const char* path) { return path && path[0] == '/'; }
// The name itself for an empty folder; otherwise the folder with one trailing '/'
// removed, followed directly by the name.
CStr MakeFullPath(const char* folder, const char* name);
