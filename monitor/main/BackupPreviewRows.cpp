/*
 * Turns a backup's search result and deleted-file list into sortable rows and derives the texts
 * and counts shown with them. SetData fills one vector with the rows and then gives the shown
 * array pointers into it, so hiding, showing and sorting move pointers and leave the rows in
 * place. Order and cell text both take a row's status from StatusOfRow, so the two agree. The
 * summary and the cleanup texts walk the source lists themselves and do not depend on what is
 * hidden.
 */
#include "monitor/main/BackupPreviewRows.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelNumbers.h"
#include "monitor/ui/SizeTexts.h"

const PreviewColumn kPreviewColumns[kPreviewColumnCount] = {
    {"Local Path", 300, false},
    {"Size", 70, true},
    {"Status", 70, false},
    {"Remote Path", 300, false},
};

namespace {

// strcasecmp promises just the sign of its result. Cutting it down to -1, 0 or 1 keeps the
// negation in ComparePreviewRows within range.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
int CompareNoCase(const char* a, const char* b) { return Sign(strcasecmp(a ? a : "", b ? b : "")); }

// "folder" + "/" + "name", the slash left out when the folder ends in one.
CStr Join(const char* folder, const char* name) {
  CStr text(folder ? folder : "");
  // The empty test must come first, because Length() - 1 would otherwise index before the text. An
  // empty folder gives "/name", and "/x/" with "a" gives "/x/a".
  if (text.IsEmpty() || text[text.Length() - 1] != '/') text += "/";
  text += name ? name : "";
  return text;
}

// A deleted entry's folder (up to its last '/', "" without one) and name (after it, or
// the whole path).
void SplitDeleted(const char* path, CStr& folder, const char*& name) {
  path = path ? path : "";
  const char* slash = std::strrchr(path, '/');
  folder = slash ? CStr(std::string_view(path, size_t(slash - path))) : CStr();
  // The name points into the entry's own path, so it is valid as long as the entry is.
  // "/data/old/a.txt" gives "/data/old" and "a.txt", while "a.txt" gives an empty folder and
  // "a.txt".
  name = slash ? slash + 1 : path;
}

int CompareColumn(const PreviewRow& a, const PreviewRow& b, int column) {
  switch (column) {
    // Without a sort column all rows tie.
    case -1:
      return 0;
    case 0:
      // Ascending order puts found files before deleted entries. Deleted entries have no local
      // path here and tie with each other, which leaves them to the previous sort column.
      if (a.found != b.found) return a.found ? -1 : 1;
      if (!a.found) return 0;
      if (int c = CompareNoCase(a.file->localFolder, b.file->localFolder)) return c;
      return CompareNoCase(a.file->fileName, b.file->fileName);
    case 1: {
      // A deleted entry counts as -1 bytes, so in ascending order it comes before even an empty
      // file.
      const int64_t sa = a.found ? a.file->fileSize : -1;
      const int64_t sb = b.found ? b.file->fileSize : -1;
      return sa < sb ? -1 : (sa > sb ? 1 : 0);
    }
    case 2: {
      const int ka = StatusOfRow(a).sortKey, kb = StatusOfRow(b).sortKey;
      return ka < kb ? -1 : (ka > kb ? 1 : 0);
    }
    case 3: {
      CStr folderA, folderB;
      const char* nameA;
      const char* nameB;
      if (a.found) {
        folderA = a.file->remoteFolder;
        nameA = a.file->fileName;
      } else {
        SplitDeleted(a.deleted->path, folderA, nameA);
      }
      if (b.found) {
        folderB = b.file->remoteFolder;
        nameB = b.file->fileName;
      } else {
        SplitDeleted(b.deleted->path, folderB, nameB);
      }
      // Folder and name are compared separately, which keeps a folder's files together. "/a/z"
      // comes before "/a-b/c" because "/a" is the shorter folder, although the joined texts would
      // order the other way round ('-' sorts before '/').
      if (int c = CompareNoCase(folderA.c_str(), folderB.c_str())) return c;
      return CompareNoCase(nameA, nameB);
    }
    default:
      KD_THROW(xUnknownColumn, "Unexpected sort column");
  }
}

}  // namespace

namespace {

constexpr PreviewColour kBlack{0, 0, 0};
// The last number of each status is its sort key: ascending order runs deleted, unchanged,
// updated, new, unknown.
constexpr PreviewStatus kDeleted{"Deleted", {255, 0, 0}, 0};
constexpr PreviewStatus kUnchanged{"Unchanged", {128, 128, 128}, 1};
constexpr PreviewStatus kUpdated{"Updated", {255, 0, 255}, 2};
constexpr PreviewStatus kNew{"New", {35, 142, 35}, 3};
constexpr PreviewStatus kUnknown{"Unknown", kBlack, 5};

}  // namespace

PreviewStatus StatusOfRow(const PreviewRow& row) {
  if (!row.found) return kDeleted;
  switch (row.file->fileStatus) {
    case kPreviewStatusUnchanged:
      return kUnchanged;
    case kPreviewStatusUpdated:
      return kUpdated;
    case kPreviewStatusNew:
      return kNew;
    case kPreviewStatusUnknown:
      return kUnknown;
    default:
      // A status outside the known values shows as blank black text and sorts after the named
      // ones.
      return {"", kBlack, 6};
  }
}

std::vector<std::string> PreviewStatusTexts() {
  return {kDeleted.text, kUnchanged.text, kUpdated.text, kNew.text, kUnknown.text};
}

CStr PreviewCellText(const PreviewRow& row, int column) {
  // A deleted entry leaves the local path and size cells blank and shows its stored path as the
  // remote path.
  switch (column) {
    case 0:
      return row.found ? Join(row.file->localFolder, row.file->fileName) : CStr();
    case 1:
      return row.found ? CStr(SizeText(row.file->fileSize).c_str()) : CStr();
    case 2:
      return CStr(StatusOfRow(row).text);
    case 3:
      return row.found ? Join(row.file->remoteFolder, row.file->fileName)
                       : CStr(row.deleted->path ? row.deleted->path : "");
    default:
      return CStr();
  }
}

int ComparePreviewRows(const PreviewRow& a, const PreviewRow& b, const ListSortState& sort) {
  int c = CompareColumn(a, b, sort.sortColumn);
  // The previous column breaks ties, and the direction is applied afterwards to whichever result
  // stands. Sorting by status descending after size therefore also lists equal statuses by size
  // descending.
  if (c == 0 && sort.sortColumn != -1 && sort.previousSortColumn != -1)
    c = CompareColumn(a, b, sort.previousSortColumn);
  return sort.sortAscending ? c : -c;
}

void PreviewRows::SetData(const BackupThreadSearchData* search, const DeletedFileList* deleted,
                          const ListSortState& sort) {
  // Both arrays hold addresses inside storage_, so they are emptied before the vector is cleared.
  hidden_.RemoveAll(false);
  shown_.RemoveAll(false);
  storage_.clear();
  if (search) {
    for (const BackupFile* f = search->Files().First(); f; f = search->Files().Next(f))
      if (f->fileStatus != kPreviewStatusCompanion) storage_.push_back({true, f, nullptr});
  }
  if (deleted) {
    for (const DeletedFileInfo* d = deleted->Files().First(); d; d = deleted->Files().Next(d))
      storage_.push_back({false, nullptr, d});
  }
  // Addresses are taken once the vector is full, since a push_back that reallocates would leave
  // earlier pointers dangling.
  for (PreviewRow& row : storage_) shown_.Add(&row);
  Sort(sort);
}

void PreviewRows::HideUnchanged(bool hide, const ListSortState& sort) {
  // The hidden array doubles as the state: rows in it mean that hiding is in force. When no row
  // was unchanged it stays empty, and a second hide just scans again and finds nothing.
  if (hide && hidden_.Count() == 0) {
    // Walking backwards keeps the indexes still to be visited valid while rows are removed.
    for (int i = shown_.Count() - 1; i >= 0; i--) {
      PreviewRow* row = shown_.GetAt(i);
      if (row->found && row->file->fileStatus == kPreviewStatusUnchanged) hidden_.Add(shown_.RemoveAt(i));
    }
  } else if (!hide && hidden_.Count() > 0) {
    // Returning rows go to the end of the shown array, so the sort below is needed to bring them
    // back to their places.
    for (int i = hidden_.Count() - 1; i >= 0; i--) shown_.Add(hidden_.GetAt(i));
    hidden_.RemoveAll(false);
    Sort(sort);
  }
}

void PreviewRows::Sort(const ListSortState& sort) {
  // The sort state travels to the comparison as an untyped context pointer. The cast drops const
  // just for that trip, and the comparison restores it.
  shown_.Sort([](PreviewRow* a, PreviewRow* b,
                 void* context) { return ComparePreviewRows(*a, *b, *static_cast<const ListSortState*>(context)); },
              const_cast<ListSortState*>(&sort));
}

const PreviewRow* PreviewRows::Row(int index) const {
  return index >= 0 && index < shown_.Count() ? shown_[index] : nullptr;
}

PreviewSummary SummarizePreview(const BackupThreadSearchData* search, const DeletedFileList* deleted) {
  PreviewSummary s;
  s.deleted = deleted ? deleted->Count() : 0;
  if (search) {
    // Counting over the search result keeps the totals the same whether or not unchanged rows are
    // hidden.
    for (const BackupFile* f = search->Files().First(); f; f = search->Files().Next(f)) {
      switch (f->fileStatus) {
        case kPreviewStatusUnchanged:
          s.unchanged++;
          break;
        case kPreviewStatusUpdated:
          s.updated++;
          s.transferBytes += f->fileSize;
          break;
        case kPreviewStatusNew:
          s.added++;
          s.transferBytes += f->fileSize;
          break;
        // Companion files and files of unknown status enter neither a count nor the byte total.
        default:
          break;
      }
    }
  }
  return s;
}

CStr PreviewSummaryText(const PreviewSummary& s) {
  return CStr::Format("%d deleted, %d new, %d updated, %s total.", s.deleted, s.added, s.updated,
                      SizeText(s.transferBytes).c_str());
}

CStr CleanupCountText(const DeletedFileList& list) {
  int files = 0, dirs = 0;
  // The conditional yields the counter itself, so the increment lands on either dirs or files.
  for (const DeletedFileInfo* d = list.Files().First(); d; d = list.Files().Next(d)) (d->isDir ? dirs : files)++;
  return CStr::Format("%s and %s were found that are no longer present locally.",
                      CountText(files, "file", "files").c_str(), CountText(dirs, "folder", "folders").c_str());
}

std::vector<CStr> CleanupPreviewLines(const DeletedFileList& list) {
  std::vector<CStr> lines;
  for (const DeletedFileInfo* d = list.Files().First(); d; d = list.Files().Next(d))
    lines.push_back(d->isDir ? CStr::Format("%s (directory)", d->path) : CStr(d->path));
  return lines;
}
