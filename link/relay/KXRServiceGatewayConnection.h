// KXRServiceGatewayConnection: the service's end of the relay. It logs in at the account
// web service with the relay credential for a relay ticket and the account's keys,
// connects, and joins one channel per key ("acct:" and the key) where the account's
// monitors find it. A monitor asks for the service's name and a challenge (class 3),
// proves with a signature that it holds an account key and becomes a guest; a guest's
// XML-RPC calls (class 2) are dispatched like those of the local endpoint, on a few
// workers of their own, with a caller record of the relay front naming the guest's party.
// It is also a session proxy (KDServiceProxy) with its own event queue, which the
// guests' "GetEvents" empties. Formats and rules: docs/relay-service.md.
//
// Threads: the host's loop calls AttemptToConnect and Login; messages are handled on the
// receive thread, guest calls run on the call pool's workers; the configuration event
// comes from any thread. The host constructs, stops and destroys it on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"
#include "link/relay/KDGatewayConnection.h"
#include "link/relay/KDGatewayMessageHandler.h"
#include "link/relay/KDRelayCallPool.h"
#include "link/session/KDServiceProxy.h"

class ECCKeyManager;
class IKDSessionHost;
class KXRStruct;

// The account login of the relay: "user:password" or "domain\user:password" (the
// password runs to the end); "" for none. A secret: it is never logged.
extern KestrelSetting relayCredentialSetting;
// The proxy of the relay's login and connection, a proxy text as the settings write it
// ("http://host:port", "socks5://user:password@host"); "" for none.
extern KestrelSetting relayProxySetting;
// Verified monitors kept at once (a number); a new one takes the place of the oldest.
extern KestrelSetting relayGuestLimitSetting;
// Guest calls that may wait for a worker (a number); a call beyond them is answered busy.
extern KestrelSetting relayCallQueueSetting;

class KXRServiceGatewayConnection : public KDGatewayConnection, public KDServiceProxy, public KDGatewayMessageHandler {
 public:
  // Class 3 (service information) operations: the challenge and the signature test with
  // their replies.
  static constexpr int kOperationChallenge = 8;
  static constexpr int kOperationChallengeReply = 9;
  static constexpr int kOperationSignature = 10;
  static constexpr int kOperationSignatureReply = 11;

  static constexpr int kNoCredentialRetrySeconds = 10;
  static constexpr int kLoginRefusedRetrySeconds = 300;
  // A failed join is tried again after a pause, starting over with the first key.
  static constexpr int kJoinRetries = 5;
  static constexpr int kJoinRetryPauseMilliseconds = 500;
  static constexpr int kCallWorkers = 4;
  static constexpr const char* kChannelPrefix = "acct:";

  explicit KXRServiceGatewayConnection(IKDSessionHost* host);
  ~KXRServiceGatewayConnection() override;

  // Logs in when no ticket is held, connects and joins the channel of each account key.
  // False when there is no credential (retryIntervalSeconds 10) or the connection did
  // not come up; a refused login throws "xAccountLoginFailed" (retryIntervalSeconds 300);
  // other failures throw with the interval untouched.
  bool AttemptToConnect(int& retryIntervalSeconds);
  // The login of AttemptToConnect. On success the account's keys, a new session secret,
  // the relay proxy and the ticket are in place and the guest list is empty.
  bool Login(int& retryIntervalSeconds);

  // The name shown to monitors, read again: the configuration's computer name, else the
  // machine's name.
  CStr GetServiceName();
  bool IsGuest(const KDGatewayAddress& party);
  int GuestCount();
  // The proxy text set on the connection by the last login ("" before one).
  CStr GetProxySetting();
  // Guest calls waiting for a worker (inspection).
  size_t WaitingCalls() const { return calls_.Waiting(); }

  // KDGatewayMessageHandler: classes 2 and 3, on the receive thread.
  void HandleMessage(KDGatewayConnection& connection, KDGatewayMessage& message) override;
  // Queues the event for the guests; the name is read again when next asked for.
  void OnConfigurationChanged() override;

  // The text of a party address in caller records: 32 lowercase hex characters.
  static CStr PartyText(const KDGatewayAddress& party);

 private:
  // The class 3 answer: name, host name and address, and for a challenge or a
  // signature test their members; answers the reply's operation.
  int AnswerServiceInfo(const KDGatewayMessage& message, KXRStruct& answer);
  // MD5 over the session secret and the party's address.
  void Challenge(const KDGatewayAddress& party, unsigned char digest[16]);
  // The monitor's proof over the party's challenge (KDGatewayProof.h); when it verifies
  // and the test carries a nonce, the service's own proof goes into the answer as
  // "serviceSignature".
  bool VerifySignature(const KDGatewayAddress& party, const CStr& contents, KXRStruct& answer);
  void AddGuest(const KDGatewayAddress& party);
  // A guest call, on a worker: dispatched, its response or fault sent back.
  void RunCall(KDRelayCallPool::Call& call);
  // Sends contents as the reply to a request; a failure is logged.
  void Reply(const KDGatewayAddress& party, int messageClass, int operation, uint32_t messageId, const CStr& contents);
  CStr CachedServiceName();
  std::shared_ptr<ECCKeyManager> Keys();

  IKDSessionHost* const sessionHost_;
  std::mutex stateLock_;
  CStr serviceName_;                     // guarded by stateLock_; empty until first needed
  bool nameStale_ = false;               // guarded by stateLock_
  CStr sessionSecret_;                   // guarded by stateLock_
  std::shared_ptr<ECCKeyManager> keys_;  // guarded by stateLock_; the last login's
  std::mutex guestsLock_;
  std::vector<KDGatewayAddress> guests_;  // guarded by guestsLock_; oldest first
  KDRelayCallPool calls_;
};
