// The main window's list of errors and warnings: a virtual list box over an
// ErrorListModel, newest first, one 20-pixel row per entry with its severity icon (the dialogs' icon) and
// description; the selected row is 40 pixels high and shows the technical line. Its
// context menu shows details, copies one or all reports and clears the list (locally).
// The model may be fed from any thread; the box follows on the user-interface thread
// through its own queued EVT_ERROR_LIST_CHANGED.
#pragma once

#include <wx/bitmap.h>
#include <wx/font.h>
#include <wx/vlbox.h>

#include <functional>
#include <memory>

#include "monitor/main/ErrorListModel.h"

wxDECLARE_EVENT(EVT_ERROR_LIST_CHANGED, wxCommandEvent);

class KDMErrorBox : public wxVListBox {
 public:
  KDMErrorBox(wxWindow* parent, wxWindowID id);
  ~KDMErrorBox() override;

  ErrorListModel& Model() { return *model_; }
  // A row's height: 40 pixels for the selected row, 20 for the others.
  int RowHeight(int row) const { return OnMeasureItem(size_t(row)); }

  // A row's icon for the severity (2 error, 1 warning, else information): the dialogs'
  // icon of that severity, kIconPixels square.
  static constexpr int kIconPixels = 16;
  const wxBitmap& IconOf(int severity) const {
    return severity == 2 ? errorIcon_ : severity == 1 ? warningIcon_ : infoIcon_;
  }

  // The context menu's commands.
  void ShowDetails();
  void CopySelected();
  void CopyAll();
  void ClearAll();

  // Asks the application for the user's attention (the newest entry is an error and the
  // application is not active); none by default.
  void SetAttentionHandler(std::function<void()> attention) { attention_ = std::move(attention); }

 protected:
  void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override;
  wxCoord OnMeasureItem(size_t n) const override;

 private:
  void OnListChanged(wxCommandEvent& event);
  void OnSelected(wxCommandEvent& event);
  void OnContextMenu(wxContextMenuEvent& event);
  void CopyText(const std::string& text);

  std::unique_ptr<ErrorListModel> model_;
  std::function<void()> attention_;
  wxBitmap errorIcon_, warningIcon_, infoIcon_;
  wxFont font_;
  int previousSelection_ = -1;
};
