/*
 * Builds the page where the user chooses which old file versions a disk keeps, and moves the
 * values between its controls and the disk's settings. The constructor creates the controls at
 * once, so both transfers can rely on the control pointers being set. Each transfer passes through
 * a PreviousVersionsView, which holds the mapping between a check box with its number and the
 * stored setting. The two check boxes at the top decide whether the rows below them are enabled,
 * and the two buttons open modal dialogs on the same disk.
 */
#include "monitor/configure/PreviousVersionsPanel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "config/BucketConfig.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/PreviousVersionsDialogs.h"
#include "monitor/configure/PreviousVersionsRules.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/ReadOnlyCombo.h"

namespace {

// A row of a check box, a spin control and a text (wrapped at textWidth pixels).
wxSizer* CheckSpinRow(wxWindow* parent, const char* check, int low, int high, int initial, const char* text,
                      wxCheckBox** box, wxSpinCtrl** spin, int textWidth = 0) {
  // The controls belong to parent, while the returned row belongs to the sizer the caller adds it
  // to. box and spin are written without a check, so both must be valid addresses.
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  *box = new wxCheckBox(parent, wxID_ANY, check);
  row->Add(*box, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
  *spin = new wxSpinCtrl(parent, wxID_ANY, wxString::Format("%d", initial), wxDefaultPosition, wxDefaultSize,
                         wxSP_ARROW_KEYS, low, high, initial);
  row->Add(*spin, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
  auto* label = new wxStaticText(parent, wxID_ANY, text);
  // Wrap breaks the label into lines no wider than textWidth, which keeps the long texts from
  // widening the page; the default of 0 leaves the text as it is.
  if (textWidth > 0) label->Wrap(textWidth);
  row->Add(label, 0, wxALIGN_CENTER_VERTICAL);
  return row;
}

}  // namespace

PreviousVersionsPanel::PreviousVersionsPanel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  // While the constructor runs, this virtual call reaches this class's CreateControls, not an
  // override in a derived class.
  CreateControls();
}

std::string PreviousVersionsPanel::GetDescription() const {
  return "Kestrel Disk Server Edition can optionally keep copies of previous versions of files when they are "
         "modified or deleted. This allows you to restore an earlier version if a file is accidentally deleted or "
         "overwritten.";
}

void PreviousVersionsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();

  auto* what = new GroupBoxSizer(wxVERTICAL, this, "What to keep");
  // The static box, not the panel, is the parent of the group's controls. owner is pointed at the
  // second group's box further down.
  wxWindow* owner = what->GetStaticBox();
  // The letter after & is the keyboard shortcut. Among the captions made here V, P, E, D, Y, S, T,
  // F, R, A and K are each used once, so a new caption needs another letter.
  changedBox = new wxCheckBox(owner, wxID_ANY, "Keep previous &versions of changed files");
  what->Add(changedBox, 0, wxALL, FromDIP(3));
  deletedBox = new wxCheckBox(owner, wxID_ANY, "Keep &previous versions of deleted files");
  what->Add(deletedBox, 0, wxALL, FromDIP(3));
  // The dependent rows sit in a panel of their own so that one Enable call covers them all,
  // buttons included. The two boxes above stay outside it: inside, clearing both would disable
  // them too and leave no way to turn them on again.
  whatToKeepPanel = new wxPanel(owner, wxID_ANY);
  auto* rows = new wxBoxSizer(wxVERTICAL);
  auto* keepFor = new wxBoxSizer(wxHORIZONTAL);
  keepFor->Add(new wxStaticText(whatToKeepPanel, wxID_ANY, "K&eep previous versions for:"), 0,
               wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
  wxArrayString entries;
  // The order is fixed: the position in this list is the view's keepFor number, 0 for all files
  // and 1 for Simple Backup files.
  entries.Add("All files");
  entries.Add("Simple Backup files only");
  keepForCombo =
      new wxComboBox(whatToKeepPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, entries, wxCB_READONLY);
  MakeOneTabStop(keepForCombo);
  keepFor->Add(keepForCombo, 0, wxALIGN_CENTER_VERTICAL);
  rows->Add(keepFor, 0, wxALL, FromDIP(3));
  // The lower bound of 1 matters here and in the rows below. A stored limit of 0 or less reads
  // back as an unchecked box, so a checked box must never supply 0.
  rows->Add(CheckSpinRow(whatToKeepPanel, "&Don't keep previous versions for files over", 1, 1000000, 100, "MB in size",
                         &sizeBox, &sizeSpin, 40),
            0, wxALL, FromDIP(3));
  auto* typesRow = new wxBoxSizer(wxHORIZONTAL);
  typesBox = new wxCheckBox(whatToKeepPanel, wxID_ANY, "Don't keep certain t&ypes of files");
  typesRow->Add(typesBox, 0, wxALIGN_CENTER_VERTICAL);
  auto* typesButton = new wxButton(whatToKeepPanel, wxID_ANY, "&Select Types");
  typesRow->Add(typesButton, 0, wxLEFT, FromDIP(10));
  rows->Add(typesRow, 0, wxALL, FromDIP(3));
  auto* foldersRow = new wxBoxSizer(wxHORIZONTAL);
  foldersBox = new wxCheckBox(whatToKeepPanel, wxID_ANY, "Don'&t keep files in certain folders");
  foldersRow->Add(foldersBox, 0, wxALIGN_CENTER_VERTICAL);
  auto* foldersButton = new wxButton(whatToKeepPanel, wxID_ANY, "Select &Folders");
  foldersRow->Add(foldersButton, 0, wxLEFT, FromDIP(10));
  rows->Add(foldersRow, 0, wxALL, FromDIP(3));
  whatToKeepPanel->SetSizer(rows);
  what->Add(whatToKeepPanel, 0, wxEXPAND | wxLEFT, FromDIP(10));
  body->Add(what, 0, wxEXPAND | wxBOTTOM, FromDIP(10));

  auto* howLong = new GroupBoxSizer(wxVERTICAL, this, "How long to keep it");
  owner = howLong->GetStaticBox();
  howLong->Add(CheckSpinRow(owner, "&Remove previous versions after", 1, 10000, 60, "days", &removeAfterBox, &daysSpin),
               0, wxALL, FromDIP(3));
  howLong->Add(CheckSpinRow(owner, "Keep &at least", 1, 1000, 1, "previous versions of each file (regardless of age)",
                            &atLeastBox, &atLeastSpin, 220),
               0, wxALL, FromDIP(3));
  howLong->Add(CheckSpinRow(owner, "&Keep at most", 1, 1000, 5, "previous versions of each file (regardless of age)",
                            &atMostBox, &atMostSpin, 220),
               0, wxALL, FromDIP(3));
  body->Add(howLong, 0, wxEXPAND);

  typesButton->Bind(wxEVT_BUTTON, &PreviousVersionsPanel::OnSelectTypes, this);
  foldersButton->Bind(wxEVT_BUTTON, &PreviousVersionsPanel::OnSelectFolders, this);
  // Both boxes share one handler because the rows depend on the two values together.
  changedBox->Bind(wxEVT_CHECKBOX, &PreviousVersionsPanel::OnWhatToKeepChanged, this);
  deletedBox->Bind(wxEVT_CHECKBOX, &PreviousVersionsPanel::OnWhatToKeepChanged, this);
}

bool PreviousVersionsPanel::TransferDataToWindow() {
  PreviousVersionsView v;
  // The spins are read before Load, which replaces a number only when its limit is in use. With a
  // stored maxArchiveSize of 0, sizeLimit becomes false and sizeMB keeps the spin's 100, so the
  // box is cleared and the number beside it stays.
  v.sizeMB = sizeSpin->GetValue();
  v.days = daysSpin->GetValue();
  v.atLeast = atLeastSpin->GetValue();
  v.atMost = atMostSpin->GetValue();
  v.Load(*Bucket());
  keepForCombo->SetSelection(v.keepFor);
  changedBox->SetValue(v.keepChanged);
  deletedBox->SetValue(v.keepDeleted);
  typesBox->SetValue(v.excludeTypes);
  foldersBox->SetValue(v.excludeFolders);
  sizeBox->SetValue(v.sizeLimit);
  sizeSpin->SetValue(v.sizeMB);
  removeAfterBox->SetValue(v.removeAfter);
  daysSpin->SetValue(v.days);
  atLeastBox->SetValue(v.keepAtLeast);
  atLeastSpin->SetValue(v.atLeast);
  atMostBox->SetValue(v.keepAtMost);
  atMostSpin->SetValue(v.atMost);
  // Setting a check box from code sends no wxEVT_CHECKBOX, so OnWhatToKeepChanged does not run and
  // the panel's state has to be set here.
  whatToKeepPanel->Enable(v.WhatToKeepEnabled());
  return true;
}

bool PreviousVersionsPanel::TransferDataFromWindow() {
  PreviousVersionsView v;
  // Any selection but the first counts as 1, including the -1 of a combo box with nothing
  // selected.
  v.keepFor = keepForCombo->GetSelection() == 0 ? 0 : 1;
  v.keepChanged = changedBox->GetValue();
  v.keepDeleted = deletedBox->GetValue();
  v.sizeLimit = sizeBox->GetValue();
  v.sizeMB = sizeSpin->GetValue();
  v.excludeTypes = typesBox->GetValue();
  v.excludeFolders = foldersBox->GetValue();
  v.removeAfter = removeAfterBox->GetValue();
  v.days = daysSpin->GetValue();
  v.keepAtLeast = atLeastBox->GetValue();
  v.atLeast = atLeastSpin->GetValue();
  v.keepAtMost = atMostBox->GetValue();
  v.atMost = atMostSpin->GetValue();
  // Numbers are collected for unchecked boxes too, but Store replaces those with its "no limit"
  // values, so they do not reach the settings.
  v.Store(*Bucket());
  return true;
}

void PreviousVersionsPanel::OnWhatToKeepChanged(wxCommandEvent&) {
  // Works from the live controls, using the same rule as WhatToKeepEnabled; the two must agree, or
  // the rows would change state when the page is filled again.
  whatToKeepPanel->Enable(changedBox->GetValue() || deletedBox->GetValue());
}

void PreviousVersionsPanel::OnSelectTypes(wxCommandEvent&) {
  PrevVerIgnoreTypesDialog dialog(this);
  // The constructor takes just the parent window, so the disk and the service connection are
  // handed over here, before the dialog is shown.
  dialog.CreateControls(&Manager(), Bucket());
  dialog.ShowModal();
}

void PreviousVersionsPanel::OnSelectFolders(wxCommandEvent&) {
  PrevVerIgnoreFoldersDialog dialog(this);
  dialog.CreateControls(&Manager(), Bucket());
  // Blocks until the dialog closes. The result is not looked at, and this page's own controls are
  // not refilled afterwards.
  dialog.ShowModal();
}
