/*
 * Builds two settings panels of a disk, one for cache checks and uploads and one for its drive
 * letter or mount point, and moves their values to and from the working copy. Each constructor
 * creates the controls, TransferDataToWindow fills them and TransferDataFromWindow writes them
 * back, answering false when the input is refused. Which drive controls exist depends on the
 * platform and Windows version, so the transfers test those pointers before use. The volume check
 * box is the exception to the per-disk rule: it lives in the global configuration and is shared by
 * all disks.
 */
#include "monitor/configure/DriveMappingPanels.h"

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/port/KestrelPortSystem.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/ConfigureActionHost.h"
#include "monitor/configure/DriveMappingRules.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDMPathValidator.h"
#include "monitor/ui/ReadOnlyCombo.h"

namespace {

wxStaticText* Wrapped(wxWindow* parent, const char* text, int width) {
  auto* label = new wxStaticText(parent, wxID_ANY, wxString::FromUTF8(text));
  // Wrap breaks the label text as it stands now, so it must follow the creation with the full
  // text.
  label->Wrap(width);
  return label;
}

// A row of a label, a spin control and a unit.
wxSpinCtrl* SpinRow(wxWindow* parent, wxSizer* into, const char* label, int low, int high, int initial,
                    const char* unit) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
  // The start value is given both as text and as number. The control keeps its value between low
  // and high, so readers of GetValue need no range check of their own.
  auto* spin = new wxSpinCtrl(parent, wxID_ANY, wxString::Format("%d", initial), wxDefaultPosition, wxDefaultSize,
                              wxSP_ARROW_KEYS, low, high, initial);
  row->Add(spin, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
  row->Add(new wxStaticText(parent, wxID_ANY, unit), 0, wxALIGN_CENTER_VERTICAL);
  into->Add(row, 0, wxTOP | wxBOTTOM, parent->FromDIP(5));
  return spin;
}

}  // namespace

BucketSettingsPanel::BucketSettingsPanel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  // Called here and not by the base class, whose constructor could not reach this override.
  CreateControls();
}

void BucketSettingsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  // Read once while the controls are made: it decides both the extra note and whether the choice
  // can be changed.
  const bool hasSyncFolders = Bucket()->syncConfig.Count() > 0;

  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Local Cache Validation");
  wxWindow* owner = box->GetStaticBox();
  std::string text =
      "Kestrel Disk Server Edition stores recently accessed files and directories locally to minimize network "
      "traffic. If you use the same online disk from multiple computers or use sync folders, Kestrel Disk Server "
      "Edition is notified of changes made by other computers. Kestrel Disk Server Edition will also check for "
      "changes at the interval you specify.";
  if (hasSyncFolders) text += "\n\nNote: You cannot change this setting while you have sync folders configured.";
  wxStaticText* cacheText = Wrapped(owner, text.c_str(), 400);
  box->Add(cacheText, 0, wxALL, FromDIP(5));
  // wxRB_GROUP starts a new group, and the next radio button joins it, so exactly one of the two
  // can be chosen. They must therefore be created one after the other.
  singleButton = new wxRadioButton(owner, wxID_ANY, "&I use this online disk only on this computer", wxDefaultPosition,
                                   wxDefaultSize, wxRB_GROUP);
  box->Add(singleButton, 0, wxALL, FromDIP(5));
  multipleButton = new wxRadioButton(owner, wxID_ANY, "I use this online &disk on multiple computers");
  box->Add(multipleButton, 0, wxALL, FromDIP(5));
  // The interval row has a panel of its own, so one Enable call switches the label, the spin
  // control and the unit together.
  intervalPanel = new wxPanel(owner, wxID_ANY);
  auto* intervalSizer = new wxBoxSizer(wxVERTICAL);
  intervalSpin = SpinRow(intervalPanel, intervalSizer, "C&heck for changes every:", 1, 120, 2, "minutes");
  intervalPanel->SetSizer(intervalSizer);
  box->Add(intervalPanel, 0, wxLEFT, FromDIP(30));
  body->Add(box, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  // With sync folders the cache choice is fixed, so its text and both buttons are greyed out. The
  // retry and upload settings below stay open.
  if (hasSyncFolders) {
    cacheText->Enable(false);
    singleButton->Enable(false);
    multipleButton->Enable(false);
  }

  retrySpin = SpinRow(this, body, "&Retry failed uploads:", 0, 100, 5, "times");
  retryText = Wrapped(this,
                      "If a network or file system error occurs while uploading, Kestrel Disk Server Edition will "
                      "retry automatically. You can configure the number of retries here. If the retry count is "
                      "exceeded Kestrel Disk Server Edition will move on to the next file to be uploaded.",
                      400);
  body->Add(retryText, 0, wxBOTTOM, FromDIP(10));
  resumeBox = new wxCheckBox(this, wxID_ANY, "&Enable upload resume for large files");
  body->Add(resumeBox, 0, wxBOTTOM, FromDIP(5));
  deltaBox = new wxCheckBox(this, wxID_ANY, "Only up&load changed portions of large files");
  body->Add(deltaBox);

  singleButton->Bind(wxEVT_RADIOBUTTON, &BucketSettingsPanel::OnCacheModeChanged, this);
  multipleButton->Bind(wxEVT_RADIOBUTTON, &BucketSettingsPanel::OnCacheModeChanged, this);
}

// Runs only on a click by the user; setting a radio button from code sends no event.
void BucketSettingsPanel::OnCacheModeChanged(wxCommandEvent&) { intervalPanel->Enable(multipleButton->GetValue()); }

bool BucketSettingsPanel::TransferDataToWindow() {
  const BucketConfig& b = *Bucket();
  retrySpin->SetValue(b.retryCount.value);
  resumeBox->SetValue(b.uploadResume.value);
  deltaBox->SetValue(b.deltaUpdates.value);
  // The stored interval holds both the choice and the minutes. This call splits it, taking the
  // sync folders into account, and CacheCheckIntervalFrom joins the two again on the way back.
  const CacheValidationView view = CacheValidationFor(b.cacheCheckInterval.value, b.syncConfig.Count());
  (view.multipleComputers ? multipleButton : singleButton)->SetValue(true);
  intervalSpin->SetValue(view.minutes);
  // Needed here because SetValue on the buttons does not call OnCacheModeChanged.
  intervalPanel->Enable(view.multipleComputers);
  return true;
}

bool BucketSettingsPanel::TransferDataFromWindow() {
  BucketConfig& b = *Bucket();
  b.retryCount.Set(retrySpin->GetValue());
  b.uploadResume.Set(resumeBox->GetValue());
  b.deltaUpdates.Set(deltaBox->GetValue());
  b.cacheCheckInterval.Set(CacheCheckIntervalFrom(multipleButton->GetValue(), intervalSpin->GetValue()));
  return true;
}

DriveMappingPanel::DriveMappingPanel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  CreateControls();
}

void DriveMappingPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  // This is the platform of the service behind the manager. It selects one of three layouts: a
  // name field, a notice for older Windows, or a list of letters. So nameText and driveCombo never
  // exist together, and with the notice neither does.
  const int platform = Manager().GetPlatform();
  if (platform != 0) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, platform == 2 ? "Mount &Point:" : "Network Drive Name:"), 0,
             wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    // The validator gets the manager as well and filters what is typed; the full check of the name
    // waits until TransferDataFromWindow.
    nameText = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(250, -1)), 0,
                              KDMPathValidator(kPathValidatorCharacters, &Manager()));
    nameText->SetMinSize(FromDIP(wxSize(250, -1)));
    row->Add(nameText, 1);
    body->Add(row, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  } else if (Manager().GetWindowsVersion() < 3) {
    body->Add(new wxStaticText(this, wxID_ANY, "Network Drive mapping requires Windows XP or later"), 0, wxBOTTOM,
              FromDIP(10));
  } else {
    wxArrayString letters;
    // Stays at index 0: both transfers take that position to mean that no drive is mapped.
    letters.Add("(disabled)");
    // Bit 0 stands for A, bit 1 for B and so on. A letter is offered only if both the service and
    // this process report it as available.
    const uint32_t usable = static_cast<uint32_t>(Manager().GetAvailableDrives()) & GetAvailableDriveLetters();
    // Starts at D, so A, B and C are never offered. A mask of 0x28 has bits 3 and 5 set and gives
    // D and F, at indexes 1 and 2 of the list.
    for (int k = 'D' - 'A'; k <= 'Z' - 'A'; k++)
      if (usable & (1u << k)) letters.Add(wxString(wxUniChar('A' + k)));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, "Network Drive Letter:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
             FromDIP(5));
    driveCombo = new wxComboBox(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, letters, wxCB_READONLY);
    MakeOneTabStop(driveCombo);
    row->Add(driveCombo);
    body->Add(row, 0, wxBOTTOM, FromDIP(10));
  }

  // A check box with its explanation below it, indented.
  const auto option = [this](wxWindow* parent, wxSizer* sizer, const char* label, const char* text, int width) {
    // The box and its text enter the sizer in the order of the calls, so the calls below fix the
    // layout.
    auto* box = new wxCheckBox(parent, wxID_ANY, label);
    sizer->Add(box, 0, wxBOTTOM, FromDIP(5));
    sizer->Add(Wrapped(parent, text, width), 0, wxLEFT | wxBOTTOM, FromDIP(10));
    return box;
  };
  // Placed on the panel itself and not in settingsPanel, since it is no setting of this disk.
  volumeBox = option(this, body, "Serve the online disks as a local &network volume",
                     "The local volume serves every online disk of this computer to the network drives and the local "
                     "web interface. It is turned on whenever a network drive is set.",
                     400);

  settingsPanel = new wxPanel(this, wxID_ANY);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  cacheSpin = SpinRow(settingsPanel, inner, "&Maximum Cache Size:", 1, 1000000, 1000, "MB");
  inner->Add(Wrapped(settingsPanel,
                     "Kestrel Disk Server Edition stores recently accessed files and directories locally to minimize "
                     "network traffic. You can determine how much local disk space to use for this cache.",
                     440),
             0, wxBOTTOM, FromDIP(10));
  backgroundBox = option(settingsPanel, inner, "&Upload files in the background for faster performance",
                         "When enabled, Kestrel Disk Server Edition will quickly copy any new files into the local "
                         "cache, then upload them in the background. This makes your network drive faster and easier "
                         "to use, and also allows Kestrel Disk Server Edition to automatically retry any failed "
                         "uploads.",
                         400);
  // This box and the next exist only on their own platform, judged by the platform of this process
  // and not by the manager's answer.
  if (GetPlatformType() == 2)
    allowOthersBox = option(settingsPanel, inner, "&Allow other system users to access this network drive",
                            "When enabled, Kestrel Disk Server Edition will allow other users on the system to access "
                            "the contents of the online disk.  By default only the user running Kestrel Disk Server "
                            "Edition may see the disk.",
                            400);
  if (GetPlatformType() == 0 && GetWindowsVersion() >= 3)
    localhostBox = option(settingsPanel, inner, "Use localhost drive mapping for improved compatibility",
                          "If you encounter errors mapping the network drive, try enabling this option for improved "
                          "compatibility.",
                          400);
  metadataBox = new wxCheckBox(settingsPanel, wxID_ANY, "Upload &the file manager's folder settings (.DS_Store files)");
  inner->Add(metadataBox);
  settingsPanel->SetSizer(inner);
  body->Add(settingsPanel, 0, wxEXPAND);
}

bool DriveMappingPanel::TransferDataToWindow() {
  const BucketConfig& b = *Bucket();
  metadataBox->SetValue(b.uploadDsstore.value);
  backgroundBox->SetValue(b.asyncOperations.value);
  if (allowOthersBox) allowOthersBox->SetValue(b.linuxAllowOthers.value);
  cacheSpin->SetValue(b.maxCacheSize.value);
  if (localhostBox) localhostBox->SetValue(b.localhostDriveMapping.value);
  // Read from the global configuration, so every disk's panel shows the same state.
  volumeBox->SetValue(Config().enableWebVolume.value);
  if (driveCombo) {
    const wxString value = wxString::FromUTF8(b.networkDrive.GetPlatformValue(0).c_str());
    // An empty stored value means no mapping and selects "(disabled)".
    int index = 0;
    if (!value.empty()) {
      index = wxNOT_FOUND;
      // Starts at 1 to skip "(disabled)" and ignores case, so a stored "e" finds E.
      for (unsigned i = 1; i < driveCombo->GetCount(); i++)
        if (driveCombo->GetString(i).IsSameAs(value, false)) index = static_cast<int>(i);
      // With D and F listed and E stored, E is appended as index 3 and selected. A later transfer
      // finds it there and adds no second one.
      if (index == wxNOT_FOUND) index = driveCombo->Append(value);  // no longer free: kept
    }
    driveCombo->SetSelection(index);
  }
  // ChangeValue sends no text event, so filling the field does not look like typing by the user.
  if (nameText)
    nameText->ChangeValue(wxString::FromUTF8(b.networkDrive.GetPlatformValue(Manager().GetPlatform()).c_str()));
  return true;
}

bool DriveMappingPanel::TransferDataFromWindow() {
  BucketConfig& b = *Bucket();
  b.uploadDsstore.Set(metadataBox->GetValue());
  if (allowOthersBox) b.linuxAllowOthers.Set(allowOthersBox->GetValue());
  b.asyncOperations.Set(backgroundBox->GetValue());
  b.maxCacheSize.Set(cacheSpin->GetValue());
  if (localhostBox) b.localhostDriveMapping.Set(localhostBox->GetValue());
  if (driveCombo) {
    const int index = driveCombo->GetSelection();
    // Covers index 0, "(disabled)", and also wxNOT_FOUND, which is -1 when nothing is selected.
    if (index <= 0)
      b.networkDrive.Disable(0);
    else
      b.networkDrive.Enable(0, driveCombo->GetString(index).utf8_string().c_str());
  }
  if (nameText) {
    const int platform = Manager().GetPlatform();
    const std::string text = nameText->GetValue().utf8_string();
    std::string problem;
    try {
      // The check receives the stored mount point along with the new text, so it must run before
      // Enable below replaces that value. An empty result means the name is accepted.
      problem = CheckDriveName(Manager(), platform, text, b.networkDrive.GetPlatformValue(2).c_str());
    } catch (KDException& e) {
      constexpr char kMessage[] = "Unable to check the mount point";
      LogActionFailure(e, kMessage);
      ShowExceptionDialog(2, e, kMessage, nullptr);
      // False refuses the transfer. The drive name and the volume setting have not been touched at
      // this point.
      return false;
    }
    if (!problem.empty()) {
      wxMessageBox(wxString::FromUTF8(problem), "Validation Error", wxOK | wxICON_ERROR);
      return false;
    }
    // The value is stored under the service's platform only; the entries for other platforms
    // remain as they are.
    b.networkDrive.Enable(platform, text.c_str());
  }
  // Comes last because the decision also looks at the disk's network drive, which has to hold the
  // new value by now: a mapped drive needs the volume even if the box is cleared.
  Config().enableWebVolume.Set(WebVolumeWanted(volumeBox->GetValue(), b, Manager().GetPlatform()));
  return true;
}
