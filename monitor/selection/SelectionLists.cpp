/*
 * Holds the rows behind the two lists and answers what each cell and check picture shows. Files
 * are kept in the order they were added until Sort runs; a new file type is moved into place as it
 * arrives, groups ahead of single types. A group row is told apart only by the prefix of its name,
 * and the number behind the prefix leads to its category. Changes to the file types set
 * refreshPending, which tells the owner to repaint.
 */
#include "monitor/selection/SelectionLists.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/KestrelArray.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/text/KestrelNumbers.h"
#include "monitor/ui/SizeTexts.h"
#include "service/selection/SelectionCodes.h"

namespace selection {

namespace {

// Compares instead of subtracting, so 64-bit sizes can neither overflow nor be cut to int.
template <class T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

// ---- files ----------------------------------------------------------------------

long SelectedFileRows::SetCheckState(const std::string& name, int checkState) {
  for (size_t i = 0; i < rows_.size(); i++)
    if (rows_[i].name == name) {
      rows_[i].checkState = checkState;
      return long(i);
    }
  return -1;
}

int SelectedFileRows::Compare(const Row& a, const Row& b, int column) const {
  if (column == 1) return Order(a.size, b.size);
  if (column == 0) return Sign(strcasecmp(a.name.c_str(), b.name.c_str()));
  return 0;
}

void SelectedFileRows::Sort() {
  if (sort.sortColumn == -1) return;
  // Equal rows must compare false in both directions, which the strict tests ensure; the stable
  // sort then leaves them in their present order. The direction applies to the tie-breaking column
  // as well: descending by size, files of equal size run from Z to A when the previous column is
  // the name.
  std::stable_sort(rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) {
    int c = Compare(a, b, sort.sortColumn);
    if (c == 0 && sort.previousSortColumn != -1) c = Compare(a, b, sort.previousSortColumn);
    return sort.sortAscending ? c < 0 : c > 0;
  });
}

std::string SelectedFileRows::Text(size_t row, int column) const {
  const Row* r = At(row);
  if (!r) return {};
  if (column == 0) return r->name;
  if (column == 1) return SizeText(r->size);
  return {};
}

int SelectedFileRows::Picture(size_t row) const {
  const Row* r = At(row);
  if (!r) return 0;
  // File states are numbered differently from the folder states whose pictures are borrowed. File
  // state 3 shows the red cross of folder state 7, states 1, 4, 5 and 6 the grey cross, 0 the grey
  // check mark, and other values the empty box.
  switch (r->checkState) {
    case 0:
      return kFilePicState5;
    case 1:
    case 4:
    case 5:
    case 6:
      return kFilePicState8;
    case 3:
      return kFilePicState7;
    default:
      return kFilePicState1;
  }
}

// ---- file types -----------------------------------------------------------------

bool FileTypeRows::IsGroup(const std::string& name) { return name.rfind(kFileTypeGroupPrefix, 0) == 0; }

// Skips the six characters of the prefix, so "GROUP-12" gives 12. The prefix itself isn't tested
// here; the callers check IsGroup first.
int FileTypeRows::GroupOf(const std::string& name) {
  if (name.size() < 7) return 0;
  return std::atoi(name.c_str() + 6);
}

const FileTypeRows::Row* FileTypeRows::Find(const std::string& name) const {
  // Stored names are cut to the same limit, so a longer name still finds its row. Names that share
  // their first 19 bytes share one row.
  const std::string key = name.substr(0, kNameLimit);
  for (const Row& r : rows_)
    if (r.name == key) return &r;
  return nullptr;
}

// The cast is sound because this method isn't const, so the rows it reaches aren't either.
FileTypeRows::Row* FileTypeRows::FindRow(const std::string& name) { return const_cast<Row*>(Find(name)); }

void FileTypeRows::UpdateCount(const std::string& name, int count, int64_t size,
                               const std::vector<std::string>& extensions) {
  refreshPending = true;
  // For a known name the count and size are replaced, not added up, while the extensions are
  // merged without duplicates. The row keeps its check state and position.
  if (Row* r = FindRow(name)) {
    r->count = count;
    r->size = size;
    for (const std::string& e : extensions)
      if (std::find(r->extensions.begin(), r->extensions.end(), e) == r->extensions.end()) r->extensions.push_back(e);
    return;
  }
  Row row;
  row.name = name.substr(0, kNameLimit);
  row.count = count;
  row.size = size;
  row.extensions = extensions;
  rows_.push_back(std::move(row));
  // Toward the front while it sorts before the row in front: groups first, then by name.
  const auto before = [](const Row& a, const Row& b) {
    const bool ga = IsGroup(a.name), gb = IsGroup(b.name);
    if (ga != gb) return ga;
    return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
  };
  // Only the new row moves, so the others keep their relative order even after a column sort. With
  // GROUP-1, doc and txt present, a new jpg swaps with txt and stops behind doc.
  for (size_t i = rows_.size() - 1; i > 0 && before(rows_[i], rows_[i - 1]); i--) std::swap(rows_[i], rows_[i - 1]);
}

void FileTypeRows::UpdateChecked(const std::string& name, int checkState) {
  Row* r = FindRow(name);
  if (!r) return;
  // A group passes its change on to the members that already have a row: state 0 marks them as
  // checked by the group, any other state as unchecked. Members without a row are skipped, and so
  // is the whole loop when the member list is null.
  if (IsGroup(r->name)) {
    const std::unique_ptr<KestrelStringArray> members = GetCategoryExtensions(GroupOf(r->name));
    for (int i = 0; members && i < members->Count(); i++)
      if (FindRow(members->Get(i).c_str()))
        UpdateChecked(members->Get(i).c_str(), checkState == 0 ? kTypeCheckedByGroup : kTypeUnchecked);
    r = FindRow(name);
  }
  r->checkState = checkState;
  refreshPending = true;
}

void FileTypeRows::AddGroup(int group, int checkState) {
  Row row;
  row.name = std::string(kFileTypeGroupPrefix) + std::to_string(group);
  row.checkState = checkState;
  rows_.push_back(std::move(row));
  refreshPending = true;
}

void FileTypeRows::ToggleRow(size_t row) {
  if (row >= rows_.size()) return;
  // Any state other than 0 becomes 0, state 2 included. Only this row changes; a group's members
  // follow through UpdateChecked, not here.
  rows_[row].checkState = rows_[row].checkState == 0 ? 1 : 0;
  refreshPending = true;
}

void FileTypeRows::Clear() {
  rows_.clear();
  refreshPending = true;
}

std::vector<std::string> FileTypeRows::UncheckedGroups() const {
  std::vector<std::string> keys;
  for (const Row& r : rows_)
    if (IsGroup(r.name) && r.checkState == 0)
      keys.push_back(std::string(kFileTypeGroupPrefix) + std::to_string(GroupOf(r.name)));
  return keys;
}

// Applies the direction itself, since groups have to stay on top whichever way a column is sorted;
// Sort therefore tests only for c < 0. With the flag clear, names run from A to Z and counts and
// sizes from the largest down.
int FileTypeRows::Compare(const Row& a, const Row& b, int column) const {
  const bool ga = IsGroup(a.name), gb = IsGroup(b.name);
  if (ga != gb) return ga ? -1 : 1;  // groups first in both directions
  const bool flag = sort.sortAscending;
  switch (column) {
    case 0:
    // The Extensions column of a single type shows its name, so it sorts like the name.
    case 3: {
      const int c = Sign(std::strcmp(a.name.c_str(), b.name.c_str()));
      return flag ? -c : c;
    }
    case 1:
      return flag ? Order(a.count, b.count) : Order(b.count, a.count);
    case 2:
      return flag ? Order(a.size, b.size) : Order(b.size, a.size);
    default:
      return 0;
  }
}

void FileTypeRows::Sort() {
  if (sort.sortColumn == -1) return;
  std::stable_sort(rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) {
    int c = Compare(a, b, sort.sortColumn);
    if (c == 0 && sort.previousSortColumn != -1) c = Compare(a, b, sort.previousSortColumn);
    return c < 0;
  });
  refreshPending = true;
}

std::string FileTypeRows::Text(size_t row, int column) const {
  const Row* r = At(row);
  if (!r) return {};
  const bool group = IsGroup(r->name);
  switch (column) {
    case 0: {
      if (group) return GetFileTypeCategoryName(GroupOf(r->name));
      if (const FileTypeInfo* info = FindFileType(r->name.c_str())) return info->description;
      // A type with no known description is named after its key, such as "xyz File".
      return r->name + " File";
    }
    case 1:
      return std::to_string(r->count);
    case 2:
      return SizeText(r->size);
    case 3: {
      if (!group) return r->name;
      std::string out;
      for (size_t i = 0; i < r->extensions.size(); i++) {
        if (i) out += ", ";
        // Files without an extension are counted under an empty string, so "jpg" and "" show as
        // "jpg, (none)".
        out += r->extensions[i].empty() ? "(none)" : r->extensions[i];
      }
      return out;
    }
    default:
      return {};
  }
}

int FileTypeRows::Picture(size_t row) const {
  const Row* r = At(row);
  // Past the end there is no picture at all, whereas the file rows answer 0, their empty box.
  if (!r) return -1;
  if (r->checkState == 0) return kTypePicState5;
  if (r->checkState == 2) return kTypePicState6;
  return kTypePicState1;
}

}  // namespace selection
