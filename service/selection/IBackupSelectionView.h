// IBackupSelectionView: what a backup selection controller tells a view to show, the
// folder tree, the files of the current folder and the file-type list. The controller
// never draws; the service keeps a LocalSelectionView, the monitor implements the same
// interface on its side of the link. States and kinds: SelectionCodes.h.
//
// Threads: a view is called by the thread running a call of its controller, one call at
// a time.
#pragma once

#include <cstdint>

class KFoundBackupFileList;
class KestrelStringArray;

class IBackupSelectionView {
 public:
  virtual ~IBackupSelectionView() = default;

  // kind: SelectionNodeKind; placeholder: the node may have children not listed yet;
  // checkState: FolderCheckState; folderType: SelectionFolderType. Returns nodeID.
  virtual uint32_t AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name, const char* path,
                                     bool placeholder, int checkState, int folderType, const char* data) = 0;
  // checkState: FileCheckState.
  virtual void AddFile(const char* name, int64_t size, int checkState) = 0;
  virtual void AddFiles(const KFoundBackupFileList& files) = 0;
  // The tree is complete enough to open the node the user had open last.
  virtual void ExpandDefaultTreeNode() = 0;
  virtual void SelectTreeNode(uint32_t nodeID) = 0;
  // view: SelectionOptionView.
  virtual void SetBackupView(int view) = 0;
  // checkState: the folder's state, 8 or 9.
  virtual void SetBackupOptionsExcludedReason(int checkState) = 0;
  virtual void SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) = 0;
  virtual void SetBackupOptionsExcludeFolder(bool excluded) = 0;
  virtual void SetBackupOptionsNetworkShareLogin(const char* user, const char* password) = 0;
  // Drops the node's children; it becomes a placeholder again.
  virtual void CollapseToPlaceholder(uint32_t nodeID) = 0;
  virtual void SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) = 0;
  virtual void SetFileCheckState(const char* name, int checkState) = 0;
  // members: the extensions found of a group; may be null or empty.
  virtual void UpdateFileTypeCount(const char* typeName, int fileCount, int64_t totalSize,
                                   const KestrelStringArray* members) = 0;
  // state: FileTypeState.
  virtual void UpdateFileTypeChecked(const char* typeName, int state) = 0;
  virtual void ClearFileList() = 0;
  virtual void ClearTypesList() = 0;
  virtual void DisplayErrorMessage(const char* message, const char* title) = 0;
};
