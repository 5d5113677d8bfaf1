// libFuzzer target of the relay connection's stream parser: each input is a byte stream
// as a relay could send it on the long poll. The first byte picks how the stream is cut
// into pieces; the rest is parsed once in one piece and once in those pieces, each by a
// connection of its own (without a relay). Besides crashes, leaks and undefined
// behaviour, it stops when:
// - the messages handed to the handlers differ between the two parses;
// - a handled message's contents are not its total length, or a compressed one is
//   handed out compressed;
// - a reply is kept although nobody waits for one, or the partial messages exceed their
//   count or byte cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/archive/KestrelZipUtil.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelLog.h"
#include "fuzz/FuzzSupport.h"
#include "link/relay/KDGatewayConnection.h"
#include "link/relay/KDGatewayMessageHandler.h"

namespace {

// Caps small enough for quick inputs, large enough for messages of several frames.
constexpr int64_t kMaxMessage = 1 << 20;
constexpr int64_t kMaxPending = 2 << 20;
constexpr int64_t kMaxInflated = 4 << 20;

struct Seen {
  int messageClass;
  int operation;
  uint32_t id;
  std::string party;
  std::string contents;
  bool operator==(const Seen&) const = default;
};

class Recorder : public KDGatewayMessageHandler {
 public:
  void HandleMessage(KDGatewayConnection&, KDGatewayMessage& m) override {
    fuzzsupport::Check(m.contents.Length() == m.totalLength);
    fuzzsupport::Check(m.messageClass != KDGatewayMessage::kClassCompressed);
    seen.push_back({m.messageClass, m.operation, m.messageId,
                    std::string(reinterpret_cast<const char*>(m.party.bytes), 16), std::string(m.contents.View())});
  }
  std::vector<Seen> seen;
};

std::vector<Seen> Parse(const uint8_t* data, size_t size, uint8_t cut) {
  KDGatewayConnection connection([](const char*) { return CStr(); });
  Recorder recorder;
  for (int c = 0; c < 8; c++) connection.AddHandler(c, &recorder);
  uint32_t state = cut;
  for (size_t at = 0; at < size;) {
    size_t n = size - at;
    if (cut) {
      state = state * 1103515245u + 12345u;
      n = std::min(n, size_t(1 + (state >> 16) % (cut < 128 ? cut : 70000)));
    }
    connection.OnReceiveData(reinterpret_cast<const char*>(data + at), int(n));
    at += n;
    fuzzsupport::Check(connection.ReplyCount() == 0);
    fuzzsupport::Check(connection.PendingCount() <= KDGatewayConnection::kMaxPending);
    fuzzsupport::Check(connection.PendingBytes() <= kMaxPending);
  }
  return recorder.seen;
}

std::string Frame(uint8_t packet, uint8_t cls, uint16_t op, uint32_t id, const std::string& contents,
                  int64_t total = -1, uint8_t partyByte = 7) {
  KDGatewayMessage m;
  m.fragmentLength = uint16_t(contents.size());
  m.totalLength = uint32_t(total < 0 ? int64_t(contents.size()) : total);
  for (uint8_t& b : m.party.bytes) b = partyByte;
  m.packetNumber = packet;
  m.messageClass = cls;
  m.operation = op;
  m.messageId = id;
  uint8_t header[KDGatewayMessage::kHeaderLength];
  m.WriteHeader(header);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + contents;
}

void WriteSeeds(const char* folder) {
  const std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName></methodCall>";
  const std::string packed(DeflateString(CStr(std::string_view(text + std::string(600, ' ')))).View());
  const std::string big(70000, 'b');
  fuzzsupport::WriteSeed(folder, "one", std::string(1, '\0') + Frame(0, 2, 2, 1, text));
  fuzzsupport::WriteSeed(
      folder, "padded",
      std::string(1, '\x05') + "   " + Frame(0, 3, 8, 2, "x") + "  " + Frame(1, 3, 10, 3, "<struct/>"));
  fuzzsupport::WriteSeed(folder, "fragments",
                         std::string(1, '\x90') + Frame(0, 2, 2, 4, big.substr(0, 65535), 70000) +
                             Frame(1, 2, 2, 4, big.substr(65535), 70000));
  fuzzsupport::WriteSeed(folder, "compressed", std::string(1, '\x03') + Frame(0, 5, 2, 5, packed));
  fuzzsupport::WriteSeed(folder, "garbage",
                         std::string(1, '\x01') + "GARB\xBE\xEF" + Frame(3, 1, 2, 0, ">one") + "\xBE\xEF\x00" +
                             Frame(9, 2, 3, 6, "reply"));
  fuzzsupport::WriteSeed(folder, "packets",
                         std::string(1, '\x24') + Frame(7, 3, 2, 1, "a") + Frame(5, 3, 2, 2, "b") +
                             Frame(255, 3, 2, 3, "c") + Frame(2, 3, 2, 4, "d"));
  fuzzsupport::WriteSeed(folder, "interleaved",
                         std::string(1, '\x11') + Frame(0, 2, 2, 8, "abc", 6, 1) + Frame(1, 2, 2, 8, "xyz", 6, 2) +
                             Frame(2, 2, 2, 8, "def", 6, 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  relayMaxMessageBytesSetting.Set(std::to_string(kMaxMessage).c_str());
  relayMaxPendingBytesSetting.Set(std::to_string(kMaxPending).c_str());
  relayMaxInflatedBytesSetting.Set(std::to_string(kMaxInflated).c_str());
  SetDebugLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<Seen> whole = Parse(data + 1, size - 1, 0);
  const std::vector<Seen> pieces = Parse(data + 1, size - 1, data[0]);
  fuzzsupport::Check(whole == pieces);
  return 0;
}
