/*
 * Browses an online disk in one of three source modes and turns the user's picks into restore
 * entries. The source radio buttons hold the mode: SetSourceMode sets them, adjusts which
 * destinations are allowed and rebuilds the tree, while GetSourceMode reads them back for listings
 * and path mapping. currentFolder and currentExpanded survive the rebuild, so the user returns to
 * the same place. Adding a folder walks it through GetListing, and the entries found share one key
 * with a single visible row; adding files gives each its own key and row.
 */
#include "monitor/restore/KDMNetworkDriveRestoreDialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <cstdlib>
#include <ctime>

#include "backup/engine/RestoreFileList.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelLocalTime.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/GroupBox.h"
#include "service/surface/IKDManager.h"

namespace {

// The ampersands mark the keyboard letters, O and e here, which differ so that each button can be
// reached on its own. GetOriginalFolder builds the shown text from these bare labels.
constexpr char kOriginalLocalFolder[] = "&Original local backup folder";
constexpr char kOriginalRemoteFolder[] = "Original r&emote backup folder";

}  // namespace

// Used in two ways: as the root of the tree when old versions are browsed, and as the folder left
// out of listings. The fixed path applies when there is no bucket configuration.
std::string KDMNetworkDriveRestoreDialog::ArchivePath() const {
  return bucketConfig ? bucketConfig->archivePath.value.c_str() : "/~VersionArchive";
}

void KDMNetworkDriveRestoreDialog::CreateSourceControls(wxBoxSizer* sizer) {
  auto* fromBox = new GroupBoxSizer(wxVERTICAL, this, "Restore From");
  wxWindow* box = fromBox->GetStaticBox();
  fromBox->AddSpacer(FromDIP(5));
  currentRadio =
      new wxRadioButton(box, kIdRestoreSource, "C&urrent backup", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  currentRadio->SetValue(true);
  // The rows keep a margin inside the frame lines.
  const int margin = FromDIP(5);
  fromBox->Add(currentRadio, 0, wxLEFT | wxRIGHT, margin);
  fromBox->AddSpacer(FromDIP(5));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  asOfRadio = new wxRadioButton(box, kIdRestoreSource, "Backup &as of:");
  row->Add(asOfRadio, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  datePicker = new wxDatePickerCtrl(box, kIdAsOfDate, wxDefaultDateTime, wxDefaultPosition, wxDefaultSize,
                                    wxDP_DROPDOWN | wxDP_SHOWCENTURY, wxDefaultValidator, "datectrl");
  // Caps the date at the present, as no later state can exist; the invalid first argument leaves
  // the range open towards the past.
  datePicker->SetRange(wxInvalidDateTime, wxDateTime::Now());
  row->Add(datePicker, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  row->Add(new wxStaticText(box, wxID_ANY, "a&t"), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));

  const bool twelveHour = clockOverride >= 0 ? clockOverride == 1 : !Uses24HourClock();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  wxArrayString hours;
  // Offers 1 to 12 or 00 to 23. GetAsOfTime parses the text rather than the index, and
  // SetStringSelection needs an exact match, so HourText must format its value the same way.
  for (int h = twelveHour ? 1 : 0; h <= (twelveHour ? 12 : 23); ++h)
    hours.Add(twelveHour ? wxString::Format("%d", h) : wxString::Format("%02d", h));
  // Choices, not read-only combo boxes: GTK gives those a second tab stop, their button.
  hourChoice = new wxChoice(box, kIdAsOfHour, wxDefaultPosition, wxDefaultSize, hours);
  hourChoice->SetStringSelection(AsOfClock::HourText(local.tm_hour, twelveHour));
  hourChoice->SetName("Hour");
  row->Add(hourChoice, 0, wxALIGN_CENTER_VERTICAL);
  row->Add(new wxStaticText(box, wxID_ANY, ":"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, FromDIP(2));
  wxArrayString minutes;
  // Twelve entries, 00 to 55 in steps of five. A current minute such as 37 is not among them, so
  // the preset goes through MinuteText.
  for (int m = 0; m < 60; m += 5) minutes.Add(wxString::Format("%02d", m));
  minuteChoice = new wxChoice(box, kIdAsOfMinute, wxDefaultPosition, wxDefaultSize, minutes);
  minuteChoice->SetStringSelection(AsOfClock::MinuteText(local.tm_min));
  minuteChoice->SetName("Minute");
  row->Add(minuteChoice, 0, wxALIGN_CENTER_VERTICAL);
  // With a 24-hour clock amPmChoice stays null, which is how GetAsOfTime later knows which clock
  // is shown.
  if (twelveHour) {
    row->AddSpacer(FromDIP(5));
    wxArrayString amPm;
    amPm.Add("AM");
    amPm.Add("PM");
    amPmChoice = new wxChoice(box, kIdAsOfAmPm, wxDefaultPosition, wxDefaultSize, amPm);
    amPmChoice->SetStringSelection(AsOfClock::IsPM(local.tm_hour) ? "PM" : "AM");
    amPmChoice->SetName("AM or PM");
    row->Add(amPmChoice, 0, wxALIGN_CENTER_VERTICAL);
  }
  row->AddSpacer(FromDIP(5));
  fromBox->Add(row, 0, wxLEFT | wxRIGHT, margin);
  fromBox->AddSpacer(FromDIP(5));
  versionsRadio = new wxRadioButton(box, kIdRestoreSource, "A &deleted file or previous version");
  fromBox->Add(versionsRadio, 0, wxLEFT | wxRIGHT, margin);
  fromBox->AddSpacer(FromDIP(10));
  sizer->Add(fromBox, 0, wxEXPAND);
  sizer->AddSpacer(FromDIP(5));

  auto* toBox = new GroupBoxSizer(wxVERTICAL, this, "Restore To");
  wxWindow* to = toBox->GetStaticBox();
  auto* targetRow = new wxBoxSizer(wxHORIZONTAL);
  thisFolderRadio =
      new wxRadioButton(to, kIdRestoreTarget, "This &local folder:", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  thisFolderRadio->SetValue(true);
  targetRow->Add(thisFolderRadio, 0, wxALIGN_CENTER_VERTICAL);
  targetRow->AddSpacer(FromDIP(5));
  restoreToText = new wxTextCtrl(to, kIdRestoreToText, "");
  restoreToText->SetName("Restore to");
  targetRow->Add(restoreToText, 1);
  targetRow->AddSpacer(FromDIP(5));
  browseButton = new wxButton(to, kIdRestoreBrowse, "&Browse...");
  targetRow->Add(browseButton);
  toBox->Add(targetRow, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
  toBox->AddSpacer(FromDIP(5));
  toBox->AddSpacer(FromDIP(5));
  originalFolderRadio = new wxRadioButton(to, kIdRestoreTarget, kOriginalLocalFolder);
  originalFolderRadio->Disable();
  toBox->Add(originalFolderRadio, 0, wxLEFT | wxRIGHT, margin);
  toBox->AddSpacer(FromDIP(5));
  toBox->AddSpacer(FromDIP(5));
  originalRemoteRadio = new wxRadioButton(to, kIdRestoreTarget, kOriginalRemoteFolder);
  originalRemoteRadio->Disable();
  toBox->Add(originalRemoteRadio, 0, wxLEFT | wxRIGHT, margin);
  toBox->AddSpacer(FromDIP(10));
  sizer->Add(toBox, 1, wxEXPAND);

  Bind(
      wxEVT_RADIOBUTTON,
      [this](wxCommandEvent& e) {
        const wxObject* o = e.GetEventObject();
        SetSourceMode(o == asOfRadio ? 1 : (o == versionsRadio ? 2 : 0));
      },
      kIdRestoreSource);
  // Changing the date or time selects the as-of mode. The call is needed even if that mode is
  // already on, since it reloads the tree for the new moment.
  Bind(
      wxEVT_DATE_CHANGED, [this](wxDateEvent&) { SetSourceMode(1); }, kIdAsOfDate);
  // The AM/PM id is bound with either clock; with a 24-hour clock there is no such control to send
  // the event.
  for (int id : {kIdAsOfHour, kIdAsOfMinute, kIdAsOfAmPm})
    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent&) { SetSourceMode(1); }, id);
  Bind(
      wxEVT_RADIOBUTTON,
      [this](wxCommandEvent& e) { OnTargetChoice(dynamic_cast<wxRadioButton*>(e.GetEventObject())); },
      kIdRestoreTarget);
}

// Also serves calls from code that move the user off a destination no longer on offer, so it sets
// the button itself. Null, from a failed cast in the handler, is ignored.
void KDMNetworkDriveRestoreDialog::OnTargetChoice(wxRadioButton* clicked) {
  if (!clicked) return;
  clicked->SetValue(true);
  const bool thisFolder = clicked == thisFolderRadio;
  restoreToText->Enable(thisFolder);
  browseButton->Enable(thisFolder);
  LoadSelection();
}

int KDMNetworkDriveRestoreDialog::GetSourceMode() const {
  if (asOfRadio->GetValue()) return 1;
  if (currentRadio->GetValue()) return 0;
  if (versionsRadio->GetValue()) return 2;
  // Reached only if none of the three buttons is set, so code that changes them must leave one
  // selected.
  KD_THROW(xNotImplemented);
}

// Reads the shown texts back into numbers, "07" becoming 7. A null AM/PM argument tells HourOfDay
// that the hour comes from a 24-hour clock. The month is passed on as wxDateTime counts it, from
// 0, so March arrives as 2.
int64_t KDMNetworkDriveRestoreDialog::GetAsOfTime() const {
  const int shown = std::atoi(hourChoice->GetStringSelection().utf8_string().c_str());
  const int minute = std::atoi(minuteChoice->GetStringSelection().utf8_string().c_str());
  const std::string amPm = amPmChoice ? amPmChoice->GetStringSelection().utf8_string() : std::string();
  const int hour = HourOfDay(shown, amPmChoice ? amPm.c_str() : nullptr);
  const wxDateTime day = datePicker->GetValue();
  return LocalAsOfTime(day.GetYear(), static_cast<int>(day.GetMonth()), day.GetDay(), hour, minute);
}

// Only mode 1 asks for a snapshot at the chosen time. Modes 0 and 2 share the plain listing,
// because the archive is browsed as a folder of the disk and differs only in the path asked for.
// The result can be null, which LoadFolder checks for.
std::unique_ptr<DirectoryList> KDMNetworkDriveRestoreDialog::GetListing(const std::string& path, bool withFiles,
                                                                        int sourceMode) {
  if (sourceMode == 1) return manager->GetSnapshotDirectoryListing(bucketID, path.c_str(), GetAsOfTime());
  std::unique_ptr<DirectoryList> list = manager->GetDirectoryListing(bucketID, path.c_str());
  if (list && withFiles) list->FoldAppleDoubleCompanions();
  return list;
}

// The buttons are set first, because ResetTree and the listings below it read the mode from them.
// The original remote folder is a destination only for earlier states and old versions, and whole
// folders cannot be added from the archive.
void KDMNetworkDriveRestoreDialog::SetSourceMode(int mode) {
  currentRadio->SetValue(mode == 0);
  asOfRadio->SetValue(mode == 1);
  versionsRadio->SetValue(mode == 2);
  if (mode == 2) {
    originalRemoteRadio->Enable();
    addFolderButton->Disable();
  } else if (mode == 1) {
    originalRemoteRadio->Enable();
    addFolderButton->Enable();
  } else {
    // Remembered before the button is disabled: a user who had chosen the remote folder is moved
    // to the local one, so the selected target is never a disabled button.
    const bool wasRemote = originalRemoteRadio->GetValue();
    originalRemoteRadio->Disable();
    if (wasRemote) OnTargetChoice(thisFolderRadio);
    addFolderButton->Enable();
  }
  const bool thisFolder = thisFolderRadio->GetValue();
  restoreToText->Enable(thisFolder);
  browseButton->Enable(thisFolder);
  ResetTree();
  // The rebuilt tree starts at the root, so this leads back to the folder shown before the switch.
  ExpandToPath(currentFolder, currentExpanded);
}

void KDMNetworkDriveRestoreDialog::ResetTree() {
  tree->DeleteAllItems();
  ClearFileRows();
  const bool versions = GetSourceMode() == 2;
  const wxTreeItemId root =
      tree->AddRoot(versions ? "Kestrel Disk Server Edition Archive" : "Kestrel Disk Server Edition", 0, -1,
                    new RestoreTreeData(versions ? ArchivePath() : std::string()));
  // Without this child LoadFolder would treat the root as already filled and add no subfolders.
  tree->AppendItem(root, kRestorePlaceholder);
  LoadFolder(root, true, true);
  // Selecting the root can raise a selection event, and OnFolderSelected would then overwrite both
  // fields with the root's. Without saving them, a user in "/a/b" would land at the root after
  // changing the source mode.
  const std::string folder = currentFolder;
  const bool expanded = currentExpanded;
  tree->SelectItem(root);
  FitTreePane();
  tree->Expand(root);
  currentFolder = folder;
  currentExpanded = expanded;
}

void KDMNetworkDriveRestoreDialog::LoadFolder(const wxTreeItemId& item, bool loadSubfolders, bool loadFiles) {
  wxBusyCursor busy;
  // Read before PrepareFolderLoad and used again in the loop, so subfolders go only into an item
  // that has not been filled yet.
  const bool onlyPlaceholder = HasOnlyPlaceholder(item);
  PrepareFolderLoad(item, onlyPlaceholder, loadSubfolders, loadFiles);
  std::unique_ptr<DirectoryList> list;
  try {
    list = GetListing(ItemPath(item), loadFiles, GetSourceMode());
  } catch (const KDException& e) {
    // A failed listing is logged and shown, and the folder is left without new entries; the dialog
    // stays usable for others.
    KD_REPORT(3, kReportError, e, "Failed to obtain directory listing");
    ShowExceptionDialog(kSeverityError, e, "Failed to obtain directory listing", nullptr);
    return;
  }
  if (!list) return;
  const std::string archive = ArchivePath();
  for (DirectoryEntry* entry = list->First(); entry; entry = DirectoryList::Next(entry)) {
    const std::string path = entry->path ? entry->path : "";
    if (entry->isDirectory) {
      // Hides the archive folder while the disk itself is browsed. Both comparisons are needed
      // because the configured path may end in a slash: an entry "/old" matches "/old" as well as
      // "/old/".
      if (onlyPlaceholder && loadSubfolders && path != archive && path + "/" != archive) AddFolderItem(item, path);
    } else if (loadFiles) {
      AddFileRow(path, *entry, entry->hasAppleDouble);
    }
  }
  if (loadFiles) SortFileList();
}

// Maps a folder of the disk to where it came from, with an empty result if there is no such place.
// It also puts the result into the matching radio button's label, so each call changes what the
// user sees.
std::string KDMNetworkDriveRestoreDialog::GetOriginalFolder(const std::string& path, bool remote) {
  OriginalFolderQuery query;
  query.bucket = bucketConfig;
  query.platform = platform;
  query.sourceMode = GetSourceMode();
  query.archivePath = ArchivePath();
  const std::string result = OriginalFolder(query, path, remote);
  wxRadioButton* radio = remote ? originalRemoteRadio : originalFolderRadio;
  const std::string label = OriginalFolderLabel(remote ? kOriginalRemoteFolder : kOriginalLocalFolder, result);
  if (radio->GetLabel().utf8_string() != label) {
    radio->SetLabel(wxString::FromUTF8(label));
    // The button caches its size, so the cache is dropped before Layout to give the new text its
    // room.
    radio->InvalidateBestSize();
    Layout();
  }
  return result;
}

void KDMNetworkDriveRestoreDialog::OnFolderSelected(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (!item.IsOk()) return;
  // Kept for later: AddFilesToRestore derives its original destination from this folder, and
  // SetSourceMode returns to it after rebuilding the tree.
  currentFolder = ItemPath(item);
  currentExpanded = tree->IsExpanded(item);
  const bool remote = originalRemoteRadio->GetValue();
  originalFolder = GetOriginalFolder(currentFolder, remote);
  if (remote) {
    // originalFolder holds the remote path here, so the local one is looked up separately just to
    // decide whether its button can be offered.
    originalFolderRadio->Enable(!GetOriginalFolder(currentFolder, false).empty());
  } else if (!originalFolder.empty()) {
    originalFolderRadio->Enable();  // the destination stays as the user chose it
  } else {
    // Moves the selection to the typed folder before disabling the button, so that no unavailable
    // destination stays chosen.
    if (originalFolderRadio->GetValue()) OnTargetChoice(thisFolderRadio);
    originalFolderRadio->Disable();
  }
  LoadSelection();
}

// Target mode 1 is the typed folder and needs one path for the whole selection; 2 is the original
// remote folder, and otherwise each folder gets its original local one. Cancelling the browse
// dialog adds nothing.
void KDMNetworkDriveRestoreDialog::AddFolderToRestore(wxCommandEvent&) {
  const std::vector<wxTreeItemId> selected = SelectedItems();
  if (selected.empty()) {
    wxMessageBox("Please select a folder to restore", "No folder selected", wxOK | wxCENTRE, this);
    return;
  }
  const int mode = GetTargetMode();
  std::string target;
  if (mode == 1) {
    if (restoreToText->GetValue().empty() && !BrowseRestoreTarget()) return;
    target = WithoutTrailingSeparator(restoreToText->GetValue().utf8_string());
  }
  for (const wxTreeItemId& item : selected) {
    const auto* data = dynamic_cast<RestoreTreeData*>(tree->GetItemData(item));
    if (!data) continue;
    // A copy rather than a reference, so the path does not depend on the tree item while events
    // are processed below.
    const std::string p = data->path;
    // One key covers every file found under this folder, which lets a failed walk be undone as a
    // whole.
    const int key = NextRowKey();
    std::string destination;
    if (mode == 1) {
      // Paths on the disk use '/', whatever the target's separator: "/photos/trip" restored to
      // "D:\out" with '\' becomes "D:\out\trip". A path without a slash is used whole.
      const size_t slash = p.rfind('/');
      destination = target + Separator() + (slash == std::string::npos ? p : p.substr(slash + 1));
    } else {
      destination = WithoutTrailingSeparator(GetOriginalFolder(p, mode == 2));
    }
    totalsText->SetLabel("Scanning folder...");
    Refresh();
    {
      // Yielding lets the scanning text appear before the long walk starts. The windows are
      // disabled meanwhile so that no click can start another action, and the inner scope enables
      // them again.
      wxWindowDisabler disableAll;
      wxYield();
    }
    wxBusyCursor busy;
    int fileCount = 0;
    int64_t totalSize = 0;
    try {
      if (AddFolderFiles(destination, p, key, fileCount, totalSize))
        AddRestoreRow(p, destination, true, key, fileCount, totalSize);
    } catch (const KDException& e) {
      // The walk may have added entries before it threw. They have no visible row yet, so they are
      // taken out by key; the loop then goes on with the next folder.
      RestoreList()->RemoveByRowTag(key);
      KD_REPORT(3, kReportError, e, "Failed to obtain directory listing for %s", p.c_str());
      wxMessageBox(
          "Any error occurred while obtaining the list of remote files. Please see the errors list for more "
          "information",
          "Error obtaining directory listing", wxOK | wxICON_ERROR | wxCENTRE, this);
    }
  }
  UpdateTotals();
}

// Prepares the walk and hands it to the free function of the same name, which fills the counts.
// The caller shows a row only on a true result.
bool KDMNetworkDriveRestoreDialog::AddFolderFiles(const std::string& destination, const std::string& folderPath,
                                                  int key, int& fileCount, int64_t& totalSize) {
  const int sourceMode = GetSourceMode();
  const int targetMode = GetTargetMode();
  FolderWalk walk;
  walk.destination = destination;
  walk.folder = folderPath;
  walk.archivePath = ArchivePath();
  // Paths going back to the online disk use '/', while local ones use the separator of the
  // service's computer.
  walk.separator = targetMode == 2 ? '/' : Separator();
  walk.localRestore = targetMode != 2;
  walk.key = key;
  // The mode is captured by value, so each listing of the walk uses the one read at the start.
  walk.listing = [this, sourceMode](const std::string& path) { return GetListing(path, true, sourceMode); };

  std::unique_ptr<wxProgressDialog> progress;
  if (makeProgress) {
    walk.pulse = makeProgress();
  } else {
    progress = std::make_unique<wxProgressDialog>("Add Folder to Restore", "Adding Folder to Restore...", 100, this,
                                                  wxPD_CAN_ABORT | wxPD_AUTO_HIDE | wxPD_APP_MODAL);
    progress->SetSize(FromDIP(wxSize(400, 80)));
    // The lambda borrows the dialog, which progress keeps alive until the walk has returned.
    wxProgressDialog* dialog = progress.get();
    walk.pulse = [dialog](const std::string& text) { return dialog->Pulse(wxString::FromUTF8(text)); };
  }
  // The leading :: is required: the member of the same name would otherwise hide the free
  // function.
  return ::AddFolderFiles(walk, *RestoreList(), fileCount, totalSize);
}

void KDMNetworkDriveRestoreDialog::AddFilesToRestore(wxCommandEvent&) {
  const std::vector<long> rows = SelectedFileRows();
  if (rows.empty()) {
    wxMessageBox("Please select one or more files to restore", "No files selected", wxOK | wxCENTRE, this);
    return;
  }
  const int mode = GetTargetMode();
  std::string target;
  if (mode == 1) {
    if (restoreToText->GetValue().empty() && !BrowseRestoreTarget()) return;
    target = restoreToText->GetValue().utf8_string();
  } else {
    // One lookup serves all the rows, since the selected files belong to the current folder.
    target = GetOriginalFolder(currentFolder, mode == 2);
  }
  if (!CheckRestoreDestination(target)) return;
  // Follows the same rule as the folder walk, so files and folders sent back to the disk get
  // matching paths.
  const char separator = mode == 2 ? '/' : Separator();
  if (target.empty() || target.back() != separator) target += separator;
  for (long row : rows) {
    const RestoreFileListData* record = FileRow(row);
    if (!record) continue;
    const std::string local = target + record->name;
    const int key = NextRowKey();
    // The record's time goes with the entry to identify the version wanted. The flag after it is
    // false only for the original remote folder, matching localRestore in the folder walk.
    RestoreList()->AddFile(record->remotePath.c_str(), local.c_str(), false, record->hasResourceFork != 0, record->time,
                           mode != 2, record->size, nullptr, 0, key);
    AddRestoreRow(record->remotePath, local, false, key, 1, record->size);
  }
  UpdateTotals();
}
