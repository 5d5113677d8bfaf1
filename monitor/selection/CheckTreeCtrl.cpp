/*
 * Turns mouse clicks and the Space key on a tree of folders into toggle events. Both mouse
 * handlers ask CheckBoxAt whether the click hit the check box, and all input ends in SendToggled,
 * which runs the receiver's handler before it returns. Input that is not meant for a check box is
 * skipped on to wxTreeCtrl.
 */
#include "monitor/selection/CheckTreeCtrl.h"

#include "monitor/selection/SelectionTexts.h"

wxDEFINE_EVENT(EVT_CHECKTREE_TOGGLED, wxTreeEvent);
// Uses the private default constructor, which binds no handlers.
wxIMPLEMENT_DYNAMIC_CLASS(CheckTreeCtrl, wxTreeCtrl);

CheckTreeCtrl::CheckTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : wxTreeCtrl(parent, id, pos, size, style) {
  Bind(wxEVT_KEY_DOWN, &CheckTreeCtrl::OnKeyDown, this);
  Bind(wxEVT_LEFT_DOWN, &CheckTreeCtrl::OnLeftDown, this);
  Bind(wxEVT_LEFT_DCLICK, &CheckTreeCtrl::OnDoubleClick, this);
}

FolderTreeNode* CheckTreeCtrl::NodeOf(const wxTreeItemId& item) const {
  return item.IsOk() ? dynamic_cast<FolderTreeNode*>(GetItemData(item)) : nullptr;
}

bool CheckTreeCtrl::ShowsOnlyPlaceholder(const wxTreeItemId& item) const {
  if (!item.IsOk() || GetChildrenCount(item, false) != 1) return false;
  wxTreeItemIdValue cookie;
  const wxTreeItemId child = GetFirstChild(item, cookie);
  // The text is compared as well as the missing data, so another item without a node does not
  // count as the placeholder.
  return child.IsOk() && !GetItemData(child) && GetItemText(child) == selection_texts::kPlaceholder;
}

wxTreeItemId CheckTreeCtrl::AppendPlaceholder(const wxTreeItemId& parent) {
  return AppendItem(parent, selection_texts::kPlaceholder);
}

void CheckTreeCtrl::SendToggled(const wxTreeItemId& item) {
  wxTreeEvent event(EVT_CHECKTREE_TOGGLED, this, item);
  ProcessWindowEvent(event);
}

void CheckTreeCtrl::OnKeyDown(wxKeyEvent& event) {
  if (event.GetKeyCode() != WXK_SPACE) {
    event.Skip();
    return;
  }
  const wxTreeItemId selected = GetSelection();
  if (selected.IsOk()) SendToggled(selected);
}

// With a picture from x = 40 to 71, a click at 50 tests 66 and hits the box; a click at 60 tests
// 76 and misses.
wxTreeItemId CheckTreeCtrl::CheckBoxAt(const wxPoint& point) const {
  int flags = 0;
  const wxTreeItemId item = const_cast<CheckTreeCtrl*>(this)->HitTest(point, flags);
  if (!item.IsOk() || !(flags & wxTREE_HITTEST_ONITEMICON)) return wxTreeItemId();
  // The picture is 32 wide: when a point 16 to the right is still on it, the point is on
  // the check box half.
  int rightFlags = 0;
  const wxTreeItemId right = const_cast<CheckTreeCtrl*>(this)->HitTest(point + wxPoint(16, 0), rightFlags);
  return right == item && (rightFlags & wxTREE_HITTEST_ONITEMICON) ? item : wxTreeItemId();
}

void CheckTreeCtrl::OnLeftDown(wxMouseEvent& event) {
  const wxTreeItemId item = CheckBoxAt(event.GetPosition());
  if (item.IsOk()) SendToggled(item);
  // Skipped even after a toggle, so the tree still selects the item, but only after the receiver
  // has run.
  event.Skip();
}

void CheckTreeCtrl::OnDoubleClick(wxMouseEvent& event) {
  // The second click of a quick pair on a check box toggles it again; it does not open
  // the folder.
  const wxTreeItemId item = CheckBoxAt(event.GetPosition());
  if (!item.IsOk()) {
    event.Skip();
    return;
  }
  SendToggled(item);
}
