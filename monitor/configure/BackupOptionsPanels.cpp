/*
 * Builds and runs two panels that edit one backup job, its options and its folder list. The
 * options panel creates controls according to the job's type and the platform, fills them from the
 * job and later writes them back, with the conversions left to the functions of BackupJobRules.
 * The folder panel changes the job's directory list at once and counts the folders one after
 * another: StartSizing starts the oracle on one folder, each timer tick shows the counts so far,
 * and the tick that finds the walk ended moves on to the next folder. The total appears after the
 * last one. Every change to the list goes through TransferDataToWindow, which starts the counting
 * again from the first folder.
 */
#include "monitor/configure/BackupOptionsPanels.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelNumbers.h"
#include "link/manager/KDManagerProxy.h"
#include "link/selection/BackupJobOracleProxy.h"
#include "monitor/configure/BackupJobRules.h"
#include "monitor/configure/BackupScriptsDialog.h"
#include "monitor/selection/KDMBackupSelectionDialog.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/ListColumns.h"
#include "monitor/ui/ReadOnlyCombo.h"
#include "monitor/ui/SizeTexts.h"
#include "net/http/KestrelHosts.h"

namespace {

wxSpinCtrl* Spin(wxWindow* parent, int min, int max, int initial, const char* name) {
  // As wide as its largest value needs (the toolkit's measure), so the panel's rows fit
  // the configure dialog's panel area.
  auto* spin = new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, min,
                              max, initial);
  // The name is not drawn on the panel; the visible unit text is a separate label that
  // SpinWithUnit adds.
  spin->SetName(name);
  return spin;
}

// A spin and its unit label after it (wrapped at unitWidth pixels when given).
wxBoxSizer* SpinWithUnit(wxSpinCtrl* spin, wxWindow* parent, const char* unit, int unitWidth) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // The toolkit may draw a spin control wider than asked: the row measures what it gets.
  spin->SetMinSize(wxSize(std::max(spin->GetSize().x, spin->GetBestSize().x), -1));
  row->Add(spin, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
  auto* label = new wxStaticText(parent, wxID_ANY, unit);
  // The width is scaled like the margins, so the label breaks at about the same word on a
  // high-density display.
  if (unitWidth > 0) label->Wrap(parent->FromDIP(unitWidth));
  row->Add(label, 0, wxALIGN_CENTER_VERTICAL);
  return row;
}

// A row: a check box, a spin and a unit label after it.
wxBoxSizer* CheckSpinRow(wxCheckBox* check, wxSpinCtrl* spin, wxWindow* parent, const char* unit, int unitWidth = 0) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(check, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
  row->Add(SpinWithUnit(spin, parent, unit, unitWidth), 0, wxALIGN_CENTER_VERTICAL);
  return row;
}

// A check box with a long label, the spin and its unit on a line of their own under the
// label's text.
wxBoxSizer* CheckSpinLines(wxCheckBox* check, wxSpinCtrl* spin, wxWindow* parent, const char* unit) {
  auto* lines = new wxBoxSizer(wxVERTICAL);
  lines->Add(check, 0, wxBOTTOM, parent->FromDIP(2));
  // The indent sets the spin under the label's text instead of under the check mark.
  lines->Add(SpinWithUnit(spin, parent, unit, 0), 0, wxLEFT, parent->FromDIP(20));
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------------
// BackupOptionsPanel

BackupOptionsPanel::BackupOptionsPanel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  // A virtual call made while a base class is being constructed would not reach this class's
  // override, so the controls are built from here.
  CreateControls();
}

std::string BackupOptionsPanel::GetTitle() const { return "Automatic Backup Options"; }

std::string BackupOptionsPanel::GetDescription() const {
  return "These options control various settings for this backup job.";
}

// The job's type is read only here. Both transfer methods test the control pointers instead of the
// type, so a control added for one type or platform needs a null test in each of them.
void BackupOptionsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  const int type = int(Job()->backupJobType.value);

  if (type == 0) {
    removeDeleted = new wxCheckBox(this, wxID_ANY, "&Remove locally deleted files from my remote backup");
    body->Add(removeDeleted, 0, wxBOTTOM, FromDIP(2));
    body->Add(CreateStaticText(this, wxID_ANY, "Copies will be kept in your Previous Versions archive, if enabled.", 0,
                               0, 450),
              0, wxLEFT | wxBOTTOM, FromDIP(20));
  }
  if (Manager().GetPlatform() == 0) {
    inUseFiles = new wxCheckBox(this, wxID_ANY, "Backup in-use files (NTFS formatted drives only)");
    // Without the privilege the box stays in view but disabled, and its label gives the reason;
    // TransferDataToWindow then shows it unchecked whatever the job holds.
    if (!Manager().HasBackupPrivilege()) {
      inUseFiles->SetLabel("&Backup in-use files (must run as administrator)");
      inUseFiles->Disable();
    }
    body->Add(inUseFiles, 0, wxBOTTOM, FromDIP(5));
  }
  ignoreTimezone = new wxCheckBox(this, wxID_ANY, "&Ignore timezone shifts when detecting changed files");
  body->Add(ignoreTimezone, 0, wxBOTTOM, FromDIP(10));

  if (type == 0) {
    auto* box = new GroupBoxSizer(wxVERTICAL, this, "Previous Versions");
    wxWindow* parent = box->GetStaticBox();
    // wxRB_GROUP on the first button starts a group that the second one joins, so choosing either
    // clears the other.
    diskVersions =
        new wxRadioButton(parent, wxID_ANY, "&Use the online disk's previous version settings for this backup job",
                          wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    customVersions =
        new wxRadioButton(parent, wxID_ANY, "Use customized previous version &settings for this backup job");
    box->Add(diskVersions, 0, wxALL, FromDIP(3));
    box->Add(customVersions, 0, wxALL, FromDIP(3));
    // The detail controls are children of a panel of their own, so enabling or disabling that one
    // window switches them all together.
    versionsPanel = new wxPanel(parent, wxID_ANY);
    auto* inner = new wxBoxSizer(wxVERTICAL);
    keepChanged = new wxCheckBox(versionsPanel, wxID_ANY, "Keep previous &versions of changed files");
    keepDeleted = new wxCheckBox(versionsPanel, wxID_ANY, "Keep &previous versions of deleted files");
    // The rows keep a margin inside the box's right-hand frame line.
    inner->Add(keepChanged, 0, wxBOTTOM | wxRIGHT, FromDIP(3));
    inner->Add(keepDeleted, 0, wxBOTTOM | wxRIGHT, FromDIP(3));
    sizeLimit = new wxCheckBox(versionsPanel, wxID_ANY, "&Don't keep previous versions for files over");
    // The initial 100 is also what the spin shows while the limit is off, because
    // TransferDataToWindow passes the spin's current value as the default. The 5 of the count
    // limit below works the same way.
    sizeLimitMB = Spin(versionsPanel, 1, 1000000, 100, "MB in size");
    // The panel fits the configure dialog's panel area: the longer rows take two lines.
    inner->Add(CheckSpinLines(sizeLimit, sizeLimitMB, versionsPanel, "MB in size"), 0, wxBOTTOM | wxRIGHT, FromDIP(3));
    countLimit = new wxCheckBox(versionsPanel, wxID_ANY, "&Keep at most");
    countLimitVersions = Spin(versionsPanel, 1, 1000, 5, "previous versions");
    inner->Add(CheckSpinRow(countLimit, countLimitVersions, versionsPanel,
                            "previous versions of each file (regardless of age)", 220),
               0, wxRIGHT, FromDIP(3));
    versionsPanel->SetSizer(inner);
    box->Add(versionsPanel, 0, wxLEFT | wxBOTTOM, FromDIP(20));
    body->Add(box, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
    // Radio button events travel up from the box to this panel, so one binding without an id
    // serves both buttons.
    Bind(wxEVT_RADIOBUTTON, &BackupOptionsPanel::OnPreviousVersionsChoice, this);
  }

  if (type == 1) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, "&Number of simultaneous uploads: "), 0, wxALIGN_CENTER_VERTICAL);
    // The spin allows 1 to 10 uploads. The initial 5 is only a placeholder, since
    // TransferDataToWindow always sets a number here.
    uploads = Spin(this, 1, 10, 5, "simultaneous uploads");
    row->Add(uploads, 0, wxALIGN_CENTER_VERTICAL);
    body->Add(row, 0, wxBOTTOM, FromDIP(10));

    auto* box = new GroupBoxSizer(wxVERTICAL, this, "Backup Retention");
    wxWindow* parent = box->GetStaticBox();
    box->Add(CreateStaticText(parent, wxID_ANY,
                              "Once a week, Kestrel Disk Server Edition checks for expired data and removes it from "
                              "the vault. You can choose how long to keep deleted files and previous versions before "
                              "they expire.\n\nNote: If you uncheck the option your old backups will be kept "
                              "indefinitely.",
                              0, 0, 440),
             0, wxALL, FromDIP(5));
    retention = new wxCheckBox(parent, wxID_ANY, "Expire &previous versions and deleted files after");
    // Unlike the version limits, the initial value here is not the default for "off":
    // RetentionToWindow supplies 60 in that case.
    retentionDays = Spin(parent, 1, 5000, 5, "days");
    box->Add(CheckSpinRow(retention, retentionDays, parent, "days"), 0, wxALL, FromDIP(5));
    body->Add(box, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  }

  {
    auto* box = new GroupBoxSizer(wxVERTICAL, this, "Backup Reporting");
    wxWindow* parent = box->GetStaticBox();
    box->Add(CreateStaticText(parent, wxID_ANY,
                              "Backup reporting allows you to view summaries of backup jobs on the web, as well as "
                              "receive e-mail alerts and RSS updates.",
                              0, 0, 440),
             0, wxALL, FromDIP(5));
    // The order of these texts is the numbering that ReportingSelection and ReportingFromSelection
    // use, so moving an entry would change what gets saved.
    const wxString choices[] = {"Do not report backup job results", "Report backup summaries",
                                "Report backup summaries and detailed logs"};
    // The count of choices is passed by hand and must follow the array. The combo box starts with
    // nothing selected until TransferDataToWindow picks an entry.
    reporting =
        new wxComboBox(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 3, choices, wxCB_READONLY);
    MakeOneTabStop(reporting);
    box->Add(reporting, 0, wxALL, FromDIP(5));
    // The address is put together once, from the host known when the panel is built; the link does
    // not follow a later change of host.
    const wxString site = wxString::FromUTF8(
        CStr::Format("https://%s/secure/account/backupreporting.aspx", KestrelHosts::Get().webServicesHost).c_str());
    box->Add(new wxHyperlinkCtrl(parent, wxID_ANY, "Backup Reporting/Management Website", site), 0, wxALL, FromDIP(5));
    body->Add(box, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  }

  {
    auto* box = new GroupBoxSizer(wxVERTICAL, this, "Backup Scripts");
    wxWindow* parent = box->GetStaticBox();
    box->Add(CreateStaticText(parent, wxID_ANY,
                              "Scripts allow custom processing before and after backup jobs and in case of a backup "
                              "job failure.",
                              0, 0, 440),
             0, wxALL, FromDIP(5));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    scriptsEnabled = new wxCheckBox(parent, wxID_ANY, "&Enable pre and post backup scripts");
    row->Add(scriptsEnabled, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(10));
    // The button has an id because its click is handled on the panel, while the check box beside
    // it is bound directly.
    configureScripts = new wxButton(parent, kIdConfigureScripts, "Con&figure");
    row->Add(configureScripts, 0, wxALIGN_CENTER_VERTICAL);
    box->Add(row, 0, wxALL, FromDIP(5));
    body->Add(box, 0, wxEXPAND);
    scriptsEnabled->Bind(wxEVT_CHECKBOX, &BackupOptionsPanel::OnScriptsToggled, this);
    Bind(wxEVT_BUTTON, &BackupOptionsPanel::OnConfigureScripts, this, kIdConfigureScripts);
  }
}

// Fills the controls from the job without changing the job. Setting a check box or radio button
// from code raises no event in wxWidgets, so the handlers do not run and the dependent controls
// are enabled or disabled here as well.
bool BackupOptionsPanel::TransferDataToWindow() {
  BackupJobConfig& job = *Job();
  if (removeDeleted) removeDeleted->SetValue(job.autoCleanup.value);
  if (inUseFiles) inUseFiles->SetValue(job.useSnapshots.value && Manager().HasBackupPrivilege());
  ignoreTimezone->SetValue(job.ignoreTZChanges.value);
  if (customVersions) {
    customVersions->SetValue(job.customArchiveConfig.value);
    diskVersions->SetValue(!job.customArchiveConfig.value);
  }
  scriptsEnabled->SetValue(job.scriptsEnabled.value);
  // Does for the loaded value what OnScriptsToggled does for a click.
  configureScripts->Enable(job.scriptsEnabled.value);
  if (versionsPanel) {
    keepChanged->SetValue(job.archiveConfig.archiveUpdated.value);
    keepDeleted->SetValue(job.archiveConfig.archiveDeleted.value);
    // Passing the spin's own value as the default leaves it untouched when the limit is off. With
    // a stored 0 and the spin at 100, the box is clear and 100 stays; a stored 250 checks the box
    // and shows 250.
    const CheckedNumber size = ArchiveLimitToWindow(job.archiveConfig.maxArchiveSize.value, sizeLimitMB->GetValue());
    sizeLimit->SetValue(size.checked);
    sizeLimitMB->SetValue(size.number);
    const CheckedNumber count =
        ArchiveLimitToWindow(job.archiveConfig.maxArchiveCount.value, countLimitVersions->GetValue());
    countLimit->SetValue(count.checked);
    countLimitVersions->SetValue(count.number);
    // Reads the radio button that was set further up, so this has to come after it; the details
    // are greyed out while the job follows the disk's settings.
    versionsPanel->Enable(customVersions->GetValue());
  }
  if (retention) {
    // A stored -1 clears the box and shows 60 days; a stored 90 checks it and shows 90.
    const CheckedNumber days = RetentionToWindow(job.archiveCleanupConfig.archiveDuration.value);
    retention->SetValue(days.checked);
    retentionDays->SetValue(days.number);
  }
  if (uploads) {
    // A job that names no count shows the one its runs take on this computer; the count
    // is written only once the user picks another (or one was written before).
    uploadsShown_ =
        job.multipleUploads.IsPresent() ? job.multipleUploads.value : AutomaticUploadCount(kObjectStoreUploadStreams);
    uploads->SetValue(uploadsShown_);
  }
  reporting->SetSelection(ReportingSelection(job.reportSummaries.value, job.reportLogs.value));
  return true;
}

// Writes into the job control by control. The reporting choice is tested near the end, so when the
// answer is false the settings above it are already in the job and only the two reporting flags
// are untouched.
bool BackupOptionsPanel::TransferDataFromWindow() {
  BackupJobConfig& job = *Job();
  if (removeDeleted) job.autoCleanup.Set(removeDeleted->GetValue());
  if (inUseFiles) job.useSnapshots.Set(inUseFiles->GetValue());
  job.ignoreTZChanges.Set(ignoreTimezone->GetValue());
  if (versionsPanel) {
    // The detail values below are stored even while the disk's settings are chosen, so they are
    // still there when the user goes back to customized ones.
    job.customArchiveConfig.Set(customVersions->GetValue());
    job.archiveConfig.archiveUpdated.Set(keepChanged->GetValue());
    job.archiveConfig.archiveDeleted.Set(keepDeleted->GetValue());
    // A cleared box stores 0 and the spin's number is dropped, so the job remembers no size for a
    // limit that is off.
    job.archiveConfig.maxArchiveSize.Set(ArchiveLimitFromWindow(sizeLimit->GetValue(), sizeLimitMB->GetValue()));
    job.archiveConfig.maxArchiveCount.Set(
        ArchiveLimitFromWindow(countLimit->GetValue(), countLimitVersions->GetValue()));
  }
  if (retention)
    job.archiveCleanupConfig.archiveDuration.Set(RetentionFromWindow(retention->GetValue(), retentionDays->GetValue()));
  // Say a job without a count shows 4. Saved at 4 it still names none, so later runs remain free
  // to choose; saved at 6 it gets 6. Once a count is present, the spin's value is written each
  // time.
  if (uploads && (job.multipleUploads.IsPresent() || uploads->GetValue() != uploadsShown_))
    job.multipleUploads.Set(uploads->GetValue());
  job.scriptsEnabled.Set(scriptsEnabled->GetValue());
  const int selection = reporting->GetSelection();
  // wxNOT_FOUND is negative, and ReportingFromSelection would turn it into two cleared flags.
  // Without this test a missing choice would quietly switch reporting off.
  if (selection == wxNOT_FOUND) {
    wxMessageBox("Please make a backup reporting selection.", "Message", wxOK | wxCENTRE, nullptr);
    return false;
  }
  const ReportingFlags flags = ReportingFromSelection(selection);
  job.reportSummaries.Set(flags.reportSummaries);
  job.reportLogs.Set(flags.reportLogs);
  return true;
}

void BackupOptionsPanel::OnPreviousVersionsChoice(wxCommandEvent&) {
  // customVersions needs no test of its own, because it is built together with versionsPanel.
  if (versionsPanel) versionsPanel->Enable(customVersions->GetValue());
}

void BackupOptionsPanel::OnScriptsToggled(wxCommandEvent& event) {
  configureScripts->Enable(scriptsEnabled->GetValue());
  // Skip lets the event travel on to handlers further up, which would not see the click otherwise.
  event.Skip();
}

// Hands the scripts dialog the same job that this panel edits, not a copy. The transfer is asked
// for here only after OK.
void BackupOptionsPanel::OnConfigureScripts(wxCommandEvent&) {
  BackupScriptsDialog dialog(this, Job());
  if (dialog.ShowModal() == wxID_OK) dialog.TransferDataFromWindow();
}

// ---------------------------------------------------------------------------------
// WhatToBackupPanel

WhatToBackupPanel::WhatToBackupPanel(const ConfigurePanelContext& context)
    : SettingsPanel(context), timer(this, kIdSizeTimer) {
  // The timer already names this panel as its owner, so CreateControls can bind the ticks by the
  // timer's id. No counting starts until TransferDataToWindow runs.
  CreateControls();
}

// Ends the ticks before the members go, since OnSizeTimer works with the list and the oracle.
WhatToBackupPanel::~WhatToBackupPanel() { timer.Stop(); }

std::string WhatToBackupPanel::GetTitle() const { return "What To Backup"; }

std::string WhatToBackupPanel::GetDescription() const {
  return "This is a list of the folders you are currently backing up. Use the button below to open the Backup "
         "Selection window and change your selections.";
}

void WhatToBackupPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  // Single selection fits the two buttons below, whose handlers each take one selected row.
  folders = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(-1, 200)),
                           wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE);
  folders->SetName("Folders");
  folders->AppendColumn("Folder", wxLIST_FORMAT_LEFT, 300);
  folders->AppendColumn("Files", wxLIST_FORMAT_LEFT, 100);
  folders->AppendColumn("Size", wxLIST_FORMAT_LEFT, 100);
  body->Add(folders, 1, wxEXPAND | wxBOTTOM, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, kIdChangeFolders, "&Add or Change Backup Folders"));
  buttons->AddSpacer(FromDIP(10));
  buttons->Add(new wxButton(this, kIdRemoveFolder, "&Remove Selected Folder"));
  body->Add(buttons, 0, wxBOTTOM, FromDIP(10));
  total = new wxStaticText(this, wxID_ANY, wxEmptyString);
  body->Add(total, 0, wxEXPAND);

  // The oracle's copy of the job is made once and does not learn of folders chosen later;
  // StartSizing hands over the folder to count each time.
  oracle_ = std::make_unique<BackupJobOracleProxy>(std::make_unique<BackupJobConfig>(*Job(), true));
  Bind(wxEVT_TIMER, &WhatToBackupPanel::OnSizeTimer, this, kIdSizeTimer);
  Bind(wxEVT_BUTTON, &WhatToBackupPanel::OnChangeFolders, this, kIdChangeFolders);
  Bind(wxEVT_BUTTON, &WhatToBackupPanel::OnRemoveFolder, this, kIdRemoveFolder);
}

// Rebuilds the list from the job and starts the counting anew. It also serves as the refresh after
// folders were changed or removed, so it must cope with a count that is still running.
bool WhatToBackupPanel::TransferDataToWindow() {
  folders->DeleteAllItems();
  long row = 0;
  for (const BackupDirectoryConfig* folder : Job()->backupDirectories) {
    const long at = folders->InsertItem(row++, wxString::FromUTF8(folder->directoryName.value.c_str()));
    // Each row carries its folder's id, which RowOf and OnRemoveFolder use to match rows with
    // folders even after rows have moved up.
    folders->SetItemData(at, folder->backupDirectoryID.value);
  }
  FitColumnsToRows(folders);
  // Reset before the new count, or the finished folders of the previous one would be added twice.
  totalFiles_ = 0;
  totalBytes_ = 0;
  // With both totals at 0 the text is empty, so an old total disappears while the folders are
  // counted again.
  ShowTotal();
  if (folders->GetItemCount() > 0) {
    // Only the first folder is started here; OnSizeTimer passes from each finished folder to the
    // next.
    StartSizing(int(folders->GetItemData(0)));
  } else if (timer.IsRunning()) {
    // The last folder went while it was counted.
    timer.Stop();
    oracle_->CancelBackupEnumeration();
  }
  return true;
}

// There is nothing to copy back, because folder changes go into the job as soon as they are made;
// leaving the panel only ends the counting.
bool WhatToBackupPanel::TransferDataFromWindow() {
  timer.Stop();
  oracle_->CancelBackupEnumeration();
  return true;
}

void WhatToBackupPanel::StartSizing(int backupDirectoryID) {
  // Set before the search, so that the ticks that follow look for this folder's row.
  currentID_ = backupDirectoryID;
  for (const BackupDirectoryConfig* folder : Job()->backupDirectories) {
    if (folder->backupDirectoryID.value != backupDirectoryID) continue;
    oracle_->StartBackupEnumeration(*folder, false);
    // Starting a timer that is already running restarts it, so passing to the next folder never
    // leaves two series of ticks.
    timer.Start(250, wxTIMER_CONTINUOUS);
    return;
  }
  timer.Stop();
}

// Finds the row by the stored id and answers -1 when the folder is no longer listed.
long WhatToBackupPanel::RowOf(int backupDirectoryID) const {
  for (long row = 0; row < folders->GetItemCount(); row++)
    if (int(folders->GetItemData(row)) == backupDirectoryID) return row;
  return -1;
}

void WhatToBackupPanel::OnSizeTimer(wxTimerEvent&) {
  const long row = RowOf(currentID_);
  // The folder may have left the list since its count began; without a row there is nowhere to
  // show the counts, so the ticks end.
  if (row < 0) {
    timer.Stop();
    return;
  }
  // Asked before the counts: once the walk has ended, the counts read after it are whole.
  bool active = false;
  int files = 0;
  int64_t bytes = 0;
  try {
    active = oracle_->BackupEnumerationActive();
    oracle_->GetEnumerationCounts(files, bytes);
  } catch (const KDException&) {
    // Counted no further; the application's guard shows the failure once.
    timer.Stop();
    throw;
  }
  folders->SetItem(row, 1, wxString::Format("%d", files));
  folders->SetItem(row, 2, wxString::FromUTF8(SizeText(bytes)));
  WidenColumnsToRow(folders, row, {1, 2});
  // While the walk goes on, only this folder's row is refreshed; the total and the step to the
  // next folder wait for the end.
  if (active) return;

  // Added once per folder, when its walk is over. Were partial counts added, a folder seen at 10,
  // 40 and then 70 files would count as 120 instead of 70.
  totalFiles_ += files;
  totalBytes_ += bytes;
  const BackupDirectoryConfig* next = nullptr;
  bool found = false;
  // Finds the folder after the current one: the match sets found, and the next pass takes its
  // folder. With ids 3, 7 and 9 and currentID_ 7, the pass for 7 sets found and 9 becomes next;
  // with currentID_ 9 the loop ends and next stays null.
  for (const BackupDirectoryConfig* folder : Job()->backupDirectories) {
    if (found) {
      next = folder;
      break;
    }
    found = folder->backupDirectoryID.value == currentID_;
  }
  if (next && next->backupDirectoryID.value >= 0) {
    StartSizing(next->backupDirectoryID.value);
    return;
  }
  oracle_->CancelBackupEnumeration();
  timer.Stop();
  // Reached only when no further folder is started, so the total shown covers the finished folders
  // and not a count in progress.
  ShowTotal();
}

void WhatToBackupPanel::ShowTotal() {
  total->SetLabel(wxString::FromUTF8(BackupTotalText(totalFiles_, totalBytes_).c_str()));
}

void WhatToBackupPanel::OnChangeFolders(wxCommandEvent&) {
  // Destroy is called on the normal path and on the throwing one, as nothing else here frees the
  // dialog. wxWidgets prefers it to delete for such windows because events may still be pending.
  auto* dialog = new KDMBackupSelectionDialog(this, wxID_ANY, "Select Folders for Backup", wxDefaultPosition,
                                              FromDIP(wxSize(800, 600)), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  try {
    // A job that is not tied to a bucket passes 0 as the bucket id.
    const int bucketID = Job()->bucketConfig ? Job()->bucketConfig->bucketID.value : 0;
    dialog->Init(&Manager(), *Job(), bucketID, &Config(), nullptr);
    const long selected = folders->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    // With a folder selected, the dialog gets that folder's path to start from; with none,
    // initialPath is left as it was.
    if (selected >= 0) dialog->initialPath = folders->GetItemText(selected).utf8_string();
    if (dialog->ShowModal() == wxID_OK) {
      std::unique_ptr<BackupJobConfig> chosen = dialog->CreateBackupJobConfig();
      // The dialog may answer OK and still deliver no job; the present selection then stays.
      if (chosen) {
        Job()->TakeSelectionFrom(*chosen);
        // Lists the new folders and restarts the counting, which may still have been busy with the
        // old ones.
        TransferDataToWindow();
      }
    }
  } catch (...) {
    dialog->Destroy();
    throw;
  }
  dialog->Destroy();
}

void WhatToBackupPanel::OnRemoveFolder(wxCommandEvent&) {
  const long selected = folders->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (selected < 0) return;
  const int id = int(folders->GetItemData(selected));
  BackupJobConfig& job = *Job();
  for (BackupDirectoryConfig* folder : job.backupDirectories) {
    if (folder->backupDirectoryID.value != id) continue;
    // Unlinked before it is deleted, so the list never holds a pointer to a freed folder. The list
    // is also marked as modified here, by hand.
    job.backupDirectories.Unlink(folder);
    job.backupDirectories.modified = true;
    delete folder;
    // The loop must end here: its current element has just been taken out and deleted, so stepping
    // on from it would not be valid.
    break;
  }
  folders->DeleteItem(selected);
  // Also resets the totals and counts from the first remaining folder, or stops the counting if
  // none is left.
  TransferDataToWindow();
}
