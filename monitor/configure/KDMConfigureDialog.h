// The monitor's modal configuration dialog: a tree of settings on the left, the panel of
// the selected item on the right, over a working copy of the service's configuration.
// Panels write the copy when the user leaves them; OK sends it (ApplyChanges) and keeps
// the dialog open when the service refuses it. Panels whose actions cannot wait call the
// service at once and then ApplyChanges; the owner calls Reload when the service reports
// a changed configuration.
//
// Results of ShowModal: wxID_OK (applied), wxID_CANCEL, kConfigureRemovedResult after
// "Remove Configuration" (the caller runs the first-time setup).
// User-interface thread; only the disk lister runs on a thread of its own.
#pragma once

#include <wx/dialog.h>
#include <wx/treectrl.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "disk/vocabulary/VaultObjectNames.h"

class BackgroundBucketLister;
class BackupJobConfig;
class BucketConfig;
class ConfigAmazonAccount;
class GlobalConfig;
class KDManagerProxy;
class KDMConfiguration;
class KDMConfigurePanel;
class wxButton;
class wxScrolledWindow;
struct ConfigureTreeNode;

constexpr int kConfigureRemovedResult = 5110;

// What the dialog asks of the application. Unset members do nothing.
struct ConfigureDialogHost {
  KDMConfiguration* settings = nullptr;  // the monitor's settings (window geometry, show.*); not owned
  // Polls the service quickly for a while, so that a changed configuration comes back
  // soon (after the immediate actions of the panels).
  std::function<void()> requestFastPolling;
  // Resets the service's configuration; false when that failed (the failure was shown).
  std::function<bool()> resetConfiguration;
  // Whether the application shows its status-bar item (the main window also follows
  // the "show.statusbar" setting on its own).
  std::function<void(bool show)> setShowStatusItem;
  // The storage-account dialog ("Add Amazon Account" / "Change Amazon Account") over the
  // parent: account null adds (the new account goes to `added`), else the account is
  // changed in place. Answers the dialog's result.
  std::function<int(wxWindow* parent, KDManagerProxy& manager, ConfigAmazonAccount* account,
                    std::unique_ptr<ConfigAmazonAccount>& added)>
      accountDialog;
};

// The data of a tree item (owned by the tree).
class TreeConfigData : public wxTreeItemData {
 public:
  TreeConfigData(int kind, BucketConfig* bucket, BackupJobConfig* job, const BackupVaultInfo& vault)
      : kind(kind), bucket(bucket), backupJob(job), vaultInfo(vault) {}
  int kind;
  BucketConfig* bucket;        // not owned
  BackupJobConfig* backupJob;  // not owned
  BackupVaultInfo vaultInfo;
};

class KDMConfigureDialog : public wxDialog {
 public:
  KDMConfigureDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
                     const wxSize& size = wxDefaultSize,
                     long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER,
                     const wxString& name = "dialogBox");
  ~KDMConfigureDialog() override;

  // Builds the dialog over the service's active configuration; a KDException of that
  // call reaches the caller. Called once, right after construction.
  void Create(KDManagerProxy& manager, ConfigureDialogHost host = {});

  // Selects the item of a panel kind, within one disk when bucketID is not 0; kind 1
  // keeps the selection. backupJobID is not used.
  void SelectItem(int kind, int bucketID, int backupJobID);
  // Sends the working copy when it was modified ("mgr.Reconfigure", remembering the three
  // values for the next Reload) and always asks the service to save its settings. Throws
  // the KDException of either call.
  void ApplyChanges(int kind, int bucketID, int backupJobID);
  // Replaces the working copy (a copy of `configuration`, or the service's active one),
  // rebuilds the tree and selects the pending selection. Nothing while building or
  // closing.
  void Reload(const GlobalConfig* configuration = nullptr);
  // Makes the panel of the item (none: the welcome panel) the current panel.
  void ShowPanel(const wxTreeItemId& item);
  // Selects the top-level item of that disk ("Application Settings" for no such disk).
  void SelectBucket(int bucketID);
  // "Remove Configuration": asks, resets the service's configuration and ends the
  // dialog with kConfigureRemovedResult.
  void RemoveConfiguration();
  // Applies the working copy and ends the dialog with wxID_OK; on a failure it is shown,
  // the dialog stays open and the answer is false. OK and panels that finish with OK.
  bool FinishWithOK();

  // The panel factory.
  virtual KDMConfigurePanel* CreatePanel(const wxTreeItemId& item);

  KDManagerProxy& Manager() const { return *manager_; }
  GlobalConfig& Config() const { return *globalConfig_; }
  bool Online() const { return online_; }
  const ConfigureDialogHost& Host() const { return host_; }
  void SetClosing() { closing_ = true; }
  // The disk the next Reload selects (kind and job of the pending selection stay).
  void SetPendingBucket(int bucketID) { pending_.bucketID = bucketID; }
  // The item the next Reload selects (kind, disk, job), for the panels' immediate actions.
  void SetPendingSelection(int kind, int bucketID, int backupJobID) { pending_ = {kind, bucketID, backupJobID}; }
  void RequestFastPolling() const {
    if (host_.requestFastPolling) host_.requestFastPolling();
  }
  // Keeps a disk taken out of the working copy alive until the dialog goes: tree items
  // and hidden panels may still point at it.
  void KeepRemovedBucket(std::unique_ptr<BucketConfig> bucket);

  // For tests and the panels.
  wxTreeCtrl* Tree() const { return tree_; }
  KDMConfigurePanel* CurrentPanel() const { return currentPanel_; }
  int PanelHistorySize() const { return static_cast<int>(history_.size()); }
  wxButton* OKButton() const { return okButton_; }
  wxTreeItemId CreateBucketItem() const { return createItem_; }
  bool ListerRunning() const { return lister_ != nullptr; }
  // The item whose data names that disk, among the top-level items; invalid for none.
  wxTreeItemId FindBucketItem(const BucketConfig* bucket) const;
  // Depth-first, pre-order search from `start` (itself first) for an item of that kind (and
  // of that job where backupJobID is not 0).
  wxTreeItemId FindItemOfKind(const wxTreeItemId& start, int kind, int backupJobID = 0) const;

 private:
  void BuildTree();
  // Widens the tree to its longest label, up to a third of the dialog.
  void FitTreeWidth();
  // A panel wider than its area widens the dialog, as far as the display allows, so that
  // panels scroll downwards only.
  void WidenToPanel();
  void AppendNodes(const wxTreeItemId& parent, std::vector<ConfigureTreeNode>& nodes);
  void StopLister();
  void SaveGeometry();

  void OnActivate(wxActivateEvent& event);
  void OnOK(wxCommandEvent& event);
  void OnTreeSelChanged(wxTreeEvent& event);
  void OnTreeSelChanging(wxTreeEvent& event);
  void OnBucketListReady(wxCommandEvent& event);

  KDManagerProxy* manager_ = nullptr;
  ConfigureDialogHost host_;
  std::unique_ptr<GlobalConfig> globalConfig_;
  std::unique_ptr<GlobalConfig> previousConfig_;
  bool online_ = false;
  wxTreeCtrl* tree_ = nullptr;
  wxScrolledWindow* panelArea_ = nullptr;
  KDMConfigurePanel* currentPanel_ = nullptr;
  wxButton* okButton_ = nullptr;
  wxTreeItemId createItem_;
  std::unique_ptr<BackgroundBucketLister> lister_;
  std::vector<std::unique_ptr<BucketConfig>> disconnected_;  // kept until the dialog goes
  std::vector<std::unique_ptr<BucketConfig>> removed_;       // taken out of a working copy
  std::deque<KDMConfigurePanel*> history_;                   // hidden, oldest first, at most two
  struct Selection {
    int kind = 0;
    int bucketID = 0;
    int backupJobID = 0;
  } pending_;
  bool closing_ = false;
  bool activated_ = false;  // OK had the focus of the first activation
  bool building_ = true;
  bool rebuilding_ = false;  // tree events are ignored while BuildTree runs

  wxDECLARE_EVENT_TABLE();
};
