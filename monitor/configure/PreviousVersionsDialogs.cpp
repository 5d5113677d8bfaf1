/*
 * Edits the file types and the folders that one disk leaves out of its previous versions.
 * CreateControls must run before either dialog is shown, since it sets the disk pointer and builds
 * the controls that the transfers use. wxDialog then loads the data on opening and stores it when
 * OK is pressed. The folder dialog keeps its entries in folders_, from which the list box is
 * refilled after a change, while the tree carries an image mark for excluded folders. Selecting in
 * the tree or the list moves the selection in the other, and the buttons follow.
 */
#include "monitor/configure/PreviousVersionsDialogs.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BucketConfig.h"
#include "foundation/base/KDException.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/ui/GroupBox.h"

namespace {

// "Cancel", a 12-pixel gap and the default "OK", at the right.
wxSizer* ButtonRow(wxWindow* parent) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->AddStretchSpacer();
  // The standard ids are handled by wxDialog itself: wxID_OK validates, transfers the data and
  // closes, wxID_CANCEL closes without transferring.
  row->Add(new wxButton(parent, wxID_CANCEL, "Cancel"));
  row->AddSpacer(parent->FromDIP(12));
  auto* ok = new wxButton(parent, wxID_OK, "OK");
  ok->SetDefault();
  row->Add(ok);
  return row;
}

// Runs before the pointers are stored, so the other methods use them without a null test. Neither
// is owned: both must outlive the dialog.
void CheckArguments(IKDManager* manager, BucketConfig* bucketConfig) {
  if (!manager) KD_THROW(xAssertFailed, "manager != NULL");
  if (!bucketConfig) KD_THROW(xAssertFailed, "bucketConfig != NULL");
}

}  // namespace

// The static form of FromDIP scales by the parent, because the dialog's own window does not exist
// yet at this point.
PrevVerIgnoreTypesDialog::PrevVerIgnoreTypesDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Previous Versions Configuration: Excluded File Types", wxDefaultPosition,
               wxWindow::FromDIP(wxSize(400, 400), parent), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {}

void PrevVerIgnoreTypesDialog::CreateControls(IKDManager* manager, BucketConfig* bucketConfig) {
  CheckArguments(manager, bucketConfig);
  manager_ = manager;
  bucket_ = bucketConfig;
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* intro = new wxStaticText(this, wxID_ANY,
                                 "&Enter file types to exclude one per line in the space below.  For example: "
                                 "\"*.bak\".  Kestrel Disk Server Edition will not store previous versions of files "
                                 "that match.");
  intro->Wrap(FromDIP(380));
  sizer->Add(intro, 0, wxALL, FromDIP(10));
  auto* middle = new wxBoxSizer(wxHORIZONTAL);
  middle->AddSpacer(FromDIP(50));
  typesText = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
  middle->Add(typesText, 1, wxEXPAND);
  middle->AddSpacer(FromDIP(50));
  sizer->Add(middle, 1, wxEXPAND);
  sizer->Add(new wxStaticText(this, wxID_ANY, "Wildcards such as '*' and '?' are accepted."), 0, wxALL, FromDIP(10));
  sizer->Add(ButtonRow(this), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  SetSizer(sizer);
  Layout();
}

bool PrevVerIgnoreTypesDialog::TransferDataToWindow() {
  typesText->Clear();
  typesText->AppendText(wxString::FromUTF8(FormatExcludedTypes(bucket_->archiveConfig.archiveExcludeTypes.value)));
  return true;
}

bool PrevVerIgnoreTypesDialog::TransferDataFromWindow() {
  // The text is parsed into a new array that replaces the setting as a whole, so a line the user
  // deleted does not linger.
  KestrelStringArray types;
  ParseExcludedTypes(typesText->GetValue().utf8_string(), types);
  bucket_->archiveConfig.archiveExcludeTypes.Set(types);
  return true;
}

PrevVerIgnoreFoldersDialog::PrevVerIgnoreFoldersDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Previous Versions Configuration: Excluded Folders", wxDefaultPosition,
               wxWindow::FromDIP(wxSize(600, 400), parent), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {}

void PrevVerIgnoreFoldersDialog::CreateControls(IKDManager* manager, BucketConfig* bucketConfig) {
  CheckArguments(manager, bucketConfig);
  manager_ = manager;
  bucket_ = bucketConfig;
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Choose Folders to exclude from previous version archiving.");
  auto* splitter = new wxSplitterWindow(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                        wxSP_LIVE_UPDATE | wxSP_3DSASH);
  splitter->SetMinimumPaneSize(FromDIP(50));

  auto* left = new wxPanel(splitter);
  auto* leftSizer = new wxBoxSizer(wxVERTICAL);
  leftSizer->Add(new wxStaticText(left, wxID_ANY, "Remote Online &Disk Contents"), 0, wxBOTTOM, FromDIP(5));
  tree = new BucketBrowserTreeCtrl(left, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   wxTR_HAS_BUTTONS | wxTR_SINGLE | wxBORDER_SUNKEN, "tree");
  leftSizer->Add(tree, 1, wxEXPAND);
  addButton = new wxButton(left, wxID_ADD, "&Add");
  leftSizer->Add(addButton, 0, wxTOP, FromDIP(5));
  left->SetSizer(leftSizer);

  auto* right = new wxPanel(splitter);
  auto* rightSizer = new wxBoxSizer(wxVERTICAL);
  rightSizer->Add(new wxStaticText(right, wxID_ANY, "&Folders to ignore for versioning"), 0, wxBOTTOM, FromDIP(5));
  list = new wxListBox(right, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE);
  rightSizer->Add(list, 1, wxEXPAND);
  removeButton = new wxButton(right, wxID_REMOVE, "&Remove");
  rightSizer->Add(removeButton, 0, wxTOP, FromDIP(5));
  right->SetSizer(rightSizer);

  splitter->SplitVertically(left, right, 250);
  box->Add(splitter, 1, wxEXPAND | wxALL, FromDIP(5));
  sizer->Add(box, 1, wxEXPAND | wxALL, FromDIP(10));
  sizer->Add(ButtonRow(this), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  SetSizer(sizer);
  Layout();

  tree->Bind(wxEVT_TREE_SEL_CHANGED, &PrevVerIgnoreFoldersDialog::OnTreeSelection, this);
  list->Bind(wxEVT_LISTBOX, &PrevVerIgnoreFoldersDialog::OnListSelection, this);
  // Both buttons share one handler, which tells them apart by the event's id.
  Bind(wxEVT_BUTTON, &PrevVerIgnoreFoldersDialog::OnToggleFolder, this, wxID_ADD);
  Bind(wxEVT_BUTTON, &PrevVerIgnoreFoldersDialog::OnToggleFolder, this, wxID_REMOVE);
  // Comes last: the list and both buttons exist by now, so a selection event raised while the tree
  // fills finds what OnTreeSelection uses.
  tree->SetManager(manager_, bucket_->bucketID.value);
}

void PrevVerIgnoreFoldersDialog::MarkInTree(const wxTreeItemId& item, bool excluded) {
  tree->SetItemImage(item, excluded ? 1 : 0, wxTreeItemIcon_Normal);
  // An image of -1 for the selected state makes the tree fall back on the normal one, so the mark
  // stays visible on a selected folder.
  tree->SetItemImage(item, -1, wxTreeItemIcon_Selected);
}

// Row i of the list box shows entry i of folders_, and the handlers use a row number directly as
// an entry index. Sorting the list box or skipping an entry here would break that. Clearing also
// drops the selection, so callers refresh the buttons afterwards.
void PrevVerIgnoreFoldersDialog::FillList() {
  list->Clear();
  for (int i = 0; i < static_cast<int>(folders_.Entries().size()); i++)
    list->Append(wxString::FromUTF8(folders_.DisplayText(i)));
}

// Missing entries are flagged before FillList, because the list shows the text each entry has at
// that moment. With three folders of which the second is not found, the first and third are marked
// in the tree and all three get a row.
bool PrevVerIgnoreFoldersDialog::TransferDataToWindow() {
  folders_.Load(bucket_->archiveConfig.archiveExcludeFolders.value);
  for (int i = 0; i < static_cast<int>(folders_.Entries().size()); i++) {
    const wxTreeItemId item = tree->FindPath(tree->GetRootItem(), folders_.Entries()[i].path.c_str());
    if (item.IsOk())
      MarkInTree(item, true);
    else
      folders_.SetMissing(i, true);
  }
  FillList();
  UpdateButtons();
  return true;
}

bool PrevVerIgnoreFoldersDialog::TransferDataFromWindow() {
  KestrelStringArray folders;
  folders_.Store(folders);
  bucket_->archiveConfig.archiveExcludeFolders.Set(folders);
  return true;
}

// The answer of folders_.Toggle is the folder's new state and decides the tree's mark. An invalid
// item means there is nothing in the tree to mark; the list is still refilled.
void PrevVerIgnoreFoldersDialog::Toggle(const std::string& path, const wxTreeItemId& item) {
  const bool excluded = folders_.Toggle(path);
  if (item.IsOk()) MarkInTree(item, excluded);
  FillList();
}

void PrevVerIgnoreFoldersDialog::OnToggleFolder(wxCommandEvent& event) {
  if (event.GetId() == wxID_REMOVE) {
    const int index = list->GetSelection();
    if (index != wxNOT_FOUND) {
      // A copy, not a reference: Toggle changes the entries while the path is still in use.
      const std::string path = folders_.Entries()[index].path;
      // An entry flagged as missing gets an invalid item without another search of the tree.
      const wxTreeItemId item =
          folders_.Entries()[index].missing ? wxTreeItemId() : tree->FindPath(tree->GetRootItem(), path.c_str());
      Toggle(path, item);
    }
  } else {
    const wxTreeItemId item = tree->GetSelection();
    const std::string path = tree->PathOf(item);
    // Toggle would remove a folder that is already listed, so the Contains test keeps "Add" from
    // acting as a removal.
    if (item.IsOk() && !path.empty() && !folders_.Contains(path)) Toggle(path, item);
  }
  UpdateButtons();
}

// Selecting a row from code sends no list event, so this does not call OnListSelection back. A
// folder that is not excluded clears the list's selection.
void PrevVerIgnoreFoldersDialog::OnTreeSelection(wxTreeEvent&) {
  const int index = folders_.Find(tree->PathOf(tree->GetSelection()));
  if (index >= 0)
    list->SetSelection(index);
  else
    list->SetSelection(wxNOT_FOUND);
  UpdateButtons();
}

// SelectItem does raise a tree event: choosing row 2 selects its folder, OnTreeSelection finds
// index 2 and selects the same row, and the exchange ends there. A missing entry leaves the tree's
// selection as it was.
void PrevVerIgnoreFoldersDialog::OnListSelection(wxCommandEvent&) {
  const int index = list->GetSelection();
  if (index == wxNOT_FOUND) {
    tree->UnselectAll();
  } else if (!folders_.Entries()[index].missing) {
    const wxTreeItemId item = tree->FindPath(tree->GetRootItem(), folders_.Entries()[index].path.c_str());
    if (item.IsOk()) tree->SelectItem(item);
  }
  UpdateButtons();
}

// The two buttons are judged separately, "Remove" by the list and "Add" by the tree. After a
// removal the refilled list has no selection, so "Remove" greys, while the folder, if still
// selected in the tree, can be added again. Both are enabled when a missing entry is selected in
// the list and the tree still selects a folder that is not listed.
void PrevVerIgnoreFoldersDialog::UpdateButtons() {
  removeButton->Enable(list->GetSelection() != wxNOT_FOUND);
  const wxTreeItemId selected = tree->GetSelection();
  const std::string path = tree->PathOf(selected);
  addButton->Enable(selected.IsOk() && selected != tree->GetRootItem() && !path.empty() && !folders_.Contains(path));
}
