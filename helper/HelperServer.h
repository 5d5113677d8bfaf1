// HelperServer: the privileged helper's listener. Each connection gets a thread of its
// own that answers the client's messages in order, exactly one reply per message, also
// to a message it refuses (cut short, over the limit, malformed, of an unknown selector
// or missing argument, from a caller who is neither root nor in the admin group); after
// such a refusal it closes the connection. Run belongs to one thread; Stop may be called
// from any.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/port/KestrelLocalSocket.h"
#include "helper/LaunchWarden.h"

class HelperServer {
 public:
  explicit HelperServer(std::unique_ptr<LocalListener> listener);
  // Stops, and waits for the connections' threads.
  ~HelperServer();
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // Accepts connections until Stop; then ends every connection and waits for its thread.
  void Run();
  // Makes Run end; connections being served are cut off.
  void Stop();

  // Answers one connection's messages until it ends or a message is refused.
  static void Serve(const LaunchWarden& warden, LocalConnection& connection);

 private:
  struct Client {
    std::unique_ptr<LocalConnection> connection;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void JoinClients(bool all);  // called with lock_ held

  LaunchWarden warden_;
  std::unique_ptr<LocalListener> listener_;
  std::mutex lock_;
  std::list<std::unique_ptr<Client>> clients_;  // guarded by lock_
  bool stopping_ = false;                       // guarded by lock_
};
