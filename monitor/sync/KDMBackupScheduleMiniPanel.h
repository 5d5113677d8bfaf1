// The backup-schedule box: an interval choice and, for daily and weekly schedules, a
// slider for the time of day or of the week with a label that reads the time. The page
// that embeds it calls LoadSchedule when it is shown and SaveSchedule when it is left;
// an interval the user picks is passed on to the parent as the choice's
// wxEVT_COMBOBOX. User-interface thread.
#pragma once

#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

class ConfigBackupSchedule;

constexpr int kIdScheduleInterval = 10021;
constexpr int kIdScheduleTime = 10022;

class KDMBackupScheduleMiniPanel : public wxPanel {
 public:
  KDMBackupScheduleMiniPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                             const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                             const wxString& name = wxPanelNameStr);

  void LoadSchedule(const ConfigBackupSchedule& schedule);
  // Sets only the items whose values differ (their modified flags set).
  void SaveSchedule(ConfigBackupSchedule& schedule) const;

  void OnTimeChanged(wxScrollEvent& event);
  void OnIntervalChanged(wxCommandEvent& event);

  wxComboBox* interval;
  wxSlider* timeSlider;
  wxStaticText* timeLabel;
  wxBoxSizer* timeRow;
  // The time the label shows.
  int dayOfWeek = 0;
  int hourOfDay = 0;
  int minOfHour = 0;

 private:
  void UpdateTime();
  // Range, row visibility, layout and label for the chosen interval.
  void ApplyInterval();
};
