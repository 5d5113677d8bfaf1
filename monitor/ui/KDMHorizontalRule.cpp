/*
 * Draws a grey line along the top edge of a small child window, taking its length from the current
 * client width at each paint.
 */
#include "monitor/ui/KDMHorizontalRule.h"

#include <wx/dcclient.h>

KDMHorizontalRule::KDMHorizontalRule(wxWindow* parent, wxWindowID id)
    : wxWindow(parent, id, wxDefaultPosition, wxWindow::FromDIP(wxSize(-1, 1), parent), 0, "panel") {
  Bind(wxEVT_PAINT, &KDMHorizontalRule::OnPaint, this);
}

void KDMHorizontalRule::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetPen(wxPen(wxColour(100, 100, 100), 1, wxPENSTYLE_SOLID));
  const wxSize size = GetClientSize();
  dc.DrawLine(0, 0, size.GetWidth(), 0);
}
