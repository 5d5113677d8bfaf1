/*
 * Asks for the restore source and, for a vault, keeps the dialog open until the service has opened
 * it. OnOK fixes the chosen GUID and makes the first open call; if the vault is not ready, a timer
 * repeats the call and moves the gauge until it is ready or fails. Every outcome reached there
 * closes through Finish. The caller reads IsNetworkDriveSelected and GetBackupGUID after an OK
 * result.
 */
#include "monitor/restore/RestoreSourceDialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "monitor/restore/RestoreRules.h"
#include "monitor/ui/DialogButtons.h"
#include "monitor/ui/KDStaticText.h"
#include "service/surface/IKDManager.h"

RestoreSourceDialog::RestoreSourceDialog(wxWindow* parent, IKDManager* manager, int bucketID,
                                         const std::vector<BackupVaultInfo>& vaults, bool showNetworkDrive,
                                         const char* preferredGUID)
    : wxDialog(parent, wxID_ANY, "Select restore source", wxDefaultPosition,
               wxWindow::FromDIP(wxSize(500, 250), parent), wxDEFAULT_DIALOG_STYLE, "dialog"),
      timer(this),
      manager_(manager),
      bucketID_(bucketID) {
  CreateControls(vaults, showNetworkDrive, preferredGUID);
  Bind(wxEVT_BUTTON, &RestoreSourceDialog::OnOK, this, wxID_OK);
  // Cancel while the vault opens: no further poll reaches the service.
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent& event) {
        timer.Stop();
        // Skipping passes the event on to wxDialog's own Cancel handling, which closes the dialog;
        // without it the button would only stop the timer.
        event.Skip();
      },
      wxID_CANCEL);
  Bind(wxEVT_TIMER, &RestoreSourceDialog::OnTimer, this, timer.GetId());
}

RestoreSourceDialog::~RestoreSourceDialog() { timer.Stop(); }

namespace {

// One source: a picture beside a radio (and a control) over an explanation.
wxSizer* Section(wxWindow* parent, const wxArtID& art, wxRadioButton* radio, wxWindow* control, const char* text) {
  auto* section = new wxBoxSizer(wxHORIZONTAL);
  section->Add(new wxStaticBitmap(parent, wxID_ANY, wxArtProvider::GetBitmap(art, wxART_OTHER, wxSize(32, 32))));
  section->AddSpacer(parent->FromDIP(15));
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(radio, 0, wxALIGN_CENTER_VERTICAL);
  if (control) {
    row->AddSpacer(parent->FromDIP(15));
    row->Add(control, 0, wxALIGN_CENTER_VERTICAL);
  }
  column->Add(row);
  column->AddSpacer(parent->FromDIP(15));
  column->Add(CreateStaticText(parent, wxID_ANY, text, 0, 0, 400), 0, wxLEFT | wxRIGHT, parent->FromDIP(15));
  section->Add(column);
  return section;
}

}  // namespace

void RestoreSourceDialog::CreateControls(const std::vector<BackupVaultInfo>& vaults, bool showNetworkDrive,
                                         const char* preferredGUID) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* intro = new wxStaticText(this, wxID_ANY, "Please select the source location to restore files from:");
  intro->Wrap(GetSize().GetWidth() - 30);
  top->Add(intro, 0, wxEXPAND | wxALL, FromDIP(15));
  top->AddSpacer(FromDIP(15));
  auto* sections = new wxBoxSizer(wxVERTICAL);
  if (!vaults.empty()) {
    // Stays unset, like vaultChoice, when there are no vaults; the other methods test both for
    // null.
    vaultRadio = new wxRadioButton(this, wxID_ANY, "&Backup Vault:", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    vaultChoice = new wxChoice(this, wxID_ANY);
    vaultChoice->SetName("Backup vault");
    for (const std::string& label : VaultLabels(vaults)) vaultChoice->Append(wxString::FromUTF8(label));
    // Kept in the same order as the labels, so that the index selected in vaultChoice is also the
    // index of the GUID.
    for (const BackupVaultInfo& v : vaults) vaultGUIDs_.emplace_back(v.backupGUID.c_str());
    vaultChoice->SetSelection(PreferredVaultIndex(vaults, preferredGUID ? preferredGUID : ""));
    sections->Add(Section(this, wxART_HARDDISK, vaultRadio, vaultChoice,
                          "Restore files that were backed up using the Automatic Backup feature into a Backup Vault."));
  }
  sections->AddSpacer(FromDIP(15));
  if (showNetworkDrive) {
    // Without wxRB_GROUP this button joins the vault radio's group, so ticking one clears the
    // other. If it is the only radio it has to start a group itself.
    networkDriveRadio = new wxRadioButton(this, wxID_ANY, "&Network Drive", wxDefaultPosition, wxDefaultSize,
                                          vaultRadio ? 0 : wxRB_GROUP);
    sections->Add(Section(this, wxART_FOLDER, networkDriveRadio, nullptr,
                          "Restore files that were stored on your Network Drive or backed up using the Legacy "
                          "Automatic Backup feature. You can also restore previous versions and deleted files from "
                          "your Network Drive."));
  }
  top->Add(sections, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
  top->AddSpacer(FromDIP(15));
  progressText = new wxStaticText(this, wxID_ANY, "Downloading Backup Database...");
  top->Add(progressText, 0, wxLEFT | wxRIGHT, FromDIP(15));
  top->AddSpacer(FromDIP(5));
  gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, FromDIP(wxSize(200, 10)), wxGA_HORIZONTAL | wxGA_SMOOTH);
  gauge->SetName("Download progress");
  top->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
  top->AddSpacer(FromDIP(15));
  top->Add(CreateCancelOkRow(this, &okButton), 0, wxALIGN_RIGHT);

  // Hidden windows take no room in a sizer, so hiding these before the fit gives the small initial
  // size. OnOK shows them and fits again.
  progressText->Hide();
  gauge->Hide();
  SetSizerAndFit(top);
  Layout();
  Centre(wxBOTH);
  if (vaultRadio)
    vaultRadio->SetValue(true);
  else if (networkDriveRadio)
    networkDriveRadio->SetValue(true);
}

bool RestoreSourceDialog::IsNetworkDriveSelected() const {
  // Once a vault has been fixed it outweighs the radios, which the user can still change while it
  // opens.
  if (!chosenGUID_.empty()) return false;
  return networkDriveRadio && networkDriveRadio->GetValue();
}

std::string RestoreSourceDialog::GetBackupGUID() {
  // The first vault read is remembered and returned from then on. The polls and the caller
  // therefore get the vault whose opening was started, whatever the choice shows later.
  if (!chosenGUID_.empty()) return chosenGUID_;
  if (vaultChoice && vaultRadio && vaultRadio->GetValue()) {
    const int at = vaultChoice->GetSelection();
    if (at >= 0 && at < static_cast<int>(vaultGUIDs_.size())) chosenGUID_ = vaultGUIDs_[at];
  }
  return chosenGUID_;
}

void RestoreSourceDialog::Finish(int code) {
  // EndModal is valid only in a modal loop; shown any other way, the dialog stores the code and
  // hides.
  if (IsModal()) {
    EndModal(code);
  } else {
    SetReturnCode(code);
    Hide();
  }
}

void RestoreSourceDialog::Failed() {
  wxMessageBox(kVaultOpenErrorText, kVaultOpenErrorCaption, wxOK | wxICON_ERROR | wxCENTRE, this);
  Finish(wxID_CANCEL);
}

void RestoreSourceDialog::OnOK(wxCommandEvent&) {
  if (chosenGUID_.empty() && networkDriveRadio && networkDriveRadio->GetValue()) {
    Finish(wxID_OK);
    return;
  }
  const std::string guid = GetBackupGUID();
  if (guid.empty()) {
    Finish(wxID_OK);
    return;
  }
  // The first call passes true and the timer's repeats pass false for the same disk and vault.
  const int state = manager_->OpenBackupVaultForRestore(bucketID_, guid.c_str(), true);
  switch (FirstOpenStep(state)) {
    case VaultOpenStep::kReady:
      Finish(wxID_OK);
      return;
    case VaultOpenStep::kFailed:
      Failed();
      return;
    case VaultOpenStep::kWait:
      progressText->Show();
      gauge->Show();
      Fit();
      Layout();
      timer.Start(pollMilliseconds);
      // With OK disabled, a second click cannot start another opening while the timer polls;
      // Cancel stays usable.
      okButton->Disable();
      return;
  }
}

void RestoreSourceDialog::OnTimer(wxTimerEvent&) {
  const int state = manager_->OpenBackupVaultForRestore(bucketID_, chosenGUID_.c_str(), false);
  const VaultOpenStep step = PollOpenStep(state);
  if (step == VaultOpenStep::kWait) {
    // A waiting state is between 0 and 99, so it fits the gauge's range of 100 as it is.
    gauge->SetValue(state);
    return;
  }
  // The timer has to stop before Failed, because the message box runs its own event loop and
  // further ticks would enter this handler again while it is open.
  timer.Stop();
  if (step == VaultOpenStep::kFailed)
    Failed();
  else
    Finish(wxID_OK);
}
