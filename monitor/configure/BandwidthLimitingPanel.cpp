/*
 * Edits the upload and download rate limits of the configuration in two identical groups: a
 * switch, a rate, and a choice between all the time and a span of hours. MakeGroup builds a group
 * and returns its control pointers, which the panel keeps in upload_ and download_. ToWindow and
 * FromWindow carry one ConfigRateLimit to and from one group. UpdateEnabling greys out what the
 * current choices make irrelevant; it walks both groups, so it may run only after both have been
 * built.
 */
#include "monitor/configure/BandwidthLimitingPanel.h"

#include <wx/artprov.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "config/GlobalConfig.h"
#include "foundation/text/KestrelLocalTime.h"
#include "monitor/ui/GroupBox.h"

// The index is the whole hour, and minutes past it are dropped: 510 (8:30) gives 8, 1439 gives 23.
// Values such as -1 or 1440 lie outside the day and give no selection.
int HourChoiceOfMinutes(int minutes) { return minutes >= 0 && minutes < 24 * 60 ? minutes / 60 : wxNOT_FOUND; }

// Expects a real selection, as wxNOT_FOUND would give -60; FromWindow checks for that first.
int MinutesOfHourChoice(int choice) { return choice * 60; }

BandwidthLimitingPanel::BandwidthLimitingPanel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  CreateControls();
}

void BandwidthLimitingPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxArrayString hours;
  // The entries run from 0 to 23 in order, so an index in the list is the hour itself. Both
  // conversions above rely on this.
  for (int h = 0; h < 24; h++) hours.Add(wxString::FromUTF8(FormatLocalTime(h, 0, 0, 0).c_str()));
  // The two groups share one panel, so their six shortcut letters (u, e, t and d, m, w) must stay
  // different from each other.
  upload_ = MakeGroup(CurrentSizer(), "Upload Bandwidth", "Limit &upload bandwidth to:",
                      {"&Enforce this limit all the time", "Enforce &this limit between the hours of:"}, hours);
  CurrentSizer()->AddSpacer(FromDIP(10));
  download_ = MakeGroup(CurrentSizer(), "Download Bandwidth", "Limit &download bandwidth to:",
                        {"Enforce this li&mit all the time", "Enforce this limit bet&ween the hours of:"}, hours);
}

BandwidthLimitingPanel::Group BandwidthLimitingPanel::MakeGroup(wxSizer* body, const char* title, const char* checkText,
                                                                ScheduleTexts schedule, const wxArrayString& hours) {
  Group g;
  auto* box = new GroupBoxSizer(wxVERTICAL, this, title);
  wxWindow* parent = box->GetStaticBox();

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  g.limit = new wxCheckBox(parent, wxID_ANY, checkText);
  row->Add(g.limit, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  g.rate = new wxSpinCtrl(parent, wxID_ANY, "200", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, kMinimumRate,
                          kMaximumRate, 200);
  g.rate->SetName(wxString(title) + " rate");
  row->Add(g.rate, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  row->Add(new wxStaticText(parent, wxID_ANY, "kbps"), 0, wxALIGN_CENTER_VERTICAL);
  box->Add(row, 0, wxALL, FromDIP(5));

  // The radio buttons and hours sit on a panel of their own so that one Enable call covers them
  // all.
  g.schedule = new wxPanel(parent, wxID_ANY);
  auto* scheduleRow = new wxBoxSizer(wxHORIZONTAL);
  wxBitmap clock = wxArtProvider::GetBitmap(wxART_GO_FORWARD, wxART_OTHER, wxSize(32, 32));
  if (clock.IsOk()) scheduleRow->Add(new wxStaticBitmap(g.schedule, wxID_ANY, clock), 0, wxALIGN_CENTER_VERTICAL);
  scheduleRow->AddSpacer(FromDIP(10));
  auto* radios = new wxBoxSizer(wxVERTICAL);
  // wxRB_GROUP starts a new group and the next button joins it, so choosing one clears the other.
  // The upload and download pairs stay independent.
  g.always = new wxRadioButton(g.schedule, wxID_ANY, schedule.always, wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  radios->Add(g.always, 0, wxBOTTOM, FromDIP(5));
  g.between = new wxRadioButton(g.schedule, wxID_ANY, schedule.between);
  radios->Add(g.between, 0, wxBOTTOM, FromDIP(5));
  g.hours = new wxPanel(g.schedule, wxID_ANY);
  auto* hoursRow = new wxBoxSizer(wxHORIZONTAL);
  g.start = new wxChoice(g.hours, wxID_ANY, wxDefaultPosition, wxDefaultSize, hours);
  g.start->SetName(wxString(title) + " start");
  g.end = new wxChoice(g.hours, wxID_ANY, wxDefaultPosition, wxDefaultSize, hours);
  g.end->SetName(wxString(title) + " end");
  hoursRow->Add(g.start, 0, wxALIGN_CENTER_VERTICAL);
  hoursRow->Add(new wxStaticText(g.hours, wxID_ANY, "  and  "), 0, wxALIGN_CENTER_VERTICAL);
  hoursRow->Add(g.end, 0, wxALIGN_CENTER_VERTICAL);
  g.hours->SetSizer(hoursRow);
  // The hours go on a line of their own below their button, so the box stays narrow.
  radios->Add(g.hours, 0, wxLEFT, FromDIP(24));
  scheduleRow->Add(radios);
  g.schedule->SetSizer(scheduleRow);
  box->Add(g.schedule, 0, wxALL, FromDIP(5));
  body->Add(box, 0, wxEXPAND);

  // Captures only the panel, not the local group g, which is gone by the time an event arrives.
  // One handler serves all three controls, since UpdateEnabling reads the full state afresh.
  auto update = [this](wxCommandEvent&) { UpdateEnabling(); };
  g.limit->Bind(wxEVT_CHECKBOX, update);
  g.always->Bind(wxEVT_RADIOBUTTON, update);
  g.between->Bind(wxEVT_RADIOBUTTON, update);
  return g;
}

void BandwidthLimitingPanel::UpdateEnabling() {
  for (Group* g : {&upload_, &download_}) {
    const bool on = g->limit->GetValue();
    g->rate->Enable(on);
    g->schedule->Enable(on);
    // The switch need not be tested here: the hours panel is a child of the schedule panel, and a
    // disabled parent keeps its children disabled whatever their own setting.
    g->hours->Enable(g->between->GetValue());
  }
}

void BandwidthLimitingPanel::ToWindow(Group& g, const ConfigRateLimit& limit) {
  g.limit->SetValue(limit.enableLimit.value);
  g.rate->SetValue(limit.rateLimit.value);
  if (limit.limitTimeRange.value)
    g.between->SetValue(true);
  else
    g.always->SetValue(true);
  // A stored time outside the day leaves the choice empty, which FromWindow later recognises.
  g.start->SetSelection(HourChoiceOfMinutes(limit.startTime.value));
  g.end->SetSelection(HourChoiceOfMinutes(limit.endTime.value));
}

void BandwidthLimitingPanel::FromWindow(const Group& g, ConfigRateLimit& limit) {
  // Everything is written even when the limit is off, so the rate and hours are kept for when it
  // is switched on again. Hours 22 and 6 are stored as 1320 and 360 minutes.
  limit.enableLimit.Set(g.limit->GetValue());
  limit.rateLimit.Set(g.rate->GetValue());
  limit.limitTimeRange.Set(g.between->GetValue());
  // A choice left without a selection (a stored time outside the day) keeps its value.
  if (g.start->GetSelection() != wxNOT_FOUND) limit.startTime.Set(MinutesOfHourChoice(g.start->GetSelection()));
  if (g.end->GetSelection() != wxNOT_FOUND) limit.endTime.Set(MinutesOfHourChoice(g.end->GetSelection()));
}

bool BandwidthLimitingPanel::TransferDataToWindow() {
  ToWindow(upload_, Config().uploadLimit);
  ToWindow(download_, Config().downloadLimit);
  // Setting values from code sends no checkbox or radio events, so the bound handlers do not run
  // and the enabling must be refreshed here.
  UpdateEnabling();
  return true;
}

bool BandwidthLimitingPanel::TransferDataFromWindow() {
  FromWindow(upload_, Config().uploadLimit);
  FromWindow(download_, Config().downloadLimit);
  return true;
}
