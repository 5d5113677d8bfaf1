#include "monitor/ui/OpenModals.h"

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <algorithm>
#include <vector>

namespace {

void EndInnermost();

class OpenModalHook : public wxModalDialogHook {
 public:
  std::vector<wxDialog*> open;
  std::vector<std::function<void()>> whenNoneOpen;
  bool refuse = false;
  bool ending = false;  // EndAll runs: each loop that returns ends the next one out

 protected:
  int Enter(wxDialog* dialog) override {
    if (refuse) return wxID_CANCEL;
    open.push_back(dialog);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    const auto found = std::find(open.rbegin(), open.rend(), dialog);
    if (found != open.rend()) open.erase(std::next(found).base());
    if (open.empty() && !whenNoneOpen.empty() && wxTheApp) {
      for (std::function<void()>& then : whenNoneOpen) wxTheApp->CallAfter(std::move(then));
      whenNoneOpen.clear();
    }
    if (!ending) return;
    if (open.empty())
      ending = false;
    else if (wxTheApp)
      wxTheApp->CallAfter([] { EndInnermost(); });  // run by the next loop out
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

// Ending a modal quits the innermost GTK main loop: ending an outer dialog while an inner
// one runs would quit the inner loop again and leave the outer one running. So one
// dialog at a time, the next once its inner loop has returned.
void EndInnermost() {
  if (Hook().open.empty()) {
    Hook().ending = false;
    return;
  }
  wxDialog* dialog = Hook().open.back();
  GtkWidget* widget = dialog->GetHandle();
  // Native dialogs (message boxes, file choosers) run gtk_dialog_run.
  if (widget && GTK_IS_DIALOG(widget))
    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
  else if (dialog->IsModal())
    dialog->EndModal(wxID_CANCEL);
}

}  // namespace

namespace open_modals {

std::size_t Count() { return Hook().open.size(); }

wxDialog* Innermost() { return Hook().open.empty() ? nullptr : Hook().open.back(); }

void EndAll() {
  if (Hook().open.empty()) return;
  Hook().ending = true;
  EndInnermost();
}

void RefuseNew(bool refuse) { Hook().refuse = refuse; }

void WhenNoneOpen(std::function<void()> then) {
  if (!then) return;
  if (Hook().open.empty()) {
    if (wxTheApp) wxTheApp->CallAfter(std::move(then));
    return;
  }
  Hook().whenNoneOpen.push_back(std::move(then));
}

bool Refusing() { return Hook().refuse; }

}  // namespace open_modals
