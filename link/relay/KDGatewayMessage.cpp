/*
 * Fills relay message records and converts their header fields between host order and a frame's 36
 * big-endian bytes. WriteHeader and ReadHeader share fixed offsets, so they must change together;
 * contents pass through neither.
 */
#include "link/relay/KDGatewayMessage.h"

#include <cstring>

#include "foundation/archive/KestrelZipUtil.h"

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Each cast precedes its shift because a top byte such as the magic's 0xBE would otherwise reach
  // int's sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

KDGatewayMessage::KDGatewayMessage(const KDGatewayAddress& party, int messageClass, int operation,
                                   const CStr& contents) {
  Set(party, messageClass, operation, contents);
}

void KDGatewayMessage::Set(const KDGatewayAddress& to, int cls, int op, const CStr& text) {
  magic = kMagic;
  headerLength = kHeaderLength;
  fragmentLength = 0;
  party = to;
  packetNumber = 0;
  messageId = 0;
  operation = uint16_t(op);
  // Text of 512 bytes stays plain; 513 bytes are deflated and class 2 becomes 5.
  if (cls == kClassXMLRPC && text.Length() > kCompressAbove) {
    contents = DeflateString(text);
    messageClass = kClassCompressed;
  } else {
    contents = text;
    messageClass = uint8_t(cls);
  }
  // Taken after any deflating, so it counts the bytes that travel.
  totalLength = contents.Length();
}

void KDGatewayMessage::Clear() {
  // Zero rather than kMagic, so a cleared record needs Set before WriteHeader gives a valid
  // header.
  magic = 0;
  headerLength = 0;
  fragmentLength = 0;
  totalLength = 0;
  party = KDGatewayAddress();
  packetNumber = 0;
  messageClass = 0;
  operation = 0;
  messageId = 0;
  contents = CStr();
}

void KDGatewayMessage::WriteHeader(uint8_t out[kHeaderLength]) const {
  Put32(out, magic);
  Put16(out + 4, headerLength);
  Put16(out + 6, fragmentLength);
  Put32(out + 8, totalLength);
  std::memcpy(out + 12, party.bytes, 16);
  out[28] = packetNumber;
  out[29] = messageClass;
  Put16(out + 30, operation);
  Put32(out + 32, messageId);
}

// Takes the fields as they come, without checking magic or lengths.
void KDGatewayMessage::ReadHeader(const uint8_t in[kHeaderLength]) {
  magic = Get32(in);
  headerLength = Get16(in + 4);
  fragmentLength = Get16(in + 6);
  totalLength = Get32(in + 8);
  std::memcpy(party.bytes, in + 12, 16);
  packetNumber = in[28];
  messageClass = in[29];
  operation = Get16(in + 30);
  messageId = Get32(in + 32);
}
