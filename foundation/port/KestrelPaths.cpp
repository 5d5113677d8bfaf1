#include "foundation/port/KestrelPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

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

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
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

CStr GetUserCachesFolder() { return CachesFolder(XDGFolder("XDG_CACHE_HOME", "/.cache"), 1); }

CStr GetLocalCachesFolder() { return CachesFolder(CStr("/var/cache"), 2); }

bool AppFolderFileExists(const char* name) {
  if (!name || !*name) return false;
  CStr path = GetApplicationFolder();
  path.Append(name);
  return access(path.c_str(), F_OK) == 0;
}

bool CreateFolderTree(const char* folder) {
  if (!folder || !*folder) return false;
  if (IsFolder(folder)) return true;
  // Walk down from the top, creating each missing level.
  CStr path(folder);
  char* p = path.GetBuffer(path.Length());
  const unsigned length = path.Length();
  for (unsigned i = 1; i <= length; i++) {
    if (i < length && p[i] != '/') continue;
    char saved = p[i];
    p[i] = 0;
    if (mkdir(p, 0777) != 0 && errno != EEXIST) {
      p[i] = saved;
      return false;
    }
    p[i] = saved;
  }
  return IsFolder(folder);
}
