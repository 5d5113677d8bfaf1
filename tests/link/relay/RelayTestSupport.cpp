/*
 * Builds relay frames by hand, records what a connection delivers and steers a relay script
 * through control requests. FrameBytes makes one frame and MessageBytes calls it for each
 * fragment; the bytes go either straight into a connection or through Inject to one party of the
 * script. RecordingHandler copies messages under a lock, so a test can read them while the receive
 * thread adds more. Parties and Frames read the script's JSON answers through Objects and Field,
 * which can handle just flat lists of flat objects.
 */
#include "tests/link/relay/RelayTestSupport.h"

#include "tests/net/support/NetTestSupport.h"

std::string FrameBytes(const FrameFields& f, const std::string& contents) {
  KDGatewayMessage m;
  m.magic = f.magic;
  m.headerLength = f.headerLength;
  // Contents may be at most 65535 bytes here, since the length is cut to 16 bits.
  m.fragmentLength = uint16_t(contents.size());
  // A negative total stands for the contents' own size; any other value is written as given, so a
  // test can claim 0xFFFFFFFF for a single byte.
  m.totalLength = uint32_t(f.totalLength < 0 ? int64_t(contents.size()) : f.totalLength);
  m.party = f.party;
  m.packetNumber = f.packet;
  m.messageClass = f.messageClass;
  m.operation = f.operation;
  m.messageId = f.id;
  uint8_t header[KDGatewayMessage::kHeaderLength];
  m.WriteHeader(header);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + contents;
}

std::string MessageBytes(FrameFields fields, const std::string& contents, int fragment) {
  // The total is fixed before the split, or each fragment would claim to be a whole message.
  if (fields.totalLength < 0) fields.totalLength = int64_t(contents.size());
  std::string out;
  size_t at = 0;
  // Empty contents still give one frame. fragment must be above 0, or at would not advance.
  do {
    const size_t n = std::min(contents.size() - at, size_t(fragment));
    out += FrameBytes(fields, contents.substr(at, n));
    fields.packet++;
    at += n;
  } while (at < contents.size());
  return out;
}

KDGatewayAddress AddressOf(uint8_t b) {
  KDGatewayAddress a;
  for (uint8_t& x : a.bytes) x = b;
  return a;
}

std::string Hex(const KDGatewayAddress& address) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : address.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

KDGatewayAddress FromHex(const std::string& hex) {
  KDGatewayAddress a;
  // An odd last digit is left out: "abc" sets just the first byte, 0xab.
  for (int i = 0; i < 16 && size_t(2 * i + 1) < hex.size(); i++)
    a.bytes[i] = uint8_t(std::stoi(hex.substr(size_t(2 * i), 2), nullptr, 16));
  return a;
}

void RecordingHandler::HandleMessage(KDGatewayConnection& connection, KDGatewayMessage& message) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    seen_.push_back({message.party, message.messageClass, message.operation, message.messageId, message.packetNumber,
                     std::string(message.contents.View()), message.totalLength});
  }
  // The lock is released by now, so onMessage can itself use Messages or Count, and finds this
  // message already recorded.
  if (onMessage) onMessage(connection, message);
}

std::vector<RecordingHandler::Seen> RecordingHandler::Messages() {
  std::lock_guard<std::mutex> lock(lock_);
  return seen_;
}

size_t RecordingHandler::Count() {
  std::lock_guard<std::mutex> lock(lock_);
  return seen_.size();
}

RelayStandin::RelayStandin() : service_("relay_standin.py", SharedTestCA(), {"--ticket", kTicket}) {}

void RelayStandin::Inject(const KDGatewayAddress& party, const std::string& bytes) {
  service_.Control("/control/inject?address=" + Hex(party), bytes);
}

void RelayStandin::Drop(const std::string& token) { service_.Control("/control/drop?token=" + QueryEscape(token)); }

void RelayStandin::Notice(const std::string& channel, const std::string& text) {
  service_.Control("/control/notice?channel=" + QueryEscape(channel) + "&text=" + QueryEscape(text));
}

namespace {

// The objects of a flat JSON list of flat objects, as texts.
std::vector<std::string> Objects(const std::string& json) {
  std::vector<std::string> out;
  // Each text stops before its closing brace, so [{"a": 1}] gives {"a": 1 and Field has to cope
  // with the open end.
  for (size_t at = json.find('{'); at != std::string::npos; at = json.find('{', at + 1))
    out.push_back(json.substr(at, json.find('}', at) - at));
  return out;
}

// The value of a member of such an object, without its quotes.
std::string Field(const std::string& object, const std::string& name) {
  // Exactly one space must follow the colon, as Python's json.dumps writes it by default.
  const std::string key = "\"" + name + "\": ";
  size_t at = object.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (object[at] == '"') return object.substr(at + 1, object.find('"', at + 1) - at - 1);
  // For the last member no comma or brace is found, and substr then takes everything to the end.
  return object.substr(at, object.find_first_of(",}", at) - at);
}

}  // namespace

std::vector<RelayStandin::Party> RelayStandin::Parties() {
  std::vector<Party> out;
  for (const std::string& o : Objects(service_.Control("/control/parties")))
    out.push_back({Field(o, "token"), Field(o, "ticket"), FromHex(Field(o, "address")), std::stoi(Field(o, "polls"))});
  return out;
}

std::vector<RelayStandin::Frame> RelayStandin::Frames() {
  std::vector<Frame> out;
  for (const std::string& o : Objects(service_.Control("/control/frames")))
    out.push_back({Field(o, "token"), FromHex(Field(o, "party")), std::stoi(Field(o, "packet")),
                   std::stoi(Field(o, "class")), std::stoi(Field(o, "operation")), uint32_t(std::stoul(Field(o, "id"))),
                   std::stoi(Field(o, "fragment")), std::stoll(Field(o, "total"))});
  return out;
}

std::unique_ptr<KDGatewayConnection> NewRelayConnection(const RelayStandin& relay, const char* ticket) {
  const std::string host = relay.Host();
  // The lambda holds its own copy of host, so the connection can ask for it without reaching back
  // into relay.
  auto connection = std::make_unique<KDGatewayConnection>([host](const char*) { return CStr(host.c_str()); });
  connection->SetTicket(ticket);
  return connection;
}

std::unique_ptr<ServiceStandin> NewRelayAccountStandin(const char* user, const char* password) {
  return std::make_unique<ServiceStandin>(
      "account_standin.py", SharedTestCA(),
      std::vector<std::string>{"--user", user, "--password", password, "--ticket", RelayStandin::kTicket,
                               "--publishing-key", "unused"});
}
