// Peers of the relay tests: frames built byte by byte, a handler that records what it is
// given, and the relay stand-in with its control paths. Used from the test thread; the
// recording handler also from the connection's receive thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/relay/KDGatewayConnection.h"
#include "link/relay/KDGatewayMessageHandler.h"
#include "tests/support/ServiceStandin.h"

// The header fields of a frame, as a test writes them.
struct FrameFields {
  uint32_t magic = 0xBEEF0000u;
  uint16_t headerLength = 36;
  int64_t totalLength = -1;  // -1: the contents' length
  KDGatewayAddress party;
  uint8_t packet = 0;
  uint8_t messageClass = 2;
  uint16_t operation = 2;
  uint32_t id = 1;
};
// One frame's bytes: the header of the fields and the contents as the fragment.
std::string FrameBytes(const FrameFields& fields, const std::string& contents);
// A message's frames of at most fragment bytes, numbered from firstPacket on.
std::string MessageBytes(FrameFields fields, const std::string& contents, int fragment = 65535);

// A party address whose 16 bytes are all b.
KDGatewayAddress AddressOf(uint8_t b);
std::string Hex(const KDGatewayAddress& address);
KDGatewayAddress FromHex(const std::string& hex);

// Records each message it is given; runs onMessage (when set) after recording.
class RecordingHandler : public KDGatewayMessageHandler {
 public:
  struct Seen {
    KDGatewayAddress party;
    int messageClass;
    int operation;
    uint32_t id;
    uint8_t packet;
    std::string contents;
    uint32_t totalLength;
  };
  void HandleMessage(KDGatewayConnection& connection, KDGatewayMessage& message) override;
  std::vector<Seen> Messages();
  size_t Count();

  std::function<void(KDGatewayConnection&, KDGatewayMessage&)> onMessage;

 private:
  std::mutex lock_;
  std::vector<Seen> seen_;  // guarded by lock_
};

// The relay stand-in over TLS with the shared test CA, accepting the ticket kTicket.
class RelayStandin {
 public:
  static constexpr const char* kTicket = "relay ticket/+";
  static constexpr uint8_t kEchoByte = 0xEE;

  RelayStandin();
  std::string Host() const { return service_.Host(); }
  void Clear() { service_.Clear(); }
  // A JSON object of faults (see the stand-in's description).
  void Faults(const std::string& json) { service_.Control("/control/faults", json); }
  void Script(const std::string& json) { service_.Script(json); }
  // Ends the current polls with a reset: all, or the one of the party with that token.
  void Drop() { service_.Control("/control/drop"); }
  void Drop(const std::string& token);
  // Raw bytes into the stream of the party.
  void Inject(const KDGatewayAddress& party, const std::string& bytes);
  void Notice(const std::string& channel, const std::string& text);

  struct Party {
    std::string token;
    std::string ticket;
    KDGatewayAddress address;
    int polls;
  };
  std::vector<Party> Parties();
  struct Frame {
    std::string token;
    KDGatewayAddress party;
    int packet, messageClass, operation;
    uint32_t id;
    int fragment;
    int64_t total;
  };
  std::vector<Frame> Frames();
  std::string Output() { return service_.Output(); }
  // The requests the stand-in saw (JSON), as the scriptable stand-in lists them.
  std::string RequestsJSON() { return service_.RequestsJSON(); }

 private:
  ServiceStandin service_;
};

// A connection to the stand-in, logged in with its ticket (or another).
std::unique_ptr<KDGatewayConnection> NewRelayConnection(const RelayStandin& relay,
                                                        const char* ticket = RelayStandin::kTicket);

// The account stand-in (its own CA: the shared test CA), whose login of user and
// password answers RelayStandin::kTicket.
std::unique_ptr<ServiceStandin> NewRelayAccountStandin(const char* user, const char* password);
