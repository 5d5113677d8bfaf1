/*
 * Runs a fake notification service on a private dbus-daemon. The constructor starts the daemon,
 * points the process at it, starts the thread that executes Run and sleeps until SetOwned reports
 * an outcome. GDBus then calls OnMethod on that thread, which hands each Notify to Record, while
 * the test thread reads the results through Seen and WaitForCount. lock_ guards what both threads
 * share, and changed_ wakes the waiters. The destructor joins the thread before it stops the
 * daemon.
 */
#include "tests/support/gui/NotificationStandin.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

// GDBus checks an incoming call against these signatures before OnMethod sees it, so the children
// OnMethod reads by fixed index (0, 3 and 4 of Notify) exist and are strings.
constexpr char kInterface[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer data) {
  auto* standin = static_cast<NotificationStandin*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    // The "&s" pointers borrow from parameters, so the Notice copies the texts. It is recorded
    // before the reply goes out: a caller that has its answer can already find the call in Seen.
    standin->Record({app ? app : "", summary ? summary : "", body ? body : ""});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "standin", "test", "1", "1.2"));
  } else {
    // CloseNotification is the one declared method left; null answers it with an empty result.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// The property handlers are null because the interface declares no properties.
const GDBusInterfaceVTable kVTable = {OnMethod, nullptr, nullptr, {}};

}  // namespace

NotificationStandin::NotificationStandin() {
  address_ = "unix:path=" + dir_.File("bus");
  bus_.Launch({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + address_});
  if (!bus_.WaitForOutput("unix:path=")) throw std::runtime_error("dbus-daemon did not start: " + bus_.Output());
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadAddress_ = true;
    // Copied before setenv below, which may invalidate the pointer getenv gave.
    previousAddress_ = old;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  thread_ = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> guard(lock_);
  // Wakes on success (1) and on failure (-1). After 20 seconds with neither, owned_ is still 0 and
  // Ready answers false.
  changed_.wait_for(guard, std::chrono::seconds(20), [&] { return owned_ != 0; });
}

bool NotificationStandin::Ready() {
  std::lock_guard<std::mutex> guard(lock_);
  return owned_ == 1;
}

NotificationStandin::~NotificationStandin() {
  if (thread_.joinable()) {
    g_main_context_invoke(
        static_cast<GMainContext*>(context_),
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  // The process's shared session connection must outlive the bus quietly.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // GDBus makes the shared session connection end the process when its bus closes, so this has
    // to be switched off before bus_.Stop().
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  bus_.Stop();
  if (hadAddress_)
    setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void NotificationStandin::Run() {
  GMainContext* context = g_main_context_new();
  // GDBus delivers method calls and name callbacks to the context that is the thread's default at
  // registration. Without this push they would go to the global context, which this loop does not
  // run.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // Both are stored before any SetOwned call takes the lock, so a constructor woken by owned_ sees
  // them set for the destructor.
  context_ = context;
  loop_ = loop;
  GError* error = nullptr;
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address_.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  // Each step runs only if the one before it succeeded, so error is filled at most once and the
  // cleanup below can test each handle.
  GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
  guint object = 0;
  guint name = 0;
  if (node) {
    object = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                               &kVTable, this, nullptr, &error);
  }
  if (object) {
    name = g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationStandin*>(self)->SetOwned(true); },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationStandin*>(self)->SetOwned(false); },
        this, nullptr);
  } else {
    // Reports the failure at once instead of letting the constructor wait out its limit. The loop
    // still runs afterwards, so the destructor ends the thread the same way in both cases.
    SetOwned(false);
  }
  if (error) g_error_free(error);
  g_main_loop_run(loop);
  if (name) g_bus_unown_name(name);
  if (object) g_dbus_connection_unregister_object(connection, object);
  if (node) g_dbus_node_info_unref(node);
  if (connection) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  // Dispatches what the teardown above left queued on this context, before the context is
  // released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void NotificationStandin::Record(Notice notice) {
  std::lock_guard<std::mutex> guard(lock_);
  seen_.push_back(std::move(notice));
  changed_.notify_all();
}

void NotificationStandin::SetOwned(bool owned) {
  std::lock_guard<std::mutex> guard(lock_);
  // Failure sticks: 0 can become 1 or -1, and 1 becomes -1 when the name is lost, but a later
  // SetOwned(true) leaves -1 as it is.
  if (owned_ == 0 || !owned) owned_ = owned ? 1 : -1;
  changed_.notify_all();
}

std::vector<NotificationStandin::Notice> NotificationStandin::Seen() {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_;
}

bool NotificationStandin::WaitForCount(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // Counts from construction, not from this call: with two notices already seen, waiting for 2
  // returns at once.
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return seen_.size() >= count; });
}
