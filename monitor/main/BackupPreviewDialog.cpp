/*
 * Shows what a backup would do in a virtual list, where rows_ holds the data and the control asks
 * for text and colour as it draws. Filtering and sorting change rows_ first, then the control is
 * told to repaint. CreateControls loads the data, restores the saved geometry and fits the
 * columns, in that order; the destructor saves the geometry again.
 */
#include "monitor/main/BackupPreviewDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/ui/ListColumns.h"
#include "monitor/ui/SizeTexts.h"

namespace {

std::vector<wxString> Texts(const std::vector<std::string>& texts) {
  std::vector<wxString> result;
  for (const std::string& text : texts) result.push_back(wxString::FromUTF8(text.c_str()));
  return result;
}

}  // namespace

KDMPreviewListBox::KDMPreviewListBox(wxWindow* parent)
    : SortableListCtrl(parent, kId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL | wxBORDER_SIMPLE) {
  // Set before any data arrives, because SetPreviewData passes this order to rows_.
  sort.sortColumn = 3;
  sort.previousSortColumn = 2;
  sort.sortAscending = true;
  for (const PreviewColumn& c : kPreviewColumns)
    AppendColumn(c.title, c.alignRight ? wxLIST_FORMAT_RIGHT : wxLIST_FORMAT_LEFT, c.width);
  ShowWholePathsInToolTips(this, {kLocalPathColumn, kRemotePathColumn},
                           [this](long row, int column) { return WholeText(row, column); });
}

void KDMPreviewListBox::FitColumns() {
  WidenColumnTo(this, kSizeColumn, Texts(WidestSizeTexts()));
  WidenColumnTo(this, kStatusColumn, Texts(PreviewStatusTexts()));
  for (int column : {kLocalPathColumn, kRemotePathColumn})
    FitPathColumn(this, column, [this, column](long row) { return WholeText(row, column); });
}

// Gives the unshortened text, which the tooltips and column fitting need; a row index without data
// yields an empty string.
wxString KDMPreviewListBox::WholeText(long item, int column) const {
  const PreviewRow* row = rows_.Row(int(item));
  return row ? wxString::FromUTF8(PreviewCellText(*row, column).c_str()) : wxString();
}

// A virtual list stores no items, so a changed row count must be reported with SetItemCount, and
// Refresh makes it ask for the texts again.
void KDMPreviewListBox::SetPreviewData(const BackupThreadSearchData* search, const DeletedFileList* deleted) {
  rows_.SetData(search, deleted, sort);
  SetItemCount(rows_.Count());
  Refresh();
}

void KDMPreviewListBox::HideUnchanged(bool hide) {
  rows_.HideUnchanged(hide, sort);
  SetItemCount(rows_.Count());
  Refresh();
}

// Sorting keeps the number of rows, so a repaint is enough.
void KDMPreviewListBox::SortItems() {
  rows_.Sort(sort);
  Refresh();
}

// Only the two path columns go through PathForColumn, which is given the column as well as the
// text; other cells show their whole text.
wxString KDMPreviewListBox::OnGetItemText(long item, long column) const {
  const wxString text = WholeText(item, int(column));
  return column == kLocalPathColumn || column == kRemotePathColumn ? PathForColumn(this, int(column), text) : text;
}

// The list does not take ownership of the returned pointer, so one attr_ is recoloured for each
// row asked about. Null means default colours.
wxItemAttr* KDMPreviewListBox::OnGetItemAttr(long item) const {
  const PreviewRow* row = rows_.Row(int(item));
  if (!row) return nullptr;
  const PreviewColour c = StatusOfRow(*row).colour;
  attr_.SetTextColour(wxColour(c.red, c.green, c.blue));
  return &attr_;
}

KDMBackupPreviewDialog::KDMBackupPreviewDialog(wxWindow* parent, GenericConfiguration& settings)
    : wxDialog(parent, wxID_ANY, "Backup Preview", wxDefaultPosition, wxWindow::FromDIP(wxSize(600, 450), parent),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialogBox"),
      settings_(settings) {}

// Child windows are destroyed by the base class destructor, after this body, so the list's column
// widths can still be read.
KDMBackupPreviewDialog::~KDMBackupPreviewDialog() {
  settings_.SaveWindowGeometry(monitor_settings::kBackupPreview, this);
  settings_.SaveColumnWidths(monitor_settings::kBackupPreviewList, list);
}

void KDMBackupPreviewDialog::CreateControls(const BackupThreadSearchData* search, const DeletedFileList* deleted) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  list = new KDMPreviewListBox(this);
  sizer->Add(list, 1, wxEXPAND | wxALL, FromDIP(10));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  hideUnchanged = new wxCheckBox(this, kHideUnchangedId, "&Hide unchanged files");
  row->Add(hideUnchanged, 0, wxALIGN_CENTER_VERTICAL);
  summary = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
  row->Add(summary, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, FromDIP(10));
  row->Add(new wxButton(this, wxID_CANCEL, "&Close"), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(12));
  auto* start = new wxButton(this, wxID_OK, "&Start Backup");
  start->SetDefault();
  row->Add(start, 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(5));
  SetSizer(sizer);
  hideUnchanged->Bind(wxEVT_CHECKBOX, &KDMBackupPreviewDialog::OnHideUnchanged, this);

  // SetValue sends no event, so the filter is also applied directly below to keep the box and the
  // list in step.
  hideUnchanged->SetValue(true);
  list->SetPreviewData(search, deleted);
  list->HideUnchanged(true);
  const PreviewSummary counts = SummarizePreview(search, deleted);
  // With no unchanged files the box would have no effect, so it is hidden.
  if (counts.unchanged == 0) hideUnchanged->Hide();
  summary->SetLabel(wxString::FromUTF8(PreviewSummaryText(counts).c_str()));
  Layout();
  settings_.RestoreWindowGeometry(monitor_settings::kBackupPreview, this);
  settings_.RestoreColumnWidths(monitor_settings::kBackupPreviewList, list);
  // Never narrower than the row of controls below the list, so the summary shows whole.
  const int least = ClientToWindowSize(wxSize(row->CalcMin().x + FromDIP(10), 0)).x;  // the row's borders
  SetMinSize(wxSize(least, -1));
  // The restored window may be narrower than the minimum: with a minimum of 640, a saved width of
  // 500 becomes 640 and 720 stays. The height is kept.
  if (GetSize().x < least) SetSize(least, GetSize().y);
  Layout();
  // Comes last because the path columns are fitted to the restored widths and final layout.
  list->FitColumns();
}

void KDMBackupPreviewDialog::OnHideUnchanged(wxCommandEvent& event) { list->HideUnchanged(event.IsChecked()); }
