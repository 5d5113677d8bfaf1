// The two views a backup selection controller talks to besides its local one.
//
// RemoteSelectionView is the service's stand-in for the monitor's dialog: every view call
// becomes one event record (`<event type="...">payload</event>`) in its queue, which
// "backupsel.Think" hands to the monitor, where BackupSelectionProxy replays it. The queue
// has no cap: no event is ever dropped. Payload forms: docs/backup-selection.md.
//
// DualBackupSelectionView forwards each call to a first and then a second view (owning
// neither) and catches nothing: a call the first refuses never reaches the second.
//
// Threads: a controller call adds events while "backupsel.Think" takes them; the queue's
// lock makes each add and take atomic and keeps the order.
#pragma once

#include <atomic>
#include <cstdint>

#include "service/selection/IBackupSelectionView.h"
#include "service/surface/SimpleEventQueue.h"

class RemoteSelectionView : public IBackupSelectionView, public SimpleEventQueue {
 public:
  RemoteSelectionView() : SimpleEventQueue(0) {}

  // Whether the monitor side may see secrets (share passwords). Off for a controller
  // made by a relay guest or a caller who is no administrator: such a view queues the
  // share login with an empty password.
  void SetSecretsVisible(bool visible) { secretsVisible_.store(visible); }
  bool SecretsVisible() const { return secretsVisible_.load(); }

  uint32_t AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name, const char* path,
                             bool placeholder, int checkState, int folderType, const char* data) override;
  void AddFile(const char* name, int64_t size, int checkState) override;
  void AddFiles(const KFoundBackupFileList& files) override;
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

 private:
  void Add(const char* type, const CStr& payload) { AddEvent(type, payload, false); }

  std::atomic<bool> secretsVisible_{true};
};

class DualBackupSelectionView : public IBackupSelectionView {
 public:
  DualBackupSelectionView(IBackupSelectionView* first, IBackupSelectionView* second) : first_(first), second_(second) {}

  uint32_t AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name, const char* path,
                             bool placeholder, int checkState, int folderType, const char* data) override;
  void AddFile(const char* name, int64_t size, int checkState) override;
  void AddFiles(const KFoundBackupFileList& files) override;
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

 private:
  IBackupSelectionView* first_;
  IBackupSelectionView* second_;
};
