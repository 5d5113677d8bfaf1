// The rules of the backup selection windows without any window: which picture a tree
// node shows, where a folder goes among its siblings, the backup options panel's
// choices and enabling, the think thread's pace, remote paths and wildcard lists, the
// group the dialog reopens, and the folder browser's path tests. Plain functions and
// small values; any thread (ThinkPacer says who calls what).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"
#include "net/services/FoundBucketInfo.h"

class KestrelStringArray;

namespace selection {

// ---- tree pictures -------------------------------------------------------------
// The tree's image list: five group pictures (types 1, 2, 3 and 5, 4, 6), then 11 folder
// icons by 9 check slots.
constexpr int kGroupImageCount = 5;
constexpr int kFolderIconCount = 11;
constexpr int kCheckSlotCount = 9;
constexpr int kTreeImageCount = kGroupImageCount + kFolderIconCount * kCheckSlotCount;

// The check slot of a folder check state: 1 to 7 their own, 8 and 9 share slot 8, any
// other value slot 0 (no box).
int CheckSlot(int checkState);
// The index of a state picture in the tree's image list.
int StateImageIndex(int folderType, int slot);
// The picture of a node by its type, check state and folder type.
int NodeImage(int type, int checkState, int folderType);

// ---- tree order ----------------------------------------------------------------
// Where a folder named name goes among siblings with these texts (in tree order), so that
// folders stay sorted without regard to case: after the last sibling that sorts before
// it, else first.
size_t SortedInsertPosition(const std::vector<std::string>& siblings, const std::string& name);
// Folders of type 7 with folder type 0 are inserted sorted; every other node is appended.
inline bool InsertsSorted(int type, int folderType) { return type == 7 && folderType == 0; }

// ---- backup options panel ------------------------------------------------------
// The include type of the panel: 4 when "Backup:" is not selected; else choice 0, 1,
// 2, 3 give 2, 0, 1, 3; 4 when nothing is chosen.
int IncludeTypeOfChoice(bool backup, int choice);
// The choice that shows an include type 0 to 3; -1 leaves the choice as it is.
int ChoiceOfIncludeType(int includeType);
constexpr int kChoiceOnlySelectedFiles = 3;

// The panel's controls after one of its events (or after it was set from the service).
struct OptionsPanelState {
  bool choiceEnabled = false;
  bool subdirsEnabled = false;
  bool subdirsValue = false;
  bool advancedEnabled = false;
  bool advancedShown = false;
};
OptionsPanelState ApplyOptionsRule(bool backup, int choice, bool subdirs, bool radioEvent);

// ---- the think thread's pace ---------------------------------------------------
// How long the think thread waits between two fetches: 1000 ms at first, 200 ms after
// each user action and after Init, and back to 1000 ms once more than four passes in a
// row found no new view event. UserAction and EventReplayed come from the user-interface
// thread, Pass and Interval from the think thread.
class ThinkPacer {
 public:
  static constexpr int kIdleMs = 1000;
  static constexpr int kBusyMs = 200;
  static constexpr int kQuietPassesBeforeIdle = 4;

  int Interval() const { return interval_.load(); }
  void UserAction();
  void EventReplayed() { events_.fetch_add(1); }
  // After each fetch.
  void Pass();

 private:
  std::atomic<int> interval_{kIdleMs};
  std::atomic<uint64_t> events_{0};
  uint64_t eventsAtLastPass_ = 0;  // think thread only
  int quietPasses_ = 0;            // think thread only
};

// ---- advanced options ----------------------------------------------------------
// A remote path typed by the user as the service wants it: '/' separators, doubled ones
// collapsed, a leading and a trailing '/'; empty becomes "/".
CStr NormalizeRemotePath(const std::string& typed);
// The non-empty lines of a wildcard field; for a service of platform 0 every '/' becomes
// '\' first.
std::unique_ptr<KestrelStringArray> ParseWildcards(const std::string& text, int servicePlatform);
// A list shown one entry per line.
std::string JoinLines(const KestrelStringArray& list);

// ---- the group the dialog reopens ----------------------------------------------
// The stored value: 1 for an open type-4 group, else 2 for type 2, else 3 for type 3,
// else 0.
int ExpandedNodeSetting(bool type4Open, bool type2Open, bool type3Open);
// The group type a stored value names: 1 type 4, 2 type 2, 3 type 3, else type 1.
int GroupTypeOfSetting(int setting);

// ---- online-disk folder browser ------------------------------------------------
// The version archive folder, never shown.
bool IsVersionArchiveFolder(const char* path);
// The text after a path's last '/'.
std::string LeafOf(const std::string& path);
// True when the wanted path lies below (or is) child: child is a prefix of it that ends
// at a '/' or at its end.
bool PathLeadsTo(const std::string& child, const std::string& wanted);
// Sorts the disks by their listed names in ascending byte order, equal names keeping
// their order.
void SortBucketsByName(FoundBucketList& list);

}  // namespace selection
