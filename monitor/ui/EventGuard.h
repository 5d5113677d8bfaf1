// The application-wide guard of event handlers: called by the toolkit application's
// OnExceptionInMainLoop (inside its catch), it logs a handler's KDException, shows it over
// the window where it happened (the innermost modal dialog, else the active window) and
// lets the event loop go on, so an open dialog keeps its edits. User-interface thread.
#pragma once

// Records the type of each event as the toolkit dispatches it, so the guard's log names
// the event whose handler failed; on from the application's start to its end.
void WatchEventTypes(bool on);

// True when the exception being handled was a KDException (logged and shown); false for
// any other, which the toolkit's own handling then gets.
bool GuardHandlerException();
