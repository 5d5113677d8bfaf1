/*
 * Pins down how LocalSelectionView keeps what it is shown: a folder tree looked up by node id, a
 * file list looked up by name, and a set of checked file types where checking a group also marks
 * its members. The tree tests start from the seven nodes that SetUp adds below the hidden root;
 * the file and type tests each build their own view. Besides the plain results, they check node,
 * file and type counts, so an entry left behind or added twice shows up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/search/KFoundBackupFileList.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/text/KestrelFileTypes.h"
#include "service/selection/LocalSelectionView.h"
#include "service/selection/SelectionCodes.h"
#include "tests/support/CatchKD.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// Ids of a node's children, in order.
std::vector<uint32_t> ChildIDs(const SelectionTreeNode* node) {
  std::vector<uint32_t> ids;
  for (const SelectionTreeNode* c = node->children.First(); c; c = SelectionTreeNode::ChildList::Next(c))
    ids.push_back(c->id);
  return ids;
}

// Hidden root 0
//   1 "Other Users"
//     2 ann (account)
//       3 /home/ann/Documents
//         4 /home/ann/Documents/Taxes
//       5 /home/ann/Music
//   6 "All Folders"
//     7 /srv
class SelectionTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before their children, because adding under an unknown id throws.
    Add(1, 0, kNodeOtherUsers, "Other Users", "", "");
    Add(2, 1, kNodeAccount, "Ann", "", "ann");
    Add(3, 2, kNodeFolder, "Documents", "/home/ann/Documents", "");
    Add(4, 3, kNodeFolder, "Taxes", "/home/ann/Documents/Taxes", "");
    Add(5, 2, kNodeFolder, "Music", "/home/ann/Music", "");
    Add(6, 0, kNodeAllFolders, "All Folders", "", "");
    Add(7, 6, kNodeFolder, "srv", "/srv", "");
  }

  void Add(uint32_t id, uint32_t parent, int kind, const char* name, const char* path, const char* data) {
    // Just the folder nodes start with a real check state; headings and accounts carry
    // kFolderNone. The add must return the id it was given.
    const int state = kind == kNodeFolder ? kFolderNotBackedUp : kFolderNone;
    EXPECT_EQ(view.AddFolderTreeNode(id, parent, kind, name, path, true, state, kFolderAny, data), id);
  }

  LocalSelectionView view;
};

TEST_F(SelectionTree, NodesKeepWhatWasShownInTheOrderAdded) {
  // Seven nodes added, plus the hidden root, which the view has from the start.
  EXPECT_EQ(view.NodeCount(), 8);
  const SelectionTreeNode* root = view.FindNode(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind, kNodeHiddenRoot);
  EXPECT_EQ(root->parent, nullptr);
  EXPECT_EQ(ChildIDs(root), (std::vector<uint32_t>{1, 6}));
  EXPECT_EQ(ChildIDs(view.FindNode(2)), (std::vector<uint32_t>{3, 5}));

  const SelectionTreeNode* account = view.FindNode(2);
  EXPECT_EQ(account->kind, kNodeAccount);
  EXPECT_EQ(Str(account->name), "Ann");
  EXPECT_EQ(Str(account->data), "ann");
  EXPECT_EQ(account->parent, view.FindNode(1));
  const SelectionTreeNode* taxes = view.FindNode(4);
  EXPECT_EQ(Str(taxes->path), "/home/ann/Documents/Taxes");
  EXPECT_EQ(taxes->checkState, kFolderNotBackedUp);

  view.SetFolderTreeNodeCheckState(4, kFolderBackupAll);
  EXPECT_EQ(view.FindNode(4)->checkState, kFolderBackupAll);
  EXPECT_EQ(view.FindNode(101), nullptr);
}

TEST_F(SelectionTree, CollapseRemovesTheWholeSubtreeAndItsIDs) {
  view.CollapseToPlaceholder(2);
  EXPECT_NE(view.FindNode(2), nullptr);
  EXPECT_TRUE(ChildIDs(view.FindNode(2)).empty());
  for (uint32_t gone : {3u, 4u, 5u}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(view.FindNode(gone), nullptr);
    // The ids must be gone from the lookup as well as from the child lists: setting a state on a
    // removed node throws, and the details hold the text of the failed condition. Node 4 goes too,
    // though it hangs below 3 and not directly below 2.
    const KDException e = CatchKD([&] { view.SetFolderTreeNodeCheckState(gone, kFolderBackupAll); });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(Str(e.errorDetails), "NULL != node");
  }
  // 8 - 3 = 5: nodes 0, 1, 2, 6 and 7 are left.
  EXPECT_EQ(view.NodeCount(), 5);
  EXPECT_EQ(ChildIDs(view.FindNode(1)), (std::vector<uint32_t>{2}));
  EXPECT_NE(view.FindNode(7), nullptr);

  // Listed again, the children come back under new ids; an unknown id is ignored.
  view.AddFolderTreeNode(8, 2, kNodeFolder, "Documents", "/home/ann/Documents", true, kFolderNotBackedUp, 0, "");
  // Node 4 went with the first collapse and 999 was never added, so both calls do nothing and the
  // count is 5 + 1 = 6.
  view.CollapseToPlaceholder(4);
  view.CollapseToPlaceholder(999);
  EXPECT_EQ(view.NodeCount(), 6);

  // Collapsing a root (here the hidden one) takes everything below it.
  view.CollapseToPlaceholder(0);
  // The collapsed node itself stays, so one node remains.
  EXPECT_EQ(view.NodeCount(), 1);
  EXPECT_TRUE(ChildIDs(view.FindNode(0)).empty());
}

TEST_F(SelectionTree, AFailedAddAssertsAndChangesNothing) {
  struct Case {
    uint32_t id;
    uint32_t parent;
    const char* message;
  };
  // The rows share one view and depend on their order: the second adds 20 under 4, and the third
  // then fails because 20 exists, even though it names another parent.
  const Case cases[] = {
      {20, 99, "NULL != parentNode"},                    // unknown parent
      {20, 4, nullptr},                                  // added, for the next row
      {20, 5, "folderTreeHash.Lookup(nodeID) == NULL"},  // id just used
      {3, 6, "folderTreeHash.Lookup(nodeID) == NULL"},   // id of a folder elsewhere
      {0, 0, "folderTreeHash.Lookup(nodeID) == NULL"},   // the hidden root's id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "add");
    // Taken anew for each row, since the row that succeeds changes the count for those after it.
    const int before = view.NodeCount();
    const std::vector<uint32_t> children =
        view.FindNode(c.parent) ? ChildIDs(view.FindNode(c.parent)) : std::vector<uint32_t>{};
    // Kept to show that a refused duplicate neither replaces the node that holds the id nor
    // renames it: the same pointer and the same name must come back.
    const SelectionTreeNode* existing = view.FindNode(c.id);
    const std::string existingName = existing ? Str(existing->name) : "";
    auto add = [&] { view.AddFolderTreeNode(c.id, c.parent, kNodeFolder, "new", "/new", false, 1, 0, "x"); };
    if (!c.message) {
      add();
      EXPECT_EQ(view.NodeCount(), before + 1);
      continue;
    }
    const KDException e = CatchKD(add);
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(Str(e.errorDetails), c.message);
    EXPECT_EQ(view.NodeCount(), before);
    // The row with the unknown parent has no child list to compare.
    if (view.FindNode(c.parent)) {
      EXPECT_EQ(ChildIDs(view.FindNode(c.parent)), children);
    }
    if (existing) {
      EXPECT_EQ(view.FindNode(c.id), existing);
      EXPECT_EQ(Str(existing->name), existingName);
    }
  }
}

TEST(SelectionFiles, NamesMatchExactlyAndTheFirstOfTwoIsFound) {
  LocalSelectionView view;
  view.AddFile("Photo.JPG", 10, kFileBackedUp);
  view.AddFile("notes.txt", 20, kFileExcludedByName);
  view.AddFile("notes.txt", 30, kFileExcludedByType);
  EXPECT_EQ(view.FindFile("photo.jpg"), nullptr);
  EXPECT_EQ(view.FindFile("Photo.jpg"), nullptr);
  ASSERT_NE(view.FindFile("Photo.JPG"), nullptr);
  // Both entries named notes.txt are kept, and the one added first, with size 20, answers the
  // lookup.
  EXPECT_EQ(view.FindFile("notes.txt")->checkState, kFileExcludedByName);

  view.SetFileCheckState("notes.txt", kFileBackedUp);
  view.SetFileCheckState("NOTES.TXT", kFileExcludedByWildcard);  // unknown: ignored
  EXPECT_EQ(view.FindFile("notes.txt")->checkState, kFileBackedUp);
  // Still three: a state change for an unknown name adds no entry.
  EXPECT_EQ(view.FileCount(), 3);

  KFoundBackupFileList list;
  list.Add("a", 1, kFileNotListed);
  list.Add("b", 2, kFileFolderExcluded);
  // The view is emptied before the list goes in, so what is found afterwards can only come from
  // AddFiles.
  view.ClearFileList();
  EXPECT_EQ(view.FileCount(), 0);
  EXPECT_EQ(view.FindFile("Photo.JPG"), nullptr);
  view.AddFiles(list);
  EXPECT_EQ(view.FindFile("a")->checkState, kFileNotListed);
  EXPECT_EQ(view.FindFile("b")->checkState, kFileFolderExcluded);
}

// Fills and clears one view three times, with the round number in each name, so that an entry left
// over from an earlier round can't pass for a current one.
TEST(SelectionFiles, ClearedEntriesServeTheNextFolder) {
  LocalSelectionView view;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 1000; i++)
      view.AddFile(("f" + std::to_string(round) + "-" + std::to_string(i)).c_str(), i, i % 7);
    EXPECT_EQ(view.FileCount(), 1000);
    // Samples every 97th entry, 0 to 970. The state varies with the index, for example 97 % 7 = 6,
    // so a lookup that returns a wrong entry is likely to show.
    for (int i = 0; i < 1000; i += 97) {
      const SelectionFileEntry* e = view.FindFile(("f" + std::to_string(round) + "-" + std::to_string(i)).c_str());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->checkState, i % 7);
    }
    if (round > 0) {
      // A name from the round before must no longer be found, which shows that clearing also
      // empties the lookup.
      EXPECT_EQ(view.FindFile(("f" + std::to_string(round - 1) + "-0").c_str()), nullptr);
    }
    view.ClearFileList();
  }
}

// The extensions of file-type group 5.
std::vector<std::string> GroupFive() {
  // The names are copied out as strings because the array is freed on return.
  std::vector<std::string> names;
  const std::unique_ptr<KestrelStringArray> ext = GetCategoryExtensions(5);
  for (int i = 0; i < ext->Count(); i++) names.push_back(Str(ext->Get(i)));
  return names;
}

TEST(SelectionTypes, CheckingAGroupMarksItsMembersAndUncheckingRemovesAll) {
  const std::vector<std::string> members = GroupFive();
  // The test uses members[0] and members[1] by index.
  ASSERT_GE(members.size(), 2u);
  LocalSelectionView view;
  view.UpdateFileTypeChecked(members[0].c_str(), kTypeChecked);  // checked on its own first
  view.UpdateFileTypeChecked("GROUP-5", kTypeChecked);
  ASSERT_NE(view.FindCheckedType("GROUP-5"), nullptr);
  EXPECT_EQ(view.FindCheckedType("GROUP-5")->state, kTypeChecked);
  for (const std::string& m : members) {
    SCOPED_TRACE(m);
    ASSERT_NE(view.FindCheckedType(m.c_str()), nullptr);
    // This includes members[0], whose own check from before is overwritten by the group's mark.
    EXPECT_EQ(view.FindCheckedType(m.c_str())->state, kTypeCheckedByGroup);
    EXPECT_EQ(view.FindCheckedType(m.c_str())->fileCount, 0);
    EXPECT_EQ(view.FindCheckedType(m.c_str())->totalSize, 0);
  }
  // One entry for each member and one for the group itself.
  EXPECT_EQ(view.CheckedTypeCount(), static_cast<int>(members.size()) + 1);

  // A member checked again keeps the group's mark.
  view.UpdateFileTypeChecked(members[1].c_str(), kTypeChecked);
  EXPECT_EQ(view.FindCheckedType(members[1].c_str())->state, kTypeCheckedByGroup);

  view.UpdateFileTypeChecked("GROUP-5", kTypeUnchecked);
  // Zero also means that members[0] is not put back to the check it had before the group was
  // checked.
  EXPECT_EQ(view.CheckedTypeCount(), 0);
  EXPECT_EQ(view.FindCheckedType("GROUP-5"), nullptr);
  EXPECT_EQ(view.FindCheckedType(members[0].c_str()), nullptr);
}

TEST(SelectionTypes, GroupRulesTable) {
  const std::vector<std::string> members = GroupFive();
  // Points into members, so that vector must stay alive and unchanged while the rows run.
  const char* member = members[0].c_str();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> calls;  // "M" stands for a member of group 5
    int groupState;                                  // -1: no entry
    int memberState;                                 // -1: no entry
  };
  // In the calls, 0 checks a name, 1 unchecks it and 2 is the by-group mark. In the second row,
  // for example, the member is checked, then the group gets 2: the group ends with an entry in
  // state 2, and the member's entry is gone.
  const Case cases[] = {
      {"unchecking an unknown group leaves its members", {{"M", 0}, {"GROUP-5", 1}}, -1, kTypeChecked},
      {"a group marked 2 unchecks its members", {{"M", 0}, {"GROUP-5", 2}}, kTypeCheckedByGroup, -1},
      {"checked, then marked 2", {{"GROUP-5", 0}, {"GROUP-5", 2}}, kTypeCheckedByGroup, -1},
      {"checked twice stays checked", {{"GROUP-5", 0}, {"GROUP-5", 0}}, kTypeChecked, kTypeCheckedByGroup},
      {"the group prefix is exact case", {{"M", 0}, {"group-5", 1}}, -1, kTypeChecked},
      {"a member unchecked alone", {{"GROUP-5", 0}, {"M", 1}}, kTypeChecked, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh view for each row, so the rows don't depend on one another.
    LocalSelectionView view;
    for (const auto& [name, state] : c.calls)
      view.UpdateFileTypeChecked(std::string(name) == "M" ? member : name, state);
    const FileTypeCounts* group = view.FindCheckedType("GROUP-5");
    const FileTypeCounts* m = view.FindCheckedType(member);
    EXPECT_EQ(group ? group->state : -1, c.groupState);
    EXPECT_EQ(m ? m->state : -1, c.memberState);
  }
}

TEST(SelectionTypes, NamesMatchInAnyCaseAndAreCutTo19Bytes) {
  LocalSelectionView view;
  view.UpdateFileTypeChecked(".jpg", kTypeChecked);
  view.UpdateFileTypeChecked("", kTypeChecked);  // files without an extension
  ASSERT_NE(view.FindCheckedType(".JPG"), nullptr);
  // The entry keeps the spelling it was first added with, whatever the case of the lookup.
  EXPECT_STREQ(view.FindCheckedType(".JPG")->name, ".jpg");
  EXPECT_NE(view.FindCheckedType(""), nullptr);
  view.UpdateFileTypeChecked(".Jpg", kTypeUnchecked);
  EXPECT_EQ(view.FindCheckedType(".jpg"), nullptr);

  view.UpdateFileTypeChecked(".abcdefghijklmnopqrstuvwxyz", kTypeChecked);
  // The dot and the letters a to r make 1 + 18 = 19 bytes, which is what is left of the 27-byte
  // name added above.
  EXPECT_NE(view.FindCheckedType(".abcdefghijklmnopqr"), nullptr);
  // The empty name and the cut one; .jpg was removed by unchecking it as .Jpg.
  EXPECT_EQ(view.CheckedTypeCount(), 2);

  view.ClearTypesList();
  EXPECT_EQ(view.CheckedTypeCount(), 0);
  EXPECT_EQ(view.FindCheckedType(""), nullptr);
  view.UpdateFileTypeChecked("GROUP-5", kTypeChecked);  // records come back from the pool
  // The cleared view must build the full group again: each member plus the group's own entry.
  EXPECT_EQ(view.CheckedTypeCount(), static_cast<int>(GroupFive().size()) + 1);
}

}  // namespace
