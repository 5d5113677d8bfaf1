// The monitor's backup selection proxy and job oracle proxy against a real service in
// process, its endpoint on a free port, on a temporary tree: a whole selection session
// whose replayed view matches the service's own view after every step, the job it
// returns, the background count over the link, and the replay of answers that hold an
// event the monitor cannot show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backup/search/KFoundBackupFileList.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/selection/BackupJobOracleProxy.h"
#include "link/selection/BackupSelectionProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/selection/BackupSelectionController.h"
#include "service/selection/SelectionCodes.h"
#include "service/selection/SelectionViews.h"
#include "tests/link/host/InProcessService.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;

// Copies the text out, so the result stays valid after the CStr is gone and compares by content in
// the checks below.
std::string Str(const CStr& s) { return std::string(s.View()); }

// An existing file is overwritten, and a size of 0 makes an empty one. The stream is a temporary
// that closes at the end of the statement, so the file is complete on disk before the caller goes
// on.
void WriteFile(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The dialog's view on the monitor side: keeps what it was shown (a local view) and the
// names of the files and types it heard of, the messages and the calls.
class ReplayView : public LocalSelectionView {
 public:
  uint32_t AddFolderTreeNode(uint32_t id, uint32_t parent, int kind, const char* name, const char* path,
                             bool placeholder, int state, int type, const char* data) override {
    // Sync stops when a round leaves this counter unchanged, so an override that did not count
    // could end the loop early. Calls this class does not override, such as UpdateFileTypeCount or
    // ClearTypesList, are not counted.
    calls++;
    return LocalSelectionView::AddFolderTreeNode(id, parent, kind, name, path, placeholder, state, type, data);
  }
  void AddFile(const char* name, int64_t size, int state) override {
    calls++;
    // Keyed by name: a file reported twice keeps the size it came with last.
    files[name] = size;
    LocalSelectionView::AddFile(name, size, state);
  }
  void AddFiles(const KFoundBackupFileList& list) override {
    calls++;
    for (const KFoundBackupFile* f = list.First(); f; f = list.Next(f)) files[Str(f->filename)] = f->size;
    LocalSelectionView::AddFiles(list);
  }
  void ClearFileList() override {
    calls++;
    // Emptied together with the base's list, so the map holds only what was heard since the last
    // clear and can be asked for the files now shown.
    files.clear();
    LocalSelectionView::ClearFileList();
  }
  void SetFolderTreeNodeCheckState(uint32_t id, int state) override {
    calls++;
    LocalSelectionView::SetFolderTreeNodeCheckState(id, state);
  }
  void SetFileCheckState(const char* name, int state) override {
    calls++;
    LocalSelectionView::SetFileCheckState(name, state);
  }
  void UpdateFileTypeChecked(const char* name, int state) override {
    calls++;
    // Names are appended and never removed, so Dump also asks about a type that has since been
    // unchecked. A type heard of twice gives two lines.
    types.push_back(name);
    LocalSelectionView::UpdateFileTypeChecked(name, state);
  }
  void CollapseToPlaceholder(uint32_t id) override {
    calls++;
    LocalSelectionView::CollapseToPlaceholder(id);
  }
  void SelectTreeNode(uint32_t id) override {
    calls++;
    // Only recorded, not passed on to the base; the same holds for the options, the view switch
    // and the messages below.
    selected = id;
  }
  void SetBackupView(int) override { calls++; }
  void SetBackupOptionsIncludeType(int type, bool subdirs) override {
    calls++;
    includeType = type;
    includeSubdirs = subdirs;
  }
  void DisplayErrorMessage(const char* message, const char* title) override {
    calls++;
    // Title and text are joined in one string: "can't" under "Title & more" is kept as "Title &
    // more: can't".
    messages.push_back(std::string(title) + ": " + message);
  }

  int calls = 0;
  uint32_t selected = 0;
  // -1 means that no include type has been shown yet.
  int includeType = -1;
  bool includeSubdirs = false;
  std::map<std::string, int64_t> files;
  std::vector<std::string> types;
  std::vector<std::string> messages;
};

// Walks each node before its children, in child order, and indents by depth. A node under another
// parent, or siblings in another order, therefore change the text even if every id is present.
void DumpNodes(const SelectionTreeNode* node, int depth, std::ostringstream& out) {
  out << std::string(depth, ' ') << node->id << " " << node->kind << " " << Str(node->name) << " " << Str(node->path)
      << " " << node->checkState << " " << Str(node->data) << "\n";
  for (const SelectionTreeNode* c = node->children.First(); c; c = SelectionTreeNode::ChildList::Next(c))
    DumpNodes(c, depth + 1, out);
}

// The tree, the files and the checked types of a view as text, the files and types
// being those the replayed view heard of.
std::string Dump(LocalSelectionView& view, const ReplayView& names) {
  std::ostringstream out;
  DumpNodes(view.FindNode(0), 0, out);
  // The names printed below come from one view only. The total shows up a file the other view
  // holds that the replay never heard of.
  out << "files " << view.FileCount() << "\n";
  for (const auto& [name, size] : names.files) {
    // Asks the view by name instead of listing its own files, so that two views are asked the same
    // questions in the same order. A file that one of them lacks prints -1 there and makes the
    // texts differ.
    const SelectionFileEntry* f = view.FindFile(name.c_str());
    out << name << " " << (f ? f->checkState : -1) << "\n";
  }
  out << "types " << view.CheckedTypeCount() << "\n";
  for (const std::string& type : names.types) {
    const FileTypeCounts* t = view.FindCheckedType(type.c_str());
    out << type << " " << (t ? t->state : -1) << "\n";
  }
  return out.str();
}

// Depth first, returning the first folder whose path matches exactly. A node of another kind with
// that path is passed over, but its children are still searched. Null if the tree does not hold
// the folder, for example because its parent has not been expanded yet.
const SelectionTreeNode* NodeOf(const SelectionTreeNode* node, const std::string& path) {
  if (node->kind == kNodeFolder && Str(node->path) == path) return node;
  for (const SelectionTreeNode* c = node->children.First(); c; c = SelectionTreeNode::ChildList::Next(c))
    if (const SelectionTreeNode* found = NodeOf(c, path)) return found;
  return nullptr;
}

class SelectionProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { check_ = std::make_unique<OnlineCheckStandin>(); }
  static void TearDownTestSuite() { check_.reset(); }

  void SetUp() override {
    check_->Use();

    // tree/photos/{a.jpg,b.png,notes.txt}, photos/trips/{2019/deep,2020}, photos/raw,
    // tree/other/loose.txt
    tree_ = root_.Path() + "/tree";
    fs::create_directories(tree_ + "/photos/trips/2019/deep");
    fs::create_directories(tree_ + "/photos/trips/2020");
    fs::create_directories(tree_ + "/photos/raw");
    fs::create_directories(tree_ + "/other");
    // The three files directly in photos add up to 100 + 200 + 300 = 600 bytes, and no folder
    // below it holds a file. The enumeration test expects exactly 3 files and 600 bytes, so a
    // change here must be carried over there.
    WriteFile(tree_ + "/photos/a.jpg", 100);
    WriteFile(tree_ + "/photos/b.png", 200);
    WriteFile(tree_ + "/photos/notes.txt", 300);
    WriteFile(tree_ + "/other/loose.txt", 10);

    // The service's cache lies beside the tree, not in it, so nothing written there can turn up in
    // the folders and counts under test.
    service_ = StartInProcessService(root_.Path() + "/cache/");

    // The port is known only once the service has started, and the greeting needs the address, so
    // these steps cannot change places.
    KXRTransport::SetServiceAddress("127.0.0.1", service_->Port());
    SayHello();
  }
  void TearDown() override {
    // The client side is reset while its service still exists; after the service is gone, the
    // process-wide network state is dropped so that it does not carry over into the next test.
    KXRTransport::ResetTransport();
    service_.reset();
    KestrelOnlineCheck::ResetGlobal();
    PingwellClientSingleton::ShutdownIfStarted();
    KestrelHosts::Reset();
  }

  // Must equal the identity under which the service files objects made by this process, since
  // controllers are looked up and counted by it.
  std::string Identity() const { return "uid:" + std::to_string(getuid()); }

  // Fetches and replays until the service has nothing more queued.
  void Sync(BackupSelectionProxy& proxy, ReplayView& view) {
    for (;;) {
      // The view has to be the one given to Init, as its counter tells whether the round replayed
      // anything. If one round brings five calls and the next none, the loop ends after the
      // second.
      const int before = view.calls;
      proxy.Think();
      proxy.ProcessEvents();
      if (view.calls == before) return;
    }
  }
  // The service's own view of the proxy's controller, read between its calls.
  std::string ServiceDump(BackupSelectionProxy& proxy, const ReplayView& names) {
    // Kept in a local variable while the raw pointer taken from it is in use.
    KXRDispatcher::Target target = service_->Dispatcher().FindCallable(proxy.ObjectHandle(), Identity());
    auto* controller = dynamic_cast<BackupSelectionController*>(target.get());
    // A missing object or one of another type yields a text that no dump can equal, so the
    // comparison fails readably instead of crashing.
    if (!controller) return "(no controller)";
    // Held until Dump has built its whole string, so no call can change the controller's view
    // halfway through.
    std::lock_guard<std::mutex> turn(controller->CallMutex());
    return Dump(controller->LocalView(), names);
  }
  // Takes the path relative to the tree. An unknown folder gives -1, which fails the comparison
  // instead of dereferencing null.
  int State(ReplayView& view, const std::string& path) {
    const SelectionTreeNode* node = NodeOf(view.FindNode(0), tree_ + path);
    return node ? node->checkState : -1;
  }
  // Returns 0 for a folder the view does not hold. 0 is also the id the root is found under, so a
  // test that depends on the folder should check for it first.
  uint32_t ID(ReplayView& view, const std::string& path) {
    const SelectionTreeNode* node = NodeOf(view.FindNode(0), tree_ + path);
    return node ? node->id : 0;
  }

  // Declared first and so destroyed last, after the members that use files below it.
  TestRoot root_;
  std::string tree_;
  std::unique_ptr<KDService> service_;
  static inline std::unique_ptr<OnlineCheckStandin> check_;
};

TEST_F(SelectionProxyTest, ASessionReplaysTheServiceViewAndReturnsEveryEdit) {
  std::unique_ptr<BackupSelectionProxy> proxy = BackupSelectionProxy::Create();
  ReplayView view;
  // Fetches before comparing, because an edit reaches the view only through replayed events. Both
  // dumps take their names from the same view, and the trace tells which step diverged.
  const auto step = [&](const char* what) {
    SCOPED_TRACE(what);
    Sync(*proxy, view);
    EXPECT_EQ(Dump(view, view), ServiceDump(*proxy, view));
  };

  proxy->Init(&view, std::make_unique<BackupJobConfig>(), nullptr, CStr(""));
  step("Init");
  const SelectionTreeNode* allFolders = nullptr;
  for (const SelectionTreeNode* c = view.FindNode(0)->children.First(); c; c = SelectionTreeNode::ChildList::Next(c))
    if (c->kind == kNodeAllFolders) allFolders = c;
  ASSERT_NE(allFolders, nullptr);
  EXPECT_EQ(Str(allFolders->name), "All Folders");

  // The folders below are not in the tree until their parent is expanded, so this comes before any
  // lookup by path.
  proxy->ExpandPlaceholderParent(allFolders->id);
  step("expand All Folders");
  EXPECT_GT(view.NodeCount(), 2);

  proxy->ExpandPath(CStr((tree_ + "/photos/trips/2019/deep").c_str()));
  step("ExpandPath");
  // Has to be an ASSERT ahead of the next check: a missing folder has id 0 and so does a view in
  // which nothing was selected, so the comparison alone would pass.
  ASSERT_NE(ID(view, "/photos/trips/2019/deep"), 0u);
  EXPECT_EQ(view.selected, ID(view, "/photos/trips/2019/deep"));

  // A folder checked: 3, everything below it 5, every folder above it 2.
  proxy->OnNodeChecked(ID(view, "/photos"));
  step("check photos");
  EXPECT_EQ(State(view, "/photos"), kFolderBackupAll);
  for (const char* below : {"/photos/trips", "/photos/raw", "/photos/trips/2019", "/photos/trips/2019/deep"})
    EXPECT_EQ(State(view, below), kFolderCoveredAll) << below;
  // Climbs through the folders above the temporary tree as well and stops at the first node that
  // is no folder.
  for (const SelectionTreeNode* up = NodeOf(view.FindNode(0), tree_ + "/photos")->parent; up->kind == kNodeFolder;
       up = up->parent)
    EXPECT_EQ(up->checkState, kFolderHoldsBackup) << Str(up->path);

  // A subfolder excluded: 7, below it 9, between 6, the backup folder 4.
  proxy->OnFolderExcludedChanged(ID(view, "/photos/trips/2019"), true);
  step("exclude 2019");
  EXPECT_EQ(State(view, "/photos/trips/2019"), kFolderExcludedByList);
  EXPECT_EQ(State(view, "/photos/trips/2019/deep"), kFolderExcludedByAncestor);
  EXPECT_EQ(State(view, "/photos/trips"), kFolderCoveredRestricted);
  // The sibling of the excluded folder stays at 5, since nothing below it is excluded; only the
  // folders on the way up to photos change.
  EXPECT_EQ(State(view, "/photos/trips/2020"), kFolderCoveredAll);
  EXPECT_EQ(State(view, "/photos"), kFolderBackupRestricted);

  // A file of a folder that is not backed up, checked.
  proxy->ExpandPath(CStr((tree_ + "/other").c_str()));
  // Files are listed for the selected folder only, and the later file and type calls name no
  // folder, so the selection has to come first.
  proxy->OnSelectedNodeChanged(ID(view, "/other"), true);
  step("select other");
  // Guards the next lines: operator[] would insert a missing name with size 0, and FindFile's
  // result is dereferenced.
  ASSERT_EQ(view.files.count("loose.txt"), 1u);
  EXPECT_EQ(view.files["loose.txt"], 10);
  EXPECT_EQ(view.FindFile("loose.txt")->checkState, kFileFolderNotBackedUp);
  proxy->OnFileChecked(CStr("loose.txt"));
  step("check loose.txt");
  EXPECT_EQ(view.FindFile("loose.txt")->checkState, kFileBackedUp);
  // Checking a single file turned the folder into a backup folder that takes just the listed
  // files, without its subfolders.
  EXPECT_EQ(view.includeType, int(listOfFiles));
  EXPECT_FALSE(view.includeSubdirs);

  // A type checked through its group cannot be unchecked alone; the message names the group.
  const int pictures = GetFileTypeCategory(".jpg");
  // Built from the category of .jpg, so the test does not depend on that category's number.
  const std::string group = std::string(kFileTypeGroupPrefix) + std::to_string(pictures);
  proxy->OnSelectedNodeChanged(ID(view, "/photos"), true);
  // The folder is switched to listed types before a type is checked, with photos already selected.
  proxy->OnBackupOptionsChanged(ID(view, "/photos"), itListedTypes, true);
  proxy->OnFileTypeChecked(CStr(group.c_str()));
  step("check the pictures group");
  ASSERT_NE(view.FindCheckedType(".jpg"), nullptr);
  EXPECT_EQ(view.FindCheckedType(".jpg")->state, kTypeCheckedByGroup);
  // Drops earlier messages, so that the one counted below can only come from the attempt to
  // uncheck .jpg.
  view.messages.clear();
  proxy->OnFileTypeChecked(CStr(".jpg"));
  step("uncheck .jpg");
  ASSERT_EQ(view.messages.size(), 1u);
  EXPECT_NE(view.messages[0].find(GetFileTypeCategoryName(pictures)), std::string::npos) << view.messages[0];

  // Every edit comes back in the job.
  const std::unique_ptr<BackupJobConfig> job = proxy->CreateBackupJobConfig();
  // Two entries, one for each folder checked by hand. The covered subfolders and the excluded one
  // get no entry of their own.
  ASSERT_EQ(job->backupDirectories.Count(), 2);
  std::map<std::string, const BackupDirectoryConfig*> folders;
  for (const BackupDirectoryConfig* d : job->backupDirectories) folders[Str(d->directoryName.value)] = d;
  // A path that is not in the job yields null here, which the ASSERT below catches. The pointers
  // belong to the job and are valid only as long as it is.
  const BackupDirectoryConfig* photos = folders[tree_ + "/photos"];
  const BackupDirectoryConfig* other = folders[tree_ + "/other"];
  ASSERT_TRUE(photos && other);
  EXPECT_EQ(photos->includeType.value, itListedTypes);
  EXPECT_TRUE(photos->includeSubdirs.value);
  // What is stored is the group's name, and the exclusion below is stored as a full path.
  EXPECT_NE(photos->fileList.value.IndexOf(group.c_str()), -1);
  EXPECT_NE(photos->excludeDirectories.value.IndexOf((tree_ + "/photos/trips/2019").c_str()), -1);
  EXPECT_EQ(other->includeType.value, listOfFiles);
  EXPECT_FALSE(other->includeSubdirs.value);
  EXPECT_NE(other->fileList.value.IndexOf("loose.txt"), -1);

  // Gone with the proxy.
  proxy.reset();
  // Destroying the proxy must also delete its controller in the service, or each closed dialog
  // would leave one behind.
  EXPECT_EQ(service_->Dispatcher().OwnedCount(Identity()), 0);
}

TEST_F(SelectionProxyTest, FailuresReachTheCallerOrTheLogAndAnswersAreRead) {
  std::unique_ptr<BackupSelectionProxy> proxy = BackupSelectionProxy::Create();
  // Before Init the service's controller has no job: the fault reaches the caller.
  const KDException early = CatchKD([&] { proxy->CreateBackupJobConfig(); });
  EXPECT_EQ(early.code, xAssertFailed);
  ReplayView view;
  proxy->Init(&view, std::make_unique<BackupJobConfig>(), nullptr, CStr(""));
  proxy->ExpandPath(CStr((tree_ + "/photos").c_str()));
  Sync(*proxy, view);
  // Ids are given by the service, so the folder has one here only after the expansion has been
  // replayed.
  const uint32_t photos = ID(view, "/photos");
  proxy->OnNodeChecked(photos);

  // A user action that fails is logged, not thrown.
  proxy->AddNetworkShare(CStr("/srv/share"), CStr("ann"), CStr("pw"));

  KestrelStringArray folderWildcards, fileWildcards;
  folderWildcards.Add("tmp*");
  fileWildcards.Add("*.bak");
  // Holds characters that mean something in XML, so it comes back intact only if it is escaped on
  // the way out and unescaped on the way in, for the call and for the answer.
  fileWildcards.Add("a&b<c>");
  proxy->OnBackupAdvancedOptionsChanged(photos, CStr("/remote/photos/"), folderWildcards, fileWildcards, true);
  CStr remote;
  KestrelStringArray folders, files;
  bool unchanged = false;
  // Asks the service directly, so no Sync is needed after the change above.
  proxy->GetBackupAdvancedOptions(photos, remote, folders, files, unchanged);
  EXPECT_EQ(Str(remote), "/remote/photos/");
  ASSERT_EQ(folders.Count(), 1);
  EXPECT_EQ(Str(folders.Get(0)), "tmp*");
  ASSERT_EQ(files.Count(), 2);
  EXPECT_EQ(Str(files.Get(1)), "a&b<c>");
  EXPECT_TRUE(unchanged);
  // A node that is no backup folder: empty answers.
  proxy->GetBackupAdvancedOptions(ID(view, "/photos/raw"), remote, folders, files, unchanged);
  EXPECT_EQ(Str(remote), "");
  EXPECT_EQ(folders.Count(), 1);
  EXPECT_FALSE(unchanged);

  const std::unique_ptr<CommonFolderList> common = proxy->GetPlatformCommonFoldersList(CStr("nobody-here"));
  // An unknown user gives an empty list, not a null pointer.
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common->Count(), 0);
}

TEST_F(SelectionProxyTest, OracleProxyCountsOverTheLink) {
  auto proxy = std::make_unique<BackupJobOracleProxy>(std::make_unique<BackupJobConfig>());
  BackupDirectoryConfig photos;
  photos.directoryName.Set((tree_ + "/photos").c_str());
  photos.includeSubdirs.Set(true);
  proxy->StartBackupEnumeration(photos, true);
  // The count runs in the background of the service, so the totals are final only once it reports
  // itself inactive.
  EXPECT_TRUE(Eventually([&] { return !proxy->BackupEnumerationActive(); }));
  // Start values that no count can give, so the checks prove that the call filled them in.
  int count = -1;
  int64_t size = -1;
  proxy->GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size, 600);
  proxy->CancelBackupEnumeration();
  proxy->GetEnumerationCounts(count, size);
  // Cancelling also discards the result of a finished count: 0 again, not the 3 found before.
  EXPECT_EQ(count, 0);
  proxy.reset();
  EXPECT_EQ(service_->Dispatcher().OwnedCount(Identity()), 0);
}

TEST_F(SelectionProxyTest, AFileListOfManyMegabytesArrivesWhole) {
  // Names that escape to five times their length: one list record beyond 8 MiB.
  const std::string big = tree_ + "/big";
  fs::create_directories(big);
  // Each & becomes &amp;, so 200 of them take 1000 characters and 9000 names take 9,000,000, above
  // the 8,388,608 bytes of 8 MiB. Unescaped, a name is at most 204 characters long.
  const std::string amps(200, '&');
  constexpr int kFiles = 9000;
  // The number makes each name unique, from 0 to 8999. The files stay empty because only their
  // names matter.
  for (int i = 0; i < kFiles; i++) WriteFile(big + "/" + amps + std::to_string(i), 0);
  std::unique_ptr<BackupSelectionProxy> proxy = BackupSelectionProxy::Create();
  ReplayView view;
  proxy->Init(&view, std::make_unique<BackupJobConfig>(), nullptr, CStr(""));
  proxy->ExpandPath(CStr(big.c_str()));
  Sync(*proxy, view);
  proxy->OnSelectedNodeChanged(ID(view, "/big"), true);
  Sync(*proxy, view);
  EXPECT_EQ(view.files.size(), size_t(kFiles));
  // The last name made, so a list cut short or a name left escaped would show here.
  EXPECT_EQ(view.files.count(amps + "8999"), 1u);
}

// A "backupsel.Think" answer holding the given records.
std::unique_ptr<KXRMethodResponse> ThinkAnswer(const std::string& events) {
  // The answer is written out as text and parsed again, so the replay reads it as it would one
  // from the link. The records go in as XML, not as text to be escaped.
  KXRMethodResponse written;
  written.AddParamXML("events", events.c_str());
  written.EndParams();
  auto read = std::make_unique<KXRMethodResponse>();
  read->FromXML(written.Text().c_str());
  return read;
}

// One record for a folder node under the root. The extra part stands where the name member
// belongs: leaving it out gives a well-formed node, an empty string drops the name, and a member
// with an int value gives it the wrong type.
std::string Node(int id,
                 const std::string& extra = "<member><name>name</name><value><string>n</string></value></member>") {
  return "<event type=\"AddFolderTreeNode\"><struct><member><name>nodeID</name><value><int>" + std::to_string(id) +
         "</int></value></member><member><name>parent</name><value><int>0</int></value></member>"
         "<member><name>type</name><value><int>7</int></value></member>" +
         extra +
         "<member><name>path</name><value><string>/p</string></value></member>"
         "<member><name>placeholder</name><value><boolean>1</boolean></value></member>"
         "<member><name>checkState</name><value><int>1</int></value></member>"
         "<member><name>folderType</name><value><int>0</int></value></member>"
         "<member><name>data</name><value><string></string></value></member></struct></event>";
}

TEST(SelectionReplayTest, AnEventThatCannotBeShownEndsItsAnswerOnly) {
  struct Case {
    const char* what;
    std::string bad;
  };
  const Case cases[] = {
      {"unknown type", "<event type=\"Bogus\"></event>"},
      {"missing member", Node(9, "")},
      {"mistyped member", Node(9, "<member><name>name</name><value><int>1</int></value></member>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new view for each case, but shared by its two answers: nodes 1 and 3 must both be in it at
    // the end.
    LocalSelectionView view;
    // The order is good, bad, good. Node 1 is shown before the bad record, node 2 after it is
    // never reached, and the false result reports the early end.
    EXPECT_FALSE(BackupSelectionProxy::ReplayResponse(*ThinkAnswer(Node(1) + c.bad + Node(2)), view));
    EXPECT_TRUE(BackupSelectionProxy::ReplayResponse(
        *ThinkAnswer(Node(3) + "<event type=\"SetBackupOptionsExcludeFolder\">1</event>"), view));
    EXPECT_NE(view.FindNode(1), nullptr);
    // A record with a missing or mistyped member must add no partly filled node.
    EXPECT_EQ(view.FindNode(9), nullptr);
    EXPECT_EQ(view.FindNode(2), nullptr);  // after the bad event: skipped
    EXPECT_NE(view.FindNode(3), nullptr);  // the next answer: replayed
  }
}

TEST(SelectionReplayTest, EveryEventReplaysAsTheCallThatMadeIt) {
  // The remote view's records, replayed, make the same calls on another view.
  RemoteSelectionView remote;
  ReplayView direct;
  KFoundBackupFileList files;
  // 5,000,000,000 is above the 32-bit limit of 4,294,967,295, so the size has to travel as a
  // 64-bit value; the name needs escaping.
  files.Add("big & <odd>.bin", 5000000000LL, 0);
  files.Add("b.txt", 2, 5);
  KestrelStringArray members;
  members.Add(".jpg");
  // One view records the calls and the other carries them out; the casts give both pointers the
  // common type the list needs.
  for (IBackupSelectionView* v :
       {static_cast<IBackupSelectionView*>(&remote), static_cast<IBackupSelectionView*>(&direct)}) {
    v->AddFolderTreeNode(1, 0, kNodeAllFolders, "All Folders", "", true, 0, 0, "");
    v->AddFolderTreeNode(2, 1, kNodeFolder, "R&D <x>", "/R&D <x>", false, 1, kFolderMusic, "d");
    v->SelectTreeNode(2);
    v->SetBackupView(kViewFolderOptions);
    v->SetBackupOptionsIncludeType(3, false);
    v->AddFiles(files);
    v->AddFile("c'd", 7, 1);
    v->SetFileCheckState("b.txt", 0);
    v->SetFolderTreeNodeCheckState(2, 3);
    v->UpdateFileTypeCount("GROUP-4", 1, 100, &members);
    v->UpdateFileTypeChecked("GROUP-4", 0);
    v->DisplayErrorMessage("can't", "Title & more");
    v->SetBackupOptionsExcludeFolder(true);
    v->SetBackupOptionsExcludedReason(9);
    v->SetBackupOptionsNetworkShareLogin("u", "p");
    v->ExpandDefaultTreeNode();
    // Gives node 2 a child, so that the collapse that follows has something to act on. Replayed in
    // another order, the tree would differ.
    v->AddFolderTreeNode(3, 2, kNodeFolder, "sub", "/R&D <x>/sub", true, 5, 0, "");
    v->CollapseToPlaceholder(2);
    v->ClearTypesList();
  }
  ReplayView replayed;
  // A single answer has to hold the whole run, as it is replayed only once.
  EXPECT_TRUE(BackupSelectionProxy::ReplayResponse(*ThinkAnswer(Str(remote.TakeEvents(1 << 20))), replayed));
  EXPECT_EQ(replayed.calls, direct.calls);
  // Both dumps use the names the direct view heard of, so a file or type lost in the replay shows
  // as -1 on one side.
  EXPECT_EQ(Dump(replayed, direct), Dump(direct, direct));
  // Compared separately because Dump prints the check states but not the sizes.
  EXPECT_EQ(replayed.files, direct.files);
  EXPECT_EQ(replayed.messages, direct.messages);
  EXPECT_EQ(replayed.selected, 2u);
  EXPECT_EQ(replayed.includeType, 3);
}

}  // namespace
