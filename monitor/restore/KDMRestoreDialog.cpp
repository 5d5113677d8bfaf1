/*
 * Provides the common frame of a restore dialog, in which the user browses a folder tree and its
 * files and collects what to restore. Init must run before the dialog is shown: it looks up the
 * online disk, builds the controls and has the subclass fill the tree. Folders get a placeholder
 * child and are listed through the subclass's LoadFolder when first expanded. File rows carry an
 * index into fileRows_, so sorting the control leaves the records in place. Restore rows carry a
 * key that ties together the visible row, its totals and its entries in the list sent to the
 * service.
 */
#include "monitor/restore/KDMRestoreDialog.h"

#include <unistd.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>

#include "backup/engine/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelNumbers.h"
#include "monitor/restore/KDMRemoteFolderChooserDialog.h"
#include "monitor/restore/RestoreOptionsDialog.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/ui/GenericPasswordDialog.h"
#include "monitor/ui/ListColumns.h"
#include "monitor/ui/SizeTexts.h"
#include "service/surface/IKDManager.h"

namespace {

// The file list's image list gets this many pictures, so icon indexes 0 to 18 are valid;
// AddFileRow uses 0 for others.
constexpr int kFileTypeImages = 19;

wxString LocalDateTime(int64_t seconds) { return wxString::FromUTF8(FormatTimestamp(seconds).c_str()); }

// Passed to the sort callback by address, so it has to live until SortItems returns.
struct SortContext {
  const std::vector<RestoreFileListData>* rows;
  const FileSortState* state;
};

// wxWidgets passes the item data of two rows, not their positions, so a and b are indexes into
// fileRows_. An index outside the vector reaches CompareFileRows as null.
int wxCALLBACK CompareRows(wxIntPtr a, wxIntPtr b, wxIntPtr data) {
  const auto* context = reinterpret_cast<const SortContext*>(data);
  const auto row = [&](wxIntPtr i) -> const RestoreFileListData* {
    return i >= 0 && static_cast<size_t>(i) < context->rows->size() ? &(*context->rows)[i] : nullptr;
  };
  return CompareFileRows(row(a), row(b), context->state->primary, context->state->secondary, context->state->ascending);
}

wxBitmap Art(const wxArtID& id) { return wxArtProvider::GetBitmap(id, wxART_OTHER, wxSize(16, 16)); }

}  // namespace

KDMRestoreDialog::KDMRestoreDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                                   const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {}

KDMRestoreDialog::~KDMRestoreDialog() {
  // Without a successful Init the list controls are null, so nothing is saved. The child windows
  // still exist here, because the base class destroys them after this body.
  if (built_ && settings_) {
    settings_->SaveWindowGeometry("restore", this);
    settings_->SaveColumnWidths("restore.filelist", fileList);
    settings_->SaveColumnWidths("restore.restorelist", restoreListCtrl);
  }
}

// The order matters: bucketConfig is a plain pointer obtained from configuration, which is kept as
// a member beside it, and the subclass hooks called further down can rely on manager, platform and
// bucketConfig. An unknown id returns false before any control is made.
bool KDMRestoreDialog::Init(IKDManager* m, int id) {
  manager = m;
  bucketID = id;
  configuration = manager->GetActiveConfiguration();
  bucketConfig = configuration ? configuration->FindBucket(bucketID) : nullptr;
  platform = manager->GetPlatform();
  if (!bucketConfig) return false;
  restoreList_ = std::make_unique<RestoreFileList>();
  // The owner is the numeric user and group of this process: user 1000 in group 100 gives
  // "1000:100".
  restoreList_->defaultOwner = CStr::Format("%d:%d", static_cast<int>(getuid()), static_cast<int>(getgid()));
  CreateControls();
  built_ = true;
  // Widths and geometry can only be applied once the controls exist.
  if (settings_) {
    settings_->RestoreWindowGeometry("restore", this);
    settings_->RestoreColumnWidths("restore.filelist", fileList);
    settings_->RestoreColumnWidths("restore.restorelist", restoreListCtrl);
  }
  // Comes last because the subclass fills the tree that CreateControls made.
  ResetTree();
  return true;
}

// Afterwards restoreList_ is null: RestoreList returns null, UpdateTotals counts no entries and
// OnRemoveSelected skips the list.
std::unique_ptr<RestoreFileList> KDMRestoreDialog::TakeRestoreList() { return std::move(restoreList_); }

// Calls the virtual CreateSourceControls and TimeColumnTitle, so it runs from Init; during the
// base constructor the subclass's versions could not be reached.
void KDMRestoreDialog::CreateControls() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* sourceRow = new wxBoxSizer(wxHORIZONTAL);
  // wxWidgets tabs through siblings in creation order, so the source controls made here come
  // before the panes and buttons.
  CreateSourceControls(sourceRow);
  top->Add(sourceRow, 0, wxEXPAND | wxALL, FromDIP(5));

  auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "splitter");
  auto* left =
      new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
  auto* leftSizer = new wxBoxSizer(wxVERTICAL);
  tree = new wxTreeCtrl(left, kIdRestoreTree, wxDefaultPosition, wxDefaultSize,
                        wxTR_HAS_BUTTONS | wxTR_MULTIPLE | wxBORDER_SIMPLE, wxDefaultValidator, "treeCtrl");
  auto* treeImages = new wxImageList(16, 16);
  treeImages->Add(Art(wxART_FOLDER));
  tree->AssignImageList(treeImages);
  leftSizer->Add(tree, 1, wxEXPAND);
  auto* folderRow = new wxBoxSizer(wxHORIZONTAL);
  folderRow->Add(new wxStaticBitmap(left, wxID_ANY, Art(wxART_FOLDER)), 0, wxALIGN_CENTER_VERTICAL);
  addFolderButton = new wxButton(left, kIdRestoreAddFolder, "Add &Folder to Restore");
  folderRow->Add(addFolderButton, 0, wxLEFT, FromDIP(5));
  leftSizer->Add(folderRow, 0, wxALL, FromDIP(20));
  left->SetSizer(leftSizer);
  // The left pane is never narrower than its button row.
  splitter->SetMinimumPaneSize(std::max(FromDIP(216), folderRow->CalcMin().x + 2 * 20));

  auto* right =
      new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
  auto* rightSizer = new wxBoxSizer(wxVERTICAL);
  fileList = new wxListCtrl(right, kIdRestoreFileList, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxBORDER_SIMPLE,
                            wxDefaultValidator, "listCtrl");
  fileList->AppendColumn("Name", wxLIST_FORMAT_LEFT, 200);
  fileList->AppendColumn("Size", wxLIST_FORMAT_LEFT, 100);
  fileList->AppendColumn(TimeColumnTitle(), wxLIST_FORMAT_LEFT, 175);
  fileList->AppendColumn("Deleted", wxLIST_FORMAT_LEFT, 150);
  auto* fileImages = new wxImageList(16, 16);
  for (int i = 0; i < kFileTypeImages; ++i) fileImages->Add(Art(i == 0 ? wxART_NORMAL_FILE : wxART_NORMAL_FILE));
  fileList->AssignImageList(fileImages, wxIMAGE_LIST_SMALL);
  rightSizer->Add(fileList, 100, wxEXPAND);
  auto* fileRow = new wxBoxSizer(wxHORIZONTAL);
  fileRow->Add(new wxStaticBitmap(right, wxID_ANY, Art(wxART_NORMAL_FILE)), 0, wxALIGN_CENTER_VERTICAL);
  addFileButton = new wxButton(right, kIdRestoreAddFile, "Add F&ile to Restore");
  fileRow->Add(addFileButton, 0, wxLEFT, FromDIP(5));
  rightSizer->Add(fileRow, 0, wxEXPAND | wxALL, FromDIP(20));
  right->SetSizer(rightSizer);
  splitter->SplitVertically(left, right, splitter->GetMinimumPaneSize());
  splitter_ = splitter;
  top->Add(splitter, 70, wxEXPAND);

  restoreListCtrl = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxBORDER_SIMPLE);
  restoreListCtrl->SetName("Restore list");
  restoreListCtrl->AppendColumn("Item to Restore", wxLIST_FORMAT_LEFT, 280);
  restoreListCtrl->AppendColumn("Restore To", wxLIST_FORMAT_LEFT, 280);
  restoreListCtrl->AppendColumn("File Count", wxLIST_FORMAT_LEFT, 100);
  restoreListCtrl->AppendColumn("Total Size", wxLIST_FORMAT_LEFT, 100);
  // The order is fixed by AddRestoreRow, which uses picture 0 for a folder and 1 for a file.
  auto* rowImages = new wxImageList(16, 16);
  rowImages->Add(Art(wxART_FOLDER));
  rowImages->Add(Art(wxART_NORMAL_FILE));
  restoreListCtrl->AssignImageList(rowImages, wxIMAGE_LIST_SMALL);
  top->Add(restoreListCtrl, 30, wxEXPAND);

  auto* totalsRow = new wxBoxSizer(wxHORIZONTAL);
  totalsRow->AddSpacer(FromDIP(5));
  totalsText = new wxStaticText(this, wxID_ANY, "Total files to restore: 0");
  totalsText->SetFont(totalsText->GetFont().Bold());
  totalsText->SetForegroundColour(wxColour(255, 0, 0));
  totalsRow->Add(totalsText, 1);
  top->Add(totalsRow, 0, wxEXPAND);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddSpacer(FromDIP(20));
  removeButton = new wxButton(this, kIdRestoreRemove, "&Remove Selected Item");
  buttons->Add(removeButton);
  buttons->AddSpacer(FromDIP(20));
  optionsButton = new wxButton(this, kIdRestoreOptions, "Restore O&ptions...");
  buttons->Add(optionsButton);
  buttons->AddSpacer(FromDIP(20));
  buttons->AddStretchSpacer(100);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
  buttons->AddSpacer(FromDIP(20));
  startButton = new wxButton(this, wxID_OK, "&Start Restore");
  // UpdateTotals enables the button once the restore list has an entry.
  startButton->Disable();
  buttons->Add(startButton);
  buttons->AddSpacer(FromDIP(20));
  top->Add(buttons, 0, wxEXPAND);
  top->AddSpacer(FromDIP(20));
  SetSizer(top);

  // These events travel up from the panels to the dialog, so binding here by window id is enough
  // even for controls nested in the splitter.
  Bind(wxEVT_TREE_ITEM_EXPANDING, &KDMRestoreDialog::OnItemExpanding, this, kIdRestoreTree);
  Bind(
      wxEVT_TREE_SEL_CHANGED, [this](wxTreeEvent& e) { OnFolderSelected(e); }, kIdRestoreTree);
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent& e) { AddFolderToRestore(e); }, kIdRestoreAddFolder);
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent& e) { AddFilesToRestore(e); }, kIdRestoreAddFile);
  Bind(wxEVT_LIST_COL_CLICK, &KDMRestoreDialog::OnColumnClick, this, kIdRestoreFileList);
  // Activating a file row does the same as the add button; the handler takes a command event, so
  // an empty one stands in.
  Bind(
      wxEVT_LIST_ITEM_ACTIVATED,
      [this](wxListEvent&) {
        wxCommandEvent empty;
        AddFilesToRestore(empty);
      },
      kIdRestoreFileList);
  Bind(wxEVT_BUTTON, &KDMRestoreDialog::OnRemoveSelected, this, kIdRestoreRemove);
  // The browse button comes from the subclass and has to be created with this id to be heard.
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent&) { BrowseRestoreTarget(); }, kIdRestoreBrowse);
  Bind(wxEVT_BUTTON, &KDMRestoreDialog::OnRestoreOptions, this, kIdRestoreOptions);
}

// Tells a folder not yet listed from a listed one. A listed folder without subfolders has no
// children at all, so it counts as listed and is not requested again.
bool KDMRestoreDialog::HasOnlyPlaceholder(const wxTreeItemId& item) const {
  if (tree->GetChildrenCount(item, false) != 1) return false;
  wxTreeItemIdValue cookie;
  const wxTreeItemId child = tree->GetFirstChild(item, cookie);
  return child.IsOk() && tree->GetItemText(child) == kRestorePlaceholder;
}

// Clears what a load is about to replace. Subfolders are removed only when they are just the
// placeholder, so a branch listed earlier keeps its items; file rows are dropped whenever files
// are to be loaded.
void KDMRestoreDialog::PrepareFolderLoad(const wxTreeItemId& item, bool onlyPlaceholder, bool loadSubfolders,
                                         bool loadFiles) {
  if (onlyPlaceholder && loadSubfolders) tree->DeleteChildren(item);
  if (loadFiles) ClearFileRows();
}

// The tree owns the RestoreTreeData and deletes it with the item. The placeholder child makes the
// expander appear before the folder's contents are known, and expanding it triggers the listing.
wxTreeItemId KDMRestoreDialog::AddFolderItem(const wxTreeItemId& parent, const std::string& fullPath) {
  const wxTreeItemId child =
      tree->AppendItem(parent, wxString::FromUTF8(LastComponent(fullPath)), 0, -1, new RestoreTreeData(fullPath));
  tree->AppendItem(child, kRestorePlaceholder);
  return child;
}

void KDMRestoreDialog::FitTreePane() {
  // The splitter and tree are null until CreateControls has run.
  if (!splitter_ || !tree) return;
  // The root's label and its children's, each at its depth after the expander and picture.
  const wxTreeItemId root = tree->GetRootItem();
  if (!root.IsOk()) return;
  const int step = int(tree->GetIndent());
  int right = step + FromDIP(16 + 6) + tree->GetTextExtent(tree->GetItemText(root)).x;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId item = tree->GetFirstChild(root, cookie); item.IsOk(); item = tree->GetNextChild(root, cookie))
    right = std::max(right, 2 * step + FromDIP(16 + 6) + tree->GetTextExtent(tree->GetItemText(item)).x);
  // At scale 1 with an indent of 20, a root label 100 wide ends at 20 + 22 + 100 = 142 and a child
  // label 150 wide at 40 + 22 + 150 = 212. With 24 to spare that needs 236, so a tree 216 wide
  // lacks 20 and the sash moves by 20, but not past half the dialog.
  const int missing = right + FromDIP(24) - tree->GetSize().x;
  if (missing > 0) splitter_->SetSashPosition(std::min(splitter_->GetSashPosition() + missing, GetClientSize().x / 2));
}

void KDMRestoreDialog::AddFileRow(const std::string& remotePath, const DirectoryEntry& entry, bool hasResourceFork) {
  RestoreFileListData record =
      MakeFileRow(remotePath, entry.fileSize, entry.modifiedTime, entry.GetBTime(0), hasResourceFork ? 1 : 0);
  // The record is appended at the end of this method, so the current size is its future index:
  // with three records present the new row carries 3. The row keeps that number when sorting moves
  // it.
  const long index = static_cast<long>(fileRows_.size());
  const int icon = GetFileTypeIcon(record.name.c_str());
  const long row = fileList->InsertItem(fileList->GetItemCount(), wxString::FromUTF8(record.name),
                                        icon >= 0 && icon < kFileTypeImages ? icon : 0);
  fileList->SetItemData(row, index);
  fileList->SetItem(row, 1, wxString::FromUTF8(SizeText(entry.fileSize)));
  // A time of zero or below leaves its cell blank.
  if (record.archiveTime > 0) fileList->SetItem(row, 3, LocalDateTime(record.archiveTime));
  if (record.time > 0) fileList->SetItem(row, 2, LocalDateTime(record.time));
  WidenColumnsToRow(fileList, row, {0, 1, 2, 3});
  fileRows_.push_back(std::move(record));
}

// Rows and records go together, because a row left behind would carry an index into the emptied
// vector.
void KDMRestoreDialog::ClearFileRows() {
  fileList->DeleteAllItems();
  fileRows_.clear();
}

// Goes from a visible row through its stored index to the record, so it holds after sorting; an
// index out of range gives null. The pointer is good only until fileRows_ changes, as adding a row
// may move the records.
const RestoreFileListData* KDMRestoreDialog::FileRow(long row) const {
  const long index = static_cast<long>(fileList->GetItemData(row));
  return index >= 0 && static_cast<size_t>(index) < fileRows_.size() ? &fileRows_[index] : nullptr;
}

// Items without a RestoreTreeData, such as the placeholder, give an empty path.
std::string KDMRestoreDialog::ItemPath(const wxTreeItemId& item) const {
  const auto* data = dynamic_cast<RestoreTreeData*>(tree->GetItemData(item));
  return data ? data->path : std::string();
}

std::vector<wxTreeItemId> KDMRestoreDialog::SelectedItems() const {
  wxArrayTreeItemIds ids;
  tree->GetSelections(ids);
  return std::vector<wxTreeItemId>(ids.begin(), ids.end());
}

std::vector<long> KDMRestoreDialog::SelectedFileRows() const {
  std::vector<long> rows;
  for (long row = fileList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = fileList->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
    rows.push_back(row);
  return rows;
}

// One selected folder shows its files. With several selected the file list is emptied, since it
// can show only one folder, and the last one reported has just its subfolders loaded. With none
// selected nothing changes.
void KDMRestoreDialog::LoadSelection() {
  const std::vector<wxTreeItemId> selected = SelectedItems();
  if (selected.size() == 1) {
    LoadFolder(selected[0], false, true);
  } else if (selected.size() > 1) {
    ClearFileRows();
    LoadFolder(selected.back(), true, false);
  }
}

// Selects the folder at path, opening each level on the way. With the archive path "/vault/a",
// "/vault/a/docs/x" is cut to "/docs/x" and walked as "docs", then "x"; a path without that prefix
// is walked whole.
void KDMRestoreDialog::ExpandToPath(const std::string& path, bool expandLast) {
  std::string rest = path;
  const std::string archive = bucketConfig ? bucketConfig->archivePath.value.c_str() : "";
  if (!archive.empty() && rest.compare(0, archive.size(), archive) == 0) rest.erase(0, archive.size());
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= rest.size()) {
    const size_t slash = rest.find('/', at);
    const std::string part = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Leading, trailing and doubled slashes yield empty parts, which are skipped.
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (parts.empty()) return;
  wxBusyCursor busy;
  wxTreeItemId item = tree->GetRootItem();
  bool found = false;
  for (const std::string& part : parts) {
    // Expanding comes before the search because it fires OnItemExpanding, which has LoadFolder
    // replace the placeholder with the real subfolders.
    tree->Expand(item);
    found = false;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk();
         child = tree->GetNextChild(item, cookie)) {
      if (tree->GetItemText(child).utf8_string() == part) {
        // The tree allows multiple selection, so the parent selected in the previous round is
        // cleared first.
        tree->UnselectAll();
        tree->SelectItem(child);
        item = child;
        found = true;
        break;
      }
    }
    // A missing part ends the walk with the deepest folder found still selected and not expanded
    // further.
    if (!found) break;
  }
  if (found && expandLast) tree->Expand(item);
}

// The key must be unique among the rows, as NextRowKey provides, and match the row tag of the
// entries in restoreList_, or removing the row would leave them behind. The totals line is not
// refreshed here; that takes a call to UpdateTotals.
void KDMRestoreDialog::AddRestoreRow(const std::string& source, const std::string& destination, bool isFolder, int key,
                                     int fileCount, int64_t size) {
  const long row =
      restoreListCtrl->InsertItem(restoreListCtrl->GetItemCount(), wxString::FromUTF8(source), isFolder ? 0 : 1);
  restoreListCtrl->SetItem(row, 1, wxString::FromUTF8(destination));
  restoreListCtrl->SetItem(row, 2, wxString::Format("%d", fileCount));
  restoreListCtrl->SetItem(row, 3, wxString::FromUTF8(SizeText(size)));
  restoreListCtrl->SetItemData(row, key);
  WidenColumnsToRow(restoreListCtrl, row, {0, 1, 2, 3});
  rowTotals_[key] = RestoreRowTotals{source, isFolder, fileCount, size};
}

// Recounts from the visible rows instead of keeping a running sum. The start button depends on the
// entries in restoreList_, not on the file count, so rows alone do not enable it.
void KDMRestoreDialog::UpdateTotals() {
  std::vector<RestoreRowTotals> rows;
  for (long row = 0; row < restoreListCtrl->GetItemCount(); ++row) {
    const auto found = rowTotals_.find(static_cast<int>(restoreListCtrl->GetItemData(row)));
    if (found != rowTotals_.end()) rows.push_back(found->second);
  }
  const RestoreTotals totals = CountRestoreTotals(rows);
  const int entries = restoreList_ ? restoreList_->Count() : 0;
  totalsText->SetLabel(wxString::FromUTF8(TotalsText(totals.files, entries, totals.size)));
  startButton->Enable(entries > 0);
}

// Radio buttons the subclass did not make are null and skipped. With none chosen it throws, so
// callers need a selected button first.
int KDMRestoreDialog::GetTargetMode() const {
  if (thisFolderRadio && thisFolderRadio->GetValue()) return 1;
  if (originalFolderRadio && originalFolderRadio->GetValue()) return 0;
  if (originalRemoteRadio && originalRemoteRadio->GetValue()) return 2;
  KD_THROW(xNotImplemented);
}

void KDMRestoreDialog::OnItemExpanding(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (!item.IsOk()) return;
  // Only a folder not yet listed is requested, and only its subfolders, so the file list stays as
  // it is.
  if (HasOnlyPlaceholder(item)) LoadFolder(item, true, false);
  currentFolder = ItemPath(item);
  currentExpanded = true;
}

// Only the control's rows move; fileRows_ keeps its order, so the indexes the rows carry stay
// right.
void KDMRestoreDialog::SortFileList() {
  SortContext context{&fileRows_, &sortState};
  fileList->SortItems(CompareRows, reinterpret_cast<wxIntPtr>(&context));
}

void KDMRestoreDialog::OnColumnClick(wxListEvent& event) {
  // The sort state has to take in the click before the rows are compared with it.
  sortState.Click(event.GetColumn());
  SortFileList();
}

// Removes each selected row together with its totals and its entries in the list for the service,
// all found by the row's key.
void KDMRestoreDialog::OnRemoveSelected(wxCommandEvent&) {
  long row = restoreListCtrl->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  long lastDeleted = -1;
  while (row >= 0) {
    const int key = static_cast<int>(restoreListCtrl->GetItemData(row));
    restoreListCtrl->DeleteItem(row);
    rowTotals_.erase(key);
    if (restoreList_) restoreList_->RemoveByRowTag(key);
    lastDeleted = row;
    // Deleting shifts later rows up by one, so the search restarts just before the gap. With rows
    // 2 and 3 selected, deleting 2 turns 3 into 2, and searching after row 1 finds it; after row 0
    // the search starts again from -1, the beginning.
    row = restoreListCtrl->GetNextItem(row - 1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  }
  // Keeps a row selected so that repeated removal works: after removing rows 2 and 3 the last
  // index deleted is 2, and row 1 is selected. If row 0 went last, the new first row is taken, if
  // there is one.
  if (lastDeleted > 0) {
    restoreListCtrl->SetItemState(lastDeleted - 1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  } else if (restoreListCtrl->GetItemCount() > 0) {
    restoreListCtrl->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  }
  UpdateTotals();
}

void KDMRestoreDialog::OnRestoreOptions(wxCommandEvent&) {
  RestoreOptionsDialog options(this, restoreOptions_);
  // Cancel leaves the earlier options in force.
  if (options.ShowModal() == wxID_OK) restoreOptions_ = options.options;
}

bool KDMRestoreDialog::BrowseRestoreTarget() {
  KDMRemoteFolderChooserDialog chooser(manager, this, wxID_ANY, "Select restore directory",
                                       "Choose a remote &directory to restore to:", wxDefaultPosition,
                                       FromDIP(wxSize(400, 400)), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox",
                                       serviceName_);
  if (chooser.ShowModal() != wxID_OK) return false;
  // The path is read after OK, when the chooser has already added a selected row to it. The text
  // field comes from the subclass and must exist by now.
  restoreToText->SetValue(chooser.GetPath());
  return true;
}

// Tests a network target before it is accepted. Only a target starting with two backslashes on a
// service of platform 0 is examined; others return true at once. False means the user cancelled
// the password prompt.
bool KDMRestoreDialog::CheckRestoreDestination(const std::string& target) {
  if (target.compare(0, 2, "\\\\") != 0) return true;
  if (manager->GetPlatform() != 0) return true;
  std::string path = target;
  // Brings the target to one separator so that it can be compared with share paths: "\\srv/data/x"
  // becomes "\\srv\data\x".
  std::replace(path.begin(), path.end(), '/', '\\');
  if (manager->IsDirectoryWriteableUTF8(path.c_str())) return true;
  // Both sides are lowered so that the prefix comparison ignores case: "\\SRV\Data\x" matches the
  // configured share "\\srv\data".
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (bucketConfig) {
    for (const BackupJobConfig* job : bucketConfig->backupJobs) {
      for (const NetworkShareConfig* share : job->networkShares) {
        std::string unc = share->uncPath.value.c_str();
        std::transform(unc.begin(), unc.end(), unc.begin(), [](unsigned char c) { return std::tolower(c); });
        // The connection is tried only when the share's path is a non-empty prefix of the target,
        // so credentials of other shares are not used. The first one that connects ends the check.
        if (!unc.empty() && lower.compare(0, unc.size(), unc) == 0 &&
            manager->NetAddConnection(share->uncPath.value.c_str(), share->username.value.c_str(),
                                      share->password.value.c_str()))
          return true;
      }
    }
  }
  manager->NetCancelConnection(path.c_str());
  // Repeats until the user cancels or the given credentials both connect and make the folder
  // writable. The connection is cancelled before every attempt so that each starts with the new
  // user name.
  for (;;) {
    GenericPasswordDialog ask("Restore Destination",
                              "Kestrel Disk Server Edition could not connect to the restore destination. The "
                              "destination folder does not exist or is password protected.\n\nIf you know the file "
                              "share is password-protected, please enter a username and password, then try again.");
    if (ask.ShowModal() != wxID_OK) return false;
    manager->NetCancelConnection(path.c_str());
    if (manager->NetAddConnection(path.c_str(), ask.GetUsername().c_str(), ask.GetPassword().c_str()) &&
        manager->IsDirectoryWriteableUTF8(path.c_str()))
      return true;
  }
}
