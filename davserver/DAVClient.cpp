// The connection loop, request parsing and the body readers of DAVClient. The response
// writer and the handlers are in DAVClientResponse.cpp.
#include "davserver/DAVClient.h"

#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "davserver/DAVConnectionLimits.h"
#include "davserver/DAVServer.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/threads/KClock.h"

namespace {

// The upper bound for the blocking handshake; Handshake takes the smaller of this and the head
// deadline setting.
constexpr int kHandshakeTimeoutMs = 45000;
constexpr int kMaxChunkLine = 4096;     // a chunk size line with its extensions
constexpr int64_t kHeadGraceMs = 2000;  // past the limits, for bytes already waiting

// The time of the current KClock, as a count in which only differences mean anything; the
// deadlines on heads and bodies are measured with it.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(KClock::Current().Now().time_since_epoch()).count();
}

// A setting that is empty, not a number, zero or negative falls back on its default, so "0" does
// not switch a limit off. Text after the digits is ignored.
int64_t MillisecondsSetting(const KestrelSetting& setting) {
  const int64_t value = strtoll(setting.Get().c_str(), nullptr, 10);
  return value > 0 ? value : strtoll(setting.Default(), nullptr, 10);
}

// The value of one hex digit, or -1 for any other character. DecodeURL counts that -1 as zero,
// while NextChunkHeader takes it as the end of the size.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rest of a line of the request, for messages.
CStr LineExcerpt(const char* text, const char* end) {
  // Stops at a NUL as well, because ParseHeaders ends names and values in place with NULs while it
  // works through the buffer.
  const char* stop = text;
  while (stop < end && *stop != '\r' && *stop != '\n' && *stop != 0) stop++;
  return TextExcerpt(text, size_t(stop - text));
}

// The chunk extensions between a chunk's size and its CR: any number of
// BWS ";" BWS token [BWS "=" BWS (token / quoted-string)] (RFC 9112 7.1.1).
bool ValidChunkExtensions(const char* p, const char* end) {
  // OR with 0x20 folds upper case onto lower case. NUL needs its own test, since strchr also finds
  // the terminator of its string.
  const auto isToken = [](char c) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  };
  const auto skipBWS = [&] {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
  };
  // Moves p over one token; false when there is not a single token character, which refuses an
  // empty name or value.
  const auto token = [&] {
    const char* start = p;
    while (p < end && isToken(*p)) p++;
    return p > start;
  };
  // Whitespace belongs before a ';' or an '=' only.
  while (p < end) {
    skipBWS();
    if (p == end || *p++ != ';') return false;
    skipBWS();
    if (!token()) return false;
    // Whitespace after a name belongs to whatever follows it. Going back here lets the next round
    // skip it before a ';', and refuses it at the end of the line: for ";a " the next round skips
    // the blank, finds no ';' and answers false.
    const char* afterName = p;
    skipBWS();
    if (p == end || *p != '=') {
      p = afterName;
      continue;
    }
    p++;
    skipBWS();
    if (p < end && *p == '"') {
      // A backslash steps on to the character it quotes, so a quoted '"' does not end the string;
      // the quoted character still has to pass the test for CR, LF, NUL and DEL. The loop leaves p
      // on the closing quote.
      for (p++;; p++) {
        if (p >= end) return false;
        if (*p == '"') break;
        if (*p == '\\' && ++p >= end) return false;
        if (*p == '\r' || *p == '\n' || *p == 0 || *p == 0x7f) return false;
      }
      p++;
    } else if (!token()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Does nothing without a server or when the server is not verbose, and then the arguments are not
// evaluated either, so they must have no side effects the code depends on.
#define DAV_LOG(level, ...)                                        \
  do {                                                             \
    if (server_ && server_->Verbose()) KD_LOG(level, __VA_ARGS__); \
  } while (0)

DAVClient::DAVClient() = default;

// Works whether or not Close has run: Close leaves the socket at -1, the SSL and buffer pointers
// null and the head bytes given back, so nothing is released twice. The two counts are given back
// under separate flags, as a connection may be counted without being limited.
DAVClient::~DAVClient() {
  if (limited_) DAVConnectionLimits::Process().Release(countedPeer_, countedPrivileged_);
  if (counted_ && server_) server_->ConnectionClosed();
  ReleaseHeadBytes();
  if (inflateInfo_.initialised) inflateEnd(&inflateInfo_.stream);
  if (socket_.ssl) SSL_free(socket_.ssl);
  if (socket_.s >= 0) close(socket_.s);
  if (buffer_ && buffer_ != inline_) free(buffer_);
}

// Takes over the socket and the SSL object: Close or the destructor ends both. With a tlsContext a
// new SSL object replaces the one passed in, and its handshake is still to be done. The buffer is
// set up later by UseInlineBuffer.
void DAVClient::Attach(DAVServer* server, int socket, SSL* ssl, const sockaddr_in* peer, SSL_CTX* tlsContext) {
  server_ = server;
  socket_.s = socket;
  socket_.ssl = ssl;
  if (peer) peer_ = *peer;
  headers_.clear();
  used_ = 0;
  buffer_ = nullptr;
  if (tlsContext) {
    socket_.ssl = SSL_new(tlsContext);
    if (socket_.ssl) SSL_set_fd(socket_.ssl, socket);
  }
  if (socket >= 0) {
    int on = 1;
    // Answers written in pieces (a streamed body after its head) go out at once.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

// peerKnown_ tells a peer without credentials from one whose credentials happen to equal the
// default values.
void DAVClient::SetAcceptInfo(bool localSocket, uint16_t listenPort, const ::PeerCredentials* credentials) {
  localSocket_ = localSocket;
  listenPort_ = listenPort;
  peerKnown_ = credentials != nullptr;
  peerCredentials_ = credentials ? *credentials : ::PeerCredentials();
}

// Records what was counted for this connection, so that the destructor releases it with the same
// peer and privilege it was taken with.
void DAVClient::SetCounted(int64_t peer, bool privileged, bool limited) {
  counted_ = true;
  limited_ = limited;
  countedPeer_ = peer;
  countedPrivileged_ = privileged;
}

// Leaves an existing buffer alone, because it may already hold the first bytes of the next
// request.
void DAVClient::UseInlineBuffer() {
  if (buffer_) return;
  buffer_ = inline_;
  capacity_ = kInlineBufferSize;
  used_ = 0;
  buffer_[0] = 0;
}

// Reads and answers one request. False means the connection is finished and the caller must close
// it; true means the buffer now starts with whatever followed this request.
bool DAVClient::ServeOne() {
  if (!ReadRequest()) return false;
  responseStarted_ = false;
  server_->RequestStarted();
  // A request AdmitRequest turned away already has its answer, so the handler is skipped, but it
  // still counts as started and finished.
  const bool finished = answeredEarly_ || HandleRequest();
  server_->RequestFinished();
  // The inflate state belongs to one request; a later deflated body starts a new one in
  // PrepareBody.
  if (inflateInfo_.initialised) {
    inflateEnd(&inflateInfo_.stream);
    inflateInfo_.initialised = false;
  }
  if (!finished || !keepAlive_ || server_->StopRequested()) return false;
  KeepFollowingBytes();
  return true;
}

// The blocking way to serve: one thread stays with the connection from handshake to close. The
// other way is BeginHead, PullHead and ServeReady, where heads are collected without blocking and
// a worker takes over when one is ready.
void DAVClient::ServeConnection() {
  UseInlineBuffer();
  // Set before the handshake, which measures its limit from here. The first request's head
  // deadline runs from the same moment, so handshake time counts against it.
  headStartMs_ = NowMs();
  if (socket_.ssl && !Handshake()) {
    DAV_LOG(4, "RIR: TLS handshake failed");
    Close();
    return;
  }
  while (ServeOne()) headStartMs_ = NowMs();
  Close();
}

// Prepares for collecting the next head with PullHead; bytes already in the buffer are kept. Call
// it before the first PullHead and after each served request.
void DAVClient::BeginHead() {
  // A buffer grown for an earlier request goes back to the inline one when what is left
  // of it fits: an idle connection holds no more than its own.
  if (buffer_ && buffer_ != inline_ && used_ < kInlineBufferSize) {
    // used_ is below the inline size here, which leaves room for the closing NUL.
    memcpy(inline_, buffer_, size_t(used_));
    free(buffer_);
    buffer_ = inline_;
    capacity_ = kInlineBufferSize;
    buffer_[used_] = 0;
  }
  UseInlineBuffer();
  headRefused_ = false;
  // -1 stands for "not worked out yet": PullHead asks BufferedBodyEnd once the head is complete. 0
  // means no body is waited for.
  bodyWanted_ = -1;
  // A plain connection has no handshake to do, so PullHead goes straight to reading.
  if (!socket_.ssl) handshaken_ = true;
  scanned_ = 0;
  headTooLong_ = false;
  headStartMs_ = lastReadMs_ = NowMs();
}

// Reads the two limits HeadExpired takes as arguments, so a caller checking many connections can
// read the settings once.
void DAVClient::HeadLimits(int64_t& headDeadlineMs, int64_t& idleLimitMs) {
  headDeadlineMs = MillisecondsSetting(davHeadDeadlineMsSetting);
  idleLimitMs = MillisecondsSetting(davIdleLimitMsSetting);
}

// True when the connection should be given up: its head, or the body read with it, is past the
// deadline, or nothing has arrived for the idle limit.
bool DAVClient::HeadExpired(int64_t nowMs, int64_t headDeadlineMs, int64_t idleLimitMs) const {
  // A body read here after its head has the handlers' time for it too.
  if (bodyWanted_ > 0) headDeadlineMs += int64_t(kBodyTimeout) * 1000;
  const bool late = nowMs - headStartMs_ >= headDeadlineMs;
  if (!late && nowMs - lastReadMs_ < idleLimitMs) return false;
  // Bytes that came before the limit, not yet read by the loop, are read first (within
  // a short grace, so that a steady trickle does not outlast the deadline).
  pollfd p{socket_.s, POLLIN, 0};
  // Past the grace the socket is no longer asked. With a deadline of 30000 ms, a connection that
  // still has bytes waiting is kept until 32000 ms and then expires whatever is there.
  if (nowMs - headStartMs_ < headDeadlineMs + kHeadGraceMs && poll(&p, 1, 0) > 0) return false;
  if (late) DAV_LOG(4, "RIR: Request head not complete in time (%lld bytes)", static_cast<long long>(used_));
  return true;
}

// Takes in what has arrived and returns without waiting. kHeadMore asks for another call when the
// socket is ready, for writing if wantsWrite_ is set, else for reading. kHeadReady hands over to
// ServeReady, also for a head that was refused or is too long, because the answer is sent there.
// kHeadClosed means the connection has ended or failed. Plain reads pass MSG_DONTWAIT; SSL_accept
// and SSL_read have no such flag and rely on the socket being non-blocking.
int DAVClient::PullHead() {
  wantsWrite_ = false;
  if (!handshaken_) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left by another
    // connection would be taken for a failure of this one.
    ERR_clear_error();
    const int rc = SSL_accept(socket_.ssl);
    if (rc != 1) {
      const int error = SSL_get_error(socket_.ssl, rc);
      if (error == SSL_ERROR_WANT_READ) return kHeadMore;
      // A TLS handshake or read may itself have to send first; waiting for input would then stall.
      if (error == SSL_ERROR_WANT_WRITE) {
        wantsWrite_ = true;
        return kHeadMore;
      }
      DAV_LOG(4, "RIR: TLS handshake failed");
      return kHeadClosed;
    }
    handshaken_ = true;
  }
  for (;;) {
    if (HeadersComplete()) {
      // A body to be read whole before the handler is read here too, without a worker.
      if (bodyWanted_ < 0) bodyWanted_ = LoopReadsBodies() ? BufferedBodyEnd() : 0;
      // Also true for a bodyWanted_ of 0, so a request whose body is left to the worker is ready
      // as soon as its head is complete.
      if (used_ >= bodyWanted_) return kHeadReady;
      // The head is complete but its body finds no more room, because of the size limit, the
      // shared head budget or memory. That is no reason to refuse the request, so the refusal
      // GrowHeadBuffer may have noted is cleared again.
      if (used_ + 1 >= capacity_ && (NextCapacity() == 0 || !GrowHeadBuffer())) {
        headRefused_ = false;  // the worker reads the rest
        return kHeadReady;
      }
    } else if (used_ + 1 >= capacity_ && !GrowHeadBuffer()) {
      // A growth refused by the shared budget is answered with 503, any other with 431; the two
      // flags are not set together.
      headTooLong_ = !headRefused_;  // either is answered by the worker
      return kHeadReady;
    }
    // One byte stays free for the NUL written behind the data. The growth above guarantees that
    // room is at least 1.
    const int room = capacity_ - used_ - 1;
    int n;
    if (socket_.ssl) {
      ERR_clear_error();
      n = SSL_read(socket_.ssl, buffer_ + used_, room);
      if (n <= 0) {
        const int error = SSL_get_error(socket_.ssl, n);
        if (error == SSL_ERROR_WANT_READ) return kHeadMore;
        if (error == SSL_ERROR_WANT_WRITE) {
          wantsWrite_ = true;
          return kHeadMore;
        }
        return kHeadClosed;
      }
    } else {
      n = int(recv(socket_.s, buffer_ + used_, size_t(room), MSG_DONTWAIT));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kHeadMore;
      if (n <= 0) {
        DAV_LOG(4, "RIR: Client closed connection");
        return kHeadClosed;
      }
    }
    bytesReceived_ += n;
    server_->AddByteCount(DAVServer::kBytesReceived, n);
    used_ += n;
    buffer_[used_] = 0;
    // The idle limit in HeadExpired runs from the last bytes that arrived.
    lastReadMs_ = NowMs();
    // A short read means a plain socket is empty for now, which saves a further recv. For TLS the
    // loop goes on until SSL_read asks for more, because bytes already held inside the SSL object
    // do not make the socket readable.
    if (n < room && !socket_.ssl) {
      if (!HeadersComplete()) return kHeadMore;
      if (bodyWanted_ < 0) bodyWanted_ = LoopReadsBodies() ? BufferedBodyEnd() : 0;
      return used_ >= bodyWanted_ ? kHeadReady : kHeadMore;
    }
  }
}

// The buffer offset at which the body ends, or 0 to leave the body to the worker. A head of 120
// bytes with "Content-Length: 300" gives 420, and PullHead then reads until used_ is at least 420.
// The strict checks come later in ParseFraming.
int DAVClient::BufferedBodyEnd() const {
  // Where the head ends.
  int end = -1;
  // The head ends at an LF followed by an empty line, which may be a bare LF or CR LF.
  for (int i = 0; i + 1 < used_ && end < 0; i++) {
    if (buffer_[i] != '\n') continue;
    if (buffer_[i + 1] == '\n')
      end = i + 2;
    else if (buffer_[i + 1] == '\r' && i + 2 < used_ && buffer_[i + 2] == '\n')
      end = i + 3;
  }
  if (end < 0) return 0;
  // A glance at the head, not its parse: the method and one plain Content-Length. Any
  // doubt (no length, a transfer coding, a streamed body) leaves the body to the worker;
  // bytes read here beyond the body stay for the next request, as pipelined ones do.
  const std::string_view head(buffer_, size_t(end));
  const auto starts = [&](std::string_view word) { return head.substr(0, word.size()) == word; };
  // PUT bodies and multipart POST bodies are streamed by their handlers, so the same cases as in
  // BufferRequestBody are left out here.
  if (starts("PUT ")) return 0;
  int64_t length = -1;
  // Starting from the first LF passes over the request line; each step then looks at the line
  // behind the next LF.
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    const std::string_view line = head.substr(at + 1);
    const auto named = [&](const char* name) {
      const size_t n = strlen(name);
      return line.size() > n && strncasecmp(line.data(), name, n) == 0;
    };
    // A client that sends Expect may hold its body back until it sees "100 Continue", which
    // PrepareBody sends later. Waiting for the body here would hang until the deadline.
    if (named("Transfer-Encoding:") || named("Expect:")) return 0;
    if (starts("POST ") && named("Content-Type:") &&
        line.substr(13, 40).find("multipart/form-data") != std::string_view::npos)
      return 0;
    if (named("Content-Length:")) {
      // A second Content-Length is left for ParseFraming to compare with the first.
      if (length >= 0) return 0;
      // 15 is the length of "Content-Length:". The digits end at the latest at the line end, which
      // is inside the head.
      const char* p = line.data() + 15;
      while (*p == ' ' || *p == '\t') p++;
      char* stop = nullptr;
      const long long value = strtoll(p, &stop, 10);
      if (stop == p || value <= 0) return 0;
      length = value;
    }
  }
  // Head and body together must stay within kRequestLimit. This also keeps the sum below within an
  // int.
  if (length <= 0 || length > kRequestLimit - end) return 0;
  return end + int(length);
}

// Decrypted bytes waiting inside the SSL object are invisible to poll, so a loop must ask here
// before it waits on the socket.
bool DAVClient::HasBufferedInput() const { return socket_.ssl && SSL_pending(socket_.ssl) > 0; }

// The worker's part after PullHead reported kHeadReady. True sends the connection back to wait for
// its next head, with BeginHead already done; false means it has been closed.
bool DAVClient::ServeReady() {
  // The shared budget covers heads still being collected, and this one no longer is.
  ReleaseHeadBytes();
  for (;;) {
    // The two refusals come before ServeOne, because the buffer holds no complete head:
    // ReadRequest would go on reading from the socket.
    if (headRefused_) {
      DAV_LOG(3, "Request head refused: the heads being read hold too much memory");
      keepAlive_ = false;
      SendTextResponse(503, "Too many large request heads at once");
      break;
    }
    if (headTooLong_) {
      DAV_LOG(3, "Request too long: %d > %d", used_, kRequestLimit);
      keepAlive_ = false;
      SendTextResponse(431, "Request header fields too large");
      break;
    }
    if (!ServeOne()) break;
    // Sets the clocks and the scan position back for the next request before HeadersComplete looks
    // at the bytes left over.
    BeginHead();
    // A request already here whole (pipelined) is served at once.
    if (!HeadersComplete()) return true;
  }
  Close();
  return false;
}

// Runs the handshake to its end or to the limit, measured from headStartMs_, which the caller must
// have set. With a head deadline setting of 30000 ms the limit is 30 s, with 60000 ms it is 45 s.
bool DAVClient::Handshake() {
  const int64_t limit = std::min<int64_t>(kHandshakeTimeoutMs, MillisecondsSetting(davHeadDeadlineMsSetting));
  for (;;) {
    ERR_clear_error();
    // SSL_ERROR_SYSCALL does not promise a fresh errno. An EINTR left from an earlier call would
    // otherwise be taken for an interruption here and retried.
    errno = 0;
    const int rc = SSL_accept(socket_.ssl);
    if (rc == 1) return true;
    short events;
    const int error = SSL_get_error(socket_.ssl, rc);
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (error == SSL_ERROR_SYSCALL && errno == EINTR) {
      continue;
    } else {
      return false;
    }
    // Waits in steps of a second, so a stopping server is seen.
    for (;;) {
      if (server_->StopRequested() || NowMs() - headStartMs_ >= limit) return false;
      pollfd p{socket_.s, events, 0};
      const int ready = poll(&p, 1, 1000);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return false;
    }
  }
}

// May be called more than once: every released member is set to null or -1. The TLS shutdown comes
// first because its closing message still needs the open socket.
void DAVClient::Close() {
  DAV_LOG(4, "RIR: Closing client connection");
  if (socket_.ssl) {
    SSL_shutdown(socket_.ssl);
    SSL_free(socket_.ssl);
    socket_.ssl = nullptr;
  }
  if (socket_.s >= 0) {
    shutdown(socket_.s, SHUT_RDWR);
    close(socket_.s);
    socket_.s = -1;
  }
  if (buffer_ && buffer_ != inline_) free(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
  used_ = 0;
  ReleaseHeadBytes();
}

// Brings one request to the point where a handler can run. readState_ is 0 while the head is read,
// 1 while a body to be buffered is read, and 2 when the handler may start. Bytes already in the
// buffer, pipelined or collected by PullHead, are used before the socket is read, so used_ is not
// reset. False means the connection must be closed, with or without an answer sent.
bool DAVClient::ReadRequest() {
  readState_ = 0;
  scanned_ = 0;
  headers_.clear();
  // -1 marks the request as not parsed; Method and Path then return "" and Query null.
  pathOffset_ = -1;
  queryOffset_ = -1;
  headerLength_ = 0;
  methodCode_ = kUnknown;
  httpVersion_ = 10;
  convertedPath_.Clear();
  pathConverted_ = false;
  contentLength_ = 0;
  consumed_ = 0;
  bodyPos_ = 0;
  chunkLeft_ = 0;
  chunkedDone_ = false;
  chunkNeedsLineEnd_ = false;
  chunked_ = false;
  deflate_ = false;
  buffered_ = false;
  answeredEarly_ = false;
  continuePending_ = false;
  // 0 means the body's clock has not started; the first ReceiveBody starts it.
  bodyClockMs_ = 0;
  bodyTooSlow_ = false;
  // Stays false until ParseHeaders has seen the Connection header, so a request that fails earlier
  // closes the connection.
  keepAlive_ = false;

  // One fixed point in time for the whole head, so a client sending a byte now and then cannot
  // extend it.
  const int64_t headDeadline = headStartMs_ + MillisecondsSetting(davHeadDeadlineMsSetting);
  for (;;) {
    if (readState_ == 0 && HeadersComplete()) {
      if (server_->Verbose() && DebugLevel() >= 5)
        KD_LOG(5, "RIR: Got request: %s", TextExcerpt(buffer_, size_t(used_)));
      try {
        ParseHeaders();
      } catch (KDException& e) {
        DAV_LOG(3, "RIR: Failed to parse headers");
        const CStr message = CStr::Format("%s: %s", "Invalid Request", e.errorDetails.c_str());
        keepAlive_ = false;
        // failCode_ is 400 unless the parser chose 413, 414 or 501. After a head that could not be
        // parsed, the start of the next request is unknown, so the connection ends.
        SendTextResponse(failCode_, message.c_str());
        return false;
      }
      DAV_LOG(5, "RIR: Valid request: %s %s", Method(), Path());
      if (!AdmitRequest()) {
        // Answered. A body here whole is skipped; one still to come is not waited for.
        const int64_t here = int64_t(used_) - headerLength_;
        // With a Content-Length of 500 and 200 body bytes here, the connection closes after the
        // answer. With all 500 here it goes on with the bytes behind them.
        if (chunked_ || here < contentLength_) {
          keepAlive_ = false;
          return false;
        }
        answeredEarly_ = true;
        consumed_ = contentLength_;
        // Marks the body as passed over, so KeepFollowingBytes begins with the next request.
        bodyPos_ = headerLength_ + int(contentLength_);
        return true;
      }
      if (!PrepareBody()) return false;
      // State 1 falls through, because the whole body may have come along with the head.
      if (readState_ == 2) return true;
    }
    if (readState_ == 1 && used_ - headerLength_ >= contentLength_) {
      readState_ = 2;
      consumed_ = contentLength_;
      // The cast cannot lose anything: the length is no larger than the bytes already in the
      // buffer.
      bodyPos_ = headerLength_ + int(contentLength_);
      return true;
    }
    if (used_ + 1 >= capacity_ && !GrowBuffer()) {
      if (readState_ == 0) SendTextResponse(431, "Request header fields too large");
      return false;
    }
    // The head deadline ends with the head. While a body is buffered, only the idle limit inside
    // ReadMore applies, and it starts anew with each call.
    const int n = ReadMore(readState_ == 0 ? headDeadline : -1);
    if (n <= 0) return false;
    used_ += n;
    buffer_[used_] = 0;
  }
}

// Waits for the next bytes in steps of one second so that a stopping server is noticed. Returns
// their number, or zero or less when the connection is to be given up; reading errors are turned
// into 0 rather than passed on.
int DAVClient::ReadMore(int64_t headDeadlineMs) {
  const int64_t idleLimit = MillisecondsSetting(davIdleLimitMsSetting);
  const int64_t first = NowMs();
  for (;;) {
    if (server_->StopRequested()) return 0;
    const int64_t now = NowMs();
    if (headDeadlineMs >= 0 && now >= headDeadlineMs) {
      DAV_LOG(4, "RIR: Request head not complete in time (%lld bytes)", static_cast<long long>(used_));
      return 0;
    }
    if (now - first >= idleLimit) {
      DAV_LOG(4, "RIR: Client closed connection");
      return 0;
    }
    int n;
    try {
      n = ReceiveData(buffer_ + used_, capacity_ - used_ - 1, 1, false);
    } catch (KDException&) {
      DAV_LOG(4, "RIR: Client closed connection");
      return 0;
    }
    // -1 is a step of one second without data; the limits above decide whether to wait on.
    if (n == -1) continue;
    if (server_->StopRequested()) return 0;
    if (n <= 0) DAV_LOG(4, "RIR: Client closed connection");
    return n;
  }
}

// The next buffer size, or 0 when the limit is reached. Below 49152 it adds 16384; from there on
// it adds a third, so 49152 becomes 65536. The limit is compared with the present size, so the
// last step may end above it.
int DAVClient::NextCapacity() const {
  if (capacity_ >= kRequestLimit) return 0;
  return capacity_ < 0xC000 ? capacity_ + 16384 : capacity_ + capacity_ / 3;
}

// Grows the buffer while a head is collected and charges the growth to the server's shared budget.
// The inline buffer is not charged, so the first growth pays for the whole new block and later
// ones for the difference: from 49152 to 65536 takes 16384 more.
bool DAVClient::GrowHeadBuffer() {
  const int capacity = NextCapacity();
  if (capacity == 0) return GrowBuffer();  // too long: logged there
  const int64_t more = int64_t(capacity) - (buffer_ == inline_ ? 0 : capacity_);
  if (!server_->TakeHeadBytes(more)) {
    headRefused_ = true;
    return false;
  }
  // Noted before the growth is tried, so ReleaseHeadBytes gives the bytes back even if the
  // allocation fails.
  headBytes_ += more;
  return GrowBuffer();
}

// Setting the count to 0 makes further calls harmless; ServeReady, Close and the destructor all
// call this.
void DAVClient::ReleaseHeadBytes() {
  if (headBytes_ == 0) return;
  server_->GiveHeadBytes(headBytes_);
  headBytes_ = 0;
}

// The buffer may move, so any pointer into it, such as one from Path or GetHeader, is stale after
// a growth. That is why the parsed request is kept as offsets. On failure the old buffer and its
// content remain in place.
bool DAVClient::GrowBuffer() {
  const int capacity = NextCapacity();
  if (capacity == 0) {
    DAV_LOG(3, "Request too long: %d > %d", used_, kRequestLimit);
    return false;
  }
  char* grown;
  // The inline buffer is part of the object and cannot go to realloc, so its content is copied,
  // including the closing NUL.
  if (buffer_ == inline_) {
    grown = static_cast<char*>(malloc(size_t(capacity)));
    if (grown) memcpy(grown, inline_, size_t(used_) + 1);
  } else {
    grown = static_cast<char*>(realloc(buffer_, size_t(capacity)));
  }
  if (!grown) {
    DAV_LOG(3, "Request too long: %d > %d", used_, capacity);
    return false;
  }
  buffer_ = grown;
  capacity_ = capacity;
  return true;
}

// True when the buffer holds a whole head. scanned_ moves forward only on a false answer, so
// asking again about a complete head gives true again.
bool DAVClient::HeadersComplete() {
  if (used_ <= 3) return false;
  // Searches only what is new since the last call (and the two bytes before it).
  const int from = std::max(0, scanned_ - 2);
  for (int i = from; i + 1 < used_; i++) {
    // A CR that ends no line: the head is taken as it is, for the parser to refuse.
    if (buffer_[i] == '\r' && buffer_[i + 1] != '\n') return true;
    if (buffer_[i] != '\n') continue;
    if (buffer_[i + 1] == '\n') return true;
    if (buffer_[i + 1] == '\r' && i + 2 < used_ && buffer_[i + 2] == '\n') return true;
  }
  scanned_ = used_;
  return false;
}

namespace {

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

// A Content-Length value: digits only, no sign, no spaces inside.
bool ParseLength(const char* text, int64_t& value) {
  value = 0;
  if (!*text) return false;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    // The bound leaves room for another digit: value * 10 + 9 still fits in an int64_t.
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (*p - '0');
  }
  return true;
}

}  // namespace

// Parses the head in place: NULs are written over the separators, and the results are offsets into
// the buffer. Afterwards the buffer itself begins with the method as a string. It can run only
// once on a head, as it destroys the line ends. Failures are thrown, with failCode_ holding the
// status ReadRequest answers with.
void DAVClient::ParseHeaders() {
  char* b = buffer_;
  const int n = used_;
  failCode_ = 400;

  int lineEnd = 0;
  while (lineEnd < n && b[lineEnd] != '\r' && b[lineEnd] != '\n') lineEnd++;
  if (lineEnd >= n) KD_THROW(xInvalidHTTPRequest, "End of request not found");
  // The rest of the request line is handled with C string functions, which would stop at a NUL and
  // miss what follows.
  if (memchr(b, 0, size_t(lineEnd))) KD_THROW(xInvalidHTTPRequest, "NUL in request line");
  // Kept because the next write removes it, and the start of the headers depends on whether it was
  // a CR.
  const char terminator = b[lineEnd];
  if (terminator == '\r' && (lineEnd + 1 >= n || b[lineEnd + 1] != '\n'))
    KD_THROW(xInvalidHTTPRequest, "Bare CR in request line");
  b[lineEnd] = 0;

  char* space = static_cast<char*>(memchr(b, ' ', size_t(lineEnd)));
  if (!space) KD_THROW(xInvalidHTTPRequest, "End of path not found");
  *space = 0;
  char* path = space + 1;
  // The absolute form: the path after the authority.
  if (strncasecmp(path, "http://", 7) == 0 || strncasecmp(path, "https://", 8) == 0) {
    char* authority = strstr(path, "://") + 3;
    char* rest = authority + strcspn(authority, "/? ");
    if (rest == authority) KD_THROW(xInvalidHTTPRequest, "Path does not start with / (%s)", TextExcerpt(path));
    // There is at least one authority character to write over, since an empty authority was
    // refused just above.
    if (*rest != '/') *--rest = '/';  // "http://h?q" is "/?q"
    path = rest;
  }
  if (*path != '/') KD_THROW(xInvalidHTTPRequest, "Path does not start with / (%s)", TextExcerpt(path));
  httpVersion_ = 10;
  // Only a rest of exactly "HTTP/1.1", in any case, gives 11. A missing version or any other text
  // is handled as HTTP/1.0.
  if (char* pathEnd = strchr(path, ' ')) {
    *pathEnd = 0;
    if (strcasecmp(pathEnd + 1, "http/1.1") == 0) httpVersion_ = 11;
  }
  // Measured before the split at '?', so the query counts towards the limit.
  const int pathLength = int(strlen(path));
  if (pathLength > kMaxPathLength) {
    failCode_ = 414;
    KD_THROW(xInvalidHTTPRequest, "Path too long (%d) %d max path length", pathLength, kMaxPathLength);
  }
  pathOffset_ = int(path - b);
  // Split before decoding, so an encoded "%3F" stays part of the path. The query is left encoded
  // for GetQueryString.
  if (char* query = strchr(path, '?')) {
    *query = 0;
    queryOffset_ = int(query + 1 - b);
  }
  // Runs of slashes become one.
  char* w = path;
  for (const char* r = path; *r; r++) {
    if (*r == '/' && w > path && w[-1] == '/') continue;
    *w++ = *r;
  }
  *w = 0;
  const int decoded = DecodeURL(path, false);
  // A decoded "%00" makes the string shorter than the number of characters written: "/a%00b"
  // writes 4, but strlen sees 2.
  if (int(strlen(path)) != decoded) KD_THROW(xInvalidHTTPRequest, "NUL in path");
  if (!IsValidUTF8(path)) {
    // The converted text goes into its own string, as it can be longer than the space the path has
    // in the buffer.
    convertedPath_ = SystemEncodingToUTF8(path);
    pathConverted_ = true;
    DAV_LOG(3, "ParseHeaders: Invalid UTF (converted): %s -> %s", TextExcerpt(path),
            TextExcerpt(convertedPath_.c_str()));
  }

  int p = lineEnd + 1;
  if (terminator == '\r') p++;
  int lines = 0;
  // A line ends in LF or CR LF; a CR alone is refused.
  const auto endLine = [&](int at) {
    if (b[at] == '\r' && (at + 1 >= n || b[at + 1] != '\n')) KD_THROW(xInvalidHTTPRequest, "Bare CR in header");
    return b[at] == '\r' ? at + 2 : at + 1;
  };
  for (;;) {
    // Can happen although HeadersComplete answered true, because that also does so for a bare CR.
    if (p >= n) KD_THROW(xInvalidHTTPRequest, "End of headers not found");
    if (b[p] == '\n' || b[p] == '\r') {  // the empty line
      p = endLine(p);
      break;
    }
    if (IsOWS(b[p])) KD_THROW(xInvalidHTTPRequest, "Folded HTTP header: %s", LineExcerpt(b + p, b + n));
    const int nameStart = p;
    while (p < n && IsTokenChar(b[p])) p++;
    // The colon must follow the name directly: "Host : x" is refused, and so is a line without a
    // name.
    if (p >= n || b[p] != ':' || p == nameStart) {
      KD_THROW(xInvalidHTTPRequest, "Invalid HTTP header: %s", LineExcerpt(b + nameStart, b + n));
    }
    // The NUL takes the place of the colon and ends the name.
    b[p++] = 0;
    while (p < n && IsOWS(b[p])) p++;
    const int valueStart = p;
    while (p < n && b[p] != '\r' && b[p] != '\n' && b[p] != 0) p++;
    // Values are read as C strings later, so a NUL inside one would hide the rest of it.
    if (p >= n || b[p] == 0) {
      KD_THROW(xInvalidHTTPRequest, "Invalid HTTP header value: %s: %s", TextExcerpt(b + nameStart),
               TextExcerpt(b + valueStart, size_t(p - valueStart)));
    }
    int valueEnd = p;
    while (valueEnd > valueStart && IsOWS(b[valueEnd - 1])) valueEnd--;
    const int next = endLine(p);
    b[valueEnd] = 0;
    b[p] = 0;
    p = next;
    lines++;
    // A header with an empty value counts as a line but is not stored, so GetHeader returns the
    // caller's default for it.
    if (b[valueStart] != 0) headers_.push_back(Header{nameStart, valueStart});
  }
  if (lines == 0) KD_THROW(xInvalidHTTPRequest, "No HTTP headers");
  // The offset of the first body byte; the body readers count from here.
  headerLength_ = p;
  // One Host at most (RFC 9112 3.2): two would let two parties read two different hosts.
  int hosts = 0;
  for (const Header& h : headers_)
    if (strcasecmp(b + h.name, "Host") == 0) hosts++;
  if (hosts > 1) KD_THROW(xInvalidHTTPRequest, "More than one Host header");

  // The position in this list plus one is the method code, so the order must match the code
  // constants: HEAD is 1, PUT is 7. The comparison is case-sensitive, and "get" stays kUnknown.
  static const char* const kMethods[] = {"HEAD", "GET",  "PROPFIND", "PROPPATCH", "MKCOL",   "DELETE", "PUT",
                                         "COPY", "MOVE", "LOCK",     "UNLOCK",    "OPTIONS", "POST"};
  methodCode_ = kUnknown;
  for (int i = 0; i < int(sizeof kMethods / sizeof kMethods[0]); i++) {
    if (strcmp(b, kMethods[i]) == 0) methodCode_ = i + 1;
  }

  // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
  // "keep-alive".
  const char* connection = GetHeader("Connection", "");
  if (httpVersion_ == 11) {
    keepAlive_ = !strcasestr(connection, "close");
  } else {
    keepAlive_ = strcasestr(connection, "keep-alive") != nullptr;
  }
  ParseFraming();
}

// Settles where the body ends, as chunked_ or as contentLength_. Contradictions are refused rather
// than resolved, because a wrong end would make body bytes be read as the next request.
void DAVClient::ParseFraming() {
  // The body's length: every Content-Length must be the same number.
  bool haveLength = false;
  int64_t length = 0;
  // The transfer codings of every Transfer-Encoding line, in order.
  int codings = 0;
  bool unknownCoding = false;
  bool lastChunked = false;
  for (const Header& h : headers_) {
    const char* name = buffer_ + h.name;
    const char* value = buffer_ + h.value;
    if (strcasecmp(name, "Content-Length") == 0) {
      int64_t v = 0;
      // Digits only, so a list such as "5, 5" in one line is refused, while two separate lines
      // with 5 are accepted.
      if (!ParseLength(value, v)) KD_THROW(xInvalidHTTPRequest, "Invalid Content-Length: %s", TextExcerpt(value));
      if (haveLength && v != length) KD_THROW(xInvalidHTTPRequest, "Differing Content-Length values");
      haveLength = true;
      length = v;
    } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
      for (const char* c = value; *c;) {
        while (*c == ',' || IsOWS(*c)) c++;
        if (!*c) break;
        const char* e = c;
        while (*e && *e != ',' && *e != ';' && !IsOWS(*e)) e++;
        const std::string_view coding(c, size_t(e - c));
        const auto is = [&](const char* known) {
          return coding.size() == strlen(known) && strncasecmp(coding.data(), known, coding.size()) == 0;
        };
        // Overwritten for every coding across all the lines, so in the end it tells about the last
        // one.
        lastChunked = is("chunked");
        if (!lastChunked && !is("gzip") && !is("x-gzip") && !is("deflate") && !is("compress") && !is("x-compress")) {
          unknownCoding = true;
        }
        codings++;
        c = e;
        while (*c && *c != ',') c++;  // parameters of the coding
      }
      if (codings == 0) KD_THROW(xInvalidHTTPRequest, "Empty Transfer-Encoding");
    }
  }
  if (codings > 0) {
    if (haveLength) KD_THROW(xInvalidHTTPRequest, "Content-Length with Transfer-Encoding");
    if (unknownCoding) {
      failCode_ = 501;
      KD_THROW(xInvalidHTTPRequest, "Unknown transfer coding");
    }
    // "chunked, gzip" ends here with 400, since the end of such a body cannot be found. "gzip,
    // chunked" passes this test and gets 501 below, because chunked alone is supported.
    if (!lastChunked) KD_THROW(xInvalidHTTPRequest, "Transfer-Encoding does not end in chunked");
    if (codings > 1) {
      failCode_ = 501;
      KD_THROW(xInvalidHTTPRequest, "Transfer coding not supported");
    }
    chunked_ = true;
    contentLength_ = 0;
    return;
  }
  chunked_ = false;
  contentLength_ = length;
  if (uint64_t(contentLength_) > uint64_t(kMaxContentLength)) {
    failCode_ = 413;
    KD_THROW(xInvalidHTTPRequest, "Content length too large (%lld)", static_cast<long long>(contentLength_));
  }
}

// Decides how the body reaches the handler: whole in the buffer, which ReadRequest then fills, or
// streamed through GetSocketData. False ends the connection.
bool DAVClient::PrepareBody() {
  buffered_ = BufferRequestBody();
  // A body to be buffered needs its length in advance, and a chunked one has none.
  if (chunked_ && buffered_) {
    keepAlive_ = false;
    SendTextResponse(411, "Invalid transfer encoding");
    return false;
  }
  if (strcasecmp(GetHeader("Content-Encoding", ""), "deflate") == 0) {
    deflate_ = true;
    inflateInfo_.stream = z_stream{};
    // A failed inflateInit is not reported here; GetUncompressedSocketData throws when the body is
    // read.
    inflateInfo_.initialised = inflateInit(&inflateInfo_.stream) == Z_OK;
    inflateInfo_.incomingBufferLen = 0;
    inflateInfo_.inputState = 0;
  }
  consumed_ = 0;
  bodyPos_ = headerLength_;
  // State 1 is left for a buffered body of known, non-zero length. A streamed or empty one lets
  // the handler start at once.
  readState_ = (!buffered_ || chunked_ || contentLength_ == 0) ? 2 : 1;
  // When the whole body is already here, the client is not waiting and needs no interim answer.
  const bool bodyToCome = chunked_ || contentLength_ > int64_t(used_ - headerLength_);
  if (strcasecmp(GetHeader("Expect", ""), "100-continue") == 0 && bodyToCome) {
    if (!AllowContinue()) return false;
    // A body read before the handler is asked for now; one the handler reads is asked
    // for only when it reads it, so an answer the handler decides from the head (405,
    // 409, 412 ...) comes without a "100 Continue" before it (RFC 9110 10.1.1).
    if (readState_ == 1)
      SendContinue();
    else
      continuePending_ = true;
  }
  if (readState_ == 2 && buffered_) consumed_ = contentLength_;
  return true;
}

// Moves what follows the finished request to the front of the buffer. bodyPos_ must stand at the
// end of the body; unread body bytes would otherwise be parsed as a request.
void DAVClient::KeepFollowingBytes() {
  const int end = std::min(bodyPos_, used_);
  const int left = used_ - end;
  if (left > 0 && end > 0) memmove(buffer_, buffer_ + end, size_t(left));
  used_ = left;
  buffer_[used_] = 0;
}

// ParseHeaders ended the method with a NUL at the start of the buffer, so the buffer itself is the
// method's string.
const char* DAVClient::Method() const { return pathOffset_ >= 0 ? buffer_ : ""; }

const char* DAVClient::Path() const {
  if (pathConverted_) return convertedPath_.c_str();
  return pathOffset_ >= 0 ? buffer_ + pathOffset_ : "";
}

// Null when the request had no '?', but "" for a bare one such as "/a?".
const char* DAVClient::Query() const { return queryOffset_ >= 0 ? buffer_ + queryOffset_ : nullptr; }

// Null for a streamed or an empty body. Pipelined bytes may follow directly, so use it together
// with BufferedBodyLength and not as a C string.
const char* DAVClient::BufferedBody() const {
  return buffered_ && readState_ == 2 && contentLength_ > 0 ? buffer_ + headerLength_ : nullptr;
}

int64_t DAVClient::BufferedBodyLength() const { return BufferedBody() ? contentLength_ : 0; }

// The first header with that name, in any case. The pointer leads into the buffer and ends with
// its next growth or the next request.
const char* DAVClient::GetHeader(const char* name, const char* defaultValue) const {
  for (const Header& h : headers_) {
    if (strcasecmp(buffer_ + h.name, name) == 0) return buffer_ + h.value;
  }
  return defaultValue;
}

namespace {

// The first parameter of the query with that name ("name=" at the query's start or after
// an '&'; inside another parameter's name or value it does not count), or null.
const char* FindQueryParameter(const char* query, const char* name) {
  if (!query || !*name) return nullptr;
  // With the query "xid=1&id=2" and the name "id=", the match at 1 follows an 'x' and is passed
  // over; the one at 6 follows the '&' and counts.
  for (const char* at = strstr(query, name); at; at = strstr(at + 1, name))
    if (at == query || at[-1] == '&') return at;
  return nullptr;
}

}  // namespace

// The name includes its '=', because the number is read directly behind it. The default stands for
// a missing parameter; one without digits gives 0.
int DAVClient::GetQueryInt(const char* name, int defaultValue) const {
  const char* at = FindQueryParameter(Query(), name);
  return at ? int(strtol(at + strlen(name), nullptr, 10)) : defaultValue;
}

int64_t DAVClient::GetQueryInt64(const char* name, int64_t defaultValue) const {
  const char* at = FindQueryParameter(Query(), name);
  return at ? int64_t(strtoll(at + strlen(name), nullptr, 10)) : defaultValue;
}

void DAVClient::GetQueryString(const char* name, CStr& result) const {
  result.Clear();
  const char* at = FindQueryParameter(Query(), name);
  if (!at) return;
  at += strlen(name);
  // Cut at the '&' before decoding, so an encoded "%26" stays inside the value.
  const char* end = strchr(at, '&');
  const CStr raw(std::string_view(at, end ? size_t(end - at) : strlen(at)));
  result = URLDecode(raw.c_str(), true);
}

// Decodes in place, which works because the result is never longer than the text. Returns the
// number of characters written, counting decoded NULs, which ParseHeaders uses to detect them.
int DAVClient::DecodeURL(char* text, bool plusAsSpace) {
  char* w = text;
  const char* r = text;
  while (*r) {
    if (*r == '%') {
      if (!r[1] || !r[2]) break;
      // A character that is no hex digit counts as 0: "%4z" becomes '@' (0x40) and "%zz" a NUL,
      // which ParseHeaders refuses in a path.
      const int high = HexValue(r[1]);
      const int low = HexValue(r[2]);
      *w++ = char((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
      r += 3;
    } else if (plusAsSpace && *r == '+') {
      *w++ = ' ';
      r++;
    } else {
      *w++ = *r++;
    }
  }
  while (*r) *w++ = *r++;  // after a cut-short escape the rest stays as it is
  *w = 0;
  return int(w - text);
}

// The bytes are counted after the send has returned; one that throws is not counted.
void DAVClient::SendData(const char* data, int length, int timeout) {
  sendwithtimeout(socket_, data, length, timeout);
  if (length <= 0) return;
  bytesSent_ += length;
  server_->AddByteCount(DAVServer::kBytesSent, length);
}

int DAVClient::ReceiveData(char* buffer, int maxLength, int timeout, bool throwOnTimeout) {
  const int n = recvwithtimeout(socket_, buffer, maxLength, timeout, throwOnTimeout);
  if (n > 0) {
    bytesReceived_ += n;
    server_->AddByteCount(DAVServer::kBytesReceived, n);
  }
  return n;
}

// False for bodies their handler streams: PUT and multipart POST. Comparing 19 characters lets the
// boundary parameter follow. BufferedBodyEnd must leave out the same cases.
bool DAVClient::BufferRequestBody() {
  if (methodCode_ == kPut) return false;
  if (methodCode_ == kPost) return strncmp(GetHeader("Content-Type", ""), "multipart/form-data", 19) != 0;
  return true;
}

// False makes PrepareBody, and with it ReadRequest, give up the connection before any "100
// Continue" is sent.
bool DAVClient::AllowContinue() { return true; }

// False tells ReadRequest that the request has already been answered, so its body is skipped or
// the connection closed.
bool DAVClient::AdmitRequest() { return true; }

// False keeps PullHead to the head alone: bodyWanted_ becomes 0 and the worker reads the body.
bool DAVClient::LoopReadsBodies() const { return false; }

void DAVClient::SendContinue() {
  continuePending_ = false;
  if (httpVersion_ < 11) return;  // an HTTP/1.0 client knows no interim answers
  const bool started = responseStarted_;
  SendResponse(100, nullptr, nullptr, 0);
  // The interim answer is not the response itself. Leaving the flag set would make the real answer
  // look as if it had begun.
  responseStarted_ = started;
}

// Reads body bytes from the socket under two limits: the timeout for a wait without any byte, and
// a minimum rate over the whole body, which catches a client that sends just enough to avoid the
// first. Returns 0 when the client has closed.
int DAVClient::ReceiveBody(char* buffer, int maxLength, int timeout) {
  // The client waits for the interim answer before it sends the body.
  if (continuePending_ && !responseStarted_) SendContinue();
  const int64_t start = NowMs();
  if (bodyClockMs_ == 0) bodyClockMs_ = start;
  for (;;) {
    const int n = ReceiveData(buffer, maxLength, 1, false);
    if (n == 0) return 0;
    // The body's bytes so far: handed on, waiting in the buffer, and just read.
    const int64_t received = consumed_ + std::max(0, used_ - bodyPos_) + std::max(n, 0);
    const int64_t now = NowMs();
    // Beyond the grace time, every kBodyMinimumRate bytes received allow one more second.
    if (now - bodyClockMs_ > kBodyGraceMs + received * 1000 / kBodyMinimumRate) {
      // Both limits throw xSocketTimeout; this flag tells them apart afterwards.
      bodyTooSlow_ = true;
      KD_THROW(xSocketTimeout, "The request body came too slowly (%lld bytes in %lld s)",
               static_cast<long long>(received), static_cast<long long>((now - bodyClockMs_) / 1000));
    }
    if (n > 0) return n;
    if (server_->StopRequested()) KD_THROW(xRecvDisconnected, "Server stopping");
    if (now - start >= int64_t(timeout) * 1000) {
      KD_THROW(xSocketTimeout, "Connection timeout while waiting for data (%d)", timeout);
    }
  }
}

// Where handlers read a streamed body, inflated when the request said deflate. The timing around
// it is for the log and does not change the result.
bool DAVClient::GetSocketData(char* destination, int& count, int maxLength, int timeout) {
  const uint32_t started = GetTickCountMs();
  const bool delivered = deflate_ ? GetUncompressedSocketData(destination, count, maxLength, timeout)
                                  : GetRawSocketData(destination, count, maxLength, timeout);
  const uint32_t elapsed = GetTickCountMs() - started;
  // One second more than the timeout is allowed, as ReceiveBody waits in steps of a second. The
  // unsigned difference stays right when the tick count wraps.
  if (elapsed > uint32_t(timeout + 1) * 1000) {
    if (deflate_) {
      DAV_LOG(3, "TC Fail: %s (%d) - ret = GetUncompressedSocketData(data, len, maxLen, timeout);",
              "GetSocketData (comp)", int(elapsed));
    } else {
      DAV_LOG(3, "TC Fail: %s (%d) - ret = GetRawSocketData(data, len, maxLen, timeout);", "GetSocketData (raw)",
              int(elapsed));
    }
  }
  return delivered;
}

bool DAVClient::GetRawSocketData(char* destination, int& count, int maxLength, int timeout) {
  return chunked_ ? ReadChunked(destination, count, maxLength, timeout)
                  : ReadPlain(destination, count, maxLength, timeout);
}

// Delivers one piece per call: first what is in the buffer, then from the socket. With a length of
// 1000, 300 bytes buffered and room for 4096, the first call gives 300 and the next asks for at
// most 700, so bytes of a following request are not taken.
bool DAVClient::ReadPlain(char* destination, int& count, int maxLength, int timeout) {
  count = 0;
  const int64_t left = contentLength_ - consumed_;
  if (maxLength <= 0 || left <= 0) return false;
  const int inBuffer = used_ - bodyPos_;
  if (inBuffer > 0) {
    const int n = int(std::min<int64_t>({int64_t(maxLength), int64_t(inBuffer), left}));
    memcpy(destination, buffer_ + bodyPos_, size_t(n));
    bodyPos_ += n;
    consumed_ += n;
    count = n;
    return true;
  }
  const int n = ReceiveBody(destination, int(std::min<int64_t>(maxLength, left)), timeout);
  if (n <= 0) return false;
  consumed_ += n;
  count = n;
  return true;
}

// Delivers data from one chunk per call and steps over the framing between chunks. False means the
// last chunk has been read, or the client closed before it; chunkedDone_ tells which.
bool DAVClient::ReadChunked(char* destination, int& count, int maxLength, int timeout) {
  count = 0;
  if (maxLength <= 0) return false;
  for (;;) {
    if (chunkedDone_) return false;
    if (chunkLeft_ > 0) {
      const int inBuffer = used_ - bodyPos_;
      int n;
      if (inBuffer > 0) {
        n = std::min({maxLength, chunkLeft_, inBuffer});
        memcpy(destination, buffer_ + bodyPos_, size_t(n));
        bodyPos_ += n;
      } else {
        // Nothing buffered: the chunk's bytes go straight to the caller.
        n = ReceiveBody(destination, std::min(maxLength, chunkLeft_), timeout);
        if (n <= 0) return false;
      }
      chunkLeft_ -= n;
      consumed_ += n;
      // The CR LF behind the data is not read yet; NextChunkHeader checks it before the next size.
      if (chunkLeft_ == 0) chunkNeedsLineEnd_ = true;
      count = n;
      return true;
    }
    if (NextChunkHeader()) continue;
    // More framing is needed: keep the unread part after the head and read behind it.
    if (bodyPos_ > headerLength_) {
      const int left = used_ - bodyPos_;
      // Drops the framing and data already used, so the buffer does not grow with the body. The
      // head in front stays in place, because the header offsets point into it.
      memmove(buffer_ + headerLength_, buffer_ + bodyPos_, size_t(left));
      used_ = headerLength_ + left;
      bodyPos_ = headerLength_;
      buffer_[used_] = 0;
    }
    if (used_ + 1 >= capacity_ && !GrowBuffer()) KD_THROW(xInvalidHTTPRequest, "Chunk header too long");
    // This read may take in chunk data as well; the next round copies it out of the buffer.
    const int n = ReceiveBody(buffer_ + used_, capacity_ - used_ - 1, timeout);
    if (n <= 0) return false;
    used_ += n;
    buffer_[used_] = 0;
  }
}

// Reads the framing up to the next data or the end of the body. False means more bytes are needed;
// nothing has been moved then, so the next call starts over at the same place. For "\r\n5\r\n"
// after a chunk, pos becomes 2, the LF is found at 4, bodyPos_ moves on by 5 and chunkLeft_ is 5.
bool DAVClient::NextChunkHeader() {
  const char* p = buffer_ + bodyPos_;
  const int available = used_ - bodyPos_;
  int pos = 0;
  // The line end after the previous chunk's data.
  const auto lineEnd = [&](int at, int& next, const char* what) {
    if (at >= available) return false;
    if (p[at] != '\r') KD_THROW(xInvalidHTTPRequest, "%s", what);
    if (at + 1 >= available) return false;
    if (p[at + 1] != '\n') KD_THROW(xInvalidHTTPRequest, "%s", what);
    next = at + 2;
    return true;
  };
  if (chunkNeedsLineEnd_ && !lineEnd(0, pos, "Invalid chunk data end")) return false;

  const char* lf = static_cast<const char*>(memchr(p + pos, '\n', size_t(available - pos)));
  if (!lf) {
    // Without this bound, a size line that does not end would be collected up to the request
    // limit.
    if (available - pos > kMaxChunkLine)
      KD_THROW(xInvalidHTTPRequest, "Invalid chunk size: %s", TextExcerpt(p + pos, 64));
    return false;
  }
  // chunk-size = 1*HEXDIG, then extensions (BWS ";" BWS name [BWS "=" BWS value]),
  // then CRLF; nothing else (no spaces before the size, no sign, no "0x", no bare LF).
  const char* digits = p + pos;
  int64_t size = 0;
  const char* d = digits;
  for (; d < lf && HexValue(*d) >= 0; d++) {
    size = size * 16 + HexValue(*d);
    // Tested after every digit, so size cannot overflow however many digits come, and the result
    // fits chunkLeft_.
    if (size > INT_MAX) KD_THROW(xInvalidHTTPRequest, "Chunk size too large: %s", LineExcerpt(digits, lf));
  }
  if (d == digits) KD_THROW(xInvalidHTTPRequest, "Invalid chunk size: %s", LineExcerpt(digits, lf));
  if (lf == digits || lf[-1] != '\r' || !ValidChunkExtensions(d, lf - 1))
    KD_THROW(xInvalidHTTPRequest, "Invalid chunk size: %s", LineExcerpt(digits, lf));
  int next = int(lf - p) + 1;
  if (size > 0) {
    bodyPos_ += next;
    chunkLeft_ = int(size);
    chunkNeedsLineEnd_ = false;
    return true;
  }
  // The last chunk: only the empty line may follow (no trailer fields).
  if (!lineEnd(next, next, "Chunked trailer not accepted")) return false;
  bodyPos_ += next;
  chunkNeedsLineEnd_ = false;
  chunkedDone_ = true;
  return true;
}

// Fills the destination with inflated bytes. inputState is 0 while raw body may still come, 1 when
// it has ended, and 2 when the compressed stream has reached its own end. The loop runs until at
// least one byte is made, since a piece of input may yield none.
bool DAVClient::GetUncompressedSocketData(char* destination, int& count, int maxLength, int timeout) {
  count = 0;
  InflateInfo& z = inflateInfo_;
  if (z.inputState == 2) return false;
  if (!z.initialised) KD_THROW(xInflateError, "Inflate returned error (%d): %s", Z_STREAM_ERROR, "");
  z.stream.next_out = reinterpret_cast<Bytef*>(destination);
  z.stream.avail_out = uInt(std::max(maxLength, 0));
  int produced = 0;
  while (produced == 0 && maxLength > 0) {
    if (z.inputState == 0 && z.incomingBufferLen <= kInflateBufferLength - 1) {
      int inLength = 0;
      const uint32_t started = GetTickCountMs();
      if (GetRawSocketData(z.incomingBuffer + z.incomingBufferLen, inLength, kInflateBufferLength - z.incomingBufferLen,
                           timeout)) {
        z.incomingBufferLen += inLength;
      } else {
        // The raw body is finished, but inflate may still hold output, so the loop goes on without
        // reading.
        z.inputState = 1;
      }
      const uint32_t elapsed = GetTickCountMs() - started;
      if (elapsed > uint32_t(timeout + 1) * 1000) {
        DAV_LOG(3,
                "TC Fail: %s (%d) - gotData = GetRawSocketData(inflateInfo.incomingBuffer + "
                "inflateInfo.incomingBufferLen, &inLen, INFLATE_BUFFER_LEN - inflateInfo.incomingBufferLen, "
                "timeout);",
                "GetUncompressedSocketData (raw)", int(elapsed));
      }
    }
    z.stream.next_in = reinterpret_cast<Bytef*>(z.incomingBuffer);
    z.stream.avail_in = uInt(z.incomingBufferLen);
    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    // What this round added: everything written so far less what earlier rounds had made.
    const int made = maxLength - int(z.stream.avail_out) - produced;
    produced += made;
    if (made > 0) {
      bytesInflated_ += made;
      server_->AddByteCount(DAVServer::kBytesInflated, made);
    }
    const int unused = int(z.stream.avail_in);
    // Input that inflate did not take moves to the front, and the next read appends behind it.
    if (unused > 0 && unused < z.incomingBufferLen) memmove(z.incomingBuffer, z.stream.next_in, size_t(unused));
    z.incomingBufferLen = unused;
    if (rc == Z_STREAM_END) {
      z.inputState = 2;
      break;
    }
    // Z_BUF_ERROR says no progress was possible. While input can still come that is harmless;
    // after its end the stream was cut short.
    if (rc == Z_BUF_ERROR && z.inputState == 1) KD_THROW(xInsufficientData, "Incomplete incoming data stream");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      KD_THROW(xInflateError, "Inflate returned error (%d): %s", rc, z.stream.msg ? z.stream.msg : "");
    }
  }
  count = produced;
  // A last piece is still answered with true; the following call finds inputState 2 and returns
  // false.
  return produced > 0 || z.inputState != 2;
}

// GetSocketData in the form of a callback. The client argument must have been passed as a
// DAVClient*, as the cast from void* cannot check it.
bool DAVClient::BodySource(char* buffer, int& count, int maxLength, void* client) {
  return static_cast<DAVClient*>(client)->GetSocketData(buffer, count, maxLength, kBodyTimeout);
}

// False when the body ends first; the buffer then holds an unknown number of bytes. An empty piece
// also counts as the end, which keeps the loop from spinning.
bool DAVClient::ReadExact(char* buffer, int length) {
  int filled = 0;
  while (filled < length) {
    int count = 0;
    if (!GetSocketData(buffer + filled, count, length - filled, kBodyTimeout) || count <= 0) return false;
    filled += count;
  }
  return true;
}

// Reads the raw bytes even for a deflated body, since just the position behind it matters. It can
// throw like any body read.
void DAVClient::DrainRequestBody() {
  char scratch[1024];
  int count = 0;
  while (GetRawSocketData(scratch, count, sizeof scratch, kBodyTimeout)) {
  }
}

// True when the body has been read to its end, so the next request can follow on this connection.
// A chunked body left over is read away first if the connection is to be kept; for one with a
// length the state is merely reported.
bool DAVClient::FinishRequestBody() {
  if (chunked_) {
    if (!chunkedDone_ && keepAlive_) DrainRequestBody();
    return chunkedDone_;
  }
  return consumed_ >= contentLength_;
}
