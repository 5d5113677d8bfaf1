/*
 * Recognises a disk's format from its bucket name and account type, and builds and takes apart
 * names of these formats. GetBucketTypeFromName is the base: the shown name, the location and the
 * folder check ask it first and then use positions that the format fixes. MakeBucketName works the
 * other way, so the two must change together. A name that fits no format counts as btCompat and is
 * not an error.
 */
#include "config/BucketNames.h"

#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/MD5Hasher.h"

namespace {

// Lowercase only: an uppercase A to F ends the run of hex digits.
inline bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

int GetBucketTypeFromName(const char* bucketName, const char*, int accountType) {
  if (accountType == atCloudFiles) return btAdvCF;
  const char* name = bucketName ? bucketName : "";
  size_t hex = 0;
  while (IsHexDigit(name[hex])) hex++;
  // The hash of a 1.0 name varies in length because MakeBucketName writes its bytes without
  // padding. At least one character must follow the '-'.
  if (name[hex] == '-' && hex >= 17 && hex <= 32 && name[hex + 1] != 0) return btLegacy;
  if (std::strncmp(name, "kd2-", 4) != 0) return btCompat;
  // A short name ends the loop at its terminating null, which is no hex digit, so the later
  // positions are read only when the characters before them exist.
  for (size_t i = 4; i < 36; i++) {
    if (!IsHexDigit(name[i])) return btCompat;
  }
  if (std::strncmp(name + 36, "-us", 3) != 0 && std::strncmp(name + 36, "-eu", 3) != 0) return btCompat;
  // Position 39 follows 4 characters of prefix, 32 digits and 3 of location. Only the end or a '/'
  // may stand there, so a name going on with "-usa" is btCompat.
  return name[39] == 0 || name[39] == '/' ? btAdv : btCompat;
}

CStr GetBucketDisplayName(const char* bucketName, const char* accessKey, int accountType) {
  const CStr name(bucketName ? bucketName : "");
  switch (GetBucketTypeFromName(name.c_str(), accessKey, accountType)) {
    case btAdvCF:
      // Nine characters is the length of "cfkd2-us-"; a name no longer than that shows as empty.
      return name.Length() > 9 ? name.Mid(9) : CStr();
    case btLegacy: {
      const unsigned slash = name.ReverseFind('/');
      if (slash != CStr::npos) return name.Mid(slash + 1);
      return name.Mid(name.Find('-') + 1);
    }
    case btAdv: {
      const unsigned slash = name.ReverseFind('/');
      if (slash == CStr::npos) return name;
      // c is the last position left out of the shown name.
      unsigned c = slash;
      // A folder name may start with a number that orders the disks: "123-Photos" and
      // "123Photos" show as "Photos"; a name of digits only shows whole.
      if (c + 1 < name.Length() && IsDigit(name[c + 1])) {
        unsigned end = c + 1;
        while (end < name.Length() && IsDigit(name[end])) end++;
        if (end < name.Length()) {
          c = end;
          // A letter right after the digits belongs to the name, so c steps back to the last
          // digit. Any other character is dropped as a separator, but just one: "123--Photos"
          // shows as "-Photos".
          if (IsAlnum(name[c])) c--;
        }
      }
      return name.Mid(c + 1);
    }
    default:
      return name;
  }
}

CStr MakeBucketName(const char* displayName, const char* accessKey, int type, bool eu) {
  const char* key = accessKey ? accessKey : "";
  const char* display = displayName ? displayName : "";
  switch (type) {
    case btCompat:
      return CStr(display);
    case btLegacy: {
      MD5Hasher hasher;
      hasher.Update(key, std::strlen(key));
      unsigned char digest[kMD5DigestLength];
      hasher.Final(digest);
      CStr out;
      // A byte below 16 gives a single digit, 0x0a becoming "a". Padding it would produce a
      // different name for the same key.
      for (unsigned char b : digest) out.AppendFormat("%x", b);
      out.AppendFormat("-%s", display);
      return out;
    }
    case btAdv: {
      CStr out("kd2-");
      // The hash must come out as 32 lowercase digits, or GetBucketTypeFromName would not
      // recognise the result.
      MD5Hex(key, std::strlen(key), out);
      out.AppendFormat("-%s/%s", eu ? "eu" : "us", display);
      return out;
    }
    case btAdvCF:
      return CStr::Format("cfkd2-%s-%s", eu ? "eu" : "us", display);
    default:
      KD_THROW_INNER(xAssertFailed, static_cast<const KDException*>(nullptr), "0");
  }
}

const char* GetBucketTypeName(int type) {
  switch (type) {
    case btCompat:
      return "Compatible";
    case btLegacy:
      return "Kestrel Disk 1.0";
    case btAdv:
      return "Kestrel Disk 2.0";
    case btAdvCF:
      return "Kestrel Disk 2.0CF";
    default:
      return "Unknown Type";
  }
}

const char* GetBucketTypeShortName(int type) {
  switch (type) {
    case btCompat:
      return "Compatible";
    case btLegacy:
      return "1.0";
    case btAdv:
      return "2.0";
    case btAdvCF:
      return "2.0CF";
    default:
      return "Unknown";
  }
}

bool IsBucketLocationEU(int accountType, const char* bucketName) {
  const char* name = bucketName ? bucketName : "";
  const size_t length = std::strlen(name);
  switch (GetBucketTypeFromName(name, nullptr, accountType)) {
    case btAdv:  // "kd2-" + 32 hex digits + "-eu"
      if (length <= 36) KD_THROW(xInvalidBucketName);
      return std::strncmp(name + 37, "eu", 2) == 0;
    case btAdvCF:  // "cfkd2-eu-"
      // The account type alone led here, so nothing is known about the name yet and its length is
      // checked before position 6 is read.
      if (length <= 5) KD_THROW(xInvalidBucketName);
      return std::strncmp(name + 6, "eu", 2) == 0;
    default:
      KD_THROW(xNotSupported, "Unable to get a location for this online disk type");
  }
}

void CheckBucketNameForPath(const CStr& bucketName) {
  const char* name = bucketName.c_str();
  const unsigned length = bucketName.Length();
  // The strlen comparison refuses a name with a null inside, which would be cut short as a C
  // string.
  bool valid = length > 0 && std::strlen(name) == length && !std::memchr(name, '\\', length);
  // The one '/' a name may hold: after the bucket part of a 2.0 disk's name.
  const unsigned allowedSlash = GetBucketTypeFromName(name, nullptr, atAmazonPersonal) == btAdv ? 39 : CStr::npos;
  unsigned start = 0;
  // start may equal length so that the empty part after a trailing '/' is examined and refused
  // too.
  while (valid && start <= length) {
    unsigned end = start;
    while (end < length && name[end] != '/') end++;
    const unsigned n = end - start;
    if (n == 0 || (n == 1 && name[start] == '.') || (n == 2 && name[start] == '.' && name[start + 1] == '.'))
      valid = false;
    // For names that are not 2.0, allowedSlash is npos, which end cannot equal here, so the first
    // '/' already fails.
    if (end < length && end != allowedSlash) valid = false;
    start = end + 1;
  }
  if (!valid) KD_THROW(xInvalidBucketName, "Invalid bucket name for a local folder: %s", name);
}
