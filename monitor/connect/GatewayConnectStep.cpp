/*
 * Connects the relay and joins one channel per public key, repeating both together after a
 * failure. The keys are read once, before the first attempt, so an error there is not retried.
 */
#include "monitor/connect/GatewayConnectStep.h"

#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "link/relay/KDGatewayConnection.h"

std::vector<KDGatewayAddress> ConnectAndJoinAccountChannels(KDGatewayConnection& connection, ECCKeyManager& keys,
                                                            const std::function<void(int milliseconds)>& sleep) {
  const std::unique_ptr<KestrelStringArray> publicKeys = keys.GetPublicKeys();
  for (int attempt = 1;; attempt++) {
    try {
      connection.Connect();
      // Local to the attempt, so channels joined before a failure are dropped.
      std::vector<KDGatewayAddress> channels;
      for (int i = 0; i < publicKeys->Count(); i++)
        channels.push_back(connection.JoinChannel((CStr(kAccountChannelPrefix) + publicKeys->Get(i)).c_str()));
      return channels;
    } catch (KDException& e) {
      if (attempt >= kConnectAttempts) KD_RETHROW(e);
      // Six attempts have five pauses between them, 2500 ms in total.
      sleep(kConnectPauseMilliseconds);
    }
  }
}
