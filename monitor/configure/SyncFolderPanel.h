// "Sync Folders": the sync folders of a configured disk in the shared sync-folder box,
// edited in the working copy. User-interface thread.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

class SyncFoldersMiniPanel;

class SyncFolderPanel : public SettingsPanel {
 public:
  explicit SyncFolderPanel(const ConfigurePanelContext& context);

  // Lists the disk's sync folders through the service; a failure is shown and the box
  // stays empty.
  bool TransferDataToWindow() override;
  // The checked folders become the disk's sync folders; a disk that never checks for
  // changes gets the default interval while it has any.
  bool TransferDataFromWindow() override;

  SyncFoldersMiniPanel* folders = nullptr;

 protected:
  void CreateControls() override;

 private:
  bool loaded_ = false;
};
