// Browsing the folders of an online disk: a tree that lists each folder from the service
// ("mgr.GetDirectoryListing") the first time it is opened, and the modal dialog around
// it. The version-archive folder is never shown. User-interface thread; a listing
// blocks it for the length of the call.
#pragma once

#include <wx/dialog.h>
#include <wx/treectrl.h>
#include <wx/valtext.h>

#include <string>

class IKDManager;

// The full remote path of a loaded folder ("/a/b"). Owned by its item.
class RBTCData : public wxTreeItemData {
 public:
  explicit RBTCData(std::string path) : path(std::move(path)) {}
  std::string path;
};

class BucketBrowserTreeCtrl : public wxTreeCtrl {
 public:
  BucketBrowserTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                        const wxString& name);

  // A null manager throws xAssertFailed "manager != NULL". Adds the root and lists it.
  void SetManager(IKDManager* manager, int bucketID);
  // Appends the item's folders, each with a placeholder child. A failure is shown; the
  // folders added so far stay.
  void LoadChildren(const wxTreeItemId& item);
  // The item of a remote path below start, listing folders on the way; invalid when the
  // path does not exist.
  wxTreeItemId FindPath(const wxTreeItemId& start, const char* path);
  // The selected folder's path; "/" for an item without a path; empty without selection.
  wxString GetSelectedPath() const;
  std::string PathOf(const wxTreeItemId& item) const;

 private:
  void OnExpanding(wxTreeEvent& event);
  bool OnlyPlaceholder(const wxTreeItemId& item) const;

  IKDManager* manager_ = nullptr;
  int bucketID_ = 0;
};

class BucketBrowserDialog : public wxDialog {
 public:
  BucketBrowserDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& label,
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 450),
                      long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, const wxString& name = "dialogBox");

  void SetManager(IKDManager* manager, int bucketID) { tree->SetManager(manager, bucketID); }
  // Selects the folder of that path when it exists.
  void SelectPath(const std::string& path);
  wxString GetSelectedPath() const { return tree->GetSelectedPath(); }

  BucketBrowserTreeCtrl* tree;
};

// Accepts only a to z, 0 to 9 and '-'.
wxTextValidator CreateBucketNameValidator();
