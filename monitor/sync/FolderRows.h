// The rows of the backup and sync folder lists without windows: one row per folder
// setting (BackupDirectoryConfig) with the remote name shown in column 0, the local
// folder in column 1 and a check mark (checked rows are synced or backed up). Rows stay
// in basePath order as they are added; a header click sorts them by a column.
// One thread (the user-interface thread for the lists).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/ConfigList.h"
#include "monitor/ui/ListSortState.h"

// One row: the folder setting it owns, whether it is unchecked, the remote name shown.
struct BackupDirectoryItem {
  std::unique_ptr<BackupDirectoryConfig> config;
  bool unchecked = false;
  std::string remoteName;  // UTF-8
};

// The rows, in display order. The configurations keep their addresses while the rows
// are re-ordered, so a dialog may edit a row's configuration in place.
using BackupDirectoryItems = std::vector<BackupDirectoryItem>;

// The remote name of a sync folder: for "/sync" and paths below it the path after
// "/sync/" without trailing '/' ("" for "/sync" itself); any other path unchanged.
std::string RemoteNameForDisplay(const std::string& basePath);

// The pictures of the lists' image list: the check pictures of folder states 1, 5, 6.
enum FolderRowPicture { kFolderPicUnchecked = 0, kFolderPicChecked = 1, kFolderPicState6 = 2 };

class BackupDirectoryRows {
 public:
  BackupDirectoryRows() { sort.sortAscending = false; }
  // sortColumn -1 (none), previousSortColumn 0, direction flag clear.
  ListSortState sort;

  size_t Count() const { return items_.size(); }
  const BackupDirectoryItem* At(size_t row) const { return row < items_.size() ? &items_[row] : nullptr; }
  BackupDirectoryItem* At(size_t row) { return row < items_.size() ? &items_[row] : nullptr; }
  const BackupDirectoryItems& Items() const { return items_; }

  void Clear() { items_.clear(); }
  // Takes the configuration. A row showing the same remote name (exact bytes) takes it
  // over (its old configuration deleted); else a new row is inserted. Unchecked exactly
  // when the configuration's directoryName is empty. Returns the row's index.
  size_t AddDirectory(std::unique_ptr<BackupDirectoryConfig> config);
  // Appends a row and moves it forward while its basePath sorts before the one in front
  // (byte order). Returns its index.
  size_t InsertDirectory(std::unique_ptr<BackupDirectoryConfig> config, std::string remoteName, bool unchecked);
  // Empties the list (marking it modified when it held items) and appends copies of the
  // checked rows' configurations, flags kept, with one trailing '/' removed from each
  // directoryName.
  void GetDirectories(ConfigList<BackupDirectoryConfig>& list) const;
  // True when some row's directoryName equals the folder exactly.
  bool HasDirectory(const std::string& localFolder) const;
  // Sorts by sort.sortColumn (0 basePath, 1 directoryName, byte order; ties by
  // previousSortColumn), ascending when the direction flag is set.
  void Sort();

  // Column 0 the remote name, column 1 the local folder; "" elsewhere.
  std::string Text(size_t row, int column) const;
  // kFolderPicChecked or kFolderPicUnchecked; -1 past the end.
  int Picture(size_t row) const;

 private:
  int Compare(const BackupDirectoryItem& a, const BackupDirectoryItem& b, int column) const;
  BackupDirectoryItems items_;
};
