// The relay connection's side of the wire without a relay: messages and their frames,
// and the parser fed the received stream directly, as the receive thread feeds it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "foundation/archive/KestrelZipUtil.h"
#include "foundation/base/KestrelSetting.h"
#include "link/relay/KDGatewayConnection.h"
#include "link/relay/KDGatewayMessagePool.h"
#include "tests/link/relay/RelayTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }
CStr Bytes(const std::string& s) { return CStr(std::string_view(s)); }

// The step of 7 runs through the whole alphabet, and i / 251 shifts the run so the text does not
// simply repeat. Long fragments then start differently: offsets 0, 65535 and 131070 give 'a', 'c'
// and 'e', so a lost, doubled or swapped fragment changes the text.
std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = char('a' + (i * 7 + i / 251) % 26);
  return out;
}

class GatewayFrames : public NetTest {
 protected:
  // Class 5 needs no handler: a compressed message is inflated and handed on as class 2. One
  // connection serves the whole test, so packet numbers have to keep rising from one Feed to the
  // next, unless the last was 255.
  GatewayFrames() : connection_([](const char*) { return CStr(); }) {
    for (int c : {1, 2, 3}) connection_.AddHandler(c, &handler_);
  }
  void Feed(const std::string& bytes) { connection_.OnReceiveData(bytes.data(), int(bytes.size())); }
  // Feeds the bytes in pieces of size bytes.
  void FeedInPieces(const std::string& bytes, size_t size) {
    for (size_t at = 0; at < bytes.size(); at += size) Feed(bytes.substr(at, size));
  }

  KDGatewayConnection connection_;
  RecordingHandler handler_;
};

TEST(GatewayMessage, HeaderIsBigEndianAtItsOffsets) {
  KDGatewayMessage m(AddressOf(0x11), 3, 9, "abc");
  m.fragmentLength = 3;
  m.packetNumber = 0xA5;
  m.messageId = 0x01020304;
  uint8_t header[36];
  m.WriteHeader(header);
  // The field sizes give the offsets: magic 4, header length 2, fragment length 2, total length 4,
  // party 16, packet number 1, class 1, operation 2 and id 4, together 36. The total of 3 was set
  // by the constructor from "abc".
  const uint8_t expected[36] = {0xBE, 0xEF, 0x00, 0x00, 0x00, 36,   0x00, 0x03, 0x00, 0x00, 0x00, 0x03,
                                0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                0x11, 0x11, 0x11, 0x11, 0xA5, 0x03, 0x00, 0x09, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 36), std::string(reinterpret_cast<const char*>(expected), 36));
  KDGatewayMessage back;
  back.ReadHeader(header);
  EXPECT_EQ(back.magic, 0xBEEF0000u);
  EXPECT_EQ(back.totalLength, 3u);
  EXPECT_TRUE(back.party == AddressOf(0x11));
  EXPECT_EQ(back.packetNumber, 0xA5);
  EXPECT_EQ(back.messageClass, 3);
  EXPECT_EQ(back.operation, 9);
  EXPECT_EQ(back.messageId, 0x01020304u);
}

TEST(GatewayMessage, XMLRPCTextPast512BytesIsCompressed) {
  struct Case {
    int messageClass;
    size_t length;
    int sentClass;
  } cases[] = {{2, 512, 2}, {2, 513, 5}, {3, 513, 3}, {1, 70000, 1}, {2, 0, 2}};
  for (const Case& c : cases) {
    const std::string text = Pattern(c.length);
    KDGatewayMessage m(AddressOf(1), c.messageClass, 2, Bytes(text));
    EXPECT_EQ(m.messageClass, c.sentClass) << c.length;
    // totalLength counts what goes on the wire, so for class 5 it is the deflated size, not the
    // text's.
    EXPECT_EQ(m.totalLength, m.contents.Length());
    if (c.sentClass == 5) {
      EXPECT_EQ(Str(InflateString(m.contents)), text);
    } else {
      EXPECT_EQ(Str(m.contents), text);
    }
  }
}

TEST(GatewayMessagePool, GrowsByAQuarterOfWhatItMadeAndReusesRecords) {
  KDGatewayMessagePool pool(10);
  std::vector<KDGatewayMessage*> taken;
  for (int i = 0; i < 10; i++) taken.push_back(pool.Take());
  EXPECT_EQ(pool.Created(), 10);
  // The eleventh Take finds the pool empty and makes it grow: a quarter of 10 is 2.5, rounded down
  // to 2.
  taken.push_back(pool.Take());
  EXPECT_EQ(pool.Created(), 12);  // 10 + 25 % of 10
  taken.back()->contents = "held";
  for (KDGatewayMessage* m : taken) pool.Return(m);
  EXPECT_EQ(pool.Free(), 12);
  KDGatewayMessage* again = pool.Take();
  // Whichever record comes out has to be blank, or the text of an earlier message would turn up in
  // the next one.
  EXPECT_TRUE(again->contents.IsEmpty());
  EXPECT_EQ(pool.Created(), 12);
  pool.Return(again);
  KDGatewayMessagePool tiny(1);
  KDGatewayMessage* a = tiny.Take();
  KDGatewayMessage* b = tiny.Take();
  EXPECT_EQ(tiny.Created(), 2);  // at least one more
  tiny.Return(a);
  tiny.Return(b);
}

TEST_F(GatewayFrames, AMessageSplitAtAnyByteArrivesWhole) {
  // Two messages, the first in four frames (65535 x 3 + 3395), with spaces between frames.
  const std::string big = Pattern(200000);
  FrameFields f;
  f.party = AddressOf(7);
  f.id = 42;
  std::string stream = MessageBytes(f, big);
  // MessageBytes raises the packet number for each frame in its own copy of f, so the second
  // message needs a number past the four frames of the first, or it would be rejected as too low.
  FrameFields g = f;
  g.packet = 4;
  g.id = 43;
  g.messageClass = 3;
  stream += "   " + FrameBytes(g, "second");

  // Pieces of 35, 36 and 37 bytes fall around the 36-byte header, and 65571 is exactly one full
  // frame, 36 + 65535.
  for (size_t piece : {size_t(1), size_t(35), size_t(36), size_t(37), size_t(4096), size_t(65571), stream.size()}) {
    SCOPED_TRACE(piece);
    // Each run needs a new connection: a used one would expect a packet number above those already
    // seen and refuse the same stream.
    KDGatewayConnection connection([](const char*) { return CStr(); });
    RecordingHandler handler;
    connection.AddHandler(2, &handler);
    connection.AddHandler(3, &handler);
    for (size_t at = 0; at < stream.size(); at += piece) {
      const std::string part = stream.substr(at, piece);
      connection.OnReceiveData(part.data(), int(part.size()));
    }
    const auto seen = handler.Messages();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].contents, big);
    EXPECT_EQ(seen[0].id, 42u);
    EXPECT_TRUE(seen[0].party == AddressOf(7));
    EXPECT_EQ(seen[1].contents, "second");
    EXPECT_EQ(seen[1].messageClass, 3);
    EXPECT_EQ(connection.PendingCount(), 0);
  }
  // Every split point of a small stream.
  const std::string small = FrameBytes(f, "hello") + "  " + FrameBytes(g, "world");
  // Both ends are included, so there one of the two calls gets length 0. The stream is 36 + 5 + 2
  // + 36 + 5 = 84 bytes, which makes 85 cuts.
  for (size_t cut = 0; cut <= small.size(); cut++) {
    KDGatewayConnection connection([](const char*) { return CStr(); });
    RecordingHandler handler;
    connection.AddHandler(2, &handler);
    connection.AddHandler(3, &handler);
    connection.OnReceiveData(small.data(), int(cut));
    connection.OnReceiveData(small.data() + cut, int(small.size() - cut));
    const auto seen = handler.Messages();
    ASSERT_EQ(seen.size(), 2u) << cut;
    EXPECT_EQ(seen[0].contents, "hello");
    EXPECT_EQ(seen[1].contents, "world");
  }
}

TEST_F(GatewayFrames, GarbageBeforeAFrameIsSkipped) {
  FrameFields f;
  struct Case {
    std::string name;
    std::string before;
    size_t piece;
  } cases[] = {
      {"one byte", "x", 0},
      {"two bytes", "xy", 0},
      {"half a magic", "\xBE\xEF", 0},
      {"a long run", std::string(1000, 'g'), 0},
      {"nul bytes", std::string(7, '\0'), 0},
      {"byte by byte", "garbage", 1},
      {"spaces then garbage", "   zz", 0},
  };
  uint8_t packet = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share connection_, so each frame takes the next packet number; a repeated one
    // would be rejected for its number, whatever the garbage did.
    f.packet = packet++;
    f.id = packet;
    const size_t before = handler_.Count();
    // With half a magic in front the bytes read BE EF BE EF 00 00, so the search has to try again
    // at the second BE and not skip past it.
    const std::string bytes = c.before + FrameBytes(f, c.name);
    if (c.piece)
      FeedInPieces(bytes, c.piece);
    else
      Feed(bytes);
    const auto seen = handler_.Messages();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().contents, c.name);
  }
}

TEST_F(GatewayFrames, AHeaderThatCannotBeAFramesIsDroppedAndTheStreamResyncs) {
  struct Case {
    std::string name;
    FrameFields fields;
    std::string contents;
  } cases[] = {
      {"header length 40",
       [] {
         FrameFields f;
         f.headerLength = 40;
         return f;
       }(),
       "x"},
      {"fragment beyond the total",
       [] {
         FrameFields f;
         f.totalLength = 1;
         return f;
       }(),
       "xyz"},
      {"a total of 4 GiB",
       [] {
         FrameFields f;
         f.totalLength = 0xFFFFFFFFu;
         return f;
       }(),
       "x"},
      {"a total past the cap",
       [] {
         FrameFields f;
         f.totalLength = (int64_t(64) << 20) + 1;
         return f;
       }(),
       "x"},
  };
  uint8_t packet = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad frame takes one number and the good one the next, 0 and 1, then 2 and 3, so the good
    // frame is acceptable whether or not the dropped one counted.
    c.fields.packet = packet++;
    FrameFields good;
    good.packet = packet++;
    const size_t before = handler_.Count();
    Feed(FrameBytes(c.fields, c.contents) + FrameBytes(good, "after"));
    const auto seen = handler_.Messages();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().contents, "after");
    EXPECT_EQ(connection_.PendingCount(), 0);
    EXPECT_EQ(connection_.PendingBytes(), 0);
  }
}

TEST_F(GatewayFrames, PacketNumbersBelowTheExpectedAreRejected) {
  struct Case {
    std::string name;
    std::vector<int> packets;
    std::vector<int> taken;
  } cases[] = {
      {"the first is any", {200}, {200}},
      {"consecutive", {0, 1, 2}, {0, 1, 2}},
      {"5 after 7", {7, 5, 8}, {7, 8}},
      {"the same twice", {3, 3}, {3}},
      {"gaps are accepted", {0, 9}, {0, 9}},
      {"after 255 any", {255, 3}, {255, 3}},
      {"after 254, 0 is below 255", {254, 0, 255}, {254, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KDGatewayConnection connection([](const char*) { return CStr(); });
    RecordingHandler handler;
    connection.AddHandler(2, &handler);
    FrameFields f;
    // Once a frame is taken, the next number expected is its own plus one. With 7, 5, 8 the 5 is
    // below 8 and is dropped without moving the expectation, so 8 still passes. After 255 the
    // expectation wraps to 0, and nothing is below that.
    for (int p : c.packets) {
      f.packet = uint8_t(p);
      // A new id makes every frame a message of its own, so the packet number alone decides
      // whether it arrives.
      f.id++;
      const std::string bytes = FrameBytes(f, "p");
      connection.OnReceiveData(bytes.data(), int(bytes.size()));
    }
    std::vector<int> taken;
    for (const auto& m : handler.Messages()) taken.push_back(m.packet);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST_F(GatewayFrames, ACompressedMessageArrivesAsXMLRPCText) {
  const std::string text = "<?xml version=\"1.0\"?>" + Pattern(600);
  KDGatewayMessage sent(AddressOf(2), 2, 2, Bytes(text));
  // The text is 21 + 600 = 621 bytes, past the limit of 512, so the constructor has deflated it.
  // Otherwise the test would feed plain text marked as class 5.
  ASSERT_EQ(sent.messageClass, 5);
  FrameFields f;
  f.messageClass = 5;
  Feed(FrameBytes(f, Str(sent.contents)));
  // One that does not inflate is dropped.
  f.packet = 1;
  Feed(FrameBytes(f, "not a zlib stream"));
  const auto seen = handler_.Messages();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].messageClass, 2);
  EXPECT_EQ(seen[0].contents, text);
  EXPECT_EQ(seen[0].totalLength, text.size());
}

// A zlib stream of n zero bytes, made in pieces.
std::string ZerosDeflated(int64_t n) {
  z_stream z{};
  deflateInit(&z, 1);
  std::string out;
  std::vector<unsigned char> zeros(1 << 20), buffer(1 << 16);
  // take is at most left, so left cannot go below 0 and the loop ends at the break after Z_FINISH.
  // 1 GiB makes 1024 pieces of 1 MiB; n = 0 goes straight to an empty final piece.
  for (int64_t left = n; left >= 0;) {
    const auto take = unsigned(std::min<int64_t>(left, int64_t(zeros.size())));
    z.next_in = zeros.data();
    z.avail_in = take;
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int ret;
    // A full output buffer means deflate may have more to give, so it is called again until it
    // leaves room. Only then may the next piece of input replace this one.
    do {
      z.next_out = buffer.data();
      z.avail_out = unsigned(buffer.size());
      ret = deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) {
      EXPECT_EQ(ret, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&z);
  return out;
}

// What a relay can make the connection hold is bounded: a huge claimed length, a message
// that inflates to a gigabyte, replies nobody waits for and partial messages never ended.
TEST_F(GatewayFrames, AHostileRelayLeavesNothingHeld) {
  FrameFields f;
  // A frame claiming 4 GiB, then its "contents".
  f.totalLength = 0xFFFFFFFFu;
  Feed(FrameBytes(f, std::string(65535, 'x')));
  EXPECT_EQ(connection_.PendingCount(), 0);

  // 1 GiB of zeros, compressed (a few MiB), in frames.
  const std::string bomb = ZerosDeflated(int64_t(1) << 30);
  // Under 8 MiB the stream is far below the total of 64 MiB refused above, so its claimed length
  // cannot be the reason it is dropped.
  ASSERT_LT(bomb.size(), size_t(8) << 20);
  FrameFields b;
  b.messageClass = 5;
  b.id = 77;
  b.packet = 1;
  Feed(MessageBytes(b, bomb));

  // 1000 replies to calls nobody makes, whole and as first fragments.
  FrameFields r;
  r.operation = 3;
  for (int i = 0; i < 1000; i++) {
    r.packet = 255;  // after 255 any number is taken
    r.id = 1000 + uint32_t(i);
    // For odd i the total is 10: "late reply" is complete and "late" is a first fragment, 4 of 10
    // bytes. For even i, -1 makes FrameBytes use the contents' own size, so both are whole. With
    // no call waiting, neither kind may reach the handler or stay pending.
    r.totalLength = (i % 2) ? 10 : -1;
    Feed(FrameBytes(r, "late reply"));
    Feed(FrameBytes(r, "late"));
  }
  EXPECT_EQ(handler_.Count(), 0u);
  EXPECT_EQ(connection_.ReplyCount(), 0);
  EXPECT_EQ(connection_.PendingCount(), 0);
  EXPECT_EQ(connection_.PendingBytes(), 0);
  EXPECT_LE(connection_.Pool().Created(), 20);  // records are reused
}

TEST_F(GatewayFrames, PartialMessagesAreCappedInNumberAndBytes) {
  FrameFields f;
  f.totalLength = 100;
  for (int i = 0; i < 40; i++) {
    f.packet = uint8_t(i);
    f.id = uint32_t(i + 1);
    Feed(FrameBytes(f, "ten bytes!"));
  }
  // Each frame leaves 10 of its 100 bytes pending. With 32 places, messages 1 to 8 have been
  // pushed out and 9 to 40 remain, 32 x 10 = 320 bytes.
  EXPECT_EQ(connection_.PendingCount(), 32);
  EXPECT_EQ(connection_.PendingBytes(), 320);
  // The oldest went; the rest of message 40 completes it.
  f.packet = 100;
  f.id = 40;
  Feed(FrameBytes(f, std::string(90, 'z')));
  ASSERT_EQ(handler_.Count(), 1u);
  EXPECT_EQ(handler_.Messages()[0].contents, "ten bytes!" + std::string(90, 'z'));
  EXPECT_EQ(connection_.PendingCount(), 31);

  ScopedKestrelSetting cap(relayMaxPendingBytesSetting, "1000");
  KDGatewayConnection connection([](const char*) { return CStr(); });
  f.totalLength = 600;
  for (int i = 0; i < 5; i++) {
    f.packet = uint8_t(i);
    f.id = uint32_t(i + 1);
    const std::string bytes = FrameBytes(f, std::string(300, 'p'));
    connection.OnReceiveData(bytes.data(), int(bytes.size()));
    EXPECT_LE(connection.PendingBytes(), 1000);
  }
  // Three partial messages hold 900 bytes; a fourth would make 1200, over the cap of 1000, so one
  // has to go for each that comes after.
  EXPECT_EQ(connection.PendingCount(), 3);
  // A message larger than the cap cannot be held at all.
  f.packet = 9;
  f.id = 99;
  f.totalLength = 5000;
  const std::string bytes = FrameBytes(f, std::string(2000, 'q'));
  connection.OnReceiveData(bytes.data(), int(bytes.size()));
  EXPECT_LE(connection.PendingBytes(), 1000);
}

// Registered ahead of another handler, it shows that an exception in one neither keeps the message
// from the next nor stops the parser before the following frame.
class ThrowingHandler : public KDGatewayMessageHandler {
 public:
  void HandleMessage(KDGatewayConnection&, KDGatewayMessage&) override { KD_THROW(xFailed, "handler failed"); }
};

TEST_F(GatewayFrames, HandlersTakeTheirClassesInSlotOrder) {
  KDGatewayConnection connection([](const char*) { return CStr(); });
  ThrowingHandler thrower;
  RecordingHandler first, second;
  EXPECT_TRUE(connection.AddHandler(2, &thrower));
  EXPECT_TRUE(connection.AddHandler(2, &first));
  EXPECT_TRUE(connection.AddHandler(2, &first));  // already there
  EXPECT_TRUE(connection.AddHandler(3, &second));
  FrameFields f;
  const std::string bytes = FrameBytes(f, "two") + [] {
    FrameFields g;
    g.packet = 1;
    g.messageClass = 3;
    return FrameBytes(g, "three");
  }();
  connection.OnReceiveData(bytes.data(), int(bytes.size()));
  ASSERT_EQ(first.Count(), 1u);  // after the one that threw
  EXPECT_EQ(first.Messages()[0].contents, "two");
  ASSERT_EQ(second.Count(), 1u);
  EXPECT_EQ(second.Messages()[0].contents, "three");

  EXPECT_TRUE(connection.RemoveHandler(2, &first));
  EXPECT_FALSE(connection.RemoveHandler(2, &first));
  RecordingHandler many[16];
  int added = 0;
  for (RecordingHandler& h : many) added += connection.AddHandler(1, &h) ? 1 : 0;
  EXPECT_EQ(added, 14);  // 16 slots, 2 taken
}

TEST_F(GatewayFrames, CallsNeedAConnection) {
  // Without a relay the send fails; the call keeps nothing.
  KDGatewayMessage request(AddressOf(1), 3, 2, "x");
  KDGatewayMessage reply;
  // Call has to raise an error here; a code of 0 would mean it returned normally. Both counts must
  // be 0 afterwards, or failed calls would pile up entries.
  EXPECT_NE(CatchKD([&] { connection_.Call(request, reply, 1); }).code, 0);
  EXPECT_EQ(connection_.ReplyCount(), 0);
  EXPECT_EQ(connection_.Waiters(), 0);
}

}  // namespace
