// The two exclusion dialogs of the previous-versions panel: file-type patterns, one per
// line, and folders of the online disk chosen from its live folder tree. Both write the
// disk's settings in the working copy on OK only. User-interface thread; the folder
// dialog lists folders through the service while it runs.
#pragma once

#include <wx/dialog.h>

#include "monitor/configure/PreviousVersionsRules.h"

class BucketBrowserTreeCtrl;
class BucketConfig;
class IKDManager;
class wxButton;
class wxListBox;
class wxTextCtrl;
class wxTreeEvent;
class wxTreeItemId;

class PrevVerIgnoreTypesDialog : public wxDialog {
 public:
  PrevVerIgnoreTypesDialog(wxWindow* parent);
  // A missing manager or disk throws "xAssertFailed".
  void CreateControls(IKDManager* manager, BucketConfig* bucketConfig);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  wxTextCtrl* typesText = nullptr;

 private:
  IKDManager* manager_ = nullptr;
  BucketConfig* bucket_ = nullptr;
};

class PrevVerIgnoreFoldersDialog : public wxDialog {
 public:
  PrevVerIgnoreFoldersDialog(wxWindow* parent);
  // A missing manager or disk throws "xAssertFailed". Lists the disk's root.
  void CreateControls(IKDManager* manager, BucketConfig* bucketConfig);

  // The list comes from the disk's settings; each folder is looked up in the tree and
  // marked there, and one the tree cannot find stays in the list marked "(not found)".
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  BucketBrowserTreeCtrl* tree = nullptr;
  wxListBox* list = nullptr;
  wxButton* addButton = nullptr;
  wxButton* removeButton = nullptr;

 private:
  void OnTreeSelection(wxTreeEvent& event);
  void OnListSelection(wxCommandEvent& event);
  void OnToggleFolder(wxCommandEvent& event);
  // "&Remove" removes the selected list entry (also one the tree cannot show); "&Add"
  // adds the tree's selected folder.
  void Toggle(const std::string& path, const wxTreeItemId& item);
  void MarkInTree(const wxTreeItemId& item, bool excluded);
  void FillList();
  void UpdateButtons();

  IKDManager* manager_ = nullptr;
  BucketConfig* bucket_ = nullptr;
  ExcludedFolderList folders_;
};
