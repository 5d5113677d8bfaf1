// IKDGatewayCaller: what the relay transport needs of a relay connection, one request
// and its reply. The connection implements it; it frames, compresses and matches the
// reply itself. Any thread may call it, several at once.
#pragma once

#include "foundation/base/CStr.h"
#include "link/transport/KDGatewayAddress.h"

class IKDGatewayCaller {
 public:
  // Message classes and operations of the relay's requests.
  static constexpr int kClassXMLRPC = 2;
  static constexpr int kOperationRequest = 2;

  virtual ~IKDGatewayCaller() = default;

  // Sends a request of that class and operation with the contents to the party and
  // waits up to timeoutSeconds for its reply; answers the reply's contents. Every
  // failure throws a KDException.
  virtual CStr CallParty(const KDGatewayAddress& party, int messageClass, int operation, const CStr& contents,
                         int timeoutSeconds) = 0;
};
