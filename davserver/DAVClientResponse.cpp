// The answering side of DAVClient: the response writer, the dispatch to the handler
// slots and the base class's handlers (405 defaults, PROPPATCH, OPTIONS, LOCK, UNLOCK).
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>

#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"

namespace {

// The number of the last lock token made by OnLock. It is atomic because several workers run
// handlers at once, and two LOCK requests must not get the same number.
std::atomic<int64_t> g_lockCounter{0};

constexpr const char* kLockOwnerPlaceholder = "http://www.kestreldisk.com/";
constexpr size_t kLockBodyMemoryLimit = 4 << 20;

}  // namespace

// Works only inside a DAVClient member, since it calls Server(). Without a verbose server the
// arguments are not evaluated. The do-while makes it one statement, so it can stand under an if.
#define DAV_LOG(level, ...)                                          \
  do {                                                               \
    if (Server() && Server()->Verbose()) KD_LOG(level, __VA_ARGS__); \
  } while (0)

// A code without an entry gives "_" and not null, since SendStatusLine formats the result with %s.
// The longest phrases have 31 characters, which makes a status line of 13 + 31 + 2 = 46 for its
// buffer of 64; a longer phrase must still fit.
const char* DAVClient::ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Time-out";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested range not satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Time-out";
    case 505:
      return "HTTP Version not supported";
    default:
      return "_";
  }
}

// While collecting_ is set, text only gathers in output_. Otherwise it is sent at once, behind
// whatever was gathered before, which is why an empty text flushes the head. A negative length
// means zero-terminated text.
void DAVClient::WriteText(const char* text, int length) {
  if (length < 0) length = int(strlen(text));
  if (collecting_) {
    output_.Append(text, size_t(length));
    return;
  }
  try {
    if (!output_.IsEmpty()) {
      output_.Append(text, size_t(length));
      SendData(output_.c_str(), int(output_.Length()), kSendTimeout);
      output_.Clear();
    } else {
      SendData(text, length, kSendTimeout);
    }
  } catch (KDException&) {
    // A failed send is logged and not passed on, so callers cannot learn here that the peer is
    // gone. What was gathered is dropped, or it would go out in front of a later text.
    output_.Clear();
    DAV_LOG(4, "DAVClient: Send string failed");
  }
}

void DAVClient::SendStatusLine(int code) {
  char line[64];
  const int n = snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", code, ReasonPhrase(code));
  WriteText(line, n);
  DAV_LOG(5, "Sending response code: %d", code);
}

void DAVClient::SendHeader(const char* name, const char* value) {
  if (collecting_) {
    output_.Append(name);
    output_.Append(": ", 2);
    output_.Append(value);
    output_.Append("\r\n", 2);
    return;
  }
  const CStr line = CStr::Format("%s: %s\r\n", name, value);
  WriteText(line.c_str(), int(line.Length()));
}

namespace {

// The Date header's value, formatted once a second per thread.
const char* CurrentHTTPDate() {
  // Each thread has its own copy, so no lock is needed. The returned pointer stays good while the
  // thread lives, but a call in a later second rewrites its text.
  thread_local time_t formattedAt = -1;
  thread_local char text[64];
  const time_t now = time(nullptr);
  if (now != formattedAt) {
    snprintf(text, sizeof text, "%s", FormatHTTPDate(int64_t(now)).c_str());
    formattedAt = now;
  }
  return text;
}

}  // namespace

// A null contentType, a negative contentLength and a lastModified of 0 each leave their header
// out. A contentLength of 0 is still written, and tells the client that no body follows.
void DAVClient::SendStandardHeaders(const char* contentType, int64_t contentLength, int64_t lastModified) {
  SendHeader("Server", "Kestrel Disk DAV");
  SendHeader("Date", CurrentHTTPDate());
  if (contentType) SendHeader("Content-Type", contentType);
  // Interim answers and 204 carry no length (their code says there is no body).
  if (contentLength >= 0) {
    char length[48];
    const int n = snprintf(length, sizeof length, "Content-Length: %lld\r\n", static_cast<long long>(contentLength));
    WriteText(length, n);
  }
  if (lastModified != 0) SendHeader("Last-Modified", FormatHTTPDate(lastModified).c_str());
}

// Gathers the head in output_ and then sends it. A body with a negative bodyLength is measured as
// text. A null body with a length of 5000 announces 5000 bytes and writes none, as an answer to
// HEAD needs. extraHeaders goes in as it stands, so each of its lines must bring its own line end.
void DAVClient::SendResponse(int code, const char* contentType, const char* body, int64_t bodyLength,
                             const char* extraHeaders, int extraLength, int64_t lastModified) {
  if (body && bodyLength < 0) bodyLength = int64_t(strlen(body));
  if (bodyLength < 0) bodyLength = 0;
  // A final answer before the body that "100 Continue" would have asked for: the client
  // does not send it, so the connection ends with this answer.
  if (code >= 200 && continuePending_) {
    continuePending_ = false;
    if (!BodyConsumed()) keepAlive_ = false;
  }
  // Set before the first byte is written: from here on HandleRequest and FailRequest must not
  // start a second answer, which would land inside this one.
  responseStarted_ = true;
  collecting_ = true;
  output_.Reserve(400);
  SendStatusLine(code);
  // Interim answers, 204 and 304 carry no length (RFC 9110 8.6: a 304's would be the
  // representation's, which a handler does not always pass).
  const bool noBody = code < 200 || code == 204 || code == 304;
  SendStandardHeaders(contentType, noBody ? -1 : bodyLength, lastModified);
  // An HTTP/1.0 client keeps its connection only when told so; an HTTP/1.1 one is told
  // when it will be closed.
  if (code >= 200 && keepAlive_ && httpVersion_ < 11) WriteText("Connection: keep-alive\r\n", 24);
  if (code >= 200 && !keepAlive_ && httpVersion_ >= 11) WriteText("Connection: close\r\n", 19);
  if (extraHeaders) WriteText(extraHeaders, extraLength);
  WriteText("\r\n", 2);
  // A small body goes out with the head in one send: two small sends in a row wait for
  // the peer's delayed acknowledgement.
  const bool together = body && bodyLength > 0 && bodyLength <= kInlineBufferSize;
  if (together) WriteText(body, int(bodyLength));
  // Collecting must end before the flush: the empty WriteText then sends the head with any small
  // body behind it. A larger body follows in its own send and is not copied into output_.
  collecting_ = false;
  WriteText("", 0);
  if (body && bodyLength > 0 && !together) WriteText(body, int(bodyLength));
}

void DAVClient::SendTextResponse(int code, const char* message) {
  SendResponse(code, "text/plain", message, message ? -1 : 0);
}

bool DAVClient::IsBodyFramingError(const KDException& e) { return e.FindCode(xInvalidHTTPRequest) != nullptr; }

// Ends a request whose handler threw. Part of the body may be unread and part of an answer sent,
// so the connection cannot carry another request. keepAlive_ is cleared first so that SendResponse
// can tell an HTTP/1.1 client of the close. Nothing is added to an answer that has begun.
bool DAVClient::FailRequest(const char* message) {
  keepAlive_ = false;
  if (!responseStarted_) SendTextResponse(500, CStr::Format("%s: %s", "Request failed", message).c_str());
  return false;
}

void DAVClient::DispatchMethod() {
  switch (methodCode_) {
    case kHead:
      OnHead();
      break;
    case kGet:
      OnGet();
      break;
    case kPropFind:
      OnPropFind();
      break;
    case kPropPatch:
      OnPropPatch();
      break;
    case kMkCol:
      OnMkCol();
      break;
    case kDelete:
      OnDelete();
      break;
    case kPut:
      OnPut();
      break;
    case kCopy:
      OnCopy();
      break;
    case kMove:
      OnMove();
      break;
    case kLock:
      OnLock();
      break;
    case kUnlock:
      OnUnlock();
      break;
    case kOptions:
      OnOptions();
      break;
    case kPost:
      OnPost();
      break;
    default:
      SendTextResponse(405, "Unknown request method");
      break;
  }
}

// Runs the handler and turns what it throws into an answer. After a handler that returned,
// FinishRequestBody deals with the rest of the body, because on a kept connection the next request
// starts behind it.
bool DAVClient::HandleRequest() {
  try {
    DispatchMethod();
  } catch (KDException& e) {
    // What a caller's requests make the log say is kept to a few lines a minute per user.
    const bool logged = DebugLevel() >= 3 && (!Server() || Server()->AllowFailureLine(PeerUid()));
    if (IsBodyFramingError(e)) {
      if (logged)
        DAV_LOG(3, "DAVClient: request body refused: %s %s: %s", Method(), TextExcerpt(Path()), e.errorDetails);
      // When the framing of a body is wrong its end is unknown, so the start of a next request
      // cannot be found and the connection is given up.
      keepAlive_ = false;
      if (!responseStarted_) SendTextResponse(400, CStr::Format("%s: %s", "Invalid Request", e.errorDetails).c_str());
      return false;
    }
    if (e.code != xNotConfigured) {
      e.AddLocation(__FILE__, __LINE__, "DAVClient::HandleRequest");
      if (logged) KD_REPORT(3, kReportError, e, "DAVClient: request failed: %s %s", Method(), TextExcerpt(Path()));
      return FailRequest(e.errorDetails.c_str());
    }
    if (logged && Server() && Server()->Verbose()) {
      KD_LOG(3, "Not configured in web client: %s", FormatExceptionReport(kReportError, &e, nullptr));
    }
  } catch (std::exception& e) {
    if (DebugLevel() >= 3 && (!Server() || Server()->AllowFailureLine(PeerUid())))
      KD_LOG(3, "DAVClient: request failed: %s %s: %s", Method(), TextExcerpt(Path()), e.what());
    return FailRequest(e.what());
  } catch (...) {
    if (DebugLevel() >= 3 && (!Server() || Server()->AllowFailureLine(PeerUid())))
      KD_LOG(3, "DAVClient: request failed: %s %s", Method(), TextExcerpt(Path()));
    return FailRequest("unknown exception");
  }
  try {
    return FinishRequestBody();
  } catch (KDException& e) {
    DAV_LOG(4, "DAVClient: request body not read to its end: %s", e.errorDetails);
    return false;
  }
}

void DAVClient::OnGet() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnPropFind() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnPropPatch() { SendResponse(200, nullptr, nullptr, 0); }
void DAVClient::OnMkCol() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnDelete() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnPut() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnCopy() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnMove() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnHead() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnPost() { SendResponse(405, "text/plain", nullptr, 0); }
void DAVClient::OnUnlock() { SendResponse(204, nullptr, nullptr, 0); }

void DAVClient::OnOptions() {
  // This head is written without SendResponse, so the mark is set by hand. The length of 0 below
  // lets the answer end at the blank line.
  responseStarted_ = true;
  SendStatusLine(200);
  SendStandardHeaders("text/html", 0, 0);
  SendHeader("MS-Author-Via", "DAV");
  SendHeader("DASL", "<DAV:sql>");
  // Class 2 announces locking, so this value has to agree with what OnLock and OnUnlock offer.
  SendHeader("DAV", "1, 2");
  SendHeader(
      "Public",
      "OPTIONS, TRACE, GET, HEAD, DELETE, PUT, POST, COPY, MOVE, MKCOL, PROPFIND, PROPPATCH, LOCK, UNLOCK, SEARCH");
  SendHeader("Allow",
             "OPTIONS, TRACE, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, SEARCH, MKCOL, LOCK, UNLOCK");
  WriteText("\r\n", 2);
}

// Grants the lock asked for: makes a token, takes scope, type and owner from the body if there is
// one, and reports them back as a lockdiscovery. No record of the lock is kept here, and OnUnlock
// answers 204 without looking at a token.
void DAVClient::OnLock() {
  const int64_t number = g_lockCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The first request gets number 1 and a token ending in 00a000000001: padding to eight digits
  // brings the last group to twelve characters.
  const CStr token = CStr::Format("opaquelocktoken:e71d4fae-5dec-22d6-fea5-00a0%08lld", static_cast<long long>(number));
  // These defaults are what is reported when the body is absent, does not parse or lacks the
  // element.
  CStr type("write");
  CStr scope("exclusive");
  CStr owner(kLockOwnerPlaceholder);
  bool ownerIsHref = true;

  if (const char* body = BufferedBody()) {
    KXMLDocument doc;
    doc.SetMemoryLimit(kLockBodyMemoryLimit);
    doc.SetRefuseDoctype(true);
    doc.BeginParse(true);
    if (doc.EndParse(body, size_t(BufferedBodyLength()))) {
      // The local name of an element's first child ("DAV:exclusive" -> "exclusive").
      const auto firstChildName = [&](const char* path, CStr& out) {
        // A missing element, or one without children, leaves out untouched, so the default
        // survives a partial request.
        const KXMLElement* e = doc.Find(path);
        const KXMLElement* child = e ? e->children.First() : nullptr;
        if (!child) return;
        const char* name = child->name.text;
        const char* colon = strchr(name, ':');
        out = colon ? colon + 1 : name;
      };
      firstChildName("DAV:lockinfo\\DAV:lockscope", scope);
      firstChildName("DAV:lockinfo\\DAV:locktype", type);
      const KXMLElement* href = doc.Find("DAV:lockinfo\\DAV:owner\\DAV:href");
      const KXMLElement* ownerElement = doc.Find("DAV:lockinfo\\DAV:owner");
      // An owner given as an href is reported as an href. Plain text such as office-pc is reported
      // without one, which ownerIsHref decides below. An empty owner keeps the placeholder.
      if (href && !href->text.IsEmpty()) {
        owner = href->text.text;
      } else if (ownerElement && !ownerElement->text.IsEmpty()) {
        owner = ownerElement->text.text;
        ownerIsHref = false;
      }
    }
  }

  CStr body(1024u);
  body.Append("<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:prop xmlns:a=\"DAV:\">");
  body.Append("<a:lockdiscovery><a:activelock><a:locktype><a:");
  body.Append(XMLEncode(type, XMLTextForm::kStandard));
  body.Append("/></a:locktype><a:lockscope><a:");
  body.Append(XMLEncode(scope, XMLTextForm::kStandard));
  body.Append("/></a:lockscope><a:depth>");
  // Without a Depth header the lock is reported for the whole tree, which is WebDAV's default for
  // LOCK.
  body.Append(XMLEncode(GetHeader("Depth", "Infinity"), XMLTextForm::kStandard));
  body.Append("</a:depth><a:owner>");
  if (ownerIsHref) body.Append("<a:href>");
  body.Append(XMLEncode(owner, XMLTextForm::kStandard));
  if (ownerIsHref) body.Append("</a:href>");
  body.Append("</a:owner>");
  if (const char* timeout = GetHeader("Timeout", nullptr)) {
    body.Append("<a:timeout>");
    body.Append(XMLEncode(timeout, XMLTextForm::kStandard));
    body.Append("</a:timeout>");
  }
  body.Append("<a:locktoken><a:href>");
  body.Append(token);
  body.Append("</a:href></a:locktoken></a:activelock></a:lockdiscovery></a:prop>");
  // Clients take the token of a new lock from this header, where WebDAV wants it in angle
  // brackets.
  const CStr header = CStr::Format("Lock-Token: <%s>\r\n", token);
  SendResponse(200, "text/xml; charset=\"utf-8\"", body.c_str(), int64_t(body.Length()), header.c_str());
}
