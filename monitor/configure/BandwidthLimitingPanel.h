// "Bandwidth Limiting": the upload and download limits of the service, each with its
// rate and the hours it applies. User-interface thread.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

class ConfigRateLimit;
class wxCheckBox;
class wxChoice;
class wxRadioButton;
class wxSpinCtrl;

// The hour choice index of a stored minute of the day (whole hours; wxNOT_FOUND outside
// the day), and back.
int HourChoiceOfMinutes(int minutes);
int MinutesOfHourChoice(int choice);

class BandwidthLimitingPanel : public SettingsPanel {
 public:
  static constexpr int kMinimumRate = 10;
  static constexpr int kMaximumRate = 200000;

  // One limit's controls.
  struct Group {
    wxCheckBox* limit = nullptr;
    wxSpinCtrl* rate = nullptr;
    wxPanel* schedule = nullptr;
    wxRadioButton* always = nullptr;
    wxRadioButton* between = nullptr;
    wxPanel* hours = nullptr;
    wxChoice* start = nullptr;
    wxChoice* end = nullptr;
  };

  explicit BandwidthLimitingPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void UpdateEnabling();

  const Group& Upload() const { return upload_; }
  const Group& Download() const { return download_; }

 protected:
  void CreateControls() override;

 private:
  // The schedule's two choices; each group has mnemonics of its own.
  struct ScheduleTexts {
    const char* always;
    const char* between;
  };
  Group MakeGroup(wxSizer* body, const char* title, const char* checkText, ScheduleTexts schedule,
                  const wxArrayString& hours);
  static void ToWindow(Group& group, const ConfigRateLimit& limit);
  static void FromWindow(const Group& group, ConfigRateLimit& limit);

  Group upload_;
  Group download_;
};
