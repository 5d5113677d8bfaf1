/*
 * Decides what the status icon shows and builds its menu, without touching the icon itself.
 * SetState compares each state with the last applied one and answers what to change; the caller
 * applies it. MirrorMenuBar is independent of that state and copies the menu bar by recursion.
 */
#include "monitor/main/StatusIconRules.h"

#include "monitor/main/MainWindowStatus.h"

namespace {

// Recurses through submenus to any depth. The configure command is left out because MirrorMenuBar
// already offers it at the top.
std::vector<MenuEntry> MirrorItems(const std::vector<MenuEntry>& items) {
  std::vector<MenuEntry> out;
  for (const MenuEntry& item : items) {
    if (item.kind == MenuEntry::kSeparator) {
      out.push_back(MenuEntry::Separator());
    } else if (item.kind == MenuEntry::kSubmenu) {
      MenuEntry sub = MenuEntry::Submenu(StripMnemonics(item.label), MirrorItems(item.children));
      sub.enabled = item.enabled;
      out.push_back(std::move(sub));
    } else if (item.id != main_ids::kConfigure) {
      out.push_back(MenuEntry::Item(StripMnemonics(item.label), item.id, item.enabled));
    }
  }
  return out;
}

}  // namespace

StatusIconRules::Change StatusIconRules::SetState(int state) {
  Change change;
  // Repeated activity must pass, since each call flips the animation index.
  if (state != status_icon::kActive && state == lastState_) return change;
  // Starting from -1, the index runs 0, 1, 0 and so on; other applied states advance it too.
  animationIndex_ = (animationIndex_ + 1) % 2;
  change.apply = true;
  change.picture = state >= status_icon::kNormal && state <= status_icon::kConnecting ? state : status_icon::kNormal;
  if (state == status_icon::kOffline)
    change.tooltip = "Kestrel Disk Server Edition (Offline)";
  else if (state == status_icon::kConnecting)
    change.tooltip = "Kestrel Disk Server Edition (Connecting)";
  else
    change.tooltip = "Kestrel Disk Server Edition";
  // The raw state is kept, even one outside the known range, so repeating it changes nothing.
  lastState_ = state;
  return change;
}

std::vector<MenuEntry> MirrorMenuBar(const std::vector<MenuModel>& menuBar) {
  std::vector<MenuEntry> out{MenuEntry::Item("Show Monitor", status_item_ids::kShowMonitor),
                             MenuEntry::Item("Configure...", main_ids::kConfigure), MenuEntry::Separator()};
  for (const MenuModel& menu : menuBar) {
    if (menu.items.empty())
      out.push_back(MenuEntry::Item(StripMnemonics(menu.title), 0, false));
    else
      out.push_back(MenuEntry::Submenu(StripMnemonics(menu.title), MirrorItems(menu.items)));
  }
  out.push_back(MenuEntry::Separator());
  out.push_back(MenuEntry::Item("Quit Kestrel Disk Server Edition", status_item_ids::kQuit));
  return out;
}
