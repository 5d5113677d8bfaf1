/*
 * Lays out a settings page in layers: a vertical sizer for the whole panel, a header with picture,
 * title and wrapped description, then an empty body for a derived panel's controls. CurrentSizer()
 * carries the insertion point from one layer to the next, so a CreateControls override must run
 * its base's version before adding anything. Label sizes are pinned by hand once text, font and
 * wrapping are final, and Layout() passes the panel's new size on to the surrounding scrolled
 * area.
 */
#include "monitor/configure/KDMConfigurePanel.h"

#include <wx/dcclient.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "monitor/configure/ConfigureImages.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/KDMConfigureDialog.h"

KDMConfigurePanel::KDMConfigurePanel(const ConfigurePanelContext& context)
    : wxPanel(context.parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      dialog_(context.dialog),
      config_(context.config),
      kind_(context.kind),
      bucket_(context.bucket),
      job_(context.job),
      vault_(context.vault) {}

KDManagerProxy& KDMConfigurePanel::Manager() const { return dialog_->Manager(); }

// The area's own Layout() can resize this panel and so lead back here; refitting_ makes that inner
// call place the children and stop. A panel that is hidden, or not yet in its parent's sizer,
// skips the refit.
bool KDMConfigurePanel::Layout() {
  wxWindow* area = GetParent();
  if (!refitting_ && IsShown() && area && area->GetSizer() && area->GetSizer()->GetItem(this)) {
    refitting_ = true;
    area->FitInside();
    area->Layout();
    refitting_ = false;
  }
  return wxPanel::Layout();
}

void KDMConfigurePanel::CreateControls() {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  currentSizer_ = sizer;
}

SettingsPanel::SettingsPanel(const ConfigurePanelContext& context) : KDMConfigurePanel(context) {}

std::string SettingsPanel::GetTitle() const { return PanelTextsOf(Kind()).title; }

wxBitmap SettingsPanel::GetBitmap() const { return ConfigureHeaderImage(Kind()); }

std::string SettingsPanel::GetDescription() const { return PanelTextsOf(Kind()).description; }

// The header getters are virtual, and a call made during construction reaches the overrides of the
// class whose constructor is running. Calling this from the SettingsPanel constructor would
// therefore miss a derived panel's own texts and picture.
void SettingsPanel::CreateControls() {
  KDMConfigurePanel::CreateControls();
  wxSizer* top = CurrentSizer();
  top->AddSpacer(FromDIP(5));

  auto* header = new wxBoxSizer(wxHORIZONTAL);
  header->Add(new wxStaticBitmap(this, wxID_ANY, GetBitmap()), 0, wxALIGN_CENTER_VERTICAL);
  header->AddSpacer(FromDIP(5));
  auto* column = new wxBoxSizer(wxVERTICAL);
  titleLabel_ = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(GetTitle().c_str()));
  wxFont titleFont = titleLabel_->GetFont();
  titleFont.SetPointSize(15);
  titleLabel_->SetFont(titleFont);
  column->Add(titleLabel_, 0);
  descriptionLabel_ = AddWrappedText(this, column, GetDescription(), 460, 11);
  header->Add(column, 1, wxALIGN_CENTER_VERTICAL);
  top->Add(header, 0, wxLEFT | wxRIGHT | wxEXPAND, FromDIP(20));
  top->AddSpacer(FromDIP(30));

  auto* body = new wxBoxSizer(wxVERTICAL);
  top->Add(body, 1, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, FromDIP(20));
  SetCurrentSizer(body);
  FitLabel(titleLabel_);
}

void SettingsPanel::ShowHeader(const wxString& title, const wxString& description) {
  titleLabel_->SetLabel(title);
  descriptionLabel_->SetLabel(description);
  // Wrap breaks the text the label holds now, so it follows SetLabel; FitLabel comes after both
  // because it measures the broken lines.
  descriptionLabel_->Wrap(FromDIP(460));
  FitLabel(titleLabel_);
  FitLabel(descriptionLabel_);
  Layout();
}

void SettingsPanel::FitLabel(wxStaticText* label) {
  // GTK keeps a label's first measure after its font changes: measure in its own font.
  wxClientDC dc(label);
  dc.SetFont(label->GetFont());
  // GetLabelText drops the mnemonic mark, so "&Type:" is measured as "Type:".
  label->SetMinSize(dc.GetMultiLineTextExtent(label->GetLabelText()));
}

wxStaticText* SettingsPanel::AddWrappedText(wxWindow* parent, wxSizer* sizer, const std::string& text, int width,
                                            int pointSize) {
  auto* label = new wxStaticText(parent, wxID_ANY, wxString::FromUTF8(text.c_str()));
  // The font is set before Wrap, which measures words in the label's current font.
  if (pointSize > 0) {
    wxFont font = label->GetFont();
    font.SetPointSize(pointSize);
    label->SetFont(font);
  }
  label->Wrap(width);
  FitLabel(label);
  sizer->Add(label, 0);
  return label;
}

PlainSettingsPanel::PlainSettingsPanel(const ConfigurePanelContext& context) : SettingsPanel(context) {
  CreateControls();
}
