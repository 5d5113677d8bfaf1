/*
 * Builds and parses the names of stored objects, which carry an entry's metadata in fields
 * separated by '/'. AssemblePointerObjectName writes the fields in the order in which
 * ParseObjectName reads them, and the attribute encoding keeps '/' out of its own field so that
 * the split holds. ReadListedPointer builds on the parser: it decodes the attributes, decrypts the
 * name with an IV taken from the marker, and refuses names that cannot be a leaf. New markers
 * begin with their creation time, which lets CompareMarkerTimes order them. The functions keep no
 * state between calls.
 */
#include "disk/format20/AdvObjectNames.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk/vocabulary/KeyManager.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/text/KestrelPathText.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A character that is no hex digit counts as 0, so callers get a byte and no error for it.
  return 0;
}

// '-' and '_' are not listed because EncodeAttributeString gives them their own escapes before it
// asks here.
bool NeedsHexEscape(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '\\':
      return true;
    default:
      return false;
  }
}

// A whole decimal field; false for anything else (empty, signs alone, trailing text,
// overflow).
bool ReadDecimal(const char* text, long long min, long long max, long long& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not reset it on success, so an older error
  // would make a good number fail.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // A sign alone converts nothing and leaves end on the sign, so the test that refuses "12x"
  // refuses it too.
  if (errno != 0 || *end != 0 || v < min || v > max) return false;
  value = v;
  return true;
}

}  // namespace

CStr NewMarker(int64_t now) {
  char hex[kStandardMarkerLength + 1];
  RandomHexString(hex, kStandardMarkerLength);
  const auto t = static_cast<uint32_t>(now);
  // Overwrites the first eight random digits with the low 32 bits of the time, lowest byte first:
  // 0x01020304 becomes "04030201".
  for (int i = 0; i < 4; i++) {
    const unsigned byte = (t >> (8 * i)) & 0xff;
    hex[2 * i] = kHexDigits[byte >> 4];
    hex[2 * i + 1] = kHexDigits[byte & 0xf];
  }
  return CStr(hex);
}

CStr NewMarker(int64_t now, uint32_t fraction) {
  CStr marker = NewMarker(now);
  char* hex = marker.GetBuffer(kStandardMarkerLength);
  // Digits 8 to 13 take the low 24 bits of fraction, highest digit first, unlike the seconds:
  // 0xABCDEF becomes "abcdef". CompareMarkerTimes relies on both orders.
  for (int i = 0; i < 6; i++) hex[8 + i] = kHexDigits[(fraction >> (4 * (5 - i))) & 0xf];
  marker.ReleaseBuffer(kStandardMarkerLength);
  return marker;
}

namespace {

bool StandardMarker(const char* marker) {
  if (!marker) return false;
  size_t n = 0;
  for (; marker[n]; n++)
    if (!std::isxdigit(static_cast<unsigned char>(marker[n]))) return false;
  return n == kStandardMarkerLength;
}

uint32_t HexNumber(const char* digits, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; i++) {
    const char c = digits[i];
    // Expects digits that StandardMarker has accepted. Setting bit 0x20 lower-cases a letter, so
    // 'A' and 'a' both give 10.
    value = value * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

}  // namespace

int CompareMarkerTimes(const char* a, const char* b) {
  // 0 therefore means either equal times or markers that cannot be compared.
  if (!StandardMarker(a) || !StandardMarker(b)) return 0;
  uint32_t secondsA = 0, secondsB = 0;
  for (int i = 3; i >= 0; i--) {
    secondsA = secondsA << 8 | HexNumber(a + 2 * i, 2);
    secondsB = secondsB << 8 | HexNumber(b + 2 * i, 2);
  }
  // The signed difference keeps the order when the 32-bit seconds wrap. For A = 5 and B =
  // 0xFFFFFFFB the difference is 10, so A is the later one. This holds while the two times are
  // less than 2^31 seconds apart.
  if (const auto age = static_cast<int32_t>(secondsA - secondsB)) return age < 0 ? -1 : 1;
  const uint32_t fractionA = HexNumber(a + 8, 6), fractionB = HexNumber(b + 8, 6);
  return fractionA == fractionB ? 0 : fractionA < fractionB ? -1 : 1;
}

CStr GetObjectNameForFile(const char* marker, int blockIndex) {
  if (!marker) KD_THROW(xInvalidMarker, "Null marker in GetObjectNameForFile");
  return CStr::Format("%s/%s/%d", kDataObjectFolder, marker, blockIndex);
}

CStr GetMoveObjectName(const char* marker, const char* oldParentMarker, const char* newParentMarker) {
  return CStr::Format("%s/%s/%s/%s", kMoveFolder, marker, oldParentMarker, newParentMarker);
}

CStr AssemblePointerObjectName(const char* parentMarker, const char* marker, bool isDirectory, const char* nameField,
                               int64_t size, int32_t blockSize, const char* encodedAttributes) {
  CStr name = CStr::Format("%s/%s/%s/", parentMarker, marker, isDirectory ? kDirectoryKind : kFileKind);
  name.Append(nameField ? nameField : "");
  // Folders have no size fields, so attributes are the fifth field of a folder and the seventh of
  // a file. The name and attributes go in as given, and a '/' in either would shift the fields
  // after it.
  if (!isDirectory) name.AppendFormat("/%lld/%d", static_cast<long long>(size), blockSize);
  if (encodedAttributes && *encodedAttributes) {
    name.Append('/');
    name.Append(encodedAttributes);
  }
  return name;
}

bool ParseObjectName(const char* objectName, ParsedObjectName& out) {
  const size_t length = objectName ? std::strlen(objectName) : 0;
  if (length >= kMaxObjectNameLength) KD_THROW(xInvalidFilename, "Object name too long: %s", objectName);
  // The fields are cut out of this copy, so objectName stays whole for the error messages below.
  std::memcpy(out.buffer, objectName ? objectName : "", length + 1);
  out.name = "";
  out.attributes = nullptr;
  out.size = 0;
  out.blockSize = 0;
  // The root has one fixed name without fields and is its own parent, so a walk up the folders has
  // to stop at kRootMarker.
  if (std::strcmp(out.buffer, kRootPointerName) == 0) {
    out.parentMarker = kRootMarker;
    out.marker = kRootMarker;
    out.isDirectory = true;
    return false;
  }
  // An empty field ends the fields: what follows it counts as missing.
  char* cursor = nullptr;
  const char* parent = TokenizeString(out.buffer, '/', &cursor);
  const char* marker = TokenizeString(nullptr, '/', &cursor);
  if (!parent || !marker) KD_THROW(xInvalidFilename, "Invalid object name: %s", objectName);
  out.parentMarker = parent;
  out.marker = marker;
  const char* kind = TokenizeString(nullptr, '/', &cursor);
  long long number = 0;
  // In a data object's name the first field is the folder and the third the block index, which is
  // returned in blockSize. The result true tells callers that this is no pointer.
  if (std::strcmp(parent, kDataObjectFolder) == 0) {
    if (!kind || !ReadDecimal(kind, 0, INT32_MAX, number))
      KD_THROW(xInvalidFilename, "Invalid object name: %s", objectName);
    out.isDirectory = false;
    out.blockSize = static_cast<int32_t>(number);
    return true;
  }
  if (!kind) KD_THROW(xInvalidFilename, "Invalid object name: %s", objectName);
  const char* name = TokenizeString(nullptr, '/', &cursor);
  out.name = name ? name : "";
  if (std::strcmp(kind, kDirectoryKind) == 0) {
    out.isDirectory = true;
    out.attributes = TokenizeString(nullptr, '/', &cursor);
    return false;
  }
  out.isDirectory = false;
  const char* size = TokenizeString(nullptr, '/', &cursor);
  const char* blockSize = TokenizeString(nullptr, '/', &cursor);
  // A missing size or block size arrives as null, which ReadDecimal refuses. Negative numbers
  // pass, so a caller that needs a range must check it.
  if (!ReadDecimal(size, INT64_MIN, INT64_MAX, number))
    KD_THROW(xInvalidFilename, "Invalid object name: %s", objectName);
  out.size = number;
  if (!ReadDecimal(blockSize, INT32_MIN, INT32_MAX, number))
    KD_THROW(xInvalidFilename, "Invalid object name: %s", objectName);
  out.blockSize = static_cast<int32_t>(number);
  out.attributes = TokenizeString(nullptr, '/', &cursor);
  return false;
}

void ReadListedPointer(const char* objectName, const KeyManager* nameKeys, ListedPointer& out) {
  if (ParseObjectName(objectName, out.parsed))
    KD_THROW(xInvalidFilename, "Got file object instead of pointer: %s", objectName);
  out.attributes = out.parsed.attributes ? DecodeAttributeString(out.parsed.attributes) : CStr();
  out.name = out.parsed.name;
  if (nameKeys && !out.name.IsEmpty()) {
    unsigned char iv[kNameIVLength];
    // The IV comes from the entry's own marker, so an encrypted name cannot be moved unchanged to
    // a pointer with another marker.
    MarkerToIV(out.parsed.marker, iv);
    nameKeys->DecryptFileName(out.name, iv);
  }
  // The entry's path is the folder's and this name: an empty name, ".", ".." or one
  // holding '/' (a decrypted name holds any byte) would not name a leaf of the folder.
  if (out.name.IsEmpty() || out.name == "." || out.name == ".." || out.name.Find('/') != CStr::npos)
    KD_THROW(xInvalidFilename, "Invalid object name: %s", objectName);
}

CStr EncodeAttributeString(const CStr& attributes) {
  const unsigned n = attributes.Length();
  if (n < 2) return attributes;
  // The buffer's final NUL ends the last value and is left out, as the reader adds it
  // again; not after an empty last value (the reader would not), nor when it is missing.
  const unsigned count = attributes[n - 1] == 0 && attributes[n - 2] != 0 ? n - 1 : n;
  CStr out;
  // The longest escape is '_' and two hex digits, three characters for one byte.
  out.Reserve(size_t(count) * 3);
  for (unsigned i = 0; i < count; i++) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F as well.
    const auto c = static_cast<unsigned char>(attributes[i]);
    if (c == 0) {
      out.Append('-');
    } else if (c == '_') {
      out.Append("__");
    } else if (c == '-') {
      out.Append("_-");
    } else if (NeedsHexEscape(c)) {
      // A '/' (0x2F) becomes "_2f". In full, "a", NUL, "b-c", NUL is encoded as "a-b_-c".
      const char escape[] = {'_', kHexDigits[c >> 4], kHexDigits[c & 0xf], 0};
      out.Append(escape);
    } else {
      out.Append(static_cast<char>(c));
    }
  }
  return out;
}

CStr DecodeAttributeString(const char* text) {
  const char* p = text ? text : "";
  const size_t n = std::strlen(p);
  CStr out;
  out.Reserve(n + 1);
  unsigned zeros = 0;
  for (size_t i = 0; i < n; i++) {
    const char c = p[i];
    if (c == '-') {
      out.Append('\0');
      zeros++;
    } else if (c != '_') {
      out.Append(c);
    } else if (i + 1 >= n) {
      // A '_' at the very end is dropped.
    } else if (p[i + 1] == '_' || p[i + 1] == '-' || i + 2 >= n) {
      // This also takes a '_' with just one character after it, too short for a hex escape: a
      // final "_a" gives "a".
      out.Append(p[i + 1]);
      i += 1;
    } else {
      const char byte = static_cast<char>(HexValue(p[i + 1]) * 16 + HexValue(p[i + 2]));
      if (byte == 0) zeros++;
      out.Append(byte);
      i += 2;
    }
  }
  // "a-b_-c" gets its final NUL back here. "a--", a name with an empty value, already ends in one
  // and stays as it is.
  if (!out.IsEmpty() && out.Last() != 0) {
    out.Append('\0');
    zeros++;
  }
  // Names and values alternate and each ends in a NUL, so an odd number means a name without a
  // value.
  if (zeros % 2 != 0) KD_THROW(xInvalidFilename, "Invalid attribute string: %s", p);
  return out;
}

void MarkerToIV(const char* marker, unsigned char iv[16]) {
  std::memset(iv, 0, 16);
  if (!marker) return;
  const size_t n = std::min<size_t>(std::strlen(marker), kStandardMarkerLength);
  // Characters past the standard length and an odd last digit are ignored, and a short marker
  // leaves zeros at the end: "0a1b2" gives 0a, 1b and fourteen zero bytes.
  for (size_t i = 0; i + 1 < n; i += 2)
    iv[i / 2] = static_cast<unsigned char>(HexValue(marker[i]) * 16 + HexValue(marker[i + 1]));
}

int64_t MarkerVersionKey(const char* marker) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char* p = marker ? marker : ""; *p; p++) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 1099511628211ull;
  }
  // The result is never 0, may be negative, and depends on letter case. A null marker gives the
  // same key as an empty one.
  return hash == 0 ? 1 : static_cast<int64_t>(hash);
}

CStr MakeDuplicateName(const char* path, const char* marker) {
  CStr result(path ? path : "");
  const unsigned slash = result.ReverseFind('/');
  const unsigned leafStart = slash == CStr::npos ? 0 : slash + 1;
  const unsigned dot = result.ReverseFind('.');
  const CStr tag = CStr("-") + (marker ? marker : "");
  // A dot before the leaf belongs to a folder. With marker "12", "/docs/a.txt" becomes
  // "/docs/a-12.txt" and "/my.dir/file" becomes "/my.dir/file-12".
  if (dot == CStr::npos || dot < leafStart)
    result.Append(tag);
  else
    result.Insert(dot, tag.c_str());
  return result;
}
