// The running monitor's door for a second launch: the first monitor listens on a
// Unix-domain socket in the per-user caches folder; a second launch of the same user
// asks it to raise its windows and then ends instead of taking over the service link.
// Peers of another uid are ignored.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class MonitorInstanceLink {
 public:
  MonitorInstanceLink() = default;
  ~MonitorInstanceLink();
  MonitorInstanceLink(const MonitorInstanceLink&) = delete;
  MonitorInstanceLink& operator=(const MonitorInstanceLink&) = delete;

  // Listens at path (a stale socket there is replaced); raise runs on the listening
  // thread for each request of this user (hand it to the user-interface thread). False
  // when the socket cannot be made.
  bool Listen(const std::string& path, std::function<void()> raise);
  void Stop();

  // Asks the monitor listening at path to raise its windows; false when none answers.
  static bool AskToRaise(const std::string& path);

 private:
  void Run();

  std::string path_;
  std::function<void()> raise_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The socket's path in the per-user caches folder ("" when there is none).
std::string MonitorInstanceSocketPath();
