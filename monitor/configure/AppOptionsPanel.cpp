/*
 * Builds the application options page and moves its values between the controls and two stores:
 * the working copy of the service's configuration, and the monitor's own settings for where the
 * application shows itself. TransferDataToWindow fills the controls from both.
 * TransferDataFromWindow writes them back and returns false when the cache directory is refused or
 * cannot be checked. The conversions between list positions and stored values are shared
 * functions, so the order of the choices here has to match them.
 */
#include "monitor/configure/AppOptionsPanel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/AppOptionsRules.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/restore/KDMRemoteFolderChooserDialog.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/KDMPathValidator.h"
#include "shell/desktop/KDDesktopGlue.h"

// These two ids belong to buttons that CreateControls makes without keeping a pointer. Their
// clicks travel up from the button to this panel.
wxBEGIN_EVENT_TABLE(AppOptionsPanel, SettingsPanel)
    EVT_BUTTON(kIdBrowseCacheFolder, AppOptionsPanel::OnBrowseCacheFolder)
        EVT_BUTTON(kIdRemoveConfiguration, AppOptionsPanel::OnRemoveConfiguration) wxEND_EVENT_TABLE()

            namespace {
  wxStaticText* Note(wxWindow * parent, const char* text, int pointSize, int wrap) {
    auto* label = new wxStaticText(parent, wxID_ANY, text);
    wxFont font = label->GetFont();
    font.SetPointSize(pointSize);
    label->SetFont(font);
    // Wrapped after the font is set, because the line breaks depend on the width of the text in
    // that font. A wrap of 0 or less leaves the text as it is.
    if (wrap > 0) label->Wrap(wrap);
    return label;
  }

  // Adds two cells, one for each column of the grid. A single spacer would push every later label
  // into the field column.
  void EmptyRow(wxFlexGridSizer * grid, int height) {
    grid->Add(0, height);
    grid->Add(0, height);
  }

}  // namespace

AppOptionsPanel::AppOptionsPanel(const ConfigurePanelContext& context) : SettingsPanel(context) { CreateControls(); }

void AppOptionsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(5, 5)));
  grid->AddGrowableCol(1);

  grid->Add(new wxStaticText(this, wxID_ANY, "Computer &Name:"), 0, wxALIGN_CENTER_VERTICAL);
  computerName_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(200, -1)));
  grid->Add(computerName_, 1, wxEXPAND);
  EmptyRow(grid, 15);

  grid->Add(new wxStaticText(this, wxID_ANY, "&Show application in:"), 0, wxTOP, FromDIP(8));
  // The note follows the choice in its cell, below it, so the column stays narrow.
  auto* showCell = new wxBoxSizer(wxVERTICAL);
  // The position in this array is what ShowInChoice gives and ShowInOfChoice takes, so reordering
  // the texts changes their meaning.
  const wxString places[] = {"Window list", "Tray", "Window list and tray"};
  showIn_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, places);
  showCell->Add(showIn_, 0);
  showCell->AddSpacer(FromDIP(3));
  showCell->Add(Note(this, "A change here takes effect when the application is started again.", 10, 350), 0);
  grid->Add(showCell);
  EmptyRow(grid, 5);

  grid->Add(new wxStaticText(this, wxID_ANY, "Keep Activity &Log:"), 0, wxALIGN_CENTER_VERTICAL);
  // Positions are tied to LogDurationChoice and LogDurationOfChoice in the same way. The count
  // passed to the control below must follow the array's length.
  const wxString durations[] = {"(Disabled)", "7 days", "30 days", "1 year", "Forever"};
  logDuration_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 5, durations);
  grid->Add(logDuration_);
  EmptyRow(grid, 5);

  grid->Add(new wxStaticText(this, wxID_ANY, "Cac&he Directory:"), 0, wxALIGN_CENTER_VERTICAL);
  auto* cacheRow = new wxBoxSizer(wxHORIZONTAL);
  // The control keeps its own clone of the validator, so a temporary will do here.
  cacheDirectory_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(200, -1)), 0,
                                   KDMPathValidator(kPathValidatorCharacters, &Manager()));
  cacheRow->Add(cacheDirectory_, 1, wxALIGN_CENTER_VERTICAL);
  cacheRow->AddSpacer(FromDIP(5));
  cacheRow->Add(new wxButton(this, kIdBrowseCacheFolder, "&Browse..."), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(cacheRow, 1, wxEXPAND);
  // Fills the label column, so that the note lands below the field and not below the label.
  grid->AddSpacer(0);
  grid->Add(Note(this,
                 "Copies of recently accessed files are stored in this directory so that they don't need to be "
                 "downloaded again. You can change the location to a different drive with more space if desired.",
                 11, 350));
  EmptyRow(grid, 5);

  grid->Add(new wxStaticText(this, wxID_ANY, "Remove Configuration:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxButton(this, kIdRemoveConfiguration, "&Remove Configuration"), 0);
  grid->AddSpacer(0);
  grid->Add(Note(this,
                 "Removing the configuration will remove all of your Kestrel Disk Server Edition configuration "
                 "settings from this computer and run the First Time Setup Wizard.",
                 11, 350));
  body->Add(grid, 0, wxEXPAND);

  body->AddSpacer(FromDIP(15));
  notices_ = new wxCheckBox(this, wxID_ANY, "Tell me about &failures and finished backups on the desktop");
  body->Add(notices_);
  body->AddSpacer(FromDIP(5));
  updateCheck_ = new wxCheckBox(this, wxID_ANY, "Check for &updates automatically");
  body->Add(updateCheck_);
  // On any other platform value this checkbox is not made, and the transfer methods then neither
  // show nor write enableUpdateInstall.
  if (Manager().GetPlatform() == 0) {
    body->AddSpacer(FromDIP(15));
    updateInstall_ = new wxCheckBox(this, wxID_ANY, "&Download and install updates automatically");
    body->Add(updateInstall_, 0, wxLEFT, FromDIP(15));
  }
}

bool AppOptionsPanel::TransferDataToWindow() {
  GlobalConfig& config = Config();
  // ChangeValue, unlike SetValue, sends no text event, so filling the page does not look like
  // typing by the user.
  if (cacheDirectory_) cacheDirectory_->ChangeValue(wxString::FromUTF8(config.cacheDirectory.value.c_str()));
  if (logDuration_) logDuration_->SetSelection(LogDurationChoice(config.logDuration.value));
  if (notices_) notices_->SetValue(config.sendGrowlNotifications.value);
  if (updateCheck_) updateCheck_->SetValue(config.enableUpdateCheck.value);
  if (updateInstall_) updateInstall_->SetValue(config.enableUpdateInstall.value);
  if (showIn_) {
    const KDMConfiguration* settings = Dialog().Host().settings;
    // Without settings, or without a stored value, the application counts as shown in the window
    // list and not in the tray.
    const int dock = settings ? settings->GetInt(monitor_settings::kShowDock, 1) : 1;
    const int statusBar = settings ? settings->GetInt(monitor_settings::kShowStatusBar, 0) : 0;
    showIn_->SetSelection(ShowInChoice(dock, statusBar));
  }
  if (computerName_) computerName_->ChangeValue(wxString::FromUTF8(config.computerName.value.c_str()));
  return true;
}

bool AppOptionsPanel::TransferDataFromWindow() {
  GlobalConfig& config = Config();
  // Comes first because it is the only step that returns false: a refused folder leaves before any
  // Set call, so no other option of this page is stored by halves.
  if (cacheDirectory_) {
    // The separator is added before the check, so the folder that is checked and the one that is
    // stored are spelled alike.
    const std::string folder = WithTrailingSeparator(std::string(cacheDirectory_->GetValue().utf8_str()));
    bool accepted = false;
    try {
      // The current directory is passed along with the new one, so the check can tell an unchanged
      // folder from a new choice.
      accepted = AcceptCacheDirectory(Manager(), folder, config.cacheDirectory.value.c_str());
    } catch (KDException& e) {
      // A failed check is shown to the user and then refused like a bad folder, so the exception
      // does not leave this method.
      e.AddLocation(__FILE__, __LINE__, "");
      ShowExceptionDialog(2, e, "Unable to check the cache directory", nullptr);
      return false;
    }
    if (!accepted) {
      wxMessageDialog box(this, "The cache directory must be empty.  Please choose a different directory.",
                          "Invalid Cache Directory", wxOK);
      box.ShowModal();
      return false;
    }
    config.cacheDirectory.Set(folder.c_str());
  }
  if (logDuration_) config.logDuration.Set(LogDurationOfChoice(logDuration_->GetSelection()));
  if (notices_) config.sendGrowlNotifications.Set(notices_->GetValue());
  if (updateCheck_) config.enableUpdateCheck.Set(updateCheck_->GetValue());
  if (updateInstall_) config.enableUpdateInstall.Set(updateInstall_->GetValue());
  if (showIn_) {
    // Both flags start as false and are filled from the selected position.
    bool dock = false;
    bool statusBar = false;
    ShowInOfChoice(showIn_->GetSelection(), dock, statusBar);
    const ConfigureDialogHost& host = Dialog().Host();
    // The host may come without settings; the choice is then applied to the running application
    // below but not stored.
    if (host.settings) {
      host.settings->SetInt(monitor_settings::kShowStatusBar, statusBar ? 1 : 0);
      host.settings->SetInt(monitor_settings::kShowDock, dock ? 1 : 0);
    }
    SetDockIconVisible(dock);
    // The callback is optional, and it is skipped when both flags are false, so the status item
    // then stays as it was.
    if ((dock || statusBar) && host.setShowStatusItem) host.setShowStatusItem(statusBar);
  }
  if (computerName_) config.computerName.Set(std::string(computerName_->GetValue().utf8_str()).c_str());
  return true;
}

void AppOptionsPanel::OnBrowseCacheFolder(wxCommandEvent&) {
  KDMRemoteFolderChooserDialog chooser(
      &Manager(), this, wxID_ANY, "Cache Folder Selection",
      "Select a &folder to store the Kestrel Disk Server Edition cache files:", wxDefaultPosition,
      FromDIP(wxSize(400, 400)), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  // Only the text field changes here. The folder is checked and stored when TransferDataFromWindow
  // runs, so a cancelled chooser, or a dialog closed without that call, leaves the configuration
  // alone.
  if (chooser.ShowModal() == wxID_OK && cacheDirectory_) cacheDirectory_->SetValue(chooser.GetPath());
}

void AppOptionsPanel::OnRemoveConfiguration(wxCommandEvent&) { Dialog().RemoveConfiguration(); }
