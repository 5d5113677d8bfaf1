// DAVClient: one accepted connection of the embedded HTTP/1.1 server. Its connection
// loop reads each request into one growing buffer, parses the request line and the
// headers, decides how the body is read and dispatches to the per-method handler slots,
// which subclasses override; it repeats while the connection stays open (keep-alive).
// Handlers read a body that was not buffered through the body readers (plain, chunked,
// inflating) and answer through the response writer. One worker thread uses an object
// from Attach to its deletion; nothing here locks.
#pragma once

#include <netinet/in.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "foundation/port/KestrelLocalSocket.h"
#include "net/http/KestrelSocketIO.h"

class DAVServer;
class KDException;
typedef struct ssl_ctx_st SSL_CTX;

class DAVClient : public KestrelListNode<1> {
 public:
  // Method codes.
  enum Method {
    kUnknown = 0,
    kHead = 1,
    kGet = 2,
    kPropFind = 3,
    kPropPatch = 4,
    kMkCol = 5,
    kDelete = 6,
    kPut = 7,
    kCopy = 8,
    kMove = 9,
    kLock = 10,
    kUnlock = 11,
    kOptions = 12,
    kPost = 13,
  };

  static constexpr int kInlineBufferSize = 16384;
  static constexpr int kRequestLimit = 1048576;  // the largest request buffer
  static constexpr int kMaxPathLength = 51200;
  static constexpr int64_t kMaxContentLength = 5368709120LL;  // 5 GiB
  static constexpr int kInflateBufferLength = 16384;
  static constexpr int kSendTimeout = 45;  // seconds
  static constexpr int kBodyTimeout = 45;  // seconds
  // A body read on a worker holds that worker, so it must keep coming: after 20 seconds
  // at least 500 bytes a second on average (each 500 bytes buy one second more).
  static constexpr int64_t kBodyGraceMs = 20000;
  static constexpr int64_t kBodyMinimumRate = 500;  // bytes a second

  DAVClient();
  virtual ~DAVClient();
  DAVClient(const DAVClient&) = delete;
  DAVClient& operator=(const DAVClient&) = delete;

  // Binds the object to a socket accepted non-blocking (-1: none, for a transport of a
  // subclass). With a TLS context a TLS object is made for the socket (ssl is then
  // replaced).
  void Attach(DAVServer* server, int socket, SSL* ssl, const sockaddr_in* peer, SSL_CTX* tlsContext);
  // What the server knew of the connection when it accepted it: whether it came through
  // a Unix-domain socket, the port of the listening socket (0 for a Unix-domain one), and
  // the peer's credentials (null: unknown; over TCP only the uid is known).
  void SetAcceptInfo(bool localSocket, uint16_t listenPort, const ::PeerCredentials* credentials);
  bool IsLocalSocket() const { return localSocket_; }
  uint16_t ListenPort() const { return listenPort_; }
  // False when nobody could say who the peer is.
  bool PeerKnown() const { return peerKnown_; }
  const ::PeerCredentials& Credentials() const { return peerCredentials_; }
  // The peer's uid, -1 when it is not known.
  int64_t PeerUid() const { return peerKnown_ ? int64_t(peerCredentials_.uid) : -1; }
  // Whether the peer may take the workers the server keeps free (an administrator,
  // say). Asked once, on a worker, when the connection's first head is complete and its
  // peer known; the answer is kept as Privileged. No connection is privileged here.
  virtual bool PrivilegedPeer() { return false; }
  void SetPrivileged(bool privileged) { privileged_ = privileged; }
  bool Privileged() const { return privileged_; }
  // The connection loop; returns once the connection is closed.
  void ServeConnection();

  // The server's way, in two halves. The server's event loop waits for a request head
  // without a worker: BeginHead when the connection is ready for one, then PullHead each
  // time the socket is ready (non-blocking reads, the TLS handshake first), until it
  // answers kHeadReady (a worker may serve) or kHeadClosed (delete the connection);
  // HeadExpired says when the head's deadline or the idle limit has passed. A worker then
  // calls ServeReady: it serves that request and any complete one after it, and answers
  // true when the connection waits for its next head (BeginHead is done), false when
  // it is closed.
  enum HeadState { kHeadMore = 0, kHeadReady = 1, kHeadClosed = 2 };
  void BeginHead();
  int PullHead();
  // The head's deadline and the idle limit from their settings, for HeadExpired.
  static void HeadLimits(int64_t& headDeadlineMs, int64_t& idleLimitMs);
  bool HeadExpired(int64_t nowMs, int64_t headDeadlineMs, int64_t idleLimitMs) const;
  bool ServeReady();
  // While a head is pulled: the socket, and whether the TLS layer waits to write.
  int Socket() const { return socket_.s; }
  bool WantsWrite() const { return wantsWrite_; }
  // Bytes already read from the socket by the TLS layer, not yet taken.
  bool HasBufferedInput() const;
  // Whether the peer's credentials were looked for (SetAcceptInfo with the result).
  bool Identified() const { return identified_; }
  void SetIdentified() { identified_ = true; }
  // Whether a TCP peer was already looked up (at accept), so no worker asks again.
  bool PeerLookedUp() const { return peerLookedUp_; }
  void SetPeerLookedUp() { peerLookedUp_ = true; }
  // The connection counts against the process's connection limits under that peer
  // (DAVConnectionLimits) until it is deleted; and against its server's open count.
  void SetCounted(int64_t peer, bool privileged, bool limited);

  // The transport. SendData sends every byte or throws "xSocketTimeout" or
  // "xSendDisconnected". ReceiveData answers the count (0: peer closed), or -1 on a
  // time-out when throwOnTimeout is false; throws "xSocketTimeout" when it is true and
  // "xRecvDisconnected" on a socket error. Both add to the traffic counters.
  virtual void SendData(const char* data, int length, int timeout);
  virtual int ReceiveData(char* buffer, int maxLength, int timeout, bool throwOnTimeout);
  // True when the body is read whole into the request buffer before dispatch: false for
  // PUT and for a POST of "multipart/form-data", true otherwise.
  virtual bool BufferRequestBody();
  // Dispatches to the handler slot of the method. Whatever a handler throws is caught:
  // "xNotConfigured" is only logged; anything else is answered 500 when no answer has
  // started and ends the connection. Answers whether the connection may serve another
  // request (the body fully consumed).
  virtual bool HandleRequest();
  virtual void OnGet();
  virtual void OnPropFind();
  virtual void OnPropPatch();
  virtual void OnMkCol();
  virtual void OnDelete();
  virtual void OnPut();
  virtual void OnCopy();
  virtual void OnMove();
  virtual void OnLock();
  virtual void OnUnlock();
  virtual void OnOptions();
  virtual void OnHead();
  virtual void OnPost();
  // The answer to "Expect: 100-continue"; false closes the connection without an answer.
  virtual bool AllowContinue();
  // Asked once a request's head is parsed, before any of its body is read: false when
  // the request was answered already (refused). Its body is then skipped when it is
  // here whole, else the connection closes without waiting for it. True here.
  virtual bool AdmitRequest();
  // Whether the event loop reads the body of a request before a worker takes it, where
  // the base's BufferRequestBody would buffer it (told from a glance at the head): a
  // class that keeps the base's BufferRequestBody may say so. False here.
  virtual bool LoopReadsBodies() const;

  // The parsed request. Path and query are URL-decoded ('+' stays '+'); the path is
  // UTF-8 (converted from the system encoding when it was not).
  const char* Method() const;
  int MethodCode() const { return methodCode_; }
  const char* Path() const;
  const char* Query() const;  // null when the request had none
  int HTTPVersion() const { return httpVersion_; }
  bool KeepAlive() const { return keepAlive_; }
  int64_t ContentLength() const { return contentLength_; }
  bool IsChunked() const { return chunked_; }
  bool IsDeflated() const { return deflate_; }
  // A body read whole before dispatch (BufferRequestBody): its bytes in the request
  // buffer, and their count; null and 0 otherwise.
  const char* BufferedBody() const;
  int64_t BufferedBodyLength() const;
  const sockaddr_in& Peer() const { return peer_; }
  DAVServer* Server() const { return server_; }

  // The first header of that name (compared ignoring case), else the default.
  const char* GetHeader(const char* name, const char* defaultValue) const;
  // Query parameters by name with its '=' ("dir="), matched at the query's start or
  // after an '&' only, so "dir=" is not found inside "createdir=1".
  int GetQueryInt(const char* name, int defaultValue) const;
  int64_t GetQueryInt64(const char* name, int64_t defaultValue) const;
  // The parameter's text up to the next '&', URL-decoded with '+' as a space; empty
  // when absent.
  void GetQueryString(const char* name, CStr& result) const;

  // Body readers: each delivers up to maxLength bytes into destination, sets count and
  // answers true when bytes were delivered. GetSocketData inflates a deflated body;
  // GetRawSocketData reads the body as sent (chunked or plain).
  bool GetSocketData(char* destination, int& count, int maxLength, int timeout);
  bool GetRawSocketData(char* destination, int& count, int maxLength, int timeout);
  bool GetUncompressedSocketData(char* destination, int& count, int maxLength, int timeout);
  // A data-source callback over GetSocketData (45 s), the connection as user data.
  static bool BodySource(char* buffer, int& count, int maxLength, void* client);
  // Fills length bytes; false as soon as a read delivers nothing.
  bool ReadExact(char* buffer, int length);
  // Reads and discards the rest of the body.
  void DrainRequestBody();
  // After a handler: drains an unfinished chunked body when the connection stays open;
  // answers whether the body was fully consumed.
  bool FinishRequestBody();

  // The response writer. WriteText sends at once (or collects while a response head is
  // built); send failures are logged and dropped.
  void WriteText(const char* text, int length = -1);
  void SendStatusLine(int code);
  void SendHeader(const char* name, const char* value);
  // contentLength -1 leaves Content-Length out.
  void SendStandardHeaders(const char* contentType, int64_t contentLength, int64_t lastModified);
  // Status line, standard headers, the extra header lines (each with its "\r\n") and the
  // blank line in one send, then the body when one is given. bodyLength -1: the body's
  // text length. A handler that streams its body passes a null body with its length.
  void SendResponse(int code, const char* contentType, const char* body, int64_t bodyLength,
                    const char* extraHeaders = nullptr, int extraLength = -1, int64_t lastModified = 0);
  void SendTextResponse(int code, const char* message);
  bool ResponseStarted() const { return responseStarted_; }
  static const char* ReasonPhrase(int code);

  // Whether a handler's failure came from a body that breaks the framing rules (a bad
  // chunk line): answered 400, the connection closed.
  static bool IsBodyFramingError(const KDException& e);

  // Decodes %XY escapes in place ('+' as a space when asked); answers the new length.
  static int DecodeURL(char* text, bool plusAsSpace);

  int64_t ConnectionBytesReceived() const { return bytesReceived_; }
  int64_t ConnectionBytesSent() const { return bytesSent_; }
  int64_t ConnectionBytesInflated() const { return bytesInflated_; }

 protected:
  // Runs the handler slot of the request's method; what it throws passes on.
  void DispatchMethod();
  // Request reading, exposed to subclasses and tests.
  bool HeadersComplete();
  void ParseHeaders();
  // Ends the connection after the answer to this request (its body is not drained).
  void CloseAfterResponse() { keepAlive_ = false; }
  // The request's body came more slowly than the minimum rate, and its reading ended.
  bool BodyTooSlow() const { return bodyTooSlow_; }
  // The body was read to its end (nothing of it is left to drain).
  bool BodyConsumed() const { return chunked_ ? chunkedDone_ : consumed_ >= contentLength_; }

 private:
  struct Header {
    int name;  // offsets into the request buffer, each text ends in a NUL
    int value;
  };

  bool Handshake();
  void Close();
  // The request buffer starts as the inline one.
  void UseInlineBuffer();
  // Reads the next request (its head may already be buffered), serves it and keeps the
  // bytes after it; false when the connection is to be closed.
  bool ServeOne();
  // Reads the next request into the buffer (steps up to its dispatch); false closes.
  bool ReadRequest();
  // One read into the buffer for the connection loop: waits in 1 s steps until data
  // comes, the idle limit or (while reading a head) the head deadline passes, or the
  // server stops. Answers the count, or 0 to close.
  int ReadMore(int64_t headDeadlineMs);
  bool GrowBuffer();
  // The buffer's next capacity when it grows (0: at the request limit already).
  int NextCapacity() const;
  // For the event loop, once a head is complete: the buffer's length that holds its body
  // too when that body is read whole before dispatch (a plain Content-Length of at most
  // what the buffer may hold, not PUT nor a multipart POST, no "Expect"), else 0
  // (nothing to wait for).
  int BufferedBodyEnd() const;
  // GrowBuffer for a head read by the loop, within the server's head budget (false,
  // with headRefused_ set, when it does not fit); ReleaseHeadBytes gives them back.
  bool GrowHeadBuffer();
  void ReleaseHeadBytes();
  // The body's framing from Content-Length and Transfer-Encoding; throws for a head
  // whose framing is invalid (failCode_ says the answer).
  void ParseFraming();
  // Decides how the body is read after a parsed head; false closes the connection.
  bool PrepareBody();
  // Moves the bytes that follow the finished request to the buffer's start.
  void KeepFollowingBytes();
  // A body read with the caller's time-out in 1 s steps, so a stopping server is seen.
  int ReceiveBody(char* buffer, int maxLength, int timeout);
  bool ReadPlain(char* destination, int& count, int maxLength, int timeout);
  bool ReadChunked(char* destination, int& count, int maxLength, int timeout);
  // Reads the next chunk size line (and the empty line after the last chunk) out of
  // the buffer; false when more bytes are needed.
  bool NextChunkHeader();
  // Answers a handler's failure: 500 when no answer has started; the connection closes.
  bool FailRequest(const char* message);
  // The interim "100 Continue", which does not count as the request's answer.
  void SendContinue();

  DAVServer* server_ = nullptr;
  sockaddr_in peer_{};
  bool localSocket_ = false;
  uint16_t listenPort_ = 0;
  bool peerKnown_ = false;
  bool privileged_ = false;
  ::PeerCredentials peerCredentials_;
  SocketInfo socket_;

  char inline_[kInlineBufferSize];
  char* buffer_ = nullptr;
  int used_ = 0;
  int capacity_ = 0;
  int scanned_ = 0;          // bytes already searched for the end of the head
  int readState_ = 0;        // 0 head, 1 buffered body, 2 complete
  int64_t headStartMs_ = 0;  // when the connection became ready for the request (KClock)
  int64_t lastReadMs_ = 0;   // when bytes of the head last came (KClock)
  bool handshaken_ = false;  // the TLS handshake is done (or no TLS)
  bool wantsWrite_ = false;
  bool headTooLong_ = false;
  bool headRefused_ = false;  // the head did not fit the server's head budget
  int bodyWanted_ = -1;       // BufferedBodyEnd of the head being pulled (-1: not known yet)
  int64_t headBytes_ = 0;     // bytes of the server's head budget this connection holds
  bool identified_ = false;
  bool peerLookedUp_ = false;
  bool counted_ = false;  // in the server's open count
  bool limited_ = false;  // in the process's connection limits
  bool countedPrivileged_ = false;
  int64_t countedPeer_ = -1;

  // Parse results (offsets into the buffer, -1 for none).
  int pathOffset_ = -1;
  int queryOffset_ = -1;
  int headerLength_ = 0;
  std::vector<Header> headers_;
  int methodCode_ = kUnknown;
  int failCode_ = 400;  // the answer to a head ParseHeaders refused
  int httpVersion_ = 10;
  CStr convertedPath_;
  bool pathConverted_ = false;

  // Body state.
  int64_t contentLength_ = 0;
  int64_t consumed_ = 0;
  int bodyPos_ = 0;  // offset of the next unread body byte in the buffer
  int chunkLeft_ = 0;
  bool chunkedDone_ = false;        // the last chunk and the empty line after it were read
  bool chunkNeedsLineEnd_ = false;  // a chunk's data ended; its line end comes next
  bool chunked_ = false;
  bool deflate_ = false;
  bool buffered_ = false;
  bool answeredEarly_ = false;    // AdmitRequest answered the request
  bool continuePending_ = false;  // "Expect: 100-continue" not answered yet (sent when the body is read)
  int64_t bodyClockMs_ = 0;       // when a worker first waited for the body's bytes
  bool bodyTooSlow_ = false;

  bool keepAlive_ = false;
  bool responseStarted_ = false;
  CStr output_;
  bool collecting_ = false;

  struct InflateInfo {
    z_stream stream{};
    bool initialised = false;
    char incomingBuffer[kInflateBufferLength];
    int incomingBufferLen = 0;
    int inputState = 0;  // 0 more may come, 1 raw body ended, 2 stream ended
  } inflateInfo_;

  int64_t bytesReceived_ = 0;
  int64_t bytesSent_ = 0;
  int64_t bytesInflated_ = 0;
};
