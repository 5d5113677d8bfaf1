/*
 * Translates between a disk's stored archive settings and the values that the previous-versions
 * controls show, and keeps the lists edited by the exclusion dialogs. Load and Store are a pair: a
 * stored number of 0 or less means an unchecked limit, and an unchecked limit is written back as
 * such a number. The list functions turn a KestrelStringArray into editable text or entries and
 * append the outcome to an array again.
 */
#include "monitor/configure/PreviousVersionsRules.h"

#include <strings.h>

#include "config/BucketConfig.h"

void PreviousVersionsView::Load(const BucketConfig& bucket) {
  const ConfigArchiveSettings& a = bucket.archiveConfig;
  const ConfigArchiveCleanup& c = bucket.archiveCleanupConfig;
  // Every flag value other than 1 shows as "All files", and Store then writes it as 3.
  keepFor = bucket.archiveFlag.value == 1 ? 1 : 0;
  keepChanged = a.archiveUpdated.value;
  keepDeleted = a.archiveDeleted.value;
  excludeTypes = a.enableExcludeTypes.value;
  excludeFolders = a.enableExcludeFolders.value;
  sizeLimit = a.maxArchiveSize.value > 0;
  // Assigned only when the limit is in use, so the caller's number survives otherwise; the three
  // numbers below follow the same pattern.
  if (sizeLimit) sizeMB = a.maxArchiveSize.value;
  removeAfter = c.archiveDuration.value > 0;
  if (removeAfter) days = c.archiveDuration.value;
  keepAtLeast = c.minArchiveCount.value > 0;
  if (keepAtLeast) atLeast = c.minArchiveCount.value;
  keepAtMost = a.maxArchiveCount.value > 0;
  if (keepAtMost) atMost = a.maxArchiveCount.value;
}

void PreviousVersionsView::Store(BucketConfig& bucket) const {
  ConfigArchiveSettings& a = bucket.archiveConfig;
  ConfigArchiveCleanup& c = bucket.archiveCleanupConfig;
  bucket.archiveFlag.Set(keepFor == 0 ? 3 : 1);
  a.archiveUpdated.Set(keepChanged);
  a.archiveDeleted.Set(keepDeleted);
  a.maxArchiveSize.Set(sizeLimit ? sizeMB : 0);
  a.enableExcludeTypes.Set(excludeTypes);
  a.enableExcludeFolders.Set(excludeFolders);
  // This limit is switched off with -1 where the others use 0. Load tests for > 0, so both read
  // back as unchecked.
  c.archiveDuration.Set(removeAfter ? days : -1);
  c.minArchiveCount.Set(keepAtLeast ? atLeast : 0);
  a.maxArchiveCount.Set(keepAtMost ? atMost : 0);
}

// Appends to types without emptying it. For " *.tmp \r\n\n*.bak" it adds "*.tmp" and "*.bak":
// trimming removes the carriage return, and the blank line has no first character to keep.
void ParseExcludedTypes(const std::string& text, KestrelStringArray& types) {
  constexpr char kBlank[] = "\n\r\t ";
  size_t start = 0;
  // start may equal the size, after a final line feed or for an empty text. That pass sees an
  // empty line, adds nothing and moves start past the end, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t first = line.find_first_not_of(kBlank);
    if (first != std::string::npos)
      types.Add(CStr(line.substr(first, line.find_last_not_of(kBlank) - first + 1).c_str()));
    start = end + 1;
  }
}

std::string FormatExcludedTypes(const KestrelStringArray& types) {
  std::string text;
  for (int i = 0; i < types.Count(); i++) {
    text += types.Get(i).c_str();
    text += '\n';
  }
  return text;
}

void ExcludedFolderList::Load(const KestrelStringArray& folders) {
  entries_.clear();
  for (int i = 0; i < folders.Count(); i++) {
    const std::string path = folders.Get(i).c_str();
    // Contains looks at the entries added so far, so of two spellings such as "/Tmp" and "/tmp"
    // the first stays. Each entry starts as not missing until SetMissing marks it.
    if (!path.empty() && !Contains(path)) entries_.push_back({path, false});
  }
}

int ExcludedFolderList::Find(const std::string& path) const {
  for (size_t i = 0; i < entries_.size(); i++)
    if (strcasecmp(entries_[i].path.c_str(), path.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

bool ExcludedFolderList::Toggle(const std::string& path) {
  const int index = Find(path);
  if (index >= 0) {
    RemoveAt(index);
    return false;
  }
  entries_.push_back({path, false});
  return true;
}

void ExcludedFolderList::RemoveAt(int index) {
  // An index out of range, such as the -1 from Find, is ignored. Later entries move down by one,
  // so indexes taken earlier no longer fit.
  if (index >= 0 && index < static_cast<int>(entries_.size())) entries_.erase(entries_.begin() + index);
}

void ExcludedFolderList::SetMissing(int index, bool missing) {
  if (index >= 0 && index < static_cast<int>(entries_.size())) entries_[index].missing = missing;
}

std::string ExcludedFolderList::DisplayText(int index) const {
  // Unlike RemoveAt and SetMissing, at() throws std::out_of_range for a bad index.
  const Entry& e = entries_.at(index);
  return e.missing ? e.path + " (not found)" : e.path;
}

void ExcludedFolderList::Store(KestrelStringArray& folders) const {
  // Stores the bare path, never DisplayText, so the "(not found)" mark stays out of the settings.
  for (const Entry& e : entries_) folders.Add(CStr(e.path.c_str()));
}
