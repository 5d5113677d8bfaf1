/*
 * Serves each accepted connection on a thread of its own. Run accepts and records clients, Serve
 * reads, performs and answers their messages, and Stop wakes both by shutting the sockets down.
 * The client list and the stopping flag are shared under lock_, which Serve never takes, so
 * threads can be joined while it is held.
 */
#include "helper/HelperServer.h"

#include <exception>
#include <string>
#include <system_error>

#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelSyslog.h"

namespace {

// A connection's peer may use the helper: root, or a member of the admin group.
bool IsAuthorised(const LocalConnection& connection) {
  PeerCredentials peer;
  // Peer credentials that cannot be read count as not authorised.
  return connection.GetPeer(peer) && IsAdminUser(peer.uid);
}

}  // namespace

HelperServer::HelperServer(std::unique_ptr<LocalListener> listener) : listener_(std::move(listener)) {}

HelperServer::~HelperServer() {
  Stop();
  std::lock_guard<std::mutex> guard(lock_);
  JoinClients(true);
}

void HelperServer::Run() {
  while (std::unique_ptr<LocalConnection> connection = listener_->Accept()) {
    std::lock_guard<std::mutex> guard(lock_);
    // Threads of ended connections are collected here, at the next accept, so the list does not
    // grow with every client ever served.
    JoinClients(false);
    // Tested under the same lock that Stop takes: either Stop finds the client in the list and
    // shuts it down, or this test sees the flag.
    if (stopping_) break;
    auto client = std::make_unique<Client>();
    client->connection = std::move(connection);
    // The pointer stays valid for the thread: the list owns the Client on the heap and erases it
    // only after the join.
    Client* c = client.get();
    clients_.push_back(std::move(client));
    try {
      c->thread = std::thread([this, c] {
        Serve(warden_, *c->connection);
        c->done = true;
      });
    } catch (const std::system_error& e) {
      // No thread to be had: the client reads the end of the connection.
      WriteSyslog(CStr::Format("No thread for a connection: %s", e.what()).c_str());
      c->connection->Shutdown();
      c->done = true;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& client : clients_) client->connection->Shutdown();
  JoinClients(true);
}

void HelperServer::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    for (const auto& client : clients_) client->connection->Shutdown();
  }
  listener_->Stop();
}

void HelperServer::JoinClients(bool all) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || (*it)->done) {
      // A client whose thread could not be started has nothing to join.
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void HelperServer::Serve(const LaunchWarden& warden, LocalConnection& connection) {
  // Decided once per connection, but applied only after a message is read, so an unauthorised
  // caller still gets a reply.
  const bool authorised = IsAuthorised(connection);
  const size_t limit = HelperMessageLimit();
  auto read = [&connection](void* buffer, size_t n) { return connection.ReceiveFully(buffer, n); };
  for (;;) {
    std::string payload;
    uint32_t declared = 0;
    const HelperFrameRead outcome = ReadHelperFrame(read, limit, payload, declared);
    if (outcome == HelperFrameRead::kEnd) break;
    LaunchWardenResult result;
    bool refused = false;
    try {
      // Framing faults are thrown too, so they get the same logged and encoded reply as other
      // refusals.
      if (outcome != HelperFrameRead::kMessage) ThrowHelperFrameFault(outcome, payload.size(), declared, limit);
      if (!authorised) KD_THROW(xAccessDenied, "Not authorised");
      result = warden.Perform(DecodeHelperRequest(payload));
    } catch (const KDException& e) {
      WriteSyslog(CStr::Format("Refused a message: %s", e.errorDetails).c_str());
      result = LaunchWarden::CreateBaseResult();
      result.text = e.errorDetails;
      result.error = HelperErrorOf(e);
      refused = true;
    } catch (const std::exception& e) {
      WriteSyslog(CStr::Format("Failed on a message: %s", e.what()).c_str());
      result = LaunchWarden::CreateBaseResult();
      result.text = CStr::Format("Internal error: %s", e.what());
      result.error = HELPER_ERRNO_ERROR(EIO);
      refused = true;
    }
    const std::string reply = HelperFrame(EncodeHelperResult(result));
    // An operation that fails without throwing leaves refused false, and the connection stays open
    // for the next message.
    if (connection.SendAll(reply.data(), reply.size()) != 0 || refused) break;
  }
  // The client reads the end at once, not when the thread is joined.
  connection.Shutdown();
}
