// The option panels of the backup selection dialog's right-hand column, one shown at a
// time for the selected tree node, and the login panel of a network share. Each panel
// keeps its own enabling rules; its events go on to the dialog, which talks to the
// controller. User-interface thread.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

class IBackupSelectionController;
class IKDManager;

namespace selection_ids {
constexpr int kTree = 10055;
constexpr int kSelectedFiles = 10116;
constexpr int kFileTypes = 10124;
constexpr int kTimer = 10076;
constexpr int kIncludeRadio = 10113;
constexpr int kIncludeChoice = 10114;
constexpr int kSubfolders = 10040;
constexpr int kAdvanced = 10127;
constexpr int kExclude = 10115;
constexpr int kAddShare = 10125;
constexpr int kShareField = 10134;
constexpr int kTestLogin = 10126;
constexpr int kBrowse = 10066;
constexpr int kBrowserTree = 10098;
}  // namespace selection_ids

// Wraps texts of the panels.
constexpr int kPanelWrapWidth = 375;

class SelectionPanelBase : public wxPanel {
 public:
  SelectionPanelBase(wxWindow* parent, IBackupSelectionController* controller);

 protected:
  IBackupSelectionController* controller_;  // not owned
};

class InformationPanel : public SelectionPanelBase {
 public:
  InformationPanel(wxWindow* parent, IBackupSelectionController* controller);
  void SetText(const char* text);
  wxStaticText* text;
};

class BackupSelectionPanel : public SelectionPanelBase {
 public:
  BackupSelectionPanel(wxWindow* parent, IBackupSelectionController* controller, IKDManager* manager, int bucketID,
                       bool notSimpleJob);

  int GetIncludeType() const;
  bool GetIncludeSubdirs() const { return subfolders->GetValue(); }
  void SetIncludeType(int includeType, bool includeSubdirs);

  IKDManager* Manager() const { return manager_; }
  int BucketID() const { return bucketID_; }
  bool NotSimpleJob() const { return notSimpleJob_; }

  wxRadioButton* doNotBackup;
  wxRadioButton* backup;
  wxChoice* choice;
  wxCheckBox* subfolders;
  wxButton* advanced;

 private:
  void ApplyRule(bool radioEvent);
  void OnControl(wxCommandEvent& event);

  IKDManager* manager_;
  int bucketID_;
  bool notSimpleJob_;
};

class ChildFolderPanel : public SelectionPanelBase {
 public:
  ChildFolderPanel(wxWindow* parent, IBackupSelectionController* controller);
  wxCheckBox* exclude;
};

class ExcludedFolderPanel : public SelectionPanelBase {
 public:
  ExcludedFolderPanel(wxWindow* parent, IBackupSelectionController* controller);
  void SetReason(int reason);
  wxStaticText* text;
};

class AddNetworkSharePanel : public SelectionPanelBase {
 public:
  AddNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller);
  wxTextCtrl* uncPath;
  wxTextCtrl* username;
  wxTextCtrl* password;
  wxButton* add;
};

class UpdateNetworkSharePanel : public SelectionPanelBase {
 public:
  UpdateNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller);
  // From the controller: not an edit by the user.
  void SetLogin(const char* user, const char* pass);
  bool Edited() const { return username->IsModified() || password->IsModified(); }
  wxTextCtrl* username;
  wxTextCtrl* password;
  wxButton* test;
};

// A field's text in UTF-8 with trailing blanks removed.
std::string FieldText(const wxTextCtrl* field);
