// kd-test-labels: gui
// The storage-account choosers of the create page (account list, service and region with
// their descriptions) against the recording fake, and the storage-account dialog against
// the fake and the account service stand-in: key check, refused duplicates, the web-access
// flag as the account service receives it, and a failing account service that does not
// block OK. Photographs every dialog.
#include <gmock/gmock.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "monitor/ui/AddModifyAmazonAccountDialog.h"
#include "monitor/ui/SecretField.h"
#include "monitor/ui/wxHyperLink.h"
#include "monitor/wizard/AccountDialogs.h"
#include "net/http/KestrelHosts.h"
#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ServiceStandin.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kArea[] = "monitor-wizard";
constexpr char kTicket[] = "TICKET-42";

std::string Str(const CStr& s) { return std::string(s.View()); }

// Builds the configuration text that the recording fake hands to the dialogs. Each inner list must
// hold at least three strings, in the order nickname, access key, secret key, because they are
// read by index without a length check.
std::string ConfigWith(const std::vector<std::vector<const char*>>& accounts) {
  GlobalConfig config;
  config.loginTicket.Set(kTicket);
  for (const auto& a : accounts) config.amazonAccounts.Append(ConfigAmazonAccount::Create(a[0], a[1], a[2]));
  return std::string(SerializeConfigForLink(config).View());
}

std::vector<std::string> Entries(wxChoice* list) {
  std::vector<std::string> entries;
  for (unsigned i = 0; i < list->GetCount(); i++) entries.push_back(list->GetString(i).utf8_string());
  return entries;
}

// SetSelection alone sends no event in wxWidgets, so the choice event is built by hand.
// ProcessEvent runs the handler before it returns: the effects of a choice can be checked on the
// next line, and a dialog the handler opens is opened inside this call.
void Choose(wxChoice* list, int index) {
  list->SetSelection(index);
  wxCommandEvent event(wxEVT_CHOICE, list->GetId());
  event.SetInt(index);
  event.SetEventObject(list);
  list->GetEventHandler()->ProcessEvent(event);
}

class AccountDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    accounts_ = new ServiceStandin("account_standin.py", *ca_,
                                   {"--user", "u", "--password", "p", "--ticket", kTicket, "--publishing-key", "k"});
  }
  static void TearDownTestSuite() {
    delete accounts_;
    delete ca_;
  }
  // Sets the defaults a test starts from: a cleared account service, good storage keys and a
  // configuration without accounts. The host settings are copied, changed in two fields and set
  // back, so the other hosts keep their values; TearDown resets them. Tests override a default by
  // scripting the same method again.
  void SetUp() override {
    accounts_->Clear();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = accounts_->Host().c_str();
    hosts.extraCABundle = ca_->CAFile().c_str();
    KestrelHosts::Set(hosts);
    T().Script("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(true));
    Stored({});
  }
  void TearDown() override { KestrelHosts::Reset(); }
  ScriptedTransport& T() { return service_.Transport(); }
  IKDManager* Manager() { return &service_.Proxy(); }
  // Scripts the answer to the configuration request; a later call takes the place of an earlier
  // one. Tests use this to change what counts as stored halfway through.
  void Stored(const std::vector<std::vector<const char*>>& accounts) {
    T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(ConfigWith(accounts).c_str()));
  }
  // The accounts the account service holds, as "nickname/accesskey/secretkey".
  static std::vector<std::string> ServiceAccounts() {
    // A small text scan rather than a JSON parser. It relies on the exact form shown below, with
    // one space after the colon and all three fields present in each object, and on values that
    // contain no quotes or braces: a brace would be taken as the start of another account.
    std::vector<std::string> out;
    const std::string json = accounts_->Control("/control/accounts");
    // [{"nickname": "..", "accesskey": "..", "secretkey": ".."}, ...]
    for (size_t at = json.find('{'); at != std::string::npos; at = json.find('{', at + 1)) {
      auto field = [&](const char* name) {
        const size_t key = json.find(std::string("\"") + name + "\": \"", at);
        // The 5 covers the characters around the name: two quotes, the colon, the space and the
        // opening quote of the value. For accesskey that is 9 + 5 = 14 characters, so begin lands
        // on the A of "AK7" and the value runs up to the next quote.
        const size_t begin = key + std::string(name).size() + 5;
        return json.substr(begin, json.find('"', begin) - begin);
      };
      out.push_back(field("nickname") + "/" + field("accesskey") + "/" + field("secretkey"));
    }
    return out;
  }

  static inline TestCA* ca_ = nullptr;
  static inline ServiceStandin* accounts_ = nullptr;
  RecordingService service_;
};

// ---- the storage-account dialog

TEST_F(AccountDialogsTest, ANewAccountIsCheckedRefusedWhenTakenAndToldToTheAccountService) {
  Stored({{"Office", "AK1", "S1"}});
  // The rows run against one stored account, Office with AK1. When both values are taken the
  // nickname's message wins, and nicknames are compared with case, so "office" is accepted beside
  // "Office". The account list further down does ignore case when it selects by nickname.
  const struct {
    const char* name;
    const char* nickname;
    const char* accessKey;
    bool keysGood;
    const char* error;  // null: accepted
  } cases[] = {
      {"keys refused", "Lab", "AK7", false, AddModifyAmazonAccountDialog::kKeysRefused},
      {"nickname taken", "Office", "AK7", true, AddModifyAmazonAccountDialog::kNicknameTaken},
      {"access key taken", "Lab", "AK1", true, AddModifyAmazonAccountDialog::kAccessKeyTaken},
      {"both taken: the nickname is named", "Office", "AK1", true, AddModifyAmazonAccountDialog::kNicknameTaken},
      {"nickname differs only in case", "office", "AK7", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T().Script("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(c.keysGood));
    // A new dialog for each row, so that no error text or typed value carries over from the row
    // before.
    AddModifyAmazonAccountDialog dialog(nullptr, nullptr, Manager());
    EXPECT_EQ(dialog.GetTitle(), "Add Amazon Account");
    dialog.nicknameText->ChangeValue(c.nickname);
    dialog.accessKeyText->ChangeValue(c.accessKey);
    dialog.secretKeyField->ChangeValue("SECRET");
    EXPECT_EQ(dialog.TransferDataFromWindow(), c.error == nullptr);
    wxString error = dialog.errorText->GetLabel();
    // The label may contain line breaks from wrapping, while the message constants are compared as
    // one line.
    error.Replace("\n", " ");
    EXPECT_EQ(error.utf8_string(), c.error ? c.error : "");
    if (!c.error) {
      ASSERT_NE(dialog.GetAccount(), nullptr);
      // With no account passed in, the dialog creates one and leaves it to the caller to delete. A
      // dialog that was given an account returns that same object instead, as the change test
      // shows.
      delete dialog.GetAccount();
    }
  }
  // The last recorded check belongs to the last row, which types AK7. A row added at the end with
  // another access key would change what is expected here.
  const RecordedCall check = T().CallsOf("mgr.CheckAmazonS3Credentials").back();
  EXPECT_EQ(check.String("accessKey"), "AK7");
  EXPECT_EQ(check.String("secretKey"), "SECRET");
  EXPECT_EQ(T().Count("mgr.Reconfigure"), 0) << "the dialog changes no configuration";
}

// The web-access flag decides whether the account service keeps the secret key; an empty
// nickname becomes the default one; a failing account service does not stop OK.
TEST_F(AccountDialogsTest, TheWebAccessFlagReachesTheAccountServiceWhichMayFail) {
  // No row types a nickname, which is how the default one gets tested. In the expected text an
  // empty part after the second slash means that the service was told of the account but not of
  // its secret key.
  const struct {
    const char* name;
    bool webAccess;
    bool serviceFails;
    const char* stored;  // at the account service, "" for nothing
  } cases[] = {
      {"web access", true, false, "My Amazon S3 Account/AK7/SECRET"},
      {"no web access", false, false, "My Amazon S3 Account/AK7/"},
      {"account service failing", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows expect exactly one account or none at the service, so what the previous row left
    // there has to go first.
    accounts_->Clear();
    if (c.serviceFails) accounts_->Script(R"([{"status": 500, "body": "down"}])");
    AddModifyAmazonAccountDialog dialog(nullptr, nullptr, Manager());
    dialog.accessKeyText->ChangeValue("AK7");
    dialog.secretKeyField->ChangeValue("SECRET");
    dialog.webAccessCheck->SetValue(c.webAccess);
    // This must succeed in the failing row too: the 500 reply only means that the service holds
    // nothing afterwards, while the account handed back is complete.
    ASSERT_TRUE(dialog.TransferDataFromWindow());
    std::unique_ptr<ConfigAmazonAccount> account(dialog.GetAccount());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(Str(account->nickname.value), "My Amazon S3 Account");
    EXPECT_EQ(Str(account->accessKey.value), "AK7");
    EXPECT_EQ(Str(account->secretKey.value), "SECRET");
    // Looks at the first character only: an empty string means that no account may be at the
    // service.
    if (*c.stored) {
      EXPECT_THAT(ServiceAccounts(), ElementsAre(c.stored));
    } else {
      EXPECT_THAT(ServiceAccounts(), ::testing::IsEmpty());
    }
  }
}

TEST_F(AccountDialogsTest, AChangedAccountKeepsItsSecretUnlessANewOneIsTyped) {
  Stored({{"Office", "AK1", "OLD"}, {"Home", "AK2", "S2"}});
  // The account service knows the account with its secret: web access is on.
  accounts_->Control("/control/clear");
  T().Script("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(true));
  {
    AddModifyAmazonAccountDialog seed(nullptr, nullptr, Manager());
    // The configuration is emptied while the account is seeded. With Office and AK1 still stored,
    // the add dialog would refuse them as taken and the service would never learn the secret.
    Stored({});
    seed.accessKeyText->ChangeValue("AK1");
    seed.secretKeyField->ChangeValue("OLD");
    seed.nicknameText->ChangeValue("Office");
    seed.webAccessCheck->SetValue(true);
    ASSERT_TRUE(seed.TransferDataFromWindow());
    // Only the effect on the account service is wanted from the seeding; the account object itself
    // belongs to the test and is dropped.
    delete seed.GetAccount();
  }
  // Both accounts are stored again, so that the change dialog finds its own account as well as
  // another one whose nickname it must refuse.
  Stored({{"Office", "AK1", "OLD"}, {"Home", "AK2", "S2"}});
  // The test owns this account and the dialog edits it in place. It is declared before the dialog
  // so that it is destroyed after it.
  std::unique_ptr<ConfigAmazonAccount> account(ConfigAmazonAccount::Create("Office", "AK1", "OLD"));
  AddModifyAmazonAccountDialog dialog(nullptr, account.get(), Manager());
  EXPECT_EQ(dialog.GetTitle(), "Change Amazon Account");
  // The access key cannot be changed for an existing account, so this dialog has no field for it
  // and the pointer stays null. Code shared by both forms has to test it before use.
  EXPECT_EQ(dialog.accessKeyText, nullptr);
  // Called by hand because the dialog is not run modally here. This is the step that asks the
  // account service and sets the web-access box from its answer.
  ASSERT_TRUE(dialog.TransferDataToWindow());
  EXPECT_TRUE(dialog.webAccessCheck->GetValue()) << "the account service holds its secret";
  EXPECT_FALSE(dialog.secretKeyField->IsShown());
  dialog.Show();
  TakeScreenshot(&dialog, kArea, "storage-account-change");

  // Another account's nickname is refused; its own is fine; the stored secret is checked.
  dialog.nicknameText->ChangeValue("Home");
  EXPECT_FALSE(dialog.TransferDataFromWindow());
  EXPECT_EQ(dialog.errorText->GetLabel(), AddModifyAmazonAccountDialog::kNicknameTaken);
  dialog.nicknameText->ChangeValue("Office");
  dialog.webAccessCheck->SetValue(false);
  // Office and AK1 are both in the stored configuration, yet this passes: the account being
  // changed does not count as a duplicate of itself. The secret field is still hidden, so the key
  // check gets the old secret.
  EXPECT_TRUE(dialog.TransferDataFromWindow());
  RecordedCall check = T().CallsOf("mgr.CheckAmazonS3Credentials").back();
  EXPECT_EQ(check.String("secretKey"), "OLD");
  // The same pointer comes back, so there is no second account to delete.
  EXPECT_EQ(dialog.GetAccount(), account.get());
  EXPECT_EQ(ServiceAccounts().back(), "Office/AK1/") << "web access off: no secret at the service";

  // "Change" shows the secret field, masked; a typed secret replaces the stored one.
  wxHyperlinkEvent click(dialog.changeLink, AddModifyAmazonAccountDialog::kIdChangeLink, "");
  // The click is sent straight to the handler, which has swapped the link for the secret field by
  // the time this returns.
  dialog.changeLink->GetEventHandler()->ProcessEvent(click);
  EXPECT_TRUE(dialog.secretKeyField->IsShown());
  EXPECT_FALSE(dialog.changeLink->IsShown());
  EXPECT_FALSE(dialog.secretKeyField->ShowsText());
  dialog.secretKeyField->ChangeValue("NEW");
  dialog.nicknameText->ChangeValue("Office 2");
  EXPECT_TRUE(dialog.TransferDataFromWindow());
  check = T().CallsOf("mgr.CheckAmazonS3Credentials").back();
  EXPECT_EQ(check.String("secretKey"), "NEW");
  // Read through the test's own pointer, which shows that an accepted OK writes the new values
  // into the account that was passed in.
  EXPECT_EQ(Str(account->secretKey.value), "NEW");
  EXPECT_EQ(Str(account->nickname.value), "Office 2");
  dialog.Hide();
}

TEST_F(AccountDialogsTest, AnAccountServiceThatCannotBeAskedLeavesTheFlagAsItWas) {
  Stored({{"Office", "AK1", "OLD"}});
  accounts_->Script(R"([{"status": 500, "body": "down"}])");
  std::unique_ptr<ConfigAmazonAccount> account(ConfigAmazonAccount::Create("Office", "AK1", "OLD"));
  AddModifyAmazonAccountDialog dialog(nullptr, account.get(), Manager());
  // Ticked beforehand, so that a flag left alone can be told from one that was reset to off when
  // the service could not be asked.
  dialog.webAccessCheck->SetValue(true);
  auto shown = std::make_shared<std::string>();
  // Starts as true so that the check for false also proves that the assignment inside the macro
  // was carried out.
  bool filled = true;
  wxTEST_DIALOG(filled = dialog.TransferDataToWindow(), ExpectErrorDialog(shown));
  EXPECT_FALSE(filled);
  EXPECT_THAT(*shown, HasSubstr(AddModifyAmazonAccountDialog::kRetrieveFailed));
  EXPECT_TRUE(dialog.webAccessCheck->GetValue());
}

TEST_F(AccountDialogsTest, TheNewAccountDialogMasksTheSecretUntilShown) {
  AddModifyAmazonAccountDialog dialog(nullptr, nullptr, Manager());
  dialog.nicknameText->ChangeValue("Lab");
  dialog.accessKeyText->ChangeValue("AKIDEXAMPLE");
  dialog.secretKeyField->ChangeValue("wJiejBTlvKCXP/J8GAMUQ");
  dialog.Show();
  EXPECT_FALSE(dialog.secretKeyField->IsRevealed());
  TakeScreenshot(&dialog, kArea, "storage-account-add");
  // The value is read after revealing and again after masking, because switching the display must
  // not lose or alter what was typed.
  dialog.secretKeyField->Reveal(true);
  EXPECT_TRUE(dialog.secretKeyField->ShowsText());
  EXPECT_EQ(dialog.secretKeyField->GetValue(), "wJiejBTlvKCXP/J8GAMUQ");
  dialog.secretKeyField->Reveal(false);
  EXPECT_FALSE(dialog.secretKeyField->ShowsText());
  EXPECT_EQ(dialog.secretKeyField->GetValue(), "wJiejBTlvKCXP/J8GAMUQ");
  dialog.Hide();
}

// ---- the account list

// Fills the add dialog as a user would and presses OK (or Cancel).
class AddAccount : public wxExpectModalBase<AddModifyAmazonAccountDialog, AddAccount> {
 public:
  // Keeps the pointer, not a copy of the text, so the string must outlive this object; the tests
  // pass literals.
  AddAccount(const char* nickname, bool ok) : nickname_(nickname), ok_(ok) {}

 protected:
  // The value returned here becomes the result of ShowModal, and the real modal loop is not
  // entered. Nothing would press OK or move the data, so the transfer is called by hand; refused
  // input ends as Cancel.
  int OnInvoked(AddModifyAmazonAccountDialog* dialog) const override {
    if (!ok_) return wxID_CANCEL;
    dialog->nicknameText->ChangeValue(nickname_);
    dialog->accessKeyText->ChangeValue("AK-NEW");
    dialog->secretKeyField->ChangeValue("S-NEW");
    return dialog->TransferDataFromWindow() ? wxID_OK : wxID_CANCEL;
  }

 private:
  const char* nickname_;
  bool ok_;
};

TEST_F(AccountDialogsTest, TheAccountListOffersTheManagedStoredAndAddedAccounts) {
  {
    AmazonAccountDialog dialog(nullptr, wxID_ANY, AmazonAccountDialog::kTitle, "", Manager());
    EXPECT_THAT(Entries(dialog.accountList), ElementsAre("Kestrel Disk Managed Account", "Add an S3 Account..."));
    EXPECT_EQ(dialog.accountList->GetSelection(), 0);
    // The managed account has no stored account behind it, so null is the regular answer for entry
    // 0 and callers must expect it.
    EXPECT_EQ(dialog.SelectedAccount(), nullptr);
  }
  Stored({{"Office", "AK1", "S1"}, {"Lab", "AK2", "S2"}, {"OFFICE", "AK3", "S3"}});
  const struct {
    const char* select;
    int selected;
  } cases[] = {{"", 0}, {"office", 1}, {"LAB", 2}, {"Nowhere", wxNOT_FOUND}};
  for (const auto& c : cases) {
    AmazonAccountDialog dialog(nullptr, wxID_ANY, AmazonAccountDialog::kTitle, c.select, Manager());
    EXPECT_THAT(Entries(dialog.accountList),
                ElementsAre("Kestrel Disk Managed Account", "Office", "Lab", "OFFICE", "Add an S3 Account..."));
    EXPECT_EQ(dialog.accountList->GetSelection(), c.selected) << c.select;
  }

  // An account added on the spot is listed and selected; cancelling the add selects the
  // managed account; the added account reaches a configuration only when moved there.
  AmazonAccountDialog dialog(nullptr, wxID_ANY, AmazonAccountDialog::kTitle, "Lab", Manager());
  dialog.Show();
  TakeScreenshot(&dialog, kArea, "account-dialog");
  // Entry 4 is "Add an S3 Account...", after the managed account and three stored ones. Lab was
  // selected before, but cancelling goes to entry 0 and not back to Lab. Since nothing was added,
  // the add entry is still number 4 for the next call.
  wxTEST_DIALOG(Choose(dialog.accountList, 4), AddAccount("Travel", false));
  EXPECT_EQ(dialog.accountList->GetSelection(), 0);
  wxTEST_DIALOG(Choose(dialog.accountList, 4), AddAccount("Travel", true));
  EXPECT_THAT(Entries(dialog.accountList),
              ElementsAre("Kestrel Disk Managed Account", "Office", "Lab", "OFFICE", "Travel", "Add an S3 Account..."));
  EXPECT_EQ(dialog.accountList->GetStringSelection(), "Travel");
  ASSERT_NE(dialog.SelectedAccount(), nullptr);
  EXPECT_EQ(Str(dialog.SelectedAccount()->accessKey.value), "AK-NEW");
  EXPECT_EQ(T().Count("mgr.Reconfigure"), 0);
  GlobalConfig config;
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Office", "AK1", "S1"));
  // Only accounts added in this dialog are moved. Lab and OFFICE, which it read from the stored
  // configuration, do not appear in the result: AK1 was already there and AK-NEW follows it.
  dialog.MoveAddedAccounts(config);
  std::vector<std::string> keys;
  for (const ConfigAmazonAccount* a : config.amazonAccounts) keys.push_back(Str(a->accessKey.value));
  EXPECT_THAT(keys, ElementsAre("AK1", "AK-NEW"));
  EXPECT_TRUE(config.amazonAccounts.modified);
  dialog.MoveAddedAccounts(config);
  EXPECT_EQ(config.amazonAccounts.Count(), 2u) << "moved once";
  dialog.Hide();
}

TEST_F(AccountDialogsTest, AnUnreadableConfigurationStillOffersTheManagedAndAddEntries) {
  T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Fault(xInvalidSettingsData, "no configuration"));
  auto shown = std::make_shared<std::string>();
  // The error is shown while the constructor runs, so the dialog has to be created inside the
  // macro. The pointer is declared outside it to keep the dialog for the checks afterwards.
  std::unique_ptr<AmazonAccountDialog> dialog;
  wxTEST_DIALOG(
      dialog = std::make_unique<AmazonAccountDialog>(nullptr, wxID_ANY, AmazonAccountDialog::kTitle, "", Manager()),
      ExpectErrorDialog(shown));
  EXPECT_THAT(*shown, HasSubstr("Error obtaining configuration"));
  EXPECT_THAT(Entries(dialog->accountList), ElementsAre("Kestrel Disk Managed Account", "Add an S3 Account..."));
}

// ---- the location dialog

TEST_F(AccountDialogsTest, TheLocationDescriptionFollowsTheServiceAndRegion) {
  {
    // The last argument leaves Cloud Files out of the service list. The two numbers before it are
    // the provider and the region to start with.
    AccountTypeLocationSelectionDialog dialog(nullptr, wxID_ANY, AccountTypeLocationSelectionDialog::kTitle, 1, 0,
                                              true);
    EXPECT_THAT(Entries(dialog.serviceList), ElementsAre("Amazon S3")) << "Cloud Files not offered";
  }
  AccountTypeLocationSelectionDialog dialog(nullptr, wxID_ANY, AccountTypeLocationSelectionDialog::kTitle, 1, 0, false);
  EXPECT_THAT(Entries(dialog.serviceList), ElementsAre("Amazon S3", "Rackspace Cloud Files"));
  EXPECT_THAT(Entries(dialog.regionList), ElementsAre("United States", "Europe"));
  dialog.Show();
  // Each step continues from the state the previous one left. Going back to Amazon S3 therefore
  // expects the Europe description: the region chosen earlier is kept while the region list is
  // hidden for Cloud Files.
  const struct {
    const char* name;
    wxChoice* list;
    int index;
    wxWindow* box;
    bool regionShown;
    int provider;
  } steps[] = {
      {"start", nullptr, 0, dialog.usBox, true, 1},
      {"Europe", dialog.regionList, 1, dialog.europeBox, true, 1},
      {"Cloud Files", dialog.serviceList, 1, dialog.cloudFilesBox, false, 2},
      {"back to Amazon S3", dialog.serviceList, 0, dialog.europeBox, true, 1},
      {"United States", dialog.regionList, 0, dialog.usBox, true, 1},
  };
  for (const auto& s : steps) {
    if (s.list) Choose(s.list, s.index);
    EXPECT_EQ(dialog.shownBox, s.box) << s.name;
    // Checks all three boxes, since the right box being visible does not show that the previous
    // one was hidden.
    for (wxWindow* box : {dialog.usBox, dialog.europeBox, dialog.cloudFilesBox})
      EXPECT_EQ(box->IsShown(), box == s.box) << s.name;
    EXPECT_EQ(dialog.regionList->IsShown(), s.regionShown) << s.name;
    EXPECT_EQ(dialog.regionPicture->IsShown(), s.regionShown) << s.name;
    EXPECT_EQ(dialog.Provider(), s.provider) << s.name;
    // The Europe box is shown in two steps; the second condition limits the picture to the one
    // where the region was chosen.
    if (s.box == dialog.europeBox && s.list == dialog.regionList) TakeScreenshot(&dialog, kArea, "location-dialog");
  }
  EXPECT_THAT(LabelsOf<wxStaticText>(dialog.europeBox),
              ElementsAre("Your data will be stored in Amazon.com datacenters in Europe",
                          "Offers best performance for European users", "$0.15 per gigabyte per month",
                          "No additional fees for bandwidth or requests"));
  dialog.Hide();
  // Europe handed in, a stored account: Europe chosen, the kind kept.
  AccountTypeLocationSelectionDialog europe(nullptr, wxID_ANY, AccountTypeLocationSelectionDialog::kTitle, 0, 1, false);
  EXPECT_EQ(europe.regionList->GetSelection(), 1);
  EXPECT_EQ(europe.shownBox, europe.europeBox);
  // Amazon S3 is shown for provider 0 as well as for 1. As the user has not touched the service
  // list, the 0 handed in comes back instead of turning into 1.
  EXPECT_EQ(europe.Provider(), 0);
}

}  // namespace
