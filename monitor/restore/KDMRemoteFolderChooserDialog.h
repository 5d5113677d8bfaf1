// A folder chooser for the computer the service runs on: it browses that computer's
// folders through the service ("mgr.GetLocalDirectoryListing") and creates new ones
// ("mgr.CreateLocalDirectory"). Used for restore targets and cache folders.
// User-interface thread.
#pragma once

#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

class DirectoryList;
class IKDManager;
class wxBitmapButton;
class wxButton;
class wxChoice;
class wxListCtrl;
class wxListEvent;

// Window ids.
constexpr int kIdChooserPath = 10162;
constexpr int kIdChooserUp = 10163;
constexpr int kIdChooserFolders = 10164;
constexpr int kIdChooserNewFolder = 10165;

class KDMRemoteFolderChooserDialog : public wxDialog {
 public:
  // serviceName: the name of the service the user picked, the path box's bottom entry.
  KDMRemoteFolderChooserDialog(IKDManager* manager, wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxString& message, const wxPoint& position, const wxSize& size, long style,
                               const wxString& name, const std::string& serviceName = "");
  ~KDMRemoteFolderChooserDialog() override;

  // The chosen folder (UTF-8 of BuildPath).
  wxString GetPath() const;
  std::string BuildPath() const;

  // Reads the service's platform and lists the folder shown.
  bool TransferDataToWindow() override;
  // A selected folder row is the answer rather than the folder shown.
  bool TransferDataFromWindow() override;

  // Lists that folder of the service's computer into the folder list and the path box.
  void LoadListing(const std::string& path);

  void OnUp(wxCommandEvent& event);
  void OnFolderActivated(wxListEvent& event);
  void OnPathChoice(wxCommandEvent& event);
  void OnNewFolder(wxCommandEvent& event);

  std::vector<std::string> components;  // the folder shown; empty for the top level
  wxChoice* pathChoice;
  wxBitmapButton* upButton;
  wxListCtrl* folderList;
  wxButton* newFolderButton;

 private:
  IKDManager* manager_;
  std::string serviceName_;
  std::unique_ptr<DirectoryList> listing_;
  int platform_ = 0;
};
