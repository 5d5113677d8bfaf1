/*
 * Turns one parsed WebDAV request into an answer from a mapped disk. HandleRequest repeats the
 * host, access and origin checks, registers the request with the server, picks the disk whose
 * mapping covers the path, and then serves a "/~" page or dispatches the method. Exceptions end in
 * HandleRequestError, which chooses between an HTTP status and silence. The routed path, the
 * prefix, the adapter and the active request are kept in the object, so each request must set them
 * again in that order: path, registration, disk.
 */
#include "davserver/volume/KDClient.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "davserver/volume/KDServer.h"
#include "disk/base/KestrelDiskNorm.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelExcerpt.h"

namespace {

const char* const kOfflineText = "No Internet Connection Detected (offline mode)";

// The host part and the port of a Host header value ("name", "name:port", "[v6]:port").
void SplitHost(const char* value, CStr& host, int& port) {
  const char* colon = strrchr(value, ':');
  // A bracketed address holds colons of its own, so only one right after the bracket counts:
  // "[::1]:8080" gives port 8080, while "[::1]" has none and gets 80.
  if (value[0] == '[') {
    const char* close = strchr(value, ']');
    colon = close && close[1] == ':' ? close + 1 : nullptr;
  }
  if (!colon) {
    host = value;
    port = 80;
    return;
  }
  host = CStr(std::string_view(value, size_t(colon - value)));
  port = 0;
  for (const char* p = colon + 1; *p; ++p) {
    // The test runs before the multiplication, so port stays below 655360 and cannot overflow
    // however many digits follow. A result such as 70000 is passed on and matches no listening
    // port.
    if (*p < '0' || *p > '9' || port > 65535) {
      port = -1;
      return;
    }
    port = port * 10 + (*p - '0');
  }
  if (colon[1] == '\0') port = -1;
}

}  // namespace

// The code is the index into the table, so the order of the names must follow the numbering of the
// method codes. Codes outside the table give "UNKNOWN".
const char* KDClient::MethodName(int code) {
  static const char* const names[] = {"UNKNOWN", "HEAD", "GET",  "PROPFIND", "PROPPATCH", "MKCOL",   "DELETE",
                                      "PUT",     "COPY", "MOVE", "LOCK",     "UNLOCK",    "OPTIONS", "POST"};
  return code >= 0 && code < int(sizeof(names) / sizeof(names[0])) ? names[code] : names[0];
}

// A null disk gives a null adapter, the state that RequireDisk and HandleRequest test for.
std::unique_ptr<KestrelDiskNorm> KDClient::NewAdapter(KestrelDiskAPI* disk) {
  if (!disk) return nullptr;
  return std::make_unique<KestrelDiskNorm>(disk, KestrelDiskNorm::PlatformCallerForm(),
                                           KestrelDiskNorm::PlatformCallerForm());
}

// With a fixed disk the adapter is built once here and serves every request; with null, SelectDisk
// builds one per request.
KDClient::KDClient(KestrelDiskAPI* disk) : fixedDisk_(disk), adapter_(NewAdapter(disk)) {}

KDClient::~KDClient() = default;

// The cast is unchecked: a server attached to this connection must be a KDServer. Callers test the
// result for null.
KDServer* KDClient::VolumeServer() const { return static_cast<KDServer*>(Server()); }

// Can be true only while HandleRequest holds active_, because the server is asked about that
// registration.
bool KDClient::DiskBeingRemoved() const {
  KDServer* server = VolumeServer();
  return server && active_ && server->UsesDiskBeingRemoved(*active_);
}

void KDClient::StopIfDiskBeingRemoved() const {
  if (DiskBeingRemoved()) KD_THROW(xOperationAborted, "The online disk is being removed");
}

// Before NoteTrailingSlash has run this is the raw request path; afterwards it is the path without
// its final slash and, once SelectDisk has found a mapping, without the prefix.
const char* KDClient::DiskPath() const { return routed_ ? diskPath_.c_str() : Path(); }

KestrelDiskAPI& KDClient::RequireDisk() {
  if (!adapter_) KD_THROW(xNotConfigured);
  return *adapter_;
}

bool KDClient::RequestCarriesRV() const {
  const KDServer* server = VolumeServer();
  if (!server) return false;
  CStr given;
  GetQueryString("rv=", given);
  const CStr rv = server->RequestVerification();
  // An empty server value never matches, so a request without the parameter cannot pass by
  // comparing empty with empty.
  return !rv.IsEmpty() && given.View() == rv.View();
}

void KDClient::RequireRV() const {
  if (!RequestCarriesRV()) KD_THROW(xInvalidWebRequest, "Possible CSRF request");
}

// SelectDisk cut the mapping's prefix off and NoteTrailingSlash the final slash; both are put
// back, so the client gets a path that routes to the same disk.
void KDClient::SendFolderRedirect() {
  CStr header("Location: ");
  if (mappingFound_) header.Append(prefix_);
  header.Append(DiskPath());
  if (trailingSlash_) header.Append('/');
  header.Append("\r\n");
  SendResponse(302, nullptr, nullptr, 0, header.c_str());
}

// Starts again from Path(), so it may run twice for one request and also drops what an earlier
// request left behind. "/a/b/" becomes "/a/b" with the flag set, "/" becomes an empty path with
// the flag set, and only one slash is removed.
void KDClient::NoteTrailingSlash() {
  diskPath_ = Path();
  trailingSlash_ = !diskPath_.IsEmpty() && diskPath_[diskPath_.Length() - 1] == '/';
  if (trailingSlash_) diskPath_.Truncate(diskPath_.Length() - 1);
  routed_ = true;
}

// Accepts only the two loopback names together with the port this connection came in on, which
// stops a web page whose own host name resolves to this machine. A value without a port counts as
// 80, so "localhost" alone passes only on that port. On false the 403 is already sent.
bool KDClient::CheckHost() {
  const char* value = GetHeader("Host", nullptr);
  if (!value) return true;  // a request without Host cannot come from a page of another site
  CStr host;
  int port = 0;
  SplitHost(value, host, port);
  const bool named = host.View() == "127.0.0.1" || host.View() == "localhost";
  if (named && port == int(ListenPort())) return true;
  KD_LOG(3, "WebDAV: refused request for foreign host \"%s\"\n", value);
  SendTextResponse(403, "Forbidden");
  return false;
}

// Either proof is enough: a known peer uid that belongs to an administrator, or a matching
// Authorization header. PeerKnown comes first because the uid means something only then. On false
// the 401 with its challenge is already sent.
bool KDClient::CheckAccess() {
  KDServer* server = VolumeServer();
  if (!server) return true;
  if (PeerKnown() && server->IsAdministrator(int64_t(Credentials().uid))) return true;
  if (server->CredentialsMatch(GetHeader("Authorization", nullptr))) return true;
  KD_LOG(3, "WebDAV: refused a request without the volume's credentials\n");
  SendResponse(401, "text/plain", "Unauthorized", -1,
               "WWW-Authenticate: Basic realm=\"Kestrel Disk\", charset=\"UTF-8\"\r\n");
  return false;
}

void KDClient::SelectDisk() {
  KDServer* server = VolumeServer();
  // The constructor's adapter stays in use, and the path is not cut.
  if (fixedDisk_ || !server) {
    mappingFound_ = false;
    prefix_.Clear();
    return;
  }
  KestrelDiskAPI* disk = nullptr;
  bool finderFiles = true;
  // Needs active_ to exist already, as the lookup receives the registration along with the path.
  mappingFound_ = server->FindDiskMapping(diskPath_.c_str(), prefix_, disk, finderFiles, active_.get());
  finderFiles_ = finderFiles;
  disk_ = disk;
  adapter_ = NewAdapter(disk);
  // With prefix "/vol", "/vol/a.txt" becomes "/a.txt", the path as the disk knows it.
  if (mappingFound_) diskPath_.DeleteLeft(prefix_.Length());
}

// Runs after SelectDisk, so the names are matched against the path within the mapping. True means
// the request was answered here. It comes before the adapter and online tests, so pages that need
// no disk also work outside a mapping or offline.
bool KDClient::HandleSpecialRequest() {
  if (MethodCode() != kGet) return false;
  const char* path = DiskPath();
  if (strncmp(path, "/~", 2) != 0) return false;
  if (strstr(path, "/~hello")) {
    SendTextResponse(200, "Hello world!");
    return true;
  }
  if (strstr(path, "/~publish")) {
    PublishFiles();
    return true;
  }
  // A prefix match of 12 characters, so longer paths count too. Without a disk RequireDisk throws,
  // and the request ends in HandleRequestError.
  if (strncmp(path, "/~operations", 12) == 0) {
    const CStr report = RequireDisk().GetOperationReportXML();
    SendResponse(200, "text/xml", report.c_str(), report.Length());
    return true;
  }
  if (strcmp(path, "/~logentries") == 0) {
    const CStr text = VolumeServer()->GetLogText(GetQueryInt("remove=", 0) == 1);
    SendResponse(200, "text/plain", text.c_str(), text.Length());
    return true;
  }
  return false;
}

bool KDClient::PrivilegedPeer() {
  KDServer* server = VolumeServer();
  return server && PeerKnown() && server->IsAdministrator(int64_t(Credentials().uid));
}

// The checks stop at the first refusal, so a request gets one refusal at most. NoteTrailingSlash
// comes first so that DiskPath is already routed.
bool KDClient::AdmitRequest() {
  NoteTrailingSlash();
  return CheckHost() && CheckAccess() && CheckOrigin();
}

bool KDClient::HandleRequest() {
  KDServer* server = VolumeServer();
  // Checked again here for a connection whose class was not asked before the body.
  NoteTrailingSlash();
  if (!CheckHost()) return FinishRequestBody();
  if (!CheckAccess()) return FinishRequestBody();
  if (!CheckOrigin()) return FinishRequestBody();
  const CStr fullPath(Path());
  // The log keeps an excerpt of the path: its entries stay small whatever a request names.
  if (server)
    server->AddLogEntry(time(nullptr),
                        CStr::Format("%s %s", MethodName(MethodCode()), TextExcerpt(fullPath.c_str())).c_str());
  if (server) active_ = std::make_unique<KDServer::ActiveRequest>(*server, Peer().sin_addr.s_addr, fullPath);
  // Declared outside the try block, so it is destroyed only after a catch handler has returned:
  // HandleRequestError can still ask DiskBeingRemoved through active_. The adapter goes first,
  // while the request is still registered; a fixed disk's adapter is kept for the next request.
  struct EndRequest {
    KDClient& client;
    ~EndRequest() {
      if (!client.fixedDisk_) client.adapter_.reset();
      client.active_.reset();
    }
  } end{*this};
  try {
    SelectDisk();
    if (HandleSpecialRequest()) return FinishRequestBody();
    if (!adapter_) {
      // Outside every mapped disk: nothing is served there.
      SendResponse(404, "text/plain", nullptr, 0);
      return FinishRequestBody();
    }
    if (server && !server->IsOnline()) {
      SendTextResponse(500, kOfflineText);
      return FinishRequestBody();
    }
    KD_LOG(5, "WebDAV: BEGIN request %d for \"%s\"\n", MethodCode(), fullPath);
    DispatchMethod();
    const bool done = FinishRequestBody();
    KD_LOG(5, "WebDAV: END request %d for \"%s\" (%s)\n", MethodCode(), fullPath, done ? "success" : "failure");
    return done;
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "KDClient::HandleRequest");
    return HandleRequestError(e);
  } catch (std::exception& e) {
    KD_LOG(3, "WebDAV: request failed: %s %s: %s\n", MethodName(MethodCode()), fullPath, e.what());
    if (!ResponseStarted()) SendTextResponse(500, "Request failed");
    return false;
  }
}

// The order of the tests decides the answer, as one exception can fit several of them. Returns
// false except after a 404 whose body could be finished.
bool KDClient::HandleRequestError(const KDException& e) {
  const char* method = MethodName(MethodCode());
  // Nobody is left to read an answer, so none is sent.
  if (e.FindCode(xClientDisconnected)) {
    KD_LOG(3, "Process Request Client disconnect: %s %s\n", method, Path());
    return false;
  }
  if (DiskBeingRemoved()) {
    // The disk's mapping goes: the request ends, whatever step failed.
    KD_LOG(3, "Request ended: %s %s: the online disk is being removed\n", method, Path());
    CloseAfterResponse();
    if (!ResponseStarted()) SendTextResponse(503, "The online disk is being removed");
    return false;
  }
  // Must follow the removal test: StopIfDiskBeingRemoved throws this same code, and that case is
  // owed a 503 rather than silence.
  if (e.FindCode(xOperationAborted)) return false;
  if (e.code == xFileNotFound || (e.code == xHTTPBadResult && e.resultCode == 404)) {
    KD_REPORT(3, kReportInfo, e, "Request 404: %s %s", method, Path());
    if (ResponseStarted()) return false;
    SendResponse(404, "text/plain", nullptr, 0);
    // This runs inside a catch handler, so an exception from here would not reach the handlers of
    // HandleRequest and has to be caught on the spot.
    try {
      return FinishRequestBody();
    } catch (KDException&) {
      return false;
    }
  }
  if (IsBodyFramingError(e)) {
    KD_LOG(3, "Request refused: %s %s: %s\n", method, Path(), e.errorDetails);
    CloseAfterResponse();
    if (!ResponseStarted()) SendTextResponse(400, CStr::Format("%s: %s", "Invalid Request", e.errorDetails).c_str());
    return false;
  }
  if (BodyTooSlow()) {
    // Nothing of the body was stored; the client may send it again, faster.
    KD_LOG(3, "Request refused: %s %s: %s\n", method, Path(), e.errorDetails);
    CloseAfterResponse();
    if (!ResponseStarted()) SendTextResponse(408, "The request body came too slowly");
    return false;
  }
  if (e.code == xInvalidHTTPRange)
    KD_LOG(4, "Request Failed: %s %s\n", method, Path());
  else
    KD_REPORT(3, kReportError, e, "Request Failed: %s %s", method, Path());
  // Once a status line is out, a second one would land inside the first answer's data.
  if (ResponseStarted()) return false;
  // The answer names the failure in one line; the report with its locations, inner
  // exceptions and the storage's answer goes to the log only.
  CloseAfterResponse();
  const CStr text = ShortFailureText(e);
  SendResponse(500, "text/plain", text.c_str(), text.Length());
  return false;
}

// A codeString X and details Y give "Request failed (X): Y"; an empty part is left out with its
// punctuation.
CStr KDClient::ShortFailureText(const KDException& e) {
  CStr text("Request failed");
  if (!e.codeString.IsEmpty()) {
    text.Append(" (");
    text.Append(e.codeString);
    text.Append(")");
  }
  if (!e.errorDetails.IsEmpty()) {
    text.Append(": ");
    text.Append(TextExcerpt(e.errorDetails.c_str(), e.errorDetails.Length()));
  }
  return text;
}

const char* const KDClient::kAllowedMethods =
    "OPTIONS, GET, HEAD, POST, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

void KDClient::OnOptions() {
  // What this volume serves, and nothing it answers 405: no TRACE, no SEARCH (DASL).
  const CStr headers = CStr("MS-Author-Via: DAV\r\nDAV: 1, 2\r\nAllow: ") + kAllowedMethods + "\r\n";
  SendResponse(200, nullptr, nullptr, 0, headers.c_str());
}

// On true the caller must keep hold for as long as it works on the names; without a server it is
// true with hold unchanged. On false the 503 is already sent, and the caller must change nothing.
bool KDClient::ClaimNames(std::vector<KDVolumeClaims::Name> names, std::unique_ptr<KDVolumeClaims::Hold>& hold) {
  KDServer* server = VolumeServer();
  if (!server) return true;
  // The callback lets the wait end early when the server stops or the disk is being removed.
  hold = server->Claims().Claim(std::move(names), server->ClaimWait(),
                                [this, server] { return server->StopRequested() || DiskBeingRemoved(); });
  if (!hold) {
    // A wait ended by the removal throws here, so that HandleRequestError names the real cause
    // instead of a busy name.
    StopIfDiskBeingRemoved();
    KD_LOG(3, "WebDAV: %s %s waited too long for another request on the same name\n", MethodName(MethodCode()),
           TextExcerpt(Path()));
    SendResponse(503, "text/plain", "Another request is changing this name; nothing was changed", -1,
                 "Retry-After: 10\r\n");
    if (MethodCode() == kPut || MethodCode() == kPost) CloseAfterResponse();
    return false;
  }
  return true;
}

// Without a server the key is empty.
CStr KDClient::StoreKey(KestrelDiskAPI* disk) const {
  KDServer* server = VolumeServer();
  return server ? server->DiskKey(disk) : CStr();
}
