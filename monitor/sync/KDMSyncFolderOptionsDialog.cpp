/*
 * Edits one sync folder setting: the local folder, its remote name, which files are synced and in
 * which direction. Init stores the borrowed pointers and builds the controls, TransferDataToWindow
 * loads the choices and file types, and TransferDataFromWindow checks the folder pair on OK before
 * it writes to the configuration. While follow_ is set, the remote name is derived from the local
 * folder as that is typed or browsed. The file type list is shown or hidden to suit the "What to
 * Sync" choice.
 */
#include "monitor/sync/KDMSyncFolderOptionsDialog.h"

#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/validate.h>

#include <algorithm>
#include <memory>

#include "foundation/base/KDException.h"
#include "monitor/restore/KDMRemoteFolderChooserDialog.h"
#include "monitor/selection/KDMBackupAdvancedOptionsDialog.h"
#include "monitor/selection/SelectionListCtrls.h"
#include "monitor/sync/KDMBackupDirectoryListCtrl.h"
#include "monitor/sync/KDMRemoteSyncFolderDialog.h"
#include "monitor/sync/SyncFolderRules.h"
#include "monitor/ui/DialogButtons.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/MnemonicTarget.h"
#include "monitor/ui/ReadOnlyCombo.h"
#include "service/surface/IKDManager.h"

namespace {

constexpr int kNoteWidth = 292;
// File type groups are numbered from 1 up to and including this value.
constexpr int kFileTypeGroups = 13;

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// Refuses a path text holding a character no path of ours may hold, before OK's checks.
class ForbiddenCharsValidator : public wxValidator {
 public:
  // wxWidgets gives the control its own copy of a validator, which is why temporaries can be
  // passed when the text fields are created.
  wxObject* Clone() const override { return new ForbiddenCharsValidator(*this); }
  // The dialog moves the data itself. Both transfer methods still have to be overridden, because
  // those of wxValidator report failure.
  bool TransferToWindow() override { return true; }
  bool TransferFromWindow() override { return true; }
  // wxWidgets calls this on OK before TransferDataFromWindow; false stops the OK, so the folder
  // checks do not run on such a text.
  bool Validate(wxWindow* parent) override {
    // Gives null for anything but a text control, so attaching this validator to another kind of
    // control ends in the exception below.
    auto* text = wxDynamicCast(GetWindow(), wxTextCtrl);
    if (!text) KD_THROW(xAssertFailed, "m_validatorWindow != NULL");
    const std::optional<syncfolder::Refusal> refusal = syncfolder::ForbiddenCharacterRefusal(Utf8(text->GetValue()));
    if (!refusal) return true;
    wxMessageBox(wxString::FromUTF8(refusal->message), wxString::FromUTF8(refusal->caption),
                 wxOK | wxICON_WARNING | wxCENTRE, parent);
    text->SetFocus();
    return false;
  }
};

}  // namespace

KDMSyncFolderOptionsDialog::KDMSyncFolderOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                       const wxPoint& pos, const wxSize& size, long style,
                                                       const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name) {}

// To be called once, before the dialog is shown. The configuration is edited in place, and it, the
// manager and the items remain the caller's, so they must outlive the dialog. A null manager is
// accepted here and makes local browsing do nothing, but the Advanced dialog and OK throw for it.
void KDMSyncFolderOptionsDialog::Init(IKDManager* manager, BackupDirectoryConfig* configuration,
                                      const BackupDirectoryItems* items, int bucketID, bool newFolder) {
  if (!configuration) KD_THROW(xAssertFailed, "configuration != NULL");
  manager_ = manager;
  configuration_ = configuration;
  items_ = items;
  bucketID_ = bucketID;
  newFolder_ = newFolder;
  // Starts equal to newFolder_ but has its own life: it is cleared once a remote name is chosen
  // under Advanced, while the folder is still a new one.
  follow_ = newFolder;
  CreateControls();
}

void KDMSyncFolderOptionsDialog::CreateControls() {
  topSizer = new wxBoxSizer(wxVERTICAL);
  const auto note = [](wxWindow* parent, const char* text) {
    return CreateStaticText(parent, wxID_ANY, text, 11, 0, kNoteWidth);
  };

  // Sync Folders
  auto* folders = new GroupBoxSizer(wxVERTICAL, this, "Sync Folders");
  // The group's controls are children of its box, not of the dialog. Both box and grid are pointed
  // at the next group further down, so a control has to be created within its own group's section.
  wxWindow* box = folders->GetStaticBox();
  auto* grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(box, wxID_ANY, "&Local Sync Folder:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  localFolder = new wxTextCtrl(box, kIdSyncLocalFolder, wxString::FromUTF8(configuration_->directoryName.value.c_str()),
                               wxDefaultPosition, wxDefaultSize, 0, ForbiddenCharsValidator());
  localFolder->SetName("localFolder");
  grid->Add(localFolder, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
  browseButton = new wxButton(box, kIdSyncBrowseLocal, "&Browse...");
  grid->Add(browseButton);
  // The grid fills three columns from left to right, so empty cells need a spacer: one before and
  // one after the note put it under the text field. Leaving one out would shift everything after
  // it by a cell.
  grid->AddSpacer(0);
  grid->Add(note(box, "This is the folder on your local system where your synced files are stored."));
  grid->AddSpacer(0);
  // Three spacers make one full row, a small extra gap between the two settings.
  for (int i = 0; i < 3; i++) grid->AddSpacer(FromDIP(2));
  auto* remoteLabel = new wxStaticText(box, wxID_ANY, "&Remote Sync Name:");
  grid->Add(remoteLabel, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  // Read-only for the user: the text changes by following the local folder or through the Advanced
  // dialog.
  remoteName = new wxTextCtrl(box, wxID_ANY,
                              KDMBackupDirectoryListCtrl::RemoteNameForDisplay(configuration_->basePath.value.c_str()),
                              wxDefaultPosition, wxDefaultSize, wxTE_READONLY, ForbiddenCharsValidator());
  remoteName->SetName("remoteName");
  grid->Add(remoteName, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
  advancedButton = new wxButton(box, kIdSyncAdvanced, "&Advanced...");
  // An existing sync folder keeps its remote name, so the way to change it is open for new ones
  // alone.
  advancedButton->Enable(newFolder_);
  grid->Add(advancedButton);
  grid->AddSpacer(0);
  grid->Add(note(box,
                 "This name identifies your sync folder on this network drive. After the sync folder is created the "
                 "name cannot be changed.\n\nUse the Advanced button to choose a different name or use any folder "
                 "on your network drive."));
  grid->AddSpacer(0);
  folders->Add(grid, 1, wxEXPAND | wxALL, FromDIP(5));
  topSizer->Add(folders, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(15));

  // What to Sync
  auto* what = new GroupBoxSizer(wxVERTICAL, this, "What to Sync");
  box = what->GetStaticBox();
  grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  // Takes the size of the "Remote Sync Name" label, so that the second column starts at the same
  // place as in the group above.
  grid->Add(new wxStaticText(box, wxID_ANY, "&Sync:", wxDefaultPosition, remoteLabel->GetBestSize(), wxALIGN_RIGHT), 0,
            wxALIGN_CENTER_VERTICAL);
  wxArrayString whatTexts;
  for (const char* t :
       {"All the files in this folder", "Only certain types of files", "All files, except certain types"})
    whatTexts.Add(t);
  whatToSync = new wxComboBox(box, kIdSyncWhatToSync, "", wxDefaultPosition, FromDIP(wxSize(kNoteWidth, -1)), whatTexts,
                              wxCB_READONLY);
  MakeOneTabStop(whatToSync);
  whatToSync->SetName("whatToSync");
  grid->Add(whatToSync, 0, wxALIGN_CENTER_VERTICAL);
  wildcardsButton = new wxButton(box, kIdSyncEditWildcards, "&Edit Wildcards...");
  grid->Add(wildcardsButton);
  grid->AddSpacer(0);
  // The label and the list share a sizer of their own, so ShowFileTypeArea can show or hide them
  // together.
  fileTypeArea = new wxBoxSizer(wxVERTICAL);
  // A toolkit label, not a drawn note: its mnemonic moves the keyboard to the list.
  fileTypeNote = new wxStaticText(box, wxID_ANY, "File t&ypes to sync");
  SetControlFont(fileTypeNote, 11, 0, 0);
  fileTypeArea->Add(fileTypeNote, 0, wxBOTTOM, FromDIP(5));
  fileTypes = new FileTypesList(box, kIdSyncFileTypes);
  // Whatever columns the list came with give way to the single one added next.
  fileTypes->DeleteAllColumns();
  fileTypes->AppendColumn("File Type", wxLIST_FORMAT_LEFT, 200);
  fileTypes->SetMinSize(FromDIP(wxSize(kNoteWidth, 200)));
  fileTypeArea->Add(fileTypes, 0, wxEXPAND);
  PointMnemonicAt(fileTypeNote, fileTypes);
  grid->Add(fileTypeArea, 0, wxEXPAND);
  grid->AddSpacer(0);
  what->Add(grid, 1, wxEXPAND | wxALL, FromDIP(5));
  topSizer->Add(what, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(15));

  // How to Sync
  auto* how = new GroupBoxSizer(wxVERTICAL, this, "How to Sync");
  box = how->GetStaticBox();
  grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  // No label here; a spacer as wide as the remote name label keeps the choice in line with the
  // groups above.
  grid->Add(remoteLabel->GetBestSize().GetWidth(), 0);
  wxArrayString directions;
  for (const char* t : {"Merge this folder with the network drive", "Make the network drive match this folder",
                        "Make this folder match the network drive"})
    directions.Add(t);
  direction =
      new wxComboBox(box, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(kNoteWidth, -1)), directions, wxCB_READONLY);
  MakeOneTabStop(direction);
  direction->SetName("direction");
  grid->Add(direction);
  grid->AddSpacer(0);
  how->Add(grid, 1, wxEXPAND | wxALL, FromDIP(5));
  // Both choices as wide as the notes, or as their longest entry where that is wider.
  direction->SetMinSize(wxDefaultSize);
  whatToSync->SetMinSize(wxDefaultSize);
  const int choiceWidth = std::max({FromDIP(kNoteWidth), whatToSync->GetBestSize().x, direction->GetBestSize().x});
  whatToSync->SetMinSize(wxSize(choiceWidth, -1));
  direction->SetMinSize(wxSize(choiceWidth, -1));
  topSizer->Add(how, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(15));

  topSizer->Add(CreateCancelOkRow(this), 0, wxALIGN_RIGHT);
  SetSizer(topSizer);

  fileTypes->Bind(EVT_CHECKLIST_TOGGLED, &KDMSyncFolderOptionsDialog::OnFileTypeToggled, this);
  // Bound after the field got its first text, so loading an existing setting cannot replace its
  // remote name.
  localFolder->Bind(wxEVT_TEXT, &KDMSyncFolderOptionsDialog::OnLocalFolderChanged, this);
  browseButton->Bind(wxEVT_BUTTON, &KDMSyncFolderOptionsDialog::OnBrowseLocalFolder, this);
  advancedButton->Bind(wxEVT_BUTTON, &KDMSyncFolderOptionsDialog::OnAdvanced, this);
  wildcardsButton->Bind(wxEVT_BUTTON, &KDMSyncFolderOptionsDialog::OnEditWildcards, this);
  whatToSync->Bind(wxEVT_COMBOBOX, &KDMSyncFolderOptionsDialog::OnWhatToSyncChanged, this);
}

// Brings the file type area in line with the current choice. An empty note means that the choice
// has no type list, and the area is hidden.
void KDMSyncFolderOptionsDialog::ShowFileTypeArea() {
  const int includeType = syncfolder::IncludeTypeOfPosition(whatToSync->GetSelection());
  const std::string text = syncfolder::FileTypeNote(includeType);
  if (!text.empty()) fileTypeNote->SetLabel(text);
  // The area lies several sizers deep, inside the grid of the second group. The last argument
  // makes the search recursive; without it the area would not be found.
  topSizer->Show(fileTypeArea, !text.empty(), true);
  topSizer->Layout();
  // Lets the dialog grow or shrink with the area, after the layout has taken the change into
  // account.
  Fit();
}

bool KDMSyncFolderOptionsDialog::TransferDataToWindow() {
  const int position = syncfolder::WhatToSyncPosition(configuration_->includeType.value);
  // A stored value without a matching entry selects nothing, and OK then leaves it unchanged. The
  // area is updated by hand afterwards, since SetSelection sends no event.
  whatToSync->SetSelection(position >= 0 ? position : wxNOT_FOUND);
  ShowFileTypeArea();
  // Emptied first, so that loading again does not list the groups twice.
  fileTypes->ClearTypesList();
  for (int group = 1; group <= kFileTypeGroups; group++) {
    // A group starts checked and loses its check when an excluded key belongs to it. With a single
    // key of group 3, row 3 is unchecked and the other twelve are checked. Null entries are
    // skipped.
    int state = 1;
    for (int i = 0; i < configuration_->excludeDirectories.value.Count(); i++) {
      const CStr* key = configuration_->excludeDirectories.value[i];
      if (key && selection::FileTypeRows::GroupOf(key->c_str()) == group) state = 0;
    }
    fileTypes->AddGroup(group, state);
  }
  fileTypes->RefreshIfPending();
  const int dir = int(configuration_->syncDirection.value);
  // The positions 0 to 2 are the stored direction values themselves, so the order of the three
  // texts in CreateControls must not change.
  direction->SetSelection(dir >= 0 && dir <= 2 ? dir : wxNOT_FOUND);
  return true;
}

void KDMSyncFolderOptionsDialog::OnWhatToSyncChanged(wxCommandEvent&) { ShowFileTypeArea(); }

void KDMSyncFolderOptionsDialog::OnFileTypeToggled(wxListEvent& event) {
  // The event reports a click on a check mark; the flip is done here. The new state stays in the
  // list until OK stores it.
  fileTypes->ToggleRow(event.GetIndex());
  fileTypes->RefreshIfPending();
  fileTypes->Refresh();
}

void KDMSyncFolderOptionsDialog::OnLocalFolderChanged(wxCommandEvent&) {
  // Clear for an existing folder, and for a new one as soon as its name was chosen under Advanced.
  if (!follow_) return;
  // Paths of this platform never end in a drive letter, so the name is always the last
  // part of the path.
  remoteName->ChangeValue(wxString::FromUTF8(syncfolder::FollowedRemoteName(Utf8(localFolder->GetValue()))));
}

void KDMSyncFolderOptionsDialog::OnBrowseLocalFolder(wxCommandEvent&) {
  // The folder lies on the service's computer: browse that one through the service.
  if (!manager_) return;
  KDMRemoteFolderChooserDialog chooser(manager_, this, wxID_ANY, "Select local folder", "Select local &folder",
                                       wxDefaultPosition, FromDIP(wxSize(400, 400)),
                                       wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  const std::string current = Utf8(localFolder->GetValue());
  // Only an absolute path that passes the typed path rule is handed over as a starting point;
  // otherwise the chooser gets no components.
  if (!current.empty() && current[0] == '/' && syncfolder::IsSafeTypedPath(current, true)) {
    size_t start = 1;
    // Splits at the slashes: "/home/me" gives "home" from positions 1 to 5, then "me" from 6 to
    // the end at 8, and start becomes 9, which ends the loop. For "/" alone nothing is added.
    while (start < current.size()) {
      size_t end = current.find('/', start);
      if (end == std::string::npos) end = current.size();
      chooser.components.push_back(current.substr(start, end - start));
      start = end + 1;
    }
  }
  // SetValue, unlike ChangeValue, sends a text event, so OnLocalFolderChanged also updates the
  // remote name for a browsed folder.
  if (chooser.ShowModal() == wxID_OK) localFolder->SetValue(chooser.GetPath());
}

void KDMSyncFolderOptionsDialog::OnAdvanced(wxCommandEvent&) {
  KDMRemoteSyncFolderDialog dialog(this, wxID_ANY, "Remote Sync Folder", GetPosition(), FromDIP(wxSize(400, 200)),
                                   wxDEFAULT_DIALOG_STYLE, "dialogBox");
  // The shown form decides how the dialog opens: "docs" selects its name field, a path such as
  // "/data/docs" its folder field.
  dialog.Init(manager_, bucketID_, CStr(remoteName->GetValue().utf8_str()));
  dialog.InitDialog();
  if (dialog.ShowModal() != wxID_OK) return;
  // The dialog returns a remote path; the field shows it in display form, "/sync/docs" as "docs".
  remoteName->ChangeValue(KDMBackupDirectoryListCtrl::RemoteNameForDisplay(dialog.GetPath().c_str()));
  // Otherwise the next edit of the local folder would overwrite the name chosen here.
  follow_ = false;
}

void KDMSyncFolderOptionsDialog::OnEditWildcards(wxCommandEvent&) {
  KDMBackupAdvancedOptionsDialog dialog(this, "Edit Wildcards", GetPosition(), FromDIP(wxSize(400, 400)));
  dialog.CreateControls(manager_, bucketID_, KDMBackupAdvancedOptionsDialog::kModeSync);
  dialog.InitDialog();
  dialog.SetFolderWildcards(configuration_->excludeDirectoriesWildcard.value);
  dialog.SetFileWildcards(configuration_->excludeFilesWildcard.value);
  // Cancel leaves both lists as they were. On OK they are stored right here, so
  // TransferDataFromWindow has nothing to do for them.
  if (dialog.ShowModal() != wxID_OK) return;
  configuration_->excludeDirectoriesWildcard.Set(*dialog.GetFolderWildcards());
  configuration_->excludeFilesWildcard.Set(*dialog.GetFileWildcards());
}

// Runs on OK, after the validators. All checks come before the first write to the configuration,
// so a refusal leaves these settings as they were and the dialog open.
bool KDMSyncFolderOptionsDialog::TransferDataFromWindow() {
  if (!manager_) KD_THROW(xAssertFailed, "manager != NULL");
  syncfolder::SyncFolderInput input;
  input.remoteName = Utf8(remoteName->GetValue());
  input.localFolder = Utf8(localFolder->GetValue());
  // The rules get the existing rows together with the setting being edited, which may itself be
  // one of those rows.
  input.items = items_;
  input.editing = configuration_;
  // Lets the rules put a question to the user without knowing about windows; the answer is yes for
  // the OK button alone.
  const syncfolder::Confirm confirm = [this](const std::string& message, const std::string& caption) {
    return wxMessageBox(wxString::FromUTF8(message), wxString::FromUTF8(caption), wxOK | wxCANCEL | wxCENTRE, this) ==
           wxOK;
  };
  std::string path;
  const std::optional<syncfolder::Refusal> refusal = syncfolder::CheckSyncFolder(input, *manager_, confirm, path);
  if (refusal) {
    // A refusal may come without a message; the dialog then stays open with nothing more shown.
    if (!refusal->message.empty())
      wxMessageBox(wxString::FromUTF8(refusal->message), wxString::FromUTF8(refusal->caption), wxOK | wxCENTRE, this);
    return false;
  }
  configuration_->basePath.value = CStr(path.c_str());
  configuration_->directoryName.value = CStr(input.localFolder.c_str());
  // No entry chosen (a value outside the choices was loaded): the value stays as it was.
  if (whatToSync->GetSelection() != wxNOT_FOUND)
    configuration_->includeType.Set(IncludeTypeSetting(syncfolder::IncludeTypeOfPosition(whatToSync->GetSelection())));
  if (direction->GetSelection() != wxNOT_FOUND)
    configuration_->syncDirection.Set(DirectionSetting(direction->GetSelection()));
  // The counterpart of the loop in TransferDataToWindow: the unchecked groups go back into the
  // setting that was read there.
  fileTypes->StoreUncheckedGroups(configuration_->excludeDirectories);
  return true;
}
