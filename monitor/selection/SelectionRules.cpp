/*
 * Turns tree, option-panel, path and list inputs into plain values that a window can show or
 * store. Several functions work in pairs: CheckSlot feeds StateImageIndex inside NodeImage,
 * IncludeTypeOfChoice and ChoiceOfIncludeType undo each other for values 0 to 3, and
 * ExpandedNodeSetting writes the number GroupTypeOfSetting reads back. Only ThinkPacer keeps state
 * between calls.
 */
#include "monitor/selection/SelectionRules.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/KestrelArray.h"
#include "foundation/text/KestrelPathText.h"

namespace selection {

int CheckSlot(int checkState) {
  if (checkState >= 1 && checkState <= 7) return checkState;
  if (checkState == 8 || checkState == 9) return 8;
  return 0;
}

// Folder type 2 with slot 8 gives 5 + 2 * 9 + 8 = 31; the last picture is 5 + 10 * 9 + 8 = 103. An
// unknown folder type falls back to 0, but slot is not checked, so pass a result of CheckSlot.
int StateImageIndex(int folderType, int slot) {
  if (folderType < 0 || folderType >= kFolderIconCount) folderType = 0;
  return kGroupImageCount + folderType * kCheckSlotCount + slot;
}

int NodeImage(int type, int checkState, int folderType) {
  switch (type) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
    case 5:
      return 2;
    case 4:
      return 3;
    case 6:
      return 4;
    case 7:
      return StateImageIndex(folderType, CheckSlot(checkState));
    default:
      return StateImageIndex(0, 0);
  }
}

size_t SortedInsertPosition(const std::vector<std::string>& siblings, const std::string& name) {
  // The scan runs from the end, so an equal name goes before its twin: "docs" among {"Alpha",
  // "Docs"} gives 1.
  for (size_t i = siblings.size(); i > 0; i--)
    if (strcasecmp(siblings[i - 1].c_str(), name.c_str()) < 0) return i;
  return 0;
}

int IncludeTypeOfChoice(bool backup, int choice) {
  if (!backup) return 4;
  static constexpr int kTypes[] = {2, 0, 1, 3};
  return choice >= 0 && choice < 4 ? kTypes[choice] : 4;
}

int ChoiceOfIncludeType(int includeType) {
  static constexpr int kChoices[] = {1, 2, 0, 3};
  return includeType >= 0 && includeType < 4 ? kChoices[includeType] : -1;
}

OptionsPanelState ApplyOptionsRule(bool backup, int choice, bool subdirs, bool radioEvent) {
  OptionsPanelState s;
  s.choiceEnabled = backup;
  s.advancedEnabled = backup;
  s.subdirsValue = subdirs;
  // A radio event overrides the passed value: choice 0 ticks the subfolders, while choice 3 or no
  // backup clears them.
  if (radioEvent) s.subdirsValue = backup && choice != kChoiceOnlySelectedFiles;
  s.subdirsEnabled = backup;
  if (backup && choice == kChoiceOnlySelectedFiles) {
    s.subdirsValue = false;
    s.subdirsEnabled = false;
  }
  s.advancedShown = backup;
  return s;
}

void ThinkPacer::UserAction() { interval_.store(kBusyMs); }

void ThinkPacer::Pass() {
  // Read once, so an event that arrives during this pass still differs from the stored count at
  // the next one.
  const uint64_t seen = events_.load();
  if (seen != eventsAtLastPass_) {
    eventsAtLastPass_ = seen;
    quietPasses_ = 0;
    return;
  }
  if (interval_.load() == kIdleMs) return;
  // The count rises before the test, so the fifth quiet pass in a row, not the fourth, restores
  // the idle wait.
  if (++quietPasses_ > kQuietPassesBeforeIdle) {
    quietPasses_ = 0;
    interval_.store(kIdleMs);
  }
}

CStr NormalizeRemotePath(const std::string& typed) {
  CStr path(typed.c_str());
  NormalizePath(path, kNormalizeAddTrailing, kPathStyleUnix);
  if (path.IsEmpty()) path = "/";
  return path;
}

std::unique_ptr<KestrelStringArray> ParseWildcards(const std::string& text, int servicePlatform) {
  std::string t = text;
  if (servicePlatform == 0) std::replace(t.begin(), t.end(), '/', '\\');
  auto list = std::make_unique<KestrelStringArray>();
  size_t start = 0;
  // start may equal the size after a final line break; substr then gives an empty line, which is
  // dropped. The gap inside "\r\n" is dropped the same way.
  while (start <= t.size()) {
    const size_t end = t.find_first_of("\r\n", start);
    const std::string line = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) list->Add(line.c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return list;
}

std::string JoinLines(const KestrelStringArray& list) {
  std::string out;
  for (int i = 0; i < list.Count(); i++) {
    if (i) out += '\n';
    out += list.Get(i).c_str();
  }
  return out;
}

int ExpandedNodeSetting(bool type4Open, bool type2Open, bool type3Open) {
  if (type4Open) return 1;
  if (type2Open) return 2;
  if (type3Open) return 3;
  return 0;
}

int GroupTypeOfSetting(int setting) {
  switch (setting) {
    case 1:
      return 4;
    case 2:
      return 2;
    case 3:
      return 3;
    default:
      return 1;
  }
}

bool IsVersionArchiveFolder(const char* path) {
  return path && path[0] == '/' && path[1] == '~' && std::strcmp(path, "/~VersionArchive") == 0;
}

std::string LeafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a" leads to "/a" and "/a/b" but not to "/ab", because the character after the prefix must be a
// '/'.
bool PathLeadsTo(const std::string& child, const std::string& wanted) {
  if (wanted.compare(0, child.size(), child) != 0) return false;
  return wanted.size() == child.size() || wanted[child.size()] == '/' || (!child.empty() && child.back() == '/');
}

void SortBucketsByName(FoundBucketList& list) {
  // The list is emptied before it is refilled, so each disk is linked into it only once.
  std::vector<FoundBucketInfo*> disks;
  while (FoundBucketInfo* d = list.PopFirst()) disks.push_back(d);
  std::stable_sort(disks.begin(), disks.end(), [](const FoundBucketInfo* a, const FoundBucketInfo* b) {
    return std::strcmp(a->displayName.c_str(), b->displayName.c_str()) < 0;
  });
  for (FoundBucketInfo* d : disks) list.AddTail(d);
}

}  // namespace selection
