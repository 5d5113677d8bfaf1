/*
 * Builds the account window and handles its two toolkit hooks: TransferDataToWindow as the window
 * opens and TransferDataFromWindow on OK. The account pointer given to the constructor fixes the
 * mode in isNew_, because account_ itself is filled in by a successful add. OK works in a strict
 * order and returns at the first refusal: keys checked through the manager, conflicts looked up in
 * the active configuration, the account object created or edited, then the web service told. The
 * account stays untouched until the first two have passed.
 */
#include "monitor/ui/AddModifyAmazonAccountDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>

#include "config/GlobalConfig.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/KDMHorizontalRule.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/SecretField.h"
#include "monitor/ui/wxHyperLink.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/KDWebServices.h"
#include "service/surface/IKDManager.h"

namespace {

constexpr char kWebServiceFailed[] = "Error updating web service";

// Bytes that are not valid UTF-8 come out of FromUTF8 as an empty string, so such a stored name
// would show as blank.
wxString U(const CStr& text) { return wxString::FromUTF8(text.c_str()); }
CStr UTF8(const wxString& text) { return CStr(text.utf8_string().c_str()); }

// Takes the exception by non-const reference because it adds the catching place before reporting.
// Handlers that also show a dialog call this first, so the exception they show has the location
// too.
void LogFailure(KDException& e, const char* message, const char* file, int line) {
  e.AddLocation(file, line, "");
  KD_REPORT(3, kReportError, e, "%s", message);
}

}  // namespace

// The order of the stored accounts decides which refusal is given. With A/K1 and B/K2 stored,
// adding B/K1 meets A first and answers kAccessKeyTaken, although B is taken as well.
const char* StoredAccountConflict(const GlobalConfig& config, const CStr& nickname, const CStr& accessKey, bool isNew) {
  for (const ConfigAmazonAccount* stored : config.amazonAccounts) {
    if (isNew) {
      if (stored->nickname.value == nickname) return AddModifyAmazonAccountDialog::kNicknameTaken;
      if (stored->accessKey.value == accessKey) return AddModifyAmazonAccountDialog::kAccessKeyTaken;
    } else if (stored->nickname.value == nickname && stored->accessKey.value != accessKey) {
      // A differing access key is what marks the entry as another account. With A/K1 and B/K2
      // stored, changing K2 to nickname A is refused at A, while keeping B passes because B's own
      // entry has the same key.
      return AddModifyAmazonAccountDialog::kNicknameTaken;
    }
  }
  return nullptr;
}

wxBEGIN_EVENT_TABLE(AddModifyAmazonAccountDialog, wxDialog)
    EVT_HYPERLINK(AddModifyAmazonAccountDialog::kIdChangeLink,
                  AddModifyAmazonAccountDialog::OnChangeSecretKey) wxEND_EVENT_TABLE()

        AddModifyAmazonAccountDialog::AddModifyAmazonAccountDialog(wxWindow* parent, ConfigAmazonAccount* account,
                                                                   IKDManager* manager, const ConfigProxyServer* proxy)
    : wxDialog(parent, wxID_ANY, account ? kChangeTitle : kAddTitle, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      account_(account),
      isNew_(account == nullptr),
      manager_(manager),
      proxy_(proxy) {
  mainSizer_ = new wxBoxSizer(wxVERTICAL);
  mainSizer_->Add(CreateStaticText(this, wxID_ANY,
                                   "The nickname is a way for you to easily identify this Amazon S3 account within "
                                   "Kestrel Disk Server Edition.",
                                   11, 0, 350),
                  0, wxALL, FromDIP(15));

  auto* nameGrid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 10)));
  nameGrid->AddGrowableCol(1);
  nameGrid->Add(new wxStaticText(this, wxID_ANY, "&Nickname:"), 0, wxALIGN_CENTER_VERTICAL);
  nicknameText = new wxTextCtrl(this, wxID_ANY, account ? U(account->nickname.value) : wxString(), wxDefaultPosition,
                                FromDIP(wxSize(192, -1)), 0, wxDefaultValidator, "nickname");
  nameGrid->Add(nicknameText, 1, wxEXPAND);
  mainSizer_->Add(nameGrid, 0, wxLEFT | wxEXPAND, FromDIP(15));

  auto* heading = new wxBoxSizer(wxHORIZONTAL);
  auto* headingText = new wxStaticText(this, wxID_ANY, "Amazon S3 Account");
  SetControlFont(headingText, 0, wxFONTWEIGHT_BOLD, 0);
  heading->Add(headingText, 0, wxALIGN_CENTER_VERTICAL);
  heading->AddSpacer(FromDIP(5));
  heading->Add(new KDMHorizontalRule(this), 1, wxALIGN_CENTER_VERTICAL);
  mainSizer_->Add(heading, 0, wxALL | wxEXPAND, FromDIP(15));

  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, "&Access Key:"), 0, wxALIGN_CENTER_VERTICAL);
  // The access key identifies an account in the conflict test and in the web service's list, so a
  // change shows it as plain text. accessKeyText then stays null and must not be read.
  if (account) {
    auto* key =
        new wxStaticText(this, wxID_ANY, U(account->accessKey.value), wxDefaultPosition, wxDefaultSize, 0, "accessKey");
    SetControlFont(key, 0, wxFONTWEIGHT_BOLD, 0);
    grid->Add(key, 0, wxALIGN_CENTER_VERTICAL);
  } else {
    accessKeyText = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(256, -1)), 0,
                                   wxDefaultValidator, "accessKey");
    grid->Add(accessKeyText, 1, wxEXPAND);
  }
  grid->Add(new wxStaticText(this, wxID_ANY, "&Secret Key:"), 0, wxALIGN_CENTER_VERTICAL);
  auto* secretRow = new wxBoxSizer(wxHORIZONTAL);
  secretKeyField = new SecretField(this, wxID_ANY, FromDIP(wxSize(256, -1)), "secretKey");
  secretRow->Add(secretKeyField, 1, wxEXPAND);
  showSecretCheck = new wxCheckBox(this, wxID_ANY, "S&how");
  secretRow->Add(showSecretCheck, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
  if (account) {
    changeLink = new wxHyperLink(this, kIdChangeLink, "Change", wxEmptyString);
    secretRow->Add(changeLink, 0, wxALIGN_CENTER_VERTICAL);
    // The field is created empty and hidden, not filled with the stored key. Hiding through the
    // sizer also gives its space to the "Change" link. On OK an empty field means that the stored
    // key is kept.
    secretRow->Show(secretKeyField, false);
    secretRow->Show(showSecretCheck, false);
  }
  secretRow_ = secretRow;
  grid->Add(secretRow, 1, wxEXPAND);
  // Fills the label column of this row, so that the check box lands in the second column under the
  // fields.
  grid->AddSpacer(0);
  webAccessCheck = new wxCheckBox(this, wxID_ANY, "Enable secure &web access for this account");
  grid->Add(webAccessCheck);
  mainSizer_->Add(grid, 0, wxLEFT | wxRIGHT | wxEXPAND, FromDIP(15));
  // The check box is a child of the dialog and goes with it, so the captured this stays valid for
  // as long as the handler can run.
  showSecretCheck->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& e) {
    secretKeyField->Reveal(e.IsChecked());
    Layout();
  });

  errorText = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "error");
  errorText->SetForegroundColour(wxColour(255, 0, 0));
  mainSizer_->Add(errorText, 0, wxLEFT | wxTOP, FromDIP(15));
  if (!account)
    mainSizer_->Add(
        new wxHyperLink(this, wxID_ANY, "Retrieve your Amazon S3 keys from the Amazon site", U(HelpRedirectURL("2"))),
        0, wxLEFT | wxTOP | wxBOTTOM, FromDIP(15));

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
  buttons->AddSpacer(FromDIP(12));
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok);
  mainSizer_->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(15));
  // Centring comes after the fit because it needs the final size of the window.
  SetSizerAndFit(mainSizer_);
  CentreOnParent();
}

AddModifyAmazonAccountDialog::~AddModifyAmazonAccountDialog() = default;

// Settings given to the constructor win even when their URL is empty; the checker's proxy is asked
// for only when the pointer is null.
CStr AddModifyAmazonAccountDialog::ProxyURL() const {
  return proxy_ ? proxy_->GetProxyURL() : KestrelOnlineCheck::Global().GetProxy();
}

void AddModifyAmazonAccountDialog::SetError(const char* text) {
  // The label must be set before Wrap, which breaks the current text into lines. Layout and Fit
  // then make room for those lines.
  errorText->SetLabel(wxString::FromUTF8(text));
  errorText->Wrap(FromDIP(350));
  Layout();
  Fit();
}

bool AddModifyAmazonAccountDialog::TransferDataToWindow() {
  // A new account has nothing to look up, so its web access box stays unticked as created.
  if (isNew_) return true;
  try {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    std::unique_ptr<FoundAwsAccountList, OwningListDeleter<FoundAwsAccountList>> found(
        KDWebServices::GetAmazonAccounts(config->loginTicket.value.c_str(), ProxyURL().c_str()));
    // The box also stays unticked when no list comes back or when the list lacks this access key.
    if (found) {
      for (const FoundAwsAccountInfo* a = found->First(); a; a = FoundAwsAccountList::Next(a)) {
        if (a->AccessKey == account_->accessKey.value) {
          webAccessCheck->SetValue(a->hasSecretKey);
          break;
        }
      }
    }
  } catch (KDException& e) {
    LogFailure(e, kRetrieveFailed, __FILE__, __LINE__);
    ShowExceptionDialog(kSeverityError, e, kRetrieveFailed, nullptr);
    return false;
  }
  return true;
}

bool AddModifyAmazonAccountDialog::TransferDataFromWindow() {
  CStr nickname = UTF8(nicknameText->GetValue());
  // The default is put in before the conflict test, so a second account left without a nickname is
  // refused if the first was stored under the default.
  if (nickname.IsEmpty()) nickname = kDefaultNickname;
  CStr secretKey = UTF8(secretKeyField->GetValue());
  // A change therefore cannot clear the secret key. For a new account an empty entry goes on to
  // the key check as it is.
  if (!isNew_ && secretKey.IsEmpty()) secretKey = account_->secretKey.value;
  const CStr accessKey = isNew_ ? UTF8(accessKeyText->GetValue()) : account_->accessKey.value;

  try {
    // A false answer is a refusal and is shown inside the window. An exception means that the
    // check itself failed, and gets a separate error dialog.
    if (!manager_->CheckAmazonS3Credentials(accessKey.c_str(), secretKey.c_str())) {
      SetError(kKeysRefused);
      return false;
    }
  } catch (KDException& e) {
    LogFailure(e, kVerifyFailed, __FILE__, __LINE__);
    ShowExceptionDialog(kSeverityError, e, kVerifyFailed, nullptr);
    return false;
  }

  // Declared outside the try block because the configuration it is copied from is gone by the time
  // the web service is called.
  CStr ticket;
  try {
    // Asked for again at each OK, so accounts stored while the window was open take part in the
    // conflict test.
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    if (const char* conflict = StoredAccountConflict(*config, nickname, accessKey, isNew_)) {
      SetError(conflict);
      return false;
    }
    ticket = config->loginTicket.value;
    if (isNew_) {
      // No path below this block returns false, so a retried OK cannot create a second account. If
      // Create throws, account_ is still null.
      account_ = ConfigAmazonAccount::Create(nickname.c_str(), accessKey.c_str(), secretKey.c_str());
    } else {
      account_->nickname.Set(nickname);
      account_->secretKey.Set(secretKey);
    }
  } catch (KDException& e) {
    LogFailure(e, kConfigureFailed, __FILE__, __LINE__);
    ShowExceptionDialog(kSeverityError, e, kConfigureFailed, nullptr);
    return false;
  }

  try {
    // PutAmazonAccount takes a proxy section, but the proxy may come from the checker as a bare
    // URL. A temporary section carries either one.
    ConfigProxyServer proxy("proxyServer");
    proxy.SetProxyURL(ProxyURL().c_str());
    KDWebServices::PutAmazonAccount(ticket.c_str(), account_->nickname.value.c_str(), account_->accessKey.value.c_str(),
                                    webAccessCheck->IsChecked() ? account_->secretKey.value.c_str() : "", &proxy);
  } catch (KDException& e) {
    // Logged without an error dialog: the account object is already complete, and the user is not
    // told of this failure.
    LogFailure(e, kWebServiceFailed, __FILE__, __LINE__);
  }
  return true;
}

void AddModifyAmazonAccountDialog::OnChangeSecretKey(wxHyperlinkEvent&) {
  // The link is not shown again in this window. Emptying the revealed field still keeps the stored
  // key.
  changeLink->Hide();
  secretRow_->Show(secretKeyField, true);
  secretRow_->Show(showSecretCheck, true);
  mainSizer_->Layout();
  Fit();
}
