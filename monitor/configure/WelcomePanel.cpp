/*
 * Builds the greeting page of the configure dialog: a heading, an introduction that depends on
 * whether a disk exists, and a grid of web links. The constructor hands the base class a context
 * without disk or job, notes whether the configuration holds a disk, and then creates the
 * controls. The texts and addresses come from free functions that need no window.
 */
#include "monitor/configure/WelcomePanel.h"

#include <wx/artprov.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "config/GlobalConfig.h"
#include "monitor/configure/ConfigureImages.h"

namespace {

constexpr char kRedirectBase[] = "https://www.kestreldisk.com/redir.ashx?urlindex=";
constexpr char kSupportSite[] = "https://support.kestreldisk.com/";

}  // namespace

// urlIndex must not be null and is appended without escaping, so it has to be valid in a query as
// it stands.
std::string WelcomeLinkURL(const char* urlIndex) { return std::string(kRedirectBase) + urlIndex; }

std::string WelcomeSupportURL() { return kSupportSite; }

std::string WelcomeIntroText(bool diskConfigured) {
  const std::string first =
      diskConfigured ? "You have already configured the most important settings for Kestrel Disk Server Edition during "
                       "the initial setup process."
                     : "No online disk is set up yet: choose \"Create an online disk...\" in the tree on the left to "
                       "set one up.";
  return first +
         "\n\nUse the tree on the left hand side to navigate through the various options available. Some useful web "
         "links are provided below to help you get started using the software.";
}

WelcomePanel::WelcomePanel(const ConfigurePanelContext& context)
    : KDMConfigurePanel([&] {
        // Works on a copy, so the caller's context keeps its disk and job while the base class
        // sees neither.
        ConfigurePanelContext plain = context;
        plain.bucket = nullptr;
        plain.job = nullptr;
        return plain;
      }()),
      diskConfigured_(context.config && context.config->buckets.Count() > 0) {
  // Has to come after diskConfigured_ is set, because the introduction is chosen from it. A
  // context without a configuration counts as having no disk.
  CreateControls();
}

void WelcomePanel::CreateControls() {
  KDMConfigurePanel::CreateControls();
  wxSizer* sizer = CurrentSizer();

  auto* heading = new wxStaticText(this, wxID_ANY, "Welcome to Kestrel Disk Server Edition");
  // GetFont returns a copy, so the changes take effect only through SetFont.
  wxFont font = heading->GetFont();
  font.SetPointSize(15);
  font.SetWeight(wxFONTWEIGHT_BOLD);
  heading->SetFont(font);
  sizer->Add(heading, 0, wxALL, FromDIP(20));

  auto* intro = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(WelcomeIntroText(diskConfigured_)));
  intro->Wrap(FromDIP(440));
  sizer->Add(intro, 0, wxLEFT | wxRIGHT, FromDIP(20));
  sizer->AddSpacer(FromDIP(20));

  struct Link {
    const char* text;
    std::string url;
    wxArtID art;
  };
  // Three links go through the redirect service and differ only in their index; the support link
  // leads straight to its site.
  const Link links[] = {
      {"Getting started tutorial and walkthrough video", WelcomeLinkURL("serverwalkthrough"), wxART_HELP_BOOK},
      {"Kestrel Disk Server Edition Online Manual", WelcomeLinkURL("servermanual"), wxART_HELP_PAGE},
      {"Kestrel Disk Server Edition Support", WelcomeSupportURL(), wxART_QUESTION},
      {"Invite a friend to try Kestrel Disk Server Edition", WelcomeLinkURL("invite"), wxART_TIP},
  };
  // Two columns: each pass of the loop adds an icon and then a link, which makes one row. Leaving
  // out either would shift all later cells.
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 10)));
  for (const Link& link : links) {
    wxBitmap icon = wxArtProvider::GetBitmap(link.art, wxART_OTHER, wxSize(16, 16));
    // An art provider may have no picture for an id and then returns an invalid bitmap. The
    // dialog's own header image, scaled to the same 16 x 16, takes its place.
    if (!icon.IsOk()) icon = wxBitmap(ConfigureHeaderImage(0).ConvertToImage().Scale(16, 16));
    grid->Add(new wxStaticBitmap(this, wxID_ANY, icon), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxHyperlinkCtrl(this, wxID_ANY, link.text, wxString::FromUTF8(link.url.c_str())), 0,
              wxALIGN_CENTER_VERTICAL);
  }
  sizer->Add(grid, 0, wxLEFT | wxRIGHT, FromDIP(20));
}
