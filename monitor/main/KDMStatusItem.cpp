/*
 * Builds toolkit menus from menu records and keeps the tray icon's picture and tooltip in step
 * with the state it is given. The menu source is read afresh for each popup, so labels and enabled
 * states are those of that moment. One handler receives the chosen items: it runs the two actions
 * of its own directly and queues other ids for the handler set with SetMenuSource.
 */
#include "monitor/main/KDMStatusItem.h"

#include <wx/icon.h>
#include <wx/menu.h>

#include "foundation/port/KestrelLog.h"
#include "monitor/main/MainImages.h"

// Calls itself for submenus. The caller owns the returned menu; an appended submenu belongs to its
// parent.
wxMenu* MakeMenuFromModel(const std::vector<MenuEntry>& model) {
  auto* menu = new wxMenu;
  for (const MenuEntry& item : WithMnemonics(model)) {
    if (item.kind == MenuEntry::kSeparator) {
      menu->AppendSeparator();
    } else if (item.kind == MenuEntry::kSubmenu) {
      wxMenuItem* sub = menu->AppendSubMenu(MakeMenuFromModel(item.children), wxString::FromUTF8(item.label));
      if (!item.enabled) sub->Enable(false);
    } else {
      // An id of 0 means none was assigned, so the toolkit picks one.
      wxMenuItem* added = menu->Append(item.id ? item.id : wxID_ANY, wxString::FromUTF8(item.label));
      if (!item.enabled) added->Enable(false);
    }
  }
  return menu;
}

KDMStatusItem::KDMStatusItem() {
  available_ = wxTaskBarIcon::IsAvailable();
  if (!available_) KD_LOG(3, "No system tray present\n");
  Bind(wxEVT_MENU, &KDMStatusItem::OnMenu, this);
  SetIconState(1);
}

KDMStatusItem::~KDMStatusItem() { RemoveIcon(); }

void KDMStatusItem::SetMenuSource(std::function<std::vector<MenuModel>()> source, wxEvtHandler* handler) {
  source_ = std::move(source);
  handler_ = handler;
}

void KDMStatusItem::SetActions(std::function<void()> showMonitor, std::function<void()> quit) {
  showMonitor_ = std::move(showMonitor);
  quit_ = std::move(quit);
}

void KDMStatusItem::SetIconState(int state) {
  const StatusIconRules::Change change = rules_.SetState(state);
  if (!change.apply) return;
  const EmbeddedImage* image = StatusItemImage(change.picture, rules_.AnimationIndex());
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(LoadEmbeddedImage(*image)));
  // SetIcon answers true even without a tray; IsAvailable decides what the window may do.
  SetIcon(icon, wxString::FromUTF8(change.tooltip));
}

std::vector<MenuEntry> KDMStatusItem::MenuEntries() const {
  return MirrorMenuBar(source_ ? source_() : std::vector<MenuModel>{});
}

wxMenu* KDMStatusItem::CreatePopupMenu() { return MakeMenuFromModel(MenuEntries()); }

void KDMStatusItem::OnMenu(wxCommandEvent& event) {
  const int id = event.GetId();
  if (id == status_item_ids::kShowMonitor) {
    if (showMonitor_) showMonitor_();
  } else if (id == status_item_ids::kQuit) {
    if (quit_) quit_();
  } else if (handler_) {
    // Queued rather than processed here, so the command runs from the event loop after this
    // handler has returned.
    wxCommandEvent command(wxEVT_MENU, id);
    handler_->AddPendingEvent(command);
  }
}
