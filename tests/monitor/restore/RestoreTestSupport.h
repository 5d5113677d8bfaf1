// Helpers of the restore windows' GUI tests: answers of the recording fake built from an
// in-memory folder tree, a scripted vault and online disk, and expectations for the modal
// dialogs the windows open.
// Main thread only.
#pragma once

#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTestEnvironment.h"
#include "tests/support/monitor/RecordingService.h"

class GlobalConfig;

// One entry of a scripted listing.
struct FakeEntry {
  std::string path;  // as the listing names it
  bool isDirectory = false;
  int64_t size = 0;
  int64_t modifiedTime = 0;
  int64_t btime = 0;
};
// Folder path -> its entries.
using FakeTree = std::map<std::string, std::vector<FakeEntry>>;

// Answers a listing method from the tree by the "path" of the call being answered.
ScriptedAnswer ListingFromTree(ScriptedTransport& transport, const std::string& method, FakeTree tree);
// The configuration text of "mgr.GetActiveConfiguration".
ScriptedAnswer ConfigurationAnswer(const GlobalConfig& config);

// The online disk of the scripts below, and its backup vault.
constexpr int kTestBucket = 1;
constexpr const char* kTestVault = "vault-b";
// That disk with one backup job of the folder "/home/user/docs" (stored as "/docs/").
std::unique_ptr<GlobalConfig> DiskConfiguration();
// The vault of one computer with two backups, ids 3 and 5, and their folders.
void ScriptVault(ScriptedTransport& t);
// The online disk with a folder of 120 files, another folder and archived versions.
void ScriptDisk(ScriptedTransport& t);

// Answers a text entry with the text, typed into its field with simulated keys when
// type is true (the dialog is shown for that), else set.
class AnswerTextEntry : public wxExpectModalBase<wxTextEntryDialog, AnswerTextEntry> {
 public:
  AnswerTextEntry(std::string text, bool type, int answer = wxID_OK)
      : text_(std::move(text)), type_(type), answer_(answer) {}

 protected:
  int OnInvoked(wxTextEntryDialog* dialog) const override {
    if (!type_) {
      dialog->SetValue(wxString::FromUTF8(text_));
      return answer_;
    }
    dialog->Show();
    wxTextCtrl* field = nullptr;
    for (wxWindow* child : dialog->GetChildren())
      if (auto* t = dynamic_cast<wxTextCtrl*>(child)) field = t;
    if (field) {
      for (int i = 0; i < 100 && !field->IsShownOnScreen(); ++i) {
        ProcessPendingEvents();
        wxMilliSleep(10);
      }
      field->SetFocus();
      for (int i = 0; i < 100 && !field->HasFocus(); ++i) {
        ProcessPendingEvents();
        wxMilliSleep(10);
      }
      wxUIActionSimulator sim;
      sim.Text(text_.c_str());
      for (int i = 0; i < 50 && field->GetValue().utf8_string() != text_; ++i) {
        ProcessPendingEvents();
        wxMilliSleep(10);
      }
    }
    dialog->TransferDataFromWindow();  // what OK does
    dialog->Hide();
    return answer_;
  }

 private:
  std::string text_;
  bool type_;
  int answer_;
};

// Answers the modal dialog of class T after running check on it.
template <class T>
class AnswerDialog : public wxExpectModalBase<T, AnswerDialog<T>> {
 public:
  AnswerDialog(int answer, std::function<void(T&)> check) : answer_(answer), check_(std::move(check)) {}

 protected:
  int OnInvoked(T* dialog) const override {
    if (check_) check_(*dialog);
    return answer_;
  }

 private:
  int answer_;
  std::function<void(T&)> check_;
};
