// The rows of the backup preview list and the texts of the preview and cleanup dialogs,
// without windows: which found files and deleted entries are rows, their cell texts,
// colours and order, the rows "Hide unchanged files" takes out, and the summary. The
// rows point into the search result and the deleted-file list, which must outlive them.
// One thread (the user-interface thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "monitor/ui/ListSortState.h"

// One row: a found file, or an entry of the deleted-file list.
struct PreviewRow {
  bool found;
  const BackupFile* file;          // when found
  const DeletedFileInfo* deleted;  // when not found
};

struct PreviewColour {
  unsigned char red, green, blue;
  bool operator==(const PreviewColour&) const = default;
};

// How a row's status shows: text, colour and sort key.
struct PreviewStatus {
  const char* text;
  PreviewColour colour;
  int sortKey;
};
PreviewStatus StatusOfRow(const PreviewRow& row);
// Every status text a row can show.
std::vector<std::string> PreviewStatusTexts();

constexpr int kPreviewColumnCount = 4;
struct PreviewColumn {
  const char* title;
  int width;  // pixels
  bool alignRight;
};
extern const PreviewColumn kPreviewColumns[kPreviewColumnCount];

// Found files with this status are resource-fork companions and never listed.
constexpr int32_t kPreviewStatusCompanion = 0;
constexpr int32_t kPreviewStatusUnknown = 1;
constexpr int32_t kPreviewStatusNew = 2;
constexpr int32_t kPreviewStatusUpdated = 3;
constexpr int32_t kPreviewStatusUnchanged = 4;

// A cell of a row; "" for a column outside the table.
CStr PreviewCellText(const PreviewRow& row, int column);
// The order of two rows under the sort state (sort column, then the previous one, then
// the direction). A sort column outside 0..3 throws xUnknownColumn.
int ComparePreviewRows(const PreviewRow& a, const PreviewRow& b, const ListSortState& sort);

class PreviewRows {
 public:
  PreviewRows() = default;
  PreviewRows(const PreviewRows&) = delete;
  PreviewRows& operator=(const PreviewRows&) = delete;

  // Replaces the rows: one per found file whose status is not 0, in the search's order,
  // then one per deleted entry, in list order; then sorts. Either input may be null.
  void SetData(const BackupThreadSearchData* search, const DeletedFileList* deleted, const ListSortState& sort);
  // Takes the unchanged found files out (hide) or puts them back and sorts (show); does
  // nothing when that is already the case.
  void HideUnchanged(bool hide, const ListSortState& sort);
  // Sorts the shown rows; rows already in order are left as they are.
  void Sort(const ListSortState& sort);

  int Count() const { return shown_.Count(); }
  int HiddenCount() const { return hidden_.Count(); }
  // The shown row at that index; null outside.
  const PreviewRow* Row(int index) const;

 private:
  std::vector<PreviewRow> storage_;  // every row, filled once per SetData
  KestrelArray<PreviewRow> shown_{50, 25};
  KestrelArray<PreviewRow> hidden_{50, 25};
};

// The preview's summary, counted over every found file of the search.
struct PreviewSummary {
  int deleted = 0;
  int added = 0;
  int updated = 0;
  int unchanged = 0;
  int64_t transferBytes = 0;  // new and updated files
};
PreviewSummary SummarizePreview(const BackupThreadSearchData* search, const DeletedFileList* deleted);
// "%d deleted, %d new, %d updated, %s total."
CStr PreviewSummaryText(const PreviewSummary& summary);

// The cleanup dialog's first text: "%d files and %d directories were found that are no
// longer present locally."
CStr CleanupCountText(const DeletedFileList& list);
// The lines of the cleanup preview, in list order: the path, or "<path> (directory)".
std::vector<CStr> CleanupPreviewLines(const DeletedFileList& list);
