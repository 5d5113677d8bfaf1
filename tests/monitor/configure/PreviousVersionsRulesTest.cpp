// The previous-versions rules without a display: the controls' values from and to the
// disk's settings, the excluded file types, and the excluded folders that are never
// dropped unseen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "monitor/configure/PreviousVersionsRules.h"

namespace {

std::vector<std::string> Strings(const KestrelStringArray& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.Count(); i++) out.push_back(a.Get(i).c_str());
  return out;
}

TEST(PreviousVersionsRules, CheckBoxesAndSpinsBothWays) {
  // One stored value per row; what the panel shows; what leaving it unchanged stores.
  struct Case {
    int stored;
    bool checked;
    int spin;  // the new panel's spin when unchecked
    // An unchecked box has one stored form per setting: archiveDuration goes back to -1, the other
    // settings to 0. So a stored 0 in archiveDuration returns as -1, and a stored -1 in
    // maxArchiveSize returns as 0.
    int storedBack;
  };
  struct Row {
    const char* name;
    // The accessor and the two member pointers let one loop run the same checks on settings that
    // sit in different parts of BucketConfig. The lambdas must stay without captures to convert to
    // this plain function pointer.
    ConfigInt& (*item)(BucketConfig&);
    bool PreviousVersionsView::*box;
    int PreviousVersionsView::*spin;
    std::vector<Case> cases;
  };
  const std::vector<Row> rows{
      {"archiveDuration",
       [](BucketConfig& b) -> ConfigInt& { return b.archiveCleanupConfig.archiveDuration; },
       &PreviousVersionsView::removeAfter,
       &PreviousVersionsView::days,
       {{-1, false, 60, -1}, {0, false, 60, -1}, {3, true, 3, 3}}},
      {"maxArchiveSize",
       [](BucketConfig& b) -> ConfigInt& { return b.archiveConfig.maxArchiveSize; },
       &PreviousVersionsView::sizeLimit,
       &PreviousVersionsView::sizeMB,
       {{-1, false, 100, 0}, {0, false, 100, 0}, {3, true, 3, 3}}},
      {"minArchiveCount",
       [](BucketConfig& b) -> ConfigInt& { return b.archiveCleanupConfig.minArchiveCount; },
       &PreviousVersionsView::keepAtLeast,
       &PreviousVersionsView::atLeast,
       {{-1, false, 1, 0}, {0, false, 1, 0}, {3, true, 3, 3}}},
      {"maxArchiveCount",
       [](BucketConfig& b) -> ConfigInt& { return b.archiveConfig.maxArchiveCount; },
       &PreviousVersionsView::keepAtMost,
       &PreviousVersionsView::atMost,
       {{-1, false, 5, 0}, {0, false, 5, 0}, {3, true, 3, 3}}},
  };
  for (const Row& row : rows)
    for (const Case& c : row.cases) {
      BucketConfig b;
      row.item(b).value = c.stored;
      PreviousVersionsView v;
      v.Load(b);
      EXPECT_EQ(v.*row.box, c.checked) << row.name << " " << c.stored;
      EXPECT_EQ(v.*row.spin, c.spin) << row.name << " " << c.stored;
      // Nothing touches the view between Load and Store, so a difference from the stored number
      // here is the rules' own normalising.
      v.Store(b);
      EXPECT_EQ(row.item(b).value, c.storedBack) << row.name << " " << c.stored;
      // Checking an unchecked box stores the spin it shows.
      v.*row.box = true;
      v.Store(b);
      // For archiveDuration 0 this gives 60, the number shown beside the unchecked box. In the
      // rows with 3 the box was already checked, and 3 stays.
      EXPECT_EQ(row.item(b).value, c.spin) << row.name << " " << c.stored;
    }
}

TEST(PreviousVersionsRules, KeepForAndWhatToKeep) {
  // Flags 2 and 3 both show selection 0, and that selection stores 3. A stored 2 therefore becomes
  // 3 after an unchanged Load and Store, while 1 survives as it is.
  for (const auto& [flag, shown, back] : std::vector<std::tuple<int, int, int>>{{1, 1, 1}, {2, 0, 3}, {3, 0, 3}}) {
    BucketConfig b;
    b.archiveFlag.value = flag;
    PreviousVersionsView v;
    v.Load(b);
    EXPECT_EQ(v.keepFor, shown) << flag;
    v.Store(b);
    EXPECT_EQ(b.archiveFlag.value, back) << flag;
  }
  BucketConfig b;
  b.archiveConfig.archiveUpdated.value = false;
  b.archiveConfig.archiveDeleted.value = false;
  PreviousVersionsView v;
  v.Load(b);
  EXPECT_FALSE(v.WhatToKeepEnabled());
  // The view is changed directly, without another Load: WhatToKeepEnabled must follow the
  // controls' present state, and one of the two kinds is enough.
  v.keepDeleted = true;
  EXPECT_TRUE(v.WhatToKeepEnabled());

  // An unchanged panel marks nothing modified.
  BucketConfig fresh;
  PreviousVersionsView same;
  same.Load(fresh);
  same.Store(fresh);
  // This matters because the dialog's host uses IsModified to decide whether a configuration is
  // sent to the service.
  EXPECT_FALSE(fresh.IsModified());
}

TEST(PreviousVersionsRules, ExcludedTypesAreTrimmedAndBlankLinesDropped) {
  KestrelStringArray types;
  // The input mixes leading and trailing spaces, tabs, a carriage return, an empty line and a line
  // of blanks. The remaining types keep the order they were typed in.
  ParseExcludedTypes("  *.bak \n\n\t*.tmp\t\r\n   \n~*\n", types);
  EXPECT_EQ(Strings(types), (std::vector<std::string>{"*.bak", "*.tmp", "~*"}));
  EXPECT_EQ(FormatExcludedTypes(types), "*.bak\n*.tmp\n~*\n");
  KestrelStringArray none;
  ParseExcludedTypes("", none);
  EXPECT_EQ(none.Count(), 0);
}

TEST(PreviousVersionsRules, ExcludedFoldersComeFromTheSettings) {
  KestrelStringArray stored;
  // The first and third paths differ only in letter case and count as one folder. The first
  // spelling is the one kept.
  for (const char* p : {"/Photos/Raw", "/gone", "/photos/raw", "/Work"}) stored.Add(p);
  ExcludedFolderList list;
  list.Load(stored);
  ASSERT_EQ(list.Entries().size(), 3u) << "a folder stored twice is kept once";
  // The tree could not find "/gone": it stays, marked.
  list.SetMissing(list.Find("/GONE"), true);
  EXPECT_EQ(list.DisplayText(1), "/gone (not found)");
  EXPECT_EQ(list.DisplayText(0), "/Photos/Raw");

  // The result is the folder's new state: "/WORK" matches the stored "/Work" and is removed,
  // giving false, while "/New" is added and gives true.
  EXPECT_FALSE(list.Toggle("/WORK"));  // letter case ignored
  EXPECT_TRUE(list.Toggle("/New"));
  KestrelStringArray back;
  list.Store(back);
  // The missing folder is written back without its "(not found)" mark, and the added folder goes
  // to the end.
  EXPECT_EQ(Strings(back), (std::vector<std::string>{"/Photos/Raw", "/gone", "/New"}));
}

}  // namespace
