// KDGatewayMessage: one relay message, or one frame of it while it is parsed: the header
// fields of the frame (kept in host order; WriteHeader and ReadHeader convert to and from
// the wire's big-endian bytes) and the contents. Records come from a KDGatewayMessagePool
// and sit in at most one list of the connection at a time. A record belongs to one
// thread at a time. The frame format is in docs/relay-frames.md.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "link/transport/KDGatewayAddress.h"

// Link 0 is the pool's free list, link 1 the connection's reply and pending lists.
class KDGatewayMessage : public KestrelListNode<2> {
 public:
  static constexpr uint32_t kMagic = 0xBEEF0000u;
  static constexpr int kHeaderLength = 36;
  static constexpr int kMaxFragment = 65535;
  // XML-RPC text longer than this travels compressed.
  static constexpr unsigned kCompressAbove = 512;

  // Message classes.
  static constexpr int kClassControl = 1;
  static constexpr int kClassXMLRPC = 2;
  static constexpr int kClassServiceInfo = 3;
  static constexpr int kClassCompressed = 5;
  // Operations.
  static constexpr int kOperationRequest = 2;
  static constexpr int kOperationReply = 3;

  KDGatewayMessage() = default;
  // A message to party: total length = the contents' length, packet number and message id
  // 0. XML-RPC contents longer than kCompressAbove are deflated and the class becomes 5.
  KDGatewayMessage(const KDGatewayAddress& party, int messageClass, int operation, const CStr& contents);
  KDGatewayMessage(const KDGatewayMessage&) = delete;
  KDGatewayMessage& operator=(const KDGatewayMessage&) = delete;

  // As the constructor, on a record that exists.
  void Set(const KDGatewayAddress& party, int messageClass, int operation, const CStr& contents);
  // Every header field 0 and no contents (their memory is given back).
  void Clear();

  // The 36 header bytes of the frame, big-endian.
  void WriteHeader(uint8_t out[kHeaderLength]) const;
  void ReadHeader(const uint8_t in[kHeaderLength]);

  uint32_t magic = kMagic;
  uint16_t headerLength = kHeaderLength;
  uint16_t fragmentLength = 0;  // contents bytes in this frame
  uint32_t totalLength = 0;     // contents bytes of the whole message
  KDGatewayAddress party;       // the other party
  uint8_t packetNumber = 0;
  uint8_t messageClass = 0;
  uint16_t operation = 0;
  uint32_t messageId = 0;
  CStr contents;
};
