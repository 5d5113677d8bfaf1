// Feeds bytes to the embedded HTTP server's connection loop through a transport in
// memory (no socket): request parsing, the body decisions and the three body readers.
// Shared by the fuzz target http_request_fuzz and the test that replays its seeds.
// One input is served by one connection object on the calling thread.
//
// Input: byte 0 picks the size of the pieces the transport hands out (0: as much as
// asked, else 1 to 255 bytes), byte 1 how handlers read a body (bits 0-1: GetSocketData
// in pieces, ReadExact, DrainRequestBody or BodySource; the other bits the size of the
// pieces asked for); the rest is what the client sends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"
#include "foundation/base/KDException.h"

namespace httpfeed {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

class FeedClient : public DAVClient {
 public:
  FeedClient(std::string_view input, size_t piece, int mode) : input_(input), piece_(piece), mode_(mode) {}

  void SendData(const char* data, int length, int) override {
    Check(length >= 0);
    output.append(data, size_t(length));
  }
  int ReceiveData(char* buffer, int maxLength, int, bool) override {
    Check(maxLength > 0);
    const size_t n = std::min({size_t(maxLength), piece_ ? piece_ : input_.size(), input_.size() - pos_});
    memcpy(buffer, input_.data() + pos_, n);
    pos_ += n;
    return int(n);
  }

  void OnGet() override { Answer(); }
  void OnPut() override { Answer(); }
  void OnPost() override { Answer(); }
  void OnPropFind() override { Answer(); }
  void OnDelete() override { Answer(); }

  std::string output;
  int64_t bodyBytes = 0;

 private:
  void Answer() {
    // The request's fields read as a handler reads them.
    Check(Path()[0] == '/');
    Check(strlen(Path()) <= size_t(kMaxPathLength) * 3);  // converted text is at most 3 bytes per byte
    Check(ContentLength() >= 0 && ContentLength() <= kMaxContentLength);
    (void)GetHeader("Host", nullptr);
    (void)GetQueryInt("a=", 0);
    CStr text;
    GetQueryString("b=", text);
    if (const char* body = BufferedBody()) {
      Check(BufferedBodyLength() == ContentLength());
      bodyBytes += int64_t(std::count(body, body + BufferedBodyLength(), 'x'));
    }
    try {
      ReadBody();
    } catch (KDException& e) {
      Check(e.code == xInvalidHTTPRequest || e.code == xInsufficientData || e.code == xInflateError);
      SendTextResponse(400, e.errorDetails.c_str());
      return;
    }
    SendTextResponse(200, "read");
  }

  void ReadBody() {
    const int pieceSize = 1 + ((mode_ >> 2) * 257) % 20000;
    std::unique_ptr<char[]> piece(new char[size_t(pieceSize)]);
    int count = 0;
    switch (mode_ & 3) {
      case 0:
        while (GetSocketData(piece.get(), count, pieceSize, 1)) {
          Check(count >= 0 && count <= pieceSize);
          bodyBytes += count;
        }
        break;
      case 1:
        while (ReadExact(piece.get(), pieceSize)) bodyBytes += pieceSize;
        break;
      case 2:
        DrainRequestBody();
        break;
      default:
        while (BodySource(piece.get(), count, pieceSize, this)) bodyBytes += count;
        break;
    }
  }

  std::string_view input_;
  size_t piece_;
  size_t pos_ = 0;
  int mode_;
};

// The answers must be whole responses one after the other: a status line, headers with
// a Content-Length, the blank line and exactly that many bytes; an interim answer or a
// 204 has no length and no body.
inline void CheckResponses(const std::string& output) {
  size_t at = 0;
  while (at < output.size()) {
    Check(output.compare(at, 9, "HTTP/1.1 ") == 0);
    const size_t end = output.find("\r\n\r\n", at);
    Check(end != std::string::npos);
    const size_t length = output.find("\r\nContent-Length: ", at);
    if (output[at + 9] == '1' || output.compare(at + 9, 4, "204 ") == 0) {
      Check(length == std::string::npos || length > end);
      at = end + 4;
      continue;
    }
    Check(length != std::string::npos && length < end);
    const size_t bodyLength = strtoull(output.c_str() + length + 18, nullptr, 10);
    at = end + 4 + bodyLength;
    Check(at <= output.size());
  }
}

inline DAVServer& FeedServer() {
  static DAVServer* server = [] {
    auto* s = new DAVServer();
    s->SetVerbose(false);
    return s;
  }();
  return *server;
}

inline void FeedInput(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t piece = data[0];
  const int mode = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto client = std::make_unique<FeedClient>(input, piece, mode);
  client->Attach(&FeedServer(), -1, nullptr, nullptr, nullptr);
  client->ServeConnection();
  CheckResponses(client->output);
  Check(client->ConnectionBytesReceived() <= int64_t(input.size()));
}

}  // namespace httpfeed
