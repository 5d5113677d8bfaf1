/*
 * Maps the log-duration and show-in settings to choice indexes and back, and vets a typed cache
 * directory against the service's file system. A setting without an exact match lands on a fixed
 * choice: a stored 90 shows as index 2, which LogDurationOfChoice turns into 30.
 */
#include "monitor/configure/AppOptionsRules.h"

#include "disk/vocabulary/DirectoryList.h"
#include "service/surface/IKDManager.h"

namespace {

constexpr int kForever = 2147483647;
// Indexed by choice, so the order must match the indexes LogDurationChoice returns.
constexpr int kDurations[] = {0, 7, 30, 365, kForever};

}  // namespace

int LogDurationChoice(int logDuration) {
  switch (logDuration) {
    case 0:
      return 0;
    case 7:
      return 1;
    case 365:
      return 3;
    case kForever:
      return 4;
    default:
      return 2;
  }
}

int LogDurationOfChoice(int choice) { return choice >= 0 && choice < 5 ? kDurations[choice] : 30; }

// Both flags off also give 0, which ShowInOfChoice turns back into dock on, status bar off.
int ShowInChoice(int showDock, int showStatusBar) {
  if (showDock && showStatusBar) return 2;
  if (showStatusBar) return 1;
  return 0;
}

void ShowInOfChoice(int choice, bool& showDock, bool& showStatusBar) {
  showDock = choice == 0 || choice == 2;
  showStatusBar = choice == 1 || choice == 2;
}

std::string WithTrailingSeparator(const std::string& text) {
  if (!text.empty() && (text.back() == '/' || text.back() == '\\')) return text;
  return text + (text.find('\\') != std::string::npos ? "\\" : "/");
}

bool AcceptCacheDirectory(IKDManager& manager, const std::string& folder, const std::string& current) {
  // Creating fails when a file has that name; the folder test below then refuses it.
  if (!manager.DirectoryExistsUTF8(folder.c_str())) manager.CreateLocalDirectory(folder.c_str());
  // The current directory may already hold files, so it passes before the existence and emptiness
  // tests.
  if (folder == current) return true;
  if (!manager.DirectoryExistsUTF8(folder.c_str())) return false;
  const std::unique_ptr<DirectoryList> listing = manager.GetLocalDirectoryListing(folder.c_str(), true);
  // A null listing counts as empty; a single entry refuses the folder.
  return !listing || listing->First() == nullptr;
}
