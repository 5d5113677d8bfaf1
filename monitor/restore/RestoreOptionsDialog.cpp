/*
 * Edits two bits of the restore options through two check boxes. wxWidgets calls
 * TransferDataToWindow when the dialog opens and TransferDataFromWindow on OK, so options holds
 * the result after OK and is unchanged after Cancel.
 */
#include "monitor/restore/RestoreOptionsDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>

#include "monitor/restore/RestoreRules.h"
#include "monitor/ui/DialogButtons.h"

RestoreOptionsDialog::RestoreOptionsDialog(wxWindow* parent, int options)
    : wxDialog(parent, wxID_ANY, "Restore Options", wxDefaultPosition, wxWindow::FromDIP(wxSize(500, 250), parent),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      options(options) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* column = new wxBoxSizer(wxVERTICAL);
  onlyMissingBox = new wxCheckBox(this, wxID_ANY, "Only restore files that are &missing from the destination folder");
  column->Add(onlyMissingBox);
  column->AddSpacer(FromDIP(10));
  restoreOwnerBox = new wxCheckBox(this, wxID_ANY, "Restore owner, &group, and security attributes for files");
  column->Add(restoreOwnerBox);
  column->AddSpacer(FromDIP(10));
  top->Add(column, 0, wxALL, FromDIP(20));

  top->Add(CreateCancelOkRow(this), 0, wxALIGN_RIGHT);
  SetSizerAndFit(top);
  Layout();
  Centre(wxBOTH);
}

bool RestoreOptionsDialog::TransferDataToWindow() {
  onlyMissingBox->SetValue(OnlyMissingTicked(options));
  // This box shows the opposite of its bit: with options 5 (bits 4 and 1) the first box is ticked
  // and this one is not.
  restoreOwnerBox->SetValue(RestoreOwnerTicked(options));
  return true;
}

bool RestoreOptionsDialog::TransferDataFromWindow() {
  options = OptionsFromTicks(options, onlyMissingBox->GetValue(), restoreOwnerBox->GetValue());
  return true;
}
