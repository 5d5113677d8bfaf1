/*
 * Walks a configured local folder and tells a collector which files and folders it holds and why
 * any of them is excluded. Search starts a KFileFinder walk that calls back into FileFound,
 * DirectoryFound and ShouldDescend; these apply the exclusion lists and the include type, then
 * pass the entry to the collector or to OnExcludedEntry. The extension set used by the type rules
 * is filled in the constructor. Collector and flags are members during a walk, so one object runs
 * one search at a time. The remaining functions find a folder's configured top and add exclusions
 * for mounted drives.
 */
#include "backup/search/BackupDirectorySearch.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/text/KestrelPathText.h"

namespace {

constexpr const char kGroupPrefix[] = "GROUP-";
// The terminating zero is not counted, which leaves 6.
constexpr size_t kGroupPrefixLength = sizeof kGroupPrefix - 1;

int CountChar(const char* text, char c) {
  int n = 0;
  for (; *text; text++) n += *text == c;
  return n;
}

// A match in which neither '*' nor '?' takes a separator. WildcardMatch keeps an inner
// wildcard within one path component but lets a final '*' run on over separators; the
// final '*' took none exactly when text and pattern hold the same number of separators,
// since every other separator of the text must meet a literal one of the pattern.
bool MatchWithinComponents(const char* pattern, const char* text, bool ignoreCase, char separator) {
  return WildcardMatch(pattern, text, ignoreCase, true, separator) &&
         CountChar(pattern, separator) == CountChar(text, separator);
}

}  // namespace

bool MatchExclusionList(const KestrelStringArray& list, const char* parent, const char* name, bool ignoreCase,
                        char separator) {
  // The joined path is built at most once, and only when some pattern needs it. The converted text
  // is declared outside the loop body because pattern may point into it until the match is done.
  CStr joined;
  bool haveJoined = false;
  CStr converted;
  for (int i = 0; i < list.Count(); i++) {
    const char* pattern = list.Get(i).c_str();
    if (separator != '/' && std::strchr(pattern, '/')) {
      converted = pattern;
      converted.Replace('/', separator);
      pattern = converted.c_str();
    }
    // A pattern without a separator is tested against the bare name and so applies at any depth;
    // one with a separator is tested against the whole path.
    const char* text = name;
    if (std::strchr(pattern, separator)) {
      if (!haveJoined) {
        joined = JoinPath(parent, name);
        haveJoined = true;
      }
      text = joined.c_str();
    }
    if (MatchWithinComponents(pattern, text, ignoreCase, separator)) return true;
  }
  return false;
}

// A list of files is matched in the top folder alone, even when includeSubdirs is on.
bool SearchEntersSubfolders(const BackupDirectoryConfig& config) {
  return config.includeType.value != listOfFiles && config.includeSubdirs.value;
}

// The longest configured folder holding the path wins: with "/home" and "/home/u", the path
// "/home/u/x" gives "/home/u", while "/home/use" gives "/home". The result keeps the spelling of
// the setting, trailing '/' included, and is empty when no folder matches.
CStr BackupFolderTop(const BackupJobConfig& job, const char* folder) {
  const std::string_view path(folder ? folder : "");
  CStr best;
  size_t bestLength = 0;
  for (BackupDirectoryConfig* directory : job.backupDirectories) {
    const CStr& name = directory->directoryName.value;
    std::string_view base = name.View();
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // An unset name would otherwise look like "/" once its separators are stripped.
    if (name.IsEmpty()) continue;
    // "/" holds every absolute folder, and is itself "".
    const bool holds =
        base.empty() ? path.empty() || path.front() == '/'
                     : path.substr(0, base.size()) == base && (path.size() == base.size() || path[base.size()] == '/');
    // The root has base length 0, which is not greater than the initial 0, so the first match is
    // taken through IsEmpty. Of equally long matches the first stays.
    if (holds && (best.IsEmpty() || base.size() > bestLength)) {
      best = name;
      bestLength = base.size();
    }
  }
  return best;
}

// Without a job, links and special files are reported.
bool SearchReportsLinksAndSpecial(const BackupJobConfig* job) { return !job || job->backupJobType.value != bjSimple; }

BackupDirectorySearch::BackupDirectorySearch(BackupDirectoryConfig* config, bool forSync) : config_(config) {
  KD_ASSERT(config != nullptr);
  const int includeType = config->includeType.value;
  // The other include types never look at the extension set, so it stays empty for them.
  if (includeType != itListedTypes && includeType != itAllButListedTypes) return;
  if (forSync) {
    const KestrelStringArray& keys = config->excludeDirectories.value;
    for (int i = 0; i < keys.Count(); i++) AddFileTypeGroup(keys.Get(i).c_str());
    return;
  }
  const KestrelStringArray& types = config->fileList.value;
  for (int i = 0; i < types.Count(); i++) {
    const CStr& entry = types.Get(i);
    if (entry.StartsWith(kGroupPrefix))
      AddFileTypeGroup(entry.c_str());
    else
      AddFileType(entry.c_str());
  }
}

// Null gives an empty name and longer text is cut to kMaxName bytes. The array needs one byte
// more, for the terminating zero.
void FileTypeCounts::SetName(const char* text) {
  const size_t n = text ? std::min(std::strlen(text), size_t(kMaxName)) : 0;
  if (n) std::memcpy(name, text, n);
  name[n] = 0;
}

// The set links elements allocated from typePool_, so it is emptied before either member is
// destroyed.
BackupDirectorySearch::~BackupDirectorySearch() { typeSet_.RemoveAll(false); }

void BackupDirectorySearch::AddFileType(const char* extension) {
  FileTypeCounts* e = typePool_.Alloc();
  e->SetName(extension);
  e->members.RemoveAll();
  e->fileCount = 0;
  e->totalSize = 0;
  e->state = 0;
  // Inserted last, because the set is searched by the name given above.
  typeSet_.Insert(e);
}

// "GROUP-<n>": every extension of file-type group n (0 for a key too short to hold one).
void BackupDirectorySearch::AddFileTypeGroup(const char* key) {
  // "GROUP-12" gives 12; text that is no number gives 0, as atoi does. The prefix itself is not
  // checked here, only the length.
  const int group = std::strlen(key) <= kGroupPrefixLength ? 0 : std::atoi(key + kGroupPrefixLength);
  const std::unique_ptr<KestrelStringArray> extensions = GetCategoryExtensions(group);
  for (int i = 0; i < extensions->Count(); i++) AddFileType(extensions->Get(i).c_str());
}

bool BackupDirectorySearch::HasFileType(const char* extension) const {
  return const_cast<BackupDirectorySearch*>(this)->typeSet_.Lookup(extension) != nullptr;
}

// Both lists understand wildcards; they differ in that the first respects case and the second
// ignores it. When both match, kExcludedByName is reported.
int BackupDirectorySearch::IsExcludedDirectory(const char* parent, const char* name) const {
  if (MatchExclusionList(config_->excludeDirectories.value, parent, name, false, '/')) return kExcludedByName;
  if (MatchExclusionList(config_->excludeDirectoriesWildcard.value, parent, name, true, '/'))
    return kExcludedByWildcard;
  return kIncluded;
}

// Exclusions are tested before the include type, so a file that is listed for inclusion is still
// left out when an exclusion matches.
int BackupDirectorySearch::IsExcludedFile(const char* parent, const char* name, char separator) const {
  if (MatchExclusionList(config_->excludeFiles.value, parent, name, false, separator)) return kExcludedByName;
  if (MatchExclusionList(config_->excludeFilesWildcard.value, parent, name, true, separator))
    return kExcludedByWildcard;
  // The extension includes its dot and is the last one: "a.tar.gz" gives ".gz", and ".profile" is
  // all extension. A name without a dot is excluded under itListedTypes and included under
  // itAllButListedTypes.
  const char* extension = std::strrchr(name, '.');
  switch (config_->includeType.value) {
    case itListedTypes:
      return extension && HasFileType(extension) ? kIncluded : kExcludedByFileType;
    case itAllButListedTypes:
      return extension && HasFileType(extension) ? kExcludedByFileType : kIncluded;
    case listOfFiles:
      return config_->fileList.value.IndexOf(name) >= 0 ? kIncluded : kExcludedNotListed;
    case itNoFiles:
      return kExcludedAllFiles;
    default:
      return kIncluded;
  }
}

// Climbs from the path towards the configured folder. With top "/home/u", "/home/u/a/b" is tested
// as b in "/home/u/a", then as a in "/home/u"; the top itself is not tested. Only lengths are
// compared, so the caller must pass a path at or below the top.
bool BackupDirectorySearch::IsUnderExcludedDirectory(const char* path) const {
  const unsigned top = config_->directoryName.value.Length();
  CStr current(path ? path : "");
  CStr parent, name;
  while (current.Length() > top) {
    if (!SplitPath(current.c_str(), parent, name, '/')) break;
    if (IsExcludedDirectory(parent.c_str(), name.c_str()) != kIncluded) return true;
    current = parent;
  }
  return false;
}

bool BackupDirectorySearch::Search(BackupSearchFileFinder* collector, bool hook, const char* folder, bool noSubfolders,
                                   bool descend, bool includeLinks, bool includeSpecial) {
  KD_ASSERT(collector != nullptr);
  const CStr top = folder ? CStr(folder) : config_->directoryName.value;
  // ShouldDescend guards only folders met during the walk, so a start folder below an excluded one
  // must be caught here. The collector then gets no calls, and false is returned just as for an
  // unfinished walk.
  if (IsUnderExcludedDirectory(top.c_str())) return false;
  collector_ = collector;
  hook_ = hook;
  descend_ = descend;
  const bool wantFolders = SearchEntersSubfolders(*config_) && !noSubfolders;
  // Two listings per folder when descending: every entry of a folder is reported before
  // any entry of its subfolders, so a collector meets each folder in one stretch.
  KFileFinder finder;
  // The service reads as root: no link another user could have put at the top or above
  // it leads the walk elsewhere.
  finder.SetTrustedTop(true);
  const bool finished = finder.Walk(*this, top.c_str(), wantFolders, includeLinks, includeSpecial, descend);
  // The collector belongs to the caller and is not kept beyond the walk.
  collector_ = nullptr;
  return finished;
}

// Without the hook, excluded files reach the collector too, so it must look at the reason before
// taking an entry.
void BackupDirectorySearch::FileFound(const CStr& folder, const KFoundFile& entry, bool& stop) {
  const int reason = IsExcludedFile(folder.c_str(), entry.fileName, '/');
  if (reason != kIncluded && hook_)
    OnExcludedEntry(folder.c_str(), entry, reason, stop);
  else
    collector_->OnFile(folder.c_str(), entry, reason, stop);
}

void BackupDirectorySearch::DirectoryFound(const CStr& folder, const KFoundFile& entry, bool& stop) {
  const int reason = IsExcludedDirectory(folder.c_str(), entry.fileName);
  // A false result from OnDirectory ends the whole walk, not just this folder.
  if (reason != kIncluded && hook_)
    OnExcludedEntry(folder.c_str(), entry, reason, stop);
  else if (!collector_->OnDirectory(folder.c_str(), entry, reason, stop))
    stop = true;
}

// Repeats the test of DirectoryFound, so an excluded folder is reported but its contents are not
// visited.
bool BackupDirectorySearch::ShouldDescend(const CStr& folder, const KFoundFile& entry, bool&) {
  return descend_ && IsExcludedDirectory(folder.c_str(), entry.fileName) == kIncluded;
}

CStr NetworkDriveExclusionPattern(int platform, const CStr& value) {
  if (value.IsEmpty()) return CStr();
  // "NAS" becomes "/Volumes/NAS*". The separators make it match whole paths, and the final '*'
  // also covers a mount named "/Volumes/NAS-1".
  if (platform == kPlatformMac) return "/Volumes/" + value + "*";
  if (platform == kPlatformWindows) return value + ":\\*";
  // The mount path is compared with whole joined paths, which never end in '/'.
  CStr path(value);
  while (path.Length() > 1 && path.EndsWith('/')) path.Truncate(path.Length() - 1);
  // "/mnt/nas/" becomes "/mnt/nas"; a lone "/" is kept.
  return path;
}

// Changes the job's folder settings in place, and a second call appends the same patterns again.
// It has to run before the search, which reads these lists for each folder it meets.
void AddNetworkDriveExclusions(GlobalConfig& settings, BackupJobConfig& job) {
  const int platform = GetPlatformType();
  for (BucketConfig* bucket : settings.buckets) {
    const CStr pattern = NetworkDriveExclusionPattern(platform, bucket->networkDrive.GetPlatformValue(platform));
    // A bucket with no drive for this platform adds nothing.
    if (pattern.IsEmpty()) continue;
    for (BackupDirectoryConfig* folder : job.backupDirectories) folder->excludeDirectoriesWildcard.value.Add(pattern);
  }
}
