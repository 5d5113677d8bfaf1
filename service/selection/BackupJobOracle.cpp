/*
 * Answers questions about the folder selection of one backup job and edits that selection in
 * place. Queries rest on two lookups, FindExact for a folder with an entry of its own and
 * FindCoveringDirConfig for the deepest entry that covers a path; GetExclusion then tells whether
 * that entry's lists cut the path off. Enumeration runs in at most one AsyncBackupEnumerator,
 * which points at the job and so must be gone before the job is. Invoke offers the enumeration
 * calls and the object's deletion to remote callers, one call at a time.
 */
#include "service/selection/BackupJobOracle.h"

#include <cstring>
#include <vector>

#include "backup/search/BackupDirectorySearch.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "service/selection/SelectionCodes.h"
#include "service/selection/SelectionConfigText.h"

namespace {

constexpr unsigned kMaxMachineName = 255;

CStr MachineName() {
  char name[kMaxMachineName + 1];
  GetMachineName(name, sizeof name);
  return CStr(name);
}

// True when path is folder or lies below it; an empty folder holds nothing.
bool Contains(const CStr& folder, const CStr& path) {
  return !folder.IsEmpty() && IsSubPath(folder.c_str(), path.c_str(), '/');
}

// The components of a path between its '/' separators; a trailing '/' is left out, so
// "/" gives one empty component.
std::vector<std::string_view> Components(std::string_view path) {
  // The leading '/' yields an empty first component: "/home/data/" gives "", "home", "data".
  // Absolute patterns and folders thus line up position by position.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") path = "";
  // The parts are views into the caller's text, which has to stay alive as long as they are used.
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// Whether some entry of an exclusion list can match folder or anything below it: a name
// pattern (no '/') can match a name anywhere below; a path pattern can when its leading
// components match those of folder.
bool ListReachesInto(const KestrelStringArray& list, const CStr& folder, bool ignoreCase) {
  const std::vector<std::string_view> target = Components(folder.View());
  for (int i = 0; i < list.Count(); i++) {
    const CStr& entry = list.Get(i);
    if (!entry.Contains("/")) return true;
    const std::vector<std::string_view> pattern = Components(entry.View());
    if (pattern.size() < target.size()) continue;
    bool matches = true;
    for (size_t k = 0; k < target.size() && matches; k++)
      matches = WildcardMatch(CStr(pattern[k]).c_str(), CStr(target[k]).c_str(), ignoreCase, true, '/');
    if (matches) return true;
  }
  return false;
}

bool IsTypeListMode(int includeType) { return includeType == itListedTypes || includeType == itAllButListedTypes; }

// Compares the text as stored, without normalising: a path with a trailing '/' finds only an entry
// that was stored with one.
BackupDirectoryConfig* FindExact(BackupJobConfig& job, const CStr& path) {
  for (BackupDirectoryConfig* d : job.backupDirectories)
    if (d->directoryName.value == path) return d;
  return nullptr;
}

}  // namespace

BackupJobOracle::BackupJobOracle(std::unique_ptr<BackupJobConfig> job)
    : job_(std::move(job)), machineName_(MachineName) {
  KD_ASSERT(job_ != nullptr);
}

BackupJobOracle::~BackupJobOracle() {
  // The enumerator's configuration points at the job, so its thread has to be joined before the
  // job is freed.
  enumerator_.reset();
  job_.reset();
}

void BackupJobOracle::StartBackupEnumeration(const BackupDirectoryConfig& directory, bool countTypes) {
  // Done before the new one is built, so that two walks never overlap; the caller waits here until
  // the old thread has ended.
  enumerator_.reset();
  enumerator_ = std::make_unique<AsyncBackupEnumerator>(directory, job_.get(), countTypes);
  enumerator_->Start();
}

// Destroys the enumerator along with its results, so counts read 0 and no types are listed
// afterwards. A walk that ends by itself keeps its results until the next start or cancel.
void BackupJobOracle::CancelBackupEnumeration() { enumerator_.reset(); }

void BackupJobOracle::GetEnumerationCounts(int& count, int64_t& size) {
  count = enumerator_ ? enumerator_->IncludedCount() : 0;
  size = enumerator_ ? enumerator_->IncludedBytes() : 0;
}

bool BackupJobOracle::BackupEnumerationActive() { return enumerator_ && enumerator_->IsRunning(); }

void BackupJobOracle::ForEachType(const std::function<bool(const FileTypeCounts&)>& fn) {
  if (enumerator_) enumerator_->ForEachType(fn);
}

void BackupJobOracle::Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) {
  // Two connections may hold one handle: their calls take turns.
  std::lock_guard<std::mutex> turn(callLock_);
  const CStr& method = call.MethodName();
  if (method == "bjo.BackupEnumerationActive") {
    response.AddParam("return", BackupEnumerationActive());
  } else if (method == "bjo.CancelBackupEnumeration") {
    CancelBackupEnumeration();
  } else if (method == "bjo.GetEnumerationCounts") {
    int count = 0;
    int64_t size = 0;
    GetEnumerationCounts(count, size);
    response.AddParam("count", count);
    response.AddParam("size", static_cast<long long>(size));
  } else if (method == "bjo.StartBackupEnumeration") {
    CStr text;
    call.GetStringParam("configuration", text);
    const bool countTypes = call.GetBoolParam("count");
    const std::unique_ptr<BackupDirectoryConfig> directory = ReadBackupDirectoryText(text);
    // The enumerator copies the folder configuration, so the parsed one may go at the end of this
    // branch.
    StartBackupEnumeration(*directory, countTypes);
  } else if (method == "bjo.Delete") {
    // Unregistered first, so that later calls no longer find the object. Its release is put off
    // until the call is over, because turn still has to unlock callLock_, which is a member of it.
    dispatcher.RemoveCallable(this, false);
    dispatcher.ReleaseAfterCall(this);
  }
  // Any other name gets an empty answer.
}

BackupDirectoryConfig* BackupJobOracle::FindDirConfig(const CStr& path, bool& notExact) {
  if (BackupDirectoryConfig* exact = FindExact(*job_, path)) {
    notExact = false;
    return exact;
  }
  // Also true when nothing covers the path, so callers have to check the returned pointer as well.
  notExact = true;
  return FindCoveringDirConfig(path);
}

BackupDirectoryConfig* BackupJobOracle::FindCoveringDirConfig(const CStr& path) {
  BackupDirectoryConfig* best = nullptr;
  for (BackupDirectoryConfig* d : job_->backupDirectories) {
    // A folder covers what its search enters.
    if (!SearchEntersSubfolders(*d) || !Contains(d->directoryName.value, path)) continue;
    // Entries that cover the same path lie inside one another, so the longest name is the deepest:
    // for "/data/a/b", an entry "/data/a" wins over "/data".
    if (!best || d->directoryName.value.Length() > best->directoryName.value.Length()) best = d;
  }
  return best;
}

// Decides in stages: the folder's own entry, then the lack of a covering one, then the exclusions
// of the covering entry, and last whether its filters can reach into the folder. An earlier stage
// hides the later ones, so a folder with its own entry is not reported as excluded by one above
// it.
int BackupJobOracle::GetFolderCheckState(const CStr& path) {
  bool notExact = true;
  BackupDirectoryConfig* d = FindDirConfig(path, notExact);
  if (d && !notExact) {
    const bool whole = d->includeType.value == itAllFiles && d->excludeDirectories.value.Count() == 0 &&
                       d->excludeDirectoriesWildcard.value.Count() == 0 && d->excludeFiles.value.Count() == 0 &&
                       d->excludeFilesWildcard.value.Count() == 0 && d->includeSubdirs.value;
    return whole ? kFolderBackupAll : kFolderBackupRestricted;
  }
  if (!d) {
    // A folder that is not covered may still lie above a backup: with "/data/a" as the sole entry,
    // "/data" gives kFolderHoldsBackup.
    for (BackupDirectoryConfig* other : job_->backupDirectories)
      if (Contains(path, other->directoryName.value)) return kFolderHoldsBackup;
    return kFolderNotBackedUp;
  }
  switch (GetExclusion(path, true, d)) {
    case kExcludedByList:
      return kFolderExcludedByList;
    case kAncestorExcluded:
      return kFolderExcludedByAncestor;
    case kExcludedByPattern:
      return kFolderExcludedByWildcard;
    default:
      break;
  }
  // Leans towards "restricted": a wildcard list counts as soon as it is not empty, and a plain
  // list as soon as one entry could match below. A pattern such as "*.tmp" is enough, whether or
  // not such a file exists.
  if (d->includeType.value != itAllFiles || d->excludeDirectoriesWildcard.value.Count() != 0 ||
      d->excludeFilesWildcard.value.Count() != 0 || ListReachesInto(d->excludeFiles.value, path, false) ||
      ListReachesInto(d->excludeDirectories.value, path, false))
    return kFolderCoveredRestricted;
  return kFolderCoveredAll;
}

// Works from the top down by calling itself for the parent first. With top "/data" and "/data/a"
// in the plain folder list, "/data/a" gives kExcludedByList, and both "/data/a/b" and
// "/data/a/b/c.txt" give kAncestorExcluded. An exclusion by pattern is handed down unchanged, so
// kExcludedByPattern may stem from the path or from a folder above it.
int BackupJobOracle::GetExclusion(const CStr& path, bool isFolder, BackupDirectoryConfig* directory) {
  if (!directory) directory = FindCoveringDirConfig(path);
  // The same answer as for a covered path that nothing excludes, so it does not prove that the
  // path is backed up.
  if (!directory) return kNotExcluded;
  // The search starts at directoryName whatever its own name: only what lies below it can
  // be excluded.
  const CStr& top = directory->directoryName.value;
  if (path.Length() <= top.Length() || !Contains(top, path)) return kNotExcluded;
  CStr parent, name;
  if (!SplitPath(path.c_str(), parent, name, '/')) return kNotExcluded;
  // The recursion stops at the entry's own folder; since the parent gets shorter with each step,
  // it is sure to end.
  if (parent.Length() > top.Length()) {
    const int above = GetExclusion(parent, true, directory);
    if (above == kExcludedByList || above == kAncestorExcluded) return kAncestorExcluded;
    if (above == kExcludedByPattern) return kExcludedByPattern;
  }
  const KestrelStringArray& plain = isFolder ? directory->excludeDirectories.value : directory->excludeFiles.value;
  const KestrelStringArray& wild =
      isFolder ? directory->excludeDirectoriesWildcard.value : directory->excludeFilesWildcard.value;
  // The plain list goes first, so a name that is in both lists is reported as kExcludedByList.
  if (MatchExclusionList(plain, parent.c_str(), name.c_str(), false, '/')) return kExcludedByList;
  if (MatchExclusionList(wild, parent.c_str(), name.c_str(), true, '/')) return kExcludedByPattern;
  return kNotExcluded;
}

// Works on the folder's own entry and leaves covering ones alone: itNoFiles removes that entry but
// does not exclude the folder from a backup further up; ExcludeFolder does that. A null result
// means that the folder has no entry of its own afterwards.
BackupDirectoryConfig* BackupJobOracle::SetIncludeType(const CStr& path, int includeType, bool includeSubdirs) {
  const auto type = static_cast<IncludeTypeSetting>(includeType);
  if (BackupDirectoryConfig* d = FindExact(*job_, path)) {
    if (type == itNoFiles) {
      // An entry that has been unlinked has no field left to carry the change, so the list itself
      // is marked.
      job_->backupDirectories.modified = true;
      job_->backupDirectories.Unlink(d);
      // Pointers to this entry that earlier lookups returned are invalid from here on.
      delete d;
      return nullptr;
    }
    // The list holds types in the type-list modes and names otherwise.
    if (IsTypeListMode(type) != IsTypeListMode(d->includeType.value)) d->fileList.value.RemoveAll();
    d->includeType.Set(type);
    d->includeSubdirs.Set(includeSubdirs);
    return d;
  }
  if (type == itNoFiles) return nullptr;
  auto created = std::make_unique<BackupDirectoryConfig>();
  created->directoryName.Set(path);
  created->basePath.Set(GetDefaultBasePath(path));
  created->includeSubdirs.Set(includeSubdirs);
  created->includeType.Set(type);
  BackupDirectoryConfig* d = created.release();
  job_->AddBackupDirectory(d);
  return d;
}

// Puts the full path into the plain folder list of the covering entry. Without a covering entry
// nothing happens, and the caller is not told.
void BackupJobOracle::ExcludeFolder(const CStr& path) {
  if (BackupDirectoryConfig* d = FindCoveringDirConfig(path)) AddListEntry(d->excludeDirectories.value, path);
}

// Takes back just the entry with exactly this path; an exclusion by a wildcard or of a folder
// above stays in force.
void BackupJobOracle::IncludeFolder(const CStr& path) {
  if (BackupDirectoryConfig* d = FindCoveringDirConfig(path)) RemoveListEntry(d->excludeDirectories.value, path);
}

void BackupJobOracle::AddListEntry(KestrelStringArray& list, const CStr& text) {
  if (list.IndexOf(text.c_str()) < 0) list.Add(text);
}

void BackupJobOracle::RemoveListEntry(KestrelStringArray& list, const CStr& text) {
  // Runs backwards so that a removal does not shift entries still to be visited; duplicates all
  // go.
  for (int i = list.Count() - 1; i >= 0; i--)
    if (list.Get(i) == text) list.RemoveAt(i);
}

void BackupJobOracle::AddType(const CStr& type, BackupDirectoryConfig* directory) {
  KD_ASSERT_TEXT(directory != nullptr, "NULL != dirConfig");
  AddListEntry(directory->fileList.value, type);
}

void BackupJobOracle::RemoveType(const CStr& type, BackupDirectoryConfig* directory) {
  KD_ASSERT_TEXT(directory != nullptr, "NULL != dirConfig");
  RemoveListEntry(directory->fileList.value, type);
}

// Needs an entry for exactly this path, such as SetIncludeType creates; a covering entry further
// up is not enough.
BackupDirectoryConfig* BackupJobOracle::SetAdvancedOptions(const CStr& path, const CStr& remotePath,
                                                           const KestrelStringArray& folderWildcards,
                                                           const KestrelStringArray& fileWildcards,
                                                           bool backupUnchanged) {
  BackupDirectoryConfig* d = FindExact(*job_, path);
  KD_ASSERT_TEXT(d != nullptr, "NULL != backupDir");
  d->basePath.Set(remotePath);
  d->excludeDirectoriesWildcard.Set(folderWildcards);
  d->excludeFilesWildcard.Set(fileWildcards);
  d->alwaysBackup.Set(backupUnchanged);
  return d;
}

void BackupJobOracle::GetAdvancedOptions(const CStr& path, CStr& remotePath, KestrelStringArray& folderWildcards,
                                         KestrelStringArray& fileWildcards, bool& backupUnchanged) {
  BackupDirectoryConfig* d = FindExact(*job_, path);
  KD_ASSERT_TEXT(d != nullptr, "NULL != backupDir");
  remotePath = d->basePath.value;
  // Cleared first because AppendAll adds to what the caller's list already holds.
  folderWildcards.RemoveAll();
  folderWildcards.AppendAll(d->excludeDirectoriesWildcard.value);
  fileWildcards.RemoveAll();
  fileWildcards.AppendAll(d->excludeFilesWildcard.value);
  backupUnchanged = d->alwaysBackup.value;
}

// Keeps one entry per share path: a known path gets the new user and password, an unknown one is
// appended.
bool BackupJobOracle::SetNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) {
  for (NetworkShareConfig* share : job_->networkShares) {
    if (share->uncPath.value == sharePath) {
      share->username.Set(user);
      share->password.Set(password);
      return true;
    }
  }
  auto share = std::make_unique<NetworkShareConfig>();
  share->uncPath.Set(sharePath);
  share->username.Set(user);
  share->password.Set(password);
  job_->networkShares.modified = true;
  job_->networkShares.Append(share.release());
  return true;
}

void BackupJobOracle::ListFolderFiles(BackupSearchFileFinder* finder, const CStr& folder,
                                      BackupDirectoryConfig* directory) {
  KD_ASSERT(finder != nullptr);
  // The folder's own exclusion is checked up front, because a search started directly in it would
  // not pass through the folders above, where the exclusion applies.
  if (directory && GetExclusion(folder, true, directory) == kNotExcluded) {
    // The run's own search of that one folder, with the entry kinds the job backs up.
    BackupDirectorySearch search(directory, false);
    const bool others = SearchReportsLinksAndSpecial(job_.get());
    search.Search(finder, false, folder.c_str(), true, false, others, others);
    return;
  }
  // No file is judged by itself on this path: they all get the one reason that holds for the
  // folder. A null directory is taken as not backed up, without looking for a covering entry.
  const int state = directory ? kFileFolderExcluded : kFileFolderNotBackedUp;
  KFileFinder files;
  bool stop = false;
  for (KFoundFile* f = files.FindFirst(folder.c_str(), "*", false, false, false); f && !stop; f = files.FindNext())
    finder->OnFile(folder.c_str(), *f, state, stop);
}

// With an entry "/data" stored under "/backups/pc/data", the path "/data/a/b" tries "/data/a"
// first, then finds "/data" and gives "/backups/pc/data/a/b/".
CStr BackupJobOracle::GetDefaultBasePath(const CStr& path) {
  // Below an existing backup folder the new one continues its remote folder.
  std::string_view p = path.View();
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Walks up one slash at a time, so the nearest ancestor wins. Slash 0 stands for the root and is
  // tried last, unless the path is "/" itself. The step after it must end the loop: slash - 1
  // would wrap round and rfind would start again from the end.
  for (size_t slash = p.rfind('/'); slash != std::string_view::npos && (slash > 0 || p.size() > 1);
       slash = slash ? p.rfind('/', slash - 1) : std::string_view::npos) {
    const CStr ancestor(slash ? p.substr(0, slash) : std::string_view("/"));
    BackupDirectoryConfig* d = FindExact(*job_, ancestor);
    if (!d) continue;
    CStr result = d->basePath.value;
    if (!result.EndsWith('/')) result += '/';
    result += CStr(p.substr(slash + 1));
    if (!result.EndsWith('/')) result += '/';
    return result;
  }
  CStr machine = machineName_();
  // The name comes from a callable held by the object, which need not keep to the limit that
  // MachineName's buffer sets.
  if (machine.Length() > kMaxMachineName) machine.Truncate(kMaxMachineName);
  CStr result = "/backups/" + machine;
  if (!path.StartsWith('/')) result += '/';
  result += path;
  // Drops the colon of a drive letter: "C:/Data" on machine "pc" becomes "/backups/pc/C/Data/"
  // once the trailing slash is added. Colons in the machine name go too.
  result.Replace(":", "");
  NormalizePath(result, kNormalizeAddTrailing, kPathStyleUnix);
  return result;
}
