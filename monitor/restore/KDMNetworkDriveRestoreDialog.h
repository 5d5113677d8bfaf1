// The restore dialog of an online disk: its current files, its state at an earlier
// moment, or the archived old versions and deleted files kept under its archive folder.
// Files go to a folder of the service's computer, to the local folders a file-by-file
// backup job copied them from, or (old versions) back into the online disk. An added
// folder is walked through the service and sent as one entry per file.
// User-interface thread.
#pragma once

#include <functional>
#include <memory>

#include "monitor/restore/KDMRestoreDialog.h"

class DirectoryList;
class wxChoice;
class wxDatePickerCtrl;

constexpr int kIdAsOfDate = 10059;
constexpr int kIdAsOfHour = 10060;
constexpr int kIdAsOfMinute = 10061;
constexpr int kIdAsOfAmPm = 10062;

class KDMNetworkDriveRestoreDialog : public KDMRestoreDialog {
 public:
  using KDMRestoreDialog::KDMRestoreDialog;

  void CreateSourceControls(wxBoxSizer* sizer) override;
  void OnFolderSelected(wxTreeEvent& event) override;
  void AddFolderToRestore(wxCommandEvent& event) override;
  void AddFilesToRestore(wxCommandEvent& event) override;
  void LoadFolder(const wxTreeItemId& item, bool loadSubfolders, bool loadFiles) override;
  void ResetTree() override;

  // 0 current, 1 as of the chosen time, 2 archived versions.
  int GetSourceMode() const;
  void SetSourceMode(int mode);
  int64_t GetAsOfTime() const;
  std::unique_ptr<DirectoryList> GetListing(const std::string& path, bool withFiles, int sourceMode);
  std::string GetOriginalFolder(const std::string& path, bool remote);
  bool AddFolderFiles(const std::string& destination, const std::string& folderPath, int key, int& fileCount,
                      int64_t& totalSize);
  void OnTargetChoice(wxRadioButton* clicked);

  // Before Init: 1 forces a 12-hour clock, 0 a 24-hour clock; -1 follows the system.
  int clockOverride = -1;
  // How the folder walk shows progress: a function that makes the pulse of one walk
  // (answering false once the user cancelled). Default: a progress dialog.
  std::function<std::function<bool(const std::string&)>()> makeProgress;

  wxRadioButton* currentRadio = nullptr;
  wxRadioButton* asOfRadio = nullptr;
  wxRadioButton* versionsRadio = nullptr;
  wxDatePickerCtrl* datePicker = nullptr;
  wxChoice* hourChoice = nullptr;
  wxChoice* minuteChoice = nullptr;
  wxChoice* amPmChoice = nullptr;

 protected:
  const char* TimeColumnTitle() const override { return "Backed Up"; }

 private:
  std::string ArchivePath() const;
};
