/*
 * Lets the user browse the folders of the service's computer and pick one or create a new one. The
 * vector components holds the folder shown, one name per element. Each navigation step changes it
 * first and then passes BuildPath to LoadListing, which redraws the folder list, the path box and
 * the Up button. List rows carry raw pointers into the listing fetched last, so listing_ must stay
 * alive as long as those rows do. Confirming with a row selected appends its name, so callers read
 * the path after the dialog has ended with OK.
 */
#include "monitor/restore/KDMRemoteFolderChooserDialog.h"

#include <wx/artprov.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/restore/RestoreRules.h"
#include "monitor/ui/DialogButtons.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/ListColumns.h"
#include "service/surface/IKDManager.h"

// Builds and binds the controls without asking the service anything; the first listing waits for
// TransferDataToWindow, which wxWidgets calls when the dialog is shown. The manager is kept as a
// plain pointer and must outlive the dialog.
KDMRemoteFolderChooserDialog::KDMRemoteFolderChooserDialog(IKDManager* manager, wxWindow* parent, wxWindowID id,
                                                           const wxString& title, const wxString& message,
                                                           const wxPoint& position, const wxSize& size, long style,
                                                           const wxString& name, const std::string& serviceName)
    : wxDialog(parent, id, title, position, size, style, name), manager_(manager), serviceName_(serviceName) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* column = new wxBoxSizer(wxVERTICAL);
  // The message labels the path field below it (callers mark its mnemonic).
  column->Add(new wxStaticText(this, wxID_ANY, message));
  column->AddSpacer(FromDIP(15));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // A choice, not a read-only combo box: GTK gives that a second tab stop, its button.
  pathChoice = new wxChoice(this, kIdChooserPath);
  pathChoice->SetName("Folder path");
  row->Add(pathChoice, 1, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(7));
  upButton = new wxBitmapButton(this, kIdChooserUp, wxArtProvider::GetBitmap(wxART_GO_DIR_UP, wxART_BUTTON));
  upButton->SetName("Up one folder");
  row->Add(upButton, 0, wxALIGN_CENTER_VERTICAL);
  column->Add(row, 0, wxEXPAND);
  column->AddSpacer(FromDIP(15));
  folderList = new wxListCtrl(this, kIdChooserFolders, wxDefaultPosition, wxDefaultSize,
                              wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE, wxDefaultValidator, "listCtrl");
  folderList->SetMinSize(FromDIP(wxSize(100, 150)));
  folderList->AppendColumn("Folders", wxLIST_FORMAT_LEFT, 200);
  auto* images = new wxImageList(16, 16);
  images->Add(wxArtProvider::GetBitmap(wxART_FOLDER, wxART_OTHER, wxSize(16, 16)));
  // The control takes ownership of the images. The folder picture is index 0, the index
  // LoadListing gives its rows.
  folderList->AssignImageList(images, wxIMAGE_LIST_SMALL);
  column->Add(folderList, 1, wxEXPAND);
  top->Add(column, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(20));

  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  newFolderButton = new wxButton(this, kIdChooserNewFolder, "&New Folder");
  bottom->Add(newFolderButton, 0, wxLEFT | wxTOP | wxBOTTOM, FromDIP(20));
  bottom->AddStretchSpacer();
  bottom->Add(CreateCancelOkRow(this));
  top->Add(bottom, 0, wxEXPAND);
  SetSizer(top);
  Layout();
  Centre(wxBOTH);

  Bind(wxEVT_BUTTON, &KDMRemoteFolderChooserDialog::OnUp, this, kIdChooserUp);
  Bind(wxEVT_LIST_ITEM_ACTIVATED, &KDMRemoteFolderChooserDialog::OnFolderActivated, this, kIdChooserFolders);
  Bind(wxEVT_CHOICE, &KDMRemoteFolderChooserDialog::OnPathChoice, this, kIdChooserPath);
  Bind(wxEVT_BUTTON, &KDMRemoteFolderChooserDialog::OnNewFolder, this, kIdChooserNewFolder);
}

// Defined here because the header only forward-declares DirectoryList, and the unique_ptr needs
// the full type to delete it.
KDMRemoteFolderChooserDialog::~KDMRemoteFolderChooserDialog() = default;

std::string KDMRemoteFolderChooserDialog::BuildPath() const { return ChooserPath(components, platform_); }

wxString KDMRemoteFolderChooserDialog::GetPath() const { return wxString::FromUTF8(BuildPath()); }

bool KDMRemoteFolderChooserDialog::TransferDataToWindow() {
  // Must come before BuildPath, whose result depends on platform_; until this call it is 0.
  platform_ = manager_->GetPlatform();
  LoadListing(BuildPath());
  return true;
}

bool KDMRemoteFolderChooserDialog::TransferDataFromWindow() {
  // With {"data", "web"} shown and the row "logs" selected, components becomes {"data", "web",
  // "logs"}. With no row selected it stays as it is, and the folder shown is the answer.
  const long row = folderList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row >= 0) components.push_back(folderList->GetItemText(row).utf8_string());
  return true;
}

void KDMRemoteFolderChooserDialog::LoadListing(const std::string& path) {
  // After an exception listing_ stays null and the list ends up empty, but the path box and the Up
  // button still follow components, so the user can move elsewhere.
  listing_.reset();
  try {
    listing_ = manager_->GetLocalDirectoryListing(path.c_str(), false);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Error obtaining remote directory listing");
    ShowExceptionDialog(kSeverityError, e, "Error obtaining remote directory listing", nullptr);
  }
  folderList->Freeze();
  folderList->DeleteAllItems();
  if (listing_) {
    long row = 0;
    // Each row keeps the address of its entry for OnFolderActivated; the entries belong to
    // listing_.
    for (DirectoryEntry* entry = listing_->First(); entry; entry = DirectoryList::Next(entry)) {
      folderList->InsertItem(row, wxString::FromUTF8(entry->LeafName()), 0);
      folderList->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(entry));
      ++row;
    }
  }
  FitColumnsToRows(folderList);
  folderList->Thaw();

  pathChoice->Clear();
  pathChoice->Insert(wxString::FromUTF8(serviceName_), 0);
  // Inserting at 0 reverses the order: {"data", "web"} under service "srv" reads "web", "data",
  // "srv". Entry 0 is therefore the folder shown, and an entry's index is the number of levels
  // above it.
  for (const std::string& component : components) pathChoice->Insert(wxString::FromUTF8(component), 0);
  pathChoice->SetSelection(0);
  upButton->Enable(!components.empty());
}

void KDMRemoteFolderChooserDialog::OnUp(wxCommandEvent&) {
  if (!components.empty()) components.pop_back();
  LoadListing(BuildPath());
}

void KDMRemoteFolderChooserDialog::OnFolderActivated(wxListEvent&) {
  const long row = folderList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row < 0) return;
  const auto* entry = reinterpret_cast<const DirectoryEntry*>(folderList->GetItemData(row));
  KD_ASSERT_TEXT(entry && entry->isDirectory, "selectedEntry->isDirectory");
  // The name has to be stored before LoadListing runs, because that call releases the listing the
  // entry belongs to.
  components.push_back(entry->LeafName());
  LoadListing(BuildPath());
}

void KDMRemoteFolderChooserDialog::OnPathChoice(wxCommandEvent&) {
  const int s = pathChoice->GetSelection();
  if (s == wxNOT_FOUND) return;
  // The index says how many levels to go up: picking "srv" at index 2 of "web", "data", "srv"
  // removes two names and leaves the top level.
  for (int i = 0; i < s && !components.empty(); ++i) components.pop_back();
  LoadListing(BuildPath());
}

void KDMRemoteFolderChooserDialog::OnNewFolder(wxCommandEvent&) {
  // Asks again after an invalid name or a failed creation; only success or Cancel leaves the loop.
  for (;;) {
    wxTextEntryDialog ask(this, "New Folder Name:", "Please enter a name for the new folder", "",
                          wxOK | wxCANCEL | wxCENTRE);
    if (ask.ShowModal() != wxID_OK) return;
    const std::string name = ask.GetValue().utf8_string();
    if (!IsValidNewFolderName(name)) {
      wxMessageBox("A folder name must not be empty and must not hold \"/\", \"\\\" or be \"..\".",
                   "Invalid Folder Name", wxOK | wxCENTRE, this);
      continue;
    }
    std::string path = BuildPath();
    // Adds a slash only where none ends the path: "/" and "logs" give "/logs", and "/data" gives
    // "/data/logs".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    try {
      if (manager_->CreateLocalDirectory(path.c_str())) {
        // Steps into the new folder, so pressing OK without selecting a row returns it.
        components.push_back(name);
        LoadListing(BuildPath());
        return;
      }
      wxMessageBox("Error Creating Remote Folder", wxString::FromUTF8(path), wxOK | wxCENTRE, this);
    } catch (const KDException& e) {
      KD_REPORT(3, kReportError, e, "Error creating new folder");
      ShowExceptionDialog(kSeverityError, e, "Error creating new folder", nullptr);
    }
  }
}
