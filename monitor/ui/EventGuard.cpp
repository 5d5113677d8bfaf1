#include "monitor/ui/EventGuard.h"

#include <wx/window.h>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/OpenModals.h"

namespace {
bool showing = false;  // a guard's box is open: later failures are only logged
}  // namespace

bool GuardHandlerException() {
  try {
    throw;
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Unexpected exception from event %d", 0);
    if (showing) return true;
    wxWindow* where = open_modals::Innermost();
    if (!where) where = wxGetActiveWindow();
    const ErrorDialogTexts texts = MakeErrorDialogTexts(2, e, "The last action could not be completed.", nullptr);
    showing = true;
    try {
      ShowErrorDialog(where, texts.title.c_str(), texts.message.c_str(), texts.detail.c_str(), texts.report.c_str(),
                      nullptr, 2);
    } catch (...) {
      showing = false;
      throw;
    }
    showing = false;
    return true;
  } catch (...) {
    return false;
  }
}
