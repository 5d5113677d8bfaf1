// Linux: the mount table of /proc/self/mounts.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelVolumes.h"

namespace {

std::mutex g_tableLock;
std::string& TablePath() {
  // Never deleted, so the string stays usable for threads and static destructors that still run at
  // exit.
  static auto* path = new std::string("/proc/self/mounts");  // guarded by g_tableLock
  return *path;
}

// The table escapes blanks, tabs, line breaks and backslashes as three octal digits.
std::string Unescape(const char* field) {
  std::string out;
  for (const char* p = field; *p; p++) {
    // The first digit stops at 3 so that the value fits a byte: \040 gives 0 * 64 + 4 * 8 + 0 =
    // 32, a blank. Other backslashes are copied as they are, and the checks stop at the closing
    // zero.
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
      out.push_back(char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0')));
      p += 3;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

}  // namespace

bool EnumerateMountedVolumes(KestrelStringArray& volumes) {
  volumes.RemoveAll(true);
  std::string table;
  {
    std::lock_guard<std::mutex> lock(g_tableLock);
    // Copied so that the file is read without holding the lock.
    table = TablePath();
  }
  FILE* file = std::fopen(table.c_str(), "re");
  if (!file) return false;
  char line[8192];
  while (std::fgets(line, sizeof line, file)) {
    // device mount-path type options dump pass
    char* save = nullptr;
    if (!strtok_r(line, " \t\n", &save)) continue;
    const char* mountPath = strtok_r(nullptr, " \t\n", &save);
    if (!mountPath) continue;
    // Decoded only after the line is split, since a decoded blank would cut the path in two.
    const std::string path = Unescape(mountPath);
    if (volumes.IndexOf(path.c_str()) < 0) volumes.Add(path.c_str());
  }
  std::fclose(file);
  return true;
}

void SetMountTablePath(const char* path) {
  std::lock_guard<std::mutex> lock(g_tableLock);
  TablePath() = path ? path : "/proc/self/mounts";
}
