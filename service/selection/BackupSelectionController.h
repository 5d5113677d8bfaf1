// BackupSelectionController: the service side of the backup selection dialog. The monitor
// creates one over the link, hands it a backup job configuration, and forwards every user
// action (a node expanded or selected, a box checked, options changed) as a call; the
// controller edits the job through its BackupJobOracle and answers with view calls, which
// go first to its LocalSelectionView and then to the view given to Init (on the link: the
// remote view, whose queued events the monitor collects with Think). The tree has at most
// two roots, "Other Users" (the other accounts with their common folders) and "All
// Folders" (the file system from "/"); folders are listed one level per expansion.
// Rules: docs/backup-selection.md.
//
// Threads: no lock of its own; calls on one controller must not overlap (Invoke
// serialises link calls on callMutex_). The oracle's counting thread runs beside them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/search/BackupDirectorySearch.h"
#include "backup/search/KFoundBackupFileList.h"
#include "config/BackupJobConfig.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "service/selection/BackupJobOracle.h"
#include "service/selection/IBackupSelectionView.h"
#include "service/selection/LocalAccounts.h"
#include "service/selection/LocalSelectionView.h"

// Where removable and network volumes are mounted; a folder directly below it whose name
// is one of Init's mount paths is not listed. Keep the trailing '/'.
extern KestrelSetting selectionVolumeRootSetting;  // "selectionVolumeRoot", "/media/"

// One common folder of an account (Desktop, Documents, ...).
struct CommonFolderInfo {
  int ftype = 0;  // SelectionFolderType
  CStr path;
  CStr displayName;
};

using CommonFolderList = KestrelArray<CommonFolderInfo, KNullMutex>;

// The accounts of the computer as the controller sees them: the system's user database
// unless a test replaces it.
class SelectionUserDatabase {
 public:
  virtual ~SelectionUserDatabase() = default;
  // Every account whose home folder lies under the home-folder prefix and exists, in the
  // order of the user database (ListLocalAccounts).
  virtual std::vector<LocalAccount> ListAccounts() = 0;
  // The account's home folder; "" for an unknown account (GetUserHomeFolder).
  virtual CStr HomeFolder(const char* accountName) = 0;
};

// ListLocalAccounts and GetUserHomeFolder.
class SystemUserDatabase : public SelectionUserDatabase {
 public:
  std::vector<LocalAccount> ListAccounts() override;
  CStr HomeFolder(const char* accountName) override;
};

class IBackupSelectionController : public BackupSearchFileFinder {
 public:
  ~IBackupSelectionController() override = default;

  // BackupSearchFileFinder: the files of the selected folder (ListFolderFiles) collect in
  // batches of kFileBatch and go to the view with AddFiles.
  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override = 0;
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) override = 0;

  // Once per controller. view: where every view call goes after the local view (not
  // owned; it must outlive the controller's calls); job and mountPaths: taken; mountPaths
  // may be null. systemUsername: the account the dialog runs for, left out of "Other
  // Users".
  virtual void Init(IBackupSelectionView* view, std::unique_ptr<BackupJobConfig> job,
                    std::unique_ptr<KestrelStringArray> mountPaths, const CStr& systemUsername) = 0;
  // A copy of the edited job, modified flags not copied; xAssertFailed "NULL != oracle"
  // before Init.
  virtual std::unique_ptr<BackupJobConfig> CreateBackupJobConfig() = 0;
  // Lists the children of a placeholder node.
  virtual void ExpandPlaceholderParent(uint32_t nodeID) = 0;
  // Expands the tree down to path and selects its node (under "Other Users" first).
  virtual void ExpandPath(const CStr& path) = 0;
  virtual void OnSelectedNodeChanged(uint32_t nodeID, bool refreshFileList) = 0;
  virtual void OnNodeChecked(uint32_t nodeID) = 0;
  virtual void OnFileChecked(const CStr& fileName) = 0;
  virtual void OnFileTypeChecked(const CStr& typeName) = 0;
  // includeType: BackupDirectoryConfig's include type (0 to 4).
  virtual void OnBackupOptionsChanged(uint32_t nodeID, int includeType, bool includeSubdirs) = 0;
  virtual void OnBackupAdvancedOptionsChanged(uint32_t nodeID, const CStr& remotePath,
                                              const KestrelStringArray& folderWildcards,
                                              const KestrelStringArray& fileWildcards, bool backupUnchanged) = 0;
  virtual void OnFolderExcludedChanged(uint32_t nodeID, bool excluded) = 0;
  // Stores the share's login, then fails: there is no network-shares root to show it
  // under (xAssertFailed "NULL != parentNode").
  virtual void AddNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) = 0;
  virtual bool UpdateNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) = 0;
  // Sends the file-type counts of the background count when they changed.
  virtual void Think() = 0;
  // Nothing here; a proxy replays its collected view calls.
  virtual void ProcessEvents() = 0;
  // For a backup folder node: its remote folder, wildcard lists and backupUnchanged; other
  // nodes leave the outputs as they are.
  virtual void GetBackupAdvancedOptions(uint32_t nodeID, CStr& remotePath, KestrelStringArray& folderWildcards,
                                        KestrelStringArray& fileWildcards, bool& backupUnchanged) = 0;
  // The account's common folders that exist; the caller owns the list (it owns its
  // entries).
  virtual std::unique_ptr<CommonFolderList> GetPlatformCommonFoldersList(const CStr& accountName) = 0;
};

class BackupSelectionController : public IBackupSelectionController, public KXRCallable {
 public:
  static constexpr int kFileBatch = 100000;

  // remoteView: the view the link's Init passes (owned; may be null outside the link).
  // users: null for the system's user database.
  explicit BackupSelectionController(std::unique_ptr<IBackupSelectionView> remoteView = nullptr,
                                     std::shared_ptr<SelectionUserDatabase> users = nullptr);
  // Stops the background count; destroys the views and their queued events.
  ~BackupSelectionController() override;
  BackupSelectionController(const BackupSelectionController&) = delete;
  BackupSelectionController& operator=(const BackupSelectionController&) = delete;

  // IBackupSelectionController.
  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;
  void Init(IBackupSelectionView* view, std::unique_ptr<BackupJobConfig> job,
            std::unique_ptr<KestrelStringArray> mountPaths, const CStr& systemUsername) override;
  std::unique_ptr<BackupJobConfig> CreateBackupJobConfig() override;
  void ExpandPlaceholderParent(uint32_t nodeID) override;
  void ExpandPath(const CStr& path) override;
  void OnSelectedNodeChanged(uint32_t nodeID, bool refreshFileList) override;
  void OnNodeChecked(uint32_t nodeID) override;
  void OnFileChecked(const CStr& fileName) override;
  void OnFileTypeChecked(const CStr& typeName) override;
  void OnBackupOptionsChanged(uint32_t nodeID, int includeType, bool includeSubdirs) override;
  void OnBackupAdvancedOptionsChanged(uint32_t nodeID, const CStr& remotePath,
                                      const KestrelStringArray& folderWildcards,
                                      const KestrelStringArray& fileWildcards, bool backupUnchanged) override;
  void OnFolderExcludedChanged(uint32_t nodeID, bool excluded) override;
  void AddNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) override;
  bool UpdateNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) override;
  void Think() override;
  void ProcessEvents() override {}
  void GetBackupAdvancedOptions(uint32_t nodeID, CStr& remotePath, KestrelStringArray& folderWildcards,
                                KestrelStringArray& fileWildcards, bool& backupUnchanged) override;
  std::unique_ptr<CommonFolderList> GetPlatformCommonFoldersList(const CStr& accountName) override;

  // KXRCallable: the "backupsel." methods (BackupSelectionInvoke.cpp).
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override;

  // The view the link's Init passes; null when none was given.
  IBackupSelectionView* RemoteView() { return remoteView_.get(); }
  LocalSelectionView& LocalView() { return localView_; }
  // Null before Init.
  BackupJobOracle* Oracle() { return oracle_.get(); }
  bool Initialised() const { return oracle_ != nullptr; }
  // -1 until created.
  int AllFoldersID() const { return allFoldersID_; }
  int OtherUsersID() const { return otherUsersID_; }
  uint32_t SelectedNodeID() const { return selectedNodeID_; }
  // Held by Invoke for the length of one link call, so that calls on one controller
  // never overlap.
  std::mutex& CallMutex() { return callMutex_; }

 private:
  void ExpandNode(SelectionTreeNode* node, bool placeholders);
  void CollapseOtherRoots(int keepID);
  void ListAccounts(SelectionTreeNode* node, bool placeholders);
  void ListCommonFolders(SelectionTreeNode* node, const CStr& accountName, bool placeholders);
  void ListSubfolders(SelectionTreeNode* node, bool placeholders);
  // volumes: the mounted volumes, read once per listing when mount paths were given.
  bool SkipListedFolder(const CStr& path, const KestrelStringArray& volumes) const;
  // Descends from node towards path; the node of path, or null.
  SelectionTreeNode* Descend(SelectionTreeNode* node, const CStr& path);
  void RefreshCheckStates(SelectionTreeNode* node, bool withAncestors);
  void RefreshSubtree(SelectionTreeNode* node);
  void RefreshCheckState(SelectionTreeNode* node);
  void ShowFolderOptions(SelectionTreeNode* node, bool refreshFileList);
  void ListFiles(const CStr& folder, BackupDirectoryConfig* directory);
  void FlushFiles();
  bool ComputeOtherUsersAvailable();
  uint32_t NextNodeID() { return static_cast<uint32_t>(++lastNodeID_); }
  // The dual view; xAssertFailed "NULL != view" before Init.
  IBackupSelectionView& View();
  // The oracle; xAssertFailed "NULL != oracle" before Init.
  BackupJobOracle& RequireOracle();
  SelectionTreeNode* FolderNode(uint32_t nodeID);

  std::mutex callMutex_;
  std::shared_ptr<SelectionUserDatabase> users_;
  std::unique_ptr<IBackupSelectionView> remoteView_;
  LocalSelectionView localView_;
  std::unique_ptr<IBackupSelectionView> view_;  // made by Init: local view first, then Init's view
  std::unique_ptr<BackupJobOracle> oracle_;
  std::unique_ptr<KestrelStringArray> mountPaths_;
  CStr systemUsername_;
  int lastNodeID_ = 0;
  uint32_t selectedNodeID_ = 0;
  int allFoldersID_ = -1;
  int otherUsersID_ = -1;
  int ownFoldersID_ = -1;     // reserved, never created
  int reservedRootID_ = -1;   // reserved, never created
  int networkSharesID_ = -1;  // reserved, never created
  bool otherUsersAvailable_ = false;
  int lastTypeCount_ = 0;
  KFoundBackupFileList pendingFiles_;
};
