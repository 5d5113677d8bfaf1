/*
 * Paints a severity picture and assembles the panel that presents a failure, with a message, a
 * detail line, a help link and a foldable report as the arguments call for them. The constructor
 * decides which parts exist, and the copy handler allows for a missing report. Folding the report
 * resizes the whole window around the panel. KDStaticBitmap stands apart from this: it is a
 * picture that reports clicks as a button does.
 */
#include "monitor/ui/KDMErrorPanel.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/dcmemory.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cstring>

#include "monitor/settings/WindowPlacement.h"
#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/wxHyperLink.h"

namespace {
constexpr int kLabelWidth = 400;
}

wxBitmap SeverityIcon(int severity, int pixels) {
  wxArtID art;
  switch (severity) {
    case kSeverityInfo:
      art = wxART_INFORMATION;
      break;
    case kSeverityWarning:
      art = wxART_WARNING;
      break;
    case kSeverityError:
      art = wxART_ERROR;
      break;
    default:
      // An unknown severity yields an invalid bitmap, which callers must test with IsOk;
      // SeverityBitmap then uses the base picture alone.
      return wxBitmap();
  }
  return wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX, wxSize(pixels, pixels));
}

wxBitmap SeverityBitmap(int severity) {
  wxImage base = LoadEmbeddedImage(kImageErrorBase);
  // The blending below addresses pixels up to 47 in both directions, so the base is forced to
  // exactly 48 by 48 first.
  if (base.GetWidth() != 48 || base.GetHeight() != 48) base.Rescale(48, 48);
  // GetAlpha and SetAlpha need an alpha channel, so one is added to an image that came without it.
  if (!base.HasAlpha()) base.InitAlpha();
  const wxBitmap icon = SeverityIcon(severity, 32);
  if (!icon.IsOk()) return wxBitmap(base);
  // Draw the icon over the base's top-left corner, alpha on alpha.
  wxImage over = icon.ConvertToImage();
  if (!over.HasAlpha()) over.InitAlpha();
  // The art provider may deliver another size than the 32 asked for; anything beyond the base's 48
  // pixels is cut off.
  const int w = std::min(over.GetWidth(), 48);
  const int h = std::min(over.GetHeight(), 48);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const double a = over.GetAlpha(x, y) / 255.0;
      const double b = base.GetAlpha(x, y) / 255.0;
      // Coverage of icon over base: the base counts only as far as the icon lets it through. Icon
      // alpha 153 gives a = 0.6; over an opaque base, out = 0.6 + 1 * 0.4 = 1.
      const double out = a + b * (1 - a);
      // Both pixels are fully transparent: the base pixel stays as it is, and mix is spared a
      // division by zero.
      if (out <= 0) continue;
      auto mix = [&](unsigned char top, unsigned char bottom) {
        // Each colour is weighted by its share of the coverage and divided by the total, because
        // wxImage stores colours not multiplied by alpha. With a = 0.6 over an opaque base, top
        // 255 and bottom 100 give 153 + 40 = 193. The 0.5 rounds, since the cast cuts off the
        // fraction.
        return static_cast<unsigned char>((top * a + bottom * b * (1 - a)) / out + 0.5);
      };
      base.SetRGB(x, y, mix(over.GetRed(x, y), base.GetRed(x, y)), mix(over.GetGreen(x, y), base.GetGreen(x, y)),
                  mix(over.GetBlue(x, y), base.GetBlue(x, y)));
      base.SetAlpha(x, y, static_cast<unsigned char>(out * 255 + 0.5));
    }
  }
  return wxBitmap(base);
}

// Null and empty differ for report: null leaves out the details pane, while an empty string still
// makes one. A null or empty helpLink leaves out the link. The panel has no handler for its OK
// button, so the dialog around it has to act on wxID_OK.
KDMErrorPanel::KDMErrorPanel(wxWindow* parent, wxWindowID id, const char* message, const char* detail,
                             const char* report, const char* helpLink, int severity)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  const char* messageText = message ? message : "";
  const char* detailText = detail ? detail : "";
  // Equal texts are shown once, in normal weight; otherwise the message is bold above the detail.
  const bool separateDetail = std::strcmp(messageText, detailText) != 0;

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(
      new wxStaticBitmap(this, wxID_ANY, SeverityBitmap(severity), wxDefaultPosition, wxDefaultSize, 0, "staticBitmap"),
      0, wxALL, FromDIP(15));
  auto* column = new wxBoxSizer(wxVERTICAL);
  messageLabel = CreateStaticText(this, wxID_ANY, messageText, 0,
                                  separateDetail ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL, kLabelWidth);
  // Keeps the column at full width for a short sentence too, so that the panel does not shrink
  // around it.
  messageLabel->SetMinSize(FromDIP(wxSize(kLabelWidth, -1)));
  column->Add(messageLabel, 0, wxEXPAND | wxALL, FromDIP(15));
  if (separateDetail) {
    detailLabel = CreateStaticText(this, wxID_ANY, detailText, 0, wxFONTWEIGHT_NORMAL, kLabelWidth);
    column->Add(detailLabel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(15));
  }
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  if (helpLink && *helpLink) {
    buttons->Add(new wxHyperLink(this, wxID_ANY, kErrorPanelHelpLabel, wxString::FromUTF8(helpLink)), 0,
                 wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(15));
  }
  // Takes the free width, so OK stays at the right edge with or without the link.
  buttons->AddStretchSpacer();
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxRIGHT, FromDIP(15));
  column->Add(buttons, 0, wxEXPAND);
  top->Add(column, 1, wxEXPAND);
  sizer->Add(top, 0, wxEXPAND);

  if (!report) {
    sizer->AddSpacer(FromDIP(15));
  } else {
    detailsPane = new wxCollapsiblePane(this, wxID_ANY, "Details", wxDefaultPosition, wxDefaultSize, wxCP_DEFAULT_STYLE,
                                        wxDefaultValidator, "collapsiblePane");
    // Controls inside a collapsible pane must be children of its inner window, and the sizer
    // belongs to that window as well; otherwise they would not fold away with it.
    wxWindow* pane = detailsPane->GetPane();
    auto* paneSizer = new wxBoxSizer(wxVERTICAL);
    reportText = new wxTextCtrl(pane, wxID_ANY, wxString::FromUTF8(ErrorDetailsText(messageText, report).c_str()),
                                wxDefaultPosition, FromDIP(wxSize(400, 300)), wxTE_MULTILINE | wxTE_READONLY);
    paneSizer->Add(reportText, 1, wxEXPAND | wxALL, FromDIP(7));
    paneSizer->Add(new wxButton(pane, kIdErrorPanelCopy, "Co&py to Clipboard"), 0, wxLEFT | wxRIGHT | wxBOTTOM,
                   FromDIP(7));
    pane->SetSizer(paneSizer);
    // GTK keeps a closed pane's controls as Tab stops of no height: hidden until opened.
    pane->Hide();
    sizer->Add(detailsPane, 1, wxEXPAND | wxALL, FromDIP(7));
    detailsPane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, &KDMErrorPanel::OnPaneChanged, this);
  }
  SetSizer(sizer);
  // The copy button is a child of the pane, but button events travel up through the parents, so
  // binding on the panel reaches it.
  Bind(wxEVT_BUTTON, &KDMErrorPanel::OnCopyToClipboard, this, kIdErrorPanelCopy);
}

void KDMErrorPanel::OnCopyToClipboard(wxCommandEvent&) {
  if (reportText) CopyTextToClipboard(reportText->GetValue());
}

// Opening or closing the details shows or hides their controls and refits the dialog
// around the panel.
void KDMErrorPanel::OnPaneChanged(wxCommandEvent& event) {
  detailsPane->GetPane()->Show(detailsPane->IsExpanded());
  wxWindow* top = wxGetTopLevelParent(this);
  if (top && top->GetSizer()) {
    // Renews the window's minimum size before fitting. The minimum set while the details were open
    // would otherwise keep the window tall after they are closed.
    top->GetSizer()->SetSizeHints(top);
    top->Fit();
    // Grown downwards from where it stood: moved up where its bottom would leave the display.
    KeepWindowOnDisplay(dynamic_cast<wxTopLevelWindow*>(top));
  } else {
    Fit();
  }
  // Lets other handlers of the pane's event see it too.
  event.Skip();
}

KDStaticBitmap::KDStaticBitmap(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos,
                               const wxSize& size, long style, const wxString& name)
    : wxGenericStaticBitmap(parent, id, bitmap, pos, size, style, name) {
  Bind(wxEVT_LEFT_UP, &KDStaticBitmap::OnLeftUp, this);
}

// Turns the release of the left mouse button into a wxEVT_BUTTON with the bitmap's id, so owners
// can bind to it as to a real button, on the bitmap or on a parent.
void KDStaticBitmap::OnLeftUp(wxMouseEvent& event) {
  wxCommandEvent click(wxEVT_BUTTON, GetId());
  click.SetEventObject(this);
  // The event is queued as a copy, so the local one may go out of scope, and the click's handler
  // runs only after this mouse handler has returned.
  wxPostEvent(GetEventHandler(), click);
  event.Skip();
}
