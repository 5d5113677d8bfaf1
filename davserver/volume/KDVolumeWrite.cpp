// The writing handlers of the volume: PUT, POST (the upload form of the folder page),
// MKCOL, DELETE, COPY, MOVE and PROPPATCH. Each works on the path inside the request's
// disk; disk failures pass on to KDClient::HandleRequestError with this place appended.
// LOCK and UNLOCK answer as the embedded server does: nothing is locked.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "davserver/volume/KDClient.h"
#include "davserver/volume/KDServer.h"
#include "disk/base/KestrelDiskAPI.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

constexpr int kPartHeaderArea = 1024;  // the part header of an upload must fit below this
constexpr size_t kPropPatchMemoryLimit = 4 << 20;
constexpr int kMaxDestinationLength = 1023;
constexpr const char* kQueueBusyText = "The write-back queue did not get to the request in time; nothing was changed";

// Characters a URL path keeps as they are ('/' is kept by the encoder's own rule).
constexpr const char* kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";

// How a change the disk may have queued ended.
enum class Settled { kDone, kPending, kFailed };

Settled AwaitChange(KestrelDiskAPI& disk, int waitMs, const char* what, const CStr& path) {
  try {
    return disk.AwaitLastChange(waitMs) ? Settled::kDone : Settled::kPending;
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "WebDAV: %s %s failed", what, path);
    return Settled::kFailed;
  }
}

#define VOLUME_LOG(level, ...)                                       \
  do {                                                               \
    if (Server() && Server()->Verbose()) KD_LOG(level, __VA_ARGS__); \
  } while (0)

// The packed "ctime" and "mtime" of a new upload: both now.
CStr NewFileAttributes() {
  CStr attributes;
  const long long now = static_cast<long long>(time(nullptr));
  attributes.SetPairInt64("ctime", now);
  attributes.SetPairInt64("mtime", now);
  return attributes;
}

// The request body as a disk data source.
bool RequestBodySource(char* buffer, int* count, int maximum, void* client) {
  return DAVClient::BodySource(buffer, *count, maximum, client);
}

// An upload's file data: the bytes read past the part header first, then the body, never
// more than the file's size (the closing delimiter stays unread).
struct UploadSource {
  KDClient* client;
  const char* pending;
  int pendingLength;
  int64_t left;

  static bool Read(char* buffer, int* count, int maximum, void* user) {
    auto* self = static_cast<UploadSource*>(user);
    *count = 0;
    if (self->left <= 0) return true;
    if (maximum > self->left) maximum = static_cast<int>(self->left);
    if (self->pendingLength > 0) {
      const int n = self->pendingLength < maximum ? self->pendingLength : maximum;
      memcpy(buffer, self->pending, size_t(n));
      self->pending += n;
      self->pendingLength -= n;
      self->left -= n;
      *count = n;
      return true;
    }
    int n = 0;
    if (!self->client->GetSocketData(buffer, n, maximum, DAVClient::kBodyTimeout)) return true;  // body ended
    self->left -= n;
    *count = n;
    return true;
  }
};

// Reads the hexadecimal attribute bits of a PROPPATCH; false when the text holds none.
bool ParseHexBits(const char* text, unsigned& bits) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') text++;
  if (!*text) return false;
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 16);
  if (end == text) return false;
  bits = static_cast<unsigned>(value);
  return true;
}

// Whether the path names a folder: its own entry, or (for a folder that only its files
// imply) a listing that finds it.
bool FolderExists(KestrelDiskAPI& disk, const char* path) {
  if (!*path) return true;
  if (std::unique_ptr<DirectoryEntry> entry = disk.GetFileInfo(path)) return entry->isDirectory;
  bool found = false;
  disk.GetDirectoryListing(path, &found);
  return found;
}

// True when the folder that would hold path is not there. The disk does not check that;
// a WebDAV client expects 409.
bool ParentMissing(KestrelDiskAPI& disk, const char* path) {
  return !FolderExists(disk, GetParentDiskPath(path, false).c_str());
}

}  // namespace

void KDClient::OnPut() {
  KestrelDiskAPI& disk = RequireDisk();
  CStr path(DiskPath());  // a copy: the chunked reader reuses the request buffer
  if (!FinderFiles() && strstr(path.c_str(), ".DS_Store")) {
    char scratch[2048];
    int count = 0;
    while (GetSocketData(scratch, count, sizeof scratch, kBodyTimeout) && count > 0) {
    }
    SendResponse(200, nullptr, nullptr, 0);
    return;
  }
  if (ForbiddenName(path.c_str())) {
    RefuseName();
    return;
  }
  if (AnswerPreconditions(disk.GetFileInfo(path.c_str()).get())) return;
  int64_t size = ContentLength();
  if (IsChunked()) {
    const char* expected = GetHeader("X-Expected-Entity-Length", nullptr);
    char* end = nullptr;
    const long long value = expected ? strtoll(expected, &end, 10) : -1;
    if (!expected || end == expected || *end != 0 || value < 0) {
      SendTextResponse(411, "Invalid transfer encoding");
      CloseAfterResponse();  // the unread body cannot be skipped reliably
      return;
    }
    size = value;
  }
  if (ParentMissing(disk, path.c_str())) {
    SendResponse(409, "text/plain", nullptr, 0);
    CloseAfterResponse();  // the body is not read
    return;
  }
  const CStr attributes = NewFileAttributes();
  try {
    disk.WriteFile(path.c_str(), size, RequestBodySource, this, false, false, &attributes, nullptr, nullptr, 0,
                   nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  SendResponse(200, nullptr, nullptr, 0);
}

void KDClient::OnPost() {
  KestrelDiskAPI& disk = RequireDisk();
  const CStr folder(DiskPath());
  const char* contentType = GetHeader("Content-Type", "");
  const char* boundaryAt = strstr(contentType, "boundary=");
  if (!TrailingSlash() || strncmp(contentType, "multipart/form-data", 19) != 0 || !boundaryAt) {
    SendResponse(405, "text/plain", nullptr, 0);
    return;
  }
  RequireRV();  // the folder page's form carries it
  const CStr boundary(boundaryAt + 9);

  // The part header, up to its empty line.
  char area[kPartHeaderArea];
  int used = 0;
  const char* headerEnd = nullptr;
  while (!headerEnd) {
    if (used >= kPartHeaderArea - 1) break;
    int count = 0;
    if (!GetSocketData(area + used, count, kPartHeaderArea - 1 - used, kBodyTimeout) || count <= 0) break;
    used += count;
    area[used] = 0;
    headerEnd = strstr(area, "\r\n\r\n");
  }
  if (!headerEnd) {
    SendResponse(405, "text/plain", nullptr, 0);
    CloseAfterResponse();
    return;
  }
  const int headerLength = static_cast<int>(headerEnd - area) + 4;

  // filename="...": the last component after '\' and then '/'.
  const char* nameAt = strstr(area, "filename=\"");
  const char* nameEnd = nameAt ? strchr(nameAt + 10, '"') : nullptr;
  if (!nameAt || !nameEnd || nameAt > headerEnd) {
    SendResponse(405, "text/plain", nullptr, 0);
    CloseAfterResponse();
    return;
  }
  CStr name(std::string_view(nameAt + 10, size_t(nameEnd - nameAt - 10)));
  if (const char* s = strrchr(name.c_str(), '\\')) name = CStr(s + 1);
  if (const char* s = strrchr(name.c_str(), '/')) name = CStr(s + 1);
  if (name.IsEmpty()) {
    SendTextResponse(405, "No file provided");
    CloseAfterResponse();
    return;
  }
  if (ForbiddenName(name.c_str())) {
    RefuseName();
    return;
  }

  const int64_t size = ContentLength() - headerLength - int64_t(boundary.Length()) - 8;
  if (size < 0) {
    SendResponse(405, "text/plain", nullptr, 0);
    CloseAfterResponse();
    return;
  }
  UploadSource source{this, area + headerLength, used - headerLength, size};
  const CStr attributes = NewFileAttributes();
  const CStr target = folder + "/" + name;
  try {
    disk.WriteFile(target.c_str(), size, UploadSource::Read, &source, false, false, &attributes, nullptr, nullptr, 0,
                   nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  DrainRequestBody();
  SendFolderRedirect();
}

void KDClient::OnMkCol() {
  KestrelDiskAPI& disk = RequireDisk();
  // No body is understood; an existing entry or a missing parent is refused.
  if (ForbiddenName(DiskPath())) {
    RefuseName();
    return;
  }
  if (ContentLength() > 0 || IsChunked()) {
    SendResponse(415, "text/plain", nullptr, 0);
    return;
  }
  std::unique_ptr<DirectoryEntry> existing = disk.GetFileInfo(DiskPath());
  if (AnswerPreconditions(existing.get())) return;
  if (existing || FolderExists(disk, DiskPath())) {
    SendResponse(405, "text/plain", nullptr, 0);
    return;
  }
  if (ParentMissing(disk, DiskPath())) {
    SendResponse(409, "text/plain", nullptr, 0);
    return;
  }
  try {
    disk.CreateDirectory(DiskPath(), 0);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  SendResponse(201, nullptr, nullptr, 0);
}

void KDClient::OnDelete() {
  KestrelDiskAPI& disk = RequireDisk();
  std::unique_ptr<DirectoryEntry> entry = disk.GetFileInfo(DiskPath());
  if (!entry) {
    SendResponse(404, nullptr, nullptr, 0);
    return;
  }
  if (AnswerPreconditions(entry.get())) return;
  try {
    disk.DeletePath(DiskPath(), 0, nullptr);
  } catch (KDException& e) {
    if (e.code == xFileNotFound) {
      SendResponse(404, nullptr, nullptr, 0);
      return;
    }
    KD_RETHROW(e);
  }
  SendResponse(204, nullptr, nullptr, 0);
}

void KDClient::OnCopy() { CopyOrMove(false); }
void KDClient::OnMove() { CopyOrMove(true); }

void KDClient::CopyOrMove(bool move) {
  KestrelDiskAPI& disk = RequireDisk();
  const char* header = GetHeader("Destination", nullptr);
  if (!header) KD_THROW(xMissingDestination);
  const CStr destinationURL(std::string_view(header, strnlen(header, kMaxDestinationLength)));
  const char* scheme = strstr(destinationURL.c_str(), "://");
  if (!scheme) KD_THROW(xInvalidDesintation, "Path: ");
  const char* slash = strchr(scheme + 3, '/');
  if (!slash) KD_THROW(xInvalidDesintation);
  CStr destination(slash);
  if (destination.Length() > 0 && destination.c_str()[destination.Length() - 1] == '/') {
    destination = CStr(std::string_view(destination.c_str(), destination.Length() - 1));
    SetTrailingSlash(true);
  }
  destination = URLDecode(destination.c_str(), false);
  if (!IsValidUTF8(destination.c_str())) {
    const CStr converted = SystemEncodingToUTF8(destination.c_str());
    VOLUME_LOG(3, "ParseHeaders: Invalid UTF (converted): %s -> %s", TextExcerpt(destination.c_str()),
               TextExcerpt(converted.c_str()));
    destination = converted;
  }
  const CStr& prefix = GetPrefix();
  if (MappingFound() && !prefix.IsEmpty() && strncmp(destination.c_str(), prefix.c_str(), prefix.Length()) == 0)
    destination = CStr(destination.c_str() + prefix.Length());
  if (ForbiddenName(destination.c_str())) {
    RefuseName();
    return;
  }
  const bool overwrite = GetHeader("Overwrite", "T")[0] == 'T';
  const CStr source(DiskPath());
  const std::unique_ptr<DirectoryEntry> entry = disk.GetFileInfo(source.c_str());
  if (!entry) {
    SendResponse(404, nullptr, nullptr, 0);
    return;
  }
  if (AnswerPreconditions(entry.get())) return;
  // A collection is copied whole (Depth infinity, the default) or alone (0); it moves
  // only whole.
  const char* depth = GetHeader("Depth", "infinity");
  const bool shallow = strcmp(depth, "0") == 0;
  if (entry->isDirectory && strcasecmp(depth, "infinity") != 0 && !(shallow && !move)) {
    SendTextResponse(400, "Invalid Depth");
    return;
  }
  if (destination.View() == source.View() ||
      (entry->isDirectory && IsSubPath(source.c_str(), destination.c_str(), '/'))) {
    SendTextResponse(403, "The destination lies in the source");
    return;
  }
  if (ParentMissing(disk, destination.c_str())) {
    SendResponse(409, "text/plain", nullptr, 0);
    return;
  }
  std::unique_ptr<DirectoryEntry> existing = disk.GetFileInfo(destination.c_str());
  const bool existed = existing || FolderExists(disk, destination.c_str());
  if (existed && !overwrite) {
    SendResponse(412, nullptr, nullptr, 0);
    return;
  }
  const bool shallowCopy = !move && entry->isDirectory && shallow;
  // What the request makes at a path: the copy or moved source, or a new empty folder.
  const auto make = [&](const char* at) {
    if (shallowCopy)
      disk.CreateDirectory(at, 0);
    else
      disk.CopyMovePath(source.c_str(), at, false, move, false, 0);
  };
  int status = 0;
  try {
    if (!existed) {
      make(destination.c_str());
    } else if (!entry->isDirectory && existing && !existing->isDirectory) {
      // A file over a file: the disk replaces it once the new one stands.
      disk.CopyMovePath(source.c_str(), destination.c_str(), true, move, false, 0);
    } else {
      // Undone: a moved source goes back, a copy goes.
      status = ReplaceWhole(disk, destination, make, move ? source.c_str() : nullptr);
    }
  } catch (KDException& e) {
    if (e.code == xFileExists) {
      SendResponse(412, nullptr, nullptr, 0);
      return;
    }
    KD_RETHROW(e);
  }
  switch (status) {
    case 0:
      SendResponse(existed ? 204 : 201, nullptr, nullptr, 0);
      break;
    case 503:
      SendResponse(503, "text/plain", kQueueBusyText, int64_t(strlen(kQueueBusyText)), "Retry-After: 30\r\n");
      break;
    case 500:
      SendTextResponse(500, "The replacement failed");
      break;
    default:
      SendResponse(status, nullptr, nullptr, 0);
  }
}

int KDClient::ReplaceWhole(KestrelDiskAPI& disk, const CStr& destination, const std::function<void(const char*)>& make,
                           const char* origin) {
  // The new entry is made beside the old one, the old one removed, the new one moved in:
  // what stood there goes only once its replacement stands.
  char random[17] = {};
  RandomHexString(random, 16);
  const CStr parent = GetParentDiskPath(destination.c_str(), false);
  const CStr aside = parent + "/.kd-replacing-" + random;
  const int waitMs = VolumeServer() ? VolumeServer()->QueuedStepWait() : KDServer::kQueuedStepWaitMs;
  const auto undoAside = [&] { ReturnMovedSource(disk, aside.c_str(), origin, 0); };
  make(aside.c_str());
  switch (AwaitChange(disk, waitMs, "Making the replacement", aside)) {
    case Settled::kFailed:
      return 500;
    case Settled::kPending:
      undoAside();  // queued behind it
      return 503;
    case Settled::kDone:
      break;
  }
  try {
    disk.DeletePath(destination.c_str(), 0, nullptr);
  } catch (KDException& e) {
    undoAside();
    KD_RETHROW(e);
  }
  // Still queued, the delete runs before the move queued behind it.
  const Settled deleted = AwaitChange(disk, waitMs, "Deleting the replaced entry", destination);
  if (deleted == Settled::kFailed) {
    undoAside();
    return 500;
  }
  // Given up, also once this request is answered, the new entry goes back.
  disk.MoveOrReturn(aside.c_str(), destination.c_str(), origin, 0);
  const Settled moved = AwaitChange(disk, waitMs, "Moving in the replacement", destination);
  if (moved == Settled::kFailed) return 500;
  return deleted == Settled::kDone && moved == Settled::kDone ? 0 : 202;
}

void KDClient::OnPropPatch() {
  KestrelDiskAPI& disk = RequireDisk();
  const char* host = GetHeader("Host", nullptr);
  if (!host) {
    SendResponse(400, nullptr, nullptr, 0);
    return;
  }
  int64_t modified = 0;
  int64_t created = 0;
  bool haveBits = false;
  unsigned bits = ~0u;
  if (const char* body = BufferedBody()) {
    const int64_t length = BufferedBodyLength();
    VOLUME_LOG(3, "PROPPATCH body: %s", TextExcerpt(body, size_t(length)));
    KXMLDocument doc;
    doc.SetMemoryLimit(kPropPatchMemoryLimit);
    doc.SetRefuseDoctype(true);
    doc.BeginParse(true);
    if (doc.EndParse(body, size_t(length))) {
      const auto text = [&](const char* name) -> const char* {
        const CStr path = CStr("DAV:propertyupdate\\DAV:set\\DAV:prop\\urn:schemas-microsoft-com:") + name;
        const KXMLElement* e = doc.Find(path.c_str());
        return e && !e->text.IsEmpty() ? e->text.text : nullptr;
      };
      if (const char* t = text("Win32LastModifiedTime")) modified = ParseHTTPDate(t);
      if (const char* t = text("Win32CreationTime")) created = ParseHTTPDate(t);
      haveBits = ParseHexBits(text("Win32FileAttributes"), bits);
    }
  }
  if (modified > 0 || created > 0 || haveBits) {
    try {
      const CStr path(DiskPath());
      if (std::unique_ptr<DirectoryEntry> entry = disk.GetFileInfo(path.c_str())) {
        bool changed = false;
        if (modified > 0 && modified != entry->GetMTime(0)) {
          entry->SetMTime(modified);
          changed = true;
        }
        if (created > 0 && created != entry->GetCTime(0)) {
          entry->SetCTime(created);
          changed = true;
        }
        if (haveBits && bits != entry->GetWAttr(0)) {
          entry->SetWAttr(bits);
          changed = true;
        }
        if (changed) disk.SetAttributes(path.c_str(), entry->attributes, 0);
      }
    } catch (const KDException& e) {
      VOLUME_LOG(3, "PROPPATCH of %s not applied: %s", TextExcerpt(DiskPath()), TextExcerpt(e.errorDetails.c_str()));
    }
  }
  CStr answer(512u);
  answer.Append("<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\">");
  answer.Append("<a:response><a:href>http://");
  answer.Append(XMLEncode(host, XMLTextForm::kStandard));
  answer.Append(URLEncode(DiskPath(), false, false, kURLSafe));
  answer.Append("</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response>");
  answer.Append("</a:multistatus>");
  SendResponse(207, "text/xml; charset=\"utf-8\"", answer.c_str(), int64_t(answer.Length()));
}

void KDClient::OnLock() { DAVClient::OnLock(); }
void KDClient::OnUnlock() { DAVClient::OnUnlock(); }
