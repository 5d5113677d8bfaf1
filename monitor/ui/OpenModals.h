// The modal dialogs of the process whose loops run now, outermost first, found through a
// modal-dialog hook registered before main (so every other hook is asked first and only
// dialogs that really show are held). Lets the application end every open modal when
// its link to the service is lost, and refuse new ones until its windows are closed.
// User-interface thread.
#pragma once

#include <cstddef>
#include <functional>

class wxDialog;

namespace open_modals {

// Modal loops running now.
std::size_t Count();
// The innermost modal dialog; null when none runs.
wxDialog* Innermost();
// Ends every running modal dialog with cancel, innermost first (a native GTK dialog
// through its own response): the next one out is ended once the inner loop returned.
void EndAll();
// While set, a modal dialog about to show is answered cancel at once.
void RefuseNew(bool refuse);
bool Refusing();
// Runs `then` on a later event turn once no modal loop runs any more (at once, posted,
// when none runs now): after the code that ran the last dialog has gone on.
void WhenNoneOpen(std::function<void()> then);

}  // namespace open_modals
