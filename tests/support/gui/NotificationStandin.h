// A desktop notification service on a private session bus: a dbus-daemon started here
// (its socket in a temporary folder; DBUS_SESSION_BUS_ADDRESS points at it while the
// object lives) and "org.freedesktop.Notifications" owned on it by a thread of this
// process, which records every Notify call. Used from one test thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HangGuard.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

class NotificationStandin {
 public:
  struct Notice {
    std::string app;
    std::string summary;
    std::string body;
  };

  NotificationStandin();
  ~NotificationStandin();
  NotificationStandin(const NotificationStandin&) = delete;
  NotificationStandin& operator=(const NotificationStandin&) = delete;

  // The name is owned on the bus (false: the stand-in could not start).
  bool Ready();
  // The Notify calls seen so far, in order.
  std::vector<Notice> Seen();
  // Waits until at least count calls were seen; false when that never happened (the
  // limit is a hang guard only).
  bool WaitForCount(size_t count, int timeoutMs = kHangGuardMs);

  // Called on the bus thread.
  void Record(Notice notice);
  void SetOwned(bool owned);

 private:
  void Run();

  TempDir dir_{"kdnotify"};
  std::string address_;
  std::string previousAddress_;
  bool hadAddress_ = false;
  PeerProcess bus_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Notice> seen_;  // guarded by lock_
  int owned_ = 0;             // guarded by lock_: 1 owned, -1 failed
  void* context_ = nullptr;   // the thread's GMainContext
  void* loop_ = nullptr;      // its GMainLoop
};
