/*
 * Asks what should become of a configured online disk that the account no longer has, and answers
 * with the id of the button pressed. The constructor only looks the disk up in the model;
 * CreateControls must run before ShowModal, as it builds the text, the list and the buttons from
 * what the model fetched. The list rows carry pointers to entries the model owns, and
 * GetSelectedBucket hands the chosen one to the caller, so it must be used while the dialog lives.
 */
#include "monitor/credentials/BucketNotFoundDialog.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "config/BucketNames.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "net/services/FoundBucketInfo.h"

// The size is scaled with the parent's DPI because this window does not exist yet while its base
// is being built. Its width later sets where the text wraps.
BucketNotFoundDialog::BucketNotFoundDialog(wxWindow* parent, const CStr& missingName, KDManagerProxy& manager,
                                           int knownID)
    : wxDialog(parent, wxID_ANY, "Online Disk Not Found", wxDefaultPosition,
               wxWindow::FromDIP(wxSize(600, 400), parent), wxDEFAULT_DIALOG_STYLE, "dialog"),
      missingName_(missingName),
      model_(manager, missingName, knownID) {}

// Without a missing disk the return leaves the window empty; it also keeps FetchCandidates from
// being called against its assertion.
void BucketNotFoundDialog::CreateControls() {
  if (!model_.Missing()) return;  // ShowModal says so and ends with wxID_EXIT
  try {
    // A failed fetch does not end the dialog: the candidates stay empty, so after the error box
    // the user still gets the text and buttons for an account with nothing to offer.
    model_.FetchCandidates();
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "An error occurred while fetching the list of online disks");
    ShowExceptionDialog(2, e, "An error occurred while fetching the list of online disks", nullptr);
  }
  const bool entries = !model_.Candidates().empty();
  const CStr name = model_.MissingDisplayName();
  const CStr text = entries
                        ? CStr::Format(
                              "The online disk \"%s\" configured for use with Kestrel Disk Server Edition could not be "
                              "found.\n\nApply this disk's settings to another disk from the list below. Otherwise, "
                              "this disk and any associated backup jobs must be removed from the configuration in "
                              "order to proceed.",
                              name)
                        : CStr::Format(
                              "The online disk \"%s\" configured for use with Kestrel Disk Server Edition could not be "
                              "found.\n\nIt and any associated backup jobs must be removed from the configuration in "
                              "order to proceed, otherwise First Time Setup must be run.",
                              name);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* label = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(text.c_str()));
  // Wrapped before SetSizerAndFit measures the label; otherwise the long sentences would set the
  // dialog's width.
  label->Wrap(GetSize().GetWidth() - 20);
  sizer->Add(label, 0, wxEXPAND | wxALL, FromDIP(10));
  sizer->AddSpacer(FromDIP(10));
  if (entries) {
    list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE, wxDefaultValidator,
                         "listBox");
    for (FoundBucketInfo* found : model_.Candidates()) {
      const CStr row = CStr::Format("%s (%s)", found->fileName, GetBucketTypeName(found->type));
      // The list box does not own or delete this untyped pointer, which GetSelectedBucket casts
      // back.
      list->Append(wxString::FromUTF8(row.c_str()), static_cast<void*>(found));
    }
    sizer->Add(list, 1, wxEXPAND | wxALL, FromDIP(10));
  }
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // The choices that keep the monitor running first, Exit last.
  row->Add(new wxButton(this, wxID_SETUP, "Restart &Configuration"));
  row->Add(new wxButton(this, wxID_YES, "Remove &Online Disk"), 0, wxLEFT, FromDIP(5));
  if (entries) row->Add(new wxButton(this, wxID_RESET, "&Apply to Online Disk"), 0, wxLEFT, FromDIP(5));
  row->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxLEFT, FromDIP(5));
  sizer->Add(row, 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
  SetSizerAndFit(sizer);
  Centre();
  // Button clicks travel up to the dialog, so one handler serves them. Escape and the close box
  // arrive as a Cancel click and take the same path.
  for (const int id : {wxID_CANCEL, wxID_SETUP, wxID_YES, wxID_RESET})
    Bind(wxEVT_BUTTON, &BucketNotFoundDialog::OnButton, this, id);
}

int BucketNotFoundDialog::ShowModal() {
  if (!model_.Missing()) {
    const CStr text = CStr::Format("Unable to find the configuration for the missing online disk, %s", missingName_);
    wxMessageDialog box(GetParent(), wxString::FromUTF8(text.c_str()), "Unexpected Error", wxOK);
    box.ShowModal();
    return wxID_EXIT;
  }
  return wxDialog::ShowModal();
}

const FoundBucketInfo* BucketNotFoundDialog::GetSelectedBucket() const {
  if (!list || list->GetSelection() == wxNOT_FOUND) return nullptr;
  return static_cast<const FoundBucketInfo*>(list->GetClientData(list->GetSelection()));
}

// Only "Apply to Online Disk" needs a selected row; without one the dialog stays open for another
// try.
void BucketNotFoundDialog::OnButton(wxCommandEvent& event) {
  if (list && event.GetId() == wxID_RESET && !GetSelectedBucket()) {
    wxMessageDialog box(this, "Please select an online disk for this configuration.", "No Online Disk Selected", wxOK);
    box.ShowModal();
    return;
  }
  // EndDialog merely hides a dialog that is not modal, so the return code is set separately to
  // hold in both cases.
  SetReturnCode(event.GetId());
  EndDialog(event.GetId());
}
