/*
 * Lets the user pick a backup interval and a time, and moves both between the controls and a
 * ConfigBackupSchedule. The slider position is the source of the time: UpdateTime turns it,
 * together with the interval, into the day, hour and minute fields and the label, and SaveSchedule
 * writes those fields. ApplyInterval must run after the interval changes, since the slider's range
 * and the time row's visibility depend on it.
 */
#include "monitor/sync/KDMBackupScheduleMiniPanel.h"

#include "config/ConfigSections.h"
#include "monitor/sync/ScheduleRules.h"
#include "monitor/ui/ReadOnlyCombo.h"

KDMBackupScheduleMiniPanel::KDMBackupScheduleMiniPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                                       const wxSize& size, long style, const wxString& name)
    : wxPanel(parent, id, pos, size, style, name) {
  wxArrayString texts;
  // The order of the texts matters: a choice's index is cast to BackupInterval in SaveSchedule and
  // compared with the stored value in LoadSchedule.
  for (const char* text : schedule::kIntervalTexts) texts.Add(text);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* first = new wxBoxSizer(wxHORIZONTAL);
  auto* prompt = new wxStaticText(this, wxID_ANY, "Automatically backup &my files every:");
  first->Add(prompt, 0, wxALIGN_CENTER_VERTICAL);
  first->AddSpacer(FromDIP(5));
  interval = new wxComboBox(this, kIdScheduleInterval, "Day", wxDefaultPosition, wxDefaultSize, texts, wxCB_READONLY);
  MakeOneTabStop(interval);
  interval->SetName("interval");
  interval->SetSelection(schedule::kIntervalDay);
  first->Add(interval, 0, wxALIGN_CENTER_VERTICAL);
  top->Add(first, 0);
  top->AddSpacer(FromDIP(7));

  timeRow = new wxBoxSizer(wxHORIZONTAL);
  // Given the prompt's size and the same spacer, the right-aligned label lets the slider start
  // below the left edge of the interval choice.
  auto* at = new wxStaticText(this, wxID_ANY, "At:", wxDefaultPosition, prompt->GetBestSize(), wxALIGN_RIGHT);
  timeRow->Add(at, 0, wxALIGN_CENTER_VERTICAL);
  timeRow->AddSpacer(FromDIP(5));
  timeSlider = new wxSlider(this, kIdScheduleTime, 0, 0, 167, wxDefaultPosition, wxDefaultSize, wxSL_HORIZONTAL);
  timeSlider->SetName("time");
  timeRow->Add(timeSlider, 1, wxALIGN_CENTER_VERTICAL);
  timeRow->AddSpacer(FromDIP(5));
  timeLabel = new wxStaticText(this, wxID_ANY, "12:00 AM", wxDefaultPosition, FromDIP(wxSize(150, -1)));
  timeLabel->SetMinSize(FromDIP(wxSize(150, -1)));
  timeRow->Add(timeLabel, 0, wxALIGN_CENTER_VERTICAL);
  timeRow->SetMinSize(FromDIP(wxSize(400, -1)));
  top->Add(timeRow, 0, wxEXPAND);
  top->Show(timeRow, false);
  SetSizer(top);

  // Thumb tracking keeps the label current during a drag; the changed event brings the final
  // position.
  timeSlider->Bind(wxEVT_SCROLL_THUMBTRACK, &KDMBackupScheduleMiniPanel::OnTimeChanged, this);
  timeSlider->Bind(wxEVT_SCROLL_CHANGED, &KDMBackupScheduleMiniPanel::OnTimeChanged, this);
  interval->Bind(wxEVT_COMBOBOX, &KDMBackupScheduleMiniPanel::OnIntervalChanged, this);
}

void KDMBackupScheduleMiniPanel::UpdateTime() {
  const schedule::SlotTime t = schedule::TimeOfSlider(interval->GetSelection(), timeSlider->GetValue());
  dayOfWeek = t.dayOfWeek;
  hourOfDay = t.hourOfDay;
  minOfHour = t.minOfHour;
  timeLabel->SetLabel(t.label);
}

void KDMBackupScheduleMiniPanel::OnTimeChanged(wxScrollEvent&) { UpdateTime(); }

void KDMBackupScheduleMiniPanel::ApplyInterval() {
  const int selection = interval->GetSelection();
  // Every interval but Week gets the day's range, also those whose time row is hidden.
  timeSlider->SetRange(0, schedule::SliderMax(selection));
  GetSizer()->Show(timeRow, schedule::ShowsTime(selection));
  // Showing or hiding the row changes the height this panel needs, so the parent is laid out as
  // well. The label comes last, when the new range is in force.
  GetSizer()->Layout();
  if (GetParent() && GetParent()->GetSizer()) GetParent()->GetSizer()->Layout();
  UpdateTime();
}

void KDMBackupScheduleMiniPanel::OnIntervalChanged(wxCommandEvent& event) {
  ApplyInterval();
  // Goes on up to the embedding page, which learns of the user's choice.
  event.Skip();
}

void KDMBackupScheduleMiniPanel::LoadSchedule(const ConfigBackupSchedule& s) {
  const int value = int(s.interval.value);
  // A stored value outside the choices selects nothing, and SaveSchedule then leaves the interval
  // as it was.
  interval->SetSelection(value >= 0 && value < schedule::kIntervalCount ? value : wxNOT_FOUND);
  ApplyInterval();
  // Must follow ApplyInterval: a slider holds its value within its range, so a late slot of the
  // week would be cut off while the day's range still applied. SetValue sends no scroll event,
  // hence the second UpdateTime.
  timeSlider->SetValue(schedule::SliderOfSchedule(value, s.dayOfWeek.value, s.hourOfDay.value, s.minOfHour.value));
  UpdateTime();
}

void KDMBackupScheduleMiniPanel::SaveSchedule(ConfigBackupSchedule& s) const {
  if (interval->GetSelection() != wxNOT_FOUND) s.interval.Set(BackupInterval(interval->GetSelection()));
  s.dayOfWeek.Set(dayOfWeek);
  s.hourOfDay.Set(hourOfDay);
  s.minOfHour.Set(minOfHour);
}
