// LaunchWardenClient: a connection to the privileged helper through which a client asks
// for the four operations of `LaunchWardenActions`, one message at a time, each answered
// by one reply (helper/client/HelperProtocol.h, docs/helper-protocol.md). Belongs to one thread.
#pragma once

#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/port/KestrelLocalSocket.h"
#include "helper/client/HelperProtocol.h"

class LaunchWardenClient {
 public:
  // Connects to the helper's socket: socketPath, or the helperSocketPath setting under
  // the test root when null. Throws xConnectFailed.
  explicit LaunchWardenClient(const char* socketPath = nullptr);
  LaunchWardenClient(const LaunchWardenClient&) = delete;
  LaunchWardenClient& operator=(const LaunchWardenClient&) = delete;

  LaunchWardenResult StatusForDaemonIdentifier(const CStr& identifier);
  LaunchWardenResult LoadDaemonWithPath(const CStr& path);
  LaunchWardenResult UnloadDaemonWithPath(const CStr& path);
  LaunchWardenResult InstallDaemon(const CStr& identifier, const CStr& plistPath, const CStr& execPath,
                                   const CStr& workingDirectory, const CStr& executableSourcePath);

  // Sends the request and answers the helper's reply. A helper that closes without one
  // throws xRecvDisconnected; a reply over the helperMessageLimit setting or malformed,
  // xXMLParseFailed. After a reply with an error about the message itself the helper
  // has closed the connection; later calls fail.
  LaunchWardenResult Call(const LaunchWardenRequest& request);

 private:
  std::unique_ptr<LocalConnection> connection_;
};
