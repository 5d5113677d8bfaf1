// "Create an Online Disk": runs the add-online-disk wizard and selects the new disk.
// User-interface thread.
#pragma once

#include <functional>

#include "monitor/configure/KDMConfigurePanel.h"

class IKDManager;
class wxButton;

class AddBucketPanel : public SettingsPanel {
 public:
  // Runs the wizard over the parent: its result and the new disk's id. Tests replace it.
  using WizardRunner = std::function<int(wxWindow* parent, IKDManager& manager, int& bucketID)>;

  explicit AddBucketPanel(const ConfigurePanelContext& context);

  void OnCreateBucket(wxCommandEvent& event);

  wxButton* createButton = nullptr;
  static WizardRunner& Runner();

 protected:
  void CreateControls() override;
};
