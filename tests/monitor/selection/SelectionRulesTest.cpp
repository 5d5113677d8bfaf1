// The selection windows' rules without a display: tree pictures and order, the backup
// options panel, the think thread's pace, remote paths and wildcards, the reopened
// group, the browser's path tests and disk order, and the rows of the two lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/KestrelArray.h"
#include "foundation/text/KestrelFileTypes.h"
#include "monitor/selection/SelectionLists.h"
#include "monitor/selection/SelectionRules.h"

namespace {

using namespace selection;

// Reads the rows through At, so the result is in their current order and one comparison checks
// both the contents and the sorting.
std::vector<std::string> Names(const FileTypeRows& rows) {
  std::vector<std::string> names;
  for (size_t i = 0; i < rows.Count(); i++) names.push_back(rows.At(i)->name);
  return names;
}

// Types 1 to 6 map to a fixed picture and ignore the rest: {5, 7, 4} still gives 2. Type 7 takes
// its picture from folder type and check state, passed to StateImageIndex in that order, the
// reverse of the table's columns. Check state 9 draws as 8, while 12 draws as 0. The unknown type
// 0 falls back to StateImageIndex(0, 0) whatever its other values.
TEST(SelectionRules, NodePictures) {
  struct Case {
    int type, checkState, folderType, image;
  } cases[] = {
      {1, 3, 0, 0},
      {2, 0, 0, 1},
      {3, 0, 0, 2},
      {5, 7, 4, 2},
      {4, 0, 0, 3},
      {6, 0, 0, 4},
      {7, 0, 0, StateImageIndex(0, 0)},
      {7, 3, 4, StateImageIndex(4, 3)},
      {7, 8, 6, StateImageIndex(6, 8)},
      {7, 9, 6, StateImageIndex(6, 8)},
      {7, 12, 9, StateImageIndex(9, 0)},
      {0, 3, 9, StateImageIndex(0, 0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NodeImage(c.type, c.checkState, c.folderType), c.image)
        << c.type << " " << c.checkState << " " << c.folderType;
  // This pair has to land on the last picture, so the index calculation and kTreeImageCount must
  // change together.
  EXPECT_EQ(StateImageIndex(10, 8), kTreeImageCount - 1);
}

// "cherry" goes in at 0, "apple" at 0 before it, and "Banana" at 1 between them. A plain byte
// comparison would put "Banana" first, because capitals sort before small letters.
TEST(SelectionRules, FoldersGoInSortedWithoutRegardToCase) {
  std::vector<std::string> children;
  for (const char* name : {"cherry", "apple", "Banana"})
    children.insert(children.begin() + long(SortedInsertPosition(children, name)), name);
  EXPECT_EQ(children, (std::vector<std::string>{"apple", "Banana", "cherry"}));
  // An equal name goes before its equal.
  EXPECT_EQ(SortedInsertPosition(children, "BANANA"), 1u);
  // Sorting needs both type 7 and a second argument of 0; changing either one turns it off.
  EXPECT_TRUE(InsertsSorted(7, 0));
  EXPECT_FALSE(InsertsSorted(7, 4));
  EXPECT_FALSE(InsertsSorted(4, 0));
}

TEST(SelectionRules, IncludeTypeAndChoice) {
  struct Case {
    bool backup;
    int choice, includeType;
  } cases[] = {{false, 0, 4}, {true, 0, 2}, {true, 1, 0}, {true, 2, 1}, {true, 3, 3}, {true, -1, 4}};
  // Choice numbers and include types run in different orders: choices 0, 1, 2, 3 give types 2, 0,
  // 1, 3. Type 4 results from backup being off or from no choice (-1). It has no choice to return
  // to, so the round trip is checked only below 4.
  for (const Case& c : cases) {
    EXPECT_EQ(IncludeTypeOfChoice(c.backup, c.choice), c.includeType) << c.choice;
    if (c.backup && c.includeType < 4) {
      EXPECT_EQ(ChoiceOfIncludeType(c.includeType), c.choice);
    }
  }
  EXPECT_EQ(ChoiceOfIncludeType(4), -1);
}

TEST(SelectionRules, OptionsPanelEnabling) {
  struct Case {
    const char* what;
    bool backup;
    int choice;
    bool subdirs, radio;
    bool choiceOn, subdirsOn, subdirsValue, advancedShown;
  } cases[] = {
      {"only the selected files clears and disables sub-folders", true, 3, true, false, true, false, false, true},
      {"another choice enables it without setting it", true, 0, false, false, true, true, false, true},
      {"do not backup disables all and hides advanced", false, 0, true, true, false, false, false, false},
      {"back to Backup: sets sub-folders", true, 1, false, true, true, true, true, true},
      {"back to Backup: with only selected files leaves it clear", true, 3, false, true, true, false, false, true},
  };
  // The first four values of a row are inputs and the rest are expected results. With radio true,
  // sub-folders turns on even though it came in false, unless choice 3 is set, which clears it in
  // both of its rows. With radio false, the incoming value stays as it was for choice 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OptionsPanelState s = ApplyOptionsRule(c.backup, c.choice, c.subdirs, c.radio);
    EXPECT_EQ(s.choiceEnabled, c.choiceOn);
    EXPECT_EQ(s.subdirsEnabled, c.subdirsOn);
    EXPECT_EQ(s.subdirsValue, c.subdirsValue);
    EXPECT_EQ(s.advancedShown, c.advancedShown);
    // Not a column of the table, because it equals the backup input in each case.
    EXPECT_EQ(s.advancedEnabled, c.backup);
  }
}

TEST(SelectionRules, ThinkIntervalReturnsToIdleAfterQuietPasses) {
  ThinkPacer pacer;
  EXPECT_EQ(pacer.Interval(), ThinkPacer::kIdleMs);
  pacer.UserAction();
  EXPECT_EQ(pacer.Interval(), ThinkPacer::kBusyMs);
  // Passes that bring events keep the short pace.
  for (int i = 0; i < 10; i++) {
    // The event is reported before the pass, so that pass does not count as quiet.
    pacer.EventReplayed();
    pacer.Pass();
  }
  EXPECT_EQ(pacer.Interval(), ThinkPacer::kBusyMs);
  // The limit is inclusive: exactly kQuietPassesBeforeIdle quiet passes still leave the short
  // interval, and the next one switches to idle.
  for (int i = 0; i < ThinkPacer::kQuietPassesBeforeIdle; i++) pacer.Pass();
  EXPECT_EQ(pacer.Interval(), ThinkPacer::kBusyMs);
  pacer.Pass();
  EXPECT_EQ(pacer.Interval(), ThinkPacer::kIdleMs);
  // A user action shortens it again, and an event restarts the count.
  pacer.UserAction();
  for (int i = 0; i < ThinkPacer::kQuietPassesBeforeIdle; i++) pacer.Pass();
  pacer.EventReplayed();
  pacer.Pass();
  // Two full runs of quiet passes have now gone by since the user action. The interval is still
  // short only because the event between them set the count back.
  for (int i = 0; i < ThinkPacer::kQuietPassesBeforeIdle; i++) pacer.Pass();
  EXPECT_EQ(pacer.Interval(), ThinkPacer::kBusyMs);
}

TEST(SelectionRules, RemotePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"backups\\photos", "/backups/photos/"}, {"//a//b", "/a/b/"}, {"", "/"}, {"/", "/"}, {"x/", "/x/"}};
  // Backslashes become slashes, repeated slashes collapse into one, and a slash is put at both
  // ends. Empty text and "/" both give the root, "/".
  for (const auto& [typed, sent] : cases) EXPECT_EQ(std::string(NormalizeRemotePath(typed).c_str()), sent) << typed;
}

TEST(SelectionRules, WildcardLines) {
  const auto lines = [](const std::string& text, int platform) {
    std::vector<std::string> out;
    auto list = ParseWildcards(text, platform);
    for (int i = 0; i < list->Count(); i++) out.push_back(list->Get(i).c_str());
    return out;
  };
  // Blank lines are dropped and the carriage return is stripped, even from the last line, which
  // has no line feed after it.
  EXPECT_EQ(lines("*.tmp\r\n\r\n\nTemp/*\r", 2), (std::vector<std::string>{"*.tmp", "Temp/*"}));
  // Platform 0 turns the slash into a backslash, while platform 2 above keeps it.
  EXPECT_EQ(lines("Temp/*", 0), (std::vector<std::string>{"Temp\\*"}));
  EXPECT_TRUE(lines("", 2).empty());
  KestrelStringArray list;
  list.Add("a");
  list.Add("b");
  // The separator goes between entries only, with none after the last.
  EXPECT_EQ(JoinLines(list), "a\nb");
}

// The flags are tested in order and the first true one decides, so three true flags give 1 and
// none gives 0. In the other direction, 0 and the unknown setting 7 both fall back to group type
// 1.
TEST(SelectionRules, ReopenedGroup) {
  EXPECT_EQ(ExpandedNodeSetting(true, true, true), 1);
  EXPECT_EQ(ExpandedNodeSetting(false, true, true), 2);
  EXPECT_EQ(ExpandedNodeSetting(false, false, true), 3);
  EXPECT_EQ(ExpandedNodeSetting(false, false, false), 0);
  const std::pair<int, int> groups[] = {{1, 4}, {2, 2}, {3, 3}, {0, 1}, {7, 1}};
  for (const auto& [setting, type] : groups) EXPECT_EQ(GroupTypeOfSetting(setting), type);
}

// The archive folder counts only directly under the root. PathLeadsTo compares whole path parts,
// so "/a" does not lead to "/ab/c" although the text begins the same, and a path leads to itself.
TEST(SelectionRules, BrowserPaths) {
  EXPECT_TRUE(IsVersionArchiveFolder("/~VersionArchive"));
  EXPECT_FALSE(IsVersionArchiveFolder("/~Other"));
  EXPECT_FALSE(IsVersionArchiveFolder("/a/~VersionArchive"));
  EXPECT_TRUE(PathLeadsTo("/a", "/a/b"));
  EXPECT_TRUE(PathLeadsTo("/a", "/a"));
  EXPECT_FALSE(PathLeadsTo("/a", "/ab/c"));
  EXPECT_FALSE(PathLeadsTo("/ab", "/a/b"));
  EXPECT_EQ(LeafOf("/a/photos"), "photos");
}

TEST(SelectionRules, DisksSortByNameKeepingEqualsInOrder) {
  FoundBucketList list;
  const std::pair<const char*, const char*> disks[] = {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"A", "4"}};
  // The file name holds the insertion number, so the sorted order can be read back as a string of
  // digits.
  for (const auto& [name, file] : disks) {
    auto* d = new FoundBucketInfo;
    d->displayName = name;
    d->fileName = file;
    list.AddTail(d);
  }
  SortBucketsByName(list);
  std::string order;
  for (FoundBucketInfo* d = list.First(); d; d = FoundBucketList::Next(d)) order += d->fileName.c_str();
  // "A" (4) comes before "a" (2), so case counts here, unlike in the folder order above. The two
  // "b" disks stay as 1 then 3, which needs a stable sort.
  EXPECT_EQ(order, "4213");
  list.RemoveAll(true);
}

TEST(FileTypeRows, NewRowsTakeTheirPlaceAndGroupsStayFirst) {
  FileTypeRows rows;
  rows.UpdateCount(".txt", 5, 500, {});
  rows.UpdateCount("GROUP-3", 1, 10, {".zip", ""});
  rows.UpdateCount(".doc", 9, 100, {});
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"GROUP-3", ".doc", ".txt"}));
  EXPECT_TRUE(rows.refreshPending);

  // An update keeps the row and adds only new extensions.
  rows.UpdateCount("GROUP-3", 2, 20, {".zip", ".rar"});
  // ".zip" is already there and is not repeated; ".rar" goes to the end, so the earlier order
  // holds.
  EXPECT_EQ(rows.Find("GROUP-3")->extensions, (std::vector<std::string>{".zip", "", ".rar"}));
  // An empty extension is kept as an entry of its own and shown as "(none)".
  EXPECT_EQ(rows.Text(0, 3), ".zip, (none), .rar");
  EXPECT_EQ(rows.Text(0, 0), GetFileTypeCategoryName(3));

  struct Sort {
    int column;
    std::vector<std::string> order;
  } sorts[] = {
      {1, {"GROUP-3", ".txt", ".doc"}},  // a new column sets the direction flag: smaller counts first
      {1, {"GROUP-3", ".doc", ".txt"}},  // again: larger first
      {2, {"GROUP-3", ".doc", ".txt"}},
  };
  // The sort state carries over from one entry to the next, so the order of the table matters.
  // Click only sets column and direction; the rows move in Sort. With larger counts first, .doc
  // (9) precedes .txt (5), and the group stays on top despite its smaller count.
  for (const Sort& s : sorts) {
    rows.sort.Click(s.column);
    rows.Sort();
    EXPECT_EQ(Names(rows), s.order) << s.column;
  }
}

TEST(FileTypeRows, GroupCheckReachesItsMembersAndNamesAreCut) {
  FileTypeRows rows;
  // The category number is looked up rather than written out, so the group name matches the
  // category that .jpg really has.
  const int pictures = GetFileTypeCategory(".jpg");
  const std::string group = "GROUP-" + std::to_string(pictures);
  rows.UpdateCount(group, 2, 10, {".jpg", ".png"});
  rows.UpdateCount(".jpg", 1, 5, {});
  rows.UpdateCount(".png", 1, 5, {});
  rows.UpdateCount(".txt", 1, 5, {});
  // Clearing the group gives the group row 0 but its members 2, while .txt keeps the 1 that new
  // rows start with. Setting the group to 1 later brings .jpg back to 1.
  rows.UpdateChecked(group, 0);
  EXPECT_EQ(rows.Find(".jpg")->checkState, 2);
  EXPECT_EQ(rows.Find(".png")->checkState, 2);
  EXPECT_EQ(rows.Find(".txt")->checkState, 1);
  EXPECT_EQ(rows.Find(group)->checkState, 0);
  EXPECT_EQ(rows.Picture(0), kTypePicState5);
  EXPECT_EQ(rows.UncheckedGroups(), (std::vector<std::string>{group}));
  rows.UpdateChecked(group, 1);
  EXPECT_EQ(rows.Find(".jpg")->checkState, 1);

  // Find must accept the full 27-character name although the row stores a cut one; otherwise a
  // later update could not reach its row.
  rows.UpdateCount(".abcdefghijklmnopqrstuvwxyz", 1, 1, {});
  ASSERT_NE(rows.Find(".abcdefghijklmnopqrstuvwxyz"), nullptr);
  EXPECT_EQ(rows.Find(".abcdefghijklmnopqrstuvwxyz")->name.size(), FileTypeRows::kNameLimit);
  // Row 1 is the first after the group. The shown text keeps 19 characters, the dot and the
  // letters a to r.
  EXPECT_EQ(rows.Text(1, 0), ".abcdefghijklmnopqr File");
  // A group name without digits gives 0.
  EXPECT_EQ(FileTypeRows::GroupOf("GROUP-"), 0);
}

TEST(SelectedFileRows, SortsWithTheEarlierColumnForTiesAndShowsStates) {
  SelectedFileRows rows;
  rows.Add("b.txt", 10, 0);
  rows.Add("A.txt", 10, 4);
  rows.Add("c.txt", 5, 3);
  rows.sort.Click(0);
  // The last click is the main sort and the click before it settles ties. c.txt leads with 5, then
  // A.txt and b.txt, both 10, fall back to name order.
  rows.sort.Click(1);
  rows.Sort();
  std::vector<std::string> order;
  for (size_t i = 0; i < rows.Count(); i++) order.push_back(rows.At(i)->name);
  EXPECT_EQ(order, (std::vector<std::string>{"c.txt", "A.txt", "b.txt"}));
  EXPECT_EQ(rows.Picture(0), kFilePicState7);
  EXPECT_EQ(rows.Picture(1), kFilePicState8);
  EXPECT_EQ(rows.Picture(2), kFilePicState5);
  EXPECT_EQ(rows.SetCheckState("b.txt", 2), 2);
  // The lookup respects case, so "B.txt" matches no row and the result is -1.
  EXPECT_EQ(rows.SetCheckState("B.txt", 2), -1);
  EXPECT_EQ(rows.Picture(2), kFilePicState1);
}

}  // namespace
