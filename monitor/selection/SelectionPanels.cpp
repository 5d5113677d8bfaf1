/*
 * Builds the panels that show and edit the options of a selected folder or network share. Each
 * constructor creates the controls and hands them to sizers; the windows are owned by their
 * wxWidgets parents, so the pointers kept in the panels need no delete. BackupSelectionPanel is
 * the one that handles events itself: it reads its controls, has the selection rules work out the
 * allowed state, writes that back and lets the event travel on. The other panels bind nothing, so
 * their command events rise to the parent windows.
 */
#include "monitor/selection/SelectionPanels.h"

#include <wx/statbox.h>

#include "monitor/selection/SelectionRules.h"
#include "monitor/selection/SelectionTexts.h"
#include "monitor/ui/GroupBox.h"

namespace T = selection_texts;
namespace ids = selection_ids;

std::string FieldText(const wxTextCtrl* field) {
  // Only trailing spaces and tabs are cut; leading ones stay, and a field of blanks gives an empty
  // string. Working on bytes is fine, because in UTF-8 these two values never occur inside a
  // longer character.
  std::string text = field->GetValue().utf8_string();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// wxTAB_TRAVERSAL lets the Tab key move between the controls of a panel.
SelectionPanelBase::SelectionPanelBase(wxWindow* parent, IBackupSelectionController* controller)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"),
      controller_(controller) {}

InformationPanel::InformationPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  text = new wxStaticText(this, wxID_ANY, "");
  sizer->Add(text, 0, wxEXPAND);
  // The height of -1 leaves it to the text; only the width has a minimum.
  sizer->SetMinSize(FromDIP(wxSize(250, -1)));
  SetSizer(sizer);
}

void InformationPanel::SetText(const char* t) {
  text->SetLabel(wxString::FromUTF8(t));
  // Wrap puts line breaks into the current label, so it must follow each SetLabel. Layout comes
  // last because the number of lines, and so the height, may have changed.
  text->Wrap(FromDIP(kPanelWrapWidth));
  Layout();
}

BackupSelectionPanel::BackupSelectionPanel(wxWindow* parent, IBackupSelectionController* controller,
                                           IKDManager* manager, int bucketID, bool notSimpleJob)
    : SelectionPanelBase(parent, controller), manager_(manager), bucketID_(bucketID), notSimpleJob_(notSimpleJob) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  // wxRB_GROUP opens a radio group and the next button, created without it, joins it, so choosing
  // one clears the other. Both carry the same id, which lets one binding serve the pair.
  doNotBackup =
      new wxRadioButton(this, ids::kIncludeRadio, T::kDoNotBackup, wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  sizer->Add(doNotBackup, 0);
  sizer->AddSpacer(FromDIP(5));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  backup = new wxRadioButton(this, ids::kIncludeRadio, T::kBackupColon);
  row->Add(backup, 0, wxALIGN_CENTER_VERTICAL);
  wxArrayString items;
  for (const char* item : T::kIncludeChoices) items.Add(item);
  choice = new wxChoice(this, ids::kIncludeChoice, wxDefaultPosition, wxDefaultSize, items);
  row->Add(choice, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(5));
  sizer->Add(row, 0);
  subfolders = new wxCheckBox(this, ids::kSubfolders, T::kBackupSubfolders);
  sizer->Add(subfolders, 0, wxTOP, FromDIP(5));
  sizer->AddSpacer(FromDIP(10));
  advanced = new wxButton(this, ids::kAdvanced, T::kAdvancedOptionsButton);
  sizer->Add(advanced, 0);
  sizer->AddSpacer(FromDIP(10));
  SetSizer(sizer);
  // These calls send no events, so the enabling rule hasn't run yet when the constructor ends. It
  // first runs with SetIncludeType or with the user's first change.
  choice->SetSelection(0);
  backup->SetValue(true);

  Bind(wxEVT_RADIOBUTTON, &BackupSelectionPanel::OnControl, this, ids::kIncludeRadio);
  Bind(wxEVT_CHOICE, &BackupSelectionPanel::OnControl, this, ids::kIncludeChoice);
  Bind(wxEVT_CHECKBOX, &BackupSelectionPanel::OnControl, this, ids::kSubfolders);
}

int BackupSelectionPanel::GetIncludeType() const {
  return selection::IncludeTypeOfChoice(backup->GetValue(), choice->GetSelection());
}

void BackupSelectionPanel::SetIncludeType(int includeType, bool includeSubdirs) {
  // Type 4 stands for no backup and sets only the radio button; other types also look for their
  // item in the choice.
  if (includeType == 4)
    doNotBackup->SetValue(true);
  else
    backup->SetValue(true);
  const int item = selection::ChoiceOfIncludeType(includeType);
  // A type without an item of its own gives a negative index, and the choice keeps its last
  // selection.
  if (item >= 0) choice->SetSelection(item);
  subfolders->SetValue(includeSubdirs);
  // Values set from code raise no events, so the rule has to be called by hand, after the controls
  // hold the values it reads. False says that no radio button was clicked.
  ApplyRule(false);
}

// The rule sees the controls' present values and returns the complete state, which may include a
// different value for the subfolders box, not just whether it is enabled. For that reason callers
// set the controls first and read GetIncludeSubdirs afterwards.
void BackupSelectionPanel::ApplyRule(bool radioEvent) {
  const selection::OptionsPanelState s =
      selection::ApplyOptionsRule(backup->GetValue(), choice->GetSelection(), subfolders->GetValue(), radioEvent);
  choice->Enable(s.choiceEnabled);
  advanced->Enable(s.advancedEnabled);
  subfolders->SetValue(s.subdirsValue);
  subfolders->Enable(s.subdirsEnabled);
  advanced->Show(s.advancedShown);
  // The panel's height changes with the button: the column around it is laid out again.
  InvalidateBestSize();
  // The cached best size has to be dropped before the parent lays out, or its sizer could go on
  // using the height from before the button was shown or hidden.
  Layout();
  if (GetParent()) GetParent()->Layout();
}

void BackupSelectionPanel::OnControl(wxCommandEvent& event) {
  // The rule treats a click on a radio button differently from a change of the choice or check
  // box, so the event type is passed on.
  ApplyRule(event.GetEventType() == wxEVT_RADIOBUTTON);
  event.Skip();  // the dialog sends the new options
}

ChildFolderPanel::ChildFolderPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* first = new wxStaticText(this, wxID_ANY, T::kChildFolderText);
  first->Wrap(FromDIP(kPanelWrapWidth));
  sizer->Add(first, 0);
  sizer->AddSpacer(FromDIP(10));
  exclude = new wxCheckBox(this, ids::kExclude, T::kDoNotBackup);
  sizer->Add(exclude, 0);
  sizer->AddSpacer(FromDIP(10));
  auto* second = new wxStaticText(this, wxID_ANY, T::kChildFolderFilesText);
  second->Wrap(FromDIP(kPanelWrapWidth));
  sizer->Add(second, 0);
  // The outer sizer exists only to put a margin around the whole column.
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(sizer, 0, wxALL, FromDIP(10));
  SetSizer(outer);
}

ExcludedFolderPanel::ExcludedFolderPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  text = new wxStaticText(this, wxID_ANY, "");
  sizer->Add(text, 0, wxEXPAND);
  sizer->SetMinSize(FromDIP(wxSize(250, 100)));
  SetSizer(sizer);
}

void ExcludedFolderPanel::SetReason(int reason) {
  // Reason 8 alone selects the wildcard text; whatever else is passed gets the text about the
  // parent folder.
  text->SetLabel(reason == 8 ? T::kExcludedByWildcard : T::kExcludedByParent);
  text->Wrap(FromDIP(kPanelWrapWidth));
  Layout();
}

AddNetworkSharePanel::AddNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* intro = new wxStaticText(this, wxID_ANY, T::kAddShareText);
  intro->Wrap(FromDIP(kPanelWrapWidth));
  sizer->Add(intro, 0, wxALL, FromDIP(10));
  // Two columns with gaps of 5 across and 10 down; rows are added as needed, filled from left to
  // right. Column 1, which holds the fields, takes up spare width.
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(5, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, T::kUncPath), 0, wxALIGN_CENTER_VERTICAL);
  // With wxTE_PROCESS_ENTER the Enter key sends a text event instead of pressing the default
  // button. The three fields share one id, so a handler bound to that id hears from each of them.
  uncPath = new wxTextCtrl(this, ids::kShareField, "", wxDefaultPosition, FromDIP(wxSize(300, -1)), wxTE_PROCESS_ENTER);
  grid->Add(uncPath, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, T::kUsernameOptional), 0, wxALIGN_CENTER_VERTICAL);
  username = new wxTextCtrl(this, ids::kShareField, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  grid->Add(username, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, T::kPasswordOptional), 0, wxALIGN_CENTER_VERTICAL);
  password =
      new wxTextCtrl(this, ids::kShareField, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER | wxTE_PASSWORD);
  grid->Add(password, 1, wxEXPAND);
  add = new wxButton(this, ids::kAddShare, T::kAddShareButton);
  // Falls into the label column of the last row, as the cells before it are full.
  grid->Add(add, 0);
  sizer->Add(grid, 0, wxEXPAND);
  SetSizer(sizer);
}

UpdateNetworkSharePanel::UpdateNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  auto* box = new GroupBoxSizer(wxVERTICAL, this, T::kShareLogin);
  // The controls are created as children of the box's own window, not of the panel, so the sizer's
  // box is also their parent.
  wxWindow* boxWindow = box->GetStaticBox();
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(5, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(boxWindow, wxID_ANY, T::kUsername), 0, wxALIGN_CENTER_VERTICAL);
  username =
      new wxTextCtrl(boxWindow, ids::kShareField, "", wxDefaultPosition, FromDIP(wxSize(322, -1)), wxTE_PROCESS_ENTER);
  grid->Add(username, 1, wxEXPAND);
  grid->Add(new wxStaticText(boxWindow, wxID_ANY, T::kPassword), 0, wxALIGN_CENTER_VERTICAL);
  password = new wxTextCtrl(boxWindow, ids::kShareField, "", wxDefaultPosition, wxDefaultSize,
                            wxTE_PROCESS_ENTER | wxTE_PASSWORD);
  grid->Add(password, 1, wxEXPAND);
  test = new wxButton(boxWindow, ids::kTestLogin, T::kTestLogin);
  grid->Add(test, 0);
  box->Add(grid, 0, wxEXPAND | wxALL, FromDIP(5));
  SetSizer(box);
}

void UpdateNetworkSharePanel::SetLogin(const char* user, const char* pass) {
  // ChangeValue sends no text event, unlike SetValue, so filling in a stored login isn't taken for
  // typing. A null name or password empties its field.
  username->ChangeValue(wxString::FromUTF8(user ? user : ""));
  password->ChangeValue(wxString::FromUTF8(pass ? pass : ""));
  // Clears the modified flags, so Edited stays false until the user types in one of the fields.
  username->DiscardEdits();
  password->DiscardEdits();
}
