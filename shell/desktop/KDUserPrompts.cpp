/*
 * Shows information boxes through wxMessageBox unless SetUserPrompts has put another
 * implementation in place.
 */
#include "shell/desktop/KDUserPrompts.h"

#include <wx/msgdlg.h>

namespace {

class ToolkitPrompts : public KDUserPrompts {
 public:
  void ShowInformation(const CStr& title, const CStr& text) override {
    wxMessageBox(wxString::FromUTF8(text.c_str()), wxString::FromUTF8(title.c_str()), wxOK | wxICON_INFORMATION);
  }
};

KDUserPrompts* g_prompts = nullptr;

}  // namespace

KDUserPrompts& UserPrompts() {
  static ToolkitPrompts toolkit;
  return g_prompts ? *g_prompts : toolkit;
}

// Only the pointer is kept, so the caller's object must outlive its use here.
void SetUserPrompts(KDUserPrompts* prompts) { g_prompts = prompts; }
