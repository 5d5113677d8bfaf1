/*
 * Builds dialogs that collect a password, login or key, and turns each outcome into a dialog
 * result. In the dialogs that own a check object, a click reads the field as UTF-8 and hands it to
 * that object; a refusal or a KDException shows a message and leaves the window open for another
 * try, and success ends it with wxID_OK. PasswordPromptDialog checks nothing itself and only hands
 * the typed text back through GetPassword. BadUserAccountDialog is built in two steps, so
 * CreateControls must run before it is shown. BucketPasswordPanel is embedded rather than run, and
 * VerifyAccountLogin needs no dialog object at all.
 */
#include "monitor/credentials/CredentialDialogs.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include "foundation/base/KDException.h"
#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/wxHyperLink.h"
#include "net/services/KDWebServices.h"

namespace {

// Turns null into an empty string first, because FromUTF8 needs a valid pointer. This is what lets
// a null message reach BadSecretKeyDialog or a null value reach SetPasswords.
wxString U(const char* text) { return wxString::FromUTF8(text ? text : ""); }
// Reads the control directly, so the result is what is on screen now, with no trimming and no need
// for a validator transfer.
CStr FieldText(const wxTextCtrl* field) { return CStr(field->GetValue().utf8_string().c_str()); }

// Returns the button's window id, not the style flag: callers compare with wxID_OK, while wxOK
// belongs only in the style argument. Both texts are taken as UTF-8.
int MessageBox(wxWindow* parent, const char* text, const char* title, long style) {
  wxMessageDialog box(parent, U(text), U(title), style);
  return box.ShowModal();
}

}  // namespace

// ---- PasswordPromptDialog

PasswordPromptDialog::PasswordPromptDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                           const wxSize& size, long style, const wxString& name, bool showClear)
    : CredentialDialog(parent, id, title, pos, size, style, name) {
  Centre();
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(
      CreateStaticText(this, wxID_ANY, "Please enter your Kestrel Disk Server Edition account password.", -1, -1, 400),
      0, wxLEFT | wxRIGHT | wxTOP, FromDIP(20));
  if (showClear)
    sizer->Add(CreateStaticText(this, wxID_ANY,
                                "If you do not remember your password, you will need to clear your settings and then "
                                "restart Kestrel Disk Server Edition before you can enter a new password.",
                                11, -1, 377),
               0, wxLEFT | wxRIGHT | wxTOP, FromDIP(20));
  // The validator ties the field to password_, but copies the text there only when
  // TransferDataFromWindow runs. wxTE_PROCESS_ENTER makes the Enter key arrive as
  // wxEVT_TEXT_ENTER, which OnEnter is bound to below; without it that handler would not fire.
  passwordText = new wxTextCtrl(this, kIdCredentialPassword, "", wxDefaultPosition, wxDefaultSize,
                                wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxTextValidator(wxFILTER_NONE, &password_), "text");
  sizer->Add(passwordText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(20));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  if (showClear) {
    row->Add(new wxButton(this, wxID_CLEAR, "C&lear..."), 0, wxRIGHT | wxTOP | wxBOTTOM, FromDIP(20));
    row->AddSpacer(FromDIP(12));
  }
  row->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxLEFT | wxTOP | wxBOTTOM, FromDIP(20));
  row->AddSpacer(FromDIP(12));
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  row->Add(ok, 0, wxRIGHT | wxTOP | wxBOTTOM, FromDIP(20));
  sizer->Add(row, 0, wxALIGN_RIGHT);
  SetSizer(sizer);
  Bind(wxEVT_TEXT_ENTER, &PasswordPromptDialog::OnEnter, this, kIdCredentialPassword);
  Bind(wxEVT_BUTTON, &PasswordPromptDialog::OnClear, this, wxID_CLEAR);
  // Shrinks or grows the window to what the controls need, which differs with showClear, so the
  // size passed to the constructor is not the final one.
  sizer->Fit(this);
}

// Returns the transferred copy, not the live field. It is current after OK or Enter, and empty
// after a confirmed clear; text typed before a cancel has not been copied here.
CStr PasswordPromptDialog::GetPassword() const { return CStr(password_.utf8_string().c_str()); }

// Finish skips the standard wxDialog handling of the OK button, which would run the validators.
// The transfer is therefore made by hand first; otherwise the dialog would report wxID_OK while
// password_ still lacked the typed text.
void PasswordPromptDialog::OnEnter(wxCommandEvent&) {
  TransferDataFromWindow();
  Finish(wxID_OK);
}

// Only reports the decision: no settings are touched here, and the caller has to act on
// wxID_CLEAR. Declining the warning returns to the prompt with the typed text intact.
void PasswordPromptDialog::OnClear(wxCommandEvent&) {
  const int answer = MessageBox(this,
                                "If you clear your settings, you will have to reconfigure Kestrel Disk Server Edition, "
                                "including your backup options. This operation can not be undone.",
                                "Clear Settings", wxOK | wxCANCEL | wxICON_EXCLAMATION);
  if (answer != wxID_OK) return;
  // Both copies are emptied, the bound string and the field, so that neither GetPassword nor a
  // later transfer brings back a password typed before the clear.
  password_.clear();
  passwordText->Clear();
  Finish(wxID_CLEAR);
}

// ---- BadBucketPasswordDialog

BadBucketPasswordDialog::BadBucketPasswordDialog(wxWindow* parent, KDManagerProxy& manager, int bucketID)
    : CredentialDialog(parent, wxID_ANY, "Incorrect online disk password", wxDefaultPosition,
                       wxWindow::FromDIP(wxSize(500, 200), parent), wxDEFAULT_DIALOG_STYLE, "dialog"),
      check_(manager, bucketID) {
  auto* outer = new wxBoxSizer(wxHORIZONTAL);
  outer->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(LoadEmbeddedImage(kImageErrorBase)), wxDefaultPosition,
                                wxDefaultSize, 0, "staticBitmap"));
  outer->AddSpacer(FromDIP(10));
  auto* column = new wxBoxSizer(wxVERTICAL);
  // check_ is a member and so is constructed before this body runs, which is why the disk's
  // display name is available for the text. If that construction throws, no control has been
  // created yet.
  const CStr text = CStr::Format(
      "The password currently configured for the online disk \"%s\" is incorrect.\nPlease enter the correct password "
      "below.",
      check_.DisplayName());
  column->Add(new wxStaticText(this, wxID_ANY, U(text.c_str())));
  column->AddSpacer(FromDIP(10));
  // Cells fill row by row, three to a row: label, field and Verify, then twice two empty cells and
  // a button. The zero-size spacers push Restart and Exit into the third column, under Verify;
  // adding or removing one cell shifts everything after it.
  auto* grid = new wxFlexGridSizer(3, FromDIP(wxSize(5, 5)));
  grid->Add(new wxStaticText(this, wxID_ANY, "Online Disk &Password: "), 0, wxALIGN_CENTER_VERTICAL);
  passwordText = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(200, -1)), wxTE_PASSWORD,
                                wxDefaultValidator, "text");
  grid->Add(passwordText, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxButton(this, kIdVerifyButton, "&Verify"), 0, wxALIGN_CENTER_VERTICAL);
  grid->AddSpacer(0);
  grid->AddSpacer(0);
  grid->Add(new wxButton(this, wxID_SETUP, "&Restart First Time Setup"), 0, wxEXPAND);
  grid->AddSpacer(0);
  grid->AddSpacer(0);
  grid->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxEXPAND);
  column->Add(grid);
  outer->Add(column, 1, wxEXPAND);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(outer, 1, wxEXPAND | wxALL, FromDIP(10));
  SetSizerAndFit(sizer);
  Centre();
  // Verify has its own id instead of wxID_OK, so the standard dialog handling does not close the
  // window before the password was checked. Exit needs no binding, since wxDialog already ends on
  // wxID_CANCEL.
  Bind(wxEVT_BUTTON, &BadBucketPasswordDialog::OnVerifyClick, this, kIdVerifyButton);
  // wxID_SETUP has no built-in closing behaviour in wxDialog, so without this binding the button
  // would do nothing.
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent&) { Finish(wxID_SETUP); }, wxID_SETUP);
}

// Two failures are kept apart: false from Verify means the password was wrong, while a KDException
// means the check itself could not be completed. Either way the return skips Finish, and the typed
// text stays in the field for correction.
void BadBucketPasswordDialog::OnVerifyClick(wxCommandEvent&) {
  try {
    if (!check_.Verify(FieldText(passwordText))) {
      MessageBox(this,
                 "Sorry, that password is incorrect.  Please try again.\n\nNote: If you have lost your password it "
                 "cannot be retrieved.",
                 "Password incorrect", wxOK | wxICON_ERROR | wxCENTRE);
      return;
    }
  } catch (const KDException& e) {
    ShowExceptionDialog(2, e, "Password check request failed", nullptr);
    return;
  }
  Finish(wxID_OK);
}

// ---- BadUserAccountDialog

BadUserAccountDialog::BadUserAccountDialog(wxWindow* parent, const char* message, KDManagerProxy& manager,
                                           UserAccountCheck::Login login)
    : CredentialDialog(parent, wxID_ANY, "Incorrect username/password", wxDefaultPosition,
                       wxWindow::FromDIP(wxSize(500, 250), parent), wxDEFAULT_DIALOG_STYLE, "dialog"),
      message_(message ? message : ""),
      check_(manager, std::move(login)) {}

// Must run once before the dialog is shown: until then emailText and passwordText are null, and
// TransferDataFromWindow dereferences both. The message was kept in message_ by the constructor
// for use here.
void BadUserAccountDialog::CreateControls() {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(this, wxID_ANY, U(message_.c_str()));
  text->Wrap(GetClientSize().GetWidth() - 40);
  sizer->Add(text, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(20));
  sizer->AddSpacer(FromDIP(15));
  // Twelve cells make four rows of three: address, password with Verify, sign-up link with Cancel,
  // and the reset link between two spacers. Only the middle column, index 1, takes extra width, so
  // the fields stretch and the labels do not.
  auto* grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, "&E-mail Address:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  emailText = new wxTextCtrl(this, kIdAccountEmail, "");
  grid->Add(emailText, 0, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "(required)"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxStaticText(this, wxID_ANY, "&Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  passwordText = new wxTextCtrl(this, kIdCredentialPassword, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  grid->Add(passwordText, 0, wxEXPAND);
  // Verify carries wxID_OK on purpose. The standard handling of that id calls Validate and then
  // TransferDataFromWindow, and closes the dialog only when both return true, so the override
  // below runs the check without an event binding.
  auto* verify = new wxButton(this, wxID_OK, "&Verify");
  verify->SetDefault();
  grid->Add(verify);
  grid->AddSpacer(FromDIP(1));
  grid->Add(new wxHyperLink(this, wxID_ANY, "Sign up for Kestrel Disk",
                            "https://www.kestreldisk.com/help.aspx?urlindex=buydesktop"));
  grid->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_RIGHT);
  grid->AddSpacer(FromDIP(1));
  grid->Add(new wxHyperLink(this, wxID_ANY, "Forgot password?",
                            "https://www.kestreldisk.com/help.aspx?urlindex=passwordreset"));
  grid->AddSpacer(FromDIP(1));
  sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(20));
  SetSizer(sizer);
  Centre();
}

// The account check sits in this override because its return value decides whether OK may close
// the dialog. False keeps the window open with the entries intact; true is returned only for
// kStored.
bool BadUserAccountDialog::TransferDataFromWindow() {
  UserAccountCheck::Result result;
  try {
    // Trimming serves this test alone: a field holding three spaces counts as missing, but a
    // password with a leading space goes to Verify with that space.
    if (TrimmedText(FieldText(emailText)).IsEmpty() || TrimmedText(FieldText(passwordText)).IsEmpty()) {
      MessageBox(this, "Please enter both your email address and password.", "Missing Information",
                 wxOK | wxICON_ERROR);
      return false;
    }
    // Lives inside the try block, so an exception destroys this application-modal window before
    // the catch block opens the error dialog.
    wxProgressDialog progress("Verifying Account", "Checking your account information...", 100, this,
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    // Verify gives no progress of its own, so the bar is put at half before the blocking call and
    // at 100, the maximum, after it, where wxPD_AUTO_HIDE removes the window.
    progress.Update(50);
    result = check_.Verify(FieldText(emailText), FieldText(passwordText));
    progress.Update(100);
  } catch (const KDException& e) {
    ShowExceptionDialog(2, e, "Unable to store your account settings.", nullptr);
    return false;
  }
  return result == UserAccountCheck::kStored;
}

// ---- PasswordChangedDialog

PasswordChangedDialog::PasswordChangedDialog(KDManagerProxy& manager)
    : CredentialDialog(nullptr, wxID_ANY, "Enter your new password", wxDefaultPosition,
                       wxWindow::FromDIP(wxSize(400, 200), nullptr), wxDEFAULT_DIALOG_STYLE, "dialog"),
      change_(manager) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* box = new GroupBoxSizer(wxVERTICAL, this, "");
  // Controls inside a group box take the static box as parent, not the dialog, as wxWidgets
  // recommends for wxStaticBoxSizer contents. Their command events still propagate up to the
  // dialog.
  auto* text = new wxStaticText(box->GetStaticBox(), wxID_ANY,
                                "&Your Kestrel Disk Server Edition password was recently changed.  Please enter your "
                                "new password to continue.");
  text->Wrap(GetSize().GetWidth() - 20);
  box->Add(text, 0, wxALL, FromDIP(5));
  passwordText = new wxTextCtrl(box->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                wxDefaultValidator, "text");
  box->Add(passwordText, 0, wxEXPAND | wxALL, FromDIP(5));
  sizer->Add(box, 1, wxEXPAND | wxALL, FromDIP(5));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  row->Add(ok, 0, wxALL, FromDIP(5));
  row->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALL, FromDIP(5));
  sizer->Add(row, 0, wxALIGN_RIGHT);
  SetSizerAndFit(sizer);
  Centre();
  // A handler added with Bind is tried before the class's own event table, and OnOK never calls
  // Skip. The standard OK handling therefore does not run, and the dialog closes only through
  // Finish.
  Bind(wxEVT_BUTTON, &PasswordChangedDialog::OnOK, this, wxID_OK);
}

// False from Store is answered with a request to enter the password, and an exception with the
// reason it could not be stored; both leave the dialog open.
void PasswordChangedDialog::OnOK(wxCommandEvent&) {
  try {
    if (!change_.Store(FieldText(passwordText))) {
      MessageBox(this, "Please enter your new password.", "Enter your new password", wxOK | wxICON_ERROR);
      return;
    }
  } catch (const KDException& e) {
    ShowExceptionDialog(2, e, "Unable to store your new password.", nullptr);
    return;
  }
  Finish(wxID_OK);
}

// ---- BadSecretKeyDialog

BadSecretKeyDialog::BadSecretKeyDialog(const char* message, KDManagerProxy& manager, int bucketID, wxWindow* parent)
    : CredentialDialog(parent, wxID_ANY, "Secret Key Error", wxDefaultPosition,
                       wxWindow::FromDIP(wxSize(500, 250), parent), wxDEFAULT_DIALOG_STYLE, "dialog"),
      check_(manager, bucketID) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(this, wxID_ANY, U(message));
  text->Wrap(FromDIP(480));
  sizer->Add(text, 0, wxEXPAND | wxALL, FromDIP(10));
  auto* grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, "&Secret key:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  // Created with style 0, so unlike the password fields the key is readable while it is typed.
  secretKeyText =
      new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(260, -1)), 0, wxDefaultValidator, "text");
  grid->Add(secretKeyText, 0, wxEXPAND);
  // Being the default button, Verify also answers the Enter key, yet its own id keeps wxDialog
  // from closing on it; OnVerifyClick decides that.
  auto* verify = new wxButton(this, kIdVerifyButton, "&Verify");
  verify->SetDefault();
  grid->Add(verify);
  grid->AddSpacer(0);
  grid->AddSpacer(0);
  grid->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_RIGHT);
  sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  sizer->Add(new wxButton(this, wxID_SETUP, "&Restart First Time Setup"), 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
  SetSizerAndFit(sizer);
  Centre();
  Bind(wxEVT_BUTTON, &BadSecretKeyDialog::OnVerifyClick, this, kIdVerifyButton);
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent&) { Finish(wxID_SETUP); }, wxID_SETUP);
}

// Reads the field afresh on each click, so a corrected key can be tried again at once. Finish is
// reached only when Verify returned true without throwing.
void BadSecretKeyDialog::OnVerifyClick(wxCommandEvent&) {
  try {
    if (!check_.Verify(FieldText(secretKeyText))) {
      MessageBox(this, "Unable to verify your secret key.", "Secret Key Error", wxOK | wxICON_ERROR);
      return;
    }
  } catch (const KDException& e) {
    ShowExceptionDialog(2, e, "Unable to verify your secret key.", nullptr);
    return;
  }
  Finish(wxID_OK);
}

// ---- BucketPasswordPanel

BucketPasswordPanel::BucketPasswordPanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  showBox = new wxCheckBox(this, kIdShowPassword, "&Show the password while I type it (helps to avoid mistakes)",
                           wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check");
  sizer->Add(showBox);
  sizer->AddSpacer(FromDIP(10));
  // Two complete pairs are built, one plain and one masked, and the index has the same meaning as
  // active_: 0 plain, 1 masked. Changing the order here would invert Showing and the style the
  // user starts with.
  for (int i = 0; i < 2; i++) {
    const long style = i == 0 ? 0 : wxTE_PASSWORD;
    grids_[i] = new wxFlexGridSizer(2, FromDIP(wxSize(5, 5)));
    grids_[i]->AddGrowableCol(1);
    grids_[i]->Add(new wxStaticText(this, wxID_ANY, "Online Disk &Password:"), 0, wxALIGN_CENTER_VERTICAL);
    passwords_[i] = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, style);
    grids_[i]->Add(passwords_[i], 0, wxEXPAND);
    grids_[i]->Add(new wxStaticText(this, wxID_ANY, "Confirm Pass&word:"), 0, wxALIGN_CENTER_VERTICAL);
    confirmations_[i] = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, style);
    grids_[i]->Add(confirmations_[i], 0, wxEXPAND);
    sizer->Add(grids_[i], 0, wxEXPAND);
  }
  // Masked until the user asks to see the password.
  showBox->SetValue(false);
  // Has to agree with active_ starting at 1. A sizer can hide only an item it already holds, so
  // this follows the loop; the hidden grid then takes up no room.
  sizer->Show(grids_[0], false);
  SetSizer(sizer);
  Bind(wxEVT_CHECKBOX, &BucketPasswordPanel::OnShowToggled, this, kIdShowPassword);
}

// The password is filled in even when the result is false, so callers must test the result before
// using it. Two empty fields match, giving true with an empty password; an emptiness check is left
// to the caller.
bool BucketPasswordPanel::GetPassword(CStr& password) const {
  password = FieldText(passwords_[active_]);
  return passwords_[active_]->GetValue() == confirmations_[active_]->GetValue();
}

// Writes only the visible pair; the hidden one catches up at the next toggle. ChangeValue, unlike
// SetValue, sends no text event, so filling the fields does not look like typing.
void BucketPasswordPanel::SetPasswords(const char* password, const char* confirmation) {
  passwords_[active_]->ChangeValue(U(password));
  confirmations_[active_]->ChangeValue(U(confirmation));
}

// Flips active_ without reading the check box: from 1 the other index is 1 - 1 = 0, and from 0 it
// is 1. Setting showBox from code sends no event and so would leave the fields as they are. The
// values are copied before the switch, while active_ still names the pair the user typed in.
void BucketPasswordPanel::OnShowToggled(wxCommandEvent&) {
  const int other = 1 - active_;
  passwords_[other]->ChangeValue(passwords_[active_]->GetValue());
  confirmations_[other]->ChangeValue(confirmations_[active_]->GetValue());
  GetSizer()->Show(grids_[other], true);
  GetSizer()->Show(grids_[active_], false);
  active_ = other;
  Layout();
}

// ---- VerifyAccountLogin

CStr VerifyAccountLogin(const CStr& domain, const CStr& user, const CStr& password, bool& subAccount, CStr& failure,
                        const ConfigProxyServer* proxy) {
  // Success is judged by the ticket alone. Nothing is caught here, so an exception from Login
  // would reach the caller with subAccount and failure unchanged.
  KDLoginRequest request;
  request.domain = domain.c_str();
  request.userName = user.c_str();
  request.password = password.c_str();
  KDLoginResult result;
  const CStr ticket = KDWebServices::Login(request, proxy, result);
  // Assigned before the ticket is tested, so it is written on a refused login too; failure, by
  // contrast, is left untouched on success.
  subAccount = result.isSubAccount;
  if (!ticket.IsEmpty()) return ticket;
  // The service's own reason wins; the fixed sentence is used only when the result carries no
  // text, so failure is not left empty after a refusal.
  failure =
      result.errorText.IsEmpty() ? CStr("The username or password was incorrect. Please try again.") : result.errorText;
  ShowErrorDialog(nullptr, "Login Error", "Could not log in", failure.c_str(), failure.c_str(), nullptr, 2);
  return CStr();
}
