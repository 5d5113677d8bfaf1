/*
 * Decides which relay parties become services the user can pick, and holds the rows that show
 * them. A party announces itself with a challenge; the monitor signs it and adds a nonce of its
 * own, and an unlisted party's verdict must carry a signature over that nonce. Later announcements
 * refresh the name and the last-seen time, and RemoveSilent drops parties that stay quiet. The
 * list model works on copies taken through Services() and maps row numbers to parties through a
 * vector of indexes. The lock is held in short blocks, so signing, verifying and sending run
 * without it.
 */
#include "monitor/connect/GatewayServiceFinder.h"

#include <algorithm>
#include <cctype>

#include "foundation/base/KDException.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/relay/KDGatewayMessage.h"
#include "link/relay/KDGatewayProof.h"
#include "link/transport/KXRTransport.h"

namespace {

// In bytes. Longer contents are ignored before parsing, and the parser gets eight times this much
// memory, 512 KiB.
constexpr size_t kContentsLimit = 64 * 1024;

// A cheap test before the XML parser runs: plain text such as "hello" is ignored quietly instead
// of throwing a parse error.
bool ContainsStruct(const CStr& contents) {
  std::string lower(contents.View());
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return lower.find("<struct>") != std::string::npos;
}

// Throws unless the text parses and its root element is a struct. A document type declaration is
// refused and memory is capped, because the text comes from another party on the relay.
void ParseStruct(const CStr& contents, KXRStruct& out) {
  KXMLDocument document;
  document.SetRefuseDoctype(true);
  document.SetMemoryLimit(kContentsLimit * 8);
  if (!document.Parse(contents.c_str(), false))
    KD_THROW(xXMLParseFailed, "error parsing struct: %s", document.GetErrorString());
  const KXMLElement* root = document.Root();
  if (!root || !(root->name == "struct")) KD_THROW(xXMLParseFailed, "struct element not found");
  out.ParseMembers(root, 0, &document);
}

CStr StringMember(const KXRStruct& s, const char* name) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(KXRValue::kString);
  return v->text;
}

// Empty text passes, so the caller has to check the length as well. The cast matters because
// isxdigit is undefined for negative char values.
bool IsHexText(const CStr& text) {
  for (char c : text.View())
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

GatewayServiceFinder::GatewayServiceFinder(std::shared_ptr<ECCKeyManager> keys, const KDGatewayAddress& self,
                                           std::function<int64_t()> now)
    : keys_(std::move(keys)), self_(self), now_(std::move(now)) {}

bool GatewayServiceFinder::HandleMessage(const KDGatewayMessage& message, const Sender& send) {
  if (message.messageClass != KDGatewayMessage::kClassServiceInfo)
    KD_THROW(xAssertFailed, "gatewayMessage->protocol == KDGatewayProtocolMatchmaker");
  if (message.contents.Length() > kContentsLimit || !ContainsStruct(message.contents)) return false;
  KXRStruct contents;
  ParseStruct(message.contents, contents);

  if (message.operation == kOperationAnnounce) {
    const CStr name = StringMember(contents, "name");
    {
      std::lock_guard<std::mutex> guard(lock_);
      // An announcement from a listed address works as a sign of life: it moves lastSeen forward,
      // which keeps RemoveSilent from dropping the service.
      for (AvailableParty& p : services_)
        if (p.address == message.party) {
          p.name = name;
          p.lastSeen = now_();
          return false;  // a listed service is not challenged again
        }
    }
    const CStr signThis = StringMember(contents, "signThis");
    // Must come before HexDecode: 32 digits give exactly the 16 bytes that challenge can hold.
    if (signThis.Length() != 32 || !IsHexText(signThis)) KD_THROW(xAssertFailed, "signThis.Len() == 32");
    unsigned char challenge[16];
    HexDecode(signThis.c_str(), challenge);
    uint8_t digest[kProofDigestLength];
    // The tag differs from the one used for the service's proof below, while the two addresses are
    // passed in the same order in both places.
    GatewayProofDigest(kMonitorProofTag, self_, message.party, challenge, sizeof challenge, digest);
    const CStr signature = keys_->Sign(digest, sizeof digest, nullptr);
    if (signature.IsEmpty()) KD_THROW(xSignError, "The challenge could not be signed.");
    // 32 hexadecimal digits and the terminating zero; decoded, they fill the 16 bytes of nonce.
    char nonceText[33];
    RandomHexString(nonceText, sizeof nonceText);
    std::array<uint8_t, 16> nonce{};
    HexDecode(nonceText, nonce.data());
    {
      std::lock_guard<std::mutex> guard(lock_);
      bool replaced = false;
      // Keeps one nonce per party. If a party announces itself twice before its verdict, the
      // second nonce replaces the first, and a proof made over the first no longer verifies.
      for (auto& [party, held] : nonces_)
        if (party == message.party) {
          held = nonce;
          replaced = true;
        }
      if (!replaced) nonces_.emplace_back(message.party, nonce);
    }
    KXRStruct answer;
    answer.AddString("signature", signature);
    answer.AddString("nonce", nonceText);
    CStr text;
    answer.Serialize(text);
    send(message.party, kOperationSignature, text);
    return false;
  }

  if (message.operation == kOperationVerdict) {
    const KXRValue* verified = contents.GetValue("verified");
    verified->CheckType(KXRValue::kBoolean);
    if (!verified->boolValue) return false;  // "Service rejected challenge response."
    const CStr name = StringMember(contents, "name");
    std::array<uint8_t, 16> nonce{};
    bool challenged = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& [party, held] : nonces_)
        if (party == message.party) {
          nonce = held;
          challenged = true;
        }
    }
    bool known = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const AvailableParty& p : services_) known = known || p.address == message.party;
    }
    if (!known) {
      // Without this test the digest below would be built over the zero-filled nonce that this
      // method started with, not over a value sent to the party.
      if (!challenged) KD_THROW(xSignError, "A verdict from a party that was not challenged.");
      const CStr proof = StringMember(contents, "serviceSignature");
      uint8_t digest[kProofDigestLength];
      GatewayProofDigest(kServiceProofTag, self_, message.party, nonce.data(), nonce.size(), digest);
      if (!keys_->VerifyAny(digest, sizeof digest, proof.c_str()))
        KD_THROW(xSignError, "The service did not prove the account key.");
    }
    AvailableParty party;
    party.address = message.party;
    party.name = name;
    party.lastSeen = now_();
    // The two texts are optional and do not stop the service from being listed. If either is
    // missing or of the wrong type, both become "Unknown", even when the host name was read
    // already.
    try {
      party.hostName = StringMember(contents, "hostname");
      party.ip = StringMember(contents, "ip");
    } catch (const KDException&) {
      party.hostName = "Unknown";
      party.ip = "Unknown";
    }
    std::lock_guard<std::mutex> guard(lock_);
    // The lock was released after the first look at services_, so the list is searched again
    // before adding; this keeps one entry per address.
    for (AvailableParty& p : services_)
      if (p.address == message.party) {
        p.name = name;
        p.lastSeen = party.lastSeen;
        return false;
      }
    services_.push_back(std::move(party));
    return true;
  }
  return false;
}

// The limit itself still counts as alive: a service last seen at second 100 stays at 130 and goes
// at 131.
bool GatewayServiceFinder::RemoveSilent() {
  const int64_t now = now_();
  std::lock_guard<std::mutex> guard(lock_);
  const size_t before = services_.size();
  services_.erase(std::remove_if(services_.begin(), services_.end(),
                                 [now](const AvailableParty& p) { return now - p.lastSeen > kSilenceSeconds; }),
                  services_.end());
  return services_.size() != before;
}

// Returns a copy made under the lock, so the caller can walk it while the receive thread goes on
// adding services.
std::vector<AvailableParty> GatewayServiceFinder::Services() const {
  std::lock_guard<std::mutex> guard(lock_);
  return services_;
}

// Compares addresses regardless of their order: with equal sizes, finding every new address among
// the held ones is enough, as the finder lists an address once.
bool GatewayServiceListModel::SetParties(const std::vector<AvailableParty>& parties) {
  bool same = parties.size() == parties_.size();
  for (size_t i = 0; same && i < parties.size(); i++) {
    same = std::any_of(parties_.begin(), parties_.end(),
                       [&](const AvailableParty& held) { return held.address == parties[i].address; });
  }
  if (same) return false;
  parties_ = parties;
  const std::vector<int> before = visible_;
  visible_.clear();
  // The old indexes refer to the vector just replaced, so the rows are worked out again with the
  // filter the user last typed.
  ApplyFilter(filter_);
  return visible_ != before;
}

bool GatewayServiceListModel::ApplyFilter(const std::string& filter) {
  // SetParties passes filter_ itself, which makes this a self-assignment; std::string allows that.
  filter_ = filter;
  const std::string needle = Lower(filter);
  std::vector<int> visible;
  for (size_t i = 0; i < parties_.size(); i++)
    if (needle.empty() || Lower(parties_[i].name.View()).find(needle) != std::string::npos) visible.push_back(int(i));
  if (visible == visible_) return false;
  visible_ = std::move(visible);
  return true;
}

std::string GatewayServiceListModel::ItemText(int row, int column) const {
  const AvailableParty* p = Party(row);
  if (!p) return kPlaceholder;
  switch (column) {
    case 0:
      return std::string(p->name.View());
    case 1:
      return std::string(p->ip.View());
    default:
      return std::string(p->hostName.View());
  }
}

// Goes from the row to an index and from there to the party: with visible_ {2, 5}, row 1 is
// parties_[5]. The pointer holds until SetParties takes a new list.
const AvailableParty* GatewayServiceListModel::Party(int row) const {
  if (row < 0 || row >= int(visible_.size())) return nullptr;
  return &parties_[size_t(visible_[size_t(row)])];
}

// A modal box runs its own event loop, so timer ticks can call this again while show() has not
// returned; open_ turns them away. It is also cleared when show() throws, or no later box could
// open.
bool ChannelLostNotice::Show(const std::function<void()>& show) {
  if (open_) return false;
  open_ = true;
  try {
    show();
  } catch (...) {
    open_ = false;
    throw;
  }
  open_ = false;
  return true;
}

void ConnectToService(const AvailableParty& party, IKDGatewayCaller* connection,
                      const std::function<void(const CStr& name)>& tellApplication) {
  KXRTransport::UseGatewayTransport(connection, party.address);
  tellApplication(party.name);
}

// Example: client width 526, border 1 and scroll bar 17 leave 526 - 2 - 6 - 17 = 501, which gives
// 300, 100 and 100. The pixel lost to rounding stays unused, so the columns never exceed the
// usable width.
std::array<int, 3> ServiceListColumnWidths(int clientWidth, int borderWidth, int scrollBarWidth) {
  const int usable = std::max(0, clientWidth - 2 * std::max(0, borderWidth) - 6 - std::max(0, scrollBarWidth));
  return {usable * 60 / 100, usable * 20 / 100, usable * 20 / 100};
}
