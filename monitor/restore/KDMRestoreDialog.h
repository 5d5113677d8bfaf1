// The frame of both restore dialogs: the folder tree listed on demand, the file list of
// the selected folder with its order, the restore list with its rows, keys and totals,
// the RestoreFileList sent to the service, the restore options and the saved geometry.
// The backup-vault and the online-disk dialogs supply the source and target controls,
// the listings and the adding of folders and files. User-interface thread; every
// listing is a synchronous call through the manager proxy.
#pragma once

class wxSplitterWindow;

#include <wx/dialog.h>
#include <wx/treectrl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/restore/RestoreRules.h"

class BucketConfig;
struct DirectoryEntry;
class GenericConfiguration;
class GlobalConfig;
class IKDManager;
class RestoreFileList;
class wxButton;
class wxListCtrl;
class wxListEvent;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

// Window ids.
constexpr int kIdRestoreTree = 10055;
constexpr int kIdRestoreTarget = 10056;
constexpr int kIdRestoreSource = 10057;
constexpr int kIdRestoreAddFile = 10063;
constexpr int kIdRestoreAddFolder = 10064;
constexpr int kIdRestoreBrowse = 10066;
constexpr int kIdRestoreRemove = 10068;
constexpr int kIdRestoreFileList = 10069;
constexpr int kIdRestoreToText = 10071;
constexpr int kIdRestoreOptions = 10172;

// The text of a tree item not yet listed.
constexpr char kRestorePlaceholder[] = "/--PLACEHOLDER--/";

// The folder path of a tree item in the source.
class RestoreTreeData : public wxTreeItemData {
 public:
  explicit RestoreTreeData(std::string p) : path(std::move(p)) {}
  std::string path;
};

class KDMRestoreDialog : public wxDialog {
 public:
  KDMRestoreDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
                   long style, const wxString& name);
  ~KDMRestoreDialog() override;

  // Reads the configuration and the platform, builds the controls and lists the root;
  // false (nothing built) when the configuration has no such online disk.
  bool Init(IKDManager* manager, int bucketID);

  // Where window geometry and column widths are kept (may stay null). Before Init.
  void SetSettings(GenericConfiguration* settings) { settings_ = settings; }
  // The name of the service, shown at the bottom of the target chooser's path box.
  void SetServiceName(const std::string& name) { serviceName_ = name; }

  // The list built so far; the caller takes it after "Start Restore".
  std::unique_ptr<RestoreFileList> TakeRestoreList();
  RestoreFileList* RestoreList() const { return restoreList_.get(); }
  int RestoreOptions() const { return restoreOptions_; }

  // The subclasses' operations.
  virtual void CreateSourceControls(wxBoxSizer* sizer) = 0;
  virtual void OnFolderSelected(wxTreeEvent& event) = 0;
  virtual void AddFolderToRestore(wxCommandEvent& event) = 0;
  virtual void AddFilesToRestore(wxCommandEvent& event) = 0;
  virtual void LoadFolder(const wxTreeItemId& item, bool loadSubfolders, bool loadFiles) = 0;
  virtual void ResetTree() = 0;

  // Helpers of the subclasses.
  void CreateControls();
  bool HasOnlyPlaceholder(const wxTreeItemId& item) const;
  void PrepareFolderLoad(const wxTreeItemId& item, bool onlyPlaceholder, bool loadSubfolders, bool loadFiles);
  wxTreeItemId AddFolderItem(const wxTreeItemId& parent, const std::string& fullPath);
  void AddFileRow(const std::string& remotePath, const DirectoryEntry& entry, bool hasResourceFork);
  void LoadSelection();
  void ExpandToPath(const std::string& path, bool expandLast);
  void AddRestoreRow(const std::string& source, const std::string& destination, bool isFolder, int key, int fileCount,
                     int64_t size);
  void UpdateTotals();
  // 1 this folder, 0 the original folder, 2 the original remote folder.
  int GetTargetMode() const;
  bool CheckRestoreDestination(const std::string& path);
  bool BrowseRestoreTarget();
  int NextRowKey() { return rowCounter_++; }
  std::string ItemPath(const wxTreeItemId& item) const;
  std::vector<wxTreeItemId> SelectedItems() const;
  std::vector<long> SelectedFileRows() const;
  const RestoreFileListData* FileRow(long row) const;
  // Sorts the file list by the current sort state.
  void SortFileList();

  void OnItemExpanding(wxTreeEvent& event);
  void OnColumnClick(wxListEvent& event);
  void OnRemoveSelected(wxCommandEvent& event);
  void OnRestoreOptions(wxCommandEvent& event);

  // The service's separator of destination paths.
  char Separator() const { return RestoreSeparator(platform); }

  IKDManager* manager = nullptr;
  int platform = 0;
  std::unique_ptr<GlobalConfig> configuration;
  BucketConfig* bucketConfig = nullptr;
  int bucketID = 0;
  std::string originalFolder;
  FileSortState sortState;
  std::string currentFolder;
  bool currentExpanded = false;

  wxTreeCtrl* tree = nullptr;
  // Moves the sash so that the tree's shown labels fit, up to half the dialog's width.
  void FitTreePane();
  wxListCtrl* fileList = nullptr;
  wxListCtrl* restoreListCtrl = nullptr;
  wxButton* addFolderButton = nullptr;
  wxButton* addFileButton = nullptr;
  wxButton* removeButton = nullptr;
  wxButton* optionsButton = nullptr;
  wxButton* startButton = nullptr;
  wxStaticText* totalsText = nullptr;
  // Made by the subclass, read by the frame.
  wxTextCtrl* restoreToText = nullptr;
  wxButton* browseButton = nullptr;
  wxRadioButton* thisFolderRadio = nullptr;
  wxRadioButton* originalFolderRadio = nullptr;
  wxRadioButton* originalRemoteRadio = nullptr;

 protected:
  // Empties the file list and its records.
  void ClearFileRows();
  // The file-list title of the third column.
  virtual const char* TimeColumnTitle() const = 0;
  std::string serviceName_;

 private:
  std::vector<RestoreFileListData> fileRows_;
  std::unique_ptr<RestoreFileList> restoreList_;
  std::map<int, RestoreRowTotals> rowTotals_;  // by the restore list row's key
  int rowCounter_ = 0;
  int restoreOptions_ = 0;
  GenericConfiguration* settings_ = nullptr;
  bool built_ = false;
  wxSplitterWindow* splitter_ = nullptr;
};
