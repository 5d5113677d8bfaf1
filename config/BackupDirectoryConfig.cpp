/*
 * Registers a backup or sync folder's settings with the base class and brings its online path into
 * one form after reading.
 */
#include "config/BackupDirectoryConfig.h"

BackupDirectoryConfig::BackupDirectoryConfig() : ConfigAggregate("BackupDirectoryConfig") {
  RegisterChildren({&directoryName, &backupDirectoryID, &includeSubdirs, &alwaysBackup, &basePath, &fileList,
                    &includeType, &excludeDirectories, &excludeFiles, &excludeDirectoriesWildcard,
                    &excludeFilesWildcard, &syncDirection});
}

BackupDirectoryConfig::BackupDirectoryConfig(const BackupDirectoryConfig& other, bool keepModified)
    : BackupDirectoryConfig() {
  CopyFrom(other, keepModified);
}

void BackupDirectoryConfig::AfterRead(bool) { basePath.value = NormalizeBasePath(basePath.value); }

CStr NormalizeBasePath(const CStr& path) {
  CStr out("/", path.Length() + 2);
  for (unsigned i = 0; i < path.Length(); i++) {
    const char c = path[i] == '\\' ? '/' : path[i];
    // out already starts with "/", so a leading separator is skipped here just like a doubled one:
    // "\a//b" grows to "/a/b" and gets its last '/' below.
    if (c == '/' && out.EndsWith('/')) continue;
    out.Append(c);
  }
  if (!out.EndsWith('/')) out.Append('/');
  return out;
}
