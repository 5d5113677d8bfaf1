/*
 * Measures cell texts and pictures to decide how wide a list's columns must be, and shortens paths
 * that still do not fit. The fitting functions take the largest need among the measured cells and
 * pass it to WidenColumn, which only ever enlarges. CellWidthOf and PathForColumn have to agree on
 * the padding around a text, because the tooltip handler decides that a cell is shortened by
 * comparing PathForColumn's result with the whole text.
 */
#include "monitor/ui/ListColumns.h"

#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>

#include <algorithm>
#include <memory>

namespace {

wxString OneLine(wxString text) {
  text.Replace("\n", " ");
  return text;
}

// The room a cell's picture takes before its text (the picture and 5 pixels after it).
int PictureWidth(const wxListCtrl* list, long row, int column) {
  wxImageList* images = list->GetImageList(wxIMAGE_LIST_SMALL);
  if (!images) return 0;
  wxListItem cell;
  cell.SetId(row);
  cell.SetColumn(column);
  cell.SetMask(wxLIST_MASK_IMAGE);
  int width = 0;
  int height = 0;
  // An image index below 0 means that the cell has no picture, so it needs no extra room.
  if (!list->GetItem(cell) || cell.GetImage() < 0 || !images->GetSize(cell.GetImage(), width, height)) return 0;
  return width + 5;
}

int CellWidthOfRow(const wxListCtrl* list, long row, int column) {
  return CellWidthOf(list, list->GetItemText(row, column)) + PictureWidth(list, row, column);
}

long MeasuredRows(const wxListCtrl* list) { return std::min(long(list->GetItemCount()), kMeasuredRows); }

void WidenColumn(wxListCtrl* list, int column, int needed) {
  if (list->GetColumnWidth(column) < needed) list->SetColumnWidth(column, needed);
}

// The one of `columns` across the point's x, or -1 (a cell's rectangle counts its y from
// the list's top, a pointer's from below the header).
int ColumnAt(const wxListCtrl* list, long row, int x, const std::vector<int>& columns) {
  for (int column : columns) {
    wxRect cell;
    // GetRight is the last pixel inside the rectangle, so adding 1 gives the first one past it: a
    // cell at 10 with width 20 covers 10 to 29.
    if (list->GetSubItemRect(row, column, cell) && x >= cell.x && x < cell.GetRight() + 1) return column;
  }
  return -1;
}

}  // namespace

int CellWidthOf(const wxListCtrl* list, const wxString& text) {
  // PathForColumn subtracts the same 16. At normal scale a 100 pixel text asks for 116, which
  // leaves it a room of exactly 100.
  return list->GetTextExtent(OneLine(text)).x + list->FromDIP(16);
}

void WidenColumnTo(wxListCtrl* list, int column, const std::vector<wxString>& texts) {
  int needed = 0;
  for (const wxString& text : texts) needed = std::max(needed, CellWidthOf(list, text));
  WidenColumn(list, column, needed);
}

void FitColumnsToRows(wxListCtrl* list, const std::vector<int>& columns) {
  const long rows = MeasuredRows(list);
  for (int column : columns) {
    wxListItem heading;
    heading.SetMask(wxLIST_MASK_TEXT);
    list->GetColumn(column, heading);
    int needed = CellWidthOf(list, heading.GetText());
    for (long row = 0; row < rows; row++) needed = std::max(needed, CellWidthOfRow(list, row, column));
    WidenColumn(list, column, needed);
  }
}

void FitColumnsToRows(wxListCtrl* list) {
  std::vector<int> columns;
  for (int column = 0; column < list->GetColumnCount(); column++) columns.push_back(column);
  FitColumnsToRows(list, columns);
}

void WidenColumnsToRow(wxListCtrl* list, long row, const std::vector<int>& columns) {
  for (int column : columns) WidenColumn(list, column, CellWidthOfRow(list, row, column));
}

void FitPathColumn(wxListCtrl* list, int column, const std::function<wxString(long row)>& wholeText) {
  int others = 0;
  for (int c = 0; c < list->GetColumnCount(); c++)
    if (c != column) others += list->GetColumnWidth(c);
  // The other columns should have their final widths by now, since what they leave is the limit.
  // With a client width of 600 and 350 taken, a path needing 400 gets 250. A negative room changes
  // nothing, because WidenColumn does not narrow.
  const int room = list->GetClientSize().x - others;
  int needed = 0;
  for (long row = 0, rows = MeasuredRows(list); row < rows; row++)
    needed = std::max(needed, CellWidthOf(list, wholeText(row)) + PictureWidth(list, row, column));
  WidenColumn(list, column, std::min(needed, room));
}

wxString PathForColumn(const wxListCtrl* list, int column, const wxString& text) {
  const wxString line = OneLine(text);
  const int room = list->GetColumnWidth(column) - list->FromDIP(16);
  if (list->GetTextExtent(line).x <= room) return line;
  wxClientDC dc(const_cast<wxListCtrl*>(list));
  dc.SetFont(list->GetFont());
  // A column narrower than its padding would give a negative room, hence the lower limit of 0.
  return wxControl::Ellipsize(line, dc, wxELLIPSIZE_MIDDLE, std::max(room, 0));
}

void ShowWholePathsInToolTips(wxListCtrl* list, std::vector<int> columns,
                              std::function<wxString(long row, int column)> wholeText) {
  // Holds the tooltip set last. The lambda's captures are constant inside it, so the text that
  // changes sits behind a pointer. The handler stays bound to the list, so whatever wholeText
  // refers to must remain valid as long.
  auto shown = std::make_shared<wxString>();
  list->Bind(wxEVT_MOTION,
             [list, columns = std::move(columns), wholeText = std::move(wholeText), shown](wxMouseEvent& event) {
               event.Skip();
               int flags = 0;
               const long row = list->HitTest(event.GetPosition(), flags);
               wxString tip;
               if (row != wxNOT_FOUND) {
                 const int column = ColumnAt(list, row, event.GetX(), columns);
                 if (column >= 0) {
                   const wxString whole = OneLine(wholeText(row, column));
                   // The shortening is worked out anew at each move, so a column resized in the
                   // meantime is judged by its present width.
                   if (PathForColumn(list, column, whole) != whole) tip = whole;
                 }
               }
               // Moving within one cell leaves the tooltip alone instead of setting it again at
               // every mouse event.
               if (tip == *shown) return;
               *shown = tip;
               if (tip.empty())
                 list->UnsetToolTip();
               else
                 list->SetToolTip(tip);
             });
}
