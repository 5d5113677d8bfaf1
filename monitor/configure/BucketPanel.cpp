/*
 * Builds the page of a connected online disk and turns its three buttons into upgrade, disconnect
 * and delete. The controls are made once in the constructor; TransferDataToWindow then fills the
 * header and decides whether the upgrade box shows for the current bucket. The handlers hold no
 * logic of their own beyond collecting input: each makes a short-lived DiskActions from the
 * dialog's host and the bucket, and calls one method on it.
 */
#include "monitor/configure/BucketPanel.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "monitor/configure/BucketUpgradeDialog.h"
#include "monitor/configure/DiskActions.h"

BucketPanel::BucketPanel(const ConfigurePanelContext& context) : SettingsPanel(context), host_(Dialog()) {
  // The call sits in this constructor because a virtual call made from the base constructor would
  // not reach this class's CreateControls.
  CreateControls();
}

void BucketPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  wxSizer* box = AddActionBox(
      this, body, "Upgrade Online Disk", wxART_GO_UP,
      "This online disk uses an older format. Kestrel Disk Server Edition 2.0 and later supports a newer format with "
      "additional features. You can upgrade this disk to the Kestrel Disk Server Edition 2.0 format to enable these "
      "features. Note: This may take several hours to complete for a large online disk.",
      &upgradeBox);
  upgradeButton = new wxButton(upgradeBox, wxID_ANY, "&Upgrade to Kestrel Disk 2.0 Online Disk");
  box->Add(upgradeButton, 0, wxALL, FromDIP(5));
  upgradeSizer_ = box;

  // Each later AddActionBox call overwrites owner with its own box, so a box's controls must be
  // created before the next call.
  wxWindow* owner = nullptr;
  box = AddActionBox(this, body, "Disconnect Online Disk", wxART_CLOSE,
                     "If you no longer need to access this online disk on this computer you can disconnect it. Any "
                     "disk settings and backup job configurations will be lost.  Your remote data will not be "
                     "affected.",
                     &owner);
  disconnectButton = new wxButton(owner, wxID_ANY, "D&isconnect Online Disk");
  box->Add(disconnectButton, 0, wxALL, FromDIP(5));

  box = AddActionBox(this, body, "Delete Online Disk", wxART_DELETE,
                     "You can delete this online disk and remove all of the files it contains. Note that this may take "
                     "some time for large disks. Once deleted you cannot recover the disk or its contents. To confirm "
                     "that you want to delete this disk, type the word CONFIRM in the box below.",
                     &owner);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(owner, wxID_ANY, "Con&firmation:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
  confirmText = new wxTextCtrl(owner, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(150, -1)));
  row->Add(confirmText, 0, wxALIGN_CENTER_VERTICAL);
  box->Add(row, 0, wxALL, FromDIP(5));
  deleteButton = new wxButton(owner, wxID_ANY, "&Delete this online disk and files");
  box->Add(deleteButton, 0, wxALL, FromDIP(5));

  upgradeButton->Bind(wxEVT_BUTTON, &BucketPanel::OnUpgrade, this);
  disconnectButton->Bind(wxEVT_BUTTON, &BucketPanel::OnDisconnect, this);
  deleteButton->Bind(wxEVT_BUTTON, &BucketPanel::OnDelete, this);
}

bool BucketPanel::TransferDataToWindow() {
  BucketConfig& bucket = *Bucket();
  // The last argument makes Show search nested sizers too; hiding the sizer also gives up the
  // space it took in the layout.
  GetSizer()->Show(upgradeSizer_, ShowsUpgradeBox(bucket), true);
  ShowHeader(wxString::FromUTF8(bucket.GetDisplayName().c_str()) + " Online Disk",
             wxString::FromUTF8(FormatBucketDescription(bucket).c_str()));
  return true;
}

void BucketPanel::OnUpgrade(wxCommandEvent&) {
  BucketUpgradeDialog upgrade(this, Bucket()->GetDisplayName().c_str(), Config().useSSL.value);
  // Choice() is valid only after OK, so any other result ends here with the disk untouched.
  if (upgrade.ShowModal() != wxID_OK) return;
  DiskActions(host_, *Bucket()).StartUpgrade(upgrade.Choice());
}

void BucketPanel::OnDisconnect(wxCommandEvent&) { DiskActions(host_, *Bucket()).OnDisconnect(); }

void BucketPanel::OnDelete(wxCommandEvent&) {
  // The typed confirmation is passed on as UTF-8; the panel does not compare it with the word
  // itself.
  DiskActions(host_, *Bucket()).OnDelete(confirmText->GetValue().utf8_string());
}
