/*
 * Turns each daemon operation into a request record holding a selector and the fields that
 * operation needs, and passes it to Call. Call frames the encoded request, sends it over the
 * connection made in the constructor, then reads one reply frame and decodes it. One reply is read
 * per request, so a call has to finish before the next one starts on the same connection.
 */
#include "helper/client/LaunchWardenClient.h"

#include <string>

#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelPaths.h"

// The strings built for the default path live until the whole initializer has been evaluated, so
// the c_str() pointers stay valid while Connect runs.
LaunchWardenClient::LaunchWardenClient(const char* socketPath)
    : connection_(LocalConnection::Connect(socketPath ? socketPath
                                                      : PathUnderRoot(helperSocketPathSetting.Get().c_str()).c_str())) {
}

LaunchWardenResult LaunchWardenClient::StatusForDaemonIdentifier(const CStr& identifier) {
  LaunchWardenRequest request;
  request.selector = kSelectorStatus;
  request.identifier = identifier;
  return Call(request);
}

LaunchWardenResult LaunchWardenClient::LoadDaemonWithPath(const CStr& path) {
  LaunchWardenRequest request;
  request.selector = kSelectorLoad;
  request.path = path;
  return Call(request);
}

LaunchWardenResult LaunchWardenClient::UnloadDaemonWithPath(const CStr& path) {
  LaunchWardenRequest request;
  request.selector = kSelectorUnload;
  request.path = path;
  return Call(request);
}

LaunchWardenResult LaunchWardenClient::InstallDaemon(const CStr& identifier, const CStr& plistPath,
                                                     const CStr& execPath, const CStr& workingDirectory,
                                                     const CStr& executableSourcePath) {
  LaunchWardenRequest request;
  request.selector = kSelectorInstall;
  request.identifier = identifier;
  request.plistPath = plistPath;
  request.execPath = execPath;
  request.workingDirectory = workingDirectory;
  request.executableSourcePath = executableSourcePath;
  return Call(request);
}

LaunchWardenResult LaunchWardenClient::Call(const LaunchWardenRequest& request) {
  const std::string frame = HelperFrame(EncodeHelperRequest(request));
  // A helper that refuses the message early may close before it has all of it; its
  // reply is read all the same.
  const int sendError = connection_->SendAll(frame.data(), frame.size());
  // Read once, so that the limit applied to the reply and the one reported in a fault are the same
  // number.
  const size_t limit = HelperMessageLimit();
  std::string payload;
  uint32_t declared = 0;
  const HelperFrameRead outcome = ReadHelperFrame(
      [this](void* buffer, size_t n) { return connection_->ReceiveFully(buffer, n); }, limit, payload, declared);
  // The stream ended with no reply. An earlier send error is the more telling cause, so it picks
  // the exception: a sendError of 32 gives xSendDisconnected with that number, 0 gives
  // xRecvDisconnected.
  if (outcome == HelperFrameRead::kEnd) {
    if (sendError != 0)
      KD_THROW(xSendDisconnected, "The helper closed the connection: %s (%d)", SystemErrorText(sendError), sendError);
    KD_THROW(xRecvDisconnected, "The helper closed the connection without a reply");
  }
  if (outcome != HelperFrameRead::kMessage) ThrowHelperFrameFault(outcome, payload.size(), declared, limit);
  return DecodeHelperResult(payload);
}
