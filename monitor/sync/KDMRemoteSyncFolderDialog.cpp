/*
 * Asks for the remote folder of a sync folder in one of two ways, a name or a full path, with a
 * radio button for each. Init builds the controls and must come before the dialog is shown;
 * TransferDataToWindow then picks the way that fits the current text. On OK,
 * TransferDataFromWindow has the sync folder rules turn the chosen field into a remote path, which
 * replaces path_ for GetPath to return.
 */
#include "monitor/sync/KDMRemoteSyncFolderDialog.h"

#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "foundation/base/KDException.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/sync/SyncFolderRules.h"
#include "monitor/ui/DialogButtons.h"
#include "monitor/ui/KDStaticText.h"

namespace {
constexpr int kNoteWidth = 333;
constexpr int kIndent = 23;
}  // namespace

KDMRemoteSyncFolderDialog::KDMRemoteSyncFolderDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                     const wxPoint& pos, const wxSize& size, long style,
                                                     const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name) {}

// To be called once, as it creates the controls that the other methods use without a null check.
// The text in current is just stored here and reaches a field in TransferDataToWindow.
void KDMRemoteSyncFolderDialog::Init(IKDManager* manager, int bucketID, const CStr& current) {
  if (!manager) KD_THROW(xAssertFailed, "manager != NULL");
  manager_ = manager;
  bucketID_ = bucketID;
  path_ = current;

  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* column = new wxBoxSizer(wxVERTICAL);
  // wxRB_GROUP starts a group that the second button joins, so choosing one clears the other. Both
  // carry the same id, which lets a single Bind serve them.
  nameChoice = new wxRadioButton(this, kIdRemoteSyncWay, "Enter &a name for this sync folder on your network drive.",
                                 wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  column->Add(nameChoice, 0, wxBOTTOM, FromDIP(5));
  nameText = new wxTextCtrl(this, wxID_ANY, "");
  nameText->SetName("syncName");
  column->Add(nameText, 0, wxEXPAND | wxLEFT, kIndent);
  column->AddSpacer(FromDIP(5));
  column->Add(CreateStaticText(this, wxID_ANY,
                               "The named sync folders are stored on your network drive in the /sync directory.", 11, 0,
                               kNoteWidth),
              0, wxLEFT, kIndent);
  column->AddSpacer(FromDIP(20));
  folderChoice =
      new wxRadioButton(this, kIdRemoteSyncWay, "&Enter or browse to any existing folder on your network drive.");
  column->Add(folderChoice, 0, wxBOTTOM, FromDIP(5));
  column->AddSpacer(FromDIP(1));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  pathText = new wxTextCtrl(this, wxID_ANY, "");
  pathText->SetName("remotePath");
  row->Add(pathText, 1, wxLEFT | wxALIGN_CENTER_VERTICAL, kIndent);
  browseButton = new wxButton(this, kIdRemoteSyncBrowse, "&Browse...");
  row->Add(browseButton, 0, wxLEFT, FromDIP(5));
  column->Add(row, 0, wxEXPAND);
  column->AddSpacer(FromDIP(5));
  column->Add(CreateStaticText(this, wxID_ANY,
                               "If you wish you can use any existing folder on your network drive as a sync folder.",
                               11, 0, kNoteWidth),
              0, wxLEFT, kIndent);
  top->Add(column, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(15));

  top->Add(CreateCancelOkRow(this), 0, wxALIGN_RIGHT);
  // Fits the dialog to its contents, which overrides the size passed to the constructor.
  SetSizerAndFit(top);

  Bind(wxEVT_RADIOBUTTON, &KDMRemoteSyncFolderDialog::OnWayChanged, this, kIdRemoteSyncWay);
  Bind(wxEVT_BUTTON, &KDMRemoteSyncFolderDialog::OnBrowseRemoteFolder, this, kIdRemoteSyncBrowse);
}

// Disables the field of the way not chosen but keeps its text, so switching back and forth loses
// nothing typed.
void KDMRemoteSyncFolderDialog::EnableWay() {
  const bool byName = nameChoice->GetValue();
  nameText->Enable(byName);
  pathText->Enable(!byName);
  browseButton->Enable(!byName);
}

bool KDMRemoteSyncFolderDialog::TransferDataToWindow() {
  // A leading slash tells a path from a name: "docs" fills the name field, "/data/docs" the path
  // field. Empty text counts as a name, and testing for it first means a character is there to
  // look at.
  const bool isName = path_.IsEmpty() || path_.c_str()[0] != '/';
  if (isName) {
    nameText->ChangeValue(wxString::FromUTF8(path_.c_str()));
    nameChoice->SetValue(true);
  } else {
    pathText->ChangeValue(wxString::FromUTF8(path_.c_str()));
    folderChoice->SetValue(true);
  }
  // Setting a radio button from code sends no event, so OnWayChanged does not run and the fields
  // are switched here.
  EnableWay();
  return true;
}

void KDMRemoteSyncFolderDialog::OnWayChanged(wxCommandEvent&) { EnableWay(); }

void KDMRemoteSyncFolderDialog::OnBrowseRemoteFolder(wxCommandEvent&) {
  BucketBrowserDialog browser(this, wxID_ANY, "Choose Remote Sync Path",
                              "Choose a path in the online disk for files from this sync folder:", wxDefaultPosition,
                              FromDIP(wxSize(400, 450)), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  browser.SetManager(manager_, bucketID_);
  browser.SelectPath(std::string(pathText->GetValue().utf8_str()));
  browser.CentreOnParent();
  // Cancel in the browser leaves the typed path alone.
  if (browser.ShowModal() == wxID_OK) pathText->SetValue(browser.GetSelectedPath());
}

// Runs on OK; returning false keeps the dialog open. Both texts are passed on, and the state of
// folderChoice says which one counts. The result is built in a local, so after a refusal path_
// still holds its former value.
bool KDMRemoteSyncFolderDialog::TransferDataFromWindow() {
  std::string path;
  const std::optional<syncfolder::Refusal> refusal =
      syncfolder::RemoteSyncResult(folderChoice->GetValue(), std::string(nameText->GetValue().utf8_str()),
                                   std::string(pathText->GetValue().utf8_str()), path);
  if (refusal) {
    wxMessageBox(wxString::FromUTF8(refusal->message), wxString::FromUTF8(refusal->caption), wxOK | wxCENTRE, this);
    return false;
  }
  path_ = CStr(path.c_str());
  return true;
}
