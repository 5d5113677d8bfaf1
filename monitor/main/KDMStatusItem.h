// The status item: a tray icon whose picture follows the monitor's state
// (StatusIconRules) and whose menu mirrors the main window's menu bar, built when the
// tray asks for it (CreatePopupMenu). Choosing a mirrored item sends the main window the
// same command id. Where no tray exists (IsAvailable false) the icon still takes its
// state, logs "No system tray present" once, and the main window is never hidden into
// it. User-interface thread.
#pragma once

#include <wx/taskbar.h>

#include <functional>
#include <vector>

#include "monitor/main/StatusIconRules.h"

// A toolkit menu of the model, each item with a mnemonic (WithMnemonics).
wxMenu* MakeMenuFromModel(const std::vector<MenuEntry>& model);

class KDMStatusItem : public wxTaskBarIcon {
 public:
  KDMStatusItem();
  ~KDMStatusItem() override;

  // The menu bar to mirror (read when the menu opens) and where its commands go.
  void SetMenuSource(std::function<std::vector<MenuModel>()> source, wxEvtHandler* handler);
  // "Show Monitor" and "Quit Kestrel Disk Server Edition".
  void SetActions(std::function<void()> showMonitor, std::function<void()> quit);
  void SetIconState(int state);
  // A tray exists and shows the icon.
  bool Showing() const { return available_; }

  const StatusIconRules& Rules() const { return rules_; }
  // The menu as the tray would show it (tests).
  std::vector<MenuEntry> MenuEntries() const;
  wxMenu* CreatePopupMenu() override;

 private:
  void OnMenu(wxCommandEvent& event);

  StatusIconRules rules_;
  std::function<std::vector<MenuModel>()> source_;
  wxEvtHandler* handler_ = nullptr;
  std::function<void()> showMonitor_;
  std::function<void()> quit_;
  bool available_ = false;
};
