// The status item's rules without the toolkit's tray icon: which picture and tooltip a
// state gives, which states change nothing, and the menu that mirrors the main window's
// menu bar. User-interface thread.
#pragma once

#include <string>
#include <vector>

#include "monitor/main/MainMenuModel.h"

namespace status_item_ids {
constexpr int kShowMonitor = 10080;  // below the dynamic identifiers
constexpr int kQuit = 10081;
}  // namespace status_item_ids

class StatusIconRules {
 public:
  struct Change {
    bool apply = false;   // false: the picture stays
    int picture = 0;      // the state whose picture shows (1 to 5)
    std::string tooltip;  // the item's tooltip
  };

  // State 3 (activity) applies every time and alternates the animation index; any other
  // state equal to the last applied one changes nothing. Unknown states show the normal
  // picture. After activity, normal applies again (the activity picture does not stay).
  Change SetState(int state);

  int LastState() const { return lastState_; }
  int AnimationIndex() const { return animationIndex_; }

 private:
  int lastState_ = 0;
  int animationIndex_ = -1;
};

// The status item's menu from the menu bar's menus: "Show Monitor", "Configure..." (the
// preferences command 5022), a separator, one entry per menu (a submenu, or a disabled
// plain title for a menu without items) with the items mirrored except 5022, a separator
// and "Quit Kestrel Disk Server Edition". Labels lose their mnemonics.
std::vector<MenuEntry> MirrorMenuBar(const std::vector<MenuModel>& menuBar);
