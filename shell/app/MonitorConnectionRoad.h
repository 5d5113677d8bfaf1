// How the monitor reaches its service: the authenticated local endpoint of this computer
// (the service's Unix-domain socket, the caller known by its uid; the install token sent
// with "Hello" when this user can read it), or the relay. The monitor setting
// "connection.mode" (auto, local, relay; auto unless set) forces one road; auto takes the
// local one when the endpoint answers "Ping" within kLocalPingSeconds. User-interface
// thread.
#pragma once

#include <utility>

#include "foundation/base/CStr.h"

enum class ConnectionMode { kAuto, kLocal, kRelay };
enum class ConnectionRoad { kNone, kLocal, kRelay };

// "local" and "relay"; anything else is auto.
ConnectionMode ParseConnectionMode(const CStr& text);
const char* ConnectionRoadName(ConnectionRoad road);

struct LocalEndpoint {
  LocalEndpoint() = default;
  LocalEndpoint(CStr socket, CStr token, CStr admin = CStr())
      : socketPath(std::move(socket)), tokenPath(std::move(token)), adminSocketPath(std::move(admin)) {}

  CStr socketPath;       // the service's Unix-domain socket
  CStr tokenPath;        // the install token's file
  CStr adminSocketPath;  // the administrators' own socket ("": none)
};
// The endpoint of the service of this computer (its state and configuration folders).
LocalEndpoint DefaultLocalEndpoint();

// The install token when this user can read a whole token there, else "".
CStr ReadInstallToken(const char* path);

class MonitorConnectionRoad {
 public:
  static constexpr int kLocalPingSeconds = 2;

  explicit MonitorConnectionRoad(LocalEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Unless the mode is relay: makes the HTTP transport to the local socket current and
  // sends "Ping"; when it answers within kLocalPingSeconds, the road is local (the token
  // read) and true is answered. The administrators' socket comes first where this user
  // may open it (root, the admin group): other users cannot fill it; the shared socket
  // is the way when it does not answer. Otherwise the transport is reset, the road is none and
  // false is answered (the relay connector runs).
  bool TryLocal(ConnectionMode mode);
  // The relay transport was installed by the service panel.
  void UseRelay() { road_ = ConnectionRoad::kRelay; }
  // The link was lost or the user changes the server.
  void Forget() { road_ = ConnectionRoad::kNone; }
  // The service is installed on this computer: its settings ("service.conf", which the
  // package writes) lie beside the socket.
  bool ServiceInstalledHere() const;
  // The local endpoint answers "Ping" now (through a transport of its own: the current
  // one is left as it is).
  bool LocalAnswers() const;

  ConnectionRoad Road() const { return road_; }
  // The token for "Hello" on the local road ("" for none).
  const CStr& Token() const { return token_; }
  const LocalEndpoint& Endpoint() const { return endpoint_; }
  // The socket of the local road: the administrators' or the shared one.
  const CStr& LocalSocket() const { return localSocket_; }

 private:
  LocalEndpoint endpoint_;
  ConnectionRoad road_ = ConnectionRoad::kNone;
  CStr token_;
  CStr localSocket_;
};
