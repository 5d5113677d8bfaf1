#include "link/relay/KXRServiceGatewayConnection.h"

#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "link/relay/KDGatewayProof.h"
#include "link/session/IKDSessionHost.h"
#include "net/services/KDWebServices.h"
#include "service/surface/IKDManager.h"

KestrelSetting relayCredentialSetting("relayCredential", "");
KestrelSetting relayProxySetting("relayProxy", "");
KestrelSetting relayGuestLimitSetting("relayGuestLimit", "100");
KestrelSetting relayCallQueueSetting("relayCallQueue", "32");

namespace {

constexpr int kSecretLength = 32;
constexpr unsigned kHostNameBytes = 128;
constexpr unsigned kMachineNameBytes = 255;

// The setting as a positive number; its default's value otherwise.
size_t PositiveSetting(const KestrelSetting& setting) {
  long long value = std::strtoll(setting.Get().c_str(), nullptr, 10);
  if (value <= 0) value = std::strtoll(setting.Default(), nullptr, 10);
  return size_t(value);
}

// The parts of the relay credential; empty when none is set.
struct Credential {
  CStr domain;
  CStr userName;
  CStr password;
  bool IsEmpty() const { return userName.IsEmpty() && password.IsEmpty(); }
};

Credential ReadCredential() {
  Credential out;
  const CStr text = relayCredentialSetting.Get();
  const std::string_view all = text.View();
  const size_t colon = all.find(':');
  std::string_view account = all.substr(0, colon);
  if (colon != std::string_view::npos) out.password = CStr(all.substr(colon + 1));
  if (const size_t slash = account.find('\\'); slash != std::string_view::npos) {
    out.domain = CStr(account.substr(0, slash));
    account = account.substr(slash + 1);
  }
  out.userName = CStr(account);
  return out;
}

CStr HexText(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  CStr out;
  for (size_t i = 0; i < count; i++) {
    const char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    out.Append(pair, 2);
  }
  return out;
}

CStr MachineName(unsigned bytes) {
  char buffer[kMachineNameBytes + 1];
  GetMachineName(buffer, bytes + 1);
  return CStr(buffer);
}

}  // namespace

KXRServiceGatewayConnection::KXRServiceGatewayConnection(IKDSessionHost* host)
    : KDServiceProxy(host),
      sessionHost_(host),
      keys_(std::make_shared<ECCKeyManager>()),
      calls_("KDRelayGuestCall", kCallWorkers, [this](KDRelayCallPool::Call& call) { RunCall(call); }) {
  std::srand(RandomUInt32());  // the host draws its relay retry intervals with rand()
  AddHandler(KDGatewayMessage::kClassXMLRPC, this);
  AddHandler(KDGatewayMessage::kClassServiceInfo, this);
}

KXRServiceGatewayConnection::~KXRServiceGatewayConnection() {
  RemoveHandler(KDGatewayMessage::kClassXMLRPC, this);
  RemoveHandler(KDGatewayMessage::kClassServiceInfo, this);
  Stop();
  calls_.Stop();
}

CStr KXRServiceGatewayConnection::PartyText(const KDGatewayAddress& party) {
  return HexText(party.bytes, sizeof party.bytes);
}

namespace {
bool HexToBytes(const CStr& text, uint8_t* out) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (unsigned i = 0; i + 1 < text.Length(); i += 2) {
    const int high = value(text[i]), low = value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out[i / 2] = uint8_t(high * 16 + low);
  }
  return true;
}
}  // namespace

std::shared_ptr<ECCKeyManager> KXRServiceGatewayConnection::Keys() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return keys_;
}

// ---- connecting

bool KXRServiceGatewayConnection::AttemptToConnect(int& retryIntervalSeconds) {
  if (GetTicket().IsEmpty() && !Login(retryIntervalSeconds)) return false;
  Connect();
  if (!IsConnected()) return false;

  const std::unique_ptr<KestrelStringArray> keys = Keys()->GetPublicKeys();
  for (int failures = 0;;) {
    try {
      for (int i = 0; i < keys->Count(); i++) JoinChannel((CStr(kChannelPrefix) + keys->Get(i)).c_str());
      break;
    } catch (KDException& e) {
      if (++failures > kJoinRetries) KD_RETHROW(e);
      SleepOnClock(kJoinRetryPauseMilliseconds);
    }
  }
  return true;
}

bool KXRServiceGatewayConnection::Login(int& retryIntervalSeconds) {
  const Credential credential = ReadCredential();
  if (credential.IsEmpty()) {
    retryIntervalSeconds = kNoCredentialRetrySeconds;
    return false;
  }
  ConfigProxyServer proxy("proxyServer");
  proxy.SetProxyURL(relayProxySetting.Get().c_str());

  // The login's keys replace the previous login's only when it succeeds.
  auto keys = std::make_shared<ECCKeyManager>();
  KDLoginRequest request;
  request.domain = credential.domain.c_str();
  request.userName = credential.userName.c_str();
  request.password = credential.password.c_str();
  request.requestTime = int64_t(std::time(nullptr));
  request.keyManager = keys.get();
  KDLoginResult result;
  const CStr ticket = KDWebServices::Login(request, &proxy, result);
  if (ticket.IsEmpty()) {
    // An unreachable web service is the host's to retry; a refusal waits longer.
    if (result.exception && result.exception->code != xAccountLoginFailed) {
      KDException failure(*result.exception);
      failure.AddLocation(__FILE__, __LINE__, "");
      throw failure;
    }
    retryIntervalSeconds = kLoginRefusedRetrySeconds;
    KD_THROW(xAccountLoginFailed, "%s", result.errorText);
  }

  KD_ASSERT_TEXT(sessionHost_ != nullptr, "service");
  KD_ASSERT_TEXT(bool(GetManager()), "service->GetManager()");
  char secret[kSecretLength + 1];
  RandomHexString(secret, kSecretLength + 1);
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    sessionSecret_ = secret;
    keys_ = std::move(keys);
  }
  {
    std::lock_guard<std::mutex> lock(guestsLock_);
    guests_.clear();
  }
  SetProxy(proxy.GetProxyURL().c_str());
  SetTicket(ticket.c_str());
  return true;
}

CStr KXRServiceGatewayConnection::GetProxySetting() { return Proxy(); }

// ---- the service's name

CStr KXRServiceGatewayConnection::GetServiceName() {
  CStr name;
  try {
    if (ManagerHold held = GetManager()) {
      if (const std::unique_ptr<GlobalConfig> config = held.manager->GetActiveConfiguration())
        name = config->computerName.value;
    }
  } catch (KDException& e) {
    KD_LOG(3, "No configuration for the service's name: %s", e.errorDetails);
  }
  if (name.IsEmpty()) name = MachineName(kMachineNameBytes);
  std::lock_guard<std::mutex> lock(stateLock_);
  serviceName_ = name;
  nameStale_ = false;
  return name;
}

CStr KXRServiceGatewayConnection::CachedServiceName() {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (!serviceName_.IsEmpty() && !nameStale_) return serviceName_;
  }
  return GetServiceName();
}

void KXRServiceGatewayConnection::OnConfigurationChanged() {
  KDServiceProxy::OnConfigurationChanged();
  // Read on the next request, not here: the event may come from a thread that holds
  // locks the manager's configuration is read under.
  std::lock_guard<std::mutex> lock(stateLock_);
  nameStale_ = true;
}

// ---- guests

bool KXRServiceGatewayConnection::IsGuest(const KDGatewayAddress& party) {
  std::lock_guard<std::mutex> lock(guestsLock_);
  for (const KDGatewayAddress& guest : guests_)
    if (guest == party) return true;
  return false;
}

int KXRServiceGatewayConnection::GuestCount() {
  std::lock_guard<std::mutex> lock(guestsLock_);
  return int(guests_.size());
}

void KXRServiceGatewayConnection::AddGuest(const KDGatewayAddress& party) {
  const size_t limit = PositiveSetting(relayGuestLimitSetting);
  std::lock_guard<std::mutex> lock(guestsLock_);
  for (const KDGatewayAddress& guest : guests_)
    if (guest == party) return;
  while (guests_.size() >= limit) guests_.erase(guests_.begin());
  guests_.push_back(party);
}

void KXRServiceGatewayConnection::Challenge(const KDGatewayAddress& party, unsigned char digest[16]) {
  CStr secret;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    secret = sessionSecret_;
  }
  MD5Hasher hasher;
  hasher.Update(secret.c_str(), secret.Length());
  hasher.Update(party.bytes, sizeof party.bytes);
  hasher.Final(digest);
}

bool KXRServiceGatewayConnection::VerifySignature(const KDGatewayAddress& party, const CStr& contents,
                                                  KXRStruct& answer) {
  KXMLDocument document;
  document.SetRefuseDoctype(true);
  document.SetMemoryLimit(sessionHost_->Dispatcher().MemoryLimit());
  if (!document.Parse(contents.c_str(), false))
    KD_THROW(xXMLParseFailed, "error parsing struct: %s", document.GetErrorString());
  const KXMLElement* root = document.Root();
  if (!root || !(root->name == "struct")) KD_THROW(xXMLParseFailed, "struct element not found");
  KXRStruct request;
  request.ParseMembers(root, 0, &document);
  const CStr signature(request.GetString("signature"));

  // Without its own address the service cannot check that the proof was made for it.
  KDGatewayAddress self;
  if (!SelfAddress(self)) return false;
  unsigned char challenge[16];
  Challenge(party, challenge);
  uint8_t digest[kProofDigestLength];
  GatewayProofDigest(kMonitorProofTag, party, self, challenge, sizeof challenge, digest);
  const std::shared_ptr<ECCKeyManager> keys = Keys();
  if (!keys->VerifyAny(digest, sizeof digest, signature.c_str())) return false;

  if (request.Lookup("nonce")) {
    const CStr nonceText(request.GetString("nonce"));
    uint8_t nonce[16];
    if (nonceText.Length() != 32 || !HexToBytes(nonceText, nonce)) KD_THROW(xXMLParseFailed, "bad nonce");
    GatewayProofDigest(kServiceProofTag, party, self, nonce, sizeof nonce, digest);
    try {
      const CStr proof = keys->Sign(digest, sizeof digest, nullptr);
      if (!proof.IsEmpty()) answer.AddString("serviceSignature", proof);
    } catch (KDException& e) {
      KD_REPORT(2, kReportError, e, "The service could not prove the account key");
    }
  }
  return true;
}

int KXRServiceGatewayConnection::AnswerServiceInfo(const KDGatewayMessage& message, KXRStruct& answer) {
  const CStr hostName = MachineName(kHostNameBytes);
  CStr address;
  if (!ResolveHostName(hostName.c_str(), address))
    address = "";
  else if (address.IsEmpty())
    address = hostName;  // the host name is an address itself
  answer.AddString("name", CachedServiceName());
  answer.AddString("hostname", hostName);
  answer.AddString("ip", address);

  switch (message.operation) {
    case kOperationSignature: {
      const bool verified = VerifySignature(message.party, message.contents, answer);
      if (verified) AddGuest(message.party);
      answer.AddBool("verified", verified);
      return kOperationSignatureReply;
    }
    case kOperationChallenge: {
      unsigned char digest[16];
      Challenge(message.party, digest);
      answer.AddString("signThis", HexText(digest, sizeof digest));
      return kOperationChallengeReply;
    }
    default:
      return KDGatewayMessage::kOperationReply;
  }
}

// ---- messages

void KXRServiceGatewayConnection::HandleMessage(KDGatewayConnection&, KDGatewayMessage& message) {
  if (message.messageClass == KDGatewayMessage::kClassServiceInfo) {
    KXRStruct answer;
    const int operation = AnswerServiceInfo(message, answer);
    CStr contents;
    answer.Serialize(contents);
    Reply(message.party, message.messageClass, operation, message.messageId, contents);
    return;
  }
  if (message.messageClass != KDGatewayMessage::kClassXMLRPC) return;

  CStr refusal;
  try {
    if (!IsGuest(message.party)) KD_THROW(xInvalidXmlRpcClient, "Not in the guest list.");
    KDRelayCallPool::Call call{message.party, message.messageId, message.messageClass, std::move(message.contents)};
    if (!calls_.Post(std::move(call), PositiveSetting(relayCallQueueSetting)))
      KD_THROW(xGatewayTransport, "Service busy: too many relay calls waiting.");
    return;
  } catch (KDException& e) {
    KXRMethodResponse fault;
    fault.SetFaultFromException(e);
    refusal = fault.Text();
  }
  Reply(message.party, message.messageClass, KDGatewayMessage::kOperationReply, message.messageId, refusal);
}

void KXRServiceGatewayConnection::RunCall(KDRelayCallPool::Call& call) {
  KXRCaller caller;
  caller.front = KXRCaller::kRelay;
  caller.party = PartyText(call.party);
  CStr response;
  try {
    response = sessionHost_->Dispatcher().DispatchText(static_cast<KDServiceProxy*>(this), call.contents, &caller);
  } catch (KDException& e) {
    KXRMethodResponse fault;
    fault.SetFaultFromException(e);
    response = fault.Text();
  }
  Reply(call.party, call.messageClass, KDGatewayMessage::kOperationReply, call.messageId, response);
}

void KXRServiceGatewayConnection::Reply(const KDGatewayAddress& party, int messageClass, int operation,
                                        uint32_t messageId, const CStr& contents) {
  if (contents.IsEmpty()) return;
  try {
    KDGatewayMessage reply(party, messageClass, operation, contents);
    reply.messageId = messageId;
    SendMessage(reply);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(3, kReportError, e, "Error sending response to gateway message!");
  }
}
