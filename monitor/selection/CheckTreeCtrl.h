// The folder tree of the backup selection dialog: a tree whose item pictures carry a
// check box on their left half. A click on that half, or Space on the selected item,
// sends EVT_CHECKTREE_TOGGLED (a tree event with the item) through the tree's handler
// (the second click of a double click on the box as well, without opening the item);
// the tree never changes a check mark itself. FolderTreeNode is the data of every item
// but the placeholders. User-interface thread.
#pragma once

#include <wx/treectrl.h>

#include <string>

wxDECLARE_EVENT(EVT_CHECKTREE_TOGGLED, wxTreeEvent);

// One node the service's selection controller showed. Owned by its tree item.
class FolderTreeNode : public wxTreeItemData {
 public:
  FolderTreeNode(int nodeID, int type, std::string path, int checkState, int folderType, std::string data)
      : nodeID(nodeID),
        type(type),
        checkState(checkState),
        folderType(folderType),
        path(std::move(path)),
        data(std::move(data)) {}

  int nodeID;
  int type;
  int checkState;
  int folderType;
  std::string path;
  std::string data;
};

class CheckTreeCtrl : public wxTreeCtrl {
 public:
  CheckTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style);

  // The node of an item; null for the placeholder or an invalid item.
  FolderTreeNode* NodeOf(const wxTreeItemId& item) const;
  // True when the item's only child is the placeholder.
  bool ShowsOnlyPlaceholder(const wxTreeItemId& item) const;
  wxTreeItemId AppendPlaceholder(const wxTreeItemId& parent);

  // Sends EVT_CHECKTREE_TOGGLED for the item.
  void SendToggled(const wxTreeItemId& item);

 private:
  void OnKeyDown(wxKeyEvent& event);
  // The item whose check box half of the picture lies at the point; invalid elsewhere.
  wxTreeItemId CheckBoxAt(const wxPoint& point) const;
  void OnLeftDown(wxMouseEvent& event);
  void OnDoubleClick(wxMouseEvent& event);
  wxDECLARE_DYNAMIC_CLASS_NO_COPY(CheckTreeCtrl);
  CheckTreeCtrl() = default;
};
