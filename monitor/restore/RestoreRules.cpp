/*
 * Holds the computations behind the restore windows as functions of their arguments, with no
 * window access, so that the dialogs only show the results. Paths on the online disk use "/" and
 * are turned into the service platform's separator as a last step. An added folder is expanded by
 * AddFolderFiles, which calls back for listings and progress and relies on PathBelowFolder for
 * each destination. CopyRestoreList then duplicates the finished list for sending.
 */
#include "monitor/restore/RestoreRules.h"

#include <strings.h>

#include <ctime>
#include <deque>
#include <set>

#include "backup/engine/RestoreFileList.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/ArchiveNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelNumbers.h"
#include "monitor/ui/DateTexts.h"
#include "monitor/ui/SizeTexts.h"

namespace {

// Compares characters only and knows nothing of path components: "/data10" begins with "/data1".
// Callers that need a component boundary add the "/" themselves.
bool BeginsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void ReplaceSlashes(std::string& text, char separator) {
  if (separator == '/') return;
  for (char& c : text)
    if (c == '/') c = separator;
}

template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Results are reduced to -1, 0 or 1, so CompareFileRows can negate them without overflow. An
// unknown column compares equal, which leaves the decision to the other sort column.
int CompareColumn(const RestoreFileListData& a, const RestoreFileListData& b, int column) {
  switch (column) {
    case 0: {
      const int c = strcasecmp(a.name.c_str(), b.name.c_str());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 1:
      return Sign(a.size, b.size);
    case 2:
      return Sign(a.time, b.time);
    case 3:
      return Sign(a.archiveTime, b.archiveTime);
    default:
      return 0;
  }
}

}  // namespace

std::string ChooserPath(const std::vector<std::string>& components, int platform) {
  std::string path = "/";
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) path += '/';
    path += components[i];
  }
  // For "C:" and "Users" the path so far is "/C:/Users", which becomes "C:\Users" here. Without
  // components the result is "" on platform 0 and "/" elsewhere.
  if (platform == 0) {
    path.erase(0, 1);
    ReplaceSlashes(path, '\\');
  }
  return path;
}

bool IsValidNewFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string::npos;
}

std::string WithoutTrailingSeparator(std::string path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

std::string LastComponent(const std::string& path) {
  const size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string AsOfClock::HourText(int hour24, bool twelveHour) {
  char text[16];
  if (!twelveHour) {
    std::snprintf(text, sizeof text, "%02d", hour24);
  } else {
    // Midnight and noon both show as 12: hour 0 gives "12", 12 gives "12" and 13 gives "1".
    const int shown = hour24 == 0 ? 12 : (hour24 > 12 ? hour24 - 12 : hour24);
    std::snprintf(text, sizeof text, "%d", shown);
  }
  return text;
}

std::string AsOfClock::MinuteText(int minute) {
  char text[16];
  // Minute 59 gives 59 - 4, so "55"; rounding down never reaches the next hour.
  std::snprintf(text, sizeof text, "%02d", minute - minute % 5);
  return text;
}

// Reverses the 12-hour display: 12 AM is 0, 12 PM stays 12 and 3 PM is 15. A text other than "AM"
// counts as PM.
int HourOfDay(int shownHour, const char* amPm) {
  if (!amPm) return shownHour;
  const bool am = std::string(amPm) == "AM";
  if (!am && shownHour != 12) return shownHour + 12;
  if (am && shownHour == 12) return 0;
  return shownHour;
}

int64_t LocalAsOfTime(int year, int month0, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // A negative value makes mktime work out whether daylight saving time applies on that date; 0
  // would shift summer times by the saving where it is in force.
  tm.tm_isdst = -1;
  const int64_t t = static_cast<int64_t>(std::mktime(&tm));
  // A failed mktime returns -1 and is caught by the same test as a time before 1970.
  if (t < 0 || t > 2147483646) return -1;
  return t;
}

std::string OriginalFolder(const OriginalFolderQuery& query, const std::string& path, bool remote) {
  const std::string& archive = query.archivePath;
  std::string relative;
  // Mode 2 cuts the archive prefix off by length alone, so its paths have to lie in the archive.
  // Mode 1 can mix current and archived paths and therefore checks the prefix first. Either way
  // "/~VersionArchive/docs" becomes "/docs".
  if (query.sourceMode == 2) {
    relative = path.size() > archive.size() ? path.substr(archive.size()) : std::string();
  } else if (query.sourceMode == 1 && BeginsWith(path, archive)) {
    relative = path.substr(archive.size());
  } else {
    relative = path;
  }
  if (query.sourceMode != 0 && remote) return relative + "/";

  const char separator = RestoreSeparator(query.platform);
  // The job folder whose online folder holds the path; the longest wins.
  const BackupDirectoryConfig* best = nullptr;
  std::string bestBase;
  if (query.bucket) {
    for (const BackupJobConfig* job : query.bucket->backupJobs) {
      for (const BackupDirectoryConfig* folder : job->backupDirectories) {
        std::string base = folder->basePath.value.c_str();
        // Dropping the final slash lets one base match both the folder itself and what lies below
        // it. The base "/" becomes "" and so holds every path that starts with "/".
        if (!base.empty() && base.back() == '/') base.pop_back();
        const bool holds = relative == base || BeginsWith(relative, base + "/");
        // The comparison is strict, so of two equally long bases the first one found stays.
        if (holds && (!best || base.size() > bestBase.size())) {
          best = folder;
          bestBase = base;
        }
      }
    }
  }
  if (best) {
    std::string result = best->directoryName.value.c_str();
    // The rest is empty for the base folder itself and otherwise starts with "/", because the base
    // has no final slash. With base "/data1", local folder "C:\Data\" and path "/data1/x", the
    // rest is "/x"; the folder's own separator is dropped and the result is "C:\Data\x".
    const std::string rest = relative.size() > bestBase.size() ? relative.substr(bestBase.size()) : std::string();
    if (!rest.empty() && rest[0] == '/') {
      if (!result.empty() && result.back() == separator) result.pop_back();
    } else {
      result += separator;
    }
    result += rest;
    ReplaceSlashes(result, separator);
    return result;
  }

  static const std::string kBackups = "/backups/";
  if (BeginsWith(relative, kBackups)) {
    // Finds the slash that ends the computer's name. For "/backups/PC/C/docs/a" the part below is
    // "C/docs/a", which gives "C:\docs\a" on platform 0; a single letter "C" gives "C:\". On
    // platform 0 a part that does not start with a drive letter falls through to "".
    const size_t slash = relative.find('/', kBackups.size());
    if (slash == std::string::npos) return std::string();
    const std::string below = relative.substr(slash + 1);
    if (query.platform != 0) return below.empty() || below[0] != '/' ? "/" + below : below;
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (below.size() == 1 && isLetter(below[0])) return below + ":\\";
    if (below.size() > 2 && isLetter(below[0]) && below[1] == '/') {
      std::string rest = below.substr(2);
      ReplaceSlashes(rest, '\\');
      return below.substr(0, 1) + ":\\" + rest;
    }
  }
  return std::string();
}

namespace {

// True when path lies inside folder (either separator).
bool Inside(const std::string& folder, const std::string& path) {
  // The path has to be longer than the folder, so a folder is not inside itself. Unless the folder
  // ends in a separator, the next character must be one: "/a" holds "/a/b" but not "/ab".
  if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  const char last = folder.back();
  const char next = path[folder.size()];
  return last == '/' || last == '\\' || next == '/' || next == '\\';
}

}  // namespace

// Compares each row with every folder row. With folder "/a" of 10 files, file "/a/b" and "/a" a
// second time, only the first row counts and the total is 10 files. Of identical folder rows the
// earliest is kept, so the result never loses both.
RestoreTotals CountRestoreTotals(const std::vector<RestoreRowTotals>& rows) {
  RestoreTotals totals;
  for (size_t i = 0; i < rows.size(); i++) {
    bool counted = false;
    for (size_t j = 0; j < rows.size() && !counted; j++) {
      if (i == j || !rows[j].isFolder) continue;
      // Inside another folder row, or the same folder twice (the later copy).
      counted =
          Inside(rows[j].source, rows[i].source) || (rows[i].isFolder && j < i && rows[j].source == rows[i].source);
    }
    if (counted) continue;
    totals.files += rows[i].fileCount;
    totals.size += rows[i].size;
  }
  return totals;
}

std::string OriginalFolderLabel(const char* name, const std::string& folder) {
  return folder.empty() ? std::string(name) : std::string(name) + ": " + folder;
}

std::string TotalsText(int totalFiles, int entryCount, int64_t totalSize) {
  std::string text = "Total files to restore: " + std::to_string(totalFiles);
  // The size depends on entries, not files, so a list with just an empty folder still shows one.
  if (entryCount > 0) text += std::string(" (") + SizeText(totalSize) + ")";
  return text;
}

int CompareFileRows(const RestoreFileListData* a, const RestoreFileListData* b, int primary, int secondary,
                    bool ascending) {
  if (!a || !b) return 0;
  int c = CompareColumn(*a, *b, primary);
  if (c == 0) c = CompareColumn(*a, *b, secondary);
  // The direction turns the combined result, so ties settled by the secondary column are reversed
  // as well.
  return ascending ? c : -c;
}

void FileSortState::Click(int column) {
  // The direction must be settled while primary still names the old column, and the old primary
  // saved before it is overwritten.
  ascending = column == primary ? !ascending : true;
  secondary = primary;
  primary = column;
}

RestoreFileListData MakeFileRow(const std::string& remotePath, int64_t size, int64_t modifiedTime, int64_t btime,
                                int hasResourceFork) {
  RestoreFileListData row;
  const size_t slash = remotePath.rfind('/');
  row.name = slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
  bool appleDouble = false;
  int64_t archiveTime = 0;
  const bool archived = ParseArchiveFileName(row.name.c_str(), appleDouble, archiveTime);
  if (archived) {
    // An archived name carries its prefix up to the first "-". Only the shown name loses it;
    // remotePath keeps the full name, which is what identifies the version on the disk.
    const size_t dash = row.name.find('-');
    row.name = dash == std::string::npos ? std::string() : row.name.substr(dash + 1);
    row.archiveTime = archiveTime;
    row.time = btime;
  } else {
    row.time = modifiedTime;
  }
  row.remotePath = remotePath;
  row.size = size;
  row.hasResourceFork = hasResourceFork;
  return row;
}

std::vector<std::string> VaultLabels(const std::vector<BackupVaultInfo>& vaults) {
  std::set<std::string> names;
  bool shared = false;
  // The insert runs for every vault, since |= does not short-circuit, and its second member is
  // false for a name seen before.
  for (const BackupVaultInfo& v : vaults) shared |= !names.insert(v.computerName.c_str()).second;
  std::vector<std::string> labels;
  for (const BackupVaultInfo& v : vaults) {
    std::string label = v.computerName.c_str();
    if (shared) label.append(1, ' ').append(CreatedText(v.timeStamp));
    labels.push_back(label);
  }
  return labels;
}

int PreferredVaultIndex(const std::vector<BackupVaultInfo>& vaults, const std::string& preferredGUID) {
  int index = 0;
  for (size_t i = 0; i < vaults.size(); ++i)
    if (preferredGUID == vaults[i].backupGUID.c_str()) index = static_cast<int>(i);
  return index;
}

// Stricter than PollOpenStep about success: only 100 is ready at once, and any value other than
// 100 and -1 starts the polling.
VaultOpenStep FirstOpenStep(int state) {
  if (state == 100) return VaultOpenStep::kReady;
  if (state == -1) return VaultOpenStep::kFailed;
  return VaultOpenStep::kWait;
}

VaultOpenStep PollOpenStep(int state) {
  // The cast turns negative states into large numbers, so one test covers 0 to 99 and -1 goes on
  // to the failure test below.
  if (static_cast<unsigned>(state) <= 99u) return VaultOpenStep::kWait;
  if (state == -1) return VaultOpenStep::kFailed;
  return VaultOpenStep::kReady;
}

std::string PathBelowFolder(const std::string& entryPath, const std::string& folder, const std::string& archivePath) {
  const bool entryArchived = BeginsWith(entryPath, archivePath);
  const bool folderArchived = BeginsWith(folder, archivePath);
  // Entry and folder may differ in whether they carry the archive prefix, so the length to skip is
  // adjusted. Entry "/~VersionArchive/docs/a/x" under folder "/docs" skips 16 + 5 characters and
  // leaves "/a/x"; entry "/docs/a" under "/~VersionArchive/docs" skips 21 - 16 = 5 and leaves
  // "/a".
  size_t skip = folder.size();
  if (entryArchived && !folderArchived) skip = archivePath.size() + folder.size();
  if (!entryArchived && folderArchived) skip = folder.size() - archivePath.size();
  std::string below = skip < entryPath.size() ? entryPath.substr(skip) : std::string();
  if (entryArchived) {
    const size_t slash = below.rfind('/');
    const std::string leaf = slash == std::string::npos ? below : below.substr(slash + 1);
    CStr name;
    // Only the last component is replaced; the folders before it stay as they are.
    if (GetArchivedFileName(leaf.c_str(), name)) below = below.substr(0, below.size() - leaf.size()) + name.c_str();
  }
  return below;
}

// Walks breadth first through a queue of listings, without recursion. The counters are added to,
// not reset, so the progress steps follow the caller's running count. An exception from listing
// passes through and leaves the entries added so far in the list.
bool AddFolderFiles(const FolderWalk& walk, RestoreFileList& list, int& fileCount, int64_t& totalSize) {
  // The root becomes "" and the destination loses its final separator, so the part below supplies
  // exactly one. Destination "/tmp/" and file "/docs/a/x" of folder "/docs" give "/tmp/a/x".
  const std::string listed = walk.folder == "/" ? std::string() : walk.folder;
  std::string destination = walk.destination;
  if (!destination.empty() && destination.back() == walk.separator) destination.pop_back();
  // The archive holds every old version; it belongs to a walk only when the walk starts in it.
  const std::string archiveFolder = WithoutTrailingSeparator(walk.archivePath);
  // The empty case needs its own test because every text begins with "".
  const bool walkInArchive = BeginsWith(listed, archiveFolder) && !archiveFolder.empty();

  // The answer is not used here; a cancel takes effect at the next multiple of 50 files.
  walk.pulse("Getting directory list...");
  std::deque<std::unique_ptr<DirectoryList>> queue;
  queue.push_back(walk.listing(listed));
  while (!queue.empty()) {
    std::unique_ptr<DirectoryList> listing = std::move(queue.front());
    queue.pop_front();
    // A null listing is treated like an empty folder.
    if (!listing) continue;
    for (DirectoryEntry* entry = listing->First(); entry; entry = DirectoryList::Next(entry)) {
      const std::string path = entry->path ? entry->path : "";
      if (entry->isDirectory) {
        if (!walkInArchive && path == archiveFolder) continue;
        queue.push_back(walk.listing(path));
        continue;
      }
      std::string below = PathBelowFolder(path, listed, walk.archivePath);
      ReplaceSlashes(below, walk.separator);
      const std::string localPath = destination + below;
      list.AddFile(path.c_str(), localPath.c_str(), false, entry->hasAppleDouble, entry->GetMTime(entry->modifiedTime),
                   walk.localRestore, entry->fileSize, nullptr, 0, walk.key);
      totalSize += entry->fileSize;
      ++fileCount;
      if (fileCount % 50 == 0) {
        const std::string text = std::to_string(fileCount) + " files: " + path.substr(0, 40) + "...";
        if (!walk.pulse(text)) {
          // The row key finds exactly this walk's entries as long as no other row uses it. The two
          // counters are not set back, so they must not be used after a false answer.
          list.RemoveByRowTag(walk.key);
          return false;
        }
      }
    }
  }
  return true;
}

int OptionsFromTicks(int options, bool onlyMissing, bool restoreOwner) {
  // Both bits are cleared first so that a changed tick can also remove one. Options 9 with both
  // boxes ticked become 8, then 12; the 8 is kept.
  options &= ~(kRestoreOptionOnlyMissing | kRestoreOptionNoSecurity);
  if (onlyMissing) options |= kRestoreOptionOnlyMissing;
  if (!restoreOwner) options |= kRestoreOptionNoSecurity;
  return options;
}

// Copies field by field, so a field added to the list or its entries must be added here too or it
// will not reach the service.
std::unique_ptr<RestoreFileList> CopyRestoreList(const RestoreFileList& list) {
  auto copy = std::make_unique<RestoreFileList>();
  copy->defaultOwner = list.defaultOwner;
  copy->restoreOptions = list.restoreOptions;
  for (const RestoreFileInfo* e = list.First(); e; e = RestoreFileList::Next(e))
    copy->AppendEntry(e->remoteFolder, e->remoteFileName, e->localFolder, e->localFileName, e->isDir,
                      e->hasResourceFork, e->lastModified, e->isLocalRestore, e->fileSize, e->syncJob, e->conflictCopy,
                      e->rowTag);
  return copy;
}
