// UpdateFileInfo: the delta encoder of one update: it reads the new content from a
// source and turns it into the delta stream against an UpdateHashData (a header
// operation, literals and ranges of stored blocks; docs/storage-gateway.md), in pieces
// of at most two blocks, while the request body is being sent.
//
// One object serves one request on one thread (the HTTP client's body callback runs on
// the thread of the request).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/crypto/MD5Hasher.h"
#include "net/gateway/UpdateHashData.h"
#include "net/http/KestrelHTTP.h"

class UpdateFileInfo {
 public:
  // A run of stored blocks is sent once it spans more than this (streaming only).
  static constexpr int64_t kMaxPendingRun = 1048576;

  // Starts the stream with the header operation carrying writeBlock; size bytes are to
  // come from source.
  UpdateFileInfo(const UpdateHashData& hash, int64_t size, HTTPBodySource source, void* sourceUserData,
                 const CStr& writeBlock);

  // One encoder pass: reads and encodes until a block's worth of output waits or the
  // content ends. Streaming (from the body callback) also sends a long run of stored
  // blocks at once and then sets earlyReturn.
  void Encode(bool streaming, bool& earlyReturn);

  // The request's body source (self is the UpdateFileInfo): the encoded stream, then a
  // count of 0. False once the content source failed before the whole size was read,
  // so the gateway never receives a complete stream of the wrong content.
  static bool ReadBody(char* buffer, int* count, int maximum, void* self);

  // The MD5 of every content byte read; ends the digest.
  void FinishDigest(unsigned char md5[16]) { contentDigest_.Final(md5); }
  bool SourceFailed() const { return sourceFailed_; }
  // Encoded bytes not yet handed out.
  std::string_view Pending() const { return std::string_view(outgoing_).substr(outgoingStart_); }

 private:
  bool FillIncomingBuffer();
  void Scan();
  void FlushRun();
  void EmitLiteral(size_t length);
  void DropIncoming(size_t length);
  void AppendOperation(uint8_t code, uint32_t a, uint32_t b, bool twoFields);

  const UpdateHashData& hash_;
  HTTPBodySource source_;
  void* sourceUserData_;
  int64_t fileBytesLeft_;
  std::string incoming_;  // content read and not yet encoded
  std::string outgoing_;  // encoded, handed out from outgoingStart_ on
  size_t outgoingStart_ = 0;
  MD5Hasher contentDigest_;
  int32_t rangeFirst_ = -1;  // the pending run of stored blocks; -1 when none
  int32_t rangeLast_ = -1;
  bool sourceFailed_ = false;
};
