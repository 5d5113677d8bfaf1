// A selection view for controller tests: it writes one line per call it receives and
// replays every call on a LocalSelectionView of its own, so a test can read what a view
// on the other side of the link would show and compare it with the controller's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/selection/IBackupSelectionView.h"
#include "service/selection/LocalSelectionView.h"

class RecordingSelectionView : public IBackupSelectionView {
 public:
  // Every call, in order: its name and arguments separated by '|' (AddFiles gives its
  // count, members their count).
  std::vector<std::string> calls;
  // The files of the current folder with their states, in the order they came.
  std::vector<std::pair<std::string, int>> files;
  // What the view shows, rebuilt from the calls.
  LocalSelectionView replay;
  // The next AddFiles throws xFailed (a view that failed to take the files).
  bool failNextAddFiles = false;

  // The calls whose line begins with prefix.
  std::vector<std::string> Calls(const std::string& prefix) const;
  int FileState(const std::string& name) const;  // -1 when not listed

  uint32_t AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name, const char* path,
                             bool placeholder, int checkState, int folderType, const char* data) override;
  void AddFile(const char* name, int64_t size, int checkState) override;
  void AddFiles(const KFoundBackupFileList& list) override;
  void ExpandDefaultTreeNode() override;
  void SelectTreeNode(uint32_t nodeID) override;
  void SetBackupView(int view) override;
  void SetBackupOptionsExcludedReason(int checkState) override;
  void SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) override;
  void SetBackupOptionsExcludeFolder(bool excluded) override;
  void SetBackupOptionsNetworkShareLogin(const char* user, const char* password) override;
  void CollapseToPlaceholder(uint32_t nodeID) override;
  void SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) override;
  void SetFileCheckState(const char* name, int checkState) override;
  void UpdateFileTypeCount(const char* typeName, int fileCount, int64_t totalSize,
                           const KestrelStringArray* members) override;
  void UpdateFileTypeChecked(const char* typeName, int state) override;
  void ClearFileList() override;
  void ClearTypesList() override;
  void DisplayErrorMessage(const char* message, const char* title) override;
};

// Empty when the two views show the same tree (ids, parents, child order, kinds, names,
// paths, data, states), the same files with their states and the same checked types;
// else what differs. files: the files the second view shows, as the recording view
// keeps them.
std::string CompareViews(LocalSelectionView& expected, RecordingSelectionView& shown);
