// "Kestrel Disk Account": the stored storage-provider accounts with Add, Change and
// Remove (removing an account removes the disks that use it), and "Remove
// Configuration". Each change goes to the service at once (ApplyChanges with this
// panel's kind, so the reload selects it again). User-interface thread.
#pragma once

#include <vector>

#include "monitor/configure/KDMConfigurePanel.h"
#include "monitor/ui/SortableListCtrl.h"

class wxButton;

// The accounts list: a virtual report list whose rows are the working copy's accounts in
// stored order.
class AmazonAccountsListCtrl : public SortableListCtrl {
 public:
  AmazonAccountsListCtrl(wxWindow* parent, GlobalConfig& config);
  // The selected rows, top to bottom.
  std::vector<long> SelectedRows() const;

 protected:
  wxString OnGetItemText(long item, long column) const override;

 private:
  GlobalConfig& config_;
};

// The "Amazon S3 Accounts" box.
class AmazonAccountsMiniPanel : public wxPanel {
 public:
  AmazonAccountsMiniPanel(wxWindow* parent, KDMConfigureDialog& dialog, GlobalConfig& config);
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override { return true; }

  AmazonAccountsListCtrl* List() const { return list_; }
  wxButton* ChangeButton() const { return change_; }
  wxButton* RemoveButton() const { return remove_; }

  void OnSelectionChanged(wxListEvent& event);
  void OnAdd(wxCommandEvent& event);
  void OnChange(wxCommandEvent& event);
  void OnRemove(wxCommandEvent& event);

 private:
  KDMConfigureDialog& dialog_;
  GlobalConfig& config_;
  AmazonAccountsListCtrl* list_ = nullptr;
  wxButton* change_ = nullptr;
  wxButton* remove_ = nullptr;
};

class AccountPanel : public SettingsPanel {
 public:
  explicit AccountPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  AmazonAccountsMiniPanel* Accounts() const { return accounts_; }

 protected:
  void CreateControls() override;
  virtual void OnRemoveConfiguration(wxCommandEvent& event);

 private:
  AmazonAccountsMiniPanel* accounts_ = nullptr;
};

constexpr int kIdAccountAdd = 10511;
constexpr int kIdAccountChange = 10512;
constexpr int kIdAccountRemove = 10513;
constexpr int kIdAccountRemoveConfiguration = 10514;
