// The remote view's event records, one per view call with its payload, and the dual
// view's forwarding: the first view, then the second, and nothing for the second when
// the first refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backup/search/KFoundBackupFileList.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"
#include "service/selection/LocalSelectionView.h"
#include "service/selection/SelectionCodes.h"
#include "service/selection/SelectionViews.h"
#include "tests/support/CatchKD.h"

namespace {

// Holds RemoteSelectionView to the exact XML it queues: small helpers compose the expected text, a
// table pairs each call with its event, and TakeEvents must return that text byte for byte. One
// more test hides secrets before a share login. The last test puts DualBackupSelectionView over a
// real local and a real remote view to see that a refused call leaves no event, then over two
// recorders to see that both get the calls.
std::string Str(const CStr& s) { return std::string(s.View()); }

// The value goes in unchanged, so a caller passes it already wrapped in its type tag; the "files"
// and "list" members pass a whole array this way.
std::string Member(const std::string& name, const std::string& value) {
  return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}
std::string Int(const std::string& name, int v) { return Member(name, "<int>" + std::to_string(v) + "</int>"); }
// Booleans are expected as 1 or 0, not as the words true and false.
std::string Bool(const std::string& name, bool v) {
  return Member(name, std::string("<boolean>") + (v ? "1" : "0") + "</boolean>");
}
// Nothing is escaped here, so each expectation spells out its entities: the name R&D <old> is
// expected as R&amp;D &lt;old>, with the closing bracket left as it is.
std::string String(const std::string& name, const std::string& v) { return Member(name, "<string>" + v + "</string>"); }
// A 64-bit value is expected as a string with a prefix, not as an int: 5000000000 becomes
// <string>_i8:5000000000</string>.
std::string Int64(const std::string& name, int64_t v) { return String(name, "_i8:" + std::to_string(v)); }
std::string Struct(const std::string& members) { return "<struct>" + members + "</struct>"; }
// The payload takes one of three forms in the table below: a struct for named values, a bare
// number such as 6 for a single value, or nothing for calls without arguments.
std::string Event(const std::string& type, const std::string& payload) {
  return "<event type=\"" + type + "\">" + payload + "</event>";
}

TEST(RemoteSelectionViewTest, EachCallQueuesOneEventInItsPayloadForm) {
  KestrelStringArray members;
  members.Add(".jpg");
  members.Add(".png");
  KFoundBackupFileList files;
  // 5000000000 does not fit in 32 bits, so a size cut short on its way into the event would change
  // the text.
  files.Add("a.txt", 5000000000LL, 0);
  // The name holds the three markup characters, of which only < and & are expected as entities.
  files.Add("b<&>.txt", 1, 5);
  // Each call runs twice, once on a fresh view and once on the shared one, so it must give the
  // same event both times. The lambdas capture files and members by reference, which works because
  // both are declared before the table and outlive it.
  struct Case {
    const char* what;
    std::function<void(IBackupSelectionView&)> call;
    std::string event;
  };
  // The calls use the named constants while the expected events hold plain numbers: kNodeFolder
  // must come out as 7, kFolderMusic as 9 and kViewCannotInclude as 6. Renumbering one of these
  // constants therefore fails here, as it would change what the other side of the link receives.
  const Case cases[] = {
      {"AddFolderTreeNode",
       [](IBackupSelectionView& v) {
         // The remote view has no tree to consult in this test, yet it must return the id it was
         // given. The check sits inside the lambda, so it runs for the fresh view and for the
         // shared one.
         EXPECT_EQ(v.AddFolderTreeNode(12, 4, kNodeFolder, "R&D <old>", "/srv/R&D <old>", true, 6, kFolderMusic, "x'y"),
                   12u);
       },
       Event("AddFolderTreeNode",
             Struct(Int("nodeID", 12) + Int("parent", 4) + Int("type", 7) + String("name", "R&amp;D &lt;old>") +
                    String("path", "/srv/R&amp;D &lt;old>") + Bool("placeholder", true) + Int("checkState", 6) +
                    Int("folderType", 9) + String("data", "x&apos;y")))},
      {"AddFile", [](IBackupSelectionView& v) { v.AddFile("a&b.txt", 5000000000LL, 3); },
       Event("AddFile",
             Struct(String("filename", "a&amp;b.txt") + Int64("size", 5000000000LL) + Int("checkState", 3)))},
      {"AddFiles", [&files](IBackupSelectionView& v) { v.AddFiles(files); },
       Event("AddFiles",
             Struct(Member(
                 "files", "<array><data><value>" +
                              Struct(String("filename", "a.txt") + Int64("size", 5000000000LL) + Int("checkState", 0)) +
                              "</value><value>" +
                              Struct(String("filename", "b&lt;&amp;>.txt") + Int64("size", 1) + Int("checkState", 5)) +
                              "</value></data></array>")))},
      {"ExpandDefaultTreeNode", [](IBackupSelectionView& v) { v.ExpandDefaultTreeNode(); },
       Event("ExpandDefaultTreeNode", "")},
      {"SelectTreeNode", [](IBackupSelectionView& v) { v.SelectTreeNode(7); },
       Event("SelectTreeNode", Struct(Int("nodeID", 7)))},
      {"SetBackupView", [](IBackupSelectionView& v) { v.SetBackupView(kViewCannotInclude); },
       Event("SetBackupView", "6")},
      {"SetBackupOptionsExcludedReason", [](IBackupSelectionView& v) { v.SetBackupOptionsExcludedReason(9); },
       Event("SetBackupOptionsExcludedReason", "9")},
      {"SetBackupOptionsIncludeType", [](IBackupSelectionView& v) { v.SetBackupOptionsIncludeType(3, false); },
       Event("SetBackupOptionsIncludeType", Struct(Int("includeType", 3) + Bool("includeSubdirs", false)))},
      {"SetBackupOptionsExcludeFolder true", [](IBackupSelectionView& v) { v.SetBackupOptionsExcludeFolder(true); },
       Event("SetBackupOptionsExcludeFolder", "1")},
      {"SetBackupOptionsExcludeFolder false", [](IBackupSelectionView& v) { v.SetBackupOptionsExcludeFolder(false); },
       Event("SetBackupOptionsExcludeFolder", "0")},
      {"SetBackupOptionsNetworkShareLogin",
       [](IBackupSelectionView& v) { v.SetBackupOptionsNetworkShareLogin("ann", "p<w>&"); },
       Event("SetBackupOptionsNetworkShareLogin",
             Struct(String("username", "ann") + String("password", "p&lt;w>&amp;")))},
      {"CollapseToPlaceholder", [](IBackupSelectionView& v) { v.CollapseToPlaceholder(42); },
       Event("CollapseToPlaceholder", "42")},
      {"SetFolderTreeNodeCheckState", [](IBackupSelectionView& v) { v.SetFolderTreeNodeCheckState(3, 7); },
       Event("SetFolderTreeNodeCheckState", Struct(Int("nodeID", 3) + Int("checkState", 7)))},
      {"SetFileCheckState", [](IBackupSelectionView& v) { v.SetFileCheckState("x.doc", 4); },
       Event("SetFileCheckState", Struct(String("filename", "x.doc") + Int("checkState", 4)))},
      {"UpdateFileTypeCount with members",
       [&members](IBackupSelectionView& v) { v.UpdateFileTypeCount("GROUP-4", 3, 5000000000LL, &members); },
       Event("UpdateFileTypeCount",
             Struct(String("filename", "GROUP-4") + Int("count", 3) + Int64("size", 5000000000LL) +
                    Member("list",
                           "<array><data><value><string>.jpg</string></value>"
                           "<value><string>.png</string></value></data></array>")))},
      {"UpdateFileTypeCount without members",
       [](IBackupSelectionView& v) { v.UpdateFileTypeCount(".txt", 1, 10, nullptr); },
       Event("UpdateFileTypeCount", Struct(String("filename", ".txt") + Int("count", 1) + Int64("size", 10) +
                                           Member("list", "<array><data></data></array>")))},
      {"UpdateFileTypeChecked", [](IBackupSelectionView& v) { v.UpdateFileTypeChecked(".txt", 2); },
       Event("UpdateFileTypeChecked", Struct(String("filename", ".txt") + Int("checkState", 2)))},
      {"ClearFileList", [](IBackupSelectionView& v) { v.ClearFileList(); }, Event("ClearFileList", "")},
      {"ClearTypesList", [](IBackupSelectionView& v) { v.ClearTypesList(); }, Event("ClearTypesList", "")},
      {"DisplayErrorMessage", [](IBackupSelectionView& v) { v.DisplayErrorMessage("Can't <do> it", "Pictures"); },
       Event("DisplayErrorMessage", Struct(String("message", "Can&apos;t &lt;do> it") + String("name", "Pictures")))},
  };
  // Receives every case in table order, to show that events queued behind one another keep their
  // order and their text.
  RemoteSelectionView all;
  std::string expectedAll;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new view for each case, so the count of 1 and the text below belong to this call alone.
    RemoteSelectionView view;
    c.call(view);
    EXPECT_EQ(view.QueuedCount(), 1u);
    EXPECT_EQ(Str(view.TakeEvents(1 << 20)), c.event);
    c.call(all);
    expectedAll += c.event;
  }
  // In call order, nothing merged or dropped.
  EXPECT_EQ(all.QueuedCount(), std::size(cases));
  EXPECT_EQ(Str(all.TakeEvents(size_t(1) << 30)), expectedAll);
}

// The user name still travels and the password member stays in the struct with an empty value, so
// the payload keeps its shape for whoever reads it.
TEST(RemoteSelectionViewTest, ShareLoginCarriesNoPasswordWhenSecretsAreHidden) {
  RemoteSelectionView view;
  // Set before the login call, so the setting is already in force when the event is made.
  view.SetSecretsVisible(false);
  view.SetBackupOptionsNetworkShareLogin("ann", "hunter2");
  EXPECT_EQ(Str(view.TakeEvents(1 << 20)),
            Event("SetBackupOptionsNetworkShareLogin", Struct(String("username", "ann") + String("password", ""))));
}

// Records the calls it gets, by name.
class NameRecorder : public LocalSelectionView {
 public:
  // Passes the call on to the real local view, so the node exists for later calls and the returned
  // id is a real answer.
  uint32_t AddFolderTreeNode(uint32_t id, uint32_t parent, int kind, const char* name, const char* path,
                             bool placeholder, int state, int type, const char* data) override {
    // The name is noted before the base class runs, so a call that the base refuses by throwing
    // would still be listed.
    calls += "AddFolderTreeNode;";
    return LocalSelectionView::AddFolderTreeNode(id, parent, kind, name, path, placeholder, state, type, data);
  }
  void SetFolderTreeNodeCheckState(uint32_t id, int state) override {
    calls += "SetFolderTreeNodeCheckState;";
    LocalSelectionView::SetFolderTreeNodeCheckState(id, state);
  }
  // Only records; the selection is not passed on to the base class.
  void SelectTreeNode(uint32_t) override { calls += "SelectTreeNode;"; }
  // Names in call order, each followed by a semicolon.
  std::string calls;
};

TEST(DualBackupSelectionViewTest, ForwardsToTheFirstThenTheSecondAndStopsWhenTheFirstRefuses) {
  LocalSelectionView local;
  RemoteSelectionView remote;
  NameRecorder second;
  {
    // The dual view gets plain pointers to objects on the stack and lives in a block of its own,
    // so the checks after the block can show that both views outlast it.
    DualBackupSelectionView dual(&local, &remote);
    // Parent 0 puts the node at the top of the tree. The result is the id that was passed in, 1.
    EXPECT_EQ(dual.AddFolderTreeNode(1, 0, kNodeAllFolders, "All Folders", "", true, 0, 0, ""), 1u);
    dual.SetFolderTreeNodeCheckState(1, 2);
    ASSERT_NE(local.FindNode(1), nullptr);
    // The new state shows that the call reached the local tree; the count below shows that it
    // reached the remote view too, with one event for the add and one for the state.
    EXPECT_EQ(local.FindNode(1)->checkState, 2);
    EXPECT_EQ(remote.QueuedCount(), 2u);

    // The local view refuses an unknown parent and an unknown id: no event for either.
    const KDException parent = CatchKD([&] { dual.AddFolderTreeNode(5, 99, kNodeFolder, "x", "/x", false, 1, 0, ""); });
    EXPECT_EQ(parent.code, xAssertFailed);
    // The details carry the text of the failed condition, which tells this refusal from other
    // failures with the same code.
    EXPECT_EQ(Str(parent.errorDetails), "NULL != parentNode");
    // Node 77 was never added, so the local view throws and the exception passes through the dual
    // view to the caller.
    EXPECT_EQ(CatchKD([&] { dual.SetFolderTreeNodeCheckState(77, 3); }).code, xAssertFailed);
    // Still the two events from before: if the remote view were called first, or in spite of the
    // exception, the other side would show changes that the local tree does not have.
    EXPECT_EQ(remote.QueuedCount(), 2u);
  }
  // Destroying the dual view leaves both views.
  EXPECT_EQ(local.NodeCount(), 2);
  EXPECT_EQ(remote.QueuedCount(), 2u);

  // The order: first, then second.
  NameRecorder first;
  // Both recorders are declared before this dual view and so are destroyed after it, which keeps
  // its pointers valid for its whole life.
  DualBackupSelectionView dual(&first, &second);
  // Each recorder keeps a tree of its own, so both can take node 1 as their first node.
  dual.AddFolderTreeNode(1, 0, kNodeAllFolders, "All Folders", "", true, 0, 0, "");
  dual.SelectTreeNode(1);
  EXPECT_EQ(first.calls, "AddFolderTreeNode;SelectTreeNode;");
  EXPECT_EQ(second.calls, "AddFolderTreeNode;SelectTreeNode;");
}

}  // namespace
