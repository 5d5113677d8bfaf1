/*
 * Builds the panels for two things this computer does not use yet: a disk of the account and
 * another computer's vault. Each panel stacks a box that takes the item into use and a box that
 * deletes it after a typed confirmation. The rules are not here: a click makes a short-lived
 * DiskActions or VaultActions from host_ and the selected item, and that object asks, calls the
 * service and reports. Neither panel stores settings, so their data transfer only fills the
 * header.
 */
#include "monitor/configure/DisconnectedPanels.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BucketConfig.h"
#include "monitor/configure/DiskActions.h"

namespace {

// The confirmation row of a delete box: label, field and button.
void AddConfirmRow(wxWindow* owner, wxSizer* box, const char* buttonText, wxTextCtrl** field, wxButton** button) {
  box->AddSpacer(owner->FromDIP(20));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // The label is created directly before the field, so that its mnemonic leads to the field where
  // the platform supports this.
  row->Add(new wxStaticText(owner, wxID_ANY, "Con&firmation:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
           owner->FromDIP(5));
  *field = new wxTextCtrl(owner, wxID_ANY, "", wxDefaultPosition, owner->FromDIP(wxSize(120, -1)));
  row->Add(*field, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, owner->FromDIP(10));
  *button = new wxButton(owner, wxID_ANY, buttonText);
  row->Add(*button, 0, wxALIGN_CENTER_VERTICAL);
  box->Add(row, 0, wxALL, owner->FromDIP(5));
}

void SetHeader(SettingsPanel& panel, const std::string& title, const std::string& description) {
  // Disk and computer names may hold characters outside ASCII, so both texts are decoded as UTF-8.
  panel.ShowHeader(wxString::FromUTF8(title), wxString::FromUTF8(description));
}

}  // namespace

DisconnectedBucketPanel::DisconnectedBucketPanel(const ConfigurePanelContext& context)
    : SettingsPanel(context), host_(Dialog()) {
  // Called from this constructor because a virtual call made while the base class is being
  // constructed would not reach this override.
  CreateControls();
}

void DisconnectedBucketPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxWindow* owner = nullptr;
  // AddActionBox sets owner to the new static box, which has to be the parent of the controls put
  // into the returned sizer.
  wxSizer* box = AddActionBox(this, CurrentSizer(), "Connect Online Disk", wxART_GO_FORWARD,
                              "This online disk is not connected.  You can configure it as a network drive or backup "
                              "files to it by connecting it.",
                              &owner);
  connectButton = new wxButton(owner, wxID_ANY, "Co&nnect Online Disk");
  box->Add(connectButton, 0, wxALL, FromDIP(5));
  // This overwrites box and owner, so the controls of the first box must be finished above.
  box = AddActionBox(this, CurrentSizer(), "Delete Online Disk", wxART_DELETE,
                     "You can delete this online disk and remove all of the files it contains. Note that this may take "
                     "some time for large disks. Once deleted you cannot recover the disk or its contents. To confirm "
                     "that you want to delete this disk, type the word CONFIRM in the box below.",
                     &owner);
  // Fills confirmText and deleteButton, so it has to run before the handlers are bound below.
  AddConfirmRow(owner, box, "&Delete this online disk and files", &confirmText, &deleteButton);
  connectButton->Bind(wxEVT_BUTTON, &DisconnectedBucketPanel::OnConnect, this);
  deleteButton->Bind(wxEVT_BUTTON, &DisconnectedBucketPanel::OnDelete, this);
}

bool DisconnectedBucketPanel::TransferDataToWindow() {
  SetHeader(*this, std::string(Bucket()->GetDisplayName().c_str()) + " Online Disk (Disconnected)",
            FormatBucketDescription(*Bucket()).c_str());
  return true;
}

// The actions object refers to the panel's disk and does not copy it, so a password typed while
// connecting is stored in that disk.
void DisconnectedBucketPanel::OnConnect(wxCommandEvent&) { DiskActions(host_, *Bucket()).OnConnect(); }

void DisconnectedBucketPanel::OnDelete(wxCommandEvent&) {
  // The text is passed on untrimmed: "confirm" or "CONFIRM " with a trailing blank is refused.
  DiskActions(host_, *Bucket()).OnDeleteDisconnected(confirmText->GetValue().utf8_string());
}

DisconnectedVaultPanel::DisconnectedVaultPanel(const ConfigurePanelContext& context)
    : SettingsPanel(context), host_(Dialog()) {
  CreateControls();
}

void DisconnectedVaultPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxWindow* owner = nullptr;
  wxSizer* box = AddActionBox(
      this, CurrentSizer(), "Backup To This Backup Vault", wxART_REDO,
      "This Backup Vault is currently assigned to a different computer. If you have changed or upgraded computers and "
      "want the current computer to backup to your existing backup vault, you can take it over now. This will remove "
      "the need to re-upload any files that are already stored in the Backup Vault.",
      &owner);
  takeOverButton = new wxButton(owner, wxID_ANY, "&Take Over Backup Vault");
  box->Add(takeOverButton, 0, wxALL, FromDIP(5));
  // As in the disk panel, owner now changes to the second box; the take-over button already has
  // its parent.
  box = AddActionBox(this, CurrentSizer(), "Delete Backup Vault", wxART_DELETE,
                     "You can delete this Backup Vault and remove all of the backups it contains. Once deleted you "
                     "cannot recover the Backup Vault or its contents. To confirm that you want to delete this Backup "
                     "Vault, type the word CONFIRM in the box below.",
                     &owner);
  AddConfirmRow(owner, box, "&Delete this Backup Vault", &confirmText, &deleteButton);
  takeOverButton->Bind(wxEVT_BUTTON, &DisconnectedVaultPanel::OnTakeOver, this);
  deleteButton->Bind(wxEVT_BUTTON, &DisconnectedVaultPanel::OnDelete, this);
}

bool DisconnectedVaultPanel::TransferDataToWindow() {
  VaultActions actions(host_, *Bucket(), Vault());
  SetHeader(*this, actions.Title(), actions.Description());
  return true;
}

// VaultActions takes the vault by value but the disk by reference, because the take-over writes
// into the disk's settings.
void DisconnectedVaultPanel::OnTakeOver(wxCommandEvent&) { VaultActions(host_, *Bucket(), Vault()).OnTakeOver(); }

void DisconnectedVaultPanel::OnDelete(wxCommandEvent&) {
  VaultActions(host_, *Bucket(), Vault()).OnDelete(confirmText->GetValue().utf8_string());
}
