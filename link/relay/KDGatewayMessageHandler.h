// KDGatewayMessageHandler: takes the requests and notices of one or more message classes
// that arrive on a relay connection (KDGatewayConnection::AddHandler). Called on the
// connection's receive thread, one message at a time; a handler must not wait for a
// reply on the same connection. The message goes back to the pool after the call.
#pragma once

class KDGatewayConnection;
class KDGatewayMessage;

class KDGatewayMessageHandler {
 public:
  virtual ~KDGatewayMessageHandler() = default;
  // A KDException is reported by the connection; the message is then dropped.
  virtual void HandleMessage(KDGatewayConnection& connection, KDGatewayMessage& message) = 0;
};
