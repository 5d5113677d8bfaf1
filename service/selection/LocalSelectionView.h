// LocalSelectionView: the service's own selection view. It draws nothing and only keeps
// what was shown, so that the controller can read its decisions back: the folder nodes
// with their check states, the files of the current folder with their states, and which
// file types are checked. Rules: docs/backup-selection.md.
//
// Threads: none of its own and no lock; only the thread running a call of its controller
// uses it.
#pragma once

#include <cstdint>

#include "backup/search/BackupDirectorySearch.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "service/selection/IBackupSelectionView.h"
#include "service/selection/SelectionTreeNode.h"

// A file of the current folder: its name and FileCheckState (the size is not kept).
struct SelectionFileEntry : KestrelListNode<1> {
  CStr name;
  int checkState = 0;

  const char* GetHashKey() const { return name.c_str(); }
};

class LocalSelectionView : public IBackupSelectionView {
 public:
  static constexpr int kBuckets = 100;
  static constexpr int kFilePoolStart = 100;
  static constexpr int kTypePoolStart = 20;
  static constexpr int kPoolGrowthPercent = 25;

  // Starts with the hidden root (id 0, kind 0, state 0).
  LocalSelectionView();
  ~LocalSelectionView() override;
  LocalSelectionView(const LocalSelectionView&) = delete;
  LocalSelectionView& operator=(const LocalSelectionView&) = delete;

  // The node of that id; null when there is none.
  SelectionTreeNode* FindNode(uint32_t nodeID);
  // The first file entry of exactly that name; null when there is none.
  SelectionFileEntry* FindFile(const char* name);
  // The checked-type record of that name in any case; null when the type is unchecked.
  FileTypeCounts* FindCheckedType(const char* name);

  int NodeCount() const { return static_cast<int>(folderTreeHash_.Count()); }
  int FileCount() const { return static_cast<int>(fileTable_.Count()); }
  int CheckedTypeCount() const { return static_cast<int>(typeTable_.Count()); }

  // IBackupSelectionView. Unknown parents and used ids (AddFolderTreeNode) and unknown
  // ids (SetFolderTreeNodeCheckState) throw xAssertFailed and change nothing; other
  // unknown ids and names are ignored.
  uint32_t AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name, const char* path,
                             bool placeholder, int checkState, int folderType, const char* data) override;
  void AddFile(const char* name, int64_t size, int checkState) override;
  void AddFiles(const KFoundBackupFileList& files) override;
  void ExpandDefaultTreeNode() override {}
  void SelectTreeNode(uint32_t) override {}
  void SetBackupView(int) override {}
  void SetBackupOptionsExcludedReason(int) override {}
  void SetBackupOptionsIncludeType(int, bool) override {}
  void SetBackupOptionsExcludeFolder(bool) override {}
  void SetBackupOptionsNetworkShareLogin(const char*, const char*) override {}
  void CollapseToPlaceholder(uint32_t nodeID) override;
  void SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) override;
  void SetFileCheckState(const char* name, int checkState) override;
  void UpdateFileTypeCount(const char*, int, int64_t, const KestrelStringArray*) override {}
  void UpdateFileTypeChecked(const char* typeName, int state) override;
  void ClearFileList() override;
  void ClearTypesList() override;
  void DisplayErrorMessage(const char*, const char*) override {}

 private:
  void RemoveDescendants(SelectionTreeNode* node);

  KestrelHash<SelectionTreeNode, uint32_t, uint32_t, kBuckets, KNullMutex, SelectionTreeNode::kHashLink>
      folderTreeHash_{HashUInt, CompareUInt};
  SelectionTreeNode* root_;

  KestrelHash<SelectionFileEntry, const char*, const char*, kBuckets> fileTable_{HashString, CompareStrings};
  KestrelLASAlloc<SelectionFileEntry> filePool_{kPoolGrowthPercent};

  KestrelHash<FileTypeCounts, const char*, const char*, kBuckets> typeTable_{HashStringNoCase, CompareStringsNoCase};
  KestrelLASAlloc<FileTypeCounts> typePool_{kPoolGrowthPercent};
};
