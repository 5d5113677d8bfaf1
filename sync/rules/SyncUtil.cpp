/*
 * Judges names by plain byte comparison and builds derived paths from them. The two ignore tests
 * expect the last component alone, since they look at its first characters, while the transfer
 * test looks at the end and so takes a whole path. These three answer false for null; the two path
 * builders assert a path instead.
 */
#include "sync/rules/SyncUtil.h"

#include <cstring>

#include "foundation/base/KDException.h"

namespace {

bool IsOneOf(const char* text, std::initializer_list<const char*> choices) {
  for (const char* choice : choices)
    if (std::strcmp(text, choice) == 0) return true;
  return false;
}

bool EndsWith(const char* text, const char* end) {
  const size_t n = std::strlen(text), m = std::strlen(end);
  return n >= m && std::memcmp(text + n - m, end, m) == 0;
}

}  // namespace

bool SyncUtil::IsIgnoredFileName(const char* name) {
  if (!name) return false;
  if (std::strstr(name, ".sync.db")) return true;
  // Only the text from the last '.' counts: a.tmp is ignored, a.tmp.doc is not.
  if (const char* dot = std::strrchr(name, '.');
      dot && IsOneOf(dot, {".tmp", ".$$$restoring$$$", ".$$$syncing$$$", ".$$$cs-test$$$"}))
    return true;
  if (std::strncmp(name, "~$", 2) == 0) return true;
  if (std::strcmp(name, "Icon\r") == 0) return true;
  if (name[0] == '.')
    return name[1] == '_' ||
           IsOneOf(name + 1, {"DS_Store", "dbfseventsd", "file", "localized", "hotfiles.btree", "VolumeIcon.icns"});
  return false;
}

bool SyncUtil::IsIgnoredFolderName(const char* name) {
  if (!name || name[0] != '.') return false;
  if (IsOneOf(name + 1, {"fseventsd", "Spotlight-V100", "dbfseventsd", "Trash", "Trashes", "vol"})) return true;
  // One user's trash at the top of a volume (".Trash-<uid>"): where a sync folder is the
  // top of its volume, what the sync deletes here lands in it.
  constexpr char kUserTrash[] = ".Trash-";
  // sizeof counts the closing zero, so this is 8 - 1 = 7: .Trash-501 is checked from the 5 on,
  // while .Trash- alone and .Trash-5a are not ignored.
  constexpr size_t kPrefix = sizeof kUserTrash - 1;
  if (std::strncmp(name, kUserTrash, kPrefix) != 0 || name[kPrefix] == '\0') return false;
  for (const char* c = name + kPrefix; *c; c++)
    if (*c < '0' || *c > '9') return false;
  return true;
}

bool SyncUtil::IsTransferTempName(const char* path) {
  return path &&
         (EndsWith(path, ".$$$syncing$$$") || EndsWith(path, ".$$$restoring$$$") || EndsWith(path, ".$$$cs-test$$$"));
}

CStr SyncUtil::MakeConflictName(const char* path, int copyCount) {
  KD_ASSERT_TEXT(copyCount > 0, "copyCount > 0");
  KD_ASSERT(path);
  const CStr marker = CStr::Format(" - Conflict %d", copyCount);
  const char* slash = std::strrchr(path, '/');
  const char* leaf = slash ? slash + 1 : path;
  // Searched in the leaf, so a '.' in a folder's name is not taken for an extension: /a.b/Report
  // gives /a.b/Report - Conflict 1, and x.tar.gz gives x.tar - Conflict 1.gz.
  const char* dot = std::strrchr(leaf, '.');
  CStr name(path);
  if (dot && dot != leaf)
    name.Insert(unsigned(dot - path), marker.c_str());
  else
    name.Append(marker);
  return name;
}

CStr SyncUtil::GetResourceForkPath(const char* path, char separator) {
  KD_ASSERT(path);
  const char* last = std::strrchr(path, separator);
  if (!last) return CStr("._") + path;
  // The + 1 keeps the separator: in /x/y/R.doc the last one stands at offset 4, so the five
  // characters /x/y/ are copied.
  CStr result(std::string_view(path, size_t(last - path + 1)));
  result.Append("._");
  result.Append(last + 1);
  return result;
}
