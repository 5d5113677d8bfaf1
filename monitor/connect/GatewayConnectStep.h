// The relay connector's connect step, run on the connector's thread after a successful
// login: connect the relay connection and join the channel "acct:<key>" of each public
// key the account's key table holds. A failure of either starts again with the connect,
// up to kConnectAttempts attempts kConnectPauseMilliseconds apart.
#pragma once

#include <functional>
#include <vector>

#include "link/transport/KDGatewayAddress.h"

class ECCKeyManager;
class KDGatewayConnection;

constexpr int kConnectAttempts = 6;
constexpr int kConnectPauseMilliseconds = 500;
constexpr char kAccountChannelPrefix[] = "acct:";

// The joined channels' addresses, in key order; the last failure is thrown after the
// last attempt. sleep waits that many milliseconds (tests pass one that returns at once).
std::vector<KDGatewayAddress> ConnectAndJoinAccountChannels(KDGatewayConnection& connection, ECCKeyManager& keys,
                                                            const std::function<void(int milliseconds)>& sleep);
