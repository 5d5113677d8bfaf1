// Columns of report lists that show their cells whole: widened to their texts, or, for
// paths in a column that must stay narrow, the middle of the text left out and the whole
// text in a tooltip. User-interface thread.
#pragma once

#include <wx/string.h>

#include <functional>
#include <vector>

class wxListCtrl;

// Rows measured when a column is fitted to its rows: a long list is not walked.
constexpr long kMeasuredRows = 500;

// The width a column needs to show `text` whole (the list draws a cell's text in its
// column less 8 pixels; a few more keep the next column's text apart).
int CellWidthOf(const wxListCtrl* list, const wxString& text);

// Widens the column to show each text whole; never narrows it.
void WidenColumnTo(wxListCtrl* list, int column, const std::vector<wxString>& texts);

// Widens each of the columns to its heading and the texts of its first kMeasuredRows
// rows, and the first column by the rows' pictures; never narrows one.
void FitColumnsToRows(wxListCtrl* list, const std::vector<int>& columns);
// The same for every column.
void FitColumnsToRows(wxListCtrl* list);
// Widens each of the columns to the row's text (and picture): for a row just added.
void WidenColumnsToRow(wxListCtrl* list, long row, const std::vector<int>& columns);

// Widens a path column to the widest of `wholeTexts` (the first kMeasuredRows rows), but not
// past the room the other columns leave in the list's width; never narrows it.
void FitPathColumn(wxListCtrl* list, int column, const std::function<wxString(long row)>& wholeText);

// The text as the column shows it: whole when it fits, else with its middle left out.
wxString PathForColumn(const wxListCtrl* list, int column, const wxString& text);

// While the pointer is over a cell of one of `columns` shown shortened, the list's tooltip
// is the cell's whole text.
void ShowWholePathsInToolTips(wxListCtrl* list, std::vector<int> columns,
                              std::function<wxString(long row, int column)> wholeText);
