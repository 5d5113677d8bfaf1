// The writing handlers of the volume: PUT, POST (the upload form of the folder page),
// MKCOL, DELETE, COPY, MOVE and PROPPATCH. Each works on the path inside the request's
// disk; disk failures pass on to KDClient::HandleRequestError with this place appended.
// Each refuses a change of a locked resource without its lock's token (423,
// KDVolumeLockRequests.cpp).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "davserver/volume/KDClient.h"
#include "davserver/volume/KDCrossDiskCopy.h"
#include "davserver/volume/KDServer.h"
#include "disk/base/KestrelDiskAPI.h"
#include "disk/base/KestrelDiskNorm.h"
#include "disk/base/SetAsideReplace.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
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
constexpr const char* kPutOnFolderText = "A folder cannot be replaced by a file";
#define kFolderMethods "OPTIONS, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, MKCOL, LOCK, UNLOCK"
constexpr const char* kQueueBusyText = "The write-back queue did not get to the request in time; nothing was changed";

// Characters a URL path keeps as they are ('/' is kept by the encoder's own rule).
constexpr const char* kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";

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

// The request body as a disk data source. A chunked body must end, framed as the rules
// say, where its announced size does: it is read to its end before the last bytes go to
// the disk, so a longer or broken body fails the upload instead of being cut short.
struct PutBody {
  KDClient* client;
  int64_t left;

  static bool Read(char* buffer, int* count, int maximum, void* user) {
    auto* self = static_cast<PutBody*>(user);
    *count = 0;
    self->client->StopIfDiskBeingRemoved();
    if (maximum > self->left) maximum = int(self->left);
    if (maximum <= 0 || !DAVClient::BodySource(buffer, *count, maximum, self->client)) return false;
    self->left -= *count;
    if (self->left == 0 && self->client->IsChunked()) {
      char extra = 0;
      int more = 0;
      if (self->client->GetSocketData(&extra, more, 1, DAVClient::kBodyTimeout) && more > 0)
        KD_THROW(xInvalidHTTPRequest, "The chunked body is longer than X-Expected-Entity-Length");
    }
    return true;
  }
};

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
    self->client->StopIfDiskBeingRemoved();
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
  std::unique_ptr<DirectoryEntry> existing = disk.GetFileInfo(path.c_str());
  // A folder is not replaced by a file (the disk would take the upload beside it, or
  // refuse it only once the body was read): refused before any byte of the body.
  if (TrailingSlash() || (existing && existing->isDirectory) || (!existing && FolderExists(disk, path.c_str()))) {
    SendResponse(405, "text/plain", kPutOnFolderText, int64_t(strlen(kPutOnFolderText)),
                 "Allow: " kFolderMethods "\r\n");
    CloseAfterResponse();  // the body is not read
    return;
  }
  if (AnswerPreconditions(existing.get())) return;
  if (!LocksAllow(path.c_str(), false, !existing)) return;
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
    if (IsChunked() && size == 0) {
      char extra = 0;
      int more = 0;
      if (GetSocketData(&extra, more, 1, kBodyTimeout) && more > 0)
        KD_THROW(xInvalidHTTPRequest, "The chunked body is longer than X-Expected-Entity-Length");
    }
    PutBody body{this, size};
    disk.WriteFile(path.c_str(), size, PutBody::Read, &body, false, false, &attributes, nullptr, nullptr, 0, nullptr);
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

  const CStr target = folder + "/" + name;
  if (!LocksAllow(target.c_str(), false, true)) return;
  const int64_t size = ContentLength() - headerLength - int64_t(boundary.Length()) - 8;
  if (size < 0) {
    SendResponse(405, "text/plain", nullptr, 0);
    CloseAfterResponse();
    return;
  }
  UploadSource source{this, area + headerLength, used - headerLength, size};
  const CStr attributes = NewFileAttributes();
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
  if (!LocksAllow(DiskPath(), false, true)) return;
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
  if (!LocksAllow(DiskPath(), entry->isDirectory, true)) return;
  try {
    disk.DeletePath(DiskPath(), 0, nullptr);
  } catch (KDException& e) {
    if (e.code == xFileNotFound) {
      SendResponse(404, nullptr, nullptr, 0);
      return;
    }
    KD_RETHROW(e);
  }
  if (KDVolumeLocks* locks = Locks()) locks->DropAt(RoutedDisk(), DiskPath());
  SendResponse(204, nullptr, nullptr, 0);
}

bool KDClient::DestinationIsThisServer(const CStr& scheme, const CStr& authority) const {
  if (strcasecmp(scheme.c_str(), "http") != 0) return false;
  if (const char* host = GetHeader("Host", nullptr); host && strcasecmp(host, authority.c_str()) == 0) return true;
  const int port = int(ListenPort());
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (strcasecmp(authority.c_str(), CStr::Format("%s:%d", name, port).c_str()) == 0) return true;
    if (port == 80 && strcasecmp(authority.c_str(), name) == 0) return true;
  }
  return false;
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
  // Another server's URL is not a path of this one: nothing is copied there or here.
  const CStr schemeName(std::string_view(destinationURL.c_str(), size_t(scheme - destinationURL.c_str())));
  const CStr authority(std::string_view(scheme + 3, size_t(slash - scheme - 3)));
  if (!DestinationIsThisServer(schemeName, authority)) {
    SendTextResponse(502, "The destination is on another server");
    return;
  }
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
  // The destination's own mapping decides its disk: this one (also through another of its
  // mappings), or another mapped disk, which the copy is then made on.
  std::unique_ptr<KestrelDiskNorm> otherAdapter;
  KestrelDiskAPI* destinationDisk = RoutedDisk();
  CStr destinationPrefix = GetPrefix();
  if (KDServer* server = VolumeServer(); server && MappingFound()) {
    bool finderFiles = true;
    if (!server->FindDiskMapping(destination.c_str(), destinationPrefix, destinationDisk, finderFiles, active_.get())) {
      SendTextResponse(502, "The destination is not on this disk");
      return;
    }
    destination = CStr(destination.c_str() + destinationPrefix.Length());
    if (destinationDisk != RoutedDisk()) otherAdapter = NewAdapter(destinationDisk);
  } else {
    const CStr& prefix = GetPrefix();
    if (MappingFound() && !prefix.IsEmpty() && strncmp(destination.c_str(), prefix.c_str(), prefix.Length()) == 0)
      destination = CStr(destination.c_str() + prefix.Length());
  }
  KestrelDiskAPI& target = otherAdapter ? *otherAdapter : disk;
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
  if (otherAdapter ? source.IsEmpty()
                   : destination.View() == source.View() ||
                         (entry->isDirectory && IsSubPath(source.c_str(), destination.c_str(), '/'))) {
    SendTextResponse(403, otherAdapter ? "A disk's root is not copied or moved" : "The destination lies in the source");
    return;
  }
  // A disk's root is never replaced.
  if (destination.IsEmpty()) {
    SendTextResponse(403, "The destination is the root of a disk");
    return;
  }
  if (ParentMissing(target, destination.c_str())) {
    SendResponse(409, "text/plain", nullptr, 0);
    return;
  }
  // A move changes its source's folder; both change the destination and what it holds.
  if (move && !LocksAllow(source.c_str(), entry->isDirectory, true)) return;
  if (!LocksAllowOn(destinationDisk, destinationPrefix, destination.c_str(), true, true)) return;
  std::unique_ptr<DirectoryEntry> existing = target.GetFileInfo(destination.c_str());
  const bool existed = existing || FolderExists(target, destination.c_str());
  if (existed && !overwrite) {
    SendResponse(412, nullptr, nullptr, 0);
    return;
  }
  if (otherAdapter) {
    CopyAcross(*entry, target, destination, existing.get(), existed, !(entry->isDirectory && shallow), move);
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
  // A moved resource's locks stay behind and end (RFC 4918 7.7).
  if (move && (status == 0 || status == 202))
    if (KDVolumeLocks* locks = Locks()) locks->DropAt(RoutedDisk(), source.c_str());
  switch (status) {
    case 0:
      SendResponse(existed ? 204 : 201, nullptr, nullptr, 0);
      break;
    case 503:
      SendQueueBusy();
      break;
    case 500:
      SendTextResponse(500, "The replacement failed");
      break;
    default:
      SendResponse(status, nullptr, nullptr, 0);
  }
}

void KDClient::SendQueueBusy() {
  SendResponse(503, "text/plain", kQueueBusyText, int64_t(strlen(kQueueBusyText)), "Retry-After: 30\r\n");
}

void KDClient::CopyAcross(const DirectoryEntry& entry, KestrelDiskAPI& to, const CStr& destination,
                          const DirectoryEntry* existing, bool existed, bool members, bool move) {
  KestrelDiskAPI& from = RequireDisk();
  const CStr source(entry.path);
  // Nothing is made where the disk would refuse a part of it, nor a source moved that
  // cannot go: the answer is the one a request of that disk would get.
  if (!from.HasAccess(kDiskAccessRead)) KD_THROW(xAccessDenied, "You do not have read access to this online disk");
  if (!to.HasAccess(kDiskAccessWrite) || (move && !from.HasAccess(kDiskAccessWrite)))
    KD_THROW(xAccessDenied, "You do not have write access to this online disk");
  const int waitMs = VolumeServer() ? VolumeServer()->QueuedStepWait() : KDServer::kQueuedStepWaitMs;
  // A new destination, or for a copy a file over a file (the disk replaces it once the
  // new one is written), is written in place; anything else is made aside and replaced.
  const bool inPlace = !existed || (!move && !entry.isDirectory && existing && !existing->isDirectory);
  // What a move leaves, and what a replace puts in the place of the old entry, must stand
  // first: each change is awaited.
  CrossDiskCopy copy(from, to, move || !inPlace ? waitMs : -1);
  copy.SetStop([this] { return DiskBeingRemoved(); });
  const auto make = [&](const char* at) { copy.Make(entry, at, members); };
  int status = 0;
  try {
    if (!inPlace) {
      // Undone: the copy made aside goes.
      status = ReplaceWhole(to, destination, make, nullptr);
    } else if (existed) {
      make(destination.c_str());
    } else {
      try {
        make(destination.c_str());
      } catch (KDException& e) {
        // What the copy made so far goes (on a queue, behind what it queued).
        try {
          if (PathExists(to, destination.c_str())) to.DeletePath(destination.c_str(), 0, nullptr);
        } catch (const KDException& undo) {
          KD_REPORT(1, kReportError, undo, "The failed copy leaves %s", destination);
        }
        KD_RETHROW(e);
      }
    }
  } catch (KDException& e) {
    if (copy.NotInTime()) {
      SendQueueBusy();
      return;
    }
    KD_RETHROW(e);
  }
  if (move && status == 0) {
    // The whole copy stands on the other disk: now the source goes.
    try {
      from.DeletePath(source.c_str(), 0, nullptr);
    } catch (const KDException& e) {
      KD_REPORT(3, kReportError, e, "WebDAV: the moved %s stays on its disk", source);
      SendTextResponse(500, "The copy stands on the destination disk; the source could not be removed");
      return;
    }
    if (KDVolumeLocks* locks = Locks()) locks->DropAt(RoutedDisk(), source.c_str());
  }
  switch (status) {
    case 0:
      SendResponse(existed ? 204 : 201, nullptr, nullptr, 0);
      break;
    case 202:
      if (move) {
        // The replace may yet stand or be undone: the source stays either way.
        SendTextResponse(500, "The destination disk has not finished the replace; the source was kept");
      } else {
        SendResponse(202, nullptr, nullptr, 0);
      }
      break;
    case 503:
      SendQueueBusy();
      break;
    default:
      SendTextResponse(500, "The replacement failed");
  }
}

int KDClient::ReplaceWhole(KestrelDiskAPI& disk, const CStr& destination, const std::function<void(const char*)>& make,
                           const char* origin) {
  const int waitMs = VolumeServer() ? VolumeServer()->QueuedStepWait() : KDServer::kQueuedStepWaitMs;
  switch (ReplaceSetAside(disk, destination, make, origin, waitMs)) {
    case SetAsideEnd::kDone:
      return 0;
    case SetAsideEnd::kPending:
      return 202;
    case SetAsideEnd::kBusy:
      return 503;
    case SetAsideEnd::kFailed:
      break;
  }
  return 500;
}

void KDClient::OnPropPatch() {
  KestrelDiskAPI& disk = RequireDisk();
  const char* host = GetHeader("Host", nullptr);
  if (!host) {
    SendResponse(400, nullptr, nullptr, 0);
    return;
  }
  if (!LocksAllow(DiskPath(), false, false)) return;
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
