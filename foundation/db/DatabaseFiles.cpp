#include "foundation/db/DatabaseFiles.h"

#include <cerrno>
#include <cstdio>

#include "foundation/port/KestrelFileOps.h"

namespace {

// Renames from to to when from exists, else removes a leftover at to.
bool MoveOrClear(const CStr& from, const CStr& to) {
  if (!FileExists(from.c_str())) return std::remove(to.c_str()) == 0 || errno == ENOENT;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool MoveDatabaseCompanions(const CStr& path, const CStr& to) {
  bool moved = true;
  for (const char* suffix : kDatabaseCompanionSuffixes) moved = MoveOrClear(path + suffix, to + suffix) && moved;
  return moved;
}

CStr FreeDatabaseName(const CStr& base) {
  const auto taken = [](const CStr& name) {
    if (FileExists(name.c_str())) return true;
    for (const char* suffix : kDatabaseCompanionSuffixes)
      if (FileExists((name + suffix).c_str())) return true;
    return false;
  };
  CStr name = base;
  for (int n = 2; taken(name); n++) name = base + CStr::Format(".%d", n);
  return name;
}

bool MoveDatabaseFile(const CStr& path, const CStr& to) {
  // Never the file without its companions: they would stay behind at the old name.
  if (!MoveDatabaseCompanions(path, to)) return false;
  return MoveOrClear(path, to);
}

bool RemoveDatabaseCompanions(const CStr& path) {
  bool removed = true;
  for (const char* suffix : kDatabaseCompanionSuffixes) {
    const CStr companion = path + suffix;
    if (std::remove(companion.c_str()) != 0 && errno != ENOENT) removed = false;
  }
  return removed;
}
