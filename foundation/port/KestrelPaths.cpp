#include "foundation/port/KestrelPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"

namespace {

// The test root, without trailing '/'; empty when unset.
CStr TestRoot() {
  const char* root = std::getenv("KESTRELDISK_ROOT");
  CStr r(root && *root ? root : "");
  while (r.Length() > 1 && r.EndsWith('/')) r.Truncate(r.Length() - 1);
  if (r.Equals("/")) r.Clear();
  return r;
}

// An absolute folder text ending in '/', placed under the test root when there is one.
CStr UnderRoot(const CStr& folder) {
  CStr path = TestRoot();
  path.Append(folder);
  if (!path.EndsWith('/')) path.Append('/');
  return path;
}

// The user's home folder: $HOME, else the user database; empty when there is none.
CStr HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return CStr(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return CStr(found->pw_dir);
  return CStr();
}

// An XDG base folder: the variable when it names an absolute path, else home + fallback.
CStr XDGFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return CStr(value);
  CStr home = HomeFolder();
  if (home.IsEmpty()) return home;
  while (home.Length() > 1 && home.EndsWith('/')) home.Truncate(home.Length() - 1);
  if (home.Equals("/")) home.Clear();
  home.Append(fallback);
  return home;
}

// A folder in the user's data folder ($XDG_DATA_HOME or ~/.local/share); empty without a home.
CStr UserDataFolder(const char* sub) {
  CStr base = XDGFolder("XDG_DATA_HOME", "/.local/share");
  if (base.IsEmpty()) return base;
  CStr folder = UnderRoot(base);
  folder.Append(sub);
  return folder;
}

CStr CachesFolder(const CStr& base, int domain) {
  if (base.IsEmpty()) {
    KD_LOG(2, "Failed to find caches directory for domain %d", domain);
    return CStr();
  }
  CStr folder = UnderRoot(base);
  folder.Append("kestreldisk/");
  if (!CreateFolderTree(folder.c_str())) KD_LOG(2, "Failed to create caches directory %s", folder);
  return folder;
}

}  // namespace

CStr GetApplicationFolder() {
  CStr exe(4096u);
  char* buffer = exe.GetBuffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer, 4095);
  exe.ReleaseBuffer(n > 0 ? int(n) : 0);
  unsigned slash = exe.ReverseFind('/');
  if (slash == CStr::npos) return UnderRoot(CStr("/"));
  return UnderRoot(exe.Left(slash + 1));
}

CStr GetPreferencesFolder() { return UnderRoot(CStr("/var/lib/kestreldisk/")); }

CStr GetUserPreferencesFolder() {
  CStr base = XDGFolder("XDG_CONFIG_HOME", "/.config");
  if (base.IsEmpty()) return base;
  CStr folder = UnderRoot(base);
  folder.Append("kestreldisk/");
  return folder;
}

CStr GetUserTrashFolder() { return UserDataFolder("Trash/"); }

CStr GetUserServicesFolder() { return UserDataFolder("nautilus/scripts/"); }

CStr GetUserCachesFolder() { return CachesFolder(XDGFolder("XDG_CACHE_HOME", "/.cache"), 1); }

CStr GetLocalCachesFolder() { return CachesFolder(CStr("/var/cache"), 2); }

CStr GetSystemUnitFolder() { return UnderRoot(CStr("/etc/systemd/system/")); }

CStr PathUnderRoot(const char* absolutePath) {
  if (!absolutePath || absolutePath[0] != '/') return CStr(absolutePath ? absolutePath : "");
  CStr path = TestRoot();
  path.Append(absolutePath);
  return path;
}

bool AppFolderFileExists(const char* name) {
  if (!name || !*name) return false;
  CStr path = GetApplicationFolder();
  path.Append(name);
  return access(path.c_str(), F_OK) == 0;
}

bool CreateFolderTree(const char* folder) {
  try {
    return CreateDirectoryTree(folder);
  } catch (KDException&) {
    return false;  // something else stands where a folder belongs
  }
}
