/*
 * Builds the account page: a virtual list over the working copy's accounts, the three buttons that
 * edit them, and the button that removes the configuration. TransferDataToWindow tells the list
 * how many rows there are, and the list then fetches its texts from the working copy while
 * drawing. Each handler edits the working copy first and calls ApplyChanges last; a cancelled
 * dialog returns before that call.
 */
#include "monitor/configure/AccountPanel.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "foundation/port/KestrelLog.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/AccountRules.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/ListColumns.h"

// ---- the list

AmazonAccountsListCtrl::AmazonAccountsListCtrl(wxWindow* parent, GlobalConfig& config)
    : SortableListCtrl(parent, wxID_ANY, wxDefaultPosition, wxWindow::FromDIP(wxSize(400, 100), parent),
                       wxLC_REPORT | wxLC_VIRTUAL | wxBORDER_SIMPLE),
      config_(config) {
  InsertColumn(0, "Nickname", wxLIST_FORMAT_LEFT, 189);
  InsertColumn(1, "Access Key", wxLIST_FORMAT_LEFT, 189);
}

// A virtual list stores no text and asks here for the cells it needs. Each call looks the account
// up again, so a row index left over after a removal gives empty text instead of a stale account.
wxString AmazonAccountsListCtrl::OnGetItemText(long item, long column) const {
  return wxString::FromUTF8(AccountRowText(config_, item, column).c_str());
}

std::vector<long> AmazonAccountsListCtrl::SelectedRows() const {
  std::vector<long> rows;
  // Walking by index gives each selected row once and in ascending order. CollectAccountRemoval
  // depends on there being no duplicates.
  for (long row = 0; row < GetItemCount(); row++)
    if (GetItemState(row, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED) rows.push_back(row);
  return rows;
}

// ---- the box

AmazonAccountsMiniPanel::AmazonAccountsMiniPanel(wxWindow* parent, KDMConfigureDialog& dialog, GlobalConfig& config)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER),
      dialog_(dialog),
      config_(config) {
  auto* box = new GroupBoxSizer(wxHORIZONTAL, this, "Amazon S3 Accounts");
  // The controls are children of the static box, not of the panel. Button clicks still reach the
  // handlers bound on the panel below, because command events travel up through the parents.
  list_ = new AmazonAccountsListCtrl(box->GetStaticBox(), config);
  list_->SetMinSize(FromDIP(wxSize(250, 100)));  // it starts at 400 and gives way in a narrow area
  list_->SetName("Amazon S3 Accounts");
  box->Add(list_, 1, wxEXPAND | wxALL, FromDIP(5));
  auto* buttons = new wxBoxSizer(wxVERTICAL);
  buttons->Add(new wxButton(box->GetStaticBox(), kIdAccountAdd, "&Add..."), 0, wxEXPAND | wxBOTTOM, FromDIP(5));
  change_ = new wxButton(box->GetStaticBox(), kIdAccountChange, "C&hange...");
  remove_ = new wxButton(box->GetStaticBox(), kIdAccountRemove, "Re&move");
  // Nothing is selected yet; OnSelectionChanged enables both buttons later.
  change_->Disable();
  remove_->Disable();
  buttons->Add(change_, 0, wxEXPAND | wxBOTTOM, FromDIP(5));
  buttons->Add(remove_, 0, wxEXPAND);
  box->Add(buttons, 0, wxALL, FromDIP(5));
  SetSizer(box);

  list_->Bind(wxEVT_LIST_ITEM_SELECTED, &AmazonAccountsMiniPanel::OnSelectionChanged, this);
  list_->Bind(wxEVT_LIST_ITEM_DESELECTED, &AmazonAccountsMiniPanel::OnSelectionChanged, this);
  Bind(wxEVT_BUTTON, &AmazonAccountsMiniPanel::OnAdd, this, kIdAccountAdd);
  Bind(wxEVT_BUTTON, &AmazonAccountsMiniPanel::OnChange, this, kIdAccountChange);
  Bind(wxEVT_BUTTON, &AmazonAccountsMiniPanel::OnRemove, this, kIdAccountRemove);
}

bool AmazonAccountsMiniPanel::TransferDataToWindow() {
  long count = 0;
  for (const ConfigAmazonAccount* a = config_.amazonAccounts.First(); a; a = ConfigList<ConfigAmazonAccount>::Next(a))
    count++;
  // A virtual list has exactly as many rows as this number says, so it is set before the columns
  // are fitted to the rows.
  list_->SetItemCount(count);
  FitColumnsToRows(list_);
  list_->Refresh();
  return true;
}

void AmazonAccountsMiniPanel::OnSelectionChanged(wxListEvent&) {
  // Several selected rows enable Change as well; OnChange then explains that it takes one account
  // at a time.
  const bool any = list_->GetSelectedItemCount() > 0;
  change_->Enable(any);
  remove_->Enable(any);
}

void AmazonAccountsMiniPanel::OnAdd(wxCommandEvent&) {
  const ConfigureDialogHost& host = dialog_.Host();
  if (!host.accountDialog) {
    KD_LOG(3, "No storage-account dialog to add an account with\n");
    return;
  }
  std::unique_ptr<ConfigAmazonAccount> added;
  // The null account asks for a new one, which comes back in added. An OK that leaves added empty
  // is treated like a cancel, so no null pointer gets into the list.
  if (host.accountDialog(&dialog_, dialog_.Manager(), nullptr, added) != wxID_OK || !added) return;
  // From here the list holds the account; ApplyAccountRemoval is where a removed one gets deleted.
  config_.amazonAccounts.Append(added.release());
  config_.amazonAccounts.modified = true;
  dialog_.ApplyChanges(kPanelAccount, 0, 0);
}

void AmazonAccountsMiniPanel::OnChange(wxCommandEvent&) {
  const std::vector<long> rows = list_->SelectedRows();
  if (rows.size() != 1) {
    wxMessageDialog box(this, rows.empty() ? "No account is selected." : "You can only change one account at a time.",
                        "Change S3 Account", wxOK);
    box.ShowModal();
    return;
  }
  ConfigAmazonAccount* account = config_.amazonAccounts.First();
  // Rows follow the stored order, so row 2 is two steps from the first account. The walk ends at
  // null if the list is shorter than the row says, and the check below then gives up.
  for (long i = 0; account && i < rows[0]; i++) account = ConfigList<ConfigAmazonAccount>::Next(account);
  const ConfigureDialogHost& host = dialog_.Host();
  if (!account || !host.accountDialog) return;
  // The host's function needs a place for a new account even when it is given an existing one.
  // OnAdd reads that result, this handler does not.
  std::unique_ptr<ConfigAmazonAccount> unused;
  if (host.accountDialog(&dialog_, dialog_.Manager(), account, unused) != wxID_OK) return;
  dialog_.ApplyChanges(kPanelAccount, 0, 0);
}

void AmazonAccountsMiniPanel::OnRemove(wxCommandEvent&) {
  // Collected before asking, because the question names the number of disks that go too. Nothing
  // in the working copy changes until ApplyAccountRemoval runs after the answer.
  const AccountRemoval removal = CollectAccountRemoval(config_, list_->SelectedRows());
  if (removal.accounts.empty()) return;
  const std::string question =
      FormatRemoveAccountsQuestion(static_cast<int>(removal.accounts.size()), static_cast<int>(removal.disks.size()));
  wxMessageDialog ask(this, wxString::FromUTF8(question.c_str()), "Remove Account", wxYES_NO);
  if (ask.ShowModal() == wxID_NO) return;
  // The dialog takes over each removed disk before ApplyChanges runs, so pointers to it that the
  // dialog's windows still hold stay valid.
  for (std::unique_ptr<BucketConfig>& disk : ApplyAccountRemoval(config_, removal))
    dialog_.KeepRemovedBucket(std::move(disk));
  dialog_.ApplyChanges(kPanelAccount, 0, 0);
}

// ---- the panel

AccountPanel::AccountPanel(const ConfigurePanelContext& context) : SettingsPanel(context) { CreateControls(); }

// Runs from the constructor, where a virtual call stops at this class: a subclass's override would
// not be reached there. The base version goes first, since CurrentSizer is used right after it.
void AccountPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  accounts_ = new AmazonAccountsMiniPanel(this, Dialog(), Config());
  body->Add(accounts_, 0, wxEXPAND);
  body->AddSpacer(FromDIP(15));

  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 10)));
  grid->Add(new wxStaticText(this, wxID_ANY, "Remove Configuration:"), 0, wxTOP, FromDIP(8));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxButton(this, kIdAccountRemoveConfiguration, "&Remove Configuration"), 0);
  column->AddSpacer(FromDIP(5));
  AddWrappedText(this, column,
                 "Removing the configuration will remove all of your Kestrel Disk Server Edition configuration "
                 "settings from this computer and run the First Time Setup Wizard.",
                 350);
  grid->Add(column);
  body->Add(grid);
  Bind(wxEVT_BUTTON, &AccountPanel::OnRemoveConfiguration, this, kIdAccountRemoveConfiguration);
}

// The rows are loaded by the box, so the call is passed on to it explicitly.
bool AccountPanel::TransferDataToWindow() { return accounts_->TransferDataToWindow(); }

bool AccountPanel::TransferDataFromWindow() { return accounts_->TransferDataFromWindow(); }

void AccountPanel::OnRemoveConfiguration(wxCommandEvent&) { Dialog().RemoveConfiguration(); }
