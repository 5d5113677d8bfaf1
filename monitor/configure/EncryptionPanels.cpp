/*
 * Builds the encryption page for one disk and carries its input either into the working copy or on
 * to the service. Each constructor calls CreateControls, so the control pointers are set before an
 * event or transfer arrives. The 1.0 panel starts with its settings hidden, OnVerify reveals them,
 * and the two transfer methods move keys between the fields and the BucketConfig. The 2.0 handlers
 * read their fields at the moment of the click and pass them to an EncryptionActions made for that
 * single call, which works through the panel's own host_.
 */
#include "monitor/configure/EncryptionPanels.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BucketConfig.h"
#include "monitor/configure/EncryptionRules.h"
#include "monitor/configure/WelcomePanel.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/ui/GroupBox.h"

namespace {

constexpr char kLegacyLinkText[] = "Manage decryption keys for upgraded Kestrel Disk Server Edition 1.0 online disks";

wxStaticText* Wrapped(wxWindow* parent, const char* text, int width) {
  auto* label = new wxStaticText(parent, wxID_ANY, wxString::FromUTF8(text));
  // Wrap puts line breaks into the label once, at this pixel width; the text does not flow again
  // when the panel is resized.
  label->Wrap(width);
  return label;
}

// The 1.0 panel's texts go through the locale's conversion, as the settings hold them.
std::string FromField(const wxTextCtrl* field) { return std::string(field->GetValue().mb_str()); }
// The inverse of FromField, since mb_str() also converts with wxConvLibc by default. Changing one
// side alone would alter keys with non-ASCII characters on a plain load and save.
wxString ToField(const CStr& text) { return wxString(text.c_str(), wxConvLibc); }

// The legacy-keys link: no address of its own, it only raises its event. Two sizes
// smaller, so that the long line fits the configure dialog's panel area.
wxHyperlinkCtrl* LegacyLink(wxWindow* parent) {
  // wxHyperlinkCtrl tries to open its address itself when no handler takes the event. A caller
  // must therefore bind wxEVT_HYPERLINK and not call Skip, as both 2.0 panels do.
  auto* link =
      new wxHyperlinkCtrl(parent, wxID_ANY, kLegacyLinkText, "", wxDefaultPosition, wxDefaultSize, wxHL_ALIGN_LEFT);
  wxFont font = link->GetFont();
  font.SetPointSize(font.GetPointSize() - 2);
  link->SetFont(font);
  // Measured after the font change, because the size chosen at creation fits the larger font.
  link->SetSize(link->GetBestSize());
  return link;
}

}  // namespace

// The class is chosen once, from the disk's state at this moment. A panel never turns into another
// kind, so a changed state needs a new call. context.bucket must not be null.
KDMConfigurePanel* CreateEncryptionPanel(const ConfigurePanelContext& context) {
  switch (EncryptionPanelFor(*context.bucket)) {
    case EncryptionPanelType::kCompat:
      return new EncryptionCompatPanel(context);
    case EncryptionPanelType::kKD10:
      return new EncryptionKD10Panel(context);
    case EncryptionPanelType::kKD20:
      return new EncryptionKD20Panel(context);
    // Leaves the switch for the final return, which also gives a panel for a value outside the
    // enumerators. With no default label, compilers can warn when an enumerator is added without a
    // case.
    case EncryptionPanelType::kKD20Disabled:
      break;
  }
  return new EncryptionKD20DisabledPanel(context);
}

EncryptionCompatPanel::EncryptionCompatPanel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  // This class has no CreateControls of its own, so the inherited one runs and the page gets no
  // encryption controls.
  CreateControls();
}

std::string EncryptionCompatPanel::GetDescription() const {
  return "Encryption is not available on Compatibility mode online disks. Please create a new disk to enable "
         "encryption.";
}

EncryptionKD10Panel::EncryptionKD10Panel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  // During construction a virtual call reaches no further than the class being constructed. The
  // base constructor could not run this override, so each panel makes the call itself.
  CreateControls();
}

std::string EncryptionKD10Panel::GetDescription() const {
  return "Kestrel Disk Server Edition encrypts all network traffic to Amazon.com automatically. In addition, you can "
         "choose to store your files encrypted on the Amazon.com servers. Your data is encrypted before being "
         "uploaded and can only be decrypted using your personal encryption key.";
}

void EncryptionKD10Panel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();

  // The verify and settings parts are separate sizers inside body, so that OnVerify can swap them
  // by hiding one and showing the other.
  verifySection_ = new wxBoxSizer(wxVERTICAL);
  verifySection_->Add(Wrapped(this,
                              "&For security purposes, re-enter your Secret Access Key to view or edit encryption "
                              "settings:",
                              440),
                      0, wxBOTTOM, FromDIP(5));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  secretKeyText = new wxTextCtrl(this, wxID_ANY, "");
  row->Add(secretKeyText, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
  verifyButton = new wxButton(this, wxID_ANY, "&Verify");
  row->Add(verifyButton, 0, wxALIGN_CENTER_VERTICAL);
  verifySection_->Add(row, 0, wxEXPAND | wxBOTTOM, FromDIP(5));
  verifySection_->Add(
      new wxHyperlinkCtrl(this, wxID_ANY, "Retrieve your Secret Access Key from the Amazon site", WelcomeLinkURL("2")));
  body->Add(verifySection_, 0, wxEXPAND);

  settingsSection_ = new wxBoxSizer(wxVERTICAL);
  // wxRB_GROUP starts a new group and the next radio button joins it, which makes the two exclude
  // each other. Keep encryptButton directly after this one.
  plainButton = new wxRadioButton(this, wxID_ANY, "Do not encrypt &my files before uploading", wxDefaultPosition,
                                  wxDefaultSize, wxRB_GROUP);
  settingsSection_->Add(plainButton, 0, wxBOTTOM, FromDIP(5));
  encryptButton = new wxRadioButton(this, wxID_ANY, "&Encrypt my files using a personal key");
  settingsSection_->Add(encryptButton, 0, wxBOTTOM, FromDIP(5));
  // The label and key field share a panel of their own, so one Enable call greys out both.
  keyPanel = new wxPanel(this, wxID_ANY);
  auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
  keyRow->Add(new wxStaticText(keyPanel, wxID_ANY, "Personal Encryption Key:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
              5);
  keyText = new wxTextCtrl(keyPanel, wxID_ANY, "");
  keyRow->Add(keyText, 1);
  keyPanel->SetSizer(keyRow);
  settingsSection_->Add(keyPanel, 0, wxEXPAND | wxLEFT | wxBOTTOM, FromDIP(20));
  auto* previous = new GroupBoxSizer(wxVERTICAL, this, "Previous Encryption Keys");
  // Controls inside the group are created with its static box as parent, not with this panel.
  wxWindow* box = previous->GetStaticBox();
  previous->Add(Wrapped(box,
                        "If &you ever change your encryption key, you need to keep a list of the previous keys you "
                        "have used so that files encrypted using those keys can still be accessed. Add any previous "
                        "encryption keys to the list below, one per line.",
                        400),
                0, wxALL, FromDIP(5));
  // Without wrapping, a long key stays on one visual line, so what the user sees matches the
  // one-key-per-line rule.
  previousKeysText = new wxTextCtrl(box, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(-1, 100)),
                                    wxTE_MULTILINE | wxHSCROLL | wxTE_DONTWRAP);
  previous->Add(previousKeysText, 1, wxEXPAND | wxALL, FromDIP(5));
  previous->Add(new wxHyperlinkCtrl(box, wxID_ANY,
                                    "Important note for users of Kestrel Disk Server Edition prior to November 2007",
                                    WelcomeLinkURL("awsencryptionkeynotice")),
                0, wxALL, FromDIP(5));
  settingsSection_->Add(previous, 1, wxEXPAND);
  body->Add(settingsSection_, 1, wxEXPAND);
  // The last argument makes Show recursive, which is needed because the section holds nested
  // sizers. The hidden fields still exist and take part in both transfers.
  body->Show(settingsSection_, false, true);

  verifyButton->Bind(wxEVT_BUTTON, &EncryptionKD10Panel::OnVerify, this);
  plainButton->Bind(wxEVT_RADIOBUTTON, &EncryptionKD10Panel::OnEncryptionChoice, this);
  encryptButton->Bind(wxEVT_RADIOBUTTON, &EncryptionKD10Panel::OnEncryptionChoice, this);
}

// A wrong key leaves the sections and the typed text as they are, so the user can correct it and
// try again. Success is one-way: nothing in this class sets verified_ back to false, and only a
// new panel starts locked again.
void EncryptionKD10Panel::OnVerify(wxCommandEvent&) {
  if (!VerifySecretKeyEntry(*Bucket(), secretKeyText->GetValue().utf8_string())) {
    wxMessageBox("The key you entered was not correct", "Failed to verify secret key", wxOK | wxICON_ERROR);
    return;
  }
  verified_ = true;
  CurrentSizer()->Show(verifySection_, false, true);
  CurrentSizer()->Show(settingsSection_, true, true);
  // Show only changes visibility; the layout pass gives the revealed section its place and size.
  Layout();
}

// Serves both radio buttons, so it reads the state of encryptButton instead of asking which button
// sent the event.
void EncryptionKD10Panel::OnEncryptionChoice(wxCommandEvent&) { keyPanel->Enable(encryptButton->GetValue()); }

bool EncryptionKD10Panel::TransferDataToWindow() {
  const BucketConfig& b = *Bucket();
  // No separate flag exists: an empty key shows as the "do not encrypt" choice, any other as the
  // personal key choice.
  const bool encrypted = !b.encryptionKey.value.IsEmpty();
  (encrypted ? encryptButton : plainButton)->SetValue(true);
  // ChangeValue, unlike SetValue, sends no text event, so loading does not look like typing.
  keyText->ChangeValue(ToField(b.encryptionKey.value));
  previousKeysText->ChangeValue(ToField(CStr(JoinKeyLines(b.decryptionKeys.value).c_str())));
  // Setting a radio button from code raises no event, so OnEncryptionChoice does not run and the
  // key row must be enabled here.
  keyPanel->Enable(encrypted);
  return true;
}

// Writes the fields whether or not the secret key was verified. That keeps the stored keys only
// because TransferDataToWindow has filled the hidden fields first; saving without that load would
// replace the keys with empty ones.
bool EncryptionKD10Panel::TransferDataFromWindow() {
  BucketConfig& b = *Bucket();
  // The temporary string from FromField lives until the end of this full statement, so the pointer
  // is valid while Set runs. Moving c_str() into a variable of its own would leave it dangling.
  b.encryptionKey.Set(encryptButton->GetValue() ? FromField(keyText).c_str() : "");
  KestrelStringArray keys;
  // Previous keys are stored under either radio choice, because files encrypted with them may
  // still be on the disk after encryption is turned off.
  SplitKeyLines(FromField(previousKeysText), keys);
  b.decryptionKeys.Set(keys);
  return true;
}

EncryptionKD20Panel::EncryptionKD20Panel(const ConfigurePanelContext& context)
    : SettingsPanel(context), host_(Dialog()) {
  CreateControls();
}

std::string EncryptionKD20Panel::GetDescription() const {
  return "Encryption is currently enabled on this online disk. You can disable encryption or change your password.";
}

void EncryptionKD20Panel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Change Online Disk Password");
  wxWindow* owner = box->GetStaticBox();
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(5, 5)));
  grid->AddGrowableCol(1);
  // The two arrays run in parallel: entry i pairs a member pointer with its label, and the loop
  // stores the new control through that pointer. The order also sets the rows and the tab order.
  wxTextCtrl** fields[] = {&oldText, &newText, &confirmText};
  const char* labels[] = {"Old Online &Disk Password:", "&New Online Disk Password:", "Confirm Pass&word:"};
  for (int i = 0; i < 3; i++) {
    grid->Add(new wxStaticText(owner, wxID_ANY, labels[i]), 0, wxALIGN_CENTER_VERTICAL);
    *fields[i] = new wxTextCtrl(owner, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(220, -1)), wxTE_PASSWORD);
    grid->Add(*fields[i], 1, wxEXPAND);
    (*fields[i])->Bind(wxEVT_TEXT, &EncryptionKD20Panel::OnPasswordText, this);
  }
  box->Add(grid, 0, wxEXPAND | wxALL, FromDIP(5));
  changeButton = new wxButton(owner, wxID_ANY, "Change &Password");
  // Disabled at first because all three fields are empty; afterwards OnPasswordText alone decides.
  changeButton->Enable(false);
  box->Add(changeButton, 0, wxALL, FromDIP(5));
  body->Add(box, 0, wxEXPAND | wxBOTTOM, FromDIP(10));

  auto* disable = new GroupBoxSizer(wxVERTICAL, this, "Disable Encryption");
  // From here on owner is the second group's box; controls made below belong to it.
  owner = disable->GetStaticBox();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(owner, wxID_ANY, wxArtProvider::GetBitmap(wxART_WARNING, wxART_OTHER, wxSize(32, 32))), 0,
           wxRIGHT, FromDIP(10));
  row->Add(Wrapped(owner,
                   "If you disable encryption, any new files you upload will not be stored encrypted. Any existing "
                   "encrypted files will still be encrypted, however the encryption key will be stored with the files "
                   "so that they can be accessed without your online disk password.",
                   440),
           1);
  disable->Add(row, 0, wxALL, FromDIP(5));
  disableButton = new wxButton(owner, wxID_ANY, "D&isable Encryption");
  disable->Add(disableButton, 0, wxALL, FromDIP(5));
  body->Add(disable, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  legacyLink = LegacyLink(this);
  body->Add(legacyLink);

  changeButton->Bind(wxEVT_BUTTON, &EncryptionKD20Panel::OnChangePassword, this);
  disableButton->Bind(wxEVT_BUTTON, &EncryptionKD20Panel::OnDisableEncryption, this);
  legacyLink->Bind(wxEVT_HYPERLINK, &EncryptionKD20Panel::OnManageLegacyKeys, this);
}

// Runs on a change in any of the three fields and judges them together, so the order of filling
// does not matter and a later edit can disable the button again.
void EncryptionKD20Panel::OnPasswordText(wxCommandEvent&) {
  changeButton->Enable(CanChangePassword(oldText->GetValue().utf8_string(), newText->GetValue().utf8_string(),
                                         confirmText->GetValue().utf8_string()));
}

// The confirmation is passed on too, not just the new password, so the action sees the same three
// values that enabled the button.
void EncryptionKD20Panel::OnChangePassword(wxCommandEvent&) {
  EncryptionActions(host_, *Bucket())
      .ChangePassword(oldText->GetValue().utf8_string(), newText->GetValue().utf8_string(),
                      confirmText->GetValue().utf8_string());
}

// Success leads to a reload that brings the EncryptionKD20DisabledPanel, so no control of this
// panel is touched after the call.
void EncryptionKD20Panel::OnDisableEncryption(wxCommandEvent&) {
  EncryptionActions(host_, *Bucket()).DisableEncryption();
}

// Reachable from both 2.0 panels, since old keys can matter whether or not the disk is encrypted
// now.
void EncryptionKD20Panel::OnManageLegacyKeys(wxHyperlinkEvent&) {
  EncryptionActions(host_, *Bucket()).ManageLegacyKeys();
}

EncryptionKD20DisabledPanel::EncryptionKD20DisabledPanel(const ConfigurePanelContext& context)
    : SettingsPanel(context), host_(Dialog()) {
  CreateControls();
}

std::string EncryptionKD20DisabledPanel::GetDescription() const {
  return "Kestrel Disk Server Edition encrypts all network traffic automatically. In addition, you can choose to "
         "store your files encrypted. Your data is encrypted before being uploaded and can only be decrypted using "
         "your personal online disk password.";
}

void EncryptionKD20DisabledPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Enable Encryption");
  wxWindow* owner = box->GetStaticBox();
  box->Add(Wrapped(owner,
                   "Encryption is currently disabled on this online disk. You can enable encryption and choose a "
                   "password below, however any files you have already uploaded will not be encrypted unless you "
                   "upload them again.",
                   440),
           0, wxALL, FromDIP(5));
  passwordPanel = new BucketPasswordPanel(owner, wxID_ANY);
  box->Add(passwordPanel, 0, wxALL, FromDIP(5));
  // Unlike the change button, this one stays enabled while the user types; whether the passwords
  // match is settled on the click.
  enableButton = new wxButton(owner, wxID_ANY, "En&able Encryption");
  box->Add(enableButton, 0, wxALL, FromDIP(5));
  body->Add(box, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  auto* note = new wxStaticText(this, wxID_ANY,
                                "Keep a copy of your online disk password in a safe location. If you forget or lose "
                                "your password you will not be able to access your files.");
  wxFont bold = note->GetFont();
  // The bold font is set before Wrap, which measures with the current font; bold text is wider and
  // would otherwise overrun the 440 units.
  bold.SetWeight(wxFONTWEIGHT_BOLD);
  note->SetFont(bold);
  note->Wrap(FromDIP(440));
  body->Add(note, 0, wxBOTTOM, FromDIP(10));
  legacyLink = LegacyLink(this);
  body->Add(legacyLink);

  enableButton->Bind(wxEVT_BUTTON, &EncryptionKD20DisabledPanel::OnEnableEncryption, this);
  legacyLink->Bind(wxEVT_HYPERLINK, &EncryptionKD20DisabledPanel::OnManageLegacyKeys, this);
}

void EncryptionKD20DisabledPanel::OnEnableEncryption(wxCommandEvent&) {
  CStr password;
  // Kept as its own statement: GetPassword fills password, and C++ does not fix the order in which
  // arguments are evaluated. Inside the call below, c_str() could be read before the password is
  // there. A mismatch is handed on, not handled here.
  const bool match = passwordPanel->GetPassword(password);
  EncryptionActions(host_, *Bucket()).EnableEncryption(password.c_str(), match);
}

void EncryptionKD20DisabledPanel::OnManageLegacyKeys(wxHyperlinkEvent&) {
  EncryptionActions(host_, *Bucket()).ManageLegacyKeys();
}
