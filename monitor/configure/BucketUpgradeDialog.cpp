/*
 * Asks for everything a disk upgrade needs and keeps it as an UpgradeChoice for the caller. The
 * constructor builds the controls and then binds the events, since the bindings use the ids of
 * finished radio buttons. While the dialog is open, the security level switches the password area
 * on and off. OK runs CheckAndStore, which reads the fields, has CheckUpgradeInput judge them and
 * stores the result only when they pass; the dialog ends with wxID_OK only then, and the caller
 * reads Choice() afterwards.
 */
#include "monitor/configure/BucketUpgradeDialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include <string>

#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/wizard/SetupPageParts.h"

namespace {

// Wrap width of the dialog's long texts. LevelRow takes off 80 because its text shares the line
// with other things: at 100% scaling a 32 pixel icon, a 10 pixel gap, the 25 pixel indent of the
// row and the 10 pixel margin at the frame make 77.
constexpr int kWrap = 460;

wxStaticBitmap* Icon(wxWindow* parent, const wxArtID& id) {
  return new wxStaticBitmap(parent, wxID_ANY, wxArtProvider::GetBitmap(id, wxART_MESSAGE_BOX, wxSize(32, 32)));
}

// A row of an icon and two lines of text.
wxSizer* LevelRow(wxWindow* parent, const wxArtID& icon, const char* first, const char* second) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(Icon(parent, icon), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(10));
  auto* texts = new wxBoxSizer(wxVERTICAL);
  texts->Add(CreateStaticText(parent, wxID_ANY, first, 0, 0, kWrap - 80));
  texts->Add(CreateStaticText(parent, wxID_ANY, second, 0, 0, kWrap - 80));
  row->Add(texts, 1);
  return row;
}

}  // namespace

// Must create the controls before binding. The OK handler does not skip its event, so wxDialog's
// own handling of wxID_OK does not run and the dialog closes through OnOK alone. Cancel has no
// handler here and keeps the wxDialog behaviour.
BucketUpgradeDialog::BucketUpgradeDialog(wxWindow* parent, const char* name, bool s3UsesHTTPS)
    : wxDialog(parent, wxID_ANY, "Upgrade Online Disk", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialogBox") {
  CreateControls(name, s3UsesHTTPS);
  Bind(wxEVT_BUTTON, &BucketUpgradeDialog::OnOK, this, wxID_OK);
  Bind(wxEVT_RADIOBUTTON, &BucketUpgradeDialog::OnSecurityLevelChanged, this, standardButton->GetId());
  Bind(wxEVT_RADIOBUTTON, &BucketUpgradeDialog::OnSecurityLevelChanged, this, highButton->GetId());
}

void BucketUpgradeDialog::CreateControls(const char* name, bool s3UsesHTTPS) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(CreateStaticText(
      this, wxID_ANY,
      "Kestrel Disk Server Edition can convert your Kestrel Disk 1.0 online disk to the new Kestrel Disk 2.0 format. "
      "This is not required. You can continue to use your existing disk as-is, however converting it will allow "
      "you to take advantage of new features such as instant folder renaming and instant file archiving.\n"
      "Conversion may take several minutes to several hours to complete depending on the amount of data in your "
      "disk. You can restart the conversion process later if it is interrupted.",
      0, 0, kWrap));
  body->AddSpacer(FromDIP(10));
  body->Add(CreateStaticText(this, wxID_ANY,
                             "Note: Your online disk will not be available while the conversion is in progress.", 0,
                             wxFONTWEIGHT_BOLD, kWrap));
  body->AddSpacer(FromDIP(10));

  auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
  nameRow->Add(new wxStaticText(this, wxID_ANY, "&New Online Disk Name:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
               FromDIP(5));
  // The name arrives as UTF-8 and is copied into the field, so the caller's pointer is needed only
  // during construction.
  nameText = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(name), wxDefaultPosition, wxDefaultSize, 0,
                            CreateBucketNameValidator());
  nameRow->Add(nameText, 1);
  body->Add(nameRow, 0, wxEXPAND);
  body->AddSpacer(FromDIP(10));

  auto* framed = new GroupBoxSizer(wxVERTICAL, this, "Online Disk Security");
  // The controls inside the frame take the static box as their parent, not the dialog, as
  // wxWidgets expects for the contents of a static box sizer.
  wxWindow* box = framed->GetStaticBox();
  // The box's rows keep off its right-hand frame line.
  auto* security = new wxBoxSizer(wxVERTICAL);
  framed->Add(security, 0, wxEXPAND | wxRIGHT, FromDIP(10));
  // wxRB_GROUP starts a new group. The High button is created without the flag and so joins it,
  // which makes the two exclude each other.
  standardButton = new wxRadioButton(box, wxID_ANY, "S&tandard", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  security->Add(standardButton, 0, wxALL, FromDIP(5));
  // The joined text is a temporary that lives until the end of this whole statement, long enough
  // for LevelRow to use its pointer. Only this sentence of the dialog depends on s3UsesHTTPS.
  security->Add(LevelRow(box, wxART_INFORMATION,
                         ("With standard security, your files and backups are stored unencrypted; they are " +
                          StorageTransportText(s3UsesHTTPS) + ".")
                             .c_str(),
                         "Once uploaded, your data is protected by your Amazon secret key."),
                0, wxLEFT | wxEXPAND, FromDIP(25));
  highButton = new wxRadioButton(box, wxID_ANY, "H&igh");
  security->Add(highButton, 0, wxALL, FromDIP(5));
  security->Add(LevelRow(box, wxART_WARNING,
                         "With high security, file contents and backups are encrypted on this computer with a "
                         "password known only to you.",
                         "If you forget or lose your password you will not be able to recover your stored files."),
                0, wxLEFT | wxEXPAND, FromDIP(25));
  // One panel holds the file name option and the password fields, because disabling a wxWidgets
  // parent disables its children; a single Enable call then covers them all.
  highPanel = new wxPanel(box, wxID_ANY);
  auto* high = new wxBoxSizer(wxVERTICAL);
  encryptNamesBox = new wxCheckBox(highPanel, wxID_ANY, "&Encrypt file names in addition to file contents");
  high->Add(encryptNamesBox, 0, wxBOTTOM, FromDIP(5));
  passwordPanel = new BucketPasswordPanel(highPanel, wxID_ANY);
  high->Add(passwordPanel, 0, wxEXPAND);
  highPanel->SetSizer(high);
  security->Add(highPanel, 0, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, FromDIP(25));
  body->Add(framed, 0, wxEXPAND);
  body->AddSpacer(FromDIP(10));

  deleteOldBox = new wxCheckBox(this, wxID_ANY, "&Delete the old online disk after the upgrade is complete");
  body->Add(deleteOldBox);
  body->Add(CreateStaticText(this, wxID_ANY,
                             "After the upgrade, your data will be stored in both the old and new online disks.\n"
                             "If you choose this option, the old disk will be deleted when the conversion is complete.",
                             0, 0, kWrap),
            0, wxLEFT | wxTOP, FromDIP(5));

  top->Add(body, 1, wxEXPAND | wxALL, FromDIP(15));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxRIGHT, FromDIP(10));
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok);
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(15));

  // SetValue sends no radio button event, so OnSecurityLevelChanged does not run here and the
  // panel has to be disabled by hand to match the Standard level.
  standardButton->SetValue(true);
  highPanel->Enable(false);
  // Fitting comes after the last control is added, and centring after fitting, because each works
  // from the size the step before it produced.
  SetSizerAndFit(top);
  Centre();
}

// Reads the High button instead of the event, so one handler serves both buttons. Disabling the
// panel keeps what was typed, and it is there again when the user returns to High.
void BucketUpgradeDialog::OnSecurityLevelChanged(wxCommandEvent&) { highPanel->Enable(highButton->GetValue()); }

void BucketUpgradeDialog::OnOK(wxCommandEvent&) {
  if (CheckAndStore()) EndModal(wxID_OK);
}

// Nothing is written to choice_ until the check has passed, so a failed attempt leaves the earlier
// choice as it was and the user can correct the fields and press OK again.
bool BucketUpgradeDialog::CheckAndStore() {
  const bool high = highButton->GetValue();
  CStr password;
  // The password is read at either level; the level goes into the check along with the match
  // result, so CheckUpgradeInput can take both into account.
  const bool match = passwordPanel->GetPassword(password);
  const std::string name = nameText->GetValue().utf8_string();
  const InputProblem problem = CheckUpgradeInput(name, high, password.c_str(), match);
  if (!problem.ok) {
    wxMessageBox(wxString::FromUTF8(problem.text), wxString::FromUTF8(problem.caption), wxOK | wxICON_ERROR);
    return false;
  }
  choice_.name = name;
  choice_.highSecurity = high;
  // A password typed before switching back to Standard is dropped here and does not reach the
  // upgrade.
  choice_.password = high ? password.c_str() : "";
  choice_.encryptFilenames = encryptNamesBox->GetValue();
  choice_.deleteOld = deleteOldBox->GetValue();
  return true;
}
