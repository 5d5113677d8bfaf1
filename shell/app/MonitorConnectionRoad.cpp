/*
 * Tries the sockets of the local endpoint in turn and remembers which one answered, so that the
 * monitor can choose between the local road and the relay. DefaultLocalEndpoint gathers the paths;
 * TryLocal sends a test call over the current transport and, on success, reads the install token.
 * ServiceInstalledHere and LocalAnswers only look: they change neither the remembered road nor the
 * current transport.
 */
#include "shell/app/MonitorConnectionRoad.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "config/SettingsFile.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/session/KDSessionGate.h"
#include "link/transport/KXRHTTPTransport.h"
#include "link/transport/KXRTransport.h"

namespace {
// The service's own settings, which the package writes beside its socket.
constexpr char kServiceConfName[] = "service.conf";
}  // namespace

ConnectionMode ParseConnectionMode(const CStr& text) {
  if (text == "local") return ConnectionMode::kLocal;
  if (text == "relay") return ConnectionMode::kRelay;
  return ConnectionMode::kAuto;
}

const char* ConnectionRoadName(ConnectionRoad road) {
  switch (road) {
    case ConnectionRoad::kLocal:
      return "local";
    case ConnectionRoad::kRelay:
      return "relay";
    case ConnectionRoad::kNone:
      break;
  }
  return "none";
}

LocalEndpoint DefaultLocalEndpoint() {
  LocalEndpoint endpoint;
  endpoint.socketPath = KDServiceServer::DefaultSocketPath();
  endpoint.adminSocketPath = KDServiceServer::AdminSocketPath();
  const CStr folder = GetParentDirectory(GetMachineSettingsFilePath(kServiceSettingsFileName).c_str(), '/');
  endpoint.tokenPath = JoinPath(folder.c_str(), KDSessionGate::kTokenFileName);
  return endpoint;
}

CStr ReadInstallToken(const char* path) {
  // The token is 64 hex digits; anything else is not one.
  constexpr size_t kTokenLength = 64;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return CStr();
  // Room for the 64 digits and a line end of two characters. 64 digits with "\r\n" fill all 66
  // bytes and are trimmed back to 64; 65 digits stay 65 and are refused rather than cut down to a
  // token.
  char buffer[kTokenLength + 2];
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n <= 0) break;
    got += size_t(n);
    if (got == sizeof buffer) break;
  }
  ::close(fd);
  while (got > 0 && (buffer[got - 1] == '\n' || buffer[got - 1] == '\r')) got--;
  if (got != kTokenLength) return CStr();
  for (size_t i = 0; i < got; i++) {
    const char c = buffer[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return CStr();
  }
  buffer[got] = '\0';
  return CStr(buffer);
}

bool MonitorConnectionRoad::TryLocal(ConnectionMode mode) {
  // The old result goes first, so a failed try cannot leave an earlier token or socket behind. In
  // relay mode the return below comes before any transport is touched.
  road_ = ConnectionRoad::kNone;
  token_.Clear();
  localSocket_.Clear();
  if (mode == ConnectionMode::kRelay) return false;
  // Connecting takes write permission on the socket file: the administrators' socket is
  // tried only where this user has it.
  const bool admin = !endpoint_.adminSocketPath.IsEmpty() && ::access(endpoint_.adminSocketPath.c_str(), W_OK) == 0;
  for (const CStr* socket : {admin ? &endpoint_.adminSocketPath : nullptr, &endpoint_.socketPath}) {
    if (!socket) continue;
    KXRTransport::UseLocalTransport(socket->c_str());
    try {
      KXRMethodCall call("Ping");
      call.EndParams();
      KXRMethodResponse response;
      KXRTransport::GetTransport()->Send(call, response, kLocalPingSeconds);
    } catch (const KDException&) {
      // UseLocalTransport has already made this socket current, so that is undone before the next
      // socket is tried or false is returned.
      KXRTransport::ResetTransport();
      continue;
    }
    localSocket_ = *socket;
    // A token that cannot be read gives "" and does not undo the road: the answer to "Ping" alone
    // decides it.
    token_ = ReadInstallToken(endpoint_.tokenPath.c_str());
    road_ = ConnectionRoad::kLocal;
    return true;
  }
  return false;
}

bool MonitorConnectionRoad::ServiceInstalledHere() const {
  const CStr folder = GetParentDirectory(endpoint_.socketPath.c_str(), '/');
  struct stat info {};
  // Only the file's presence counts, so a stopped service still counts as installed.
  return !folder.IsEmpty() && stat(JoinPath(folder.c_str(), kServiceConfName).c_str(), &info) == 0;
}

bool MonitorConnectionRoad::LocalAnswers() const {
  try {
    // Asks the shared socket only, not the administrators' one. A fault in the response counts as
    // no answer.
    KXRHTTPTransport transport(endpoint_.socketPath.c_str(), KXRTransport::kServicePath);
    KXRMethodCall call("Ping");
    call.EndParams();
    KXRMethodResponse response;
    transport.Send(call, response, kLocalPingSeconds);
    return !response.IsFault();
  } catch (const KDException&) {
    return false;
  }
}
