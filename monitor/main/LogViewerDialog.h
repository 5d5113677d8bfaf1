// The backup history window: a list of backup runs on top and, below, the operation
// lines of the selected run, newest first, in a virtual list. It reads the logs only
// through its own logger proxy ("logger." calls). Not modal; any number may be open.
// User-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/listctrl.h>

#include <memory>
#include <vector>

#include "service/logs/OperationInfoList.h"

class GenericConfiguration;
class IKDManager;
class KDLoggerProxy;

// The operation lines of one run; row r shows line (count - 1 - r).
class KDMOperationsListView : public wxListCtrl {
 public:
  static constexpr int kPathColumn = 2;

  explicit KDMOperationsListView(wxWindow* parent);

  // Widens the columns to the widest texts they show (of the time and size columns: the
  // widest they get), the path column as far as the list's width allows; longer paths show
  // without their middle, whole in a tooltip. Never narrows a column.
  void FitColumns();
  // A cell's whole text (the path column may show it shortened).
  wxString WholeText(long row, int column) const;

  // Replaces the lines shown (null: none) and repaints.
  void SetEntries(std::unique_ptr<OperationInfoList> entries);
  const OperationInfo* EntryOfRow(long row) const;

 protected:
  wxString OnGetItemText(long item, long column) const override;

 private:
  std::unique_ptr<OperationInfoList> entries_;
  std::vector<const OperationInfo*> index_;  // the lines in list order
};

class KDMLogViewerDialog : public wxDialog {
 public:
  static constexpr int kBackupListId = 10044;
  static constexpr char kTitle[] = "Kestrel Disk Server Edition Backup History";

  // settings: the monitor's settings store, kept for the window's life.
  KDMLogViewerDialog(wxWindow* parent, GenericConfiguration& settings);
  ~KDMLogViewerDialog() override;

  // Makes the logger proxy, the two lists, and loads the backup history. Failures pass on.
  void CreateControls();

  wxListCtrl* backupList = nullptr;
  KDMOperationsListView* operationsView = nullptr;

 private:
  void OnBackupSelected(wxListEvent& event);
  void OnClose(wxCloseEvent& event);

  GenericConfiguration& settings_;
  std::unique_ptr<KDLoggerProxy> logger_;
};

// The "View Backup History..." command: a new window, "mgr.FlushLogs", its controls, shown
// without a modal loop. A failure is logged ("Error viewing logs"), shown for a link
// failure, and the half-built window destroyed; null then.
KDMLogViewerDialog* OpenLogViewer(wxWindow* parent, IKDManager& manager, GenericConfiguration& settings);
