/*
 * Builds the advanced options form for one of three modes and converts between its text fields and
 * string lists. CreateControls decides which controls exist, so it must run before the wildcard
 * setters and getters, which use their fields unchecked. The caller then fills the fields, shows
 * the dialog and reads them back. The manager is kept as a plain pointer and is needed again for
 * browsing and for parsing the wildcards.
 */
#include "monitor/selection/KDMBackupAdvancedOptionsDialog.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "foundation/base/KDException.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/selection/SelectionPanels.h"
#include "monitor/selection/SelectionRules.h"
#include "monitor/selection/SelectionTexts.h"
#include "monitor/ui/GroupBox.h"
#include "service/surface/IKDManager.h"

namespace T = selection_texts;

KDMBackupAdvancedOptionsDialog::KDMBackupAdvancedOptionsDialog(wxWindow* parent, const wxString& title,
                                                               const wxPoint& pos, const wxSize& size)
    : wxDialog(parent, wxID_ANY, title, pos, size, wxDEFAULT_DIALOG_STYLE, "dialogBox") {}

void KDMBackupAdvancedOptionsDialog::CreateControls(IKDManager* manager, int bucketID, int mode) {
  if (!manager) KD_THROW(xAssertFailed, "manager != NULL");
  manager_ = manager;
  bucketID_ = bucketID;
  mode_ = mode;
  // The floor of 100 keeps the wrap width usable in a narrow window: a client width of 600 gives
  // 560, while 110 would give 70 and is raised to 100.
  const int wrap = std::max(100, GetClientSize().GetWidth() - 40);
  const auto wrapped = [&](wxWindow* parent, const char* text) {
    auto* label = new wxStaticText(parent, wxID_ANY, text);
    label->Wrap(wrap);
    return label;
  };

  auto* top = new wxBoxSizer(wxVERTICAL);
  // Fields that belong to another mode stay null, which SetRemotePath, Layout and
  // GetBackupUnchanged test for. Mode 2 gets neither block, only the wildcard groups.
  if (mode == kModeBackupSimple) {
    auto* box = new GroupBoxSizer(wxVERTICAL, this, T::kRemoteBackupPath);
    // Controls inside a group are children of its static box, not of the dialog, as
    // wxStaticBoxSizer expects.
    box->Add(wrapped(box->GetStaticBox(), T::kRemotePathText), 0, wxALL, FromDIP(5));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    remotePath = new wxTextCtrl(box->GetStaticBox(), wxID_ANY, "");
    row->Add(remotePath, 1, wxALIGN_CENTER_VERTICAL);
    browse = new wxButton(box->GetStaticBox(), selection_ids::kBrowse, T::kBrowse);
    row->Add(browse, 0, wxLEFT, FromDIP(5));
    box->Add(row, 0, wxEXPAND | wxALL, FromDIP(5));
    top->Add(box, 0, wxEXPAND | wxALL, FromDIP(10));
    // The click travels up from the button to the dialog, where the id picks it out.
    Bind(wxEVT_BUTTON, &KDMBackupAdvancedOptionsDialog::OnBrowse, this, selection_ids::kBrowse);
  } else if (mode == kModeBackupOther) {
    top->AddSpacer(FromDIP(10));
    unchanged = new wxCheckBox(this, wxID_ANY, T::kBackupUnchanged);
    top->Add(unchanged, 0, wxLEFT | wxRIGHT, FromDIP(10));
  }

  auto* folders = new GroupBoxSizer(wxVERTICAL, this, T::kFolderWildcards);
  folders->Add(
      wrapped(folders->GetStaticBox(), mode == kModeSync ? T::kFolderWildcardsSync : T::kFolderWildcardsBackup), 0,
      wxALL, FromDIP(5));
  folderWildcards =
      new wxTextCtrl(folders->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
  folders->Add(folderWildcards, 1, wxEXPAND | wxALL, FromDIP(5));
  top->Add(folders, 1, wxEXPAND | wxALL, FromDIP(10));

  auto* files = new GroupBoxSizer(wxVERTICAL, this, T::kFileWildcards);
  files->Add(wrapped(files->GetStaticBox(), T::kFileWildcardsText), 0, wxALL, FromDIP(5));
  fileWildcards = new wxTextCtrl(files->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
  files->Add(fileWildcards, 1, wxEXPAND | wxALL, FromDIP(5));
  // Both wildcard groups have proportion 1, so they share the spare height equally.
  top->Add(files, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxTOP | wxBOTTOM, FromDIP(10));
  buttons->AddSpacer(FromDIP(12));
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxTOP | wxBOTTOM | wxRIGHT, FromDIP(10));
  top->Add(buttons, 0, wxEXPAND);
  SetSizer(top);
}

// Can run before CreateControls, when mode_ is still 0 and equals kModeBackupSimple; the test of
// browse covers that case.
bool KDMBackupAdvancedOptionsDialog::Layout() {
  const bool done = wxDialog::Layout();
  // Not while GTK lays the window out for its first show: the focus waits for the loop.
  // Only once: a later layout (a resize) must not take the keyboard from a field.
  if (mode_ == kModeBackupSimple && browse && !browseFocused_)
    CallAfter([this] {
      // Several layouts may queue this call before the first one runs, so the flag is tested again
      // here. While the button is not yet on screen the flag stays false, and a later layout tries
      // again.
      if (browseFocused_ || !browse->IsShownOnScreen()) return;
      browse->SetFocus();
      browseFocused_ = true;
    });
  return done;
}

void KDMBackupAdvancedOptionsDialog::SetRemotePath(const char* path) {
  // ChangeValue sets the text without sending a text event. A null path clears the field.
  if (remotePath) remotePath->ChangeValue(wxString::FromUTF8(path ? path : ""));
}

void KDMBackupAdvancedOptionsDialog::SetFolderWildcards(const KestrelStringArray& list) {
  folderWildcards->ChangeValue(wxString::FromUTF8(selection::JoinLines(list)));
}

void KDMBackupAdvancedOptionsDialog::SetFileWildcards(const KestrelStringArray& list) {
  fileWildcards->ChangeValue(wxString::FromUTF8(selection::JoinLines(list)));
}

CStr KDMBackupAdvancedOptionsDialog::GetRemotePath() const {
  // Modes 1 and 2 have no remote path and give an empty string.
  if (mode_ != kModeBackupSimple || !remotePath) return CStr("");
  return CStr(remotePath->GetValue().utf8_string().c_str());
}

std::unique_ptr<KestrelStringArray> KDMBackupAdvancedOptionsDialog::GetFolderWildcards() const {
  // The text is parsed on each call, under the rules for the platform the manager reports, so the
  // manager must still exist when the caller reads the lists after OK.
  return selection::ParseWildcards(folderWildcards->GetValue().utf8_string(), manager_->GetPlatform());
}

std::unique_ptr<KestrelStringArray> KDMBackupAdvancedOptionsDialog::GetFileWildcards() const {
  return selection::ParseWildcards(fileWildcards->GetValue().utf8_string(), manager_->GetPlatform());
}

void KDMBackupAdvancedOptionsDialog::OnBrowse(wxCommandEvent&) {
  const bool sync = mode_ == kModeSync;
  BucketBrowserDialog browser(this, wxID_ANY, sync ? T::kChooseRemoteSyncPath : T::kChooseRemoteBackupPath,
                              sync ? T::kChooseRemoteSyncText : T::kChooseRemoteBackupText);
  // Has to come before SelectPath, which searches from the root that this call adds and lists.
  browser.SetManager(manager_, bucketID_);
  // Opens the browser at the path now in the field; if no such folder exists, nothing is
  // preselected.
  if (remotePath) browser.SelectPath(remotePath->GetValue().utf8_string());
  // Cancel leaves the typed path as it was.
  if (browser.ShowModal() == wxID_OK && remotePath) remotePath->ChangeValue(browser.GetSelectedPath());
}
