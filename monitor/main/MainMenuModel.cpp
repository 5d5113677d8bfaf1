/*
 * Turns the service's configuration into menu records and puts keyboard mnemonics into labels.
 * BuildMainMenus hands its result to a Builder, whose Bound takes the next identifier, files the
 * command, disk and job under it in targets, and returns an entry with the same identifier, so a
 * menu event can be traced back to its command. Static items carry fixed identifiers and have no
 * target. User-given names must pass MenuText before mnemonics are added: doing it afterwards
 * would double the marks as well. StripMnemonics undoes both the doubling and the marks.
 */
#include "monitor/main/MainMenuModel.h"

#include <atomic>
#include <cctype>
#include <memory>
#include <set>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "monitor/ui/BucketDisplayNames.h"
#include "monitor/ui/Mnemonics.h"

namespace {

// Starts above the largest fixed identifier in main_ids, so dynamic items can't collide with
// static ones. Because it isn't reset between builds, an identifier from an earlier menu isn't
// found in the targets of a later one.
std::atomic<int> g_lastDynamicId{main_ids::kDynamicBase};

// Writes into the targets of the MainMenus it was given while it makes entries, so that object
// must outlive the builder.
class Builder {
 public:
  explicit Builder(MainMenus& menus) : menus_(menus) {}

  MenuEntry Bound(std::string label, MainCommand command, int bucketID, int jobID) {
    const int id = NextDynamicId();
    menus_.targets[id] = MenuTarget{id, command, bucketID, jobID};
    return MenuEntry::Item(std::move(label), id);
  }

  MenuModel DiskMenu(const BucketConfig& disk, const std::string& label, bool several, int platform) {
    MenuModel menu;
    menu.title = several ? "Online Disk: " + MenuText(label) : "Online Disk";
    std::vector<MenuEntry>& items = menu.items;
    const int bucketID = disk.bucketID.value;
    std::vector<const BackupJobConfig*> jobs;
    for (const BackupJobConfig* job : disk.backupJobs) jobs.push_back(job);

    if (!disk.IsFeatureDisabled(kFeatureBlockBackups)) {
      if (jobs.empty()) {
        items.push_back(Bound("Configure Automatic Backup...", MainCommand::kConfigureBackups, bucketID, 0));
      } else if (jobs.size() == 1) {
        // With a single job the items name that job directly; job 0 is kept for commands on the
        // whole disk.
        const int jobID = jobs[0]->backupJobID.value;
        items.push_back(Bound("Start Backup Now", MainCommand::kStartBackup, bucketID, jobID));
        items.push_back(Bound("Backup Preview...", MainCommand::kBackupPreview, bucketID, jobID));
      } else {
        // Braced initializers are evaluated left to right, so "All Backup Jobs" takes its
        // identifier before the single jobs do. It is bound to job 0, meaning every job of the
        // disk; the preview submenu below has no such entry, as it offers one job at a time.
        std::vector<MenuEntry> start{Bound("All Backup Jobs", MainCommand::kStartBackup, bucketID, 0),
                                     MenuEntry::Separator()};
        for (const BackupJobConfig* job : jobs)
          start.push_back(Bound("Single Job: " + MenuText(job->jobName.value.c_str()), MainCommand::kStartBackup,
                                bucketID, job->backupJobID.value));
        items.push_back(MenuEntry::Submenu("Start Backup Now", std::move(start)));
        std::vector<MenuEntry> preview;
        for (const BackupJobConfig* job : jobs)
          preview.push_back(Bound("Single Job: " + MenuText(job->jobName.value.c_str()), MainCommand::kBackupPreview,
                                  bucketID, job->backupJobID.value));
        items.push_back(MenuEntry::Submenu("Backup Preview...", std::move(preview)));
      }
      // Bound to job 0 even when the disk has one job: it cancels every backup of the disk.
      if (!jobs.empty()) items.push_back(Bound("Cancel Active Backup", MainCommand::kCancelBackup, bucketID, 0));
      items.push_back(MenuEntry::Separator());
      items.push_back(Bound("Restore...", MainCommand::kRestore, bucketID, 0));

      std::vector<const BackupJobConfig*> simple;
      // Splits the jobs for the cleanup items. With one bjBlock job and two others, vaultJobs is 1
      // and simple holds two, giving a "Simple Backup Cleanup" submenu of two entries plus both
      // vault items. Where kFeatureSimpleBackups is disabled, the two others count for neither
      // group.
      int vaultJobs = 0;
      for (const BackupJobConfig* job : jobs) {
        if (job->backupJobType.value == bjBlock)
          vaultJobs++;
        else if (!disk.IsFeatureDisabled(kFeatureSimpleBackups))
          simple.push_back(job);
      }
      if (simple.size() == 1) {
        items.push_back(
            Bound("Simple Backup Cleanup...", MainCommand::kSimpleCleanup, bucketID, simple[0]->backupJobID.value));
      } else if (simple.size() > 1) {
        std::vector<MenuEntry> cleanup;
        for (const BackupJobConfig* job : simple)
          cleanup.push_back(Bound("Single Job: " + MenuText(job->jobName.value.c_str()), MainCommand::kSimpleCleanup,
                                  bucketID, job->backupJobID.value));
        items.push_back(MenuEntry::Submenu("Simple Backup Cleanup", std::move(cleanup)));
      }
      if (vaultJobs > 0) {
        // The vault commands act on the disk, not on a job, so the number of vault jobs only
        // decides whether they appear.
        items.push_back(Bound("Backup Vault Cleanup...", MainCommand::kVaultCleanup, bucketID, 0));
        items.push_back(Bound("Backup Vault Optimization...", MainCommand::kVaultOptimization, bucketID, 0));
      }
    }
    if (!disk.IsFeatureDisabled(kFeatureNetworkDrive)) {
      items.push_back(MenuEntry::Separator());
      items.push_back(Bound("Open Local Web Interface", MainCommand::kOpenWebInterface, bucketID, 0));
      // The drive items need a network drive configured for the service's platform, which may
      // differ from the monitor's; the web interface item doesn't depend on it.
      if (!disk.networkDrive.GetPlatformValue(platform).IsEmpty()) {
        items.push_back(Bound("Show Network Drive", MainCommand::kShowNetworkDrive, bucketID, 0));
        items.push_back(Bound("Reconnect Network Drive", MainCommand::kReconnectNetworkDrive, bucketID, 0));
      }
    }
    if (!disk.IsFeatureDisabled(kFeatureNetworkDrive | kFeatureSyncFolders)) {
      items.push_back(MenuEntry::Separator());
      items.push_back(MenuEntry::Submenu(
          "Cached Data", {Bound("Expire Cached Data", MainCommand::kExpireCache, bucketID, 0), MenuEntry::Separator(),
                          Bound("Remove Cached Directories", MainCommand::kRemoveCachedDirectories, bucketID, 0),
                          Bound("Remove Cached Files", MainCommand::kRemoveCachedFiles, bucketID, 0)}));
    }
    return menu;
  }

 private:
  MainMenus& menus_;
};

}  // namespace

int NextDynamicId() { return ++g_lastDynamicId; }

std::vector<MenuModel> StaticMenus(bool standalone) {
  MenuModel logs{"Logs",
                 {MenuEntry::Item("Configure...\tCtrl+,", main_ids::kConfigure),
                  MenuEntry::Item("View Backup History...", main_ids::kBackupHistory)}};
  MenuModel help{"&Help",
                 {MenuEntry::Item("Kestrel Disk Server Edition Online Manual", main_ids::kOnlineManual),
                  MenuEntry::Item("Account Activity Report...", main_ids::kAccountActivity), MenuEntry::Separator(),
                  MenuEntry::Item("Check Online Disk Consistency", main_ids::kConsistencyCheck),
                  MenuEntry::Item("View Debug Log", main_ids::kViewDebugLog), MenuEntry::Separator()}};
  // The literal above ends with a separator, so the update item can be left out and "About..."
  // still stands in its own last group.
  if (!standalone) help.items.push_back(MenuEntry::Item("Check for Updates...", main_ids::kCheckForUpdates));
  help.items.push_back(MenuEntry::Item("About...", main_ids::kAbout));
  return {logs, help};
}

std::vector<MenuModel> ObserverMenus(bool standalone) {
  MenuModel help{
      "&Help",
      {MenuEntry::Item("Kestrel Disk Server Edition Online Manual", main_ids::kOnlineManual), MenuEntry::Separator()}};
  if (!standalone) help.items.push_back(MenuEntry::Item("Check for Updates...", main_ids::kCheckForUpdates));
  help.items.push_back(MenuEntry::Item("About...", main_ids::kAbout));
  return {help};
}

MainMenus BuildMainMenus(GlobalConfig& config, int platform) {
  MainMenus menus;
  Builder builder(menus);
  const std::unique_ptr<BucketDisplayNameArray> names(MakeBucketDisplayNames(config));
  const int count = names->Count();
  // Built from the last disk to the first, each in front of the others: the identifiers
  // grow from the last menu to the first, as the menus are made.
  std::vector<MenuModel> reversed;
  for (int i = count - 1; i >= 0; i--) {
    const BucketConfigAndName* disk = names->GetAt(i);
    reversed.push_back(builder.DiskMenu(*disk->bucketConfig, disk->displayName.c_str(), count > 1, platform));
  }
  // Restores display order: for disks A, B, C the vector holds C, B, A, and C's items have the
  // lowest identifiers.
  menus.diskMenus.assign(reversed.rbegin(), reversed.rend());

  // Headings are disabled and carry identifier 0, which has no entry in targets since dynamic
  // identifiers start at 10176.
  menus.startBackupPopup.items = {MenuEntry::Item("Select a backup to start:", 0, false), MenuEntry::Separator()};
  bool first = true;
  for (const BucketConfig* disk : config.buckets) {
    if (!first) menus.startBackupPopup.items.push_back(MenuEntry::Separator());
    first = false;
    menus.startBackupPopup.items.push_back(
        MenuEntry::Item("Online Disk: " + MenuText(disk->GetDisplayName().c_str()), 0, false));
    for (const BackupJobConfig* job : disk->backupJobs)
      menus.startBackupPopup.items.push_back(builder.Bound("- " + MenuText(job->jobName.value.c_str()),
                                                           MainCommand::kStartBackup, disk->bucketID.value,
                                                           job->backupJobID.value));
  }
  menus.startRestorePopup.items = {MenuEntry::Item("Select an online disk to restore from:", 0, false),
                                   MenuEntry::Separator()};
  // Both pop-ups follow the configuration's own order, not the sorted order of the disk menus. A
  // disk without a bucket name is left out here, though its heading still shows in the backup
  // pop-up.
  for (const BucketConfig* disk : config.buckets)
    if (!disk->bucketName.value.IsEmpty())
      menus.startRestorePopup.items.push_back(
          builder.Bound(MenuText(disk->GetDisplayName().c_str()), MainCommand::kRestore, disk->bucketID.value, 0));
  return menus;
}

namespace {

// Returns the label with one mark and records its letter in used. With s, b and c taken, "Simple
// Backup Cleanup..." finds no free initial in the first pass, so the second pass takes the i:
// "S&imple Backup Cleanup...". A label with no ASCII letter or digit comes back unchanged.
std::string AddMnemonic(const std::string& label, std::set<char>& used) {
  if (const char letter = MnemonicOf(label)) {
    used.insert(letter);
    return label;
  }
  size_t first = std::string::npos;
  // The first letter of a word first, then any letter or digit.
  for (const bool initialsOnly : {true, false}) {
    // Stops at the tab, since a mark in the accelerator text after it would not belong to the
    // visible label.
    for (size_t i = 0; i < label.size() && label[i] != '\t'; i++) {
      if (label[i] == '&') {  // an escaped "&&"
        i++;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(label[i]);
      // Bytes from 0x80 up are skipped, so a mark can't land inside a multi-byte UTF-8 character.
      if (c >= 0x80 || !std::isalnum(c)) continue;
      // Remembered before the initials test, so the fallback has a position even when every
      // candidate letter is taken.
      if (first == std::string::npos) first = i;
      if (initialsOnly && i > 0 && label[i - 1] != ' ') continue;
      // The insert both tests and reserves the letter; lower-casing makes "S" and "s" the same
      // key.
      if (used.insert(char(std::tolower(c))).second) return label.substr(0, i) + "&" + label.substr(i);
    }
  }
  // Every letter is taken: the first one, shared.
  return first == std::string::npos ? label : label.substr(0, first) + "&" + label.substr(first);
}

}  // namespace

std::string MenuText(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '&') out += '&';
    out += c;
  }
  return out;
}

// Existing marks are collected in a pass of their own, or an unmarked item near the top could take
// a letter that a later item already has. Each call starts with an empty set, so a submenu may
// reuse its parent's letters.
std::vector<MenuEntry> WithMnemonics(std::vector<MenuEntry> items) {
  std::set<char> used;
  for (const MenuEntry& item : items)  // the marks given first
    if (const char letter = MnemonicOf(item.label)) used.insert(letter);
  for (MenuEntry& item : items) {
    if (item.kind == MenuEntry::kSeparator) continue;
    item.label = AddMnemonic(item.label, used);
    if (item.kind == MenuEntry::kSubmenu) item.children = WithMnemonics(std::move(item.children));
  }
  return items;
}

// Uses the same two passes as WithMnemonics, with one set for the whole bar.
std::vector<std::string> TitlesWithMnemonics(const std::vector<std::string>& titles) {
  std::set<char> used;
  for (const std::string& title : titles)
    if (const char letter = MnemonicOf(title)) used.insert(letter);
  std::vector<std::string> out;
  for (const std::string& title : titles) out.push_back(AddMnemonic(title, used));
  return out;
}

std::string StripMnemonics(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size(); i++) {
    if (label[i] == '&') {
      // The pair must be recognised before a lone mark is dropped: "R&&D" gives "R&D", while
      // "&Help" gives "Help".
      if (i + 1 < label.size() && label[i + 1] == '&') out += '&', i++;
      continue;
    }
    if (label[i] == '\t') break;  // an accelerator follows
    out += label[i];
  }
  return out;
}
