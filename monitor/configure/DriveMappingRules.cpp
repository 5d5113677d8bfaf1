/*
 * Converts between stored disk settings and what the panels show, and judges the text typed for a
 * drive. The functions keep no state between calls and work from their arguments alone.
 * CheckDriveName is the one that calls the service, and ApplySyncFolderInterval the one that
 * changes the disk it is given.
 */
#include "monitor/configure/DriveMappingRules.h"

#include <memory>

#include "config/BucketConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "service/surface/IKDManager.h"

CacheValidationView CacheValidationFor(int cacheCheckInterval, int syncFolderCount) {
  CacheValidationView view;
  view.locked = syncFolderCount > 0;
  view.multipleComputers = cacheCheckInterval != -1 || syncFolderCount > 0;
  // Whole minutes only: 150 seconds shows as 2 and goes back through CacheCheckIntervalFrom as
  // 120. With -1 the spin starts at 2, the same 120 seconds that ApplySyncFolderInterval sets.
  view.minutes = cacheCheckInterval == -1 ? 2 : cacheCheckInterval / 60;
  return view;
}

int CacheCheckIntervalFrom(bool multipleComputers, int minutes) { return multipleComputers ? minutes * 60 : -1; }

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// Reads one run of name characters at pos; false when there is none.
bool ReadWord(const std::string& s, size_t& pos) {
  const size_t start = pos;
  while (pos < s.size() && IsNameChar(s[pos])) pos++;
  return pos > start;
}

}  // namespace

bool IsValidVolumeName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsNameChar(c) && c != '_' && c != '-') return false;
  return true;
}

// Matched by hand, in one pass, as the pattern
// ^((?:/[a-zA-Z0-9.]+(?:_[a-zA-Z0-9.]+)*(?:-[a-zA-Z0-9.]+)*)+)$ would match it.
bool IsValidMountPoint(const std::string& path) {
  size_t pos = 0;
  if (path.empty()) return false;
  while (pos < path.size()) {
    // "/a_b-c" passes: word, '_' group, '-' group. "/a-b_c" stops at the '_' because '-' groups
    // come last, and "/a/" fails because no word follows the final '/'.
    if (path[pos++] != '/' || !ReadWord(path, pos)) return false;
    while (pos < path.size() && path[pos] == '_')
      if (!ReadWord(path, ++pos)) return false;
    while (pos < path.size() && path[pos] == '-')
      if (!ReadWord(path, ++pos)) return false;
    if (pos < path.size() && path[pos] != '/') return false;
  }
  return true;
}

std::string CheckDriveName(IKDManager& manager, int platform, const std::string& text,
                           const std::string& currentMountPath) {
  if (text.empty()) return "";
  if (platform == 1 && !IsValidVolumeName(text))
    return "The volume name must contain only alphanumeric characters, dashes, underscores, and periods.";
  if (platform == 2) {
    if (!IsValidMountPoint(text))
      return "The mount point must be fully-qualified path and must contain valid characters.";
    // The form is checked first, so only a well-formed, changed path costs a service call.
    if (text != currentMountPath && manager.DirectoryExistsUTF8(text.c_str())) {
      std::unique_ptr<DirectoryList> listing = manager.GetLocalDirectoryListing(text.c_str(), true);
      if (listing && listing->Count() > 0)
        return "The mount point directory exists but already contains files. Choose a different mount point.";
    }
  }
  return "";
}

bool WebVolumeWanted(bool boxChecked, const BucketConfig& bucket, int platform) {
  return boxChecked || !bucket.networkDrive.GetPlatformValue(platform).IsEmpty();
}

void ApplySyncFolderInterval(BucketConfig& bucket) {
  // Assigning value directly instead of calling Set is what leaves the modified mark alone.
  if (bucket.syncConfig.Count() > 0 && bucket.cacheCheckInterval.value == -1) bucket.cacheCheckInterval.value = 120;
}
