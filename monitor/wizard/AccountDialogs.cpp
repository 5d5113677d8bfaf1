#include "monitor/wizard/AccountDialogs.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <cmath>

#include "config/GlobalConfig.h"
#include "monitor/ui/AddModifyAmazonAccountDialog.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/wxHyperLink.h"
#include "monitor/wizard/WizardFailure.h"
#include "service/surface/IKDManager.h"

namespace {

wxString U(const CStr& text) { return wxString::FromUTF8(text.c_str()); }

// The client data of an account entry: a copy of the account.
struct AccountData : wxClientData {
  explicit AccountData(const ConfigAmazonAccount& account) : account(account, true) {}
  ConfigAmazonAccount account;
};

wxSizer* ButtonRow(wxWindow* parent) {
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(parent, wxID_CANCEL, "Cancel"));
  buttons->AddSpacer(parent->FromDIP(12));
  auto* ok = new wxButton(parent, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok);
  return buttons;
}

wxBitmap Canvas(int width, int height, const std::function<void(wxDC&)>& draw) {
  wxBitmap bitmap(width, height, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  draw(dc);
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

wxBitmap BulletPicture() {
  return Canvas(10, 10, [](wxDC& dc) {
    dc.SetPen(wxPen(wxColour(0, 90, 170)));
    dc.SetBrush(wxBrush(wxColour(0, 90, 170)));
    dc.DrawCircle(5, 5, 3);
  });
}

wxBitmap UnitedStatesPicture() {
  return Canvas(48, 30, [](wxDC& dc) {
    for (int i = 0; i < 7; i++) {
      const wxColour c = i % 2 == 0 ? wxColour(178, 34, 52) : *wxWHITE;
      dc.SetPen(wxPen(c));
      dc.SetBrush(wxBrush(c));
      dc.DrawRectangle(0, i * 30 / 7, 48, 30 / 7 + 1);
    }
    dc.SetPen(wxPen(wxColour(60, 59, 110)));
    dc.SetBrush(wxBrush(wxColour(60, 59, 110)));
    dc.DrawRectangle(0, 0, 20, 16);
  });
}

wxBitmap EuropePicture() {
  return Canvas(48, 30, [](wxDC& dc) {
    dc.SetPen(wxPen(wxColour(0, 51, 153)));
    dc.SetBrush(wxBrush(wxColour(0, 51, 153)));
    dc.DrawRectangle(0, 0, 48, 30);
    dc.SetPen(wxPen(wxColour(255, 204, 0)));
    dc.SetBrush(wxBrush(wxColour(255, 204, 0)));
    for (int i = 0; i < 12; i++) {
      const double a = i * 3.14159265 / 6;
      dc.DrawCircle(24 + int(std::lround(9 * std::cos(a))), 15 + int(std::lround(9 * std::sin(a))), 1);
    }
  });
}

// A description of bullets and texts, shown and hidden as one: no Tab stop of its own.
class DescriptionPanel : public wxPanel {
 public:
  explicit DescriptionPanel(wxWindow* parent)
      : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxNO_BORDER, "serviceDescription") {}
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }
};

}  // namespace

// ---- AmazonAccountDialog

AmazonAccountDialog::AmazonAccountDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& select,
                                         IKDManager* manager, bool managedOffered, const wxPoint& pos,
                                         const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name), manager_(manager), managedOffered_(managedOffered) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(CreateStaticText(
      this, wxID_ANY, "Choose the Amazon account for this online disk or add a new Amazon account.", 11, 0, 400));
  inner->AddSpacer(FromDIP(10));
  accountList =
      new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, "accountList");
  inner->Add(accountList, 0, wxEXPAND);
  inner->AddSpacer(FromDIP(20));
  inner->Add(ButtonRow(this), 0, wxALIGN_RIGHT);
  top->Add(inner, 1, wxEXPAND | wxALL, FromDIP(20));
  accountList->Bind(wxEVT_CHOICE, &AmazonAccountDialog::OnAmazonAccountChanging, this);
  FillAccountList(select);
  SetSizerAndFit(top);
  Centre();
}

AmazonAccountDialog::~AmazonAccountDialog() { ReleaseAccountData(); }

void AmazonAccountDialog::ReleaseAccountData() {
  for (unsigned i = 0; i < accountList->GetCount(); i++) accountList->SetClientObject(i, nullptr);
}

void AmazonAccountDialog::Append(const ConfigAmazonAccount& account) {
  accountList->Append(U(account.nickname.value), new AccountData(account));
}

void AmazonAccountDialog::FillAccountList(const wxString& select) {
  ReleaseAccountData();
  accountList->Clear();
  if (managedOffered_) accountList->Append(kManagedAccount);
  try {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    for (const ConfigAmazonAccount* stored : config->amazonAccounts) Append(*stored);
  } catch (KDException& e) {
    KDM_REPORT_FAILURE(e, kReadFailed);
  }
  for (const ConfigAmazonAccount* added : added_) Append(*added);
  std::unique_ptr<ConfigAmazonAccount> marker(ConfigAmazonAccount::Create("", kAddMarker, ""));
  accountList->Append(kAddAccount, new AccountData(*marker));

  int selection = 0;
  if (!select.empty()) {
    selection = wxNOT_FOUND;
    for (unsigned i = 0; i < accountList->GetCount(); i++) {
      if (accountList->GetString(i).IsSameAs(select, false)) {
        selection = int(i);
        break;
      }
    }
  }
  accountList->SetSelection(selection);
}

const ConfigAmazonAccount* AmazonAccountDialog::SelectedAccount() const {
  const int selected = accountList->GetSelection();
  if (selected == wxNOT_FOUND) return nullptr;
  auto* data = static_cast<AccountData*>(accountList->GetClientObject(unsigned(selected)));
  return data ? &data->account : nullptr;
}

void AmazonAccountDialog::OnAmazonAccountChanging(wxCommandEvent&) {
  const ConfigAmazonAccount* selected = SelectedAccount();
  if (!selected || selected->accessKey.value != kAddMarker) return;
  AddModifyAmazonAccountDialog add(this, nullptr, manager_);
  if (add.ShowModal() == wxID_OK && add.GetAccount()) {
    ConfigAmazonAccount* account = add.GetAccount();
    added_.Append(account);
    FillAccountList(U(account->nickname.value));
  } else {
    accountList->SetSelection(0);
  }
}

void AmazonAccountDialog::MoveAddedAccounts(GlobalConfig& config) {
  while (ConfigAmazonAccount* account = added_.First()) {
    added_.Unlink(account);
    config.amazonAccounts.Append(account);
  }
  config.amazonAccounts.modified = true;
}

// ---- AccountTypeLocationSelectionDialog

AccountTypeLocationSelectionDialog::AccountTypeLocationSelectionDialog(wxWindow* parent, wxWindowID id,
                                                                       const wxString& title, int accountKind,
                                                                       int location, bool noCloudFiles)
    : wxDialog(parent, id, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialogBox"),
      amazonAccountKind(accountKind),
      usPicture_(UnitedStatesPicture()),
      europePicture_(EuropePicture()) {
  topSizer_ = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(CreateStaticText(
      this, wxID_ANY, "You can store your data using the Amazon S3 service or the Rackspace Cloud Files service.", 11,
      0, 400));
  inner->AddSpacer(FromDIP(10));

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  serviceList =
      new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, "serviceList");
  serviceList->Append(kAmazonS3);
  if (!noCloudFiles) serviceList->Append(kCloudFiles);
  serviceList->SetSelection(amazonS3Index);
  row->Add(serviceList, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(10));
  regionList =
      new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, "regionList");
  regionList->Append("United States");
  regionList->Append("Europe");
  regionList->SetSelection(location != 0 ? 1 : 0);
  row->Add(regionList, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(10));
  regionPicture = new wxStaticBitmap(this, wxID_ANY, usPicture_, wxDefaultPosition, wxDefaultSize, 0, "regionPicture");
  row->Add(regionPicture, 0, wxALIGN_CENTER_VERTICAL);
  inner->Add(row);
  inner->AddSpacer(FromDIP(10));

  static const char* const kCloudFilesLines[4] = {
      "Your data will be stored in Rackspace datacenters in the United States", "Available for users world-wide",
      "$0.15 per gigabyte per month", "No additional fees for bandwidth or requests"};
  static const char* const kUnitedStatesLines[4] = {
      "Your data will be stored in Amazon.com datacenters in the United States", "Available for users world-wide",
      "$0.15 per gigabyte per month", "No additional fees for bandwidth or requests"};
  static const char* const kEuropeLines[4] = {
      "Your data will be stored in Amazon.com datacenters in Europe", "Offers best performance for European users",
      "$0.15 per gigabyte per month", "No additional fees for bandwidth or requests"};
  cloudFilesBox = CreateServiceDescription(kCloudFilesLines);
  usBox = CreateServiceDescription(kUnitedStatesLines);
  europeBox = CreateServiceDescription(kEuropeLines);
  for (wxWindow* box : {cloudFilesBox, usBox, europeBox}) inner->Add(box);
  inner->AddSpacer(FromDIP(20));
  pricingLink =
      new wxHyperLink(this, wxID_ANY, "Click here for full pricing information", U(HelpRedirectURL("awspricing")));
  inner->Add(pricingLink);
  inner->AddSpacer(FromDIP(20));
  inner->Add(ButtonRow(this), 0, wxALIGN_RIGHT);
  topSizer_->Add(inner, 1, wxEXPAND | wxALL, FromDIP(20));

  usBox->Hide();
  europeBox->Hide();
  shownBox = cloudFilesBox;
  serviceList->Bind(wxEVT_CHOICE, &AccountTypeLocationSelectionDialog::OnBucketLocationChanging, this);
  regionList->Bind(wxEVT_CHOICE, &AccountTypeLocationSelectionDialog::OnBucketLocationChanging, this);
  SetSizerAndFit(topSizer_);
  Centre();
  UpdateDescription();
}

wxWindow* AccountTypeLocationSelectionDialog::CreateServiceDescription(const char* const lines[4]) {
  auto* panel = new DescriptionPanel(this);
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(5, 5)));
  const wxBitmap bullet = BulletPicture();
  for (int i = 0; i < 4; i++) {
    grid->Add(new wxStaticBitmap(panel, wxID_ANY, bullet), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxStaticText(panel, wxID_ANY, lines[i]), 0, wxALIGN_CENTER_VERTICAL);
  }
  panel->SetSizer(grid);
  return panel;
}

int AccountTypeLocationSelectionDialog::Provider() const {
  return serviceList->GetSelection() == amazonS3Index ? amazonAccountKind : kProviderCloudFiles;
}

void AccountTypeLocationSelectionDialog::UpdateDescription() {
  const int provider = Provider();
  regionList->Show(provider != kProviderCloudFiles);
  if (shownBox) shownBox->Hide();
  wxWindow* box = nullptr;
  if (provider == kProviderCloudFiles) {
    box = cloudFilesBox;
    regionPicture->Hide();
  } else if (regionList->GetSelection() == 0) {
    box = usBox;
    regionPicture->SetBitmap(usPicture_);
    regionPicture->Show();
  } else if (regionList->GetSelection() == 1) {
    box = europeBox;
    regionPicture->SetBitmap(europePicture_);
    regionPicture->Show();
  }
  if (box) box->Show();
  shownBox = box;
  topSizer_->Layout();
  Fit();
}

void AccountTypeLocationSelectionDialog::OnBucketLocationChanging(wxCommandEvent&) { UpdateDescription(); }
