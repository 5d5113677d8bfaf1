/*
 * Draws the error list and carries out its commands, with the entries themselves held by the
 * model. A change in the model queues an event, and OnListChanged then takes the new count and
 * repaints; rows are read from the model one by one as they are drawn. The selection decides a
 * row's height, so measuring, drawing and the repaint in OnSelected all have to agree on it.
 */
#include "monitor/main/KDMErrorBox.h"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dc.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>

#include <algorithm>

#include "foundation/base/KDErrorCodes.h"
#include "monitor/main/MainMenuModel.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/KDMErrorPanel.h"

wxDEFINE_EVENT(EVT_ERROR_LIST_CHANGED, wxCommandEvent);

KDMErrorBox::KDMErrorBox(wxWindow* parent, wxWindowID id)
    : wxVListBox(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_SUNKEN, "wxVListBox"),
      model_(std::make_unique<ErrorListModel>()),
      errorIcon_(SeverityIcon(kSeverityError, kIconPixels)),
      warningIcon_(SeverityIcon(kSeverityWarning, kIconPixels)),
      infoIcon_(SeverityIcon(kSeverityInfo, kIconPixels)),
      font_(wxFontInfo(12)) {
  SetItemCount(0);
  // Any thread may change the model: the box hears of it through its own queue. The
  // destructor removes the handler, waiting for a call under way.
  model_->SetChangedHandler([this] { QueueEvent(new wxCommandEvent(EVT_ERROR_LIST_CHANGED, GetId())); });
  Bind(EVT_ERROR_LIST_CHANGED, &KDMErrorBox::OnListChanged, this);
  Bind(wxEVT_LISTBOX, &KDMErrorBox::OnSelected, this);
  Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent&) { ShowDetails(); });
  // A row chosen from the keyboard opens its details as a double click does.
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    // Return with a modifier, or with no row selected, is passed on. Skip also lets the list box
    // handle its own keys, such as the arrows.
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.HasAnyModifiers() && GetSelection() != wxNOT_FOUND)
      ShowDetails();
    else
      event.Skip();
  });
  Bind(wxEVT_CONTEXT_MENU, &KDMErrorBox::OnContextMenu, this);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { ShowDetails(); }, main_ids::kShowDetails);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { CopySelected(); }, main_ids::kCopyError);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { CopyAll(); }, main_ids::kCopyAllErrors);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { ClearAll(); }, main_ids::kClearAllErrors);
}

// The handler captures this, so it has to go while the window and its members still exist.
KDMErrorBox::~KDMErrorBox() { model_->SetChangedHandler(nullptr); }

void KDMErrorBox::OnListChanged(wxCommandEvent&) {
  SetItemCount(model_->Count());
  RefreshAll();
  ErrorEntry newest;
  // Entry 0 is the newest. An empty list makes EntryAt fail and asks for nothing; without a
  // wxTheApp the application counts as not active.
  if (model_->EntryAt(0, newest) && newest.severity == 2 && !(wxTheApp && wxTheApp->IsActive()) && attention_)
    attention_();
}

// With no selection GetSelection gives wxNOT_FOUND, which is -1 and matches no row, so every row
// is 20 high.
wxCoord KDMErrorBox::OnMeasureItem(size_t n) const { return int(n) == GetSelection() ? 40 : 20; }

void KDMErrorBox::OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const {
  const bool selected = int(n) == GetSelection();
  dc.SetFont(font_);
  dc.SetTextForeground(wxSystemSettings::GetColour(selected ? wxSYS_COLOUR_HIGHLIGHTTEXT : wxSYS_COLOUR_WINDOWTEXT));
  ErrorEntry entry;
  // Another thread may have shortened the model since the last SetItemCount, so a row still being
  // painted can have no entry left.
  if (!model_->EntryAt(int(n), entry)) return;
  const wxBitmap& icon = IconOf(entry.severity);
  if (icon.IsOk()) dc.DrawBitmap(icon, rect.GetLeft(), rect.GetTop(), true);
  const wxString description = wxString::FromUTF8(ErrorEntryLine(entry));
  const int x = rect.GetLeft() + kIconPixels + 2;
  dc.DrawText(description, x, rect.GetTop());
  if (!selected) return;
  // The message under the sentence; the code stays in "Show Details...".
  const wxString second = wxString::FromUTF8(ErrorDialogDetail(entry.exception, nullptr).c_str());
  if (second.empty()) return;
  // An empty description has no height to measure, so a letter stands in and the second line keeps
  // its place.
  const int lineHeight = dc.GetTextExtent(description.empty() ? wxString("X") : description).GetHeight();
  dc.DrawText(second, x, rect.GetTop() + lineHeight + 2);
}

void KDMErrorBox::OnSelected(wxCommandEvent&) {
  const int selection = GetSelection();
  if (selection == wxNOT_FOUND) return;
  // The old row shrinks by 20 pixels and the new one grows by 20, so the rows between them move
  // too. Going from row 2 to row 5 repaints 2 to 5; row 6 and those after it stay where they were.
  if (previousSelection_ >= 0) {
    RefreshRows(std::min(previousSelection_, selection), std::max(previousSelection_, selection));
  }
  previousSelection_ = selection;
}

void KDMErrorBox::OnContextMenu(wxContextMenuEvent&) {
  wxMenu menu;
  menu.Append(main_ids::kShowDetails, "Show Details...");
  menu.AppendSeparator();
  menu.Append(main_ids::kCopyError, "Copy to Clipboard");
  menu.Append(main_ids::kCopyAllErrors, "Copy All Errors to Clipboard");
  menu.AppendSeparator();
  menu.Append(main_ids::kClearAllErrors, "Clear All Errors");
  PopupMenu(&menu);
}

void KDMErrorBox::ShowDetails() {
  ErrorEntry entry;
  if (!model_->EntryAt(GetSelection(), entry)) return;
  ShowExceptionDialog(entry.severity, entry.exception, entry.description.c_str(), nullptr);
}

void KDMErrorBox::CopySelected() {
  const int selection = GetSelection();
  if (selection == wxNOT_FOUND) return;
  CopyText(model_->CopyText(selection));
}

// Here -1 takes the place of a row number and stands for the whole list.
void KDMErrorBox::CopyAll() { CopyText(model_->CopyText(-1)); }

void KDMErrorBox::CopyText(const std::string& text) {
  if (wxTheClipboard->Open()) {
    // The clipboard takes ownership of the data object, so it is not deleted here.
    wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text)));
    wxTheClipboard->Close();
  } else {
    wxMessageBox("Failed to open clipboard", "Clipboard Error", wxOK | wxICON_ERROR, this);
  }
}

void KDMErrorBox::ClearAll() {
  SetItemCount(0);
  model_->ClearAll();
  previousSelection_ = -1;
  RefreshAll();
}
