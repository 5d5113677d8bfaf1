/*
 * Translates between disk paths and object names, in both directions and for both formats, without
 * any shared state. The 1.0 writers rest on one rule: the escape leaves no "." of the original
 * text in a name, so a "." there is either a path separator or the start of a suffix.
 * LegacyPathFromName depends on it when it takes a name apart from the right end. The Compatible
 * functions only move slashes about and set the root's name aside. Both readers pass their result
 * through IsUsablePath before they return it.
 */
#include "disk/simple/SimpleObjectNames.h"

#include <cstring>
#include <string_view>

#include "foundation/base/KDException.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool NeedsHexEscape(unsigned char b) {
  if (b < 32 || b >= 127) return true;
  return std::strchr("\"*:;<=>?@", b) != nullptr && b != 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A path as a disk path: empty (the root), or "/" and components that are neither
// empty, "." nor ".." and hold no zero byte.
bool IsUsablePath(std::string_view path) {
  // The empty path is the one form of the root. A lone "/" is refused, because the component after
  // it is empty.
  if (path.empty()) return true;
  if (path[0] != '/' || path.find('\0') != std::string_view::npos) return false;
  size_t at = 1;
  for (;;) {
    // Without a further "/" find answers npos, and the minimum makes the last component run to the
    // end of the path.
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    // After a trailing "/" this equals the size, so the next part is empty: "/a/" is refused.
    at = end + 1;
  }
}

const char* SkipSlash(const char* path) { return path[0] == '/' ? path + 1 : path; }

}  // namespace

// ---- 1.0

CStr EscapeLegacyText(const char* bytes, size_t length, bool attributeMode) {
  CStr out;
  out.Reserve(length + length / 4 + 8);
  for (size_t i = 0; i < length; i++) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    // These two are escaped in both modes: "." separates the parts of a name and "_" starts an
    // escape.
    if (b == '.') {
      out.Append("_-");
    } else if (b == '_') {
      out.Append("__");
    } else if (b == '/' && !attributeMode) {
      // The attribute text must hold no "." at all, so there a "/" takes the hex form instead:
      // "a/b" becomes "a_2fb".
      out.Append('.');
    } else if (b == '/' || NeedsHexEscape(b)) {
      out.Append('_');
      out.Append(kHexDigits[b >> 4]);
      out.Append(kHexDigits[b & 15]);
    } else {
      out.Append(char(b));
    }
  }
  return out;
}

CStr UnescapeLegacyText(const char* bytes, size_t length) {
  CStr out;
  out.Reserve(length);
  for (size_t i = 0; i < length; i++) {
    const char c = bytes[i];
    if (c == '.') {
      out.Append('/');
    } else if (c == '_' && i + 1 < length && bytes[i + 1] == '-') {
      out.Append('.');
      i++;
    } else if (c == '_' && i + 1 < length && bytes[i + 1] == '_') {
      out.Append('_');
      i++;
    } else if (c == '_' && i + 2 < length) {
      // Digits are not checked here: "_zz" gives a zero byte, which IsUsablePath then refuses in a
      // path, but "_3z" quietly becomes "0". ValidateLegacyName is the function that rejects both.
      out.Append(char(HexValue(bytes[i + 1]) << 4 | HexValue(bytes[i + 2])));
      i += 2;
    } else {
      out.Append(c);
    }
  }
  return out;
}

const char* LegacySuffix(int kind) {
  switch (kind) {
    case kSimpleDirectory:
    case kSimpleDirectoryAttributes:
      return ".dir";
    case kSimpleFile:
    case kSimpleFileAttributes:
      return ".file";
    default:
      return ".unknown";
  }
}

// The depth is the number of slashes, so the names of one directory level share their first digits
// and can be listed by them. An unknown kind gets a suffix that LegacyPathFromName refuses.
CStr MakeLegacyName(const char* path, int kind) {
  const size_t length = std::strlen(path);
  unsigned depth = 0;
  for (size_t i = 0; i < length; i++) depth += path[i] == '/';
  CStr name;
  name.AppendUInt(depth);
  name.Append(EscapeLegacyText(path, length, false));
  name.Append(LegacySuffix(kind));
  return name;
}

CStr MakeLegacyAttributeName(const char* path, int kind, const CStr& attributes) {
  CStr name = MakeLegacyName(path, kind);
  name.Append('.');
  const unsigned length = attributes.Length();
  // For "color", zero, "red", zero the final zero is dropped and the other becomes "_00":
  // "color_00red".
  name.Append(EscapeLegacyText(attributes.c_str(), length ? length - 1 : 0, true));
  name.Append(".attr");
  return name;
}

CStr GetLegacyListingPrefix(const char* path) {
  // The added "/" raises the depth to that of the children and ends the prefix in ".", which keeps
  // "/docs2" out of the listing of "/docs". Grandchildren begin with the next number and stay out
  // as well.
  CStr name = MakeLegacyName((CStr(path) + "/").c_str(), kSimpleDirectory);
  name.Truncate(name.Length() - unsigned(std::strlen(LegacySuffix(kSimpleDirectory))));
  return name;
}

// Reads the name from its end, where the suffix tells the kind. kind may already be changed when a
// later test throws; attributes is written only once everything has passed.
CStr LegacyPathFromName(int foundType, const char* name, int& kind, CStr* attributes) {
  if (foundType != 0) KD_THROW(xInvalidFilename, "Wrong object type (%d): %s", foundType, name);
  const std::string_view text(name);
  const size_t last = text.rfind('.');
  if (last == std::string_view::npos || last == 0) KD_THROW(xInvalidFilename, "Invalid PathFromName: %s", name);
  const std::string_view suffix = text.substr(last);
  size_t pathEnd = last;
  std::string_view attributeText;
  if (suffix == ".file") {
    kind = kSimpleFile;
  } else if (suffix == ".dir") {
    kind = kSimpleDirectory;
  } else if (suffix == ".attr") {
    // In "1.a.file.color_00red.attr" textStart is the "." before "color" and kindStart the one
    // before "file", which leaves ".a" as the path.
    const size_t textStart = last == 0 ? std::string_view::npos : text.rfind('.', last - 1);
    const size_t kindStart =
        textStart == std::string_view::npos || textStart == 0 ? std::string_view::npos : text.rfind('.', textStart - 1);
    if (kindStart == std::string_view::npos) KD_THROW(xInvalidFilename, "Invalid AttributePathFromName: %s", name);
    const std::string_view word = text.substr(kindStart, textStart - kindStart);
    if (word == ".file")
      kind = kSimpleFileAttributes;
    else if (word == ".dir")
      kind = kSimpleDirectoryAttributes;
    else
      KD_THROW(xInvalidFilename, "Invalid AttributePathFromName: %s", name);
    attributeText = text.substr(textStart + 1, last - textStart - 1);
    pathEnd = kindStart;
  } else {
    KD_THROW(xInvalidFilename, "Invalid PathFromName: %s", name);
  }

  // The depth digits before the first "." are not compared with the path.
  const size_t first = text.find('.');
  // In "0.dir" the first "." is already the suffix, so nothing lies between and the path is the
  // root's.
  const CStr path = first < pathEnd ? UnescapeLegacyText(name + first, pathEnd - first) : CStr();
  // Only a directory may be the root; no path may leave the tree or hide a zero byte.
  if ((path.IsEmpty() && kind != kSimpleDirectory) || !IsUsablePath(path.View()))
    KD_THROW(xInvalidFilename, "Invalid path in object name: %s", name);

  if (attributes && (kind == kSimpleFileAttributes || kind == kSimpleDirectoryAttributes)) {
    // The writer drops the final zero byte. When the last value is empty the text still
    // ends in a zero (the one ending the name before it): an odd count then means the
    // final zero is missing too.
    CStr decoded = UnescapeLegacyText(attributeText.data(), attributeText.size());
    // Names and values each end in a zero, so a whole string has an even count. "color_00red"
    // decodes with one zero and gets its second; "color_00", an empty value, ends in a zero but
    // has an odd count and gets one too.
    unsigned zeros = 0;
    for (char c : decoded.View()) zeros += c == '\0';
    if (decoded.IsEmpty() || decoded.Last() != '\0' || zeros % 2 != 0) {
      decoded.Append("", 1);
      zeros++;
    }
    // An empty attribute text arrives here with the single zero just added and is refused.
    if (zeros % 2 != 0) KD_THROW(xInvalidFilename, "Invalid attribute string: %s", name);
    *attributes = decoded;
  }
  return path;
}

// Accepts just the lowercase hex digits the writer produces. "_2F" decodes to the same byte as
// "_2f", so without this rule two names could stand for one path.
void ValidateLegacyName(const char* name) {
  const size_t length = std::strlen(name);
  for (size_t i = 0; i < length; i++) {
    if (name[i] != '_') continue;
    if (i + 1 < length && (name[i + 1] == '-' || name[i + 1] == '_')) {
      i++;
      continue;
    }
    if (i + 2 >= length) KD_THROW(xInvalidFilename, "Invalid escape sequence");
    if (!IsLowerHex(name[i + 1]) || !IsLowerHex(name[i + 2])) KD_THROW(xInvalidFilename, "Invalid hex digits");
    i += 2;
  }
}

// ---- Compatible

CStr MakeCompatName(const char* path, int kind) {
  // The root has to be caught first, since the steps below would turn it into a bare "/".
  if (kind == kSimpleDirectory && !*path) return kSimpleRootObject;
  CStr name(SkipSlash(path));
  if (kind == kSimpleDirectory && !name.EndsWith('/')) name.Append('/');
  return name;
}

CStr CompatPathFromName(const char* name, int& kind) {
  if (std::strcmp(name, kSimpleRootObject) == 0) {
    kind = kSimpleDirectory;
    return CStr();
  }
  CStr path("/");
  path.Append(name);
  kind = kSimpleFile;
  // An empty name gives "/" alone, which is not shortened and which IsUsablePath refuses. "docs//"
  // loses one slash and is refused for the empty component that remains.
  if (path.Length() > 1 && path.EndsWith('/')) {
    path.Truncate(path.Length() - 1);
    kind = kSimpleDirectory;
  }
  if (!IsUsablePath(path.View())) KD_THROW(xInvalidFilename, "Invalid path in object name: %s", name);
  return path;
}

CStr GetCompatListingPrefix(const char* path) {
  if (!*path) return CStr();
  CStr prefix(SkipSlash(path));
  // The closing "/" keeps "docs2/x" out of the listing of "docs".
  if (!prefix.EndsWith('/')) prefix.Append('/');
  return prefix;
}
