/*
 * Asks for explicit consent before files are deleted, starting from "No" with OK disabled.
 * CreateControls must run before the dialog is shown; it keeps a pointer to the caller's list,
 * which is read again whenever the preview is switched on. The dialog deletes nothing: OK and
 * Cancel use the standard wxDialog handling, and the caller acts on the result.
 */
#include "monitor/main/BackupCleanupDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "monitor/main/BackupPreviewRows.h"
#include "monitor/ui/GroupBox.h"

KDMBackupCleanupDialog::KDMBackupCleanupDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Backup Cleanup Confirmation", wxDefaultPosition,
               wxWindow::FromDIP(wxSize(600, 450), parent), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER,
               "dialogBox") {}

void KDMBackupCleanupDialog::CreateControls(const DeletedFileList& list) {
  list_ = &list;
  auto* sizer = new wxBoxSizer(wxVERTICAL);

  auto* confirm = new GroupBoxSizer(wxVERTICAL, this, "Cleanup Confirmation");
  wxWindow* box = confirm->GetStaticBox();
  confirm->Add(new wxStaticText(box, wxID_ANY, wxString::FromUTF8(CleanupCountText(list).c_str())), 0, wxALL,
               FromDIP(5));
  confirm->Add(new wxStaticText(box, wxID_ANY,
                                "Are you sure you want to delete these files and directories from your Kestrel Disk?"),
               0, wxLEFT | wxRIGHT, FromDIP(5));
  confirm->AddSpacer(FromDIP(5));
  // wxRB_GROUP starts a new group that the next radio button joins, making the two exclusive.
  yes = new wxRadioButton(box, kConfirmId, "&Yes", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  no = new wxRadioButton(box, kConfirmId, "&No");
  no->SetValue(true);
  confirm->Add(yes, 0, wxLEFT | wxRIGHT, FromDIP(5));
  confirm->Add(no, 0, wxLEFT | wxRIGHT, FromDIP(5));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(box, wxID_CANCEL, "&Cancel"));
  buttons->AddSpacer(FromDIP(12));
  ok = new wxButton(box, wxID_OK, "&OK");
  ok->SetDefault();
  // Selecting "No" from code sends no event, so OnConfirmChanged does not run and OK has to be
  // disabled here to match.
  ok->Disable();
  buttons->Add(ok);
  confirm->Add(buttons, 0, wxEXPAND | wxALL, FromDIP(5));
  sizer->Add(confirm, 0, wxEXPAND | wxALL, FromDIP(10));

  auto* preview = new GroupBoxSizer(wxVERTICAL, this, "Cleanup Preview");
  wxWindow* previewBox = preview->GetStaticBox();
  preview->AddSpacer(FromDIP(5));
  previewCheck = new wxCheckBox(previewBox, kPreviewCheckId, "&Preview files and directories to clean up");
  preview->Add(previewCheck, 0, wxLEFT | wxRIGHT, FromDIP(5));
  preview->AddSpacer(FromDIP(5));
  listBox = new wxListBox(previewBox, wxID_ANY);
  listBox->SetName("files and directories to clean up");
  preview->Add(listBox, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(5));
  sizer->Add(preview, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  SetSizer(sizer);
  Layout();

  previewCheck->Bind(wxEVT_CHECKBOX, &KDMBackupCleanupDialog::OnPreviewChecked, this);
  yes->Bind(wxEVT_RADIOBUTTON, &KDMBackupCleanupDialog::OnConfirmChanged, this);
  no->Bind(wxEVT_RADIOBUTTON, &KDMBackupCleanupDialog::OnConfirmChanged, this);
}

// Clearing first serves both directions: unticking leaves the list empty, and ticking again
// rebuilds it without duplicates. The lines are made only on request and appended in one call.
void KDMBackupCleanupDialog::OnPreviewChecked(wxCommandEvent&) {
  listBox->Clear();
  if (!previewCheck->IsChecked() || !list_) return;
  wxArrayString lines;
  for (const CStr& line : CleanupPreviewLines(*list_)) lines.Add(wxString::FromUTF8(line.c_str()));
  listBox->Append(lines);
}

// Bound to both buttons and reads only "Yes", so the outcome does not depend on which of them sent
// the event.
void KDMBackupCleanupDialog::OnConfirmChanged(wxCommandEvent&) { ok->Enable(yes->GetValue()); }
