/*
 * Recognizes the leaf names of archived versions and takes them apart. ArchivePrefix does the
 * prefix test for the other functions; ParseArchiveFileName then insists on a decimal time before
 * the '-', while the rest accept any text there, so a name can pass IsArchiveName and still fail
 * to parse.
 */
#include "disk/vocabulary/ArchiveNames.h"

#include <cstring>

namespace {

constexpr char kArchive[] = "ARCHIVE";
constexpr char kAppleDoubleArchive[] = "._ARCHIVE";
constexpr size_t kArchiveLength = sizeof kArchive - 1;
constexpr size_t kAppleDoubleArchiveLength = sizeof kAppleDoubleArchive - 1;

// The length of the archive prefix the name begins with (0 for none); isAppleDouble
// tells which.
size_t ArchivePrefix(const char* name, bool& isAppleDouble) {
  isAppleDouble = false;
  if (!name) return 0;
  if (std::strncmp(name, kArchive, kArchiveLength) == 0) return kArchiveLength;
  if (std::strncmp(name, kAppleDoubleArchive, kAppleDoubleArchiveLength) == 0) {
    isAppleDouble = true;
    return kAppleDoubleArchiveLength;
  }
  return 0;
}

}  // namespace

bool IsArchiveName(const char* name) {
  bool appleDouble;
  return ArchivePrefix(name, appleDouble) && std::strchr(name, '-');
}

bool IsAppleDoubleArchiveName(const char* name) {
  bool appleDouble;
  return ArchivePrefix(name, appleDouble) && appleDouble && std::strchr(name, '-');
}

bool ParseArchiveFileName(const char* name, bool& isAppleDouble, int64_t& archiveTime, CStr* fileName) {
  const size_t prefix = ArchivePrefix(name, isAppleDouble);
  if (!prefix) return false;
  const char* p = name + prefix;
  int64_t time = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9'; p++) {
    // Tested before multiplying, so the signed value cannot overflow: with time at
    // 922337203685477580 a next digit 7 passes and gives INT64_MAX, while 8 lowers the limit to
    // 922337203685477579 and the name is refused.
    if (time > (INT64_MAX - (*p - '0')) / 10) return false;
    time = time * 10 + (*p - '0');
  }
  if (p == digits || *p != '-') return false;
  archiveTime = time;
  // "._ARCHIVE100-a.txt" gives time 100 and "._a.txt".
  if (fileName) *fileName = isAppleDouble ? CStr("._") + (p + 1) : CStr(p + 1);
  return true;
}

bool GetArchivedFileName(const char* name, CStr& fileName) {
  bool appleDouble;
  if (!ArchivePrefix(name, appleDouble)) return false;
  // The text before the dash is not checked: "ARCHIVEold-a-b" gives "a-b", though
  // ParseArchiveFileName refuses that name.
  const char* dash = std::strchr(name, '-');
  if (!dash) return false;
  fileName = appleDouble ? CStr("._") + (dash + 1) : CStr(dash + 1);
  return true;
}

CStr StripArchivePrefix(const char* name) {
  CStr fileName;
  if (GetArchivedFileName(name, fileName)) return fileName;
  return CStr(name ? name : "");
}
