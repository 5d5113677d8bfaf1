/*
 * Turns clicks on a folder tree, a file list and a type list into edits of one backup job, and
 * sends the resulting check states back to the view. Init has to run first: it creates the job's
 * oracle and the paired view, which the handlers reach through RequireOracle() and View(). A
 * handler typically looks up the current state in localView_, edits the job through the oracle,
 * then asks the oracle for the new folder states and forwards only those that differ.
 * selectedNodeID_ ties the file and type lists to their folder. Files arrive through the OnFile
 * callback in batches, while type counts come from a background count that Think() polls.
 */
#include "service/selection/BackupSelectionController.h"

#include <cstdlib>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/files/KestrelFolderTree.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelVolumes.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/text/KestrelPathText.h"
#include "service/selection/SelectionCodes.h"
#include "service/selection/SelectionViews.h"

// SkipListedFolder cuts this prefix off a path and looks up the rest as a volume name, so the
// final '/' matters: "/media/Disk1" must leave "Disk1", not "/Disk1". An empty setting turns that
// test off.
KestrelSetting selectionVolumeRootSetting("selectionVolumeRoot", "/media/");

namespace {

// An account's common folders below its home folder, in the order they are listed.
struct CommonSubfolder {
  // Relative to the home folder, and may span several levels, as "Library/Preferences" does.
  const char* name;
  int ftype;
};
constexpr CommonSubfolder kCommonSubfolders[] = {
    {"Desktop", kFolderDesktop}, {"Documents", kFolderDocuments}, {"Music", kFolderMusic},
    {"Movies", kFolderMovies},   {"Pictures", kFolderPictures},   {"Library/Preferences", kFolderPreferences},
};

constexpr char kFolderExcludedByWildcardText[] =
    "The folder you selected has been excluded by a wildcard filter on the parent folder.\n"
    "You must change the wildcard filter to backup this folder.";
constexpr char kFolderExcludedByAncestorText[] =
    "The folder you selected has been excluded because a parent folder is excluded.\n"
    "You must remove the parent folder exclusion to backup this folder.";
constexpr char kFileExcludedByWildcardText[] =
    "This file is excluded based on a wildcard filter.\n"
    "You must remove the wildcard filter to backup this file.";
constexpr char kFileExcludedByTypeText[] =
    "This file is excluded because it is not in the list of file types included in your backup.\n"
    "You must remove add this type of file to your list of file types to backup.";
constexpr char kFileFolderExcludedText[] =
    "The file you selected has been excluded because a parent folder is excluded.\n"
    "You must remove the parent folder exclusion to backup this file.";
// The %s takes the category name that OnFileTypeChecked passes to CStr::Format; keep exactly one.
constexpr char kTypeCheckedByGroupText[] =
    "This file type is selected because you have selected %s, it cannot be unchecked by itself";
constexpr char kAddFolderTitle[] = "Unable to add folder to backup";
constexpr char kAddFileTitle[] = "Unable to add file to backup";
constexpr char kUncheckTitle[] = "Unable to uncheck";

// The text after the last '/' of a path.
std::string_view LastComponent(std::string_view path) {
  // "/media/Disk1" gives "Disk1", a path ending in '/' gives an empty view, and text without '/'
  // comes back whole. The result points into the caller's text and must not outlive it.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<LocalAccount> SystemUserDatabase::ListAccounts() { return ListLocalAccounts(); }

CStr SystemUserDatabase::HomeFolder(const char* accountName) { return GetUserHomeFolder(accountName); }

// A null users selects the system's own account database. The oracle and the paired view do not
// exist until Init, which works with the view pointer passed to it rather than with remoteView_.
BackupSelectionController::BackupSelectionController(std::unique_ptr<IBackupSelectionView> remoteView,
                                                     std::shared_ptr<SelectionUserDatabase> users)
    : users_(users ? std::move(users) : std::make_shared<SystemUserDatabase>()), remoteView_(std::move(remoteView)) {}

BackupSelectionController::~BackupSelectionController() {
  // The count reads the job; stop it before anything else goes.
  oracle_.reset();
  view_.reset();
}

// Doubles as the check that Init has run: handlers call it as a bare statement before they touch
// localView_, so an early call fails the assertion instead of quietly finding no node.
IBackupSelectionView& BackupSelectionController::View() {
  KD_ASSERT_TEXT(view_ != nullptr, "NULL != view");
  return *view_;
}

BackupJobOracle& BackupSelectionController::RequireOracle() {
  KD_ASSERT_TEXT(oracle_ != nullptr, "NULL != oracle");
  return *oracle_;
}

// Null for an unknown ID and also for a root or an account, so the option handlers edit the job
// only for nodes that stand for a real folder.
SelectionTreeNode* BackupSelectionController::FolderNode(uint32_t nodeID) {
  SelectionTreeNode* node = localView_.FindNode(nodeID);
  return node && node->kind == kNodeFolder ? node : nullptr;
}

// Takes over the job and the mount paths. The view and the oracle are set up before the first node
// is added, because adding nodes goes through View().
void BackupSelectionController::Init(IBackupSelectionView* view, std::unique_ptr<BackupJobConfig> job,
                                     std::unique_ptr<KestrelStringArray> mountPaths, const CStr& systemUsername) {
  KD_ASSERT_TEXT(view != nullptr, "NULL != view");
  KD_ASSERT_TEXT(job != nullptr, "NULL != jobConfig");
  // A null list becomes an empty one, so SkipListedFolder and ListSubfolders can ask for its count
  // without a null check.
  mountPaths_ = mountPaths ? std::move(mountPaths) : std::make_unique<KestrelStringArray>();
  systemUsername_ = systemUsername;
  // localView_ is one of the two targets, which is why a node added through View() can be found
  // again with localView_.FindNode.
  view_ = std::make_unique<DualBackupSelectionView>(&localView_, view);
  oracle_ = std::make_unique<BackupJobOracle>(std::move(job));
  // Needs systemUsername_, set above, to tell the own account from the others.
  otherUsersAvailable_ = ComputeOtherUsersAvailable();
  if (otherUsersAvailable_) {
    otherUsersID_ = static_cast<int>(NextNodeID());
    // Roots carry kFolderNone instead of a real check state; OnNodeChecked ignores such nodes and
    // RefreshCheckState passes over them.
    View().AddFolderTreeNode(otherUsersID_, 0, kNodeOtherUsers, "Other Users", "", true, kFolderNone, kFolderAny, "");
  }
  allFoldersID_ = static_cast<int>(NextNodeID());
  View().AddFolderTreeNode(allFoldersID_, 0, kNodeAllFolders, "All Folders", "", true, kFolderNone, kFolderAny, "");
  View().ExpandDefaultTreeNode();
}

// All or nothing: every account but the own one must show at least two existing common folders. If
// one account shows Desktop and Documents and another only Music, the answer is false and neither
// is offered.
bool BackupSelectionController::ComputeOtherUsersAvailable() {
  const std::vector<LocalAccount> accounts = users_->ListAccounts();
  // With a single account there is nobody else to list.
  if (accounts.size() < 2) return false;
  for (const LocalAccount& account : accounts) {
    if (account.name == systemUsername_) continue;
    std::unique_ptr<CommonFolderList> folders = GetPlatformCommonFoldersList(account.name);
    int visible = 0;
    for (int i = 0; i < folders->Count(); i++) {
      const CStr& path = folders->GetAt(i)->path;
      if (!DirectoryExists(path.c_str())) continue;
      KD_LOG(5, "Found user folder: %s", path);
      visible++;
    }
    // The service cannot see into the other accounts.
    if (visible < 2) return false;
  }
  return true;
}

// Builds a new object from the job as edited so far; the oracle keeps the one it works on.
std::unique_ptr<BackupJobConfig> BackupSelectionController::CreateBackupJobConfig() {
  return std::make_unique<BackupJobConfig>(RequireOracle().Job(), false);
}

void BackupSelectionController::ExpandPlaceholderParent(uint32_t nodeID) {
  View();
  if (SelectionTreeNode* node = localView_.FindNode(nodeID)) ExpandNode(node, true);
}

// Keeps at most one root open. An ID of -1 marks a root that was not created; cast to a node ID it
// would become 4294967295, so it is filtered out first.
void BackupSelectionController::CollapseOtherRoots(int keepID) {
  for (int id : {ownFoldersID_, reservedRootID_, otherUsersID_, allFoldersID_, networkSharesID_})
    if (id != -1 && id != keepID) View().CollapseToPlaceholder(static_cast<uint32_t>(id));
}

// Lists one level of children, chosen by the node's kind, then updates their check states. With
// placeholders true the new children can be marked as expandable before anything below them is
// read.
void BackupSelectionController::ExpandNode(SelectionTreeNode* node, bool placeholders) {
  // A node already listed keeps its children: listing it again would add each twice.
  const bool listed = node->children.First() != nullptr;
  switch (node->kind) {
    case kNodeAllFolders:
      CollapseOtherRoots(static_cast<int>(node->id));
      if (!listed) ListSubfolders(node, placeholders);
      break;
    case kNodeOtherUsers:
      CollapseOtherRoots(static_cast<int>(node->id));
      if (!listed) ListAccounts(node, placeholders);
      break;
    // An account sits below Other Users, so opening one must not collapse the roots.
    case kNodeAccount:
      // data holds the account name that ListAccounts handed over; the node's label is the display
      // name, which would not serve to find the home folder.
      if (!listed) ListCommonFolders(node, node->data, placeholders);
      break;
    case kNodeFolder:
      if (!listed) ListSubfolders(node, placeholders);
      break;
    case kNodeOwnUserRoot:
      CollapseOtherRoots(static_cast<int>(node->id));
      if (!listed) ListCommonFolders(node, systemUsername_, placeholders);
      break;
    case kNodeReserved:
      CollapseOtherRoots(static_cast<int>(node->id));
      break;
    default:
      break;
  }
  // Needed even when nothing was listed: new folders start as kFolderNotBackedUp whatever the job
  // says, and older ones may date from before an edit.
  RefreshCheckStates(node, false);
}

void BackupSelectionController::ListAccounts(SelectionTreeNode* node, bool placeholders) {
  for (const LocalAccount& account : users_->ListAccounts()) {
    if (account.name == systemUsername_) continue;
    // Only the label is capitalized. The account name travels unchanged as the node's data, and an
    // account without a display name is left out.
    CStr name = account.displayName;
    if (name.IsEmpty()) continue;
    name.CapitalizeFirst();
    View().AddFolderTreeNode(NextNodeID(), node->id, kNodeAccount, name.c_str(), "", placeholders, kFolderNone,
                             kFolderAny, account.name.c_str());
  }
}

void BackupSelectionController::ListCommonFolders(SelectionTreeNode* node, const CStr& accountName, bool placeholders) {
  std::unique_ptr<CommonFolderList> folders = GetPlatformCommonFoldersList(accountName);
  const int count = folders->Count();
  for (int i = 0; i < count; i++) {
    const CommonFolderInfo* folder = folders->GetAt(i);
    // A folder inside another listed one (or listed twice) is reached through that one.
    bool nested = false;
    // Compares the folder with all others. With /h/Documents and /h/Documents/Music, the second is
    // nested and dropped. For equal paths at positions 0 and 2, j < i holds only for position 2,
    // so the first copy stays and exactly one is listed.
    for (int j = 0; j < count && !nested; j++) {
      const CStr& other = folders->GetAt(j)->path;
      if (j == i) continue;
      nested = folder->path == other ? j < i : IsSubPath(other.c_str(), folder->path.c_str(), '/');
    }
    if (nested || !DirectoryExists(folder->path.c_str())) continue;
    // These folders are few, so each is checked for subfolders and one without any gets no
    // placeholder.
    const bool placeholder = placeholders && HasSubdirectories(folder->path.c_str());
    View().AddFolderTreeNode(NextNodeID(), node->id, kNodeFolder, folder->displayName.c_str(), folder->path.c_str(),
                             placeholder, kFolderNotBackedUp, folder->ftype, "");
  }
}

// True for folders the tree must not offer: "/net" in every case, and the volumes named in
// mountPaths_. volumes is the list of mounted volumes, which the caller fills only when
// mountPaths_ has entries.
bool BackupSelectionController::SkipListedFolder(const CStr& path, const KestrelStringArray& volumes) const {
  if (path == "/net") return true;
  if (mountPaths_->Count() == 0) return false;
  // An online disk's volume: below the volume root by its name, or a mounted volume named
  // by its mount path or its name.
  const CStr root = selectionVolumeRootSetting.Get();
  // With the root "/media/", "/media/Disk1" is hidden when mountPaths_ holds "Disk1".
  // "/media/Disk1/photos" leaves "Disk1/photos", which that entry does not match.
  if (!root.IsEmpty() && path.StartsWith(root.c_str()) &&
      mountPaths_->IndexOf(CStr(path.View().substr(root.Length())).c_str()) >= 0)
    return true;
  // Beyond the volume root only a mounted volume can be hidden, so an ordinary folder that happens
  // to share a disk's name, such as /home/ann/Disk1, stays in the tree.
  if (volumes.IndexOf(path.c_str()) < 0) return false;
  const CStr name(LastComponent(path.View()));
  for (int i = 0; i < mountPaths_->Count(); i++) {
    const CStr& mount = mountPaths_->Get(i);
    if (!mount.IsEmpty() && (mount == path || mount == name)) return true;
  }
  return false;
}

void BackupSelectionController::ListSubfolders(SelectionTreeNode* node, bool placeholders) {
  // The All Folders root has an empty path, and its listing starts at "/".
  const CStr folder = node->path.IsEmpty() ? CStr("/") : node->path;
  KestrelStringArray volumes;
  // Read once per listing rather than once per folder, and not at all when no mount path could
  // match.
  if (mountPaths_->Count() > 0) EnumerateMountedVolumes(volumes);
  KFileFinder finder;
  for (KFoundFile* entry = finder.FindFirst(folder.c_str(), "*", true, false, false); entry;
       entry = finder.FindNext()) {
    if (!entry->IsDirectory()) continue;
    const CStr path = JoinPath(node->path.c_str(), entry->fileName);
    if (SkipListedFolder(path, volumes)) continue;
    // The placeholder is given without looking inside the folder, which keeps a long listing
    // quick; expanding a folder without subfolders then simply adds nothing.
    View().AddFolderTreeNode(NextNodeID(), node->id, kNodeFolder, entry->fileName, path.c_str(), placeholders,
                             kFolderNotBackedUp, kFolderAny, "");
  }
}

void BackupSelectionController::RefreshCheckState(SelectionTreeNode* node) {
  if (node->kind != kNodeFolder) return;
  const int state = RequireOracle().GetFolderCheckState(node->path);
  // An unchanged state is not sent, so refreshing a large tree costs the view only the real
  // differences.
  if (state != node->checkState) View().SetFolderTreeNodeCheckState(node->id, state);
}

// Reaches only nodes already in the tree; folders not yet listed get their state when ExpandNode
// lists them.
void BackupSelectionController::RefreshSubtree(SelectionTreeNode* node) {
  RefreshCheckState(node);
  for (SelectionTreeNode* child = node->children.First(); child; child = SelectionTreeNode::ChildList::Next(child))
    RefreshSubtree(child);
}

// Edits pass withAncestors true, because a change to one folder can alter what the folders above
// it show. ExpandNode passes false, since listing changes nothing in the job.
void BackupSelectionController::RefreshCheckStates(SelectionTreeNode* node, bool withAncestors) {
  if (withAncestors)
    for (SelectionTreeNode* up = node->parent; up; up = up->parent) RefreshCheckState(up);
  RefreshSubtree(node);
}

// Walks towards path, expanding one node per level, and returns the node whose path equals it, or
// null when a level has no matching child. Nodes opened on the way stay open.
SelectionTreeNode* BackupSelectionController::Descend(SelectionTreeNode* node, const CStr& path) {
  ExpandNode(node, true);
  for (SelectionTreeNode* child = node->children.First(); child; child = SelectionTreeNode::ChildList::Next(child)) {
    // Account nodes have an empty path, and "" + "/" would count as a prefix of every absolute
    // path.
    if (child->path.IsEmpty()) continue;
    if (child->path == path) return child;
    // The added '/' keeps "/home/ann" from matching "/home/anna/docs". The first child that
    // matches decides the result; its siblings are not tried afterwards.
    if (path.StartsWith((child->path + "/").c_str())) return Descend(child, path);
  }
  return nullptr;
}

// Looks below the other accounts first and falls back to All Folders, so a folder in somebody's
// Documents is selected under that account. A path found in neither leaves the selection alone.
void BackupSelectionController::ExpandPath(const CStr& path) {
  View();
  if (SelectionTreeNode* others = localView_.FindNode(static_cast<uint32_t>(otherUsersID_));
      otherUsersID_ != -1 && others) {
    // No placeholders are needed here, since Descend expands each account right after.
    ExpandNode(others, false);
    for (SelectionTreeNode* account = others->children.First(); account;
         account = SelectionTreeNode::ChildList::Next(account)) {
      if (SelectionTreeNode* found = Descend(account, path)) {
        View().SelectTreeNode(found->id);
        return;
      }
      // This account does not lead to the path, so it is closed again before the next one is
      // tried.
      View().CollapseToPlaceholder(account->id);
    }
  }
  // Descend expands this root through ExpandNode, which also collapses Other Users if the search
  // there left it open.
  if (SelectionTreeNode* all = localView_.FindNode(static_cast<uint32_t>(allFoldersID_)); allFoldersID_ != -1 && all) {
    if (SelectionTreeNode* found = Descend(all, path)) View().SelectTreeNode(found->id);
  }
}

void BackupSelectionController::OnSelectedNodeChanged(uint32_t nodeID, bool refreshFileList) {
  View();
  SelectionTreeNode* node = localView_.FindNode(nodeID);
  if (!node) return;
  // OnFileChecked and OnFileTypeChecked take their folder from here. An unknown node returns
  // earlier and keeps the previous selection.
  selectedNodeID_ = nodeID;
  switch (node->kind) {
    case kNodeOwnUserRoot:
      View().SetBackupView(kViewOwnUser);
      break;
    case kNodeOtherUsers:
    case kNodeAccount:
      View().SetBackupView(kViewUsers);
      break;
    case kNodeAllFolders:
      View().SetBackupView(kViewAllFolders);
      break;
    case kNodeNetworkShares:
      View().SetBackupView(kViewNetworkShares);
      break;
    case kNodeFolder:
      ShowFolderOptions(node, refreshFileList);
      break;
    default:
      break;
  }
}

// Fills the option panel, the file list and the type list for one folder. A folder with its own
// backup entry, or covered by none, gets editable options; one covered from above can only be
// excluded or included there, or gets the reason why it cannot.
void BackupSelectionController::ShowFolderOptions(SelectionTreeNode* node, bool refreshFileList) {
  BackupJobOracle& oracle = RequireOracle();
  for (NetworkShareConfig* share : oracle.Job().networkShares) {
    if (share->uncPath.value == node->path) {
      View().SetBackupOptionsNetworkShareLogin(share->username.value.c_str(), share->password.value.c_str());
      break;
    }
  }
  bool notExact = false;
  BackupDirectoryConfig* directory = oracle.FindDirConfig(node->path, notExact);
  // FindDirConfig also answers with a folder above that covers this one. Its include type and type
  // list belong to that other folder and must not be shown as this one's.
  const bool exact = directory && !notExact;
  if (!directory || exact) {
    View().SetBackupView(kViewFolderOptions);
    if (exact)
      View().SetBackupOptionsIncludeType(directory->includeType.value, directory->includeSubdirs.value);
    else
      View().SetBackupOptionsIncludeType(itNoFiles, false);
  } else {
    // Relies on a current checkState: a covered folder has one of the five states below, and a
    // stale one would run into the assertion. Handlers that edit folders therefore refresh the
    // states before they select the node again.
    switch (node->checkState) {
      case kFolderCoveredAll:
      case kFolderCoveredRestricted:
      case kFolderExcludedByList:
        View().SetBackupView(kViewInsideBackup);
        View().SetBackupOptionsExcludeFolder(node->checkState == kFolderExcludedByList);
        break;
      case kFolderExcludedByWildcard:
      case kFolderExcludedByAncestor:
        View().SetBackupView(kViewCannotInclude);
        View().SetBackupOptionsExcludedReason(node->checkState);
        break;
      default:
        KD_ASSERT_TEXT(false, "0");
    }
  }
  // False when the caller has already updated the one file that changed, which spares a new
  // listing.
  if (refreshFileList) {
    View().ClearFileList();
    ListFiles(node->path, directory);
  }
  View().ClearTypesList();
  const int includeType = exact ? directory->includeType.value : itNoFiles;
  if (exact && (includeType == itListedTypes || includeType == itAllButListedTypes)) {
    const KestrelStringArray& types = directory->fileList.value;
    for (int i = 0; i < types.Count(); i++) {
      // The listed types appear at once, checked and with zero counts; Think() supplies the
      // numbers while the background count runs.
      View().UpdateFileTypeCount(types.Get(i).c_str(), 0, 0, nullptr);
      View().UpdateFileTypeChecked(types.Get(i).c_str(), kTypeChecked);
    }
    oracle.StartBackupEnumeration(*directory, true);
  } else {
    // Without a type list there is nothing to count, and a count still running would belong to a
    // folder shown earlier.
    oracle.CancelBackupEnumeration();
  }
}

void BackupSelectionController::ListFiles(const CStr& folder, BackupDirectoryConfig* directory) {
  // What an earlier listing left behind when it failed is not sent.
  pendingFiles_.RemoveAll(true);
  // The oracle calls OnFile for each file during this call. The flush that follows sends the last,
  // partly filled batch, which would otherwise never reach the view.
  RequireOracle().ListFolderFiles(this, folder, directory);
  FlushFiles();
}

void BackupSelectionController::FlushFiles() {
  if (pendingFiles_.Count() == 0) return;
  View().AddFiles(pendingFiles_);
  pendingFiles_.RemoveAll(true);
}

// Collects files and sends a batch when it is full: 2 * kFileBatch + 1 files make three AddFiles
// calls, the last with one file. reason is the file's FileCheckState.
void BackupSelectionController::OnFile(const char*, const KFoundFile& entry, int reason, bool& stop) {
  if (stop) return;
  pendingFiles_.Add(entry.fileName, entry.fileSize, reason);
  if (pendingFiles_.Count() >= kFileBatch) FlushFiles();
}

// Folders are not put in the file list; the answer only says whether to go on.
bool BackupSelectionController::OnDirectory(const char*, const KFoundFile&, int, bool& stop) { return !stop; }

// The state before the click picks the edit. For example, a folder not backed up gets itAllFiles
// with subfolders; once it shows kFolderBackupAll, the next click sets itNoFiles.
void BackupSelectionController::OnNodeChecked(uint32_t nodeID) {
  View();
  SelectionTreeNode* node = localView_.FindNode(nodeID);
  if (!node || node->checkState == kFolderNone) return;
  const SelectionTreeNode* selected = localView_.FindNode(selectedNodeID_);
  // Kept for comparison, since checking one folder can change the state of another that is
  // selected, and the panel is rebuilt only if that happened.
  const int selectedBefore = selected ? selected->checkState : 0;
  BackupJobOracle& oracle = RequireOracle();
  const int state = node->checkState;
  switch (state) {
    case kFolderNotBackedUp:
      oracle.SetIncludeType(node->path, itAllFiles, true);
      break;
    case kFolderHoldsBackup:
      // Unlike the case above, subfolders are not included: the folder adds just its own files.
      oracle.SetIncludeType(node->path, itAllFiles, false);
      break;
    case kFolderBackupAll:
    case kFolderBackupRestricted:
      oracle.SetIncludeType(node->path, itNoFiles, false);
      break;
    case kFolderCoveredAll:
    case kFolderCoveredRestricted:
      // A covered folder has no entry of its own to switch off, so it goes on the exclude list of
      // the folder that covers it.
      oracle.ExcludeFolder(node->path);
      break;
    case kFolderExcludedByList:
      oracle.IncludeFolder(node->path);
      break;
    case kFolderExcludedByWildcard:
      View().DisplayErrorMessage(kFolderExcludedByWildcardText, kAddFolderTitle);
      break;
    case kFolderExcludedByAncestor:
      View().DisplayErrorMessage(kFolderExcludedByAncestorText, kAddFolderTitle);
      break;
    default:
      break;
  }
  // Depends on the enum's order: the two states that only show a message are numbered above
  // kFolderExcludedByList and leave the job unchanged, so there is nothing to refresh.
  if (state <= kFolderExcludedByList) RefreshCheckStates(node, true);
  selected = localView_.FindNode(selectedNodeID_);
  if ((selected ? selected->checkState : 0) != selectedBefore) OnSelectedNodeChanged(node->id, true);
}

// Only a name comes in; the folder is the selected node. As with folders, the file's present state
// picks the edit, and states that cannot be lifted for a single file only produce a message.
void BackupSelectionController::OnFileChecked(const CStr& fileName) {
  View();
  SelectionTreeNode* selected = localView_.FindNode(selectedNodeID_);
  const SelectionFileEntry* file = localView_.FindFile(fileName.c_str());
  if (!selected || !file) return;
  BackupJobOracle& oracle = RequireOracle();
  bool notExact = false;
  BackupDirectoryConfig* directory = oracle.FindDirConfig(selected->path, notExact);
  const char* name = fileName.c_str();
  switch (file->checkState) {
    case kFileBackedUp:
      KD_ASSERT_TEXT(directory != nullptr, "NULL != backupDir");
      // In a listOfFiles folder a file is backed up because its bare name is in fileList, so
      // unchecking removes the name rather than adding an exclusion.
      if (directory->includeType.value == listOfFiles) {
        BackupJobOracle::RemoveListEntry(directory->fileList.value, fileName);
        View().SetFileCheckState(name, kFileNotListed);
      } else {
        BackupJobOracle::AddListEntry(directory->excludeFiles.value, JoinPath(selected->path.c_str(), name));
        View().SetFileCheckState(name, kFileExcludedByName);
      }
      break;
    case kFileFolderNotBackedUp: {
      // Gives the folder an entry of its own that backs up just this file, without subfolders.
      BackupDirectoryConfig* listed = oracle.SetIncludeType(selected->path, listOfFiles, false);
      oracle.AddType(fileName, listed);
      View().SetFileCheckState(name, kFileBackedUp);
      // The folder now has an entry, so its options must be shown anew; the file list stays, as
      // the line above already updated the file.
      OnSelectedNodeChanged(selectedNodeID_, false);
      break;
    }
    case kFileNotListed:
      KD_ASSERT_TEXT(directory != nullptr && directory->includeType.value == listOfFiles,
                     "NULL != backupDir && backupDir->includeType.value == listOfFiles");
      BackupJobOracle::AddListEntry(directory->fileList.value, fileName);
      View().SetFileCheckState(name, kFileBackedUp);
      break;
    case kFileExcludedByName:
      KD_ASSERT_TEXT(directory != nullptr, "backupDir");
      BackupJobOracle::RemoveListEntry(directory->excludeFiles.value, JoinPath(selected->path.c_str(), name));
      View().SetFileCheckState(name, kFileBackedUp);
      break;
    case kFileExcludedByWildcard:
      View().DisplayErrorMessage(kFileExcludedByWildcardText, kAddFileTitle);
      break;
    case kFileExcludedByType:
      View().DisplayErrorMessage(kFileExcludedByTypeText, kAddFileTitle);
      break;
    case kFileFolderExcluded:
      View().DisplayErrorMessage(kFileFolderExcludedText, kAddFileTitle);
      break;
    default:
      break;
  }
  RefreshCheckStates(selected, true);
}

void BackupSelectionController::OnFileTypeChecked(const CStr& typeName) {
  View();
  SelectionTreeNode* selected = localView_.FindNode(selectedNodeID_);
  if (!selected) return;
  // A type missing from the local list counts as unchecked, so a click adds it.
  const FileTypeCounts* checked = localView_.FindCheckedType(typeName.c_str());
  const int state = checked ? checked->state : kTypeUnchecked;
  BackupJobOracle& oracle = RequireOracle();
  bool notExact = false;
  BackupDirectoryConfig* directory = oracle.FindDirConfig(selected->path, notExact);
  // Only a folder's own entry has a type list to edit; changing the covering one would affect
  // other folders too.
  if (!directory || notExact) return;
  const char* name = typeName.c_str();
  switch (state) {
    case kTypeChecked:
      oracle.RemoveType(typeName, directory);
      View().UpdateFileTypeChecked(name, kTypeUnchecked);
      break;
    case kTypeUnchecked:
      oracle.AddType(typeName, directory);
      if (typeName.StartsWith(kFileTypeGroupPrefix)) {
        // The group takes the place of its members.
        std::unique_ptr<KestrelStringArray> members =
            GetCategoryExtensions(std::atoi(name + std::strlen(kFileTypeGroupPrefix)));
        // The number after the prefix selects the category. A null member list removes nothing,
        // and the group entry itself stays added.
        for (int i = 0; members && i < members->Count(); i++) oracle.RemoveType(members->Get(i), directory);
      }
      View().UpdateFileTypeChecked(name, kTypeChecked);
      break;
    case kTypeCheckedByGroup: {
      const CStr message = CStr::Format(kTypeCheckedByGroupText, GetFileTypeCategoryName(GetFileTypeCategory(name)));
      View().DisplayErrorMessage(message.c_str(), kUncheckTitle);
      break;
    }
    default:
      break;
  }
  // A type edit can change the state of many files at once, so the whole list is read again.
  View().ClearFileList();
  ListFiles(selected->path, directory);
}

void BackupSelectionController::OnBackupOptionsChanged(uint32_t nodeID, int includeType, bool includeSubdirs) {
  View();
  SelectionTreeNode* node = FolderNode(nodeID);
  if (!node) return;
  if (includeType < itListedTypes || includeType > itNoFiles)
    KD_THROW(xInvalidSettingsData, "Invalid include type %d", includeType);
  // Reached only with an include type from itListedTypes to itNoFiles; any other value throws
  // before the job is touched.
  RequireOracle().SetIncludeType(node->path, includeType, includeSubdirs);
  RefreshCheckStates(node, true);
  OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::OnBackupAdvancedOptionsChanged(uint32_t nodeID, const CStr& remotePath,
                                                               const KestrelStringArray& folderWildcards,
                                                               const KestrelStringArray& fileWildcards,
                                                               bool backupUnchanged) {
  View();
  SelectionTreeNode* node = FolderNode(nodeID);
  if (!node) return;
  // Throws when the folder has no entry of its own, before the job or the file list changes.
  BackupDirectoryConfig* directory =
      RequireOracle().SetAdvancedOptions(node->path, remotePath, folderWildcards, fileWildcards, backupUnchanged);
  View().ClearFileList();
  ListFiles(node->path, directory);
  RefreshCheckStates(node, true);
  OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::OnFolderExcludedChanged(uint32_t nodeID, bool excluded) {
  View();
  SelectionTreeNode* node = FolderNode(nodeID);
  if (!node) return;
  if (excluded)
    RequireOracle().ExcludeFolder(node->path);
  else
    RequireOracle().IncludeFolder(node->path);
  RefreshCheckStates(node, true);
  OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::AddNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) {
  View();
  // The login is stored in the job whether or not the view accepts a node for the share.
  RequireOracle().SetNetworkShare(sharePath, user, password);
  // There is no network-shares root, so the view refuses the node.
  const uint32_t id =
      View().AddFolderTreeNode(NextNodeID(), static_cast<uint32_t>(networkSharesID_), kNodeFolder, sharePath.c_str(),
                               sharePath.c_str(), true, kFolderNotBackedUp, kFolderAny, "");
  // A refused node is not found under the returned ID, so this step is then skipped.
  if (SelectionTreeNode* node = localView_.FindNode(id)) RefreshCheckState(node);
}

bool BackupSelectionController::UpdateNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) {
  return RequireOracle().SetNetworkShare(sharePath, user, password);
}

// Meant to be called repeatedly: each call compares the number of files seen with the last one, so
// 0, 120, 120 sends updates once. Despite its name, lastTypeCount_ holds that file number.
void BackupSelectionController::Think() {
  BackupJobOracle& oracle = RequireOracle();
  AsyncBackupEnumerator* enumerator = oracle.Enumerator();
  if (!enumerator) {
    lastTypeCount_ = 0;
    return;
  }
  // Read before the types are walked. Files counted in between make the next call see a different
  // number and send again, so no progress is lost.
  const int seen = enumerator->FilesSeen();
  if (seen == lastTypeCount_) return;
  lastTypeCount_ = seen;
  IBackupSelectionView& view = View();
  enumerator->ForEachType([&view](const FileTypeCounts& type) {
    view.UpdateFileTypeCount(type.name, type.fileCount, type.totalSize, &type.members);
    // Other states are not sent, because ShowFolderOptions has already checked the listed types;
    // only the count can tell which ones a group covers.
    if (type.state == kTypeCheckedByGroup) view.UpdateFileTypeChecked(type.name, kTypeCheckedByGroup);
    return true;
  });
}

void BackupSelectionController::GetBackupAdvancedOptions(uint32_t nodeID, CStr& remotePath,
                                                         KestrelStringArray& folderWildcards,
                                                         KestrelStringArray& fileWildcards, bool& backupUnchanged) {
  View();
  // For an unknown node or one that is not a folder, the output arguments keep the values they
  // came with.
  if (SelectionTreeNode* node = FolderNode(nodeID))
    RequireOracle().GetAdvancedOptions(node->path, remotePath, folderWildcards, fileWildcards, backupUnchanged);
}

// Never returns null. Without a home folder the list is empty, which ComputeOtherUsersAvailable
// counts as no visible folder, so Other Users is not offered.
std::unique_ptr<CommonFolderList> BackupSelectionController::GetPlatformCommonFoldersList(const CStr& accountName) {
  auto folders = std::make_unique<CommonFolderList>(8, 25, true);
  const CStr home = users_->HomeFolder(accountName.c_str());
  if (home.IsEmpty()) return folders;
  for (const CommonSubfolder& sub : kCommonSubfolders) {
    const CStr path = JoinPath(home.c_str(), sub.name);
    const CStr displayName = GetDisplayName(path.c_str());
    // A folder that does not exist has no display name.
    if (displayName.IsEmpty()) continue;
    folders->Add(new CommonFolderInfo{sub.ftype, path, displayName});
  }
  return folders;
}
