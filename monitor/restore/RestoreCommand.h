// The main window's restore command for one online disk: lists the disk's backup vaults
// and its root, lets the user pick the source (RestoreSourceDialog) when there is a vault,
// shows the restore dialog of that kind and hands the finished list to the service
// ("mgr.StartLegacyRestore" or "mgr.StartBlockRestore"). User-interface thread.
#pragma once

#include <functional>
#include <string>

class GenericConfiguration;
class GlobalConfig;
class IKDManager;
class wxDialog;
class wxWindow;

struct RestoreCommandContext {
  wxWindow* parent = nullptr;
  IKDManager* manager = nullptr;
  // The main window's configuration copy (for the disk's own vault); may be null.
  const GlobalConfig* configuration = nullptr;
  // Window geometry and column widths; may be null.
  GenericConfiguration* settings = nullptr;
  // The name of the service the user picked (the target chooser's path box).
  std::string serviceName;
  // Shows a dialog modally and answers its result (the main window's ShowModalDialog);
  // null: the dialog's own ShowModal.
  std::function<int(wxDialog&)> showModal;
};

// Runs the command for the disk. Failures of the first two listings are passed on; a
// KDException while the restore dialog is prepared, shown or its list sent is logged
// and, for a broken link, shown with "Error displaying restore dialog".
void RunRestoreCommand(const RestoreCommandContext& context, int bucketID);
