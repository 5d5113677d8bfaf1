/*
 * Shows a disk's configured sync folders and the remaining folders under "/sync" as one check
 * list, and opens the options dialog on its rows. SetSyncFolders must run before a dialog is
 * opened, because it stores the manager and disk number that the dialog receives. Edits go to the
 * configurations held by the list, and the page sees them when it calls GetSyncFolders. An empty
 * local folder marks a row that is not synced here.
 */
#include "monitor/sync/SyncFoldersMiniPanel.h"

#include <wx/sizer.h>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/text/KestrelPathText.h"
#include "monitor/sync/KDMSyncFolderOptionsDialog.h"
#include "service/surface/IKDManager.h"

SyncFoldersMiniPanel::SyncFoldersMiniPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                           long style, const wxString& name)
    : wxPanel(parent, id, pos, size, style, name) {
  // A virtual call from a constructor runs this class's version, even when a derived class
  // overrides CreateControls.
  CreateControls();
}

void SyncFoldersMiniPanel::CreateControls() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  list = new SyncFoldersList(this, kIdSyncFolderList, wxDefaultPosition, wxDefaultSize,
                             wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE);
  list->SetName("syncFolders");
  list->AppendColumn("Sync Folder", wxLIST_FORMAT_LEFT, 150);
  list->AppendColumn("Local Folder", wxLIST_FORMAT_LEFT, 250);
  top->Add(list, 1, wxEXPAND);
  top->AddSpacer(FromDIP(7));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  addButton = new wxButton(this, kIdAddSyncFolder, "&Add Sync Folder");
  row->Add(addButton);
  row->AddSpacer(FromDIP(10));
  optionsButton = new wxButton(this, kIdSyncFolderOptions, "&Folder Options");
  optionsButton->Disable();
  row->Add(optionsButton);
  top->Add(row);
  top->AddSpacer(FromDIP(7));
  SetSizer(top);
  SetMinSize(FromDIP(wxSize(420, 200)));

  list->Bind(EVT_CHECKLIST_TOGGLED, &SyncFoldersMiniPanel::OnSyncFolderChecked, this);
  list->Bind(wxEVT_LIST_ITEM_SELECTED, &SyncFoldersMiniPanel::OnFolderSelected, this);
  list->Bind(wxEVT_LIST_ITEM_DESELECTED, &SyncFoldersMiniPanel::OnFolderDeselected, this);
  addButton->Bind(wxEVT_BUTTON, &SyncFoldersMiniPanel::OnAddSyncFolder, this);
  optionsButton->Bind(wxEVT_BUTTON, &SyncFoldersMiniPanel::OnFolderOptions, this);
}

void SyncFoldersMiniPanel::SetSyncFolders(IKDManager* manager, int bucketID,
                                          const ConfigList<BackupDirectoryConfig>& syncConfig) {
  list->Clear();
  optionsButton->Disable();
  // The pointer is kept without ownership, so the manager must outlive every later use of the
  // dialogs.
  manager_ = manager;
  bucketID_ = bucketID;
  std::unique_ptr<DirectoryList> listing = manager->GetDirectoryListing(bucketID, "/sync");
  for (const BackupDirectoryConfig* config : syncConfig) {
    CStr path = config->basePath.value;
    NormalizePath(path, kNormalizeRemoveTrailing, kPathStyleUnix);
    if (listing) {
      for (DirectoryEntry* e = listing->First(); e; e = DirectoryList::Next(e)) {
        if (e->path && path.View() == e->path) {
          // Taking matched entries out leaves only unconfigured folders for the second loop, so no
          // folder is listed twice. The loop must end here, since the removed entry can no longer
          // be used to step on.
          listing->RemoveEntry(e);
          break;
        }
      }
    }
    list->AddDirectory(std::make_unique<BackupDirectoryConfig>(*config, true));
  }
  if (!listing) return;
  // If the listing holds "docs" and "photos" and only "docs" is configured, this adds "photos",
  // with nothing but its remote path set.
  for (DirectoryEntry* e = listing->First(); e; e = DirectoryList::Next(e)) {
    if (!e->isDirectory || !e->path) continue;
    auto config = std::make_unique<BackupDirectoryConfig>();
    config->basePath.Set(e->path);
    list->AddDirectory(std::move(config));
  }
}

void SyncFoldersMiniPanel::GetSyncFolders(ConfigList<BackupDirectoryConfig>& syncConfig) const {
  list->GetDirectories(syncConfig);
}

bool SyncFoldersMiniPanel::RunOptionsDialog(BackupDirectoryConfig* config, bool newFolder) {
  KDMSyncFolderOptionsDialog dialog(this, wxID_ANY, "Sync Folder Configuration", wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE, "dialogBox");
  // The dialog edits config in place, so it must stay alive until ShowModal returns. An existing
  // row is also among the items passed, and the conflict checks skip it by address.
  dialog.Init(manager_, config, list->GetItems(), bucketID_, newFolder);
  dialog.CentreOnParent();
  return dialog.ShowModal() == wxID_OK;
}

void SyncFoldersMiniPanel::OnSyncFolderChecked(wxListEvent& event) {
  BackupDirectoryItem* item = list->GetItemForEvent(event);
  if (!item) return;
  if (!item->unchecked) {
    // Unchecking keeps the configuration, so checking the row again needs no dialog while its
    // local folder is set.
    item->unchecked = true;
  } else {
    if (item->config->directoryName.value.IsEmpty()) RunOptionsDialog(item->config.get(), false);
    // The state follows the local folder rather than the dialog's result: after Cancel the folder
    // is still empty and the row stays unchecked.
    item->unchecked = item->config->directoryName.value.IsEmpty();
  }
  list->Refresh();
}

void SyncFoldersMiniPanel::OnFolderSelected(wxListEvent&) { optionsButton->Enable(); }

void SyncFoldersMiniPanel::OnFolderDeselected(wxListEvent&) { optionsButton->Disable(); }

void SyncFoldersMiniPanel::OnAddSyncFolder(wxCommandEvent&) {
  auto config = std::make_unique<BackupDirectoryConfig>();
  // Until OK the new configuration belongs to this function alone, so Cancel destroys it and the
  // list never sees it.
  if (!RunOptionsDialog(config.get(), true)) return;
  list->AddDirectory(std::move(config));
  list->Refresh();
}

void SyncFoldersMiniPanel::OnFolderOptions(wxCommandEvent&) {
  BackupDirectoryConfig* config = list->GetSelectedConfig();
  if (!config) return;
  RunOptionsDialog(config, false);
  list->Refresh();
}
