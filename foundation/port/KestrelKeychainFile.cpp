// The keychain store as files: "<service>.<account>" in the keychain folder, each name
// part percent-encoded so that any account name makes one safe file name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelKeychain.h"
#include "foundation/port/KestrelPaths.h"

namespace {

constexpr char kLockedMarker[] = ".locked";

// Letters, digits, '-' and '_' stay; every other byte (the '.' that separates the parts
// included) becomes '%' and two uppercase hex digits.
void AppendNamePart(CStr& out, const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; p++) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.Append(char(c));
    else
      out.AppendFormat("%%%02X", unsigned(c));
  }
}

// The folder, created 0700 when missing; "" when it cannot be made or is not a folder of
// its own (a symbolic link is refused).
CStr StoreFolder() {
  CStr base = GetUserPreferencesFolder();
  if (base.IsEmpty()) base = GetPreferencesFolder();
  CStr folder = base + "keychain/";
  CreateFolderTree(base.c_str());
  CStr bare = folder.Left(folder.Length() - 1);
  if (::mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST) return CStr();
  struct stat st;
  if (::lstat(bare.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return CStr();
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(bare.c_str(), 0700);
  return folder;
}

CStr ItemPath(const CStr& folder, const char* account) {
  CStr path = folder;
  AppendNamePart(path, kKeychainServiceName);
  path.Append('.');
  AppendNamePart(path, account);
  return path;
}

bool LockedIn(const CStr& folder) {
  if (folder.IsEmpty()) return false;
  CStr marker = folder + kLockedMarker;
  return ::access(marker.c_str(), F_OK) == 0;
}

// Reads the item into out; answers the status.
int FindItem(const char* account, CStr& out) {
  const CStr folder = StoreFolder();
  if (folder.IsEmpty()) return kKeychainIOError;
  if (LockedIn(folder)) return kKeychainInteractionNotAllowed;
  const CStr path = ItemPath(folder, account);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kKeychainItemNotFound : kKeychainIOError;
  CStr bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return kKeychainIOError;
    }
    if (n == 0) break;
    bytes.Append(buffer, unsigned(n));
  }
  ::close(fd);
  out = bytes;
  return kKeychainOK;
}

int StoreItem(const char* account, const CStr& password) {
  const CStr folder = StoreFolder();
  if (folder.IsEmpty()) return kKeychainIOError;
  if (LockedIn(folder)) return kKeychainInteractionNotAllowed;  // nobody to ask for the password
  const CStr path = ItemPath(folder, account);
  return ReplaceFileContents(path.c_str(), password.View(), 0600) ? kKeychainOK : kKeychainIOError;
}

}  // namespace

CStr GetKeychainFolder() { return StoreFolder(); }

CStr KeychainGetPassword(const char* account) {
  CStr password;
  const int status = FindItem(account, password);
  if (status != kKeychainOK) KD_THROW(xSettingsDecryptionFailed, "KeyChain Find Failed: %d", status);
  return password;
}

CStr KeychainSetPassword(const char* account, const CStr& password, int interaction) {
  if (interaction == saInvalid)
    KD_THROW_INNER(xAssertFailed, static_cast<const KDException*>(nullptr), "allowUserInteraction != saInvalid");
  if (interaction == saDisallow && KeychainIsLocked()) KD_THROW(xUserInteractionRequired);
  const int status = StoreItem(account, password);
  if (status != kKeychainOK) {
    if (interaction == saDisallow && status == kKeychainInteractionNotAllowed) KD_THROW(xUserInteractionRequired);
    KD_THROW(xSettingsEncryptionFailed, "KeyChain Add Failed: %d", status);
  }
  return CStr();
}

void KeychainSetLocked(bool locked) {
  const CStr folder = StoreFolder();
  if (folder.IsEmpty()) return;
  const CStr marker = folder + kLockedMarker;
  if (locked)
    ReplaceFileContents(marker.c_str(), std::string_view(), 0600);
  else
    ::unlink(marker.c_str());
}

bool KeychainIsLocked() { return LockedIn(StoreFolder()); }
