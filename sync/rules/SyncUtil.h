// SyncUtil: the name rules of folder sync: names never synchronised in either direction,
// the names of temporary transfer files, conflict-copy names and the "._" companion path
// of a file. Names are UTF-8 byte strings compared exactly (case-sensitive). Pure text
// work; any thread may call these.
#pragma once

#include "foundation/base/CStr.h"

class SyncUtil {
 public:
  // Whether a file (its last path component) is never synchronised: the sync state
  // database and its companions (".sync.db" anywhere), temporary names (the text from
  // the last '.' is ".tmp", ".$$$restoring$$$", ".$$$syncing$$$" or ".$$$cs-test$$$"),
  // Office lock files ("~$..."), "Icon\r", "._..." companions and the Finder's and
  // indexers' own dot files (".DS_Store", ".localized" ...).
  static bool IsIgnoredFileName(const char* name);
  // Whether a folder (its last path component) is never synchronised or walked: the
  // system's ".Trash", ".Trashes", ".Spotlight-V100", ".fseventsd", ".dbfseventsd", ".vol",
  // and a volume's trash of one user, ".Trash-" and the uid's digits.
  static bool IsIgnoredFolderName(const char* name);
  // Whether a path names a file written during a transfer or the case-sensitivity probe
  // (it ends with ".$$$syncing$$$", ".$$$restoring$$$" or ".$$$cs-test$$$").
  static bool IsTransferTempName(const char* path);
  // The path of conflict copy copyCount: " - Conflict N" before the last '.' of the last
  // component (not when that '.' begins it), else at the end: /a/Report.doc, 1 gives
  // /a/Report - Conflict 1.doc; /a/.profile gives /a/.profile - Conflict 1. A count below
  // 1 throws xAssertFailed "copyCount > 0".
  static CStr MakeConflictName(const char* path, int copyCount);
  // The "._" companion of a path: /x/y/Report.doc with '/' gives /x/y/._Report.doc (a path
  // without separator gives "._" before the whole path).
  static CStr GetResourceForkPath(const char* path, char separator);
};
