/*
 * Builds two settings pages for one backup job and moves values between their controls and the job
 * that Job() returns. Each constructor runs CreateControls, so the controls exist before
 * TransferDataToWindow fills them or TransferDataFromWindow writes them back. On the job page the
 * two buttons act at once, through RemoveBackupJob and WriteBackupJobFile. The schedule page
 * offers a run limit only for job type 0, and enables its missed-run part according to the
 * interval selected in the schedule box.
 */
#include "monitor/configure/BackupJobPanels.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "config/BackupJobConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/configure/BackupJobActions.h"
#include "monitor/configure/BackupJobFile.h"
#include "monitor/configure/BackupJobRules.h"
#include "monitor/sync/KDMBackupScheduleMiniPanel.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/ReadOnlyCombo.h"

namespace {

// Adds a titled group box to the given sizer, with a 32 by 32 icon beside the text, and returns it
// so that the caller can append a button. Controls inside the box take its static box as parent,
// here and in the callers, because the box and not the panel contains them.
wxStaticBoxSizer* AddJobBox(wxWindow* panel, wxSizer* into, const char* title, const wxArtID& art, const char* text) {
  auto* box = new GroupBoxSizer(wxVERTICAL, panel, title);
  wxWindow* parent = box->GetStaticBox();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(parent, wxID_ANY, wxArtProvider::GetBitmap(art, wxART_OTHER, wxSize(32, 32))), 0, wxRIGHT,
           panel->FromDIP(10));
  row->Add(CreateStaticText(parent, wxID_ANY, text, 11, 0, 440), 1);
  box->Add(row, 0, wxALL | wxEXPAND, panel->FromDIP(5));
  into->Add(box, 0, wxTOP | wxEXPAND, panel->FromDIP(10));
  return box;
}

}  // namespace

// ---------------------------------------------------------------------------------
// BackupJobPanel

BackupJobPanel::BackupJobPanel(const ConfigurePanelContext& context) : SettingsPanel(context) { CreateControls(); }

std::string BackupJobPanel::GetTitle() const { return "Backup Job"; }

std::string BackupJobPanel::GetDescription() const {
  return "Each backup job has a schedule and a set of files to backup at that time. You can temporarily disable this "
         "backup job using the option below, or remove it entirely.";
}

void BackupJobPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  allowRun = new wxCheckBox(this, wxID_ANY, "&Allow this backup job to run");
  body->Add(allowRun, 0, wxBOTTOM, FromDIP(5));

  // The text depends on the job's type and is chosen once, while the controls are built.
  wxStaticBoxSizer* remove =
      AddJobBox(this, body, "Remove Backup Job", wxART_DELETE, RemoveJobText(int(Job()->backupJobType.value)));
  remove->Add(new wxButton(remove->GetStaticBox(), kIdRemoveJob, "&Remove this backup job"), 0, wxALL, FromDIP(5));

  wxStaticBoxSizer* exportBox = AddJobBox(
      this, body, "Export Backup Job Configuration", wxART_FILE_SAVE,
      "To move this backup job to a different machine you can export it to a local file, then import it under the "
      "Automatic Backup settings on the new machine.");
  exportBox->Add(new wxButton(exportBox->GetStaticBox(), kIdExportJob, "&Export to file..."), 0, wxALL, FromDIP(5));

  // Button events propagate from the group boxes up to the panel, where the id picks the handler.
  Bind(wxEVT_BUTTON, &BackupJobPanel::OnRemoveJob, this, kIdRemoveJob);
  Bind(wxEVT_BUTTON, &BackupJobPanel::OnExportJob, this, kIdExportJob);
}

bool BackupJobPanel::TransferDataToWindow() {
  allowRun->SetValue(Job()->enabled.value);
  return true;
}

bool BackupJobPanel::TransferDataFromWindow() {
  Job()->enabled.Set(allowRun->GetValue());
  return true;
}

void BackupJobPanel::OnRemoveJob(wxCommandEvent&) { RemoveBackupJob(Dialog(), *Job()); }

// Writes the job as the working copy holds it, so a change to the checkbox counts only once
// TransferDataFromWindow has run.
void BackupJobPanel::OnExportJob(wxCommandEvent&) {
  const CStr name = DefaultBackupJobFileName(*Job());
  // The overwrite prompt makes the chooser itself ask before an existing file is replaced, so no
  // such question follows below.
  wxFileDialog chooser(this, "Choose a location to save your backup configuration...", wxEmptyString,
                       wxString::FromUTF8(name.c_str()), "XML Files (*.xml)|*.xml|All files (*.*)|*.*",
                       wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  chooser.SetFilterIndex(0);
  if (chooser.ShowModal() != wxID_OK) return;
  const std::string path = ChosenFilePath(chooser);
  // An empty path ends the export silently, just as cancelling does.
  if (path.empty()) return;
  try {
    // Throws both when the XML cannot be built and when the file cannot be saved; catching here
    // keeps either from leaving the event handler.
    WriteBackupJobFile(*Job(), path.c_str());
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Backup Job export error");
    ShowExceptionDialog(kSeverityError, e, "Backup Job export error", nullptr);
  }
}

// ---------------------------------------------------------------------------------
// BackupSchedulePanel

BackupSchedulePanel::BackupSchedulePanel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  // Called from this constructor because a virtual call made in the base constructor would not
  // reach this class's override.
  CreateControls();
}

std::string BackupSchedulePanel::GetTitle() const { return "Automatic Backup Schedule"; }

std::string BackupSchedulePanel::GetDescription() const {
  return "Your Automatic Backup will run at the time you configure below. You can also start a backup any time in "
         "the Kestrel Disk Server Edition Monitor window.";
}

void BackupSchedulePanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  schedule = new KDMBackupScheduleMiniPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  body->Add(schedule, 0, wxEXPAND);
  body->AddSpacer(FromDIP(15));

  // For other job types runLimit and runLimitHours stay null, so both transfer methods test
  // runLimit before they touch either.
  if (int(Job()->backupJobType.value) == 0) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    runLimit = new wxCheckBox(this, wxID_ANY, "&Stop the backup if it runs longer than");
    row->Add(runLimit, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    // The spin control accepts 1 to 24 hours and starts at 8.
    runLimitHours =
        new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1, 24, 8);
    runLimitHours->SetName("hours");
    row->Add(runLimitHours, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    row->Add(new wxStaticText(this, wxID_ANY, "hours"), 0, wxALIGN_CENTER_VERTICAL);
    body->Add(row, 0);
    body->AddSpacer(FromDIP(15));
  }

  // The missed-run label, choice and wake checkbox share a panel of their own, so one Enable call
  // switches them together.
  missedRunPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  auto* missed = new wxBoxSizer(wxVERTICAL);
  missed->Add(new wxStaticText(missedRunPanel, wxID_ANY, "&When a scheduled backup time is missed:"), 0, wxBOTTOM,
              FromDIP(5));
  // The order is fixed by the transfer methods: index 1 stands for runMissedAsap being true, index
  // 0 for false.
  const wxString choices[] = {"Backup at the next scheduled time", "Backup as soon as possible"};
  missedRun = new wxComboBox(missedRunPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 2, choices,
                             wxCB_READONLY);
  MakeOneTabStop(missedRun);
  missed->Add(missedRun, 0);
  missed->AddSpacer(FromDIP(15));
  wake = new wxCheckBox(missedRunPanel, wxID_ANY, "Wake my computer from s&leep for scheduled backups");
  missed->Add(wake, 0);
  missedRunPanel->SetSizer(missed);
  body->Add(missedRunPanel, 0, wxEXPAND);

  // The schedule box passes its interval choice on to us.
  Bind(wxEVT_COMBOBOX, &BackupSchedulePanel::OnScheduleChanged, this);
}

bool BackupSchedulePanel::TransferDataToWindow() {
  BackupJobConfig& job = *Job();
  schedule->LoadSchedule(job.schedule);
  missedRun->SetSelection(job.runMissedAsap.value ? 1 : 0);
  if (runLimit) {
    // The hours now in the control go in beside the stored limit, and the answer sets both the
    // tick and the number.
    const CheckedNumber limit = RunLimitToWindow(job.maxBackupMin.value, runLimitHours->GetValue());
    runLimit->SetValue(limit.checked);
    runLimitHours->SetValue(limit.number);
  }
  wake->SetValue(job.wakeFromSleep.value);
  // Must come after LoadSchedule, because it reads the interval from the control and not from the
  // job. Index 0 disables the missed-run part.
  missedRunPanel->Enable(schedule->interval->GetSelection() != 0);
  return true;
}

bool BackupSchedulePanel::TransferDataFromWindow() {
  BackupJobConfig& job = *Job();
  schedule->SaveSchedule(job.schedule);
  // With nothing selected GetSelection gives -1, which stores false. The missed-run values are
  // saved even while their panel is disabled, so choosing index 0 as the interval does not reset
  // them.
  job.runMissedAsap.Set(missedRun->GetSelection() == 1);
  if (runLimit) job.maxBackupMin.Set(RunLimitFromWindow(runLimit->GetValue(), runLimitHours->GetValue()));
  job.wakeFromSleep.Set(wake->GetValue());
  return true;
}

// The binding names no id, so a choice in the missed-run box can arrive here too. The state is
// therefore taken from the interval control and not from the event.
void BackupSchedulePanel::OnScheduleChanged(wxCommandEvent& event) {
  missedRunPanel->Enable(schedule->interval->GetSelection() != 0);
  // Skip lets the event go on to further handlers and parent windows; without it the event would
  // end here.
  event.Skip();
}
