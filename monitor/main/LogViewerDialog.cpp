/*
 * Shows backup runs in an upper list and the operation lines of the chosen run in a virtual list
 * below it. OpenLogViewer flushes the logs, then CreateControls makes the logger proxy and loads
 * the history. Selecting a run loads its lines through the same proxy and hands them to the lower
 * list, which owns them and produces cell texts on demand. Column widths and window geometry are
 * restored from the settings while the controls are built and saved again in OnClose.
 */
#include "monitor/main/LogViewerDialog.h"

#include <wx/sizer.h>
#include <wx/splitter.h>

#include <algorithm>
#include <ctime>

#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KestrelLog.h"
#include "link/logger/KDLoggerProxy.h"
#include "monitor/main/CommandReports.h"
#include "monitor/main/LogViewerRows.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/ui/ListColumns.h"
#include "monitor/ui/NaturalWidth.h"
#include "service/surface/IKDManager.h"

namespace {

wxString FromUTF8(const CStr& text) { return wxString::FromUTF8(text.c_str()); }

// N is deduced from the array, so the list gets exactly as many columns as the table has entries.
template <size_t N>
void AddColumns(wxListCtrl* list, const LogViewerColumn (&columns)[N]) {
  for (size_t i = 0; i < N; i++)
    list->AppendColumn(columns[i].heading, columns[i].alignRight ? wxLIST_FORMAT_RIGHT : wxLIST_FORMAT_LEFT,
                       columns[i].width);
}

// A late-evening date of the log's format: as wide as its times get.
wxString WideLogTime() {
  // tm counts years from 1900 and months from 0, so 11 is December; a tm_isdst of -1 leaves
  // daylight saving to the library.
  struct tm local {};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 28;
  local.tm_hour = 22;
  local.tm_min = 58;
  local.tm_sec = 58;
  local.tm_isdst = -1;
  return FromUTF8(FormatLogTime(int64_t(mktime(&local))));
}

}  // namespace

KDMOperationsListView::KDMOperationsListView(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL | wxBORDER_SIMPLE,
                 wxDefaultValidator, "listCtrl") {
  AddColumns(this, kOperationListColumns);
  ShowWholePathsInToolTips(this, {kPathColumn}, [this](long row, int column) { return WholeText(row, column); });
}

// The time and size columns are measured by sample texts, so their width does not depend on the
// rows loaded; the others are measured by the rows themselves.
void KDMOperationsListView::FitColumns() {
  WidenColumnTo(this, 0, {WideLogTime()});
  OperationInfo write;
  write.opType = Write;
  write.fileSize = 1000;  // sizes under a kilobyte are written out in bytes: the widest
  // Differs from fileSize on purpose: for a Write that adds the transferred amount in parentheses,
  // the longest form of the cell.
  write.amountTransferred = 999;
  WidenColumnTo(this, 3, {FromUTF8(OperationCellText(write, 3))});
  FitColumnsToRows(this, {1, 4, 5, 6});
  FitPathColumn(this, kPathColumn, [this](long row) { return WholeText(row, kPathColumn); });
}

void KDMOperationsListView::SetEntries(std::unique_ptr<OperationInfoList> entries) {
  // Cleared before the old list is replaced, because the index holds pointers into that list and
  // they die with it.
  index_.clear();
  entries_ = std::move(entries);
  if (entries_) {
    index_.reserve(size_t(entries_->Count()));
    for (const OperationInfo* e = entries_->First(); e; e = entries_->Next(e)) index_.push_back(e);
  }
  // A virtual list stores no rows; this count tells it which rows it may ask OnGetItemText for.
  SetItemCount(long(index_.size()));
  FitColumns();
  Refresh();
}

const OperationInfo* KDMOperationsListView::EntryOfRow(long row) const {
  if (row < 0 || row >= long(index_.size())) return nullptr;
  // The index runs oldest first and the rows newest first: with 5 lines, row 0 reads index 4 and
  // row 4 reads index 0.
  return index_[index_.size() - 1 - size_t(row)];
}

wxString KDMOperationsListView::WholeText(long row, int column) const {
  const OperationInfo* entry = EntryOfRow(row);
  return entry ? FromUTF8(OperationCellText(*entry, column)) : wxString();
}

wxString KDMOperationsListView::OnGetItemText(long item, long column) const {
  const wxString text = WholeText(item, int(column));
  return column == kPathColumn ? PathForColumn(this, kPathColumn, text) : text;
}

KDMLogViewerDialog::KDMLogViewerDialog(wxWindow* parent, GenericConfiguration& settings)
    : wxDialog(parent, wxID_ANY, kTitle, wxDefaultPosition, wxWindow::FromDIP(wxSize(800, 500), parent),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox"),
      settings_(settings) {
  Bind(wxEVT_CLOSE_WINDOW, &KDMLogViewerDialog::OnClose, this);
  // No button closes the window: Escape does, as in other dialogs.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers())
      Close();
    else
      event.Skip();
  });
}

KDMLogViewerDialog::~KDMLogViewerDialog() = default;

void KDMLogViewerDialog::CreateControls() {
  logger_ = KDLoggerProxy::Create();
  auto* outer = new wxBoxSizer(wxVERTICAL);
  SetSizer(outer);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  outer->Add(inner, 1, wxEXPAND | wxALL, FromDIP(10));

  auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D, "splitter");
  splitter->SetSashGravity(0.25);
  splitter->SetMinimumPaneSize(FromDIP(50));
  backupList = new wxListCtrl(splitter, kBackupListId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxBORDER_SIMPLE,
                              wxDefaultValidator, "listCtrl");
  AddColumns(backupList, kBackupListColumns);
  operationsView = new KDMOperationsListView(splitter);
  // Stored widths go in before fitting. Since fitting only widens, a column the user made wider
  // keeps its width and one too narrow for its texts grows.
  settings_.RestoreColumnWidths(monitor_settings::kLogViewerOperations, operationsView);
  operationsView->FitColumns();
  splitter->SplitHorizontally(backupList, operationsView);
  inner->Add(splitter, 100, wxEXPAND);

  // A null history is treated like an empty one: the upper list just stays without rows.
  BackupLogListPtr history = logger_->LoadBackupLog();
  long row = 0;
  for (const BackupLog* entry = history ? history->First() : nullptr; entry; entry = history->Next(entry), row++) {
    backupList->InsertItem(row, FromUTF8(BackupLogCellText(*entry, 0)));
    for (int column = 1; column < kBackupListColumnCount; column++)
      backupList->SetItem(row, column, FromUTF8(BackupLogCellText(*entry, column)));
    // The run's id travels with its row; OnBackupSelected reads it back to load the operations.
    backupList->SetItemData(row, entry->backupID);
  }
  settings_.RestoreColumnWidths(monitor_settings::kLogViewerBackups, backupList);
  WidenColumnTo(backupList, 0, {WideLogTime()});
  std::vector<int> fitted;
  for (int column = 1; column < kBackupListColumnCount; column++) fitted.push_back(column);
  FitColumnsToRows(backupList, fitted);
  backupList->Bind(wxEVT_LIST_ITEM_SELECTED, &KDMLogViewerDialog::OnBackupSelected, this);

  // Wide enough for every column of the backups, as far as the screen allows.
  int columns = 0;
  for (int column = 0; column < kBackupListColumnCount; column++) columns += backupList->GetColumnWidth(column);
  // Of the added 50 units, 20 are the 10-unit border on both sides. With the columns at their
  // starting widths, 855 in total, a standard-scale display wants 905, so the initial 800 is
  // widened.
  const int wanted = columns + FromDIP(2 * 10 + 30);
  if (GetSize().x < wanted) SetSize(std::min(wanted, DisplayWidthOf(this)), GetSize().y);
  Layout();
  // Comes last so that a stored geometry overrides the size computed above.
  settings_.RestoreWindowGeometry(monitor_settings::kLogViewer, this);
}

void KDMLogViewerDialog::OnBackupSelected(wxListEvent&) {
  // Emptied first, so the lines of the previous run do not remain under the new selection when
  // nothing is selected or the load fails.
  operationsView->SetEntries(nullptr);
  const long selected = backupList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (selected < 0) return;
  // A failed load leaves the list empty; it is logged, nothing is shown.
  try {
    operationsView->SetEntries(logger_->LoadBackupOperationLog(int64_t(backupList->GetItemData(selected))));
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(2, kReportError, e, "The operations of the chosen backup run could not be read.");
  }
}

// Handling the close event here replaces the dialog's default, which would only hide it, so
// Destroy is needed to free the window. The settings are written first, while both lists still
// exist.
void KDMLogViewerDialog::OnClose(wxCloseEvent&) {
  settings_.SaveWindowGeometry(monitor_settings::kLogViewer, this);
  settings_.SaveColumnWidths(monitor_settings::kLogViewerBackups, backupList);
  settings_.SaveColumnWidths(monitor_settings::kLogViewerOperations, operationsView);
  Destroy();
}

KDMLogViewerDialog* OpenLogViewer(wxWindow* parent, IKDManager& manager, GenericConfiguration& settings) {
  auto* dialog = new KDMLogViewerDialog(parent, settings);
  try {
    // Must precede CreateControls, which reads the history once; entries written out later would
    // not appear in this window.
    manager.FlushLogs();
    dialog->CreateControls();
    dialog->Show();
    return dialog;
  } catch (KDException& e) {
    ReportStandard(e, "Error viewing logs", __FILE__, __LINE__);
    // Destroy sends no close event, so OnClose does not run and nothing of a half-built window,
    // whose lists may still be null, reaches the settings.
    dialog->Destroy();
    return nullptr;
  }
}
