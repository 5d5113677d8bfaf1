/*
 * Shows one job's folder tree, option panels, file types and selected files, sends user actions to
 * the selection proxy and draws what the proxy reports back. User handlers make a proxy call and
 * then shorten the think interval, so that Run soon calls Think; OnTimer later calls
 * ProcessEvents, which replays the results through the view operations. folderTreeNodes_ links the
 * controller's node IDs to tree nodes and has to change together with the tree. A link failure
 * travels from Run to OnTimer through linkFailure_ and linkFailed_, and the timer side closes the
 * dialog. Init has to come before any other use, because the constructor creates neither the proxy
 * nor the controls.
 */
#include "monitor/selection/KDMBackupSelectionDialog.h"

#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wupdlock.h>

#include "backup/search/KFoundBackupFileList.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/selection/BackupSelectionProxy.h"
#include "monitor/selection/KDMBackupAdvancedOptionsDialog.h"
#include "monitor/selection/SelectionImages.h"
#include "monitor/selection/SelectionTexts.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/ui/DialogButtons.h"
#include "monitor/ui/KDMHorizontalRule.h"
#include "monitor/ui/MnemonicTarget.h"
#include "service/surface/IKDManager.h"

namespace T = selection_texts;
namespace ids = selection_ids;
namespace names = monitor_settings;

namespace {

constexpr int kTimerMs = 100;

// A caption above a control, bold like the other captions of the monitor.
wxStaticText* Caption(wxWindow* parent, const char* text) {
  auto* label = new wxStaticText(parent, wxID_ANY, text);
  label->SetFont(label->GetFont().Bold());
  return label;
}

// Selects the think thread's exceptions that Run hands to the timer; any other exception only ends
// that thread.
bool IsLinkFailure(const KDException& e) {
  return e.FindCode(xBadObjectHandle) || e.FindCode(xServiceTransport) || e.FindCode(xGatewayTransport);
}

}  // namespace

KDMBackupSelectionDialog::KDMBackupSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                   const wxPoint& pos, const wxSize& size, long style,
                                                   const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name),
      AsyncThread("BackupSelectionDialogThink"),
      timer_(this, ids::kTimer) {}

KDMBackupSelectionDialog::~KDMBackupSelectionDialog() {
  // The think thread goes first: it uses the controller, which goes last.
  Stop();
  timer_.Stop();
  // tree is still null when Init did not get as far as BuildLayout; then there is nothing to save.
  if (settings_ && tree) {
    // A group whose node never arrived has no valid item and counts as collapsed.
    const auto open = [this](int type) {
      const wxTreeItemId item = GroupItem(type);
      return item.IsOk() && tree->IsExpanded(item);
    };
    // The groups are passed in the order 4, 2, 3. ExpandDefaultTreeNode turns the stored number
    // back into a group type with GroupTypeOfSetting.
    settings_->SetInt(names::kBackupSelectionExpandedNode, selection::ExpandedNodeSetting(open(4), open(2), open(3)));
    settings_->SaveColumnWidths(names::kBackupSelectionFileTypes, fileTypes);
    settings_->SaveColumnWidths(names::kBackupSelectionSelectedFiles, selectedFiles);
    settings_->SaveWindowGeometry(names::kBackupSelection, this);
  }
  // The panels were given this raw pointer, and as child windows they are destroyed later, by the
  // base class. Their destructors must therefore not use the controller.
  controller_.reset();
}

int KDMBackupSelectionDialog::ControllerHandle() const { return controller_ ? controller_->ObjectHandle() : 0; }

void KDMBackupSelectionDialog::Init(IKDManager* manager, const BackupJobConfig& job, int bucketID,
                                    const GlobalConfig* global, GenericConfiguration* settings) {
  if (!manager) KD_THROW(xAssertFailed, "manager != NULL");
  platform_ = manager->GetPlatform();
  // Has to exist before BuildLayout, which passes the raw pointer to the panels.
  controller_ = BackupSelectionProxy::Create();
  bucketID_ = bucketID;
  jobType_ = int(job.backupJobType.value);
  settings_ = settings;
  manager_ = manager;
  // Job type 0 is the simple job; every other value builds the options panel for the other kinds.
  BuildLayout(jobType_ != 0);

  tree->AssignImageList(selection::NewTreeImageList());
  // The hidden root is node 0 with type 0. It is registered by hand because AddFolderTreeNode
  // rejects a node whose parent is unknown, so the top level needs a parent to hang from.
  const wxTreeItemId root = tree->AddRoot(T::kRootText, -1, -1, new FolderTreeNode(0, 0, "", 0, 0, ""));
  folderTreeNodes_[0] = tree->NodeOf(root);

  Bind(wxEVT_TIMER, &KDMBackupSelectionDialog::OnTimer, this, ids::kTimer);
  timer_.Start(kTimerMs);

  auto copy = std::make_unique<BackupJobConfig>();
  // The proxy takes ownership of a copy; the user's changes reach the caller only through
  // CreateBackupJobConfig.
  copy->CopyFrom(job, false);
  auto mountPaths = std::make_unique<KestrelStringArray>();
  if (global)
    for (const BucketConfig* disk : global->buckets) {
      // Disks without a network drive for the service's platform are left out; with a null global
      // the list stays empty.
      const CStr drive = disk->networkDrive.GetPlatformValue(GetPlatformType());
      if (!drive.IsEmpty()) mountPaths->Add(drive);
    }
  controller_->Init(this, std::move(copy), std::move(mountPaths), GetCurrentUserName());
  // The semaphore keeps this signal until the thread starts, so the first wait in Run returns at
  // once and the first Think is not delayed.
  ShortenThinkInterval();

  SetMinSize(FromDIP(wxSize(600, 400)));
  if (settings_) {
    settings_->RestoreColumnWidths(names::kBackupSelectionFileTypes, fileTypes);
    settings_->RestoreColumnWidths(names::kBackupSelectionSelectedFiles, selectedFiles);
    settings_->RestoreWindowGeometry(names::kBackupSelection, this);
  }
  // Started last, because Run uses the controller without checking it. If a call above throws, no
  // thread is running yet.
  Start();
}

void KDMBackupSelectionDialog::BuildLayout(bool notSimpleJob) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);

  auto* left = new wxBoxSizer(wxVERTICAL);
  left->Add(Caption(this, T::kFolders), 0);
  left->AddSpacer(FromDIP(2));
  tree = new CheckTreeCtrl(this, ids::kTree, wxDefaultPosition, wxDefaultSize,
                           wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxBORDER_SIMPLE);
  left->Add(tree, 100, wxEXPAND);
  // Only the tree side has a proportion above 0 in this row, so extra window width goes to the
  // tree while the options column keeps its own width.
  row->Add(left, 100, wxEXPAND | wxLEFT | wxTOP, FromDIP(20));

  optionsSizer_ = new wxBoxSizer(wxVERTICAL);
  optionsSizer_->SetMinSize(FromDIP(wxSize(300, -1)));
  optionsSizer_->Add(Caption(this, T::kBackupOptions), 0);
  optionsSizer_->AddSpacer(FromDIP(2));
  optionsSizer_->Add(new KDMHorizontalRule(this), 0, wxEXPAND | wxBOTTOM, FromDIP(5));
  optionsPanel = new BackupSelectionPanel(this, controller_.get(), manager_, bucketID_, notSimpleJob);
  infoPanel = new InformationPanel(this, controller_.get());
  addSharePanel = new AddNetworkSharePanel(this, controller_.get());
  childPanel = new ChildFolderPanel(this, controller_.get());
  excludedPanel = new ExcludedFolderPanel(this, controller_.get());
  // The five panels share one place in the sizer and only one is visible at a time. SetBackupView
  // hides just currentPanel_, so the visible panel and currentPanel_ must agree from the start.
  for (SelectionPanelBase* panel :
       std::initializer_list<SelectionPanelBase*>{optionsPanel, infoPanel, addSharePanel, childPanel, excludedPanel}) {
    optionsSizer_->Add(panel, 0, wxEXPAND);
    panel->Show(panel == infoPanel);
  }
  currentPanel_ = infoPanel;

  fileTypesSizer_ = new wxBoxSizer(wxVERTICAL);
  fileTypesCaption = Caption(this, T::kTypesToBackup);
  fileTypesSizer_->Add(fileTypesCaption, 0);
  fileTypesSizer_->AddSpacer(FromDIP(2));
  fileTypes = new FileTypesList(this, ids::kFileTypes);
  fileTypesSizer_->Add(fileTypes, 100, wxEXPAND);
  PointMnemonicAt(fileTypesCaption, fileTypes);
  optionsSizer_->Add(fileTypesSizer_, 50, wxEXPAND | wxLEFT, FromDIP(15));

  filesSizer_ = new wxBoxSizer(wxVERTICAL);
  filesSizer_->SetMinSize(FromDIP(wxSize(275, -1)));
  wxStaticText* filesCaption = Caption(this, T::kSelectedFiles);
  filesSizer_->Add(filesCaption, 0);
  filesSizer_->AddSpacer(FromDIP(2));
  selectedFiles = new SelectedFileList(this, ids::kSelectedFiles);
  PointMnemonicAt(filesCaption, selectedFiles);
  filesSizer_->Add(selectedFiles, 100, wxEXPAND);
  // Same proportion as the file types above: with both shown they share the free height equally,
  // and with one hidden the other gets it all.
  optionsSizer_->Add(filesSizer_, 50, wxEXPAND | wxLEFT, FromDIP(15));

  loginPanel = new UpdateNetworkSharePanel(this, controller_.get());
  optionsSizer_->Add(loginPanel, 0, wxEXPAND | wxTOP, FromDIP(5));
  // Matches the initial false of fileTypesShown_; SetBackupOptionsIncludeType touches the sizer
  // only when that flag changes.
  optionsSizer_->Show(fileTypesSizer_, false);
  optionsSizer_->Show(filesSizer_, false);
  loginPanel->Hide();
  row->Add(optionsSizer_, 0, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM | wxRIGHT, FromDIP(20));
  top->Add(row, 100, wxEXPAND);

  top->Add(CreateCancelOkRow(this), 0, wxALIGN_RIGHT);
  SetSizer(top);

  Bind(wxEVT_TREE_ITEM_EXPANDING, &KDMBackupSelectionDialog::OnItemExpanding, this, ids::kTree);
  Bind(wxEVT_TREE_SEL_CHANGED, &KDMBackupSelectionDialog::OnSelChanged, this, ids::kTree);
  Bind(wxEVT_TREE_SEL_CHANGING, &KDMBackupSelectionDialog::OnSelChanging, this, ids::kTree);
  Bind(EVT_CHECKTREE_TOGGLED, &KDMBackupSelectionDialog::OnCheckToggled, this, ids::kTree);
  Bind(EVT_CHECKLIST_TOGGLED, &KDMBackupSelectionDialog::OnFileToggled, this, ids::kSelectedFiles);
  Bind(EVT_CHECKLIST_TOGGLED, &KDMBackupSelectionDialog::OnTypeToggled, this, ids::kFileTypes);
  // The include radio buttons, the choice and the subfolder box share one handler, which reads the
  // complete state from the panel whichever control changed.
  Bind(wxEVT_RADIOBUTTON, &KDMBackupSelectionDialog::OnOptionsChanged, this, ids::kIncludeRadio);
  Bind(wxEVT_CHOICE, &KDMBackupSelectionDialog::OnOptionsChanged, this, ids::kIncludeChoice);
  Bind(wxEVT_CHECKBOX, &KDMBackupSelectionDialog::OnOptionsChanged, this, ids::kSubfolders);
  Bind(wxEVT_CHECKBOX, &KDMBackupSelectionDialog::OnExcludeChanged, this, ids::kExclude);
  Bind(wxEVT_BUTTON, &KDMBackupSelectionDialog::OnAdvancedOptions, this, ids::kAdvanced);
  Bind(wxEVT_BUTTON, &KDMBackupSelectionDialog::OnAddShare, this, ids::kAddShare);
  // Enter in the share field does the same as the add button.
  Bind(wxEVT_TEXT_ENTER, &KDMBackupSelectionDialog::OnAddShare, this, ids::kShareField);
  Bind(wxEVT_BUTTON, &KDMBackupSelectionDialog::OnTestLogin, this, ids::kTestLogin);
}

// ---- the two loops ------------------------------------------------------------------

void KDMBackupSelectionDialog::ShortenThinkInterval() {
  // The pacer is told first, so that the waits after this wake-up use the new pace. The signal
  // alone would cut short only the current wait.
  pacer_.UserAction();
  thinkWake_.Signal();
}

void KDMBackupSelectionDialog::RequestStop() {
  AsyncThread::RequestStop();
  // Signalled after the stop flag is set. In the opposite order the thread could wake, see no
  // request and wait for another whole interval while Stop is joining it.
  thinkWake_.Signal();
}

void KDMBackupSelectionDialog::Run() {
  while (!StopRequested()) {
    thinkWake_.WaitTimeout(pacer_.Interval());
    // The wake-up may come from RequestStop; checking again avoids one more service call before
    // the thread ends.
    if (StopRequested()) break;
    try {
      controller_->Think();
    } catch (const KDException& e) {
      if (IsLinkFailure(e)) {
        // The exception is stored before the flag is raised, so a timer tick that sees linkFailed_
        // also finds the exception. The lock covers the pointer, which the other thread moves out.
        std::lock_guard<std::mutex> guard(failureLock_);
        linkFailure_ = std::make_unique<KDException>(e);
        linkFailed_.store(true);
      }
      throw;  // ends the thread; the base logs it
    }
    pacer_.Pass();
  }
}

void KDMBackupSelectionDialog::OnTimer(wxTimerEvent&) {
  // View operations can open a modal box, as DisplayErrorMessage does, and its event loop keeps
  // delivering timer ticks. processing_ drops those ticks, so events are not replayed inside
  // another event; the rest wait until the box is closed.
  if (processing_ || !controller_) return;
  processing_ = true;
  try {
    if (linkFailed_.load()) {
      std::unique_ptr<KDException> failure;
      {
        std::lock_guard<std::mutex> guard(failureLock_);
        failure = std::move(linkFailure_);
      }
      // Thrown again on this thread so that a failure of Think and one of ProcessEvents end in the
      // same handler below.
      if (failure) throw KDException(*failure);
    }
    controller_->ProcessEvents();
    // Called once per tick after the replay, not after each file type event.
    fileTypes->RefreshIfPending();
  } catch (const KDException& e) {
    // Reached by every KDException of the replay, not only by link failures; each of them ends the
    // dialog as cancelled.
    EndWithLinkFailure(e);
  }
  processing_ = false;
}

void KDMBackupSelectionDialog::EndWithLinkFailure(const KDException& e) {
  // Stopped first, so that no further tick uses the controller while the dialog closes.
  timer_.Stop();
  Stop();  // the thread has ended or ends now; join it
  SetReturnCode(wxID_CANCEL);
  EndDialog(wxID_CANCEL);
  // Both handlers are optional. A failure with none of these codes closes the dialog and calls
  // neither. In a modal run they are called before ShowModal returns, because its loop can end
  // only after this call has unwound.
  if (e.FindCode(xBadObjectHandle)) {
    if (linkHandlers_.connectionTakenOver) linkHandlers_.connectionTakenOver();
  } else if (e.code == xServiceTransport || e.code == xGatewayTransport) {
    if (linkHandlers_.dropConnection) linkHandlers_.dropConnection();
  }
}

// ---- view operations ---------------------------------------------------------------

FolderTreeNode* KDMBackupSelectionDialog::FindNode(uint32_t nodeID) const {
  const auto found = folderTreeNodes_.find(nodeID);
  return found == folderTreeNodes_.end() ? nullptr : found->second;
}

// Inserts one node below a known parent and returns nodeID. An unknown parent or an ID already in
// the map throws before the tree is touched.
uint32_t KDMBackupSelectionDialog::AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name,
                                                     const char* path, bool placeholder, int checkState, int folderType,
                                                     const char* data) {
  // Each view operation reports to the pacer first, so the event counts even when the operation
  // then returns early or throws.
  pacer_.EventReplayed();
  FolderTreeNode* parent = FindNode(parentID);
  if (!parent) KD_THROW(xAssertFailed, "parentNode");
  if (FindNode(nodeID)) KD_THROW(xAssertFailed, "folderTreeNodes.Lookup(nodeID) == NULL");
  const wxTreeItemId parentItem = parent->GetId();
  // The first real child replaces the placeholder. This has to precede the Expand below:
  // OnItemExpanding would otherwise see only a placeholder and ask the controller for the children
  // again.
  if (tree->ShowsOnlyPlaceholder(parentItem)) tree->DeleteChildren(parentItem);

  auto* node = new FolderTreeNode(int(nodeID), kind, path ? path : "", checkState, folderType, data ? data : "");
  const int image = selection::NodeImage(kind, checkState, folderType);
  const wxString text = wxString::FromUTF8(name ? name : "");
  wxTreeItemId item;
  // Sorting applies only to the kinds that InsertsSorted names, and only when there are siblings
  // to compare with; other nodes keep the order in which they arrive.
  if (selection::InsertsSorted(kind, folderType) && tree->GetChildrenCount(parentItem, false) > 0) {
    std::vector<std::string> siblings;
    std::vector<wxTreeItemId> ids;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(parentItem, cookie); c.IsOk();
         c = tree->GetNextChild(parentItem, cookie)) {
      siblings.push_back(tree->GetItemText(c).utf8_string());
      ids.push_back(c);
    }
    // The position counts the siblings that come before the new node. With siblings a, b and d,
    // the name c gives 2 and is inserted after ids[1], which is b; position 0 has no predecessor
    // and needs PrependItem.
    const size_t at = selection::SortedInsertPosition(siblings, name ? name : "");
    item = at == 0 ? tree->PrependItem(parentItem, text, image, image, node)
                   : tree->InsertItem(parentItem, ids[at - 1], text, image, image, node);
  } else {
    item = tree->AppendItem(parentItem, text, image, image, node);
  }
  folderTreeNodes_[nodeID] = node;
  // OnItemExpanding removes the placeholder and leaves the item empty, so the item is opened here
  // once a child exists. The type 0 root is skipped because wxTreeCtrl cannot expand a hidden
  // root.
  if (parent->type != 0) tree->Expand(parentItem);
  // Gives the item an expand button before its children are known; opening it makes
  // OnItemExpanding request them.
  if (placeholder) tree->AppendPlaceholder(item);
  // Kinds 1 to 4 are the groups that GroupItem finds again: kind 3 is stored at index 2.
  if (kind >= 1 && kind <= 4) groupItems_[kind - 1] = item;
  return nodeID;
}

void KDMBackupSelectionDialog::AddFile(const char* name, int64_t size, int checkState) {
  pacer_.EventReplayed();
  selectedFiles->AddFile(name, size, checkState);
}

void KDMBackupSelectionDialog::AddFiles(const KFoundBackupFileList& files) {
  // A whole list counts as one event for the pacer.
  pacer_.EventReplayed();
  // Holds back repainting until the method returns, so a long list is drawn once and not row by
  // row.
  wxWindowUpdateLocker freeze(selectedFiles);
  for (const KFoundBackupFile* f = files.First(); f; f = KFoundBackupFileList::Next(f))
    selectedFiles->AddFile(f->filename.c_str(), f->size, f->checkState);
}

void KDMBackupSelectionDialog::ExpandDefaultTreeNode() {
  pacer_.EventReplayed();
  // A path set by the caller wins over the remembered group. The controller opens it step by step
  // through later view events, hence the shorter interval.
  if (!initialPath.empty()) {
    controller_->ExpandPath(CStr(initialPath.c_str()));
    ShortenThinkInterval();
    return;
  }
  const int setting = settings_ ? settings_->GetInt(names::kBackupSelectionExpandedNode, 0) : 0;
  const wxTreeItemId item = GroupItem(selection::GroupTypeOfSetting(setting));
  // Expanding raises OnItemExpanding, which requests the group's folders. If the group has not
  // arrived, the tree stays as it is.
  if (item.IsOk()) tree->Expand(item);
}

void KDMBackupSelectionDialog::SelectTreeNode(uint32_t nodeID) {
  pacer_.EventReplayed();
  FolderTreeNode* node = FindNode(nodeID);
  if (!node) KD_THROW(xAssertFailed, "node");
  // A change of selection raises the same events as a click, so OnSelChanging keeps an edited
  // login and OnSelChanged informs the controller.
  tree->SelectItem(node->GetId());
  tree->EnsureVisible(node->GetId());
}

void KDMBackupSelectionDialog::RelayoutOptions() {
  optionsSizer_->Layout();
  Layout();
}

void KDMBackupSelectionDialog::SetBackupView(int view) {
  pacer_.EventReplayed();
  // The old panel is hidden before the switch and the chosen one shown after it. An unknown view
  // keeps currentPanel_ and so shows the same panel again.
  currentPanel_->Hide();
  switch (view) {
    case 0:
      infoPanel->SetText(T::kInfoCommonFolders);
      currentPanel_ = infoPanel;
      break;
    case 1:
      currentPanel_ = optionsPanel;
      break;
    // Uses the information panel with whatever text it already has, unlike views 0 and 3.
    case 2:
      currentPanel_ = infoPanel;
      break;
    case 3:
      infoPanel->SetText(T::kInfoAllFolders);
      currentPanel_ = infoPanel;
      break;
    case 4:
      currentPanel_ = addSharePanel;
      break;
    case 5:
      currentPanel_ = childPanel;
      break;
    case 6:
      currentPanel_ = excludedPanel;
      break;
    default:
      break;
  }
  currentPanel_->Show();
  loginPanel->Hide();
  optionsSizer_->Show(filesSizer_, false);
  if (view == 1 || view == 5 || view == 6) {
    // Depends on the item selected in the tree at this moment, so the selection must already be
    // the one this view belongs to.
    if (IsNetworkShareSelected()) loginPanel->Show();
    optionsSizer_->Show(filesSizer_, true);
    // View 1 leaves the file types as they are, because SetBackupOptionsIncludeType decides about
    // them.
    if (view == 1) {
      RelayoutOptions();
      return;
    }
  }
  if (fileTypesShown_) {
    // Cleared together with the sizer. If it stayed true, a later include type 0 or 1 would see no
    // change and leave the list hidden.
    fileTypesShown_ = false;
    optionsSizer_->Show(fileTypesSizer_, false);
  }
  RelayoutOptions();
}

void KDMBackupSelectionDialog::SetBackupOptionsExcludedReason(int checkState) {
  pacer_.EventReplayed();
  excludedPanel->SetReason(checkState);
}

void KDMBackupSelectionDialog::SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) {
  pacer_.EventReplayed();
  optionsPanel->SetIncludeType(includeType, includeSubdirs);
  // Types 0 and 1 work with the list, as types to back up or to exclude; from 2 on it is hidden
  // and its caption stays unchanged.
  const bool show = includeType < 2;
  if (show != fileTypesShown_) {
    fileTypesShown_ = show;
    optionsSizer_->Show(fileTypesSizer_, show);
    RelayoutOptions();
  }
  if (includeType == 1) fileTypesCaption->SetLabel(T::kTypesToExclude);
  if (includeType == 0) fileTypesCaption->SetLabel(T::kTypesToBackup);
}

void KDMBackupSelectionDialog::SetBackupOptionsExcludeFolder(bool excluded) {
  pacer_.EventReplayed();
  // SetValue raises no checkbox event in wxWidgets, so OnExcludeChanged does not send the
  // controller's own value back to it.
  childPanel->exclude->SetValue(excluded);
}

void KDMBackupSelectionDialog::SetBackupOptionsNetworkShareLogin(const char* user, const char* password) {
  pacer_.EventReplayed();
  loginPanel->SetLogin(user, password);
}

void KDMBackupSelectionDialog::CollapseToPlaceholder(uint32_t nodeID) {
  pacer_.EventReplayed();
  // The controller's ID type is unsigned, so -1 arrives as 4294967295; it means no node and is
  // ignored.
  if (nodeID == uint32_t(-1)) return;
  FolderTreeNode* node = FindNode(nodeID);
  if (!node) KD_THROW(xAssertFailed, "NULL != node");
  const wxTreeItemId item = node->GetId();
  if (tree->ShowsOnlyPlaceholder(item)) return;
  const FolderTreeNode* selectedNode = tree->NodeOf(tree->GetSelection());
  // Remembered as an ID, because the selected node itself may be deleted below.
  const int64_t selectedID = selectedNode ? selectedNode->nodeID : -1;
  // Forget the nodes below, depth first.
  std::function<void(const wxTreeItemId&)> forget = [&](const wxTreeItemId& parent) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie)) {
      forget(c);
      if (const FolderTreeNode* n = tree->NodeOf(c)) folderTreeNodes_.erase(uint32_t(n->nodeID));
    }
  };
  // Has to run before DeleteChildren: the tree deletes the nodes with their items, and entries
  // left in the map would point to freed memory. Placeholders carry no node and are skipped.
  forget(item);
  tree->Collapse(item);
  tree->DeleteChildren(item);
  // The next expansion finds only the placeholder and loads the children afresh.
  tree->AppendPlaceholder(item);
  // If the remembered ID has left the map, the selection was inside the removed branch and moves
  // up to the collapsed item.
  if (selectedID != -1 && !FindNode(uint32_t(selectedID))) tree->SelectItem(item);
}

void KDMBackupSelectionDialog::SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) {
  pacer_.EventReplayed();
  FolderTreeNode* node = FindNode(nodeID);
  if (!node) KD_THROW(xAssertFailed, "node");
  // Kept in the node as well as in the image, because OnCheckToggled reads it to decide whether to
  // ask first.
  node->checkState = checkState;
  if (node->GetId().IsOk()) {
    const int image = selection::NodeImage(node->type, checkState, node->folderType);
    tree->SetItemImage(node->GetId(), image, wxTreeItemIcon_Normal);
    // A selected item uses its own image; without this line it would go on showing the old state
    // while selected.
    tree->SetItemImage(node->GetId(), image, wxTreeItemIcon_Selected);
  }
}

void KDMBackupSelectionDialog::SetFileCheckState(const char* name, int checkState) {
  pacer_.EventReplayed();
  selectedFiles->SetFileCheckState(name, checkState);
}

void KDMBackupSelectionDialog::UpdateFileTypeCount(const char* typeName, int fileCount, int64_t totalSize,
                                                   const KestrelStringArray* members) {
  pacer_.EventReplayed();
  std::vector<std::string> extensions;
  // A null members gives an empty list of extensions.
  for (int i = 0; members && i < members->Count(); i++) extensions.push_back(members->Get(i).c_str());
  fileTypes->UpdateFileTypeCount(typeName, fileCount, totalSize, extensions);
}

void KDMBackupSelectionDialog::UpdateFileTypeChecked(const char* typeName, int state) {
  pacer_.EventReplayed();
  fileTypes->UpdateFileTypeChecked(typeName, state);
}

void KDMBackupSelectionDialog::ClearFileList() {
  pacer_.EventReplayed();
  selectedFiles->ClearFileList();
}

void KDMBackupSelectionDialog::ClearTypesList() {
  pacer_.EventReplayed();
  fileTypes->ClearTypesList();
}

void KDMBackupSelectionDialog::DisplayErrorMessage(const char* message, const char* title) {
  pacer_.EventReplayed();
  wxMessageDialog box(this, wxString::FromUTF8(message ? message : ""), wxString::FromUTF8(title ? title : ""),
                      wxOK | wxICON_EXCLAMATION);
  box.ShowModal();
}

// ---- user actions --------------------------------------------------------------------

FolderTreeNode* KDMBackupSelectionDialog::SelectedNode() const { return tree->NodeOf(tree->GetSelection()); }

bool KDMBackupSelectionDialog::IsNetworkShareSelected() const {
  if (platform_ != 0 || !tree) return false;
  const wxTreeItemId selected = tree->GetSelection();
  // The root has no parent to examine.
  if (!selected.IsOk() || selected == tree->GetRootItem()) return false;
  const FolderTreeNode* parent = tree->NodeOf(tree->GetItemParent(selected));
  if (!parent) KD_THROW(xAssertFailed, "nodeParent != NULL");
  // Judged by the direct parent alone: the selected item counts as a share when it hangs right
  // below a type 6 node.
  return parent->type == 6;
}

void KDMBackupSelectionDialog::OnItemExpanding(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  // Items whose children are already loaded open without a service call.
  if (!tree->ShowsOnlyPlaceholder(item)) return;
  FolderTreeNode* node = tree->NodeOf(item);
  if (!node) KD_THROW(xAssertFailed, "ret != NULL");
  // Nodes of type 1, 2 and 4 also become the selection when opened; the others leave it where it
  // was.
  if (node->type == 1 || node->type == 2 || node->type == 4) tree->SelectItem(item);
  // The item is empty until AddFolderTreeNode delivers its children and opens it.
  tree->DeleteChildren(item);
  controller_->ExpandPlaceholderParent(uint32_t(node->nodeID));
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnSelChanged(wxTreeEvent& event) {
  const FolderTreeNode* node = tree->NodeOf(event.GetItem());
  if (!node) return;
  controller_->OnSelectedNodeChanged(uint32_t(node->nodeID), true);
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnSelChanging(wxTreeEvent& event) {
  // The old item is still selected during this event, so the typed login is stored for the share
  // it was entered for.
  KeepEditedLogin();
  event.Skip();
}

void KDMBackupSelectionDialog::KeepEditedLogin() {
  if (!IsNetworkShareSelected() || !loginPanel->Edited()) return;
  const FolderTreeNode* node = SelectedNode();
  if (!node) return;
  // The share is identified by its path, not by its node ID.
  controller_->UpdateNetworkShare(CStr(node->path.c_str()), CStr(FieldText(loginPanel->username).c_str()),
                                  CStr(FieldText(loginPanel->password).c_str()));
  // DiscardEdits clears only the modified mark and leaves the text, so the same login is not sent
  // a second time.
  loginPanel->username->DiscardEdits();
  loginPanel->password->DiscardEdits();
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnCheckToggled(wxTreeEvent& event) {
  const FolderTreeNode* node = tree->NodeOf(event.GetItem());
  if (!node) return;
  // State 4 needs a confirmation; any answer but yes leaves the controller uninformed. The node is
  // not changed here: its new state comes back through SetFolderTreeNodeCheckState.
  if (node->checkState == 4) {
    wxString question;
    question.Printf(wxString::FromUTF8(T::kConfirmUncheck), tree->GetItemText(event.GetItem()));
    wxMessageDialog ask(this, question, T::kConfirmCaption, wxYES_NO | wxICON_QUESTION);
    if (ask.ShowModal() != wxID_YES) return;
  }
  controller_->OnNodeChecked(uint32_t(node->nodeID));
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnFileToggled(wxListEvent& event) {
  // The controller knows files by name, so the row index is translated first.
  controller_->OnFileChecked(CStr(selectedFiles->RowName(event.GetIndex()).c_str()));
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnTypeToggled(wxListEvent& event) {
  controller_->OnFileTypeChecked(CStr(fileTypes->GetRowName(event.GetIndex()).c_str()));
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnOptionsChanged(wxCommandEvent&) {
  const FolderTreeNode* node = SelectedNode();
  if (!node) return;
  // Both values are sent together, even if only one control changed.
  controller_->OnBackupOptionsChanged(uint32_t(node->nodeID), optionsPanel->GetIncludeType(),
                                      optionsPanel->GetIncludeSubdirs());
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnExcludeChanged(wxCommandEvent&) {
  const FolderTreeNode* node = SelectedNode();
  if (!node) return;
  controller_->OnFolderExcludedChanged(uint32_t(node->nodeID), childPanel->exclude->GetValue());
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnAdvancedOptions(wxCommandEvent&) {
  const FolderTreeNode* node = SelectedNode();
  if (!node) return;
  // Copied because the timer goes on replaying events while the dialog is open, and
  // CollapseToPlaceholder may delete the node meanwhile.
  const uint32_t nodeID = uint32_t(node->nodeID);
  const int mode = jobType_ == 0 ? KDMBackupAdvancedOptionsDialog::kModeBackupSimple
                                 : KDMBackupAdvancedOptionsDialog::kModeBackupOther;
  KDMBackupAdvancedOptionsDialog dialog(this, T::kAdvancedTitle, optionsPanel->GetScreenPosition(),
                                        FromDIP(wxSize(400, 500)));
  dialog.CreateControls(manager_, bucketID_, mode);
  dialog.Layout();

  CStr remotePath;
  KestrelStringArray folderWildcards, fileWildcards;
  bool backupUnchanged = false;
  controller_->GetBackupAdvancedOptions(nodeID, remotePath, folderWildcards, fileWildcards, backupUnchanged);
  ShortenThinkInterval();
  // Only the simple mode receives the remote path.
  if (mode == KDMBackupAdvancedOptionsDialog::kModeBackupSimple) dialog.SetRemotePath(remotePath.c_str());
  dialog.SetFolderWildcards(folderWildcards);
  dialog.SetFileWildcards(fileWildcards);
  // The dialog may have been built without this box.
  if (dialog.unchanged) dialog.unchanged->SetValue(backupUnchanged);

  // Cancelling returns before the controller is told of any change.
  if (dialog.ShowModal() != wxID_OK) return;
  const std::unique_ptr<KestrelStringArray> folders = dialog.GetFolderWildcards();
  const std::unique_ptr<KestrelStringArray> files = dialog.GetFileWildcards();
  const CStr path = selection::NormalizeRemotePath(dialog.GetRemotePath().c_str());
  controller_->OnBackupAdvancedOptionsChanged(nodeID, path, *folders, *files, dialog.GetBackupUnchanged());
  ShortenThinkInterval();
}

// Tests a login by really connecting. The existing connection is dropped first, since Windows
// refuses a second one to the same server under another user name and an open one could hide a
// wrong password.
bool KDMBackupSelectionDialog::TryAddNetworkShare(const char* path, const char* username, const char* password) {
  if (platform_ != 0) return false;
  const int cancelled = manager_->NetCancelConnection(path);
  // Results 0 and 5 pass without a log entry. Others are logged, but the connection is tried all
  // the same and its result alone decides.
  if (cancelled != 0 && cancelled != 5)
    KD_LOG(5,
           "KDMBackupSelectionDialog::TryAddNetworkShare() could not cancel net connection to test username and "
           "password. Windows returned: %d",
           cancelled);
  return manager_->NetAddConnection(path, username, password);
}

void KDMBackupSelectionDialog::ShowNetworkError(const char* text) {
  wxMessageDialog box(this, text, T::kNetworkError, wxOK | wxICON_ERROR | wxCENTRE);
  box.ShowModal();
}

void KDMBackupSelectionDialog::OnAddShare(wxCommandEvent&) {
  wxBusyCursor busy;
  const std::string path = FieldText(addSharePanel->uncPath);
  // An empty path is ignored without a message.
  if (path.empty()) return;
  const std::string user = FieldText(addSharePanel->username);
  const std::string password = FieldText(addSharePanel->password);
  // Only a share that could be connected reaches the controller; on failure the fields keep their
  // text for another try.
  if (!TryAddNetworkShare(path.c_str(), user.c_str(), password.c_str())) {
    ShowNetworkError(T::kAddShareFailed);
    return;
  }
  controller_->AddNetworkShare(CStr(path.c_str()), CStr(user.c_str()), CStr(password.c_str()));
  ShortenThinkInterval();
}

void KDMBackupSelectionDialog::OnTestLogin(wxCommandEvent&) {
  const wxTreeItemId selected = tree->GetSelection();
  if (!selected.IsOk()) KD_THROW(xAssertFailed, "itemId.IsOk()");
  const FolderTreeNode* node = tree->NodeOf(selected);
  if (!node) KD_THROW(xAssertFailed, "node != NULL");
  const std::string user = FieldText(loginPanel->username);
  const std::string password = FieldText(loginPanel->password);
  if (!TryAddNetworkShare(node->path.c_str(), user.c_str(), password.c_str())) {
    ShowNetworkError(T::kTestLoginFailed);
    return;
  }
  // A login that works is kept at once.
  controller_->UpdateNetworkShare(CStr(node->path.c_str()), CStr(user.c_str()), CStr(password.c_str()));
  // Without this, KeepEditedLogin would send the same login again at the next change of selection.
  loginPanel->username->DiscardEdits();
  loginPanel->password->DiscardEdits();
  ShortenThinkInterval();
}

std::unique_ptr<BackupJobConfig> KDMBackupSelectionDialog::CreateBackupJobConfig() {
  // Closing with OK does not change the tree selection, so a login typed last has not been sent
  // yet; it must reach the controller before the job is built.
  KeepEditedLogin();
  return controller_->CreateBackupJobConfig();
}
