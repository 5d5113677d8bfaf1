/*
 * Offers one backup of a vault for browsing and puts the folders and files picked from it on the
 * restore list. selectedBackupID ties the parts together: SetSourceMode sets it, and the folder
 * listing, the size query and each restore entry read it. Selecting a folder in the tree also
 * recomputes originalFolder, which GetRestoreTarget returns when the typed folder is not the
 * chosen destination. Both add methods settle the destination first, then give each item a fresh
 * key shared by its restore entry and its visible row.
 */
#include "monitor/restore/KDMBlockBackupRestoreDialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "backup/db/BackupData.h"
#include "backup/engine/RestoreFileList.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelPathText.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/GroupBox.h"
#include "service/surface/IKDManager.h"

namespace {

// The bare label is kept apart because the text on the button is rebuilt from it for each selected
// folder, never extended from the previous text.
constexpr char kOriginalRemoteFolder[] = "&Original remote folder";

}  // namespace

// A null guid becomes an empty string, since a std::string must not be built from null. The id is
// stored before the base Init runs, so it is in place for whatever that step calls.
bool KDMBlockBackupRestoreDialog::Init(IKDManager* m, int id, const char* guid) {
  vaultGUID = guid ? guid : "";
  return KDMRestoreDialog::Init(m, id);
}

// Needs manager, bucketID and vaultGUID to be set, because it fetches the vault's backups while
// building the controls.
void KDMBlockBackupRestoreDialog::CreateSourceControls(wxBoxSizer* sizer) {
  auto* fromBox = new GroupBoxSizer(wxVERTICAL, this, "Restore From");
  fromBox->AddSpacer(FromDIP(5));
  // wxRB_GROUP starts a radio group that asOfRadio joins by being created next without the flag.
  // The target buttons below start a group of their own, so source and destination are chosen
  // independently.
  mostRecentRadio = new wxRadioButton(fromBox->GetStaticBox(), kIdRestoreSource, "&Most recent backup",
                                      wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  mostRecentRadio->SetValue(true);
  // The rows keep a margin inside the frame lines.
  const int margin = FromDIP(5);
  fromBox->Add(mostRecentRadio, 0, wxLEFT | wxRIGHT, margin);
  fromBox->AddSpacer(FromDIP(5));
  auto* asOfRow = new wxBoxSizer(wxHORIZONTAL);
  asOfRadio = new wxRadioButton(fromBox->GetStaticBox(), kIdRestoreSource, "Backup &as of:");
  asOfRow->Add(asOfRadio, 0, wxALIGN_CENTER_VERTICAL);
  asOfRow->AddSpacer(FromDIP(5));
  backupChoice = new wxChoice(fromBox->GetStaticBox(), kIdBackupChoice);
  backupChoice->SetName("Backup");
  asOfRow->Add(backupChoice, 0, wxALIGN_CENTER_VERTICAL);
  asOfRow->AddSpacer(FromDIP(5));
  fromBox->Add(asOfRow, 0, wxLEFT | wxRIGHT, margin);
  fromBox->AddSpacer(FromDIP(10));
  sizer->Add(fromBox, 0, wxEXPAND);
  sizer->AddSpacer(FromDIP(5));

  BackupInfoListPtr list = manager->GetBackupList(bucketID, vaultGUID.c_str());
  backups.clear();
  // The highest id counts as the latest, whatever the order of the list: ids 4, 9, 7 give 9.
  // Without a list, or with an empty one, it stays 0.
  latestBackupID = 0;
  if (list) {
    for (const BackupInfo* info = list->First(); info; info = BackupInfoList::Next(info)) {
      backups.push_back({info->backupId, info->startDate});
      latestBackupID = std::max(latestBackupID, info->backupId);
    }
  }
  // Filled in the order of backups, because SetSourceMode uses the position in the choice as an
  // index into that vector.
  for (const Backup& b : backups) backupChoice->Append(wxString::FromUTF8(FormatTimestamp(b.startTime).c_str()));
  selectedBackupID = latestBackupID;
  // Setting the selection from code raises no choice event, so the dialog stays on the most recent
  // backup.
  if (!backups.empty()) backupChoice->SetSelection(0);

  auto* toBox = new GroupBoxSizer(wxVERTICAL, this, "Restore To");
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  thisFolderRadio = new wxRadioButton(toBox->GetStaticBox(), kIdRestoreTarget,
                                      "&This remote folder:", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  thisFolderRadio->SetValue(true);
  row->Add(thisFolderRadio, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  restoreToText = new wxTextCtrl(toBox->GetStaticBox(), kIdRestoreToText, "");
  restoreToText->SetName("Restore to");
  row->Add(restoreToText, 1, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  browseButton = new wxButton(toBox->GetStaticBox(), kIdRestoreBrowse, "&Browse...");
  row->Add(browseButton);
  toBox->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
  toBox->AddSpacer(FromDIP(5));
  toBox->AddSpacer(FromDIP(5));
  originalFolderRadio = new wxRadioButton(toBox->GetStaticBox(), kIdRestoreTarget, kOriginalRemoteFolder);
  // Stays disabled until UpdateOriginalFolder finds a usable path for the selected folder.
  originalFolderRadio->Disable();
  toBox->Add(originalFolderRadio, 0, wxLEFT | wxRIGHT, margin);
  toBox->AddSpacer(FromDIP(10));
  sizer->Add(toBox, 1, wxEXPAND);

  // Both source buttons share one id, so the handler tells them apart by the event's object.
  Bind(
      wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) { SetSourceMode(e.GetEventObject() == asOfRadio); },
      kIdRestoreSource);
  // Picking a date implies the as-of mode, so the user need not click its radio button first.
  Bind(
      wxEVT_CHOICE, [this](wxCommandEvent&) { SetSourceMode(true); }, kIdBackupChoice);
  Bind(
      wxEVT_RADIOBUTTON,
      [this](wxCommandEvent& e) { OnTargetChoice(dynamic_cast<wxRadioButton*>(e.GetEventObject())); },
      kIdRestoreTarget);
}

// Also called from UpdateOriginalFolder, where no click has moved the selection; hence the
// explicit SetValue, which clears the other button of the group. Null, from a failed cast in the
// handler, is ignored.
void KDMBlockBackupRestoreDialog::OnTargetChoice(wxRadioButton* clicked) {
  if (!clicked) return;
  clicked->SetValue(true);
  const bool thisFolder = clicked == thisFolderRadio;
  restoreToText->Enable(thisFolder);
  browseButton->Enable(thisFolder);
}

void KDMBlockBackupRestoreDialog::SetSourceMode(bool asOfDate) {
  (asOfDate ? asOfRadio : mostRecentRadio)->SetValue(true);
  if (asOfDate) {
    const int at = backupChoice->GetSelection();
    // With ids 9, 7, 4 in backups, position 1 selects 7. With nothing selected the position is -1,
    // and the previous id is kept.
    if (at >= 0 && at < static_cast<int>(backups.size())) selectedBackupID = backups[at].backupID;
  } else {
    selectedBackupID = latestBackupID;
  }
  LoadSelection();
}

void KDMBlockBackupRestoreDialog::OnFolderSelected(wxTreeEvent& event) {
  if (!event.GetItem().IsOk()) return;
  UpdateOriginalFolder(ItemPath(event.GetItem()));
  LoadSelection();
}

// Keeps path as the original folder only if its style fits the service's platform, where a nonzero
// platform goes with Unix-style paths. A Unix-style path with platform 0 compares true with false
// and yields an empty string, which means there is no original folder. The root's empty path ends
// up empty either way.
void KDMBlockBackupRestoreDialog::UpdateOriginalFolder(const std::string& path) {
  const bool unixStyle = IsUnixStylePath(path.c_str());
  originalFolder = (unixStyle == (platform != 0)) ? path : std::string();
  // The destination stays as the user chose it; only a choice that no longer exists goes.
  if (!originalFolder.empty()) {
    originalFolderRadio->Enable();
  } else {
    // The selection moves away before the button is disabled; otherwise a greyed-out button would
    // remain the chosen target and GetRestoreTarget would return an empty path.
    if (originalFolderRadio->GetValue()) OnTargetChoice(thisFolderRadio);
    originalFolderRadio->Disable();
  }
  const std::string label = OriginalFolderLabel(kOriginalRemoteFolder, originalFolder);
  // Changes the label only when the text differs, which spares a layout on each selection. The
  // cached best size must be dropped before Layout, or the new text would get the old width.
  if (originalFolderRadio->GetLabel().utf8_string() != label) {
    originalFolderRadio->SetLabel(wxString::FromUTF8(label));
    originalFolderRadio->InvalidateBestSize();
    Layout();
  }
}

// An empty result means there is nothing to restore to: the field is still empty after browsing,
// no original folder exists, or CheckRestoreDestination refused the path. Callers stop on it.
std::string KDMBlockBackupRestoreDialog::GetRestoreTarget() {
  std::string target;
  if (GetTargetMode() == 1) {
    if (restoreToText->GetValue().empty()) BrowseRestoreTarget();
    if (restoreToText->GetValue().empty()) return std::string();
    target = restoreToText->GetValue().utf8_string();
  } else {
    target = originalFolder;
  }
  return CheckRestoreDestination(target) ? target : std::string();
}

void KDMBlockBackupRestoreDialog::AddFolderToRestore(wxCommandEvent&) {
  const std::vector<wxTreeItemId> selected = SelectedItems();
  if (selected.empty()) {
    wxMessageBox("Please select a folder to restore", "No folder selected", wxOK | wxCENTRE, this);
    return;
  }
  const int mode = GetTargetMode();
  std::string target;
  // Several folders going back to their original places need no common target, as each uses its
  // own path below. The trailing separator is dropped because one is added when the folder name is
  // joined on.
  if (selected.size() == 1 || mode == 1) {
    target = GetRestoreTarget();
    if (target.empty()) return;
    target = WithoutTrailingSeparator(target);
  }
  for (const wxTreeItemId& item : selected) {
    const auto* data = dynamic_cast<RestoreTreeData*>(tree->GetItemData(item));
    if (!data) continue;
    const std::string& p = data->path;
    std::string destination;
    // The folder keeps its own name below the target: "/home/a/docs" restored to "/restore"
    // becomes "/restore/docs". The cleaning step edits the text in place, hence the separate CStr.
    if (mode == 1) {
      CStr d((target + Separator() + LastComponent(p)).c_str());
      RemoveInvalidPathChars(d);
      destination = d.c_str();
    } else if (selected.size() == 1) {
      destination = target;
    } else {
      destination = p;
    }
    CheckRestoreDestination(destination);
    int fileCount = 0;
    int64_t totalSize = 0;
    try {
      manager->GetBackupDirectorySize(bucketID, vaultGUID.c_str(), selectedBackupID, p.c_str(), true, fileCount,
                                      totalSize);
    } catch (const KDException& e) {
      // A failed size query does not stop the restore; the folder is still added, with zeros in
      // place of figures the call may have half filled.
      fileCount = 0;
      totalSize = 0;
      KD_REPORT(3, kReportError, e, "Failed to determine directory size");
      ShowExceptionDialog(kSeverityError, e, "Failed to determine directory size", nullptr);
    }
    const int key = NextRowKey();
    RestoreList()->AddFile(p.c_str(), destination.c_str(), true, false, selectedBackupID, true, totalSize, nullptr, 0,
                           key);
    AddRestoreRow(p, destination, true, key, fileCount, totalSize);
  }
  UpdateTotals();
}

void KDMBlockBackupRestoreDialog::AddFilesToRestore(wxCommandEvent&) {
  const std::vector<long> rows = SelectedFileRows();
  if (rows.empty()) {
    wxMessageBox("Please select one or more files to restore", "No files selected", wxOK | wxCENTRE, this);
    return;
  }
  std::string target = GetRestoreTarget();
  if (target.empty()) return;
  // Adds the separator only if it is absent, so "/restore" and "/restore/" both give
  // "/restore/a.txt". Calling back() relies on the return for an empty target above.
  if (target.back() != Separator()) target += Separator();
  for (long row : rows) {
    const RestoreFileListData* record = FileRow(row);
    if (!record) continue;
    const std::string destination = target + record->name;
    const int key = NextRowKey();
    RestoreList()->AddFile(record->remotePath.c_str(), destination.c_str(), false, false, selectedBackupID, true,
                           record->size, nullptr, 0, key);
    AddRestoreRow(record->remotePath, destination, false, key, 1, record->size);
  }
  UpdateTotals();
}

void KDMBlockBackupRestoreDialog::LoadFolder(const wxTreeItemId& item, bool loadSubfolders, bool loadFiles) {
  wxBusyCursor busy;
  // Read before PrepareFolderLoad and reused in the loop: subfolders are added only to an item
  // that held just its placeholder, so a folder loaded earlier gets no duplicates.
  const bool onlyPlaceholder = HasOnlyPlaceholder(item);
  PrepareFolderLoad(item, onlyPlaceholder, loadSubfolders, loadFiles);
  const std::string p = ItemPath(item);
  std::unique_ptr<DirectoryList> list = manager->GetBackupDirectoryListing(
      bucketID, vaultGUID.c_str(), selectedBackupID, p.c_str(), loadSubfolders, loadFiles);
  if (!list) return;
  for (DirectoryEntry* entry = list->First(); entry; entry = DirectoryList::Next(entry)) {
    if (entry->isDirectory) {
      if (onlyPlaceholder && loadSubfolders) AddFolderItem(item, entry->path ? entry->path : "");
    } else if (loadFiles) {
      std::string full = p;
      // File entries are joined to the folder's path here, with the separator taken from that
      // path's style: "C:\Data" gives "C:\Data\a.txt", and the root's empty path gives "/a.txt".
      full += (p.empty() || p[0] == '/') ? "/" : "\\";
      full += entry->path ? entry->path : "";
      AddFileRow(full, *entry, false);
    }
  }
}

void KDMBlockBackupRestoreDialog::ResetTree() {
  tree->DeleteAllItems();
  ClearFileRows();
  const wxTreeItemId root = tree->AddRoot("Kestrel Disk Server Edition", 0, -1, new RestoreTreeData(""));
  // The placeholder has to exist before LoadFolder, which adds subfolders only to an item holding
  // nothing else.
  tree->AppendItem(root, kRestorePlaceholder);
  LoadFolder(root, true, true);
  tree->SelectItem(root);
  FitTreePane();
  tree->Expand(root);
}
