/*
 * Shows the three script texts of one BackupJobConfig in a dialog and copies them back on request.
 * The constructor builds the fields first and then fills them, because the fill writes through the
 * pointers that CreateControls sets. Edits stay in the text fields until TransferDataFromWindow
 * stores them, so a cancelled dialog leaves the job as it was. Without a job the fields stay empty
 * and nothing is stored.
 */
#include "monitor/configure/BackupScriptsDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "config/BackupJobConfig.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"

namespace {

constexpr char kPreHelp[] =
    "Specify the script to run before execution of the backup job.  Failure (indicated by non-zero value) will "
    "result in a failed backup";
constexpr char kPostHelp[] = "Specify the script to run after successful execution of the backup job.";
constexpr char kFailureHelp[] =
    "Specify the script to run in case of a failure. This script will only run if a failure occurs during the "
    "backup process or if a backup is cancelled by the user";

}  // namespace

BackupScriptsDialog::BackupScriptsDialog(wxWindow* parent, BackupJobConfig* job)
    : wxDialog(parent, wxID_ANY, "Backup Script Configuration", wxDefaultPosition,
               wxWindow::FromDIP(wxSize(700, 600), parent), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog"),
      job_(job) {
  CreateControls();
  TransferDataToWindow();
}

void BackupScriptsDialog::CreateControls() {
  mainSizer_ = new wxBoxSizer(wxVERTICAL);
  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Pre/Post Backup Scripts");
  mainSizer_->Add(box, 1, wxLEFT | wxRIGHT | wxTOP | wxEXPAND, FromDIP(15));
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  box->Add(grid, 1, wxALL | wxEXPAND, FromDIP(5));

  wxWindow* parent = box->GetStaticBox();
  // Each call fills two rows of the two-column grid: label and field, then an empty cell and the
  // help text. Without the empty cell the help would land in the label column and shift everything
  // added after it.
  auto addRow = [&](const char* label, const char* help) {
    grid->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    auto* field = new wxTextCtrl(parent, kIdScriptField, wxEmptyString);
    // The three fields share one id, so the name tells them apart: "&Pre-backup Script:" gives
    // "Pre-backup Script:".
    field->SetName(wxStripMenuCodes(label));
    grid->Add(field, 1, wxEXPAND);
    grid->AddSpacer(0);
    grid->Add(CreateStaticText(parent, wxID_ANY, help, 11, 0, 292), 0);
    return field;
  };
  preScript = addRow("&Pre-backup Script:", kPreHelp);
  postScript = addRow("Po&st-backup Script:", kPostHelp);
  failureScript = addRow("&Failure Script:", kFailureHelp);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
  buttons->AddSpacer(FromDIP(12));
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok);
  mainSizer_->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(15));

  SetSizer(mainSizer_);
  mainSizer_->Layout();
  // Fit replaces the 700 by 600 size passed to the base class with the size the contents need.
  mainSizer_->Fit(this);
}

bool BackupScriptsDialog::TransferDataToWindow() {
  if (!job_) return true;
  // ChangeValue, unlike SetValue, sends no text event, so filling the fields is not mistaken for
  // typing.
  preScript->ChangeValue(wxString::FromUTF8(job_->preBackupScript.value.c_str()));
  postScript->ChangeValue(wxString::FromUTF8(job_->postBackupScript.value.c_str()));
  failureScript->ChangeValue(wxString::FromUTF8(job_->failureBackupScript.value.c_str()));
  return true;
}

bool BackupScriptsDialog::TransferDataFromWindow() {
  if (!job_) return false;
  job_->preBackupScript.Set(preScript->GetValue().utf8_string().c_str());
  job_->postBackupScript.Set(postScript->GetValue().utf8_string().c_str());
  job_->failureBackupScript.Set(failureScript->GetValue().utf8_string().c_str());
  return true;
}
