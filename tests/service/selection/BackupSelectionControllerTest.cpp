// The backup selection controller on temporary trees with a recording view: a whole
// selection session with the check states it shows and the job it returns, a check that
// the returned job's search-only run finds exactly the files the view shows included,
// the accounts of a replaced user database, what folder listings leave out, the action
// tables with their messages, file batches, type counts and network-share logins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/BackupJobEvents.h"
#include "backup/engine/BackupReporting.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelVolumes.h"
#include "foundation/text/KestrelFileTypes.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/selection/BackupSelectionController.h"
#include "service/selection/SelectionCodes.h"
#include "tests/service/selection/EngineSearch.h"
#include "tests/service/selection/RecordingSelectionView.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the computer's account database. The accounts are a plain public list, so a test
// can add, cut or edit entries before it calls Start, which hands this object to the controller.
class FakeUsers : public SelectionUserDatabase {
 public:
  std::vector<LocalAccount> accounts;

  // An empty display name is replaced by the account name, so Add cannot make an account without
  // one; a test that needs that has to clear displayName in the list afterwards.
  void Add(const std::string& name, const std::string& home, const std::string& displayName = "") {
    accounts.push_back({name.c_str(), (displayName.empty() ? name : displayName).c_str(), home.c_str()});
  }
  std::vector<LocalAccount> ListAccounts() override { return accounts; }
  CStr HomeFolder(const char* accountName) override {
    for (const LocalAccount& a : accounts)
      if (a.name == accountName) return a.homeFolder;
    // An unknown account gives an empty home folder. The account test relies on this when it asks
    // for the common folders of "stranger" and expects an empty list.
    return CStr();
  }
};

void MakeFile(const std::string& path, const std::string& bytes = "x") {
  fs::create_directories(fs::path(path).parent_path());
  WriteWholeFile(path, bytes);
}

// Copies the entries in list order, so comparing the result with a vector checks order and
// duplicates as well as content, and a failed check prints readable strings.
std::vector<std::string> Texts(const KestrelStringArray& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); i++) out.emplace_back(list.Get(i).c_str());
  return out;
}

// The xAssertFailed text of a call, "" when it does not throw that.
std::string AssertText(const std::function<void()>& call) {
  try {
    call();
  } catch (const KDException& e) {
    if (e.code == xAssertFailed) return e.errorDetails.c_str();
    // A KDException with another code becomes text such as "code 12", so it matches neither an
    // expected assertion text nor the empty text of a call that returned normally. Exceptions of
    // other types pass through to the test.
    return std::string("code ") + std::to_string(e.code);
  }
  return "";
}

// Fixture that ties a controller to the fake accounts, a recording view and a temporary tree.
// Tests build their files first, call Start, and then find nodes by path, because node ids depend
// on the order in which folders were listed.
class ControllerTest : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    users_ = std::make_shared<FakeUsers>();
    // The system user has to be the first account: Start passes "tester" to Init, and the account
    // cases cut the list back to this one entry between rounds.
    users_->Add("tester", work_.Path() + "/home/tester");
    fs::create_directories(work_.Path() + "/home/tester");
  }

  // Makes the controller with an empty block job unless one is given.
  void Start(std::unique_ptr<BackupJobConfig> job = nullptr, std::vector<std::string> mountPaths = {},
             RecordingSelectionView* view = nullptr) {
    if (!job) {
      job = std::make_unique<BackupJobConfig>();
      job->backupJobType.Set(bjBlock);
    }
    auto mounts = std::make_unique<KestrelStringArray>();
    // The entries are handed on as given. The listing test passes bare names such as "Disk", and
    // even an empty one, not full paths.
    for (const std::string& m : mountPaths) mounts->Add(m.c_str());
    ctl_ = std::make_unique<BackupSelectionController>(nullptr, users_);
    // Init takes over the job and the mount list but gets the view as a plain pointer, so a view
    // passed in by a test has to outlive the controller. Calling Start again replaces the previous
    // controller.
    ctl_->Init(view ? view : &view_, std::move(job), std::move(mounts), "tester");
  }

  // The first node of that path, depth first; null when none.
  SelectionTreeNode* Find(const std::string& path, SelectionTreeNode* from = nullptr) {
    // Without a starting node the search begins at node 0, the root above "All Folders" and "Other
    // Users".
    if (!from) from = ctl_->LocalView().FindNode(0);
    // Only folder nodes can match; the root, "All Folders" and accounts are just walked through. A
    // folder that has not been listed yet is not in the tree, so its parent must be expanded
    // before it can be found.
    if (from->kind == kNodeFolder && std::string(from->path.c_str()) == path) return from;
    for (SelectionTreeNode* c = from->children.First(); c; c = SelectionTreeNode::ChildList::Next(c))
      if (SelectionTreeNode* found = Find(path, c)) return found;
    return nullptr;
  }
  uint32_t Id(const std::string& path) {
    SelectionTreeNode* node = Find(path);
    // A missing path records a failure but lets the test go on with id 0, so the printed path is
    // the thing to look at first, not the failures that follow from it.
    EXPECT_NE(node, nullptr) << path;
    return node ? node->id : 0;
  }
  int State(const std::string& path) {
    SelectionTreeNode* node = Find(path);
    // A path that is not in the tree gives -1, so the comparison with an expected state fails
    // instead of the test crashing on a null node.
    return node ? node->checkState : -1;
  }
  std::vector<std::string> ChildNames(uint32_t id) {
    std::vector<std::string> names;
    SelectionTreeNode* node = ctl_->LocalView().FindNode(id);
    // A node that does not exist gives the same empty list as a node without children, so an empty
    // result alone does not prove that the node is there.
    for (SelectionTreeNode* c = node ? node->children.First() : nullptr; c; c = SelectionTreeNode::ChildList::Next(c))
      names.emplace_back(c->name.c_str());
    return names;
  }

  // Expands "All Folders" and every folder from "/" down to path.
  void ExpandTo(const std::string& path) {
    // The order is forced: Id can only find a prefix once its parent has been listed. For
    // "/tmp/x/t" the steps are "All Folders", "/tmp", "/tmp/x" and "/tmp/x/t", so the children of
    // the last folder are listed too.
    ctl_->ExpandPlaceholderParent(static_cast<uint32_t>(ctl_->AllFoldersID()));
    std::string prefix;
    for (const auto& part : fs::path(path).relative_path()) {
      prefix += "/" + part.string();
      ctl_->ExpandPlaceholderParent(Id(prefix));
    }
  }
  // Expands every listed folder below path that has no children yet.
  void ExpandAllBelow(const std::string& path) {
    // Walks the tree with an explicit stack. Children are read after the expansion, so folders
    // that were listed just now are visited as well; a folder without subfolders costs one
    // expansion that adds nothing. The path itself must already be in the tree.
    std::vector<SelectionTreeNode*> todo = {Find(path)};
    while (!todo.empty()) {
      SelectionTreeNode* node = todo.back();
      todo.pop_back();
      if (!node->children.First()) ctl_->ExpandPlaceholderParent(node->id);
      for (SelectionTreeNode* c = node->children.First(); c; c = SelectionTreeNode::ChildList::Next(c))
        todo.push_back(c);
    }
  }
  // Compares the controller's own view with what the recording view built up from the calls it
  // received. An empty text means that they agree, so a change made in one but not sent to the
  // other shows up here, with the step that caused it.
  void ExpectReplayed(const char* step) { EXPECT_EQ(CompareViews(ctl_->LocalView(), view_), "") << step; }

  BackupDirectoryConfig* Dir(const std::string& path) {
    // Reads the live job inside the controller, not a copy. Look the folder up again after each
    // edit instead of keeping the pointer, since unchecking a folder takes its entry out of the
    // job.
    for (BackupDirectoryConfig* d : ctl_->Oracle()->Job().backupDirectories)
      if (std::string(d->directoryName.value.c_str()) == path) return d;
    return nullptr;
  }

  TempDir work_{"selctl"};
  std::shared_ptr<FakeUsers> users_;
  RecordingSelectionView view_;
  // Declared last so that it is destroyed first: the controller holds a plain pointer to view_,
  // and the tree in work_ is removed only after both are gone.
  std::unique_ptr<BackupSelectionController> ctl_;
};

// ---- a whole session

class SelectionSession : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    t_ = work_.Path() + "/t";
    // F has a chain of nested folders for the exclusion step, G several files of which one gets
    // picked, and H mixed extensions, one of them in upper case, for the file types.
    for (const char* f : {"/F/a.txt", "/F/mid/m.txt", "/F/mid/ex/e.txt", "/F/mid/ex/deep/d.txt", "/F/other/o.txt",
                          "/G/g1.txt", "/G/g2.txt", "/G/sub/s.txt", "/H/p.jpg", "/H/Q.PNG", "/H/r.txt"})
      MakeFile(t_ + f, std::string("bytes of ") + f);
    Start();
  }

  // Every step of a user's session, with the states the tree shows after each.
  void RunSession() {
    const std::string f = t_ + "/F", mid = f + "/mid", ex = mid + "/ex", deep = ex + "/deep";
    // With "tester" as the only account there is no "Other Users" node, so "All Folders" gets the
    // first id.
    EXPECT_EQ(ctl_->AllFoldersID(), 1);
    ExpandTo(t_);
    ExpectReplayed("expand");
    ctl_->ExpandPlaceholderParent(Id(f));
    ctl_->ExpandPlaceholderParent(Id(mid));
    ctl_->ExpandPlaceholderParent(Id(ex));
    for (const std::string& p : {f, mid, ex, deep, t_}) EXPECT_EQ(State(p), kFolderNotBackedUp) << p;
    ExpectReplayed("expand F");

    // Check F: a backup folder with everything; below it 5, above it 2.
    ctl_->OnSelectedNodeChanged(Id(f), true);
    // The folder is selected before it is checked because the options and file states are sent
    // again for the selected folder; the checks on the view below depend on that.
    ctl_->OnNodeChecked(Id(f));
    EXPECT_EQ(State(f), kFolderBackupAll);
    for (const std::string& p : {mid, ex, deep, f + "/other"}) EXPECT_EQ(State(p), kFolderCoveredAll) << p;
    for (const std::string& p : {t_, work_.Path(), fs::path(work_.Path()).parent_path().string()})
      EXPECT_EQ(State(p), kFolderHoldsBackup) << p;
    ASSERT_NE(Dir(f), nullptr);
    EXPECT_EQ(Dir(f)->includeType.value, itAllFiles);
    EXPECT_TRUE(Dir(f)->includeSubdirs.value);
    // The selected folder changed state, so its options and files are shown again.
    EXPECT_EQ(view_.Calls("SetBackupOptionsIncludeType").back(), "SetBackupOptionsIncludeType|2|1");
    EXPECT_EQ(view_.FileState("a.txt"), kFileBackedUp);
    ExpectReplayed("check F");

    // Exclude ex: it turns 7, below it 9, between it and F 6, F itself 4.
    ctl_->OnSelectedNodeChanged(Id(ex), true);
    EXPECT_EQ(view_.Calls("SetBackupView").back(), "SetBackupView|5");
    EXPECT_EQ(view_.Calls("SetBackupOptionsExcludeFolder").back(), "SetBackupOptionsExcludeFolder|0");
    ctl_->OnNodeChecked(Id(ex));
    // Checking a folder that is already covered by F excludes it instead of making it a backup
    // folder of its own.
    EXPECT_EQ(State(ex), kFolderExcludedByList);
    EXPECT_EQ(State(deep), kFolderExcludedByAncestor);
    EXPECT_EQ(State(mid), kFolderCoveredRestricted);
    EXPECT_EQ(State(f), kFolderBackupRestricted);
    // This sibling neither contains nor lies below the excluded folder, so it keeps its full
    // coverage while mid, which is on the way to ex, becomes restricted.
    EXPECT_EQ(State(f + "/other"), kFolderCoveredAll);
    EXPECT_EQ(view_.Calls("SetBackupOptionsExcludeFolder").back(), "SetBackupOptionsExcludeFolder|1");
    EXPECT_EQ(view_.FileState("e.txt"), kFileFolderExcluded);
    // The exclusion is kept as a full path in the entry of the backup folder above it, not in an
    // entry for ex.
    EXPECT_EQ(Texts(Dir(f)->excludeDirectories.value), std::vector<std::string>{ex});
    ExpectReplayed("exclude ex");

    // A file of a folder that is not backed up: the folder becomes a list of files.
    const std::string g = t_ + "/G";
    ctl_->OnSelectedNodeChanged(Id(g), true);
    EXPECT_EQ(view_.FileState("g1.txt"), kFileFolderNotBackedUp);
    // The call carries only a file name, so the folder is the one selected last. Selecting G first
    // is what makes this edit land in G.
    ctl_->OnFileChecked("g1.txt");
    ASSERT_NE(Dir(g), nullptr);
    EXPECT_EQ(Dir(g)->includeType.value, listOfFiles);
    // Subfolders are off for a folder that came in through a single file; otherwise checking
    // g1.txt could bring in G/sub as well.
    EXPECT_FALSE(Dir(g)->includeSubdirs.value);
    EXPECT_EQ(Texts(Dir(g)->fileList.value), std::vector<std::string>{"g1.txt"});
    EXPECT_EQ(view_.FileState("g1.txt"), kFileBackedUp);
    EXPECT_EQ(State(g), kFolderBackupRestricted);
    EXPECT_EQ(view_.Calls("SetBackupOptionsIncludeType").back(), "SetBackupOptionsIncludeType|3|0");
    ExpectReplayed("check a file");

    // A folder of listed types: a group checked makes its members checked by the group,
    // and unchecking one of them names the group and changes nothing.
    const std::string h = t_ + "/H";
    ctl_->OnSelectedNodeChanged(Id(h), true);
    // H was never checked, yet setting its options is enough to make it a backup folder: the
    // lookups of its entry below depend on this call.
    ctl_->OnBackupOptionsChanged(Id(h), itListedTypes, true);
    // The entry for a whole group is the prefix followed by the group's number. For pictures that
    // gives "GROUP-5", the text that the tests on the finished job expect.
    const std::string pictures = std::string(kFileTypeGroupPrefix) + std::to_string(kFileTypePicture);
    ctl_->OnFileTypeChecked(pictures.c_str());
    // Only the group is stored. The state of .jpg is derived from it, which is why .jpg cannot be
    // taken out by itself.
    EXPECT_EQ(Texts(Dir(h)->fileList.value), std::vector<std::string>{pictures});
    ASSERT_NE(ctl_->LocalView().FindCheckedType(".jpg"), nullptr);
    EXPECT_EQ(ctl_->LocalView().FindCheckedType(".jpg")->state, kTypeCheckedByGroup);
    EXPECT_EQ(view_.FileState("p.jpg"), kFileBackedUp);
    EXPECT_EQ(view_.FileState("r.txt"), kFileExcludedByType);
    // Remembers where the next call will land, so that the message can be checked as the first
    // thing sent and the refresh of the file list as the second. The list is sent again even
    // though the uncheck was refused.
    const size_t before = view_.calls.size();
    ctl_->OnFileTypeChecked(".jpg");
    EXPECT_EQ(view_.calls[before],
              std::string("DisplayErrorMessage|This file type is selected because you have selected ") +
                  GetFileTypeCategoryName(kFileTypePicture) + ", it cannot be unchecked by itself|Unable to uncheck");
    EXPECT_EQ(view_.calls[before + 1], "ClearFileList");
    EXPECT_EQ(Texts(Dir(h)->fileList.value), std::vector<std::string>{pictures});
    // Q.PNG belongs to the group in spite of its upper-case extension, and the refused uncheck of
    // .jpg has not disturbed it.
    EXPECT_EQ(view_.FileState("Q.PNG"), kFileBackedUp);
    ExpectReplayed("types");
  }

  std::string t_;
};

TEST_F(SelectionSession, StepsShowTheirStatesAndTheJobKeepsEveryEdit) {
  RunSession();
  std::unique_ptr<BackupJobConfig> job = ctl_->CreateBackupJobConfig();
  ASSERT_EQ(job->backupDirectories.Count(), 3);
  std::map<std::string, const BackupDirectoryConfig*> dirs;
  // Keyed by path, so the test does not depend on the order in which the job holds its folders.
  for (const BackupDirectoryConfig* d : job->backupDirectories) dirs[d->directoryName.value.c_str()] = d;
  const BackupDirectoryConfig* f = dirs[t_ + "/F"];
  const BackupDirectoryConfig* g = dirs[t_ + "/G"];
  const BackupDirectoryConfig* h = dirs[t_ + "/H"];
  // Looking up a missing key in the map inserts a null pointer, so this check has to come before
  // the entries are used.
  ASSERT_TRUE(f && g && h);
  EXPECT_EQ(Texts(f->excludeDirectories.value), std::vector<std::string>{t_ + "/F/mid/ex"});
  EXPECT_EQ(g->includeType.value, listOfFiles);
  EXPECT_EQ(Texts(g->fileList.value), std::vector<std::string>{"g1.txt"});
  EXPECT_EQ(h->includeType.value, itListedTypes);
  EXPECT_EQ(Texts(h->fileList.value), std::vector<std::string>{"GROUP-5"});
  // A copy: later edits do not reach it, and it carries no modified flags.
  EXPECT_FALSE(job->backupDirectories.modified);
  // F is restricted by now, but checking it again still removes the whole entry, its exclusion
  // included. The copy taken earlier has to keep all three folders.
  ctl_->OnNodeChecked(Id(t_ + "/F"));
  EXPECT_EQ(Dir(t_ + "/F"), nullptr);
  EXPECT_EQ(job->backupDirectories.Count(), 3);
}

// ---- the returned job against the vault engine's search-only run

class SessionAgainstEngine : public SelectionSession {
 protected:
  void SetUp() override {
    SelectionSession::SetUp();
    engine_ = std::make_unique<EngineSearch>();
  }
  void TearDown() override {
    engine_.reset();
    SelectionSession::TearDown();
  }
  std::set<std::string> RunSearch(const BackupJobConfig& job) { return engine_->Files(job); }

  std::unique_ptr<EngineSearch> engine_;
};

// Two independent routes to one answer: the file states the view shows, gathered folder by folder,
// and the files that the engine's search reports for the returned job. A rule that the two sides
// apply differently breaks the equality.
TEST_F(SessionAgainstEngine, TheJobFindsExactlyTheFilesTheViewShowsIncluded) {
  RunSession();
  // A wildcard and a name exclusion on F as well.
  KestrelStringArray folderWildcards, fileWildcards;
  // The pattern is in upper case while the files end in ".txt", so the check on a.txt further down
  // also proves that wildcards ignore case.
  fileWildcards.Add("*.TXT");
  // Advanced options need a folder with an entry of its own. F/other is only covered by F, so the
  // call asserts instead of creating an entry or changing the one of F.
  EXPECT_EQ(AssertText([&] {
              ctl_->OnBackupAdvancedOptionsChanged(Id(t_ + "/F/other"), "/x/", folderWildcards, fileWildcards, false);
            }),
            "NULL != backupDir");
  ctl_->OnBackupAdvancedOptionsChanged(Id(t_ + "/F"), "/x/", folderWildcards, fileWildcards, false);
  // Created after the first listing of F, so F is selected again to read it. Its name does not
  // match "*.TXT", which leaves the exclusion by name as the only reason for the state checked
  // below.
  MakeFile(t_ + "/F/b.dat");
  ctl_->OnSelectedNodeChanged(Id(t_ + "/F"), true);
  ctl_->OnFileChecked("b.dat");
  EXPECT_EQ(view_.FileState("b.dat"), kFileExcludedByName);
  // Every folder on disk is looked up by path in the loop below, the excluded ones too, so the
  // whole tree has to be listed first.
  ExpandAllBelow(t_);
  std::unique_ptr<BackupJobConfig> job = ctl_->CreateBackupJobConfig();
  // Changes only the returned copy; the job inside the controller keeps its report settings.
  job->reportSummaries.Set(false);
  job->reportLogs.Set(false);

  std::set<std::string> shown;
  std::vector<std::string> folders;
  for (const auto& e : fs::recursive_directory_iterator(t_))
    if (e.is_directory()) folders.push_back(e.path().string());
  // The recursive walk yields what lies below its starting folder but not that folder itself.
  folders.push_back(t_);
  for (const std::string& folder : folders) {
    ctl_->OnSelectedNodeChanged(Id(folder), true);
    // The view holds the files of the selected folder only, so they are collected after each
    // selection, before the next one replaces them.
    for (const auto& [name, state] : view_.files)
      if (state == kFileBackedUp) shown.insert(folder + "/" + name);
  }
  ExpectReplayed("every folder shown");
  const std::set<std::string> found = RunSearch(*job);
  // Equality works both ways: a file shown but not found fails, and so does one found but not
  // shown. The single files checked next keep two empty sets from passing and pin one file for
  // several of the rules.
  EXPECT_EQ(shown, found);
  EXPECT_EQ(shown.count(t_ + "/G/g1.txt"), 1u);
  EXPECT_EQ(shown.count(t_ + "/H/Q.PNG"), 1u);
  EXPECT_EQ(shown.count(t_ + "/F/a.txt"), 0u);  // *.TXT
  EXPECT_EQ(shown.count(t_ + "/F/b.dat"), 0u);
}

// ---- accounts through the replaced user database

// Each account with the common folders that exist in its home.
struct AccountSetup {
  const char* name;
  std::vector<const char*> folders;
};

// "Other Users" needs at least one other account, and each of them must have two or more common
// folders in its home. With ann at two folders and bob at one, the node stays hidden for both.
TEST_F(ControllerTest, OtherUsersIsShownOnlyWhenAnotherAccountShowsTwoFolders) {
  struct Case {
    const char* what;
    std::vector<AccountSetup> others;
    bool shown;
  };
  // In the third case ann has two folders on disk but still counts as having one, since Downloads
  // is not among the common folders; the next test shows the same in its folder list.
  const std::vector<Case> cases = {
      {"only the system user", {}, false},
      {"another account with two folders", {{"ann", {"Desktop", "Documents"}}}, true},
      {"another account with one folder", {{"ann", {"Documents", "Downloads"}}}, false},
      {"one of two accounts sees too little", {{"ann", {"Music", "Movies"}}, {"bob", {"Pictures"}}}, false},
      {"two accounts that both show enough", {{"ann", {"Music", "Movies"}}, {"bob", {"Pictures", "Desktop"}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New homes for each case, so that folders made for an earlier one do not count towards the
    // two that are needed.
    TempDir homes{"selhome"};
    // Keeps only "tester", the system user added by the fixture, whose own folders do not matter
    // here.
    users_->accounts.resize(1);
    for (const AccountSetup& a : c.others) {
      users_->Add(a.name, homes.Path() + "/" + a.name);
      for (const char* f : a.folders) fs::create_directories(homes.Path() + "/" + a.name + "/" + f);
    }
    // A new view for each case, so that calls[0] is the first call of this Init and not one from
    // an earlier round.
    RecordingSelectionView view;
    Start(nullptr, {}, &view);
    if (c.shown) {
      // Ids are given out as nodes are made. "Other Users" comes first when it is shown and moves
      // "All Folders" from 1 to 2; when it is not shown its id is -1.
      EXPECT_EQ(ctl_->OtherUsersID(), 1);
      EXPECT_EQ(ctl_->AllFoldersID(), 2);
      ASSERT_GE(view.calls.size(), 3u);
      EXPECT_EQ(view.calls[0], "AddFolderTreeNode|1|0|2|Other Users||1|0|0|");
      EXPECT_EQ(view.calls[1], "AddFolderTreeNode|2|0|4|All Folders||1|0|0|");
    } else {
      EXPECT_EQ(ctl_->OtherUsersID(), -1);
      EXPECT_EQ(ctl_->AllFoldersID(), 1);
      ASSERT_GE(view.calls.size(), 2u);
      EXPECT_EQ(view.calls[0], "AddFolderTreeNode|1|0|4|All Folders||1|0|0|");
    }
    EXPECT_EQ(view.calls.back(), "ExpandDefaultTreeNode");
    // The view and the homes end with this round while ctl_ belongs to the fixture, so the
    // controller is dropped first and is not left with a pointer to a dead view.
    ctl_.reset();
  }
}

TEST_F(ControllerTest, AccountsAndTheirCommonFolders) {
  const std::string homes = work_.Path() + "/home";
  users_->Add("ann", homes + "/ann");
  users_->Add("nobody", homes + "/nobody", " ");
  // Cleared by hand because Add would have put the account name in its place.
  users_->accounts.back().displayName = "";
  users_->Add("bob", homes + "/bob");
  for (const char* f : {"Documents/Taxes", "Desktop", "Library/Preferences", "Movies", "Downloads"})
    fs::create_directories(homes + "/ann/" + f);
  // "nobody" gets as many folders as bob, so only its missing display name can explain why it is
  // left out of the tree.
  for (const char* f : {"Music", "Pictures"}) {
    fs::create_directories(homes + "/bob/" + f);
    fs::create_directories(homes + "/nobody/" + f);
  }
  Start();
  ASSERT_EQ(ctl_->OtherUsersID(), 1);

  std::unique_ptr<CommonFolderList> list = ctl_->GetPlatformCommonFoldersList("ann");
  std::vector<std::tuple<int, std::string, std::string>> got;
  // Type, path and name are compared together and in order. Downloads exists in ann's home but is
  // not in the expected list.
  for (int i = 0; i < list->Count(); i++)
    got.emplace_back(list->GetAt(i)->ftype, list->GetAt(i)->path.c_str(), list->GetAt(i)->displayName.c_str());
  const std::vector<std::tuple<int, std::string, std::string>> expected = {
      {kFolderDesktop, homes + "/ann/Desktop", "Desktop"},
      {kFolderDocuments, homes + "/ann/Documents", "Documents"},
      {kFolderMovies, homes + "/ann/Movies", "Movies"},
      {kFolderPreferences, homes + "/ann/Library/Preferences", "Preferences"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(ctl_->GetPlatformCommonFoldersList("stranger")->Count(), 0);

  // The system user and accounts without a display name are left out; names start upper case.
  ctl_->ExpandPlaceholderParent(1);
  EXPECT_EQ(ChildNames(1), (std::vector<std::string>{"Ann", "Bob"}));
  // Listing the accounts turns "All Folders" back into a placeholder, so only one of the two top
  // nodes is open at a time.
  EXPECT_EQ(view_.Calls("CollapseToPlaceholder"), std::vector<std::string>{"CollapseToPlaceholder|2"});
  // Ann is the first child, and Bob has the next id because both were added in one expansion.
  const uint32_t ann = ctl_->LocalView().FindNode(1)->children.First()->id;
  EXPECT_EQ(view_.Calls("AddFolderTreeNode").back(),
            "AddFolderTreeNode|" + std::to_string(ann + 1) + "|1|5|Bob||1|0|0|bob");
  ctl_->ExpandPlaceholderParent(ann);
  EXPECT_EQ(ChildNames(ann), (std::vector<std::string>{"Desktop", "Documents", "Movies", "Preferences"}));
  // Common folders: placeholders only when they have subfolders, with their folder type.
  const std::vector<std::string> added = view_.Calls("AddFolderTreeNode");
  // Counted from the end, since the four folders are the last nodes added: Preferences, Movies,
  // Documents, Desktop. Bob already took ann + 1, so Desktop is ann + 2 and Documents ann + 3.
  // Documents contains Taxes and gets a placeholder, a 1 after its path; the empty Desktop gets 0.
  EXPECT_EQ(added[added.size() - 3], "AddFolderTreeNode|" + std::to_string(ann + 3) + "|" + std::to_string(ann) +
                                         "|7|Documents|" + homes + "/ann/Documents|1|1|6|");
  EXPECT_EQ(added[added.size() - 4], "AddFolderTreeNode|" + std::to_string(ann + 2) + "|" + std::to_string(ann) +
                                         "|7|Desktop|" + homes + "/ann/Desktop|0|1|8|");
  ctl_->OnSelectedNodeChanged(ann, false);
  EXPECT_EQ(view_.calls.back(), "SetBackupView|2");
  ctl_->OnSelectedNodeChanged(1, false);
  EXPECT_EQ(view_.calls.back(), "SetBackupView|2");
  ctl_->OnSelectedNodeChanged(2, false);
  EXPECT_EQ(view_.calls.back(), "SetBackupView|3");

  // Expanding "All Folders" collapses "Other Users".
  ctl_->ExpandPlaceholderParent(2);
  EXPECT_EQ(view_.Calls("CollapseToPlaceholder").back(), "CollapseToPlaceholder|1");
  EXPECT_TRUE(ChildNames(1).empty());
  ExpectReplayed("accounts");
}

TEST_F(ControllerTest, ExpandPathSelectsUnderOtherUsersBeforeAllFolders) {
  const std::string homes = work_.Path() + "/home";
  users_->Add("ann", homes + "/ann");
  for (const char* f : {"Documents/Taxes/2024", "Desktop"}) fs::create_directories(homes + "/ann/" + f);
  fs::create_directories(work_.Path() + "/elsewhere/deep");
  Start();
  ASSERT_EQ(ctl_->OtherUsersID(), 1);

  ctl_->ExpandPath((homes + "/ann/Documents/Taxes").c_str());
  std::vector<std::string> selected = view_.Calls("SelectTreeNode");
  ASSERT_EQ(selected.size(), 1u);
  // The recorded call is the name, a bar and the node id; the text after the bar is turned back
  // into a number to find the node.
  SelectionTreeNode* node = ctl_->LocalView().FindNode(std::stoul(selected[0].substr(selected[0].find('|') + 1)));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::string(node->path.c_str()), homes + "/ann/Documents/Taxes");
  // From Taxes the parents are Documents, then ann's account, then "Other Users" with id 1. The
  // same folder could also be reached from "/", so the parents are what shows which branch was
  // used.
  EXPECT_EQ(node->parent->parent->kind, kNodeAccount);
  EXPECT_EQ(node->parent->parent->parent->id, 1u);
  EXPECT_EQ(ctl_->SelectedNodeID(), 0u);  // the monitor reports the selection itself
  ExpectReplayed("under Other Users");

  // A path outside every account: the accounts are collapsed again and "All Folders" finds it.
  ctl_->ExpandPath((work_.Path() + "/elsewhere/deep").c_str());
  selected = view_.Calls("SelectTreeNode");
  ASSERT_EQ(selected.size(), 2u);
  node = ctl_->LocalView().FindNode(std::stoul(selected[1].substr(selected[1].find('|') + 1)));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::string(node->path.c_str()), work_.Path() + "/elsewhere/deep");
  EXPECT_TRUE(ChildNames(1).empty());
  ExpectReplayed("under All Folders");

  ctl_->ExpandPath((work_.Path() + "/missing").c_str());
  // A path that does not exist selects nothing: the count stays at the two selections made before.
  EXPECT_EQ(view_.Calls("SelectTreeNode").size(), 2u);
}

// Expanding what is already listed, by the path or by the node, lists nothing again.
TEST_F(ControllerTest, ExpandingAListedNodeAgainAddsNoChildren) {
  const std::string deep = work_.Path() + "/a/b/c";
  fs::create_directories(deep);
  // A second folder next to b, so that a has two children and a repeated listing would show up as
  // more than two.
  fs::create_directories(work_.Path() + "/a/b2");
  Start();
  ctl_->ExpandPath(deep.c_str());
  const size_t added = view_.Calls("AddFolderTreeNode").size();
  ctl_->ExpandPath(deep.c_str());
  ctl_->ExpandPlaceholderParent(Id(work_.Path() + "/a"));
  EXPECT_EQ(view_.Calls("AddFolderTreeNode").size(), added);
  EXPECT_EQ(ChildNames(Id(work_.Path() + "/a")).size(), 2u);
  // The repeated call still asks the view to select the folder; it is only the listing that is
  // skipped.
  EXPECT_EQ(view_.Calls("SelectTreeNode").size(), 2u);
  ExpectReplayed("expanded twice");
}

// ---- what a folder listing leaves out

class MountTableFile {
 public:
  // The mount table path is a global setting, so the destructor takes it back even when a failed
  // assertion leaves the test early, and later tests do not read this test's table.
  explicit MountTableFile(const std::string& path) { SetMountTablePath(path.c_str()); }
  ~MountTableFile() { SetMountTablePath(nullptr); }
};

TEST_F(ControllerTest, ListingsLeaveOutNetOnlineDiskVolumesAndLinks) {
  const std::string t = work_.Path() + "/t";
  for (const char* f : {"/media/Disk", "/media/Keep", "/media/disk2", "/vols/Vol", "/vols/Plain", "/real/.hidden"})
    fs::create_directories(t + f);
  // Points to a folder that is itself listed, so a link that was followed would appear as an extra
  // name next to "real".
  fs::create_directory_symlink(t + "/real", t + "/link");
  MakeFile(t + "/file");
  // Makes vols/Vol a mount point in the table. It lies outside the volume root set below, so it
  // covers a different case from media/Disk, which is found under that root.
  WriteWholeFile(work_.Path() + "/mounts", "server:/x " + t + "/vols/Vol nfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
  MountTableFile table(work_.Path() + "/mounts");
  ScopedKestrelSetting volumeRoot(selectionVolumeRootSetting, (t + "/media/").c_str());
  // The last two entries must not remove anything: "disk2x" differs from the folder disk2 by one
  // letter, so whole names are compared, and an empty entry must not match every folder.
  Start(nullptr, {"Disk", "Vol", "disk2x", ""});

  ExpandTo(t);
  std::vector<std::string> names = ChildNames(Id(t));
  // The file system returns folders in no fixed order, so names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"media", "real", "vols"}));
  ctl_->ExpandPlaceholderParent(Id(t + "/media"));
  names = ChildNames(Id(t + "/media"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Keep", "disk2"}));
  ctl_->ExpandPlaceholderParent(Id(t + "/vols"));
  EXPECT_EQ(ChildNames(Id(t + "/vols")), std::vector<std::string>{"Plain"});
  ctl_->ExpandPlaceholderParent(Id(t + "/real"));
  // A name that starts with a dot is no reason to leave a folder out.
  EXPECT_EQ(ChildNames(Id(t + "/real")), std::vector<std::string>{".hidden"});
  // "/net" is never listed (where this computer has one).
  for (const std::string& name : ChildNames(1)) EXPECT_NE(name, "net");
  // The bar after the id belongs to the text searched for; without it, id 5 would also match the
  // calls for 50 or 51.
  EXPECT_EQ(view_.Calls("AddFolderTreeNode|" + std::to_string(Id(t + "/real")) + "|").size(), 1u);
  ExpectReplayed("listing");
}

// ---- the action tables

TEST_F(ControllerTest, ChecksThatCannotBeDoneExplainWhyAndChangeNothing) {
  const std::string t = work_.Path() + "/t";
  for (const char* f : {"/W/a.bak", "/W/skipme/s.txt", "/W/ex/in/i.txt", "/W/ex/e.txt", "/T/doc.txt"}) MakeFile(t + f);
  auto job = std::make_unique<BackupJobConfig>();
  job->backupJobType.Set(bjBlock);
  auto* w = new BackupDirectoryConfig();
  w->directoryName.Set((t + "/W").c_str());
  // One backup folder with three kinds of exclusion: a folder wildcard, a folder by its path and a
  // file wildcard. Each leads to a different state and so to a different message.
  w->excludeDirectoriesWildcard.value.Add("skip*");
  w->excludeDirectories.value.Add((t + "/W/ex").c_str());
  w->excludeFilesWildcard.value.Add("*.bak");
  job->AddBackupDirectory(w);
  auto* types = new BackupDirectoryConfig();
  types->directoryName.Set((t + "/T").c_str());
  types->includeType.Set(itListedTypes);
  types->fileList.value.Add(".jpg");
  job->AddBackupDirectory(types);
  Start(std::move(job));
  ExpandTo(t);
  ctl_->ExpandPlaceholderParent(Id(t + "/W"));
  // Excluded folders can still be expanded, which is how "in" gets into the tree with the state it
  // takes from its parent.
  ctl_->ExpandPlaceholderParent(Id(t + "/W/ex"));

  struct FolderCase {
    const char* folder;
    int state;
    const char* message;
  };
  const FolderCase folders[] = {
      {"/W/skipme", kFolderExcludedByWildcard,
       "The folder you selected has been excluded by a wildcard filter on the parent folder.\nYou must change the "
       "wildcard filter to backup this folder."},
      {"/W/ex/in", kFolderExcludedByAncestor,
       "The folder you selected has been excluded because a parent folder is excluded.\nYou must remove the parent "
       "folder exclusion to backup this folder."},
  };
  for (const FolderCase& c : folders) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(State(t + c.folder), c.state);
    ctl_->OnNodeChecked(Id(t + c.folder));
    // For folders the message is the last call, so a refused check sends nothing after it.
    EXPECT_EQ(view_.calls.back(), std::string("DisplayErrorMessage|") + c.message + "|Unable to add folder to backup");
    ctl_->OnSelectedNodeChanged(Id(t + c.folder), false);
    EXPECT_EQ(view_.Calls("SetBackupView").back(), "SetBackupView|6");
    // The reason is sent as the number of the folder's check state, so the view can tell a
    // wildcard from an excluded parent.
    EXPECT_EQ(view_.Calls("SetBackupOptionsExcludedReason").back(),
              "SetBackupOptionsExcludedReason|" + std::to_string(c.state));
  }

  struct FileCase {
    const char* folder;
    const char* file;
    int state;
    const char* message;
  };
  const FileCase files[] = {
      {"/W", "a.bak", kFileExcludedByWildcard,
       "This file is excluded based on a wildcard filter.\nYou must remove the wildcard filter to backup this file."},
      {"/T", "doc.txt", kFileExcludedByType,
       "This file is excluded because it is not in the list of file types included in your backup.\nYou must remove "
       "add this type of file to your list of file types to backup."},
      {"/W/ex", "e.txt", kFileFolderExcluded,
       "The file you selected has been excluded because a parent folder is excluded.\nYou must remove the parent "
       "folder exclusion to backup this file."},
  };
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.file);
    ctl_->OnSelectedNodeChanged(Id(t + c.folder), true);
    EXPECT_EQ(view_.FileState(c.file), c.state);
    const size_t before = view_.calls.size();
    ctl_->OnFileChecked(c.file);
    ASSERT_GT(view_.calls.size(), before);
    // The message is looked up at the first new position instead of at the end, so this check
    // holds whether or not the file list is sent again after it. The assertion before it guards
    // the index.
    EXPECT_EQ(view_.calls[before], std::string("DisplayErrorMessage|") + c.message + "|Unable to add file to backup");
    EXPECT_EQ(view_.FileState(c.file), c.state);
  }
  std::unique_ptr<BackupJobConfig> after = ctl_->CreateBackupJobConfig();
  EXPECT_EQ(after->backupDirectories.Count(), 2);
  const BackupDirectoryConfig* w2 = after->backupDirectories.First();
  EXPECT_EQ(Texts(w2->excludeDirectories.value), std::vector<std::string>{t + "/W/ex"});
  // Had the check of a.bak been taken as an ordinary uncheck, its path would be in this list now.
  EXPECT_TRUE(w2->excludeFiles.value.Count() == 0);
  ExpectReplayed("refused");
}

TEST_F(ControllerTest, FileChecksEditTheFolderLists) {
  const std::string t = work_.Path() + "/t";
  for (const char* f : {"/A/a1", "/A/a2", "/L/l1", "/L/l2"}) MakeFile(t + f);
  Start();
  ExpandTo(t);
  ctl_->OnSelectedNodeChanged(Id(t + "/A"), true);
  ctl_->OnNodeChecked(Id(t + "/A"));
  ctl_->OnSelectedNodeChanged(Id(t + "/L"), true);
  ctl_->OnFileChecked("l1");  // state 1: L becomes a list of files

  struct Case {
    const char* folder;
    const char* file;
    int before, after;
    std::vector<std::string> excludeFiles, fileList;  // of the folder afterwards
  };
  // The rows build on each other and must stay in this order. A takes all files, so a check adds a
  // full path to excludeFiles and the next one removes it. L lists its files, so checks edit
  // fileList by bare name: it starts with l1, gains l2 and then loses l1.
  const std::vector<Case> cases = {
      {"/A", "a1", kFileBackedUp, kFileExcludedByName, {t + "/A/a1"}, {}},
      {"/A", "a1", kFileExcludedByName, kFileBackedUp, {}, {}},
      {"/L", "l2", kFileNotListed, kFileBackedUp, {}, {"l1", "l2"}},
      {"/L", "l1", kFileBackedUp, kFileNotListed, {}, {"l2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.file);
    ctl_->OnSelectedNodeChanged(Id(t + c.folder), true);
    EXPECT_EQ(view_.FileState(c.file), c.before);
    ctl_->OnFileChecked(c.file);
    EXPECT_EQ(view_.FileState(c.file), c.after);
    EXPECT_EQ(Texts(Dir(t + c.folder)->excludeFiles.value), c.excludeFiles);
    EXPECT_EQ(Texts(Dir(t + c.folder)->fileList.value), c.fileList);
    // What the view now shows is what a fresh listing shows.
    ctl_->OnSelectedNodeChanged(Id(t + c.folder), true);
    EXPECT_EQ(view_.FileState(c.file), c.after);
  }
  // A name that is not in the shown listing must change neither view, which the comparison after
  // it confirms.
  ctl_->OnFileChecked("unknown");
  ExpectReplayed("files");
}

// ---- options, type counts, batches, shares, calls before Init

TEST_F(ControllerTest, FolderOptionsAndTypeCounts) {
  const std::string t = work_.Path() + "/t";
  // Each file is 5 bytes, so the totals expected below can be worked out from the number of files.
  for (const char* f : {"/P/a.jpg", "/P/b.JPG", "/P/c.png", "/P/d.txt", "/P/sub/e.jpg"}) MakeFile(t + f, "12345");
  Start();
  ExpandTo(t);
  const uint32_t p = Id(t + "/P");
  ctl_->ExpandPlaceholderParent(p);
  ctl_->OnSelectedNodeChanged(p, true);
  EXPECT_EQ(view_.Calls("SetBackupOptionsIncludeType").back(), "SetBackupOptionsIncludeType|4|0");
  ctl_->OnBackupOptionsChanged(p, itListedTypes, true);
  EXPECT_EQ(State(t + "/P"), kFolderBackupRestricted);
  ctl_->OnFileTypeChecked("GROUP-5");
  ctl_->OnFileTypeChecked(".txt");
  ctl_->OnSelectedNodeChanged(p, false);
  // The listed types are shown checked at once; the counts follow from the background count.
  std::vector<std::string> checked = view_.Calls("UpdateFileTypeChecked");
  // Only the last two calls count, because checking the types one by one has already sent earlier
  // ones. They come in the order in which the types were added.
  ASSERT_GE(checked.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(checked.end() - 2, checked.end()),
            (std::vector<std::string>{"UpdateFileTypeChecked|GROUP-5|0", "UpdateFileTypeChecked|.txt|0"}));
  // The count runs in the background, and its results reach the view only through Think. Waiting
  // for the end first makes the totals final when Think is called.
  ASSERT_TRUE(Eventually([&] { return !ctl_->Oracle()->BackupEnumerationActive(); }));
  view_.calls.clear();
  ctl_->Think();
  std::map<std::string, std::string> counts;
  // "UpdateFileTypeCount|" is 20 characters long, so the search for the next bar starts at the
  // type name, and the key is the call up to and including that name. If a type is sent more than
  // once, the last call wins.
  for (const std::string& c : view_.Calls("UpdateFileTypeCount|")) counts[c.substr(0, c.find('|', 20))] = c;
  // a.jpg, b.JPG and sub/e.jpg make 3 files and 15 bytes: case is ignored and subfolders are
  // counted. The group adds c.png for 4 files and 20 bytes.
  EXPECT_EQ(counts["UpdateFileTypeCount|.jpg"], "UpdateFileTypeCount|.jpg|3|15|0");
  EXPECT_EQ(counts["UpdateFileTypeCount|GROUP-5"], "UpdateFileTypeCount|GROUP-5|4|20|3");
  EXPECT_EQ(counts["UpdateFileTypeCount|.txt"], "UpdateFileTypeCount|.txt|1|5|0");
  const std::vector<std::string> byGroup = view_.Calls("UpdateFileTypeChecked");
  // .jpg appears as checked through its group once files of that type have been counted. .txt was
  // listed by itself, so it must not be marked that way.
  EXPECT_NE(std::find(byGroup.begin(), byGroup.end(), "UpdateFileTypeChecked|.jpg|2"), byGroup.end());
  EXPECT_EQ(std::find(byGroup.begin(), byGroup.end(), "UpdateFileTypeChecked|.txt|2"), byGroup.end());
  view_.calls.clear();
  ctl_->Think();  // nothing new counted
  EXPECT_TRUE(view_.calls.empty());

  // Advanced options of a backup folder come back; other nodes leave the outputs alone.
  KestrelStringArray folderWildcards, fileWildcards;
  folderWildcards.Add("cache*");
  ctl_->OnBackupAdvancedOptionsChanged(p, "/remote/", folderWildcards, fileWildcards, true);
  CStr remote = "unset";
  KestrelStringArray gotFolders, gotFiles;
  bool unchanged = false;
  ctl_->GetBackupAdvancedOptions(p, remote, gotFolders, gotFiles, unchanged);
  EXPECT_STREQ(remote.c_str(), "/remote/");
  EXPECT_EQ(Texts(gotFolders), std::vector<std::string>{"cache*"});
  EXPECT_TRUE(unchanged);
  // A marker value: if it is still there after the call, the output was left alone and not
  // cleared.
  remote = "unset";
  ctl_->GetBackupAdvancedOptions(static_cast<uint32_t>(ctl_->AllFoldersID()), remote, gotFolders, gotFiles, unchanged);
  EXPECT_STREQ(remote.c_str(), "unset");
  // The subfolder is covered by P but has no entry of its own, so asking for its options asserts,
  // unlike "All Folders", which is simply ignored.
  EXPECT_EQ(
      AssertText([&] { ctl_->GetBackupAdvancedOptions(Id(t + "/P/sub"), remote, gotFolders, gotFiles, unchanged); }),
      "NULL != backupDir");

  // An include type the job does not know is refused and changes nothing.
  for (int bad : {-1, 5}) {
    try {
      ctl_->OnBackupOptionsChanged(p, bad, true);
      // Reached only when the call did not throw, so a value that is accepted by mistake fails the
      // test here.
      ADD_FAILURE() << bad;
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xInvalidSettingsData);
      EXPECT_STREQ(e.errorDetails.c_str(), ("Invalid include type " + std::to_string(bad)).c_str());
    }
    EXPECT_EQ(Dir(t + "/P")->includeType.value, itListedTypes);
  }

  // Another include type stops the count; Think then sends nothing.
  ctl_->OnBackupOptionsChanged(p, itAllFiles, true);
  EXPECT_EQ(ctl_->Oracle()->Enumerator(), nullptr);
  view_.calls.clear();
  ctl_->Think();
  EXPECT_TRUE(view_.calls.empty());

  // Excluding a folder through its options.
  ctl_->OnFolderExcludedChanged(Id(t + "/P/sub"), true);
  // The folder is excluded through its options and not by a check, but it ends in the same state,
  // in the same list.
  EXPECT_EQ(State(t + "/P/sub"), kFolderExcludedByList);
  EXPECT_EQ(view_.Calls("SetBackupOptionsExcludeFolder").back(), "SetBackupOptionsExcludeFolder|1");
  ctl_->OnFolderExcludedChanged(Id(t + "/P/sub"), false);
  EXPECT_EQ(State(t + "/P/sub"), kFolderCoveredRestricted);  // P has a folder wildcard
  ExpectReplayed("options");
}

TEST_F(ControllerTest, AFolderOf250000FilesGoesInThreeBatches) {
  const std::string folder = work_.Path() + "/many";
  fs::create_directories(folder);
  for (int i = 0; i < 250000; i++) {
    const std::string path = folder + "/f" + std::to_string(i);
    // The files are created empty with direct system calls, which keeps the setup of this many
    // files short; each one is closed at once so that open descriptors do not pile up.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Start();
  ExpandTo(work_.Path());  // lists the folder, not its files
  view_.calls.clear();
  ctl_->OnSelectedNodeChanged(Id(folder), true);
  // The 250000 files go out as two full batches of 100000 and a remainder of 50000. The totals
  // after it show that batches add to the list instead of replacing it.
  EXPECT_EQ(view_.Calls("AddFiles"),
            (std::vector<std::string>{"AddFiles|100000", "AddFiles|100000", "AddFiles|50000"}));
  EXPECT_EQ(view_.files.size(), 250000u);
  EXPECT_EQ(ctl_->LocalView().FileCount(), 250000);
}

TEST_F(ControllerTest, FilesOfAFailedListingAreNotSentWithTheNextFolder) {
  const std::string t = work_.Path() + "/t";
  for (const char* f : {"/A/a1", "/A/a2", "/B/b1"}) MakeFile(t + f);
  Start();
  ExpandTo(t);
  // Makes the recording view throw at the next batch, when the two files of A have already been
  // gathered for sending.
  view_.failNextAddFiles = true;
  EXPECT_THROW(ctl_->OnSelectedNodeChanged(Id(t + "/A"), true), KDException);
  ctl_->OnSelectedNodeChanged(Id(t + "/B"), true);
  // A single file in the batch proves that the gathered a1 and a2 were dropped; if they had been
  // kept, this call would carry 3 files.
  EXPECT_EQ(view_.Calls("AddFiles").back(), "AddFiles|1");
  EXPECT_EQ(view_.files, (std::vector<std::pair<std::string, int>>{{"b1", kFileFolderNotBackedUp}}));
  ExpectReplayed("after a failed listing");
}

TEST_F(ControllerTest, NetworkShareLoginsAreStoredAndShown) {
  const std::string share = work_.Path() + "/share";
  fs::create_directories(share);
  Start();
  const size_t before = view_.calls.size();
  // The login goes into the job before the node is added. The folder's parent is not in the tree
  // yet, so adding the node asserts, but the stored login stays, as the checks below show.
  EXPECT_EQ(AssertText([&] { ctl_->AddNetworkShare(share.c_str(), "ann", "secret"); }), "NULL != parentNode");
  // The local view refused the node, so the other view saw nothing of it.
  EXPECT_EQ(view_.calls.size(), before);
  NetworkShareConfig* stored = ctl_->Oracle()->Job().networkShares.First();
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->username.value.c_str(), "ann");
  EXPECT_STREQ(stored->password.value.c_str(), "secret");
  // The path finds the stored share, so the password is replaced in place and no second entry
  // appears. The view is not told.
  EXPECT_TRUE(ctl_->UpdateNetworkShare(share.c_str(), "ann", "new"));
  EXPECT_EQ(ctl_->Oracle()->Job().networkShares.Count(), 1);
  EXPECT_EQ(view_.calls.size(), before);

  // A folder that is a share shows its login with its options.
  ExpandTo(share);
  ctl_->OnSelectedNodeChanged(Id(share), false);
  EXPECT_EQ(view_.Calls("SetBackupOptionsNetworkShareLogin"),
            std::vector<std::string>{"SetBackupOptionsNetworkShareLogin|ann|new"});
  ExpectReplayed("share");
}

TEST_F(ControllerTest, CallsBeforeInitFailAndUnknownNodesDoNothing) {
  BackupSelectionController ctl(nullptr, users_);
  // The assertion names what is missing: calls that work on the tree fail on the view, calls that
  // need only the job fail on the oracle. The two id getters do not assert and give -1.
  EXPECT_EQ(AssertText([&] { ctl.CreateBackupJobConfig(); }), "NULL != oracle");
  EXPECT_EQ(AssertText([&] { ctl.Think(); }), "NULL != oracle");
  EXPECT_EQ(AssertText([&] { ctl.ExpandPlaceholderParent(1); }), "NULL != view");
  EXPECT_EQ(AssertText([&] { ctl.OnNodeChecked(1); }), "NULL != view");
  EXPECT_EQ(AssertText([&] { ctl.AddNetworkShare("/x", "u", "p"); }), "NULL != view");
  EXPECT_EQ(AssertText([&] { ctl.UpdateNetworkShare("/x", "u", "p"); }), "NULL != oracle");
  EXPECT_EQ(ctl.AllFoldersID(), -1);
  EXPECT_EQ(ctl.OtherUsersID(), -1);

  Start();
  const size_t before = view_.calls.size();
  // Id 0 is the root, which can be neither expanded nor checked, and 77 has not been given to a
  // node. Both must be ignored without a call to the view.
  for (uint32_t id : {0u, 77u}) {
    ctl_->ExpandPlaceholderParent(id);
    ctl_->OnSelectedNodeChanged(id, true);
    ctl_->OnNodeChecked(id);
    ctl_->OnBackupOptionsChanged(id, itAllFiles, true);
    ctl_->OnFolderExcludedChanged(id, true);
  }
  // No folder is selected at this point, so there is nothing that a file or type check could apply
  // to.
  ctl_->OnFileChecked("none");
  ctl_->OnFileTypeChecked(".jpg");
  EXPECT_EQ(view_.calls.size(), before);
  EXPECT_EQ(ctl_->Oracle()->Job().backupDirectories.Count(), 0);
}

}  // namespace
