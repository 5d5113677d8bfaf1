/*
 * Converts a found-entry record to a one-line XML element and back, and resets it to its empty
 * state. Writing formats the fields straight into the caller's text. Reading goes in two stages:
 * each number passes through one strict parser into a local, then the locals are copied into the
 * record. The creation time has no value of its own in the XML: both directions take it from the
 * modification time.
 */
#include "foundation/files/KFoundFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"

namespace {

// The attribute's value as a whole number from min to max (base 0 also reads "0x" hex and
// "0" octal); the default when the attribute is missing. Anything else throws.
int64_t ReadNumber(const KXMLElement& element, const char* name, int base, int64_t min, int64_t max) {
  const char* text = element.GetAttribute(name);
  if (!text) return 0;
  // strtoll reports overflow only through errno and returns the clamped limit, which would pass
  // the range test of a full 64-bit field; a stale errno would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, base);
  // end == text catches a text without digits, and *end catches trailing characters: "12x" stops
  // at the x and throws.
  if (errno != 0 || end == text || *end != 0 || value < min || value > max)
    KD_THROW(xBadXML, "foundFile: %s='%s' is not a number from %lld to %lld", name, text, min, max);
  return value;
}

}  // namespace

void KFoundFile::Clear() {
  fileName[0] = 0;
  fileAttributes = fileSize = deviceID = deviceFileID = 0;
  modifiedTime = createTime = lastAccessTime = 0;
  uid = gid = 0xFFFFFFFFu;
  nLinks = 0;
}

void KFoundFile::ToXML(CStr& output) const {
  // createTime carries modifiedTime: readers take it from there.
  output.AppendFormat(
      "<foundFile fileName='%s' fileAttributes='%lld' fileSize='%lld' deviceID='%lld' "
      "deviceFileID='%lld' modifiedTime='%lld' createTime='%lld' lastAccessTime='%lld' "
      "uid='%u' gid='%u' nLinks='%d' />",
      XMLEncode(fileName), fileAttributes, fileSize, deviceID, deviceFileID, modifiedTime, modifiedTime, lastAccessTime,
      uid, gid, nLinks);
}

void KFoundFile::FromXML(const KXMLElement& element) {
  const char* name = element.GetAttribute("fileName", "");
  const size_t nameLength = std::strlen(name);
  // A name of exactly 1024 bytes is accepted: with its terminator it fills the 1025-byte array.
  if (nameLength > kMaxNameLength)
    KD_THROW(xBadXML, "foundFile: fileName is %lld bytes long, more than %u", (long long)nameLength, kMaxNameLength);

  // Everything is read before anything is stored, so a bad element changes nothing.
  constexpr int64_t kMin64 = INT64_MIN;
  constexpr int64_t kMax64 = INT64_MAX;
  const int64_t attributes = ReadNumber(element, "fileAttributes", 10, kMin64, kMax64);
  const int64_t size = ReadNumber(element, "fileSize", 10, kMin64, kMax64);
  const int64_t device = ReadNumber(element, "deviceID", 10, kMin64, kMax64);
  const int64_t inode = ReadNumber(element, "deviceFileID", 10, kMin64, kMax64);
  const int64_t modified = ReadNumber(element, "modifiedTime", 10, kMin64, kMax64);
  const int64_t accessed = ReadNumber(element, "lastAccessTime", 10, kMin64, kMax64);
  // Base 0 lets "0x1F" give 31 and "010" give 8. The range admits 4294967295, the all-ones value
  // Clear sets, while "-1" throws.
  const int64_t owner = ReadNumber(element, "uid", 0, 0, UINT32_MAX);
  const int64_t group = ReadNumber(element, "gid", 0, 0, UINT32_MAX);
  const int64_t links = ReadNumber(element, "nLinks", 10, INT32_MIN, INT32_MAX);

  // The extra byte copies the terminator. Nothing from here on can throw.
  std::memcpy(fileName, name, nameLength + 1);
  fileAttributes = attributes;
  fileSize = size;
  deviceID = device;
  deviceFileID = inode;
  modifiedTime = modified;
  createTime = modified;
  lastAccessTime = accessed;
  uid = uint32_t(owner);
  gid = uint32_t(group);
  nLinks = int32_t(links);
}
