// The boxes of the main window's operation area: one KDMActiveOperationPanel per running
// operation (gauge, progress text, help link, Cancel) and one KDMPendingOperationPanel
// per online disk with a network drive (the queued operations and "Cancel All").
// User-interface thread.
#pragma once

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <cstdint>

#include "monitor/ui/GroupBox.h"
#include "monitor/ui/wxHyperLink.h"

class KDMActiveOperationPanel : public GroupBoxSizer {
 public:
  // progressFlags: the operation type's display flags; with kOpNotCancelable no Cancel.
  KDMActiveOperationPanel(int bucketID, int operationID, wxWindow* parent, const wxString& label, bool isBackupKind,
                          int progressFlags);

  // elapsed seconds, done amount, maximum; isCacheWrite shows the help link as backups do.
  void UpdateProgress(int64_t elapsed, int64_t total, int64_t maximum, bool isCacheWrite, int progressFlags);
  // The lines of the transfers done for the operation, under its progress; empty hides
  // them. True when the panel's height changed (lines came or went).
  bool SetPartsText(const wxString& text);
  // Destroys the panel's windows (the sizer itself is then removed by its owner).
  void DestroyControls();

  int operationID;
  int bucketID;
  bool isBackupKind;
  wxGauge* gauge;
  wxStaticText* progressText;
  wxStaticText* partsText;
  wxHyperLink* helpLink;
  int helpThresholdHours;
  wxButton* cancelButton = nullptr;  // null for operations that cannot be cancelled

 private:
  wxDECLARE_CLASS(KDMActiveOperationPanel);
};

class KDMPendingOperationPanel : public wxBoxSizer {
 public:
  // cancelAllId: the window's next dynamic identifier.
  KDMPendingOperationPanel(wxWindow* parent, int bucketID, int pageIndex, int cancelAllId);

  wxListBox* list;
  wxButton* cancelAllButton;
  int bucketID;
  int pageIndex;
};

// The help page's address for a query ("urlindex=...").
wxString HelpLink(const char* query);
