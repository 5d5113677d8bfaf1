// The main window's menus as plain records: the static menus, the per-disk menus and the
// two pop-ups built from the service's configuration, with the dynamic identifiers bound
// to their commands (MenuTarget). The window turns them into toolkit menus; tests read
// them without a display. User-interface thread.
#pragma once

#include <map>
#include <string>
#include <vector>

class GlobalConfig;

// Identifiers of the main window's static items, tools and rows.
namespace main_ids {
constexpr int kFrame = 10048;
constexpr int kAbout = 5014;
constexpr int kConfigure = 5022;
constexpr int kViewDebugLog = 10005;
constexpr int kCancelOperation = 10006;
constexpr int kAccountActivity = 10009;
constexpr int kErrorList = 10029;
constexpr int kShowDetails = 10030;
constexpr int kCopyError = 10031;
constexpr int kCopyAllErrors = 10032;
constexpr int kClearAllErrors = 10036;
constexpr int kBackupHistory = 10043;
constexpr int kConsistencyCheck = 10050;
constexpr int kOfflineLink = 10051;
constexpr int kOnlineManual = 10073;
constexpr int kToolbar = 10106;
constexpr int kToolStartStop = 10107;
constexpr int kToolEnableDisable = 10108;
constexpr int kToolRestore = 10109;
constexpr int kToolChangeServer = 10110;
constexpr int kToolConfigure = 10111;
constexpr int kCheckNow = 10129;
constexpr int kReconnect = 10132;
constexpr int kCheckForUpdates = 10135;
// Dynamic identifiers start after this one.
constexpr int kDynamicBase = 10175;
}  // namespace main_ids

// The commands a dynamic identifier can be bound to.
enum class MainCommand {
  kStartBackup,  // job 0: every job of the disk
  kBackupPreview,
  kCancelBackup,  // job 0: every backup of the disk
  kConfigureBackups,
  kRestore,
  kSimpleCleanup,
  kVaultCleanup,
  kVaultOptimization,
  kOpenWebInterface,
  kShowNetworkDrive,
  kReconnectNetworkDrive,
  kExpireCache,
  kRemoveCachedDirectories,
  kRemoveCachedFiles,
  kCancelAll,  // the pending panel's "Cancel All"
};

struct MenuTarget {
  int id = 0;  // the dynamic identifier
  MainCommand command = MainCommand::kStartBackup;
  int bucketID = 0;
  int backupJobID = 0;  // 0: none or all jobs
};

struct MenuEntry {
  enum Kind { kItem, kSeparator, kSubmenu };
  Kind kind = kItem;
  std::string label;
  int id = 0;  // items only
  bool enabled = true;
  std::vector<MenuEntry> children;  // submenus only

  static MenuEntry Item(std::string label, int id, bool enabled = true) {
    return {kItem, std::move(label), id, enabled, {}};
  }
  static MenuEntry Separator() { return {kSeparator, "", 0, true, {}}; }
  static MenuEntry Submenu(std::string label, std::vector<MenuEntry> children) {
    return {kSubmenu, std::move(label), 0, true, std::move(children)};
  }
};

struct MenuModel {
  std::string title;
  std::vector<MenuEntry> items;
};

// The process-wide counter of dynamic identifiers: the first is kDynamicBase + 1; it only
// grows while the process runs.
int NextDynamicId();

// The menus built from one configuration.
struct MainMenus {
  std::vector<MenuModel> diskMenus;  // in menu-bar order, before "Logs" and "&Help"
  MenuModel startBackupPopup;
  MenuModel startRestorePopup;
  std::map<int, MenuTarget> targets;  // by dynamic identifier
};

// The static menus "Logs" and "&Help"; "Check for Updates..." unless standalone.
std::vector<MenuModel> StaticMenus(bool standalone);
// An observer's (a user the service lets only watch): "&Help" without what asks the
// service more than an observer may ("Account Activity Report...", the consistency check,
// the debug log); no "Logs" (the configuration and the backup history are the
// administrators').
std::vector<MenuModel> ObserverMenus(bool standalone);

// Sorts the configuration's disks by display name (MakeBucketDisplayNames) and builds
// the per-disk menus and the pop-ups. platform: the service's (mgr.GetPlatform), for the
// network-drive items.
MainMenus BuildMainMenus(GlobalConfig& config, int platform);

// A label without its mnemonic marks ("&&" stays one "&").
std::string StripMnemonics(const std::string& label);

// A name of the user's (a disk, a job) as a menu label: each "&" doubled, so it shows and
// marks no mnemonic.
std::string MenuText(const std::string& name);

// The items with a mnemonic each, unique within their menu where the letters allow: an
// item without one gets "&" before its first letter or digit not yet taken in that
// menu; items that have one keep it; submenus get theirs the same way.
std::vector<MenuEntry> WithMnemonics(std::vector<MenuEntry> items);
// The titles of a menu bar, each with a mnemonic, unique across the bar.
std::vector<std::string> TitlesWithMnemonics(const std::vector<std::string>& titles);
