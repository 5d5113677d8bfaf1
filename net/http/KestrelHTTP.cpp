/*
 * Runs HTTP and HTTPS requests over libcurl, one blocking transfer per call. Each verb fills a
 * Request and passes it to DoRequest, which takes an easy handle, puts a Transfer on the stack,
 * sets the options and performs. libcurl then calls back into the Transfer, which judges header
 * blocks and redirects, feeds the request body and stores or forwards the reply. Failures are kept
 * there and raised after the handle is released. Idle handles are shared under lock_. RunWithRetry
 * wraps a verb call and uses the byte counters in the result to decide whether it may run again.
 */
#include "net/http/KestrelHTTP.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelRedact.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/HTTPErrorDetails.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/http/KestrelSocketIO.h"
#include "net/http/KestrelTrustStore.h"
#include "net/http/RateLimiter.h"

namespace {

constexpr const char* kProductFullName = "Kestrel Disk Server Edition";
constexpr int kHTTPVersionNumber = 97;
constexpr int kDeflateBufferSize = 16384;
// A reply whose announced length reaches this many bytes gets no up-front reservation; its buffer
// grows as data arrives, so a large Content-Length alone allocates nothing.
constexpr int64_t kBodyReserveLimit = 10485760;
constexpr int kConnectTimeoutSeconds = 10;
constexpr int kDNSCacheSeconds = 30;
constexpr int kHeadTimeout = 10;
constexpr int kDeleteTimeout = 20;
// RunWithRetry draws each pause between this value and three times the previous pause, then cuts
// it to kMaxPauseMs.
constexpr int kFirstPauseMs = 1000;
constexpr int kMaxPauseMs = 5000;

enum Verb { kVerbGet = 0, kVerbPut = 1, kVerbPost = 2, kVerbDelete = 3, kVerbHead = 4 };

std::once_flag g_curlInit;

// libcurl's global setup must run once before the first handle is made. call_once makes threads
// that construct their first KestrelHTTP together wait for the same single setup.
void EnsureCurlInit() {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The steady clock does not jump when the system time is set, so differences between two readings
// are real durations. A single reading means nothing by itself.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first line of a header block that starts with name (ignoring case); null when
// there is none.
const char* FindHeaderLine(const char* block, const char* name) {
  const size_t n = std::strlen(name);
  for (const char* line = block; line && *line;) {
    // Only the start of the line is compared, so callers pass the colon as part of the name;
    // otherwise a longer header name with the same beginning would match too.
    if (strncasecmp(line, name, n) == 0) return line;
    line = std::strchr(line, '\n');
    if (line) line++;
  }
  return nullptr;
}

// Bodies the caller already holds in memory.
struct MemorySource {
  // Borrowed from the caller, who must keep the bytes alive and unchanged until the request
  // returns.
  const char* data;
  int64_t size;
  int64_t position = 0;
};

// Body source over a MemorySource: copies the next piece and moves position on. False means
// nothing is left, which TakeFromSource treats as a failure; with a known size the readers stop by
// count and do not ask again at the end.
bool ReadMemory(char* buffer, int* count, int maximum, void* p) {
  auto* m = static_cast<MemorySource*>(p);
  const int64_t left = m->size - m->position;
  if (left <= 0) return false;
  // The minimum is taken in 64 bits, so a body larger than an int can hold is handed out in pieces
  // that fit.
  const int n = static_cast<int>(std::min<int64_t>(left, maximum));
  std::memcpy(buffer, m->data + m->position, size_t(n));
  m->position += n;
  *count = n;
  return true;
}

bool RewindMemory(void* p) {
  static_cast<MemorySource*>(p)->position = 0;
  return true;
}

// Body source over an open FILE. End of file and a read error both give zero bytes and so false,
// which means a file that shrank since PostFile measured it fails the request instead of leaving
// the server waiting.
bool ReadFileSource(char* buffer, int* count, int maximum, void* p) {
  const size_t n = std::fread(buffer, 1, size_t(maximum), static_cast<FILE*>(p));
  if (n == 0) return false;
  *count = static_cast<int>(n);
  return true;
}

// A successful seek also clears the stream's end-of-file mark, so the file can be read again after
// a complete pass.
bool RewindFile(void* p) { return fseeko(static_cast<FILE*>(p), 0, SEEK_SET) == 0; }

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds one line to the list, creating the list on the first call. When the append fails, the old
// list is untouched and still owned by the caller's pointer.
void AppendHeader(HeaderList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) KD_THROW(xFailed, "Out of memory for request headers");
  // curl_slist_append returns the head of the list, which is the old pointer unless the list was
  // empty. Without the release, reset would free the very list it is about to own.
  list.release();
  list.reset(grown);
}

// The extra header text, one list entry per non-empty line.
void AppendHeaderLines(HeaderList& list, const char* text) {
  if (!text) return;
  const char* p = text;
  while (*p) {
    // Cutting at either line-end character keeps line breaks out of the entries: "A: 1\r\nB:
    // 2\r\n" becomes the two entries "A: 1" and "B: 2".
    const size_t n = std::strcspn(p, "\r\n");
    if (n > 0) AppendHeader(list, CStr(std::string_view(p, n)).c_str());
    p += n;
    while (*p == '\r' || *p == '\n') p++;
  }
}

// Turns a libcurl result into the exception code callers act on. DoRequest calls it last among its
// transport checks, when no callback left an exception that tells the cause better. The detail is
// libcurl's error buffer, which may be empty.
[[noreturn]] void ThrowTransportError(CURLcode rc, const char* detail, const char* host) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      KD_THROW(xDNSLookupFailed, "DNS lookup failed: %s [%s]", detail, host);
    case CURLE_COULDNT_CONNECT:
      KD_THROW(xConnectFailed, "HTTP connection failed: %s [%s]", detail, host);
    case CURLE_OPERATION_TIMEDOUT:
      KD_THROW(xSocketTimeout, "HTTP connection timed out: %s", detail);
    case CURLE_SSL_CONNECT_ERROR:
      KD_THROW(xSSLConnectFailed, "HTTPS connection failed: %s [%s]", detail, host);
    case CURLE_PEER_FAILED_VERIFICATION:  // a certificate that does not verify
      // The message has to begin with kCertificateRefusedText: IsCertificateRefusal recognises the
      // case by that prefix, as the code is the same as for a failed handshake.
      KD_THROW(xSSLConnectFailed, "%s: %s [%s]", kCertificateRefusedText, detail, host);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      KD_THROW(xRecvDisconnected, "HTTP receive disconnected: %s", detail);
    case CURLE_SEND_ERROR:
      KD_THROW(xSendDisconnected, "HTTP send disconnected: %s", detail);
    // Also reached when the redirect limit is exceeded, so the result number and libcurl's own
    // text are included.
    default:
      KD_THROW(xHTTPRequestFailed, "HTTP error (%d) %s: %s", static_cast<int>(rc), curl_easy_strerror(rc), detail);
  }
}

// True when the request would hand credentials to whoever answers it: a credential
// header or query value (the ones a trace hides).
bool CarriesCredentials(const char* headers, const char* path) {
  for (const char* text : {headers, path}) {
    const CStr original(text ? text : "");
    // Any change RedactSecrets makes to the text counts as a credential found, so the redirect
    // rule and the trace agree on what is secret.
    if (RedactSecrets(original) != original) return true;
  }
  return false;
}

// The parts of an absolute URL that decide where a request goes.
struct Origin {
  CStr scheme;
  CStr host;
  CStr port;
  bool SameAs(const Origin& other) const {
    return scheme == other.scheme && host.CompareNoCase(other.host.c_str()) == 0 && port == other.port;
  }
};

// location resolved against base; false when it is not a URL. A URL without host (such
// as file:) gives an empty host.
bool ResolveURL(const CStr& base, const CStr& location, CStr& url, Origin& origin) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  const struct {
    CURLUPart part;
    unsigned flags;
    CStr* out;
    bool needed;
  } parts[] = {{CURLUPART_URL, 0, &url, true},
               {CURLUPART_SCHEME, 0, &origin.scheme, true},
               {CURLUPART_HOST, 0, &origin.host, false},
               {CURLUPART_PORT, CURLU_DEFAULT_PORT, &origin.port, false}};
  // The loop goes through all parts even after a failure so that each text libcurl allocated is
  // freed; curl_free accepts null. On a false return the outputs may be partly filled.
  for (const auto& p : parts) {
    char* text = nullptr;
    if (ok && curl_url_get(u, p.part, &text, p.flags) == CURLUE_OK && text) {
      *p.out = text;
    } else if (p.needed) {
      ok = false;
    }
    curl_free(text);
  }
  curl_url_cleanup(u);
  // CheckRedirect compares the scheme with lower-case literals, and SameAs compares it exactly.
  origin.scheme.MakeLower();
  return ok;
}

}  // namespace

// One request's arguments, filled by the verbs.
struct KestrelHTTP::Request {
  // A null host becomes an empty string and a null path "/", so the URL can be formatted without
  // checks. The pointers are borrowed and must stay valid until DoRequest returns.
  Request(int verb_, bool https_, const char* host_, const char* path_, const char* headers_, int timeout_)
      : verb(verb_),
        https(https_),
        host(host_ ? host_ : ""),
        path(path_ ? path_ : "/"),
        headers(headers_),
        timeout(timeout_) {}

  int verb;
  bool https;
  const char* host;
  const char* path;
  const char* headers;
  int timeout;
  int64_t size = -1;  // request-body size, -1 unknown
  HTTPBodySource source = nullptr;
  void* sourceUserData = nullptr;
  HTTPRewindCallback rewind = nullptr;
  void* rewindUserData = nullptr;
  bool replayable = true;
  bool deflate = false;
  int64_t maxSendSpeed = 0;
  int64_t resumeOffset = 0;
  HTTPDataCallback data = nullptr;
  HTTPHeaderCallback header = nullptr;
  void* userData = nullptr;
  HTTPProgressHook progress = nullptr;
  void* progressUserData = nullptr;
  MD5Hasher* bodyMD5 = nullptr;              // takes the 2xx body bytes handed to data
  const unsigned char* sourceMD5 = nullptr;  // the source's digest, known beforehand
};

// The state of one transfer, shared by libcurl's callbacks. Every callback catches what
// it raises, keeps the first KDException and tells libcurl to abort; the request
// rethrows it.
struct KestrelHTTP::Transfer {
  // Moves forward only, until a rewind: kReading still takes bytes from the source, kFinishing has
  // them all and drains the compressor, kFinished has handed out the last compressed byte.
  enum DeflateState { kReading, kFinishing, kFinished };

  Transfer(const Request& r, KestrelHTTPResult& res, CURL* h) : request(r), result(res), handle(h) {
    context.userData = r.userData;
  }
  // deflateEnd may only run on a stream that deflateInit accepted, which zlibOpen records.
  ~Transfer() {
    if (zlibOpen) deflateEnd(&zlib);
  }

  const Request& request;
  KestrelHTTPResult& result;
  CURL* handle;
  bool debugTrace = false;
  bool viaProxy = false;
  CStr proxyHost;            // the proxy without its credentials
  int lastIntermediate = 0;  // status of the last header block that was not the final one
  // Redirects: the URL being fetched, and whether the request carries credentials,
  // which go to no other origin.
  CStr currentURL;
  bool carriesCredentials = false;
  bool stoppedAtRedirect = false;  // the transfer was ended at a redirect not to follow
  // Limits in bytes, copied before the transfer starts, so a settings change midway does not
  // affect it.
  int64_t maxHeldBody = 0;
  int64_t errorBodyHead = 0;
  int64_t maxHeaderBlock = 0;
  int sendBufferSize = 0;
  int receiveBufferSize = 0;
  RateLimiterPair* limiters = nullptr;
  // Shared ownership keeps the bundle alive until the transfer ends, even if the global one is
  // replaced meanwhile.
  std::shared_ptr<const KestrelCABundle> extraCABundle;
  std::unique_ptr<KDException> captured;
  MD5Hasher receivedMD5;
  MD5Hasher sentMD5;
  HTTPDataReceivedContext context;
  int64_t lastSourceReturn = SteadyMs();  // when the body source last returned
  int64_t lastSourceDuration = 0;         // how long that call took
  // Deflated bodies.
  z_stream zlib{};
  bool zlibOpen = false;
  DeflateState deflateState = kReading;
  // Source bytes waiting to be compressed; the first inputLength of them are valid and always
  // start at offset 0.
  std::unique_ptr<unsigned char[]> input;
  int inputLength = 0;

  // The copy is needed because the exception object lives only as long as the catch block that
  // calls this. Later failures are usually consequences of the abort, so they must not displace
  // the first.
  void Capture(KDException& e) {
    if (captured) return;
    e.AddLocation(__FILE__, __LINE__, "");
    captured = std::make_unique<KDException>(e);
  }
  void CaptureUnknown() {
    if (!captured) captured = std::make_unique<KDException>(KD_EXCEPTION(xFailed, "Transfer callback failed"));
  }

  // deflateInit writes the zlib format, which is what the "Content-Encoding: deflate" header
  // promises. OnRead chooses ReadDeflated by zlibOpen, so this must run before the transfer.
  void StartDeflate() {
    if (deflateInit(&zlib, 9) != Z_OK) KD_THROW(xDeflateError, "Failed to start compressing the request body");
    // Set before the buffer is allocated, so that the destructor still ends the stream if the
    // allocation throws.
    zlibOpen = true;
    input = std::make_unique<unsigned char[]>(kDeflateBufferSize);
  }

  // Response headers, one line per call. False stops the transfer at a redirect that is
  // not followed (its reply is then the final one).
  bool HeaderLine(const char* line, size_t length) {
    // An empty line ends a header block. Until it arrives the lines only pile up in
    // result.headers; the decisions below need the complete block.
    const bool blank = (length == 2 && line[0] == '\r' && line[1] == '\n') || (length == 1 && line[0] == '\n');
    if (!blank) {
      // Checked before the append, so an endless header block cannot grow the buffer past the
      // limit. The count starts again after each intermediate block, which clears the headers.
      if (int64_t(result.headers.Length()) + int64_t(length) > maxHeaderBlock)
        KD_THROW(xParseHeaderFailed, "Reply header block longer than %lld bytes", maxHeaderBlock);
      result.headers.Append(line, static_cast<unsigned>(length));
      return true;
    }
    const CStr& block = result.headers;
    const unsigned space = block.Find(' ');
    if (space == CStr::npos) KD_THROW(xParseHeaderFailed, "Failed to find result string");
    // The status is the number after the first space: "HTTP/1.1 206 Partial Content" gives 206.
    const int status = std::atoi(block.c_str() + space + 1);
    // -1 stands for a length the server did not announce; a 204 has no body by definition and
    // counts as 0.
    int64_t contentLength = -1;
    CStr value;
    if (GetHeaderValue("Content-Length:", block.c_str(), value)) {
      contentLength = std::strtoll(value.c_str(), nullptr, 10);
    } else if (status == 204) {
      contentLength = 0;
    }
    int64_t totalLength = contentLength;
    if (const char* range = FindHeaderLine(block.c_str(), "Content-Range:")) {
      // A partial reply names the size of the whole after the slash: "Content-Range: bytes
      // 100-199/5000" with a Content-Length of 100 gives totalLength 5000. The slash must lie
      // before the line end, or one from a later header would be taken.
      const char* slash = std::strchr(range, '/');
      const char* end = std::strchr(range, '\n');
      if (slash && (!end || slash < end)) totalLength = std::strtoll(slash + 1, nullptr, 10);
    }
    // A temporary redirect's connection is not kept.
    if (status == 307) curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    Redirect redirect = kNoRedirect;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
      redirect = CheckRedirect(status);
    const bool intermediate = (status >= 100 && status <= 199) || redirect == kFollow ||
                              (viaProxy && (status == 407 || block.ContainsNoCase("connection established")));
    // Another header block follows this one, so all it left behind is dropped. Status returning to
    // 0 matters: CheckEarlyReply reads any other value as a final reply, and a "100 Continue"
    // would then break off the upload.
    if (intermediate) {
      lastIntermediate = status;
      result.headers.Clear();
      result.status = 0;
      context.contentLength = context.totalLength = 0;
      return true;
    }
    result.status = status;
    context.contentLength = contentLength;
    context.totalLength = totalLength;
    // Runs once the final status is known and before the body. It may raise, which ends the
    // transfer through OnHeader.
    if (request.header) request.header(status, totalLength, CStr(block), request.userData);
    if (redirect != kStop) return true;
    // OnHeader turns the false into a short count, which libcurl reports as a write error. This
    // flag tells DoRequest that the stop was intended.
    stoppedAtRedirect = true;
    return false;
  }

  // kNoRedirect is any other status, kFollow lets libcurl go on, kFinal is a redirect status
  // without Location whose reply is delivered as it is, and kStop ends the transfer with this
  // reply.
  enum Redirect { kNoRedirect, kFollow, kFinal, kStop };

  // What becomes of the redirect whose header block is complete. It stays within the
  // schemes spoken and never goes from https to http (both raise "xHTTPBadResult"), and
  // credentials go to no other origin: such a redirect ends the request with its reply.
  Redirect CheckRedirect(int status) {
    CStr location;
    if (!GetHeaderValue("Location:", result.headers.c_str(), location)) return kFinal;  // nothing to follow
    // GetHeaderValue returns the text straight after the colon, including the usual blank, which
    // would spoil the URL.
    location.TrimLeft(" \t");
    location.TrimRight(" \t");
    CStr target;
    Origin to;
    const char* refusal = nullptr;
    Origin from;
    CStr current;
    // Resolving the current URL against itself merely splits it into its origin, in the same
    // normal form as the target's.
    ResolveURL(currentURL, currentURL, current, from);
    if (!ResolveURL(currentURL, location, target, to)) {
      refusal = "Redirect to an unusable location refused: %s";
    } else if (to.scheme != "http" && to.scheme != "https") {
      refusal = "Redirect to another scheme refused: %s";
    } else if (from.scheme == "https" && to.scheme == "http") {
      refusal = "Redirect from https to http refused: %s";
    }
    if (refusal) {
      // HeaderLine has not stored the status yet, and ReplyForException copies it from the result.
      result.status = status;
      // The location may hold signed query values, so it is redacted before it enters the message,
      // and shortened as well.
      const CStr shown = TextExcerpt(RedactSecrets(location).c_str());
      throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", CStr::Format(refusal, shown).c_str(),
                        ReplyForException(result));
    }
    if (!to.SameAs(from) && carriesCredentials) return kStop;
    // The next redirect is resolved and compared against this hop. With a stale URL, a relative
    // location on the second hop would resolve to the wrong host and the origin check would judge
    // the wrong pair.
    currentURL = target;
    return kFollow;
  }

  // A chunk of the response body. False stops the transfer once the head of a reply
  // outside 2xx is complete (the rest is dropped with the connection).
  bool BodyChunk(const char* data, size_t length) {
    if (limiters) limiters->download.Throttle(static_cast<int>(length), false);
    const bool success = IsHTTPSuccess(result.status);
    if (request.data && success) {
      // Each byte is hashed once, into the caller's digest when it keeps one.
      (request.bodyMD5 ? *request.bodyMD5 : receivedMD5).Update(data, length);
      // Counted before the callback runs: if the callback raises, RunWithRetry must still see that
      // bytes were handed over and not repeat the request.
      result.bytesDelivered += int64_t(length);
      request.data(data, static_cast<int>(length), context);
      return true;
    }
    receivedMD5.Update(data, length);
    CStr& body = result.body;
    // A held success body and an error body have different limits. The clamp keeps limit + 10, the
    // largest reservation made below, within an unsigned length.
    const int64_t limit = std::min<int64_t>(success ? maxHeldBody : errorBodyHead, 0xFFFFFF00u - 11);
    const int64_t room = limit - int64_t(body.Length());
    if (int64_t(length) > room) {
      // A success body is wanted whole, so too much of it is an error. An error body is only
      // evidence: with a limit of 4096 and 4000 bytes held, a chunk of 200 contributes its first
      // 96, bodyCut is set and the transfer stops.
      if (success) KD_THROW(xFileTooLarge, "Reply body larger than %lld bytes", limit);
      if (room > 0) body.Append(data, static_cast<unsigned>(room));
      result.bodyCut = true;
      return false;
    }
    const int64_t needed = int64_t(body.Length()) + int64_t(length);
    // With a known total the buffer is sized once: a total of 5000 reserves 5010. The server's
    // figure may be too small, hence at least needed bytes.
    if (body.IsEmpty() && context.totalLength >= 1 && context.totalLength < kBodyReserveLimit) {
      body.Reserve(static_cast<unsigned>(std::max(std::min(context.totalLength, limit) + 10, needed)));
    } else if (needed > int64_t(body.Capacity())) {
      // Growing by half keeps the number of copies low: 2000 bytes needed reserve 3000. The
      // product is formed in 64 bits and capped near the limit.
      body.Reserve(static_cast<unsigned>(std::min(needed * 3 / 2, limit + 10)));
    }
    body.Append(data, static_cast<unsigned>(length));
    return true;
  }

  // The server answered before the whole body was sent.
  void CheckEarlyReply() {
    if (result.status == 0) return;
    const int64_t now = SteadyMs();
    const CStr message = CStr::Format("Got headers while sending data (%d ST / %d GD [%lld/%lld])",
                                      static_cast<int>((now - lastSourceReturn) / 1000),
                                      static_cast<int>(lastSourceDuration / 1000), result.bytesSent, request.size);
    throw KDException(xSendCutoff, __FILE__, __LINE__, "", "xSendCutoff", message.c_str(), ReplyForException(result));
  }

  // Takes up to maximum bytes from the body source.
  int TakeFromSource(char* buffer, int maximum) {
    int count = 0;
    const int64_t start = SteadyMs();
    const bool ok = request.source(buffer, &count, maximum, request.sourceUserData);
    lastSourceReturn = SteadyMs();
    lastSourceDuration = lastSourceReturn - start;
    if (!ok) {
      if (zlibOpen) KD_THROW(xInsufficientData, "Failed to get data for sending");
      KD_THROW(xInsufficientData, "Failed to get data for sending [%lld/%lld]", result.bytesSent, request.size);
    }
    // A larger count would mean the source wrote past the buffer it was given.
    KD_ASSERT(count >= 0 && count <= maximum);
    // A source of known size must not end early: the server would wait for the rest.
    if (count == 0 && request.size >= 0 && result.bytesSent < request.size)
      KD_THROW(xInsufficientData, "Failed to get data for sending [%lld/%lld]", result.bytesSent, request.size);
    // A digest known beforehand is copied into the result by DoRequest, so hashing the body again
    // would be wasted work.
    if (!request.sourceMD5) sentMD5.Update(buffer, size_t(count));
    result.bytesSent += count;
    return count;
  }

  size_t ReadPlain(char* buffer, size_t room) {
    // Returning 0 tells libcurl that the body is complete. This comes before the early-reply
    // check, because a reply after the last byte is the normal case.
    if (request.size >= 0 && result.bytesSent >= request.size) return 0;
    // No source is acceptable only for a body of size 0, which the line above has already ended.
    if (!request.source) return CURL_READFUNC_ABORT;
    CheckEarlyReply();
    int64_t n = int64_t(room);
    // A source is never asked for more than the announced size, even if it has more to give.
    if (request.size >= 0) n = std::min(n, request.size - result.bytesSent);
    n = std::min<int64_t>(n, INT32_MAX);
    // The limiter may grant less than asked; the granted amount becomes the size of this read.
    if (limiters) n = limiters->upload.Throttle(static_cast<int>(n), true);
    return size_t(TakeFromSource(buffer, static_cast<int>(n)));
  }

  // Fills libcurl's buffer with compressed bytes. Each round tops up the input, compresses it and
  // keeps what deflate did not take. The loop repeats until there is some output or the stream has
  // ended, because returning 0 early would tell libcurl that the body is over.
  size_t ReadDeflated(char* buffer, size_t room) {
    if (deflateState == kFinished) return 0;
    const uInt outRoom = static_cast<uInt>(std::min<size_t>(room, UINT32_MAX));
    zlib.next_out = reinterpret_cast<Bytef*>(buffer);
    zlib.avail_out = outRoom;
    do {
      // A full input buffer skips the source, since a read with no room would return 0 bytes and
      // be mistaken for the end of the body.
      if (deflateState == kReading && inputLength < kDeflateBufferSize) {
        CheckEarlyReply();
        int64_t maximum = kDeflateBufferSize - inputLength;
        if (request.size >= 0) maximum = std::min(maximum, request.size - result.bytesSent);
        int count = 0;
        if (maximum > 0 && request.source) {
          count = TakeFromSource(reinterpret_cast<char*>(input.get()) + inputLength, static_cast<int>(maximum));
        }
        inputLength += count;
        // With a known size the end is seen as soon as the last byte is in, without another call
        // to the source. With 20000 bytes, the first read takes at most 16384, and kFinishing
        // follows once all 20000 are counted.
        if (count == 0 || (request.size >= 0 && result.bytesSent >= request.size)) deflateState = kFinishing;
      }
      zlib.next_in = input.get();
      zlib.avail_in = static_cast<uInt>(inputLength);
      // Z_SYNC_FLUSH pushes out what was read so far, so a slow source does not leave the server
      // without data. Z_FINISH is repeated on later calls until deflate reports the end of the
      // stream.
      const int rc = deflate(&zlib, deflateState == kFinishing ? Z_FINISH : Z_SYNC_FLUSH);
      if (rc == Z_STREAM_ERROR) KD_THROW(xDeflateError, "Failed to compress the request body");
      if (rc == Z_STREAM_END) deflateState = kFinished;
      inputLength = static_cast<int>(zlib.avail_in);
      // The rest moves to the front, so that new source bytes can be appended at inputLength. The
      // two ranges may overlap, which rules out memcpy.
      if (inputLength > 0) std::memmove(input.get(), zlib.next_in, size_t(inputLength));
    } while (zlib.avail_out == outRoom && deflateState != kFinished);
    const size_t produced = outRoom - zlib.avail_out;
    // The compressed size is known only now, so the limiter is charged afterwards and its answer
    // does not change the count.
    if (limiters && produced) limiters->upload.Throttle(static_cast<int>(produced), false);
    return produced;
  }

  // Prepares the body to be sent again, as libcurl asks when a redirect or an authentication round
  // repeats the upload. Counter, digest and compressor must all return to the start together: with
  // the old bytesSent, ReadPlain would take the body for already sent. A source without a rewind
  // callback cannot be repeated.
  bool Rewind() {
    if (!request.rewind || !request.rewind(request.rewindUserData)) return false;
    result.bytesSent = 0;
    sentMD5.Reset();
    if (zlibOpen) {
      deflateReset(&zlib);
      inputLength = 0;
      deflateState = kReading;
    }
    return true;
  }

  // libcurl's callbacks.
  static size_t OnHeader(char* line, size_t size, size_t count, void* p) {
    auto* t = static_cast<Transfer*>(p);
    try {
      // Any count other than the one received makes libcurl abort the transfer.
      return t->HeaderLine(line, size * count) ? size * count : 0;
    } catch (KDException& e) {
      t->Capture(e);
    } catch (...) {
      t->CaptureUnknown();
    }
    return 0;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const size_t length = size * count;
    if (length == 0) return 0;
    try {
      return t->BodyChunk(data, length) ? length : 0;
    } catch (KDException& e) {
      t->Capture(e);
    } catch (...) {
      t->CaptureUnknown();
    }
    return 0;
  }

  static size_t OnRead(char* buffer, size_t size, size_t count, void* p) {
    auto* t = static_cast<Transfer*>(p);
    try {
      // Plain and compressed bodies share this callback; the compressor being open decides which
      // reader runs.
      return t->zlibOpen ? t->ReadDeflated(buffer, size * count) : t->ReadPlain(buffer, size * count);
    } catch (KDException& e) {
      t->Capture(e);
    } catch (...) {
      t->CaptureUnknown();
    }
    return CURL_READFUNC_ABORT;
  }

  static int OnSeek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(p);
    // The source can only go back to its beginning. CURL_SEEKFUNC_CANTSEEK leaves libcurl free to
    // find another way, whereas FAIL ends the transfer.
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
      return t->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    } catch (KDException& e) {
      t->Capture(e);
    } catch (...) {
      t->CaptureUnknown();
    }
    return CURL_SEEKFUNC_FAIL;
  }

  static int OnSocket(void* p, curl_socket_t socket, curlsocktype purpose) {
    auto* t = static_cast<Transfer*>(p);
    // libcurl calls this after creating the socket and before connecting, which is when a receive
    // buffer size can still influence the TCP window scale agreed in the handshake.
    if (purpose == CURLSOCKTYPE_IPCXN) {
      int receiveSize = t->receiveBufferSize;
      int sendSize = t->sendBufferSize;
      ::SetSocketBufferSizes(socket, receiveSize, sendSize);
    }
    return CURL_SOCKOPT_OK;
  }

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const char* prefix = nullptr;
    if (type == CURLINFO_TEXT) prefix = "INFO: ";
    if (type == CURLINFO_HEADER_IN) prefix = "IN: ";
    if (type == CURLINFO_HEADER_OUT) prefix = "OUT: ";
    // Body and TLS data have no prefix and are left out of the trace; only libcurl's notes and the
    // headers are logged, after redaction.
    if (!prefix || !t->debugTrace) return 0;
    try {
      CStr line(prefix);
      line.Append(data, static_cast<unsigned>(std::min<size_t>(size, 0xFFFF0000u)));
      line.TrimRight("\r\n ");
      KD_LOG(5, "HTTP %s", TextExcerpt(RedactSecrets(line).c_str()));
    } catch (...) {
      // The trace is best effort.
    }
    return 0;
  }

  static int OnProgress(void* p, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                        curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(p);
    if (!t->request.progress) return 0;
    try {
      t->request.progress(t->request.progressUserData, double(downloadTotal), double(downloaded), double(uploadTotal),
                          double(uploaded));
      return 0;
    } catch (KDException& e) {
      t->Capture(e);
    } catch (...) {
      t->CaptureUnknown();
    }
    // A value other than 0 aborts the transfer. DoRequest then raises what the hook raised, for
    // example the exception from HTTPStopWatch, instead of libcurl's abort code.
    return 1;
  }

  // Trusts the extra CA bundle besides the system's store, which libcurl has loaded (a
  // certificate that cannot be added is logged; the system's store stays).
  static CURLcode OnSSLContext(CURL*, void* context, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (t->extraCABundle) t->extraCABundle->AddTo(static_cast<SSL_CTX*>(context));
    return CURLE_OK;
  }
};

// Sets up libcurl if needed and builds the User-Agent sent with each request. Pointer size in
// bytes times 8 gives the "64-bit" part: 8 * 8 = 64.
KestrelHTTP::KestrelHTTP() {
  EnsureCurlInit();
  const CStr agent = CStr::Format("%s HTTP/%d (%lld-bit)", kProductFullName, kHTTPVersionNumber,
                                  static_cast<long long>(sizeof(void*) * 8));
  agent.CopyTo(userAgent_, sizeof userAgent_);
  retrySleeper_ = SleepOnClock;
}

// Closes the idle handles. A handle in use is not in that list, so no request may still be running
// on this object.
KestrelHTTP::~KestrelHTTP() { SetReuseConnection(false); }

void KestrelHTTP::GlobalInit() { EnsureCurlInit(); }

// The once flag stays set, so a later EnsureCurlInit does not set libcurl up again. Call this at
// the very end, when no handle is left in use.
void KestrelHTTP::GlobalCleanup() { curl_global_cleanup(); }

// Turning reuse off closes the idle handles at once. Those in use are closed by ReleaseHandle,
// which looks at the flag when they come back.
void KestrelHTTP::SetReuseConnection(bool reuse) {
  KScopedLock lock(lock_);
  reuseConnection_ = reuse;
  if (!reuse) {
    for (CURL* handle : idleHandles_) curl_easy_cleanup(handle);
    idleHandles_.clear();
  }
}

// Null or an empty string means a direct connection. A request already running keeps the copy it
// took at its start.
void KestrelHTTP::SetProxy(const char* proxy) {
  KScopedLock lock(lock_);
  proxy_ = proxy ? proxy : "";
}

CStr KestrelHTTP::GetProxy() const {
  KScopedLock lock(lock_);
  return proxy_;
}

// An empty function restores the default sleeper. Nothing locks this member, so set it before
// other threads use RunWithRetry.
void KestrelHTTP::SetRetrySleeper(std::function<void(int)> sleeper) {
  retrySleeper_ = sleeper ? std::move(sleeper) : std::function<void(int)>(SleepOnClock);
}

CURL* KestrelHTTP::AcquireHandle() {
  {
    KScopedLock lock(lock_);
    // The last released first: its connection is the likeliest to be still open.
    if (reuseConnection_ && !idleHandles_.empty()) {
      CURL* handle = idleHandles_.back();
      idleHandles_.pop_back();
      return handle;
    }
  }
  // Made outside the lock, so that other threads are not held up. The failure text below follows
  // the format of ThrowTransportError, with 2 being libcurl's code for failed initialization.
  CURL* handle = curl_easy_init();
  if (!handle) KD_THROW(xHTTPRequestFailed, "HTTP error (%d) %s: %s", 2, "Failed initialization", "");
  return handle;
}

// Takes the handle back; the caller must not touch it afterwards. Cleaning it up also closes its
// connections, which is wanted after a failed request.
void KestrelHTTP::ReleaseHandle(CURL* handle, bool ok) {
  KScopedLock lock(lock_);
  if (!reuseConnection_ || !ok) {
    curl_easy_cleanup(handle);
    return;
  }
  // The options point into the finished request's Transfer and buffers, so they must go before the
  // handle is stored. A reset keeps the open connections and the DNS cache, which are the reason
  // for keeping handles.
  curl_easy_reset(handle);
  // New handles join at the back and are taken from there, so the front holds the one idle longest
  // and is the one to drop.
  if (idleHandles_.size() >= kMaxIdleHandles) {
    curl_easy_cleanup(idleHandles_.front());
    idleHandles_.erase(idleHandles_.begin());
  }
  idleHandles_.push_back(handle);
}

// Carries out one request from start to end. Any HTTP status may come back as a normal return;
// exceptions are for transport failures, refused redirects, exceeded limits, proxy refusals and
// bodies not sent in full. The result is cleared first, so counters and headers from an earlier
// try do not leak into this one.
void KestrelHTTP::DoRequest(Request& request, KestrelHTTPResult& result) {
  const CStr proxy = GetProxy();
  result.headers.Clear();
  result.body.Clear();
  result.status = 0;
  result.bytesSent = 0;
  result.bytesDelivered = 0;
  result.bodyCut = false;
  result.bodyReplayable = request.replayable;
  // A source that can be rewound is always read from its start.
  if (request.rewind && !request.rewind(request.rewindUserData))
    KD_THROW(xInsufficientData, "Failed to get data for sending [%lld/%lld]", 0LL, request.size);

  // Acquired after the rewind above, so a source that cannot be rewound leaves no handle to give
  // back.
  CURL* handle = AcquireHandle();
  Transfer t(request, result, handle);
  t.debugTrace = debugTrace_;
  t.sendBufferSize = sendBufferSize_;
  t.receiveBufferSize = receiveBufferSize_;
  t.limiters = rateLimiters_;
  t.extraCABundle = KestrelHosts::ExtraCABundle();
  {
    const KestrelHostSettings settings = KestrelHosts::Get();
    // A limit set on this object wins over the general setting; 0 or less means none was set.
    t.maxHeldBody = maxHeldBody_ > 0 ? maxHeldBody_ : settings.maxHeldBody;
    t.errorBodyHead = settings.errorBodyHead;
    t.maxHeaderBlock = settings.maxHeaderBlock;
  }
  t.carriesCredentials = CarriesCredentials(request.headers, request.path);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  CURLcode rc = CURLE_OK;
  try {
    // Inside the try block, so that a failure to start the compressor still gives the handle back.
    if (request.deflate) t.StartDeflate();
    curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "TLSv1.2");
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    // Without this libcurl may use signals for its timeouts, which does not work in a program with
    // many threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl itself follows redirects, but HeaderLine sees each one first and can end the
    // transfer before the next request goes out. More than five hops end in an error.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &t);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    // Zero switches the progress callback on; without it a hook could not stop a stalled transfer.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 0L);
    {
      KScopedLock logLock(LogMutex());
      if (debugTrace_ && DebugLevel() > 4) curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);

    if (!proxy.IsEmpty()) {
      CStr rest = proxy;
      int type = kProxyHTTP;
      const unsigned scheme = rest.Find("://");
      if (scheme != CStr::npos) {
        type = ProxyTypeFromName(rest.Left(scheme).c_str());
        rest = rest.Mid(scheme + 3);
      }
      // Credentials may hold '@': the last one ends them.
      const unsigned at = rest.ReverseFind('@');
      if (at != CStr::npos) {
        curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, rest.Left(at).c_str());
        // libcurl picks the method from what the proxy offers, so a first 407 may be part of a
        // successful exchange. HeaderLine therefore treats 407 through a proxy as intermediate.
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        rest = rest.Mid(at + 1);
      }
      static const long kCurlProxyTypes[] = {CURLPROXY_HTTP,   CURLPROXY_HTTP_1_0, CURLPROXY_SOCKS4,
                                             CURLPROXY_SOCKS5, CURLPROXY_SOCKS4A,  CURLPROXY_SOCKS5_HOSTNAME};
      curl_easy_setopt(handle, CURLOPT_PROXYTYPE, kCurlProxyTypes[type]);  // type is 0 to 5
      curl_easy_setopt(handle, CURLOPT_PROXY, rest.c_str());
      t.viaProxy = true;
      // Only the part after the credentials is kept, since it appears in the error message.
      t.proxyHost = rest;
    } else {
      curl_easy_setopt(handle, CURLOPT_PROXY, "");  // no proxy from the environment
    }

    // Null selects an ordinary network connection.
    curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, unixSocketPath_.IsEmpty() ? nullptr : unixSocketPath_.c_str());

    if (request.resumeOffset != 0)
      curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, curl_off_t(request.resumeOffset));

    // The compressed length is not known in advance, so libcurl is given none and must send the
    // body without a Content-Length. request.size still governs how much is taken from the source.
    const curl_off_t curlSize = request.deflate ? -1 : request.size;
    switch (request.verb) {
      case kVerbGet:
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        break;
      case kVerbPut:
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        if (curlSize >= 0) curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, curlSize);
        break;
      case kVerbPost:
        // No body is set on the handle, so libcurl fetches it through the read callback.
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        if (curlSize >= 0) curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curlSize);
        break;
      case kVerbDelete:
        // This changes only the method name; the transfer otherwise runs like a GET and sends no
        // body.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
      case kVerbHead:
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        break;
    }
    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent_);

    AppendHeaderLines(headers, request.headers);
    if (request.deflate) AppendHeader(headers, "Content-Encoding: deflate");
    if (request.verb == kVerbPut) {
      // "Expect:" keeps libcurl from waiting for "100 Continue".
      if (t.viaProxy || !allow100Continue_) AppendHeader(headers, "Expect:");
    } else if (request.verb == kVerbPost) {
      // libcurl may add this header to a POST by itself, so the choice is stated either way: wait
      // for "100 Continue" on a direct connection that allows it, otherwise send the body at once.
      AppendHeader(headers, !t.viaProxy && allow100Continue_ ? "Expect: 100-continue" : "Expect:");
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    // The timeout limits silence, not the whole request: less than 1 byte per second for that many
    // seconds ends it. With 60 seconds, an hour-long download continues as long as data keeps
    // moving.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, long(request.timeout));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, long(kConnectTimeoutSeconds));
    curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, long(kDNSCacheSeconds));
    if (request.maxSendSpeed > 0)
      curl_easy_setopt(handle, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(request.maxSendSpeed));

    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSSLContext);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &t);
    // Checks the certificate chain, and with the 2 below also that the certificate was issued for
    // the host being contacted.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The extra bundle is added to the store of each connection; libcurl's shared copy
    // of the store must not keep it.
    if (t.extraCABundle) curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);

    const CStr url = CStr::Format("%s://%s%s", request.https ? "https" : "http", request.host, request.path);
    // CheckRedirect resolves the first Location against this, so it must be set before the
    // transfer starts.
    t.currentURL = url;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    rc = curl_easy_perform(handle);
  } catch (...) {
    // Only preparation can fail here, as the callbacks keep their exceptions to themselves. The
    // half-configured handle is closed, not reused.
    ReleaseHandle(handle, false);
    throw;
  }

  // A proxy that keeps refusing the credentials answers 407 to the request or to its
  // tunnel.
  long connectCode = 0;
  if (t.viaProxy) curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // For https the refusal shows in the code of the tunnel request; for plain http a 407 block was
  // the last thing seen and no final status followed. A 407 that was answered successfully leaves
  // a later status and does not count.
  const bool proxyRefused = t.viaProxy && (connectCode == 407 || (result.status == 0 && t.lastIntermediate == 407));
  if (proxyRefused) result.status = 407;
  // No final reply arrived. The 500 also makes ReleaseHandle below close the connection, as it
  // does for a real 500.
  if (result.status == 0) result.status = 500;
  // Stopped on purpose: the head of an error reply is complete, or a redirect is left
  // to the caller.
  if (rc == CURLE_WRITE_ERROR && !t.captured && (result.bodyCut || t.stoppedAtRedirect)) rc = CURLE_OK;
  // libcurl keeps a pointer to the header list, not a copy, so it is detached before the list is
  // freed.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  headers.reset();
  // When the caller passed bodyMD5, a 2xx body was hashed there and this digest does not cover it.
  t.receivedMD5.Final(result.receivedMD5);
  if (request.sourceMD5)
    std::memcpy(result.sentMD5, request.sourceMD5, sizeof result.sentMD5);
  else
    t.sentMD5.Final(result.sentMD5);
  ReleaseHandle(handle, result.status != 500);

  // The order of these checks matters. A captured exception comes first, because libcurl's own
  // result then says only that a callback aborted; the proxy refusal comes next, as it explains
  // the transport error that may accompany it.
  if (t.captured) {
    KDException e(*t.captured);
    e.AddLocation(__FILE__, __LINE__, "");
    throw e;
  }
  if (proxyRefused) {
    throw KDException(xAccessDenied, __FILE__, __LINE__, "", "xAccessDenied",
                      CStr::Format("Proxy authentication failed [%!]", t.proxyHost).c_str(), ReplyForException(result));
  }
  if (rc != CURLE_OK) {
    // A certificate that did not verify came from a server that answered: the network is there.
    if (marksOffline_ && rc != CURLE_PEER_FAILED_VERIFICATION) KestrelOnlineCheck::Global().SetOffline();
    ThrowTransportError(rc, errorBuffer, request.host);
  }
  // A 2xx answer to a body that was not sent in full cannot be trusted: with 1000 bytes announced
  // and 400 sent, a 200 raises, while a 403 is returned to the caller as the server's decision.
  if (IsHTTPSuccess(result.status) && request.size >= 0 && result.bytesSent != request.size) {
    throw KDException(xSendCutoff, __FILE__, __LINE__, "", "xSendCutoff", "Got headers with remaining data",
                      ReplyForException(result));
  }
}

// The body is held in result.body, within the held-body limit.
void KestrelHTTP::Get(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                      int timeout) {
  Request r(kVerbGet, https, host, path, headers, timeout);
  DoRequest(r, result);
}

// Only a 2xx body goes to data; any other reply lands in result.body, cut to its head. Both hooks
// run on the calling thread before this returns.
void KestrelHTTP::GetToCallback(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                                const char* headers, int64_t resumeOffset, HTTPDataCallback data,
                                HTTPHeaderCallback header, void* userData, HTTPProgressHook progress,
                                void* progressUserData, int timeout, MD5Hasher* bodyMD5) {
  Request r(kVerbGet, https, host, path, headers, timeout);
  r.bodyMD5 = bodyMD5;
  r.resumeOffset = resumeOffset;
  r.data = data;
  r.header = header;
  r.userData = userData;
  r.progress = progress;
  r.progressUserData = progressUserData;
  DoRequest(r, result);
}

// The source cannot be rewound, so the body counts as not replayable: once bytes have moved,
// RunWithRetry does not repeat the request. A size of -1 means unknown, and the source then ends
// the body with a count of 0.
void KestrelHTTP::PutFromSource(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                                const char* headers, int64_t size, HTTPBodySource source, void* sourceUserData,
                                int64_t maxSendSpeed, int timeout, bool deflate, HTTPProgressHook progress,
                                void* progressUserData, const unsigned char* sourceMD5) {
  Request r(kVerbPut, https, host, path, headers, timeout);
  r.size = size;
  r.source = source;
  r.sourceMD5 = sourceMD5;
  r.sourceUserData = sourceUserData;
  r.replayable = source == nullptr;
  r.maxSendSpeed = maxSendSpeed;
  r.deflate = deflate;
  r.progress = progress;
  r.progressUserData = progressUserData;
  DoRequest(r, result);
}

void KestrelHTTP::Put(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                      const CStr& body, int timeout, bool deflate) {
  // Lives on this stack frame, which is sufficient because DoRequest returns only when the
  // transfer is over. body itself must not change meanwhile.
  MemorySource memory{body.c_str(), body.Length()};
  Request r(kVerbPut, https, host, path, headers, timeout);
  r.size = body.Length();
  r.source = ReadMemory;
  r.sourceUserData = &memory;
  r.rewind = RewindMemory;
  r.rewindUserData = &memory;
  r.deflate = deflate;
  DoRequest(r, result);
}

void KestrelHTTP::Post(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                       const CStr& body, int timeout) {
  PostBuffer(result, https, host, path, headers, body.c_str(), 0, body.Length(), timeout);
}

// As in Post the request body comes from memory and can be repeated, but a 2xx reply goes to data,
// and once it has delivered bytes RunWithRetry will not repeat the request.
void KestrelHTTP::PostToCallback(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                                 const char* headers, const CStr& body, HTTPDataCallback data,
                                 HTTPHeaderCallback header, void* userData, int timeout, HTTPProgressHook progress,
                                 void* progressUserData) {
  MemorySource memory{body.c_str(), body.Length()};
  Request r(kVerbPost, https, host, path, headers, timeout);
  r.size = body.Length();
  r.source = ReadMemory;
  r.sourceUserData = &memory;
  r.rewind = RewindMemory;
  r.rewindUserData = &memory;
  r.data = data;
  r.header = header;
  r.userData = userData;
  r.progress = progress;
  r.progressUserData = progressUserData;
  DoRequest(r, result);
}

void KestrelHTTP::PostBuffer(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                             const char* headers, const char* buffer, int64_t first, int64_t end, int timeout) {
  // The range is half open: first 10 and end 25 send the 15 bytes from offset 10 to 24. Equal
  // values send an empty body.
  KD_ASSERT(first >= 0 && end >= first);
  MemorySource memory{buffer + first, end - first};
  Request r(kVerbPost, https, host, path, headers, timeout);
  r.size = end - first;
  r.source = ReadMemory;
  r.sourceUserData = &memory;
  r.rewind = RewindMemory;
  r.rewindUserData = &memory;
  DoRequest(r, result);
}

// Sends the whole file, whatever its current position: the size is found by seeking to the end,
// and reading starts at 0. The file stays open and belongs to the caller, with its position
// changed.
void KestrelHTTP::PostFile(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                           const char* headers, FILE* file, int timeout) {
  if (!file || fseeko(file, 0, SEEK_END) != 0) KD_THROW(xFileReadFailed, "Failed to read the file to send");
  const int64_t size = ftello(file);
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) KD_THROW(xFileReadFailed, "Failed to read the file to send");
  Request r(kVerbPost, https, host, path, headers, timeout);
  r.size = size;
  r.source = ReadFileSource;
  r.sourceUserData = file;
  r.rewind = RewindFile;
  r.rewindUserData = file;
  DoRequest(r, result);
}

// Like PutFromSource, a body that can be read only once and so is not repeated after bytes have
// moved.
void KestrelHTTP::PostFromSource(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                                 const char* headers, int64_t size, HTTPBodySource source, void* sourceUserData,
                                 int timeout) {
  Request r(kVerbPost, https, host, path, headers, timeout);
  r.size = size;
  r.source = source;
  r.sourceUserData = sourceUserData;
  r.replayable = source == nullptr;
  DoRequest(r, result);
}

void KestrelHTTP::PostFromRewindableSource(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                                           const char* headers, int64_t size, HTTPBodySource source,
                                           void* sourceUserData, HTTPRewindCallback rewind, void* rewindUserData,
                                           int timeout) {
  Request r(kVerbPost, https, host, path, headers, timeout);
  r.size = size;
  r.source = source;
  r.sourceUserData = sourceUserData;
  r.rewind = rewind;
  r.rewindUserData = rewindUserData;
  // A body that is absent or can be rewound may be sent again by RunWithRetry.
  r.replayable = source == nullptr || rewind != nullptr;
  DoRequest(r, result);
}

void KestrelHTTP::Head(KestrelHTTPResult& result, bool https, const char* host, const char* path, const char* headers) {
  Request r(kVerbHead, https, host, path, headers, kHeadTimeout);
  DoRequest(r, result);
}

void KestrelHTTP::Delete(KestrelHTTPResult& result, bool https, const char* host, const char* path,
                         const char* headers) {
  Request r(kVerbDelete, https, host, path, headers, kDeleteTimeout);
  DoRequest(r, result);
}

// Runs request up to retries + 1 times. The function must write into the same result that is
// passed here, since the decisions rest on its status and counters. extraRetry lets the caller ask
// for another run after a reply, and is not asked after the last try.
void KestrelHTTP::RunWithRetry(const std::function<void()>& request, KestrelHTTPResult& result, uint8_t retries,
                               const std::function<bool(uint8_t)>& extraRetry) {
  std::random_device device;
  std::mt19937 random(device());
  int previousPause = kFirstPauseMs;
  for (unsigned attempt = 0;; attempt++) {
    if (attempt > 0) {
      // Random pauses keep many clients from returning at the same moment. The first is 1000 to
      // 3000 ms; after one of 2500 the next is drawn from 1000 to 7500 and cut to 5000.
      std::uniform_int_distribution<int> pauses(kFirstPauseMs, 3 * previousPause);
      const int pause = std::min(pauses(random), kMaxPauseMs);
      retrySleeper_(pause);
      previousPause = pause;
    }
    const bool last = attempt >= retries;
    // Cleared here as well, because request may raise before it reaches DoRequest and old counts
    // would then forbid a harmless retry.
    result.bytesSent = 0;
    result.bytesDelivered = 0;
    try {
      request();
    } catch (KDException& e) {
      // A network error is repeated only if no body byte moved in either direction; otherwise the
      // server may already have acted on the request, or the callback has part of the reply.
      if (!last && result.bytesSent == 0 && result.bytesDelivered == 0 && e.IsNetworkError()) continue;
      KD_RETHROW(e);
    }
    if (last) return;
    // Body bytes that went to a data callback, or came from a source that cannot be
    // read again, must not move twice.
    if (result.bytesDelivered > 0) return;
    if (result.bytesSent > 0 && !result.bodyReplayable) return;
    // Statuses 408 and 429 may pass too, but are below 500 and so are left to extraRetry.
    if (result.status >= 500 && HTTPStatusMayPass(result.status) && result.bytesSent == 0) continue;
    if (extraRetry && extraRetry(static_cast<uint8_t>(attempt))) continue;
    return;
  }
}

// The value starts right after name, so a leading blank is kept and callers trim it if it matters.
// name includes the colon. A carriage return must follow the value; on false, out is unchanged.
bool KestrelHTTP::GetHeaderValue(const char* name, const char* headers, CStr& out) {
  if (!name || !headers) return false;
  const char* line = FindHeaderLine(headers, name);
  if (!line) return false;
  const char* value = line + std::strlen(name);
  const char* cr = std::strchr(value, '\r');
  if (!cr) return false;
  out = CStr(std::string_view(value, size_t(cr - value)));
  return true;
}

bool KestrelHTTP::GetETag(const char* headers, CStr& out) {
  if (!headers) return false;
  const char* line = FindHeaderLine(headers, "ETag:");
  if (!line) return false;
  // Skips the five characters of "ETag:", then blanks and opening quotes. At most 32 characters
  // are taken, so the closing quote after a 32-character tag is not included.
  const char* p = line + 5;
  while (*p == ' ' || *p == '\t' || *p == '"') p++;
  size_t n = 0;
  while (n < 32 && p[n] && p[n] != '\r' && p[n] != '\n') n++;
  out = CStr(std::string_view(p, n));
  return true;
}

// True for statuses that a later try may not meet again. The excluded 5xx codes describe something
// the server does not support or a faulty setup, which waiting does not change.
bool HTTPStatusMayPass(int status) {
  if (status == 408 || status == 429) return true;
  if (status < 500 || status > 599) return false;
  return status != 501 && status != 505 && status != 506 && status != 508 && status != 510;
}

bool IsCertificateRefusal(const KDException& e) {
  // The refusal may be wrapped in exceptions added on the way up, so the whole chain of inner ones
  // is searched. The text prefix tells it from other TLS failures with the same code.
  for (const KDException* x = &e; x; x = x->Inner())
    if (x->code == xSSLConnectFailed && x->errorDetails.StartsWith(kCertificateRefusedText)) return true;
  return false;
}

KDHTTPReply ReplyForException(const KestrelHTTPResult& result) {
  // A held success body can be large, so the copy that travels in the exception is cut to the same
  // head as an error body.
  const int64_t head = KestrelHosts::Get().errorBodyHead;
  const CStr body = int64_t(result.body.Length()) > head ? result.body.Left(unsigned(head)) : result.body;
  return KDHTTPReply{result.status, result.headers, body, ReadHTTPErrorDetails};
}

bool SplitURL(const char* url, CStr& host, CStr& path, bool& https) {
  if (!url) return false;
  const char* rest;
  if (std::strncmp(url, "http://", 7) == 0) {
    https = false;
    rest = url + 7;
  } else if (std::strncmp(url, "https://", 8) == 0) {
    https = true;
    rest = url + 8;
  } else {
    return false;
  }
  const char* slash = std::strchr(rest, '/');
  if (!slash) {
    host = rest;
    path = "/";
  } else {
    host = CStr(std::string_view(rest, size_t(slash - rest)));
    path = slash;
  }
  return true;
}

namespace {
constexpr const char* kURLUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";
}  // namespace

// Null counts as empty text. keepSlash is for a whole path, whose slashes separate its parts;
// without it a slash is treated as part of a single name.
CStr URLEncodePath(const char* text, bool keepSlash) {
  return URLEncode(text ? text : "", false, !keepSlash, kURLUnreserved);
}

CStr URLEncodeQuery(const char* text) { return URLEncode(text ? text : "", true, true, kURLUnreserved); }
