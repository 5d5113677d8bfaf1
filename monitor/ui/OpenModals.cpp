#include "monitor/ui/OpenModals.h"

#include <gtk/gtk.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <algorithm>
#include <vector>

namespace {

class OpenModalHook : public wxModalDialogHook {
 public:
  std::vector<wxDialog*> open;
  bool refuse = false;

 protected:
  int Enter(wxDialog* dialog) override {
    if (refuse) return wxID_CANCEL;
    open.push_back(dialog);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    const auto found = std::find(open.rbegin(), open.rend(), dialog);
    if (found != open.rend()) open.erase(std::next(found).base());
  }
};

OpenModalHook& Hook() {
  static OpenModalHook hook;
  return hook;
}

// Registered during static initialisation, before any hook a program adds later.
[[maybe_unused]] const bool registered = [] {
  Hook().Register();
  return true;
}();

}  // namespace

namespace open_modals {

std::size_t Count() { return Hook().open.size(); }

wxDialog* Innermost() { return Hook().open.empty() ? nullptr : Hook().open.back(); }

void EndAll() {
  const std::vector<wxDialog*> open = Hook().open;
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    wxDialog* dialog = *it;
    GtkWidget* widget = dialog->GetHandle();
    // Native dialogs (message boxes, file choosers) run gtk_dialog_run.
    if (widget && GTK_IS_DIALOG(widget))
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    else if (dialog->IsModal())
      dialog->EndModal(wxID_CANCEL);
  }
}

void RefuseNew(bool refuse) { Hook().refuse = refuse; }

bool Refusing() { return Hook().refuse; }

}  // namespace open_modals
