// The relay service panel's rules: challenges signed and services listed only on a
// verified verdict, malformed announcements and unusable keys, silence, the filtered
// list with its placeholder, one "Channel lost." box at a time, and "Connect".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/crypto/KestrelECDSA.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "link/relay/KDGatewayMessage.h"
#include "link/relay/KDGatewayProof.h"
#include "link/transport/IKDGatewayCaller.h"
#include "link/transport/KXRGatewayTransport.h"
#include "link/transport/KXRTransport.h"
#include "monitor/connect/GatewayServiceFinder.h"

namespace {

// Feeds GatewayServiceFinder with messages and checks what it sends and lists, with no network
// involved. An announcement with a challenge makes the finder answer with a signature and a nonce,
// and a positive verdict lists the service only with a valid signature over that nonce. Receive
// records the answers in sent_, and Verdict reads the nonce back from there, so a proved verdict
// needs an announcement before it. Time is the plain field now_, which tests move forward by hand.
// The remaining tests take the list model, the notice box and the connect function on their own.
constexpr const char* kAccountKey = "3f2e1d0c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kOtherKey = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kChallenge = "00112233445566778899aabbccddeeff";

KDGatewayAddress Address(uint8_t n) {
  KDGatewayAddress a;
  a.bytes[0] = n;
  return a;
}

// Serializes the strings as a struct. Without a value for verified the member is left out; "1"
// adds it as true and any other text as false, in both cases as a boolean and not as a string.
std::string Struct(const std::vector<std::pair<std::string, std::string>>& strings, const char* verified = nullptr) {
  KXRStruct s;
  for (const auto& [name, value] : strings) s.AddString(name.c_str(), value.c_str());
  if (verified) s.AddBool("verified", std::string(verified) == "1");
  CStr text;
  s.Serialize(text);
  return std::string(text.View());
}

struct Sent {
  KDGatewayAddress to;
  int operation;
  std::string contents;
};

class FinderTest : public ::testing::Test {
 protected:
  // Exactly one private key, because the finder refuses to sign with none or with two.
  FinderTest() { keys_->AddPrivateKey(kAccountKey); }

  // Passes on the result of HandleMessage, which the tests expect to be true for the verdict that
  // lists a service and false for an announcement, even one that renames a listed service.
  bool Receive(uint8_t from, int operation, const std::string& contents) {
    KDGatewayMessage message(Address(from), KDGatewayMessage::kClassServiceInfo, operation, CStr(contents.c_str()));
    return finder_.HandleMessage(message, [this](const KDGatewayAddress& to, int op, const CStr& text) {
      sent_.push_back({to, op, std::string(text.View())});
    });
  }
  bool Announce(uint8_t from, const std::string& name, const std::string& challenge = kChallenge) {
    return Receive(from, GatewayServiceFinder::kOperationAnnounce, Struct({{"name", name}, {"signThis", challenge}}));
  }
  // The service's verdict; with a proof key, its proof over the nonce the finder sent it.
  bool Verdict(uint8_t from, const std::string& name, bool verified, const char* proofKey = nullptr,
               const KDGatewayAddress& provedFor = kSelf) {
    std::vector<std::pair<std::string, std::string>> members{
        {"name", name}, {"hostname", "host-" + name}, {"ip", "10.0.0.1"}};
    // Without a proof key the member is missing altogether, which is a different case from a wrong
    // signature.
    if (proofKey) members.emplace_back("serviceSignature", ServiceProof(from, proofKey, provedFor));
    return Receive(from, GatewayServiceFinder::kOperationVerdict, Struct(members, verified ? "1" : "0"));
  }
  // Announced, challenged and proved with the account key.
  bool List(uint8_t from, const std::string& name) {
    Announce(from, name);
    // The announcement's own result does not matter here; the verdict tells whether the service
    // was listed.
    return Verdict(from, name, true, kAccountKey);
  }
  std::string LastSent(uint8_t to, const char* member) const {
    // Goes from the newest message back, and the first one for this party decides: if the member
    // is missing there, older messages are not searched. The value is cut out of the serialized
    // text as it stands, which is enough for hexadecimal strings.
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (!(it->to == Address(to))) continue;
      const std::string open = "<name>" + std::string(member) + "</name><value><string>";
      const size_t start = it->contents.find(open);
      if (start == std::string::npos) return "";
      const size_t from = start + open.size();
      return it->contents.substr(from, it->contents.find("</string>", from) - from);
    }
    return "";
  }
  // Signs as the service would. The finder must have answered an announcement of this service
  // before, since the nonce comes from that answer.
  std::string ServiceProof(uint8_t service, const char* key, const KDGatewayAddress& monitor) const {
    unsigned char nonce[16];
    HexDecode(LastSent(service, "nonce").c_str(), nonce);
    uint8_t digest[kProofDigestLength];
    // The digest covers the monitor's address, the service's address and the nonce, in this order.
    // The tag differs from the one for the monitor's proof, so one side's signature cannot pass
    // for the other's.
    GatewayProofDigest(kServiceProofTag, monitor, Address(service), nonce, sizeof nonce, digest);
    return std::string(ECDSASign(digest, sizeof digest, key).View());
  }

  // Static because Verdict uses it as a default argument, which a non-static member cannot be.
  static inline const KDGatewayAddress kSelf = Address(99);
  // In seconds. The finder's clock reads the field at each call, so a change takes effect at once.
  int64_t now_ = 1000;
  // Members are initialized in the order of their declaration, so the key manager has to stand
  // before the finder that is built with it.
  std::shared_ptr<ECCKeyManager> keys_ = std::make_shared<ECCKeyManager>();
  GatewayServiceFinder finder_{keys_, kSelf, [this] { return now_; }};
  std::vector<Sent> sent_;
};

TEST_F(FinderTest, AnnouncementGetsTheSignedChallengeAndOnlyAVerifiedVerdictLists) {
  EXPECT_FALSE(Announce(1, "alpha-1"));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, Address(1));
  EXPECT_EQ(sent_[0].operation, GatewayServiceFinder::kOperationSignature);
  // The monitor's proof: the account key's signature over the digest of both addresses
  // and the challenge, with a nonce for the service's own proof.
  const std::string signature = LastSent(1, "signature");
  // 32 hexadecimal digits, that is the 16 bytes that ServiceProof decodes.
  EXPECT_EQ(LastSent(1, "nonce").size(), 32u);
  unsigned char bytes[16];
  HexDecode(kChallenge, bytes);
  uint8_t digest[kProofDigestLength];
  GatewayProofDigest(kMonitorProofTag, kSelf, Address(1), bytes, sizeof bytes, digest);
  // Knows only the public key, so a match shows that the signature was made with the account's
  // private key.
  ECCKeyManager verifier;
  verifier.AddPublicKey(keys_->GetPublicKeys()->Get(0).c_str());
  EXPECT_TRUE(verifier.VerifyAny(digest, sizeof digest, signature.c_str()));
  EXPECT_FALSE(verifier.VerifyAny(bytes, sizeof bytes, signature.c_str())) << "never the bare challenge";
  EXPECT_TRUE(finder_.Services().empty());

  // A negative verdict is no error and does not use up the challenge: the positive one after it is
  // proved with the same nonce and still counts.
  EXPECT_FALSE(Verdict(1, "alpha-1", false));
  EXPECT_TRUE(finder_.Services().empty());
  EXPECT_TRUE(Verdict(1, "alpha-1", true, kAccountKey));
  ASSERT_EQ(finder_.Services().size(), 1u);
  EXPECT_EQ(std::string(finder_.Services()[0].hostName.View()), "host-alpha-1");

  // Listed: its next announcement refreshes it, without a new challenge.
  now_ += 20;
  // The name and the time of the last sign of life are taken over, while sent_ stays at one
  // message.
  EXPECT_FALSE(Announce(1, "alpha-2"));
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(std::string(finder_.Services()[0].name.View()), "alpha-2");
  EXPECT_EQ(finder_.Services()[0].lastSeen, now_);
}

TEST_F(FinderTest, AServiceWithoutTheAccountKeyIsNeverListed) {
  struct Case {
    const char* what;
    bool announce;
    const char* proofKey;
    // The monitor address that goes into the proof. The finder here is party 99, so a proof over
    // 98 yields another digest and its signature does not fit.
    KDGatewayAddress provedFor;
  };
  const Case cases[] = {
      {"no service proof", true, nullptr, kSelf},
      {"proof of another key", true, kOtherKey, kSelf},
      {"proof made for another monitor", true, kAccountKey, Address(98)},
      {"verdict without a challenge", false, kAccountKey, kSelf},
  };
  // Each case uses a party of its own, so a challenge left open by one case cannot help the next.
  uint8_t party = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.announce) Announce(party, "alpha");
    if (c.announce) {
      EXPECT_THROW(Verdict(party, "alpha", true, c.proofKey, c.provedFor), KDException);
    } else {
      // Without an announcement there is no nonce to sign, so the verdict is put together by hand
      // with a placeholder as its signature.
      EXPECT_THROW(Receive(party, GatewayServiceFinder::kOperationVerdict,
                           Struct({{"name", "alpha"}, {"serviceSignature", "x"}}, "1")),
                   KDException);
    }
    EXPECT_TRUE(finder_.Services().empty());
    party++;
  }
}

TEST_F(FinderTest, MalformedAnnouncementsAndUnusableKeysListNothing) {
  struct Case {
    const char* what;
    // A usable challenge has 32 hexadecimal digits for 16 bytes. The cases are two digits short,
    // two too long, or of the right length with "g" as the last character.
    std::string challenge;
    std::vector<const char*> privateKeys;
  };
  const Case cases[] = {
      {"challenge of 30 characters", std::string(kChallenge).substr(0, 30), {kAccountKey}},
      {"challenge of 34 characters", std::string(kChallenge) + "00", {kAccountKey}},
      {"challenge not hexadecimal", std::string(31, '0') + "g", {kAccountKey}},
      {"no key", kChallenge, {}},
      {"two keys", kChallenge, {kAccountKey, kOtherKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto keys = std::make_shared<ECCKeyManager>();
    for (const char* k : c.privateKeys) keys->AddPrivateKey(k);
    // A finder for each case, since the number of private keys changes; the fixture's own finder
    // has one key.
    GatewayServiceFinder finder(keys, Address(99), [] { return int64_t(1); });
    int sends = 0;
    KDGatewayMessage message(Address(1), KDGatewayMessage::kClassServiceInfo, GatewayServiceFinder::kOperationAnnounce,
                             CStr(Struct({{"name", "alpha"}, {"signThis", c.challenge}}).c_str()));
    EXPECT_THROW(finder.HandleMessage(message, [&](const KDGatewayAddress&, int, const CStr&) { sends++; }),
                 KDException);
    // The exception has to come before anything is sent, so that no half-finished answer goes out.
    EXPECT_EQ(sends, 0);
    EXPECT_TRUE(finder.Services().empty());
  }
}

TEST_F(FinderTest, ContentsWithoutStructAndOtherOperationsAreIgnored) {
  EXPECT_FALSE(Receive(1, GatewayServiceFinder::kOperationVerdict, "hello"));
  // The struct itself is well formed, so it is the operation alone that makes the finder pass the
  // message over.
  EXPECT_FALSE(Receive(1, 3, Struct({{"name", "x"}}, "1")));
  EXPECT_THROW(Receive(1, GatewayServiceFinder::kOperationVerdict, "<struct><member>"), KDException);
  // Here "verified" goes in with the strings. Its text "1" looks like a yes, but the type is
  // wrong, and that is an error and not a negative verdict.
  EXPECT_THROW(Receive(1, GatewayServiceFinder::kOperationVerdict, Struct({{"name", "x"}, {"verified", "1"}})),
               KDException);  // "verified" of another type
  EXPECT_TRUE(finder_.Services().empty());
  EXPECT_TRUE(sent_.empty());
}

// Alpha is last seen at 1000 and beta at 1020. At 1030 alpha has been silent for exactly 30
// seconds and stays; at 1031 it is over the limit and goes, while beta is at 11.
TEST_F(FinderTest, AServiceSilentForMoreThanThirtySecondsIsDropped) {
  ASSERT_TRUE(List(1, "alpha"));
  now_ += 20;
  ASSERT_TRUE(List(2, "beta"));
  now_ += 10;  // alpha silent 30 s
  EXPECT_FALSE(finder_.RemoveSilent());
  now_ += 1;  // 31 s
  EXPECT_TRUE(finder_.RemoveSilent());
  ASSERT_EQ(finder_.Services().size(), 1u);
  EXPECT_EQ(std::string(finder_.Services()[0].name.View()), "beta");
}

// Addresses run from 1 upwards in the order of the names, so two calls with the same names give
// the same addresses, which SetParties takes as no change.
std::vector<AvailableParty> Parties(const std::vector<std::string>& names) {
  std::vector<AvailableParty> out;
  for (size_t i = 0; i < names.size(); i++) {
    AvailableParty p;
    p.address = Address(uint8_t(i + 1));
    p.name = names[i].c_str();
    p.ip = "10.0.0.1";
    p.hostName = "h";
    out.push_back(p);
  }
  return out;
}

TEST(GatewayServiceListModel, PlaceholderFilterAndConnect) {
  GatewayServiceListModel list;
  EXPECT_TRUE(list.ShowsPlaceholder());
  EXPECT_EQ(list.ItemCount(), 1);
  EXPECT_EQ(list.ItemText(0, 0), "Searching...");
  EXPECT_FALSE(list.ConnectEnabled(0));

  EXPECT_TRUE(list.SetParties(Parties({"alpha-1", "beta"})));
  EXPECT_FALSE(list.SetParties(Parties({"alpha-1", "beta"}))) << "the same addresses: nothing changes";
  EXPECT_EQ(list.ItemCount(), 2);
  // With two rows there is no obvious choice, so none is selected; once the filter leaves a single
  // service, row 0 is.
  EXPECT_EQ(list.AutoSelectedRow(), -1);

  EXPECT_TRUE(list.ApplyFilter("ALPHA"));
  EXPECT_EQ(list.ItemCount(), 1);
  EXPECT_EQ(list.ItemText(0, 0), "alpha-1");
  EXPECT_EQ(list.ItemText(0, 1), "10.0.0.1");
  EXPECT_EQ(list.AutoSelectedRow(), 0);
  EXPECT_TRUE(list.ConnectEnabled(0));

  // Services known but all filtered out: the placeholder never enables "Connect".
  EXPECT_TRUE(list.ApplyFilter("gamma"));
  EXPECT_TRUE(list.ShowsPlaceholder());
  EXPECT_FALSE(list.ConnectEnabled(0));

  // The model has kept both parties while the filter hid them, so they come back without another
  // SetParties.
  EXPECT_TRUE(list.ApplyFilter(""));
  EXPECT_EQ(list.ItemCount(), 2);
  // Row -1 stands for no selection, which must not enable the button although services are listed.
  EXPECT_FALSE(list.ConnectEnabled(-1));
}

// The outer box raises the count to 1 and the nested call returns false without running its
// function. Once the first box is closed the notice is free again, and the next call brings the
// count to 2.
TEST(ChannelLostNotice, OneBoxAtATime) {
  ChannelLostNotice notice;
  int shown = 0;
  EXPECT_TRUE(notice.Show([&] {
    shown++;
    // A tick inside the box's own modal loop shows no second box.
    EXPECT_FALSE(notice.Show([&] { shown++; }));
  }));
  EXPECT_TRUE(notice.Show([&] { shown++; }));
  EXPECT_EQ(shown, 2);
}

// A caller that throws on each call. The test needs it only as something the transport can be
// built on, and a call made by accident would show as an exception.
class NoCalls : public IKDGatewayCaller {
 public:
  CStr CallParty(const KDGatewayAddress&, int, int, const CStr&, int) override {
    KD_THROW(xGatewayTransport, "not connected");
  }
};

TEST(ConnectToService, TheRelayTransportIsInstalledBeforeTheApplicationIsTold) {
  NoCalls connection;
  // The transport is global. Emptied first, it can hold a relay transport later only if
  // ConnectToService has put it there.
  KXRTransport::ResetTransport();
  AvailableParty party = Parties({"alpha"})[0];
  bool told = false;
  ConnectToService(party, &connection, [&](const CStr& name) {
    told = true;
    EXPECT_EQ(std::string(name.View()), "alpha");
    // Checked inside the callback, because a look after the call could not tell which of the two
    // steps came first.
    EXPECT_NE(dynamic_cast<KXRGatewayTransport*>(KXRTransport::GetTransport().get()), nullptr);
  });
  EXPECT_TRUE(told);
  // Takes the transport out again before the local connection it was set up with goes out of
  // scope.
  KXRTransport::ResetTransport();
}

}  // namespace
