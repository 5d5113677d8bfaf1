// KestrelHTTP: the one HTTP(S) client of the system, over libcurl's easy interface.
// Requests run on the caller's thread and block until the reply is complete; several
// threads may run requests on one client at once. Settings are made by the owner before
// requests start; SetProxy may come from any thread.
//
// A transport failure raises a KDException with a transport code; of a client set to
// (SetMarksOffline: the storage's clients and the online check's) it also marks the
// process offline (KestrelOnlineCheck). An HTTP status outside 2xx is not an error here.
// Bodies that no data callback takes are capped (KestrelHostSettings): a 2xx body past
// maxHeldBody fails ("xFileTooLarge"), of any other reply only the errorBodyHead is kept.
// Redirects are followed within http and https, never from https to http, and never to
// another origin while the request carries credentials: such a redirect is the final
// reply. A proxy that refuses the credentials fails the request with "xAccessDenied".
// Every HTTPS request verifies the peer certificate and host name against the system's
// CA store plus the extra bundle named by KestrelHosts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "config/ConfigEnums.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KFastMutex.h"

class MD5Hasher;
struct RateLimiterPair;

// A 2xx status.
inline bool IsHTTPSuccess(int status) { return status >= 200 && status <= 299; }
// A refusal that may pass by itself when asked again: a time-out (408), too many
// requests (429), and every 5xx but those that say the server cannot or will not do the
// request at all (501 Not Implemented, 505 HTTP Version Not Supported, 506, 508, 510).
bool HTTPStatusMayPass(int status);
// A failed HTTPS request whose peer certificate (chain or host name) did not verify:
// asked again, it fails again. Its code is "xSSLConnectFailed", as of a handshake that
// was cut, which may pass; its message begins with kCertificateRefusedText.
constexpr const char* kCertificateRefusedText = "HTTPS certificate not verified";
bool IsCertificateRefusal(const KDException& e);
typedef void CURL;

// The outcome of one request.
struct KestrelHTTPResult {
  int status = 0;                      // final status; 500 when none came
  int64_t bytesSent = 0;               // request-body bytes taken from the body source (before compression)
  int64_t bytesDelivered = 0;          // response-body bytes handed to a data callback
  CStr headers;                        // raw header block of the final response, CR LF kept
  CStr body;                           // response body that no data callback took (capped, below)
  unsigned char receivedMD5[16] = {};  // MD5 of every response-body byte received (see GetToCallback)
  unsigned char sentMD5[16] = {};      // MD5 of the request-body bytes taken from the source (or the
                                       // digest the caller gave for them)
  // False when the request read a body source that cannot be read again from its start;
  // such a request is not repeated once bytes were taken (RunWithRetry).
  bool bodyReplayable = true;
  // The body holds only the head of a reply outside 2xx; the rest was dropped.
  bool bodyCut = false;
};

// Handed to a data callback with every chunk.
struct HTTPDataReceivedContext {
  int64_t contentLength = -1;  // "Content-Length:", -1 when absent, 0 for 204 without it
  int64_t totalLength = -1;    // the size after '/' in "Content-Range:", else contentLength
  void* userData = nullptr;
};

// Callbacks. Any of them may throw a KDException to abort the request; it is rethrown by
// the request.
using HTTPDataCallback = void (*)(const char* data, int length, HTTPDataReceivedContext& context);
// Called once, when the header block of the final response is complete.
using HTTPHeaderCallback = void (*)(int status, int64_t totalLength, CStr headers, void* userData);
// Writes up to maximum bytes and their count (0 = no more data); false = the source failed.
using HTTPBodySource = bool (*)(char* buffer, int* count, int maximum, void* userData);
// Puts the body source back to its start.
using HTTPRewindCallback = bool (*)(void* userData);
using HTTPProgressHook = void (*)(void* userData, double downloadTotal, double downloaded, double uploadTotal,
                                  double uploaded);

class KestrelHTTP {
 public:
  KestrelHTTP();
  ~KestrelHTTP();
  KestrelHTTP(const KestrelHTTP&) = delete;
  KestrelHTTP& operator=(const KestrelHTTP&) = delete;

  // Settings.
  // Keeps idle handles, and with them their open connections, between requests: one for
  // each request that ran at the same time, up to kMaxIdleHandles.
  void SetReuseConnection(bool reuse);
  // "[scheme://][user:password@]host[:port]"; null or "" for a direct connection.
  void SetProxy(const char* proxy);
  CStr GetProxy() const;
  // Requests go to the Unix-domain socket at path (the host names only the Host header);
  // null or "" for TCP. Set before the first request.
  void SetUnixSocketPath(const char* path) { unixSocketPath_ = path ? path : ""; }
  void SetDebugTrace(bool on) { debugTrace_ = on; }
  // Whether a transport failure of this client marks the whole process offline: on for
  // the clients of the storage (its requests, gateway and signer) and of the online-check
  // host; off by default, so an unreachable notification or web-service host does not.
  void SetMarksOffline(bool on) { marksOffline_ = on; }
  // When off, no request asks the server for "100 Continue" before sending its body.
  void SetAllow100Continue(bool allow) { allow100Continue_ = allow; }
  // Socket buffers to ask for, in bytes (0 = the system default).
  void SetSocketBufferSizes(int receiveSize, int sendSize) {
    receiveBufferSize_ = receiveSize;
    sendBufferSize_ = sendSize;
  }
  // The service's limiters (null = no limit); not owned.
  void SetRateLimiters(RateLimiterPair* limiters) { rateLimiters_ = limiters; }
  RateLimiterPair* GetRateLimiters() const { return rateLimiters_; }
  // The longest 2xx body this client holds when no data callback takes it; 0 for the
  // process-wide setting (KestrelHostSettings::maxHeldBody).
  void SetMaxHeldBody(int64_t bytes) { maxHeldBody_ = bytes; }
  const char* UserAgent() const { return userAgent_; }

  // Verbs. host may carry ":port"; path includes the query; headers are extra request
  // header lines separated by CR LF (null or "" for none). timeout is a stall limit in
  // seconds: a transfer that moves less than one byte per second for that long fails.
  void Get(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers, int timeout);
  // The body of a 2xx reply goes to the data callback; other bodies to the result. With
  // bodyMD5, the bytes handed to the callback are hashed into it (which may go on from
  // earlier requests, as the ranges of one object do) and not into receivedMD5.
  void GetToCallback(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                     int64_t resumeOffset, HTTPDataCallback data, HTTPHeaderCallback header, void* userData,
                     HTTPProgressHook progress, void* progressUserData, int timeout, MD5Hasher* bodyMD5 = nullptr);
  // size -1 = unknown (sent chunked). maxSendSpeed in bytes per second, 0 = none.
  // The source is read once: the request is not repeated after it took bytes. sourceMD5
  // (16 bytes, or null): the MD5 of all the source gives, known beforehand; it is then
  // the result's sentMD5 and the bytes are not hashed on their way out.
  void PutFromSource(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                     int64_t size, HTTPBodySource source, void* sourceUserData, int64_t maxSendSpeed, int timeout,
                     bool deflate, HTTPProgressHook progress, void* progressUserData,
                     const unsigned char* sourceMD5 = nullptr);
  void Put(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
           const CStr& body, int timeout, bool deflate);
  void Post(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
            const CStr& body, int timeout);
  void PostToCallback(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                      const CStr& body, HTTPDataCallback data, HTTPHeaderCallback header, void* userData, int timeout,
                      HTTPProgressHook progress, void* progressUserData);
  // Sends bytes [first, end) of buffer.
  void PostBuffer(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                  const char* buffer, int64_t first, int64_t end, int timeout);
  // Sends the whole file from its start.
  void PostFile(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                FILE* file, int timeout);
  void PostFromSource(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                      int64_t size, HTTPBodySource source, void* sourceUserData, int timeout);
  // The source is rewound before the body is sent, so the request may be repeated.
  void PostFromRewindableSource(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                                const char* headers, int64_t size, HTTPBodySource source, void* sourceUserData,
                                HTTPRewindCallback rewind, void* rewindUserData, int timeout);
  // Time-out 10 s.
  void Head(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers);
  // Time-out 20 s.
  void Delete(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers);

  // Runs request (one attempt into result) up to retries + 1 times. Before every repeat
  // it sleeps a random 1000 ms to three times the previous pause, at most 5000 ms.
  // Repeated are: network failures and 5xx replies that may pass (HTTPStatusMayPass)
  // of attempts that moved no body bytes, and attempts for which extraRetry (attempt index) answers true, unless they
  // delivered body bytes to a data callback or took bytes from a body source that
  // cannot be replayed. Other failures are rethrown; the caller reads the last result.
  void RunWithRetry(const std::function<void()>& request, KestrelHTTPResult& result, uint8_t retries,
                    const std::function<bool(uint8_t attempt)>& extraRetry = {});
  // The sleeper of the retry pauses (milliseconds); by default a wait on KClock.
  void SetRetrySleeper(std::function<void(int milliseconds)> sleeper);

  // Header helpers on a raw header block.
  // The text after the first occurrence of name (ignoring case) up to the next CR.
  static bool GetHeaderValue(const char* name, const char* headers, CStr& out);
  // The 32 characters after "ETag:" and any blanks and double quotes.
  static bool GetETag(const char* headers, CStr& out);

  // libcurl's process-wide set-up, once at program start (requests also make sure of
  // it), and its clean-up at exit.
  static void GlobalInit();
  static void GlobalCleanup();

 private:
  struct Request;
  struct Transfer;

  void DoRequest(Request& request, KestrelHTTPResult& result);
  CURL* AcquireHandle();
  void ReleaseHandle(CURL* handle, bool ok);

  bool debugTrace_ = true;
  bool marksOffline_ = false;
  bool reuseConnection_ = false;
  bool allow100Continue_ = true;
  int sendBufferSize_ = 0;
  int receiveBufferSize_ = 0;
  char userAgent_[128];
  RateLimiterPair* rateLimiters_ = nullptr;
  int64_t maxHeldBody_ = 0;
  static constexpr int kMaxIdleHandles = 8;
  mutable KFastMutex lock_;         // guards idleHandles_ and proxy_
  std::vector<CURL*> idleHandles_;  // the last released at the back
  CStr proxy_;
  CStr unixSocketPath_;
  std::function<void(int)> retrySleeper_;
};

// Splits "http://host[:port]/path" or "https://...". host is the text up to the first
// '/' after the scheme, path the rest ("/" when there is none). False for any other
// scheme.
bool SplitURL(const char* url, CStr& host, CStr& path, bool& https);

// A reply as an exception carries it: status, header block and no more of the body than
// the head an error reply keeps (KestrelHostSettings::errorBodyHead), which is read for
// the server's error fields.
KDHTTPReply ReplyForException(const KestrelHTTPResult& result);

// Percent-encoding of the texts requests carry: RFC 2396's unreserved characters
// (A-Z a-z 0-9 - _ . ! ~ * ' ( )) stay, every other byte becomes %xx (lowercase hex).
// A path keeps '/' (unless keepSlash is false: one path segment) and writes a blank as
// %20; a query value encodes '/' and writes a blank as '+'. Null reads as "".
CStr URLEncodePath(const char* text, bool keepSlash = true);
CStr URLEncodeQuery(const char* text);
