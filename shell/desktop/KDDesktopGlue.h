// The monitor's share of the desktop: activation, hiding, the dock icon (nothing to do
// here) and desktop notifications. User-interface thread.
#pragma once

#include "foundation/base/CStr.h"

// No dock on this desktop: nothing to do.
inline void SetDockIconVisible(bool /*show*/) {}
// Raises the application's windows and gives the top window the focus.
void ActivateApplication();
// Hides every top-level window of the application.
void HideApplication();

// Shows a desktop notification (title and message; the name, which tells the kind of
// notice apart, is logged, not shown) when the desktop notification service is on the
// session bus; otherwise logs that it has nowhere to go. Answers true when it was shown.
bool PostUserNotification(const char* title, const char* message, const char* name);
// Makes the desktop notifier (KestrelGrowl) post through PostUserNotification.
void UseDesktopNotifications();
// True when "org.freedesktop.Notifications" has an owner on the session bus.
bool DesktopNotificationServiceAvailable();
