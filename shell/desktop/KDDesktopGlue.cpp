/*
 * Connects the program to the desktop through wxWidgets and the D-Bus session bus.
 * UseDesktopNotifications routes KestrelGrowl's notices into PostUserNotification, which asks the
 * bus for a notification service before each one and shows nothing without it.
 */
#include "shell/desktop/KDDesktopGlue.h"

#include <gio/gio.h>
#include <wx/app.h>
#include <wx/notifmsg.h>
#include <wx/toplevel.h>

#include <vector>

#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelLog.h"

void ActivateApplication() {
  for (wxWindow* window : wxTopLevelWindows) {
    // Hidden windows are skipped, so activation does not bring them back.
    if (window->IsShown()) window->Raise();
  }
  if (wxTheApp) {
    if (wxWindow* top = wxTheApp->GetTopWindow()) {
      top->Raise();
      top->SetFocus();
    }
  }
}

void HideApplication() {
  // Works on a copy, so the loop holds even if hiding a window alters the global list.
  const std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
  for (wxWindow* window : windows) window->Hide();
}

void UseDesktopNotifications() {
  KestrelGrowl::GetInstance().SetPoster(
      [](const char* title, const char* message, const char* name) { PostUserNotification(title, message, name); });
}

bool DesktopNotificationServiceAvailable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Waits at most 2000 ms for the bus; on a timeout or error there is no reply and the answer
  // stays false.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply) {
    // GVariant stores a "b" as gboolean, which is wider than bool, so it needs its own variable.
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned;
}

bool PostUserNotification(const char* title, const char* message, const char* name) {
  if (!DesktopNotificationServiceAvailable()) {
    KD_LOG(3, "[PostUserNotification] No desktop notification service; not shown: %s", title ? title : "");
    return false;
  }
  // The name tells the kind of notice apart; title and text say everything shown.
  KD_LOG(5, "[PostUserNotification] %s: %s", name ? name : "", title ? title : "");
  wxNotificationMessage notification(wxString::FromUTF8(title ? title : ""),
                                     wxString::FromUTF8(message ? message : ""));
  return notification.Show();
}
