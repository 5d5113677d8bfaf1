// The writing handlers of the volume: PUT, POST (the upload form of the folder page),
// MKCOL, DELETE, COPY, MOVE and PROPPATCH. Each works on the path inside the request's
// disk; disk failures pass on to KDClient::HandleRequestError with this place appended.
// Each refuses a change of a locked resource without its lock's token (423,
// KDVolumeLockRequests.cpp).
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "davserver/volume/KDClient.h"
#include "davserver/volume/KDCrossDiskCopy.h"
#include "davserver/volume/KDServer.h"
#include "disk/base/KestrelDiskAPI.h"
#include "disk/base/KestrelDiskNorm.h"
#include "disk/base/SetAsideReplace.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUTF8.h"

namespace {

constexpr int kPartHeaderArea = 1024;  // the part header of an upload must fit below this
constexpr int kMaxDestinationLength = 1023;
constexpr const char* kPutOnFolderText = "A folder cannot be replaced by a file";
#define kFolderMethods "OPTIONS, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, MKCOL, LOCK, UNLOCK"
constexpr const char* kQueueBusyText = "The write-back queue did not get to the request in time; nothing was changed";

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
// Once the whole body is here, and before its last bytes go to the disk, commit decides
// again whether the write may land (what stands there, its folder, preconditions and
// locks may have changed while the body came): refused, nothing of it is kept.
struct PutBody {
  KDClient* client;
  int64_t left;
  std::function<bool()> commit;
  bool refused = false;

  // Throws, ending the disk's write, when commit refuses (its answer sent).
  void Commit() {
    if (commit && !commit()) {
      refused = true;
      KD_THROW(xOperationAborted, "The write was refused once its body was complete");
    }
  }
  static bool Read(char* buffer, int* count, int maximum, void* user) {
    auto* self = static_cast<PutBody*>(user);
    *count = 0;
    self->client->StopIfDiskBeingRemoved();
    if (maximum > self->left) maximum = int(self->left);
    if (maximum <= 0 || !DAVClient::BodySource(buffer, *count, maximum, self->client)) return false;
    self->left -= *count;
    if (self->left == 0) {
      if (self->client->IsChunked()) {
        char extra = 0;
        int more = 0;
        if (self->client->GetSocketData(&extra, more, 1, DAVClient::kBodyTimeout) && more > 0)
          KD_THROW(xInvalidHTTPRequest, "The chunked body is longer than X-Expected-Entity-Length");
      }
      self->Commit();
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
  PutBody end;  // its commit, once the file's last bytes are here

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
      if (self->left == 0) self->end.Commit();
      return true;
    }
    int n = 0;
    if (!self->client->GetSocketData(buffer, n, maximum, DAVClient::kBodyTimeout)) return true;  // body ended
    self->left -= n;
    *count = n;
    if (self->left == 0) self->end.Commit();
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

bool KDClient::PutRefused(KestrelDiskAPI& disk, const char* path, bool& existed) {
  std::unique_ptr<DirectoryEntry> existing = disk.GetFileInfo(path);
  // A folder is not replaced by a file (the disk would take the upload beside it, or
  // refuse it only once the body was read).
  if (TrailingSlash() || (existing && existing->isDirectory) || (!existing && FolderExists(disk, path))) {
    SendResponse(405, "text/plain", kPutOnFolderText, int64_t(strlen(kPutOnFolderText)),
                 "Allow: " kFolderMethods "\r\n");
    if (!BodyConsumed()) CloseAfterResponse();  // the body is not read
    return true;
  }
  if (AnswerPreconditions(existing.get())) return true;
  if (!LocksAllow(path, false, !existing)) return true;
  if (ParentMissing(disk, path)) {
    SendResponse(409, "text/plain", nullptr, 0);
    if (!BodyConsumed()) CloseAfterResponse();  // the body is not read
    return true;
  }
  existed = existing != nullptr;
  return false;
}

void KDClient::OnPut() {
  KestrelDiskAPI& disk = RequireDisk();
  CStr path(DiskPath());  // a copy: the chunked reader reuses the request buffer
  // A partial PUT is not served: taken as a whole file, the part would replace it (RFC
  // 9110 14.5).
  if (GetHeader("Content-Range", nullptr)) {
    SendTextResponse(400, "Content-Range is not accepted on PUT; the file was not changed");
    CloseAfterResponse();  // the body is not read
    return;
  }
  if (IgnoredName(path.c_str())) {
    RefuseIgnoredName();
    return;
  }
  if (ForbiddenName(path.c_str())) {
    RefuseName();
    return;
  }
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
  // Decided from the head, before any of the body is read (and before "100 Continue").
  bool existed = false;
  if (PutRefused(disk, path.c_str(), existed)) return;
  // Decided again, as one step with the write, once the body is here: another request
  // may have changed the name, its folder or its locks meanwhile.
  std::unique_ptr<KDVolumeClaims::Hold> hold;
  PutBody body{this, size, [&] {
                 if (!ClaimNames({NameOf(path.c_str(), false)}, hold)) return false;
                 return !PutRefused(disk, path.c_str(), existed);
               }};
  const CStr attributes = NewFileAttributes();
  try {
    if (size == 0) {
      if (IsChunked()) {
        char extra = 0;
        int more = 0;
        if (GetSocketData(&extra, more, 1, kBodyTimeout) && more > 0)
          KD_THROW(xInvalidHTTPRequest, "The chunked body is longer than X-Expected-Entity-Length");
      }
      body.Commit();
    }
    disk.WriteFile(path.c_str(), size, PutBody::Read, &body, false, false, &attributes, nullptr, nullptr, 0, nullptr);
  } catch (KDException& e) {
    if (body.refused) return;  // answered by the commit
    KD_RETHROW(e);
  }
  // A file made anew has none of the properties a former entry of its name had.
  if (!existed)
    if (KDServer* server = VolumeServer()) server->Properties().Drop(StoreKey(RoutedDisk()), path.c_str());
  hold.reset();
  // RFC 9110 9.3.4: 201 for a file made, 204 for one replaced.
  SendResponse(existed ? 204 : 201, nullptr, nullptr, 0);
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
  if (IgnoredName(target.c_str())) {
    RefuseIgnoredName();
    return;
  }
  // The file may land where a PUT of it could: checked now and again, as one step with
  // the write, once its bytes are here.
  std::unique_ptr<KDVolumeClaims::Hold> hold;
  const auto refused = [&] {
    std::unique_ptr<DirectoryEntry> existing = disk.GetFileInfo(target.c_str());
    if ((existing && existing->isDirectory) || (!existing && FolderExists(disk, target.c_str()))) {
      SendResponse(405, "text/plain", kPutOnFolderText, int64_t(strlen(kPutOnFolderText)));
      CloseAfterResponse();
      return true;
    }
    if (!LocksAllow(target.c_str(), false, !existing)) return true;
    if (ParentMissing(disk, target.c_str())) {
      SendResponse(409, "text/plain", nullptr, 0);
      CloseAfterResponse();
      return true;
    }
    return false;
  };
  if (refused()) return;
  const int64_t size = ContentLength() - headerLength - int64_t(boundary.Length()) - 8;
  if (size < 0) {
    SendResponse(405, "text/plain", nullptr, 0);
    CloseAfterResponse();
    return;
  }
  UploadSource source{this, area + headerLength, used - headerLength, size,
                      PutBody{this, 0, [&] {
                                if (!ClaimNames({NameOf(target.c_str(), false)}, hold)) return false;
                                return !refused();
                              }}};
  const CStr attributes = NewFileAttributes();
  try {
    if (size == 0) source.end.Commit();
    disk.WriteFile(target.c_str(), size, UploadSource::Read, &source, false, false, &attributes, nullptr, nullptr, 0,
                   nullptr);
  } catch (KDException& e) {
    if (source.end.refused) return;  // answered by the commit
    KD_RETHROW(e);
  }
  hold.reset();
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
  if (IgnoredName(DiskPath())) {
    RefuseIgnoredName();
    return;
  }
  if (ContentLength() > 0 || IsChunked()) {
    SendResponse(415, "text/plain", nullptr, 0);
    return;
  }
  std::unique_ptr<KDVolumeClaims::Hold> hold;
  if (!ClaimNames({NameOf(DiskPath(), false)}, hold)) return;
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
  // A folder made anew has none of the properties a former entry of its name had.
  if (KDServer* server = VolumeServer()) server->Properties().Drop(StoreKey(RoutedDisk()), DiskPath());
  SendResponse(201, nullptr, nullptr, 0);
}

void KDClient::OnDelete() {
  KestrelDiskAPI& disk = RequireDisk();
  std::unique_ptr<KDVolumeClaims::Hold> hold;
  if (!ClaimNames({NameOf(DiskPath(), true)}, hold)) return;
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
  if (KDServer* server = VolumeServer()) server->Properties().Drop(StoreKey(RoutedDisk()), DiskPath());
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
  // The path ends where a query or a fragment begins (RFC 3986 3.3): neither is part
  // of the name.
  CStr destination(std::string_view(slash, strcspn(slash, "?#")));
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
  bool destinationFinderFiles = FinderFiles();
  if (KDServer* server = VolumeServer(); server && MappingFound()) {
    if (!server->FindDiskMapping(destination.c_str(), destinationPrefix, destinationDisk, destinationFinderFiles,
                                 active_.get())) {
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
  // A name the destination's mapping does not store is refused as a PUT of it is.
  if (!destinationFinderFiles && IsFinderFileName(destination.c_str())) {
    RefuseIgnoredName();
    return;
  }
  const int overwriteValue = OverwriteHeader();
  if (overwriteValue < 0) {
    SendTextResponse(400, "Invalid Overwrite header (T or F)");
    return;
  }
  const bool overwrite = overwriteValue == 1;
  const CStr source(DiskPath());
  // What is checked below and what is changed are one step against the volume's other
  // requests: the source (with its tree, for a move) and the destination's tree.
  std::unique_ptr<KDVolumeClaims::Hold> hold;
  if (!ClaimNames({NameOf(source.c_str(), move), {destinationDisk, destination, true}}, hold)) return;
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
    if (CopyAcross(*entry, target, destination, existing.get(), existed, !(entry->isDirectory && shallow), move))
      CarryProperties(destinationDisk, source, destination, move, !(entry->isDirectory && shallow));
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
  // Its dead properties go with it (a shallow copy takes the folder's own).
  if (status == 0 || status == 202) CarryProperties(destinationDisk, source, destination, move, !shallowCopy);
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

bool KDClient::CopyAcross(const DirectoryEntry& entry, KestrelDiskAPI& to, const CStr& destination,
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
      return false;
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
      return false;
    }
    if (KDVolumeLocks* locks = Locks()) locks->DropAt(RoutedDisk(), source.c_str());
  }
  switch (status) {
    case 0:
      SendResponse(existed ? 204 : 201, nullptr, nullptr, 0);
      return true;
    case 202:
      if (move) {
        // The replace may yet stand or be undone: the source stays either way.
        SendTextResponse(500, "The destination disk has not finished the replace; the source was kept");
        return false;
      }
      SendResponse(202, nullptr, nullptr, 0);
      return true;
    case 503:
      SendQueueBusy();
      return false;
    default:
      SendTextResponse(500, "The replacement failed");
      return false;
  }
}

void KDClient::CarryProperties(KestrelDiskAPI* destinationDisk, const CStr& source, const CStr& destination, bool move,
                               bool tree) {
  KDServer* server = VolumeServer();
  if (!server || !server->Properties().IsOpen()) return;
  const CStr from = StoreKey(RoutedDisk());
  const CStr to = StoreKey(destinationDisk);
  try {
    if (move)
      server->Properties().Move(from, source.c_str(), to, destination.c_str());
    else
      server->Properties().Copy(from, source.c_str(), to, destination.c_str(), tree);
  } catch (const KDException& e) {
    // The copy or move stands; its properties could not follow it.
    KD_REPORT(2, kReportError, e, "WebDAV: the properties of %s did not follow it to %s", source, destination);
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
  if (!GetHeader("Host", nullptr)) {
    SendResponse(400, nullptr, nullptr, 0);
    return;
  }
  std::vector<KDVolumeProperties::Instruction> instructions;
  {
    const char* body = BufferedBody();
    if (!body) {
      SendTextResponse(400, "PROPPATCH needs a propertyupdate body");
      return;
    }
    VOLUME_LOG(3, "PROPPATCH body: %s", TextExcerpt(body, size_t(BufferedBodyLength())));
    CStr reason;
    const KDVolumeProperties::Parse parsed =
        KDVolumeProperties::ParsePropertyUpdate(body, size_t(BufferedBodyLength()), instructions, reason);
    if (parsed != KDVolumeProperties::kOK) {
      SendTextResponse(parsed == KDVolumeProperties::kTooLarge ? 413 : 400,
                       ("Invalid PROPPATCH request body: " + reason).c_str());
      return;
    }
  }
  const CStr path(DiskPath());
  std::unique_ptr<KDVolumeClaims::Hold> hold;
  if (!ClaimNames({NameOf(path.c_str(), false)}, hold)) return;
  std::unique_ptr<DirectoryEntry> entry = IgnoredName(path.c_str()) ? nullptr : disk.GetFileInfo(path.c_str());
  if (!entry) {
    SendResponse(404, "text/plain", nullptr, 0);
    return;
  }
  if (!LocksAllow(path.c_str(), false, false)) return;

  // Each instruction in document order (RFC 4918 9.2): the Win32 times and attributes
  // change the entry's own; other properties are dead ones, kept in the volume's store;
  // the properties the volume computes cannot be set. All or nothing: one refused, the
  // others answer 424 and nothing changes.
  KDServer* server = VolumeServer();
  const bool keepsDead = server && server->Properties().IsOpen();
  std::vector<int> statuses(instructions.size(), 200);
  std::vector<KDVolumeProperties::Instruction> dead;
  const std::unique_ptr<DirectoryEntry> changedEntry(entry->Clone());
  DirectoryEntry& changed = *changedEntry;
  bool attributesChanged = false;
  bool refused = false;
  for (size_t i = 0; i < instructions.size(); ++i) {
    const KDVolumeProperties::Instruction& in = instructions[i];
    const KDVolumeProperties::Name& n = in.property.name;
    const bool win32 = n.ns.View() == "urn:schemas-microsoft-com:";
    const std::string_view name = n.name.View();
    if (win32 && (name == "Win32LastModifiedTime" || name == "Win32CreationTime" || name == "Win32FileAttributes")) {
      if (!in.set) {
        statuses[i] = 403;  // a time or the attributes are not removed, only changed
      } else if (name == "Win32FileAttributes") {
        unsigned bits = 0;
        if (!ParseHexBits(in.text.c_str(), bits)) {
          statuses[i] = 409;
        } else if (bits != changed.GetWAttr(0)) {
          changed.SetWAttr(bits);
          attributesChanged = true;
        }
      } else {
        const int64_t when = ParseHTTPDate(in.text.c_str());
        const bool modified = name == "Win32LastModifiedTime";
        if (when <= 0) {
          statuses[i] = 409;
        } else if (modified ? when != changed.GetMTime(0) : when != changed.GetCTime(0)) {
          if (modified)
            changed.SetMTime(when);
          else
            changed.SetCTime(when);
          attributesChanged = true;
        }
      }
    } else if (n.ns.View() == "DAV:" || !keepsDead) {
      statuses[i] = 403;  // computed by the volume, or no store for dead properties here
    } else {
      dead.push_back(in);
    }
    if (statuses[i] != 200) refused = true;
  }
  if (!refused && !dead.empty()) {
    // More properties than one resource keeps: nothing is stored.
    std::vector<KDVolumeProperties::Name> kept;
    for (const KDVolumeProperties::Property& p : server->Properties().Get(StoreKey(RoutedDisk()), path.c_str()))
      kept.push_back(p.name);
    for (const KDVolumeProperties::Instruction& in : dead) {
      const auto at = std::find(kept.begin(), kept.end(), in.property.name);
      if (in.set && at == kept.end()) kept.push_back(in.property.name);
      if (!in.set && at != kept.end()) kept.erase(at);
    }
    if (kept.size() > KDVolumeProperties::kMaxPerResource) {
      for (size_t i = 0; i < instructions.size(); ++i)
        if (instructions[i].set && std::find_if(dead.begin(), dead.end(), [&](const auto& d) {
                                     return d.property.name == instructions[i].property.name;
                                   }) != dead.end())
          statuses[i] = 507;
      refused = true;
    }
  }
  if (refused) {
    for (int& status : statuses)
      if (status == 200) status = 424;
  } else {
    if (attributesChanged) disk.SetAttributes(path.c_str(), changed.attributes, 0);
    if (!dead.empty() && !server->Properties().Apply(StoreKey(RoutedDisk()), path.c_str(), dead)) {
      for (int& status : statuses) status = 507;
    }
  }
  std::vector<KDVolumeProperties::Name> names;
  for (const KDVolumeProperties::Instruction& in : instructions) names.push_back(in.property.name);
  SendPropPatchAnswer(*entry, names, statuses);
}

void KDClient::SendPropPatchAnswer(const DirectoryEntry& entry, const std::vector<KDVolumeProperties::Name>& names,
                                   const std::vector<int>& statuses) {
  CStr answer(1024u);
  answer.Append("<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\"><a:response><a:href>");
  answer.Append(EntryHref(entry));
  answer.Append("</a:href>");
  // One propstat per status, its properties in request order.
  std::vector<int> seen;
  for (int status : statuses) {
    if (std::find(seen.begin(), seen.end(), status) != seen.end()) continue;
    seen.push_back(status);
    answer.Append("<a:propstat><a:prop>");
    int prefix = 0;
    for (size_t i = 0; i < names.size(); ++i)
      if (statuses[i] == status) answer.Append(KDVolumeProperties::EmptyElementXML(names[i], prefix++));
    answer.AppendFormat("</a:prop><a:status>HTTP/1.1 %d %s</a:status>", status,
                        status == 507   ? "Insufficient Storage"
                        : status == 424 ? "Failed Dependency"
                                        : ReasonPhrase(status));
    if (status == 403) answer.Append("<a:error><a:cannot-modify-protected-property/></a:error>");
    answer.Append("</a:propstat>");
  }
  answer.Append("</a:response></a:multistatus>");
  SendResponse(207, "text/xml; charset=\"utf-8\"", answer.c_str(), int64_t(answer.Length()));
}
