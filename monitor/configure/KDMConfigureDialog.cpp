/*
 * Runs the configuration dialog over a private copy of the service's settings. Create fetches the
 * copy, lays out the window and calls BuildTree, whose items carry pointers into that copy;
 * selecting an item makes ShowPanel build the matching panel. Leaving a panel validates it and
 * writes it to the copy, OK sends the copy through ApplyChanges, and Reload swaps in a fresh copy
 * and rebuilds the tree. The flags building_, rebuilding_ and closing_ keep these paths apart, and
 * replaced copies, disks and panels live on for a while because raw pointers to them may remain.
 */
#include "monitor/configure/KDMConfigureDialog.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wupdlock.h>

#include <algorithm>
#include <functional>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelLog.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/ConfigureImages.h"
#include "monitor/configure/ConfigurePanelFactory.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/ConfigureTree.h"
#include "monitor/configure/KDMConfigurePanel.h"
#include "monitor/selection/BackgroundBucketLister.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ScrollBars.h"

namespace {

// Both saving and restoring use this key, so changing it makes the dialog lose the size and place
// stored under the old one.
constexpr char kGeometryName[] = "config2";
// Width and height are device-independent pixels; they go through FromDIP before use.
constexpr int kDialogWidth = 780;
constexpr int kDialogHeight = 635;
// Counts hidden panels only; the current panel comes on top of it.
constexpr int kHistoryLimit = 2;

// Answers null for an invalid item and for one without data, such as the hidden root, so callers
// test the result before reading it.
TreeConfigData* DataOf(const wxTreeCtrl* tree, const wxTreeItemId& item) {
  if (!item.IsOk()) return nullptr;
  return dynamic_cast<TreeConfigData*>(tree->GetItemData(item));
}

// Limits a size to the usable area of the first display, whichever display the dialog is on. On an
// area of 1920 x 600, a size of 780 x 635 becomes 780 x 600.
wxSize BoundedByDisplay(wxSize size) {
  const wxRect area = wxDisplay(0u).GetClientArea();
  return wxSize(std::min(size.x, area.width), std::min(size.y, area.height));
}

}  // namespace

// Cancel has no entry here, so wxDialog's own handling ends the dialog; what the panels wrote to
// the working copy is then dropped unsent.
wxBEGIN_EVENT_TABLE(KDMConfigureDialog, wxDialog) EVT_ACTIVATE(KDMConfigureDialog::OnActivate)
    EVT_BUTTON(wxID_OK, KDMConfigureDialog::OnOK) EVT_TREE_SEL_CHANGED(wxID_ANY, KDMConfigureDialog::OnTreeSelChanged)
        EVT_TREE_SEL_CHANGING(wxID_ANY, KDMConfigureDialog::OnTreeSelChanging) wxEND_EVENT_TABLE()

            KDMConfigureDialog::KDMConfigureDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                   const wxPoint& pos, const wxSize& size, long style,
                                                   const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name) {
  Bind(EVT_BUCKET_LIST_READY, &KDMConfigureDialog::OnBucketListReady, this);
}

KDMConfigureDialog::~KDMConfigureDialog() {
  // While building_ is still true, Create did not finish, and saving would overwrite the stored
  // geometry with that of a half-made window. After a cancel, this is the place where the geometry
  // gets saved.
  if (!building_) SaveGeometry();
  // The lister was given this dialog as its target, so it goes before the tree and the panels do.
  StopLister();
  // The panels (current and hidden) are child windows: they go with the dialog, before
  // the copies they point into.
  for (KDMConfigurePanel* panel : history_) panel->Destroy();
  history_.clear();
  // The tree is null when Create threw before making it, for instance while fetching the
  // configuration.
  if (tree_) tree_->DeleteAllItems();
  DestroyChildren();
}

void KDMConfigureDialog::Create(KDManagerProxy& manager, ConfigureDialogHost host) {
  manager_ = &manager;
  host_ = std::move(host);
  globalConfig_ = manager.GetActiveConfiguration();
  KD_ASSERT_TEXT(globalConfig_ != nullptr, "globalConfig");

  // A failed query counts as offline: the dialog still opens, with the yellow banner and without a
  // lister.
  try {
    online_ = manager.IsOnline(true, nullptr);
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Unable to learn whether the service is online");
    online_ = false;
  }

  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(new wxStaticBitmap(this, wxID_ANY, ConfigureBannerImage()), 0, wxALL, FromDIP(5));
  if (!online_) {
    auto* banner = new wxPanel(this, wxID_ANY);
    banner->SetBackgroundColour(wxTheColourDatabase->Find("YELLOW"));
    auto* text = new wxStaticText(banner, wxID_ANY,
                                  "Kestrel Disk Server Edition is offline; only a subset of configuration options are "
                                  "available.");
    wxFont font = text->GetFont();
    font.SetPointSize(15);
    text->SetFont(font);
    text->Wrap(FromDIP(kDialogWidth - 40));
    auto* bannerSizer = new wxBoxSizer(wxVERTICAL);
    bannerSizer->Add(text, 0, wxALL, FromDIP(8));
    banner->SetSizer(bannerSizer);
    top->Add(banner, 0, wxEXPAND);
    top->Add(new wxStaticLine(this), 0, wxEXPAND);
  }

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  tree_ = new wxTreeCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(220, -1)),
                         wxTR_HIDE_ROOT | wxTR_HAS_BUTTONS | wxTR_NO_LINES | wxTR_SINGLE);
  wxFont treeFont = tree_->GetFont();
  if (treeFont.GetPointSize() < 10) {
    treeFont.SetPointSize(10);
    tree_->SetFont(treeFont);
  }
  row->Add(tree_, 0, wxEXPAND);
  row->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL), 0, wxEXPAND);
  panelArea_ = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL);
  panelArea_->SetScrollRate(10, 10);
  KeepScrollBarsShown(panelArea_);
  panelArea_->SetSizer(new wxBoxSizer(wxVERTICAL));
  row->Add(panelArea_, 1, wxEXPAND);
  top->Add(row, 1, wxEXPAND);
  top->Add(new wxStaticLine(this), 0, wxEXPAND);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddSpacer(FromDIP(20));
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxTOP | wxBOTTOM, FromDIP(10));
  buttons->AddSpacer(FromDIP(12));
  okButton_ = new wxButton(this, wxID_OK, "OK");
  okButton_->SetDefault();
  buttons->Add(okButton_, 0, wxTOP | wxBOTTOM | wxRIGHT, FromDIP(10));
  top->Add(buttons, 0, wxEXPAND);
  SetSizer(top);

  const wxSize size = BoundedByDisplay(FromDIP(wxSize(kDialogWidth, kDialogHeight)));
  SetMinSize(size);
  SetSize(size);

  // An invalid item stands for the welcome panel. With building_ still true, this first panel may
  // widen the dialog.
  ShowPanel(wxTreeItemId());
  // AssignImageList hands the list to the tree, which deletes it.
  tree_->AssignImageList(MakeConfigureTreeImages());

  if (host_.settings) {
    host_.settings->RestoreWindowGeometry(kGeometryName, this);
    // The stored size may come from a larger display, so it is limited again to the present one.
    const wxSize now = GetSize();
    const wxSize fitted = BoundedByDisplay(now);
    if (fitted != now) SetSize(fitted);
  }

  // BuildTree runs with building_ still true, so FitTreeWidth may enlarge the dialog and a Reload
  // arriving meanwhile is ignored. Clearing the flag afterwards lets Reload work and the
  // destructor save the geometry.
  BuildTree();
  building_ = false;
}

void KDMConfigureDialog::FitTreeWidth() {
  // Every label at its depth, with its picture and the expander's indent.
  int widest = 0;
  // A std::function, because the lambda calls itself for each level. Children of collapsed items
  // are measured too, so expanding one later needs no new width.
  std::function<void(const wxTreeItemId&, int)> measure = [&](const wxTreeItemId& parent, int depth) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId item = tree_->GetFirstChild(parent, cookie); item.IsOk();
         item = tree_->GetNextChild(parent, cookie)) {
      const int x = (depth + 1) * int(tree_->GetIndent()) + FromDIP(16 + 6 + 36);
      widest = std::max(widest, x + tree_->GetTextExtent(tree_->GetItemText(item)).x);
      measure(item, depth + 1);
    }
  };
  if (tree_->GetRootItem().IsOk()) measure(tree_->GetRootItem(), 0);
  // Measured against the dialog's first size, not its present one: a size restored from
  // an earlier opening already holds what the tree took then.
  const wxSize first = BoundedByDisplay(FromDIP(wxSize(kDialogWidth, kDialogHeight)));
  // At 100% scaling with a first size of 780, a longest label needing 300 is cut to 780 / 3 = 260.
  // The dialog then needs 780 + 260 - 220 = 820, as far as the display allows.
  const int base = FromDIP(220);
  const int width = std::min(std::max(base, widest), first.x / 3);
  // The tree only ever grows: shorter labels after a reload leave its width alone.
  if (width <= std::max(tree_->GetMinSize().x, base)) return;
  tree_->SetMinSize(wxSize(width, -1));
  // While the dialog is made, it is at least its first width and what the tree takes
  // beyond its own first width, so the panels keep their room; a wider size (the user's)
  // stays as it is. Once made it keeps the size it has: the tree takes the room from the
  // panels, which scroll.
  if (building_) {
    const int needed = BoundedByDisplay(wxSize(first.x + width - base, first.y)).x;
    SetMinSize(wxSize(std::max(GetMinSize().x, needed), GetMinSize().y));
    if (GetSize().x < needed) SetSize(wxSize(needed, GetSize().y));
  }
  Layout();
}

void KDMConfigureDialog::BuildTree() {
  wxBusyCursor busy;
  tree_->Freeze();
  // Deleting and adding items can raise selection events. With this flag set the handlers return
  // at once, so no panel is validated or built for a half-filled tree.
  rebuilding_ = true;
  tree_->DeleteAllItems();
  // The old id names an item that was just deleted; it stays invalid if the new tree has no
  // kPanelAddBucket item.
  createItem_ = wxTreeItemId();
  const wxTreeItemId root = tree_->AddRoot("ROOT");

  KDManagerProxy* manager = manager_;
  std::vector<ConfigureTreeNode> nodes = BuildConfigureTree(
      *globalConfig_, online_, [manager](int bucketID) { return manager->GetBackupVaultList(bucketID); });
  AppendNodes(root, nodes);
  wxTreeItemIdValue cookie;
  for (wxTreeItemId item = tree_->GetFirstChild(root, cookie); item.IsOk(); item = tree_->GetNextChild(root, cookie)) {
    const TreeConfigData* data = DataOf(tree_, item);
    if (data && data->kind == kPanelAddBucket) createItem_ = item;
    if (data && data->kind == kPanelAppSettings) tree_->Collapse(item);
  }
  rebuilding_ = false;

  // The panel on show may have been built over data that Reload has just replaced, so the welcome
  // panel takes its place and the old one is hidden.
  ShowPanel(wxTreeItemId());
  StopLister();
  tree_->Thaw();
  FitTreeWidth();

  // Each rebuild starts a new lister, since the items an earlier one led to went with the old
  // tree. Offline, none is started.
  if (online_) {
    lister_ = std::make_unique<BackgroundBucketLister>(manager_, this);
    lister_->Start();
  }
}

// Adds each node before its children, because the new item is the parent for the recursive call.
// The tree owns the TreeConfigData objects, but not the disks and jobs they point to.
void KDMConfigureDialog::AppendNodes(const wxTreeItemId& parent, std::vector<ConfigureTreeNode>& nodes) {
  for (ConfigureTreeNode& node : nodes) {
    const int image = TreeImageIndexOf(node.kind);
    const wxTreeItemId item = tree_->AppendItem(parent, wxString::FromUTF8(node.caption.c_str()), image, image,
                                                new TreeConfigData(node.kind, node.bucket, node.job, node.vault));
    AppendNodes(item, node.children);
  }
}

void KDMConfigureDialog::KeepRemovedBucket(std::unique_ptr<BucketConfig> bucket) {
  removed_.push_back(std::move(bucket));
}

void KDMConfigureDialog::StopLister() { lister_.reset(); }

void KDMConfigureDialog::SaveGeometry() {
  if (host_.settings) host_.settings->SaveWindowGeometry(kGeometryName, this);
}

void KDMConfigureDialog::OnBucketListReady(wxCommandEvent& event) {
  // The list belongs to this method from here on and is freed at its end, also when nothing could
  // be inserted.
  FoundBucketList* list = TakeBucketList(event);
  if (!list) return;
  const wxTreeItemId root = tree_->GetRootItem();
  // Found disks go in front of the kPanelAddBucket item, or to the end without one. With no item
  // to insert after, the list is dropped.
  wxTreeItemId anchor = createItem_.IsOk() ? tree_->GetPrevSibling(createItem_) : tree_->GetLastChild(root);
  if (root.IsOk() && anchor.IsOk()) {
    const bool several = ListHasSeveralAccounts(*list);
    wxWindowUpdateLocker freeze(tree_);
    // A list of an earlier lister may still have been queued when the tree was rebuilt:
    // the latest list replaces what an earlier one inserted.
    std::vector<wxTreeItemId> earlier;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId item = tree_->GetFirstChild(root, cookie); item.IsOk();
         item = tree_->GetNextChild(root, cookie)) {
      const TreeConfigData* data = DataOf(tree_, item);
      if (data && data->kind == kPanelDisconnectedBucket) earlier.push_back(item);
    }
    for (const wxTreeItemId& item : earlier) tree_->Delete(item);
    // Looked up again, because the first anchor may have been one of the items just deleted.
    anchor = createItem_.IsOk() ? tree_->GetPrevSibling(createItem_) : tree_->GetLastChild(root);
    const int image = TreeImageIndexOf(kPanelDisconnectedBucket);
    for (const FoundBucketInfo* found = list->First(); found; found = FoundBucketList::Next(found)) {
      if (IsFoundBucketConfigured(*globalConfig_, *found)) continue;
      // The object must be owned before the item gets its raw pointer. Later growth of the vector
      // moves the unique_ptrs, not the disks, so pointers held by items and panels stay valid.
      disconnected_.push_back(BucketConfigFromFound(*found, globalConfig_.get()));
      // Every item goes directly after the same anchor, so a list of A, B, C appears in the tree
      // as C, B, A.
      tree_->InsertItem(root, anchor, wxString::FromUTF8(DisconnectedBucketCaption(*found, several).c_str()), image,
                        image, new TreeConfigData(kPanelDisconnectedBucket, disconnected_.back().get(), nullptr, {}));
    }
  }
  DeleteFoundBucketList(&list);
}

KDMConfigurePanel* KDMConfigureDialog::CreatePanel(const wxTreeItemId& item) {
  ConfigurePanelContext context;
  context.parent = panelArea_;
  context.dialog = this;
  context.config = globalConfig_.get();
  const TreeConfigData* data = DataOf(tree_, item);
  if (!data) return CreateConfigurePanel(context);  // kind 0: welcome
  context.kind = data->kind;
  context.bucket = data->bucket;
  context.job = data->backupJob;
  context.vault = data->vaultInfo;
  return CreateConfigurePanel(context);
}

// The outgoing panel is hidden and not destroyed, so code of that panel which led here still has a
// live object when control returns to it.
void KDMConfigureDialog::ShowPanel(const wxTreeItemId& item) {
  wxWindowUpdateLocker freeze(this);
  wxSizer* sizer = panelArea_->GetSizer();
  if (currentPanel_) {
    // Detach takes the panel out of the layout without deleting it; the scrolled window stays its
    // parent.
    sizer->Detach(currentPanel_);
    currentPanel_->Hide();
    history_.push_back(currentPanel_);
    currentPanel_ = nullptr;
    // With P1 and P2 hidden and P3 on show, opening P4 makes the history P1, P2, P3, and P1 is
    // destroyed.
    if (static_cast<int>(history_.size()) > kHistoryLimit) {
      history_.front()->Destroy();
      history_.pop_front();
    }
  }
  currentPanel_ = CreatePanel(item);
  sizer->Add(currentPanel_, 1, wxEXPAND);
  sizer->Layout();
  panelArea_->FitInside();
  panelArea_->Layout();
  // The fields are filled before WidenToPanel measures the panel, so its best size can reflect
  // their content.
  currentPanel_->TransferDataToWindow();
  WidenToPanel();
}

void KDMConfigureDialog::WidenToPanel() {
  // Only the first panel, while the dialog is made and before the size the user left is
  // restored: a dialog that grew with every wider panel chosen (and kept that size for
  // the next opening) never stopped growing. A wider panel scrolls.
  if (!building_) return;
  // The panel's width, and the vertical bar's when it is taller than its area.
  const wxSize best = currentPanel_->GetBestSize();
  // For a panel of 560 x 700 in an area of 540 x 500 and a bar of 17, missing is 560 + 17 - 540 =
  // 37.
  const int bar = best.y > panelArea_->GetSize().y ? wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, panelArea_) : 0;
  const int missing = best.x + bar - panelArea_->GetSize().x;
  if (missing <= 0) return;
  const wxSize grown = BoundedByDisplay(GetSize() + wxSize(missing, 0));
  // At the display's edge the bounded size is no wider than the present one, and setting it could
  // shrink the dialog.
  if (grown.x <= GetSize().x) return;
  SetSize(grown);
  Layout();
  panelArea_->FitInside();
}

// Runs before the selection moves. A panel that fails validation or cannot write its data vetoes
// the change, so the old item stays selected. Without an old item, as after a rebuild, there is
// nothing to check.
void KDMConfigureDialog::OnTreeSelChanging(wxTreeEvent& event) {
  if (rebuilding_ || !currentPanel_) return;
  const wxTreeItemId old = event.GetOldItem();
  if (!old.IsOk() || old == event.GetItem()) return;
  if (!currentPanel_->Validate() || !currentPanel_->TransferDataFromWindow()) event.Veto();
}

void KDMConfigureDialog::OnTreeSelChanged(wxTreeEvent& event) {
  if (rebuilding_) return;
  if (event.GetItem() != event.GetOldItem()) ShowPanel(event.GetItem());
}

// Does not skip the event, so wxDialog's default OK handling, which would close the dialog by
// itself, stays out of the way.
void KDMConfigureDialog::OnOK(wxCommandEvent&) {
  if (!currentPanel_->Validate() || !currentPanel_->TransferDataFromWindow()) return;
  SaveGeometry();
  FinishWithOK();
}

bool KDMConfigureDialog::FinishWithOK() {
  // Set before the copy is sent, so a Reload arriving during the call does not replace the copy or
  // rebuild the tree. A failure clears it again, because the dialog stays in use.
  closing_ = true;
  try {
    ApplyChanges(0, 0, 0);
  } catch (KDException& e) {
    closing_ = false;
    e.AddLocation(__FILE__, __LINE__, "");
    ShowExceptionDialog(2, e, "Error applying new configuration settings", nullptr);
    return false;
  }
  // EndModal is valid only for a dialog run with ShowModal; otherwise the result is stored and the
  // window just hidden.
  if (IsModal()) {
    EndModal(wxID_OK);
  } else {
    SetReturnCode(wxID_OK);
    Hide();
  }
  return true;
}

void KDMConfigureDialog::OnActivate(wxActivateEvent& event) {
  // OK takes the focus when the dialog first comes up; a person coming back to it later
  // finds the focus where they left it.
  if (event.GetActive() && okButton_ && !activated_) {
    activated_ = true;
    okButton_->SetFocus();
    return;
  }
  event.Skip();
}

// Looks at top-level items only. Passing null finds the first item whose data names no disk.
wxTreeItemId KDMConfigureDialog::FindBucketItem(const BucketConfig* bucket) const {
  const wxTreeItemId root = tree_->GetRootItem();
  if (!root.IsOk()) return {};
  wxTreeItemIdValue cookie;
  for (wxTreeItemId item = tree_->GetFirstChild(root, cookie); item.IsOk(); item = tree_->GetNextChild(root, cookie)) {
    const TreeConfigData* data = DataOf(tree_, item);
    if (data && data->bucket == bucket) return item;
  }
  return {};
}

wxTreeItemId KDMConfigureDialog::FindItemOfKind(const wxTreeItemId& start, int kind, int backupJobID) const {
  if (!start.IsOk()) return {};
  const TreeConfigData* data = DataOf(tree_, start);
  // With backupJobID 0 the kind alone decides; otherwise an item without a job never matches.
  if (data && data->kind == kind &&
      (backupJobID == 0 || (data->backupJob && data->backupJob->backupJobID.value == backupJobID)))
    return start;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree_->GetFirstChild(start, cookie); child.IsOk();
       child = tree_->GetNextChild(start, cookie)) {
    const wxTreeItemId found = FindItemOfKind(child, kind, backupJobID);
    if (found.IsOk()) return found;
  }
  return {};
}

// An unknown disk, or a kind missing below it, leaves the selection unchanged. With bucketID 0 the
// search covers the whole tree.
void KDMConfigureDialog::SelectItem(int kind, int bucketID, int backupJobID) {
  if (kind == kPanelKeepSelection) return;
  wxTreeItemId start = tree_->GetRootItem();
  if (bucketID != 0) {
    const BucketConfig* bucket = globalConfig_->FindBucket(bucketID);
    if (!bucket) return;
    start = FindBucketItem(bucket);
    if (!start.IsOk()) return;
  }
  // A panel of a job is that job's; another job's panel of the same kind is no answer.
  const wxTreeItemId item = FindItemOfKind(start, kind, backupJobID);
  if (!item.IsOk()) return;
  // Selecting raises the tree events, and OnTreeSelChanged then builds the panel.
  tree_->SelectItem(item);
  tree_->Expand(item);
}

void KDMConfigureDialog::SelectBucket(int bucketID) {
  const wxTreeItemId item = FindBucketItem(globalConfig_->FindBucket(bucketID));
  if (item.IsOk()) tree_->SelectItem(item);
}

void KDMConfigureDialog::ApplyChanges(int kind, int bucketID, int backupJobID) {
  // An unmodified copy is not sent and leaves pending_ alone, so a selection set through
  // SetPendingSelection still awaits the next Reload.
  if (globalConfig_->IsModified()) {
    pending_ = {kind, bucketID, backupJobID};
    try {
      wxBusyCursor busy;
      // The service call gets a copy of its own, so the dialog keeps its working copy if the call
      // throws.
      manager_->Reconfigure(std::make_unique<GlobalConfig>(*globalConfig_, true));
      KestrelGrowl::GetInstance().enabled = globalConfig_->sendGrowlNotifications.value;
    } catch (KDException& e) {
      KD_REPORT(2, kReportError, e, "Error applying new configuration settings");
      throw;
    }
  }
  manager_->SaveConfigAllowing(2);
}

void KDMConfigureDialog::Reload(const GlobalConfig* configuration) {
  // While building, Create is still filling the window; while closing, the copy is being sent or
  // the dialog is ending.
  if (closing_ || building_) return;
  std::unique_ptr<GlobalConfig> fresh =
      configuration ? std::make_unique<GlobalConfig>(*configuration, false) : manager_->GetActiveConfiguration();
  KD_ASSERT_TEXT(fresh != nullptr, "globalConfig");
  // The copies move one place along: the working copy becomes the previous one, and the former
  // previous one is held in a local until the tree has been rebuilt. Old tree items and the old
  // panel may point into the replaced copy while BuildTree clears them away.
  std::unique_ptr<GlobalConfig> oldPrevious = std::move(previousConfig_);
  previousConfig_ = std::move(globalConfig_);
  globalConfig_ = std::move(fresh);
  BuildTree();
  // Taken and cleared first, so a selection is used for one reload only. With kind and disk both
  // 0, as after FinishWithOK, the welcome panel stays.
  const Selection wanted = pending_;
  pending_ = {};
  if (wanted.kind != 0)
    SelectItem(wanted.kind, wanted.bucketID, wanted.backupJobID);
  else if (wanted.bucketID != 0)
    SelectBucket(wanted.bucketID);
  oldPrevious.reset();
}

void KDMConfigureDialog::RemoveConfiguration() {
  wxMessageDialog ask(this,
                      "Kestrel Disk Server Edition will now erase its configuration from your system and start the "
                      "First Time Setup Wizard.  A backup copy of your configuration will be saved.\n\nAre you sure "
                      "you want to erase the Kestrel Disk Server Edition configuration from this computer?",
                      "Confirm Remove Configuration", wxOK | wxCANCEL);
  if (ask.ShowModal() != wxID_OK) return;
  // Without a callback, or when it answers false, the dialog stays open.
  if (!host_.resetConfiguration || !host_.resetConfiguration()) return;  // the failure was shown
  if (IsModal()) {
    // This result, unlike wxID_OK, tells the caller that the configuration is gone; the working
    // copy is not applied.
    EndModal(kConfigureRemovedResult);
  } else {
    SetReturnCode(kConfigureRemovedResult);
    Hide();
  }
}
