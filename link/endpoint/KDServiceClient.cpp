/*
 * Checks a POST's shape, path and declared length before reading its body, then lets the
 * dispatcher pull the body through ReadBody while it parses. RequestMemory charges the request to
 * the server's shared budget and gives everything back when the block around the dispatch ends,
 * before the response is sent. A KDException from the dispatch becomes a fault document inside a
 * 200 answer. Whenever body bytes are left unread, the connection ends after the response, since
 * the rest would otherwise be taken for the next request.
 */
#include "link/endpoint/KDServiceClient.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/session/IKDSessionHost.h"
#include "link/session/KDSessionGate.h"

namespace {

// One request's share of the endpoint's budget: a body of known length taken whole
// before it is read, then what the parsed call holds beyond it. Everything goes back
// when the request is done. Used by the request's worker only.
class RequestMemory : public KXMLMemoryBudget {
 public:
  // The caller's share is the one it had when the request began.
  RequestMemory(KDServiceServer* server, const KXRCaller& caller) : server_(server), caller_(caller) {}
  // Gives back held_, the amount reserved, and not used_, which Give may have lowered. A request
  // that reserved nothing passes 0, which the server ignores.
  ~RequestMemory() { server_->ReleaseRequestMemory(caller_, held_); }
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  bool Prepay(int64_t bytes) {
    if (!server_->ReserveRequestMemory(caller_, bytes)) return false;
    held_ += bytes;
    return true;
  }
  // Asks the server only for what goes beyond the bytes already held. With 1000 prepaid and 900
  // used, Take(300) reserves 200 and leaves both counters at 1200. On refusal neither counter
  // changes.
  bool Take(size_t bytes) override {
    const int64_t need = used_ + int64_t(bytes) - held_;
    if (need > 0 && !server_->ReserveRequestMemory(caller_, need)) return false;
    if (need > 0) held_ += need;
    used_ += int64_t(bytes);
    return true;
  }
  // Lowers the use but keeps the reservation, so later calls to Take can fill the freed room
  // without going to the server again. The min keeps used_ from falling below zero.
  void Give(size_t bytes) override { used_ -= std::min(used_, int64_t(bytes)); }

 private:
  KDServiceServer* const server_;
  const KXRCaller caller_;
  int64_t held_ = 0;  // taken from the server's budget
  int64_t used_ = 0;  // taken by the parse
};

// The media type of a Content-Type value: before any ';', without surrounding blanks.
std::string_view MediaType(const char* contentType) {
  std::string_view type(contentType);
  // Without a ';' find returns npos and substr keeps the whole value. " text/plain ;
  // charset=utf-8" ends up as "text/plain".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  // The view points into the caller's header text and is valid only as long as that text is.
  return type;
}

// The lengths are compared first because a view has no terminating null; strncasecmp then stays
// within it.
bool EqualsNoCase(std::string_view a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

bool StartsNoCase(std::string_view a, const char* prefix) {
  return a.size() >= strlen(prefix) && strncasecmp(a.data(), prefix, strlen(prefix)) == 0;
}

}  // namespace

KDServiceClient::KDServiceClient(KDServiceServer* server) : owner_(server) {}

KDServiceClient::~KDServiceClient() = default;

const char* KDServiceClient::BrowserShape(const char* origin, const char* host, const char* contentType,
                                          uint16_t listenPort) {
  if (origin) return "Origin header";
  // With port 8080, "LocalHost:8080" passes, while "localhost" without the port or
  // "otherhost:8080" is refused. A missing Host passes.
  if (host && listenPort != 0) {
    char local[32], named[32];
    snprintf(local, sizeof local, "127.0.0.1:%d", int(listenPort));
    snprintf(named, sizeof named, "localhost:%d", int(listenPort));
    if (strcasecmp(host, local) != 0 && strcasecmp(host, named) != 0) return "Host";
  }
  // These are the body types a web page can send to another origin without a preflight request;
  // text/xml is not among them.
  if (contentType) {
    const std::string_view type = MediaType(contentType);
    if (EqualsNoCase(type, "text/plain") || EqualsNoCase(type, "application/x-www-form-urlencoded") ||
        StartsNoCase(type, "multipart/"))
      return "Content-Type";
  }
  return nullptr;
}

// callerMade_ is set even when the peer is unknown, so OnPost does not try again. The gid is
// filled in for the Unix-domain socket only. IsAdmin comes last, as it is given the record and
// needs the fields set above.
void KDServiceClient::MakeCaller() {
  callerMade_ = true;
  caller_ = KXRCaller();
  caller_.front = KXRCaller::kLocal;
  if (!PeerKnown()) return;
  caller_.uid = int64_t(Credentials().uid);
  if (IsLocalSocket()) caller_.gid = int64_t(Credentials().gid);
  caller_.admin = KDSessionGate::IsAdmin(&caller_);
}

// The record made here is kept, so the administrator flag that decides about the worker is also
// the one the memory budget uses later.
bool KDServiceClient::PrivilegedPeer() {
  MakeCaller();
  return caller_.admin;
}

void KDServiceClient::Answer(int code, const char* contentType, const char* body) {
  if (!BodyConsumed()) CloseAfterResponse();
  SendResponse(code, contentType, body, -1);
}

void KDServiceClient::OnGet() { SendTextResponse(405, nullptr); }

void KDServiceClient::OnPost() {
  const char* contentType = GetHeader("Content-Type", nullptr);
  if (const char* shape =
          BrowserShape(GetHeader("Origin", nullptr), GetHeader("Host", nullptr), contentType, ListenPort())) {
    if (DebugLevel() >= 3 && owner_->AllowFailureLine(PeerUid()))
      KD_LOG(3, "Refused a request shaped like a browser's (%s)", shape);
    return Answer(403, "text/plain", "Forbidden");
  }
  // Only logs: the request goes on whatever the type. Eight characters are compared, so "text/xml;
  // charset=utf-8" counts as expected.
  if ((!contentType || strncmp(contentType, "text/xml", 8) != 0) && DebugLevel() >= 3 &&
      owner_->AllowFailureLine(PeerUid()))
    KD_LOG(3, "Incorrect Content-Type (%s) expecting text/xml.", contentType ? contentType : "");
  if (strcmp(Path(), KDServiceServer::kPath) != 0) return Answer(404, "text/plain", "Resource not found");
  if (IsChunked()) {
    const char* expected = GetHeader("X-Expected-Entity-Length", nullptr);
    if (!expected) return Answer(411, "text/plain", "Invalid transfer encoding");
    (void)strtoll(expected, nullptr, 10);
  }
  const int64_t limit = KDServiceServer::BodyLimit();
  // A chunked body declares no length, so it skips this check and the prepayment below; Read
  // enforces the cap as the bytes arrive and the parse is charged through Take. A length equal to
  // the limit is accepted.
  if (!IsChunked() && ContentLength() > limit) {
    const CStr message = CStr::Format("Request body larger than %lld bytes", static_cast<long long>(limit));
    return Answer(413, "text/plain", message.c_str());
  }
  // A body of known length takes its share of the budget before anything is read.
  bodyRead_ = 0;
  CStr document;
  if (!callerMade_) MakeCaller();
  {
    RequestMemory memory(owner_, caller_);
    if (!IsChunked() && !memory.Prepay(ContentLength())) {
      if (DebugLevel() >= 3 && owner_->AllowFailureLine(PeerUid()))
        KD_LOG(3, "Requests in progress fill the caller's share of the budget (%lld bytes)",
               static_cast<long long>(KDServiceServer::RequestBudget()));
      return Answer(503, "text/plain", "Service busy");
    }
    try {
      document = owner_->Host().Dispatcher().DispatchStream(static_cast<KXRCallable*>(owner_), ReadBody, this, &caller_,
                                                            &memory);
    } catch (KDException& e) {
      KXRMethodResponse fault;
      fault.SetFaultFromException(e);
      document = fault.Text();
    }
  }
  // The dispatch can end with part of the body unread, for instance when Read throws past the cap.
  if (!BodyConsumed()) CloseAfterResponse();
  SendResponse(200, "text/xml", document.c_str(), int64_t(document.Length()));
}

// The pointer has to start out as a KDServiceClient*, as the `this` passed by OnPost does; a void
// pointer made from a base class pointer could not be cast back this way.
bool KDServiceClient::ReadBody(char* buffer, size_t& length, size_t capacity, void* client) {
  return static_cast<KDServiceClient*>(client)->Read(buffer, length, capacity);
}

// Returns false with length 0 when no data comes. One read asks for at most 1 MiB, which also
// keeps a large capacity within int: 4194304 becomes 1048576.
bool KDServiceClient::Read(char* buffer, size_t& length, size_t capacity) {
  length = 0;
  int count = 0;
  if (!GetSocketData(buffer, count, int(std::min<size_t>(capacity, 1 << 20)), kBodyTimeout) || count <= 0) return false;
  bodyRead_ += count;
  const int64_t limit = KDServiceServer::BodyLimit();
  // Exactly the limit passes, one byte more throws. When the exception reaches OnPost it is
  // answered as a fault, not with the 413 used for a declared length.
  if (bodyRead_ > limit)
    KD_THROW(xInvalidHTTPRequest, "Request body larger than %lld bytes", static_cast<long long>(limit));
  length = size_t(count);
  return true;
}
