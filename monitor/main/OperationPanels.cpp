/*
 * Builds and refreshes the two kinds of box in the operation area: one for a running operation,
 * one for a disk's queue. The running operation's box creates all its controls once, and later
 * calls change only their values, labels and visibility. DestroyControls comes last, since it
 * leaves the control pointers null and the update methods use them unchecked.
 */
#include "monitor/main/OperationPanels.h"

#include "disk/vocabulary/OperationType.h"
#include "monitor/main/MainMenuModel.h"
#include "monitor/main/StatusTexts.h"

// Registers the class with wxWidgets' run-time type information, which wxDynamicCast needs to pick
// these panels out of a sizer.
wxIMPLEMENT_CLASS(KDMActiveOperationPanel, wxStaticBoxSizer);

wxString HelpLink(const char* query) { return wxString("https://help.kestreldisk.example/help?") + query; }

KDMActiveOperationPanel::KDMActiveOperationPanel(int bucketID, int operationID, wxWindow* parent, const wxString& label,
                                                 bool isBackupKind, int progressFlags)
    : GroupBoxSizer(wxHORIZONTAL, parent, label),
      operationID(operationID),
      bucketID(bucketID),
      isBackupKind(isBackupKind),
      helpThresholdHours(isBackupKind ? 8 : 1) {
  wxWindow* box = GetStaticBox();
  box->SetName("ActiveOperationPanel");
  gauge = new wxGauge(box, wxID_ANY, 100, wxDefaultPosition, box->FromDIP(wxSize(50, 10)),
                      wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "gauge");
  // Without automatic resizing the text keeps the width the sizer gives it, however often the
  // progress changes. The parts text below lacks the flag, as its height must follow its lines.
  progressText =
      new wxStaticText(box, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE, "staticText");
  partsText = new wxStaticText(box, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "partsText");
  partsText->Hide();
  helpLink = new wxHyperLink(box, wxID_ANY, "Questions about the time remaining?",
                             HelpLink(isBackupKind ? "urlindex=backuptime" : "urlindex=uploadtime"));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(gauge, 0, wxEXPAND);
  column->Add(progressText, 0, wxEXPAND);
  column->Add(partsText, 0, wxEXPAND);
  column->Add(helpLink);
  helpLink->Hide();
  // The content keeps a margin inside the frame line.
  const int margin = box->FromDIP(5);
  Add(column, 100, wxEXPAND | wxALL, margin);
  if (!(progressFlags & kOpNotCancelable)) {
    cancelButton = new wxButton(box, main_ids::kCancelOperation, "Cancel", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "button");
    // All Cancel buttons share one command identifier, so the name tells them apart: "3 17" is
    // operation 17 of bucket 3.
    cancelButton->SetName(wxString::Format("%d %d", bucketID, operationID));
    Add(cancelButton, 0, wxTOP | wxRIGHT | wxBOTTOM, margin);
  }
}

void KDMActiveOperationPanel::UpdateProgress(int64_t elapsed, int64_t total, int64_t maximum, bool isCacheWrite,
                                             int progressFlags) {
  const ProgressText progress = FormatProgress(elapsed, total, maximum, progressFlags);
  if (progress.percent < 0) {
    gauge->Pulse();
  } else {
    gauge->SetValue(progress.percent);
    // The comparison is strict: a backup needs more than 8 * 3600 = 28800 seconds left. An unknown
    // remainder is 0 and never qualifies. Once shown, the link stays, even if the estimate drops
    // again.
    if ((isBackupKind || isCacheWrite) && progress.remaining > int64_t(helpThresholdHours) * 3600 &&
        !helpLink->IsShown()) {
      helpLink->Show();
      // The link was hidden and took no space, so the parent has to be laid out anew.
      GetStaticBox()->GetParent()->Layout();
    }
  }
  const wxString text = wxString::FromUTF8(progress.text);
  if (progressText->GetLabel() != text) progressText->SetLabel(text);
}

bool KDMActiveOperationPanel::SetPartsText(const wxString& text) {
  if (partsText->GetLabel() == text) return false;
  const int lines = text.empty() ? 0 : int(text.Freq('\n')) + 1;
  // Must be read before the label is replaced. Going from one line to two answers true, while
  // replacing one line by another answers false and saves the caller a layout.
  const int before = partsText->IsShown() ? int(partsText->GetLabel().Freq('\n')) + 1 : 0;
  partsText->SetLabel(text);
  partsText->Show(lines > 0);
  return lines != before;
}

void KDMActiveOperationPanel::DestroyControls() {
  gauge->Destroy();
  progressText->Destroy();
  partsText->Destroy();
  helpLink->Destroy();
  // The button is null for operations that cannot be cancelled.
  if (cancelButton) cancelButton->Destroy();
  gauge = nullptr;
  progressText = nullptr;
  partsText = nullptr;
  helpLink = nullptr;
  cancelButton = nullptr;
}

KDMPendingOperationPanel::KDMPendingOperationPanel(wxWindow* parent, int bucketID, int pageIndex, int cancelAllId)
    : wxBoxSizer(wxHORIZONTAL), bucketID(bucketID), pageIndex(pageIndex) {
  list =
      new wxListBox(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, "listBox");
  cancelAllButton = new wxButton(parent, cancelAllId, "Cancel All", wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "button");
  // The list takes all spare width, and the button keeps its own size.
  Add(list, 100, wxEXPAND);
  Add(cancelAllButton, 0, wxLEFT, parent->FromDIP(5));
}
