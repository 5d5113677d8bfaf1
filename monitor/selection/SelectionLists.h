// The rows of the selection dialog's two lists without windows: the files of the
// selected folder (SelectedFileRows) and the file types with their counts
// (FileTypeRows): what each cell shows, which check picture a row gets, the order new
// rows take and the column sorts. User-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/ui/ListSortState.h"

namespace selection {

// The pictures of the file list's own image list: those of the folder states 1, 5, 7
// and 8.
enum FilePicture { kFilePicState1 = 0, kFilePicState5 = 1, kFilePicState7 = 2, kFilePicState8 = 3 };
// The pictures of the file-type list's image list: folder states 1, 5 and 6.
enum TypePicture { kTypePicState1 = 0, kTypePicState5 = 1, kTypePicState6 = 2 };

class SelectedFileRows {
 public:
  struct Row {
    int checkState = 0;
    std::string name;
    int64_t size = 0;
  };

  ListSortState sort;  // sortColumn -1, previousSortColumn 0, ascending

  size_t Count() const { return rows_.size(); }
  const Row* At(size_t i) const { return i < rows_.size() ? &rows_[i] : nullptr; }
  void Add(std::string name, int64_t size, int checkState) { rows_.push_back({checkState, std::move(name), size}); }
  // The first row of that name (exact bytes) gets the state; its index, or -1.
  long SetCheckState(const std::string& name, int checkState);
  void Clear() { rows_.clear(); }
  void Sort();

  std::string Text(size_t row, int column) const;
  int Picture(size_t row) const;

 private:
  int Compare(const Row& a, const Row& b, int column) const;
  std::vector<Row> rows_;
};

class FileTypeRows {
 public:
  static constexpr size_t kNameLimit = 19;
  struct Row {
    std::string name;  // at most kNameLimit bytes
    int count = 0;
    int64_t size = 0;
    std::vector<std::string> extensions;
    int checkState = 1;
  };

  FileTypeRows() { sort.sortAscending = false; }
  ListSortState sort;  // sortColumn -1, previousSortColumn 0, direction flag clear

  size_t Count() const { return rows_.size(); }
  const Row* At(size_t i) const { return i < rows_.size() ? &rows_[i] : nullptr; }
  const Row* Find(const std::string& name) const;

  void UpdateCount(const std::string& name, int count, int64_t size, const std::vector<std::string>& extensions);
  void UpdateChecked(const std::string& name, int checkState);
  void AddGroup(int group, int checkState);
  void ToggleRow(size_t row);
  void Clear();
  void Sort();
  // The keys "GROUP-n" of the unchecked group rows, in row order.
  std::vector<std::string> UncheckedGroups() const;
  std::string RowName(size_t row) const { return row < rows_.size() ? rows_[row].name : std::string(); }

  std::string Text(size_t row, int column) const;
  int Picture(size_t row) const;  // -1 past the end

  // Set by every change of the rows; the owner clears it when it refreshes the list.
  bool refreshPending = false;

  static bool IsGroup(const std::string& name);
  // The group number of a key; 0 for a key shorter than 7 characters.
  static int GroupOf(const std::string& name);

 private:
  Row* FindRow(const std::string& name);
  int Compare(const Row& a, const Row& b, int column) const;
  std::vector<Row> rows_;
};

}  // namespace selection
