// The volume's WebDAV locks (class 2): LOCK (a new lock, or a refresh named by the If
// header), UNLOCK, the lock check of every changing request (423 without the token of
// each lock on what it changes) and the lock discovery of PROPFIND. The table itself is
// KDVolumeLocks, one per server. The answers keep the embedded server's shape: a LOCK is
// answered with a prop of one lockdiscovery and the "Lock-Token" header.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "davserver/volume/KDClient.h"
#include "davserver/volume/KDServer.h"
#include "davserver/volume/KDVolumeLocks.h"
#include "disk/base/KestrelDiskAPI.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"

namespace {

// 4 MiB, the memory the parser may use for one LOCK body.
constexpr size_t kLockBodyMemoryLimit = 4 << 20;
constexpr const char* kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";

// An empty upload, for a lock on a name that does not exist yet.
bool EmptySource(char*, int* count, int, void*) {
  *count = 0;
  return false;
}

// The local name of an element ("DAV:exclusive" -> "exclusive").
const char* LocalName(const KXMLElement& e) {
  // Cuts after the last colon; a name without one is returned whole. The result points into the
  // element's own name, so it lives no longer than the document.
  const char* name = e.name.text;
  const char* colon = strrchr(name, ':');
  return colon ? colon + 1 : name;
}

}  // namespace

// Null when the client has no volume server. LOCK and UNLOCK then fall back to DAVClient, the lock
// check lets every change pass and the discovery is empty.
KDVolumeLocks* KDClient::Locks() const {
  KDServer* server = VolumeServer();
  return server ? &server->Locks() : nullptr;
}

// Turns a request path into the path the lock table uses: no trailing slash, "" for the root, and
// without the mapping's prefix. With the prefix "/vol", "/vol/a/" becomes "/a" and "/vol" becomes
// "", while "/volume/a" stays whole because the prefix must end at a slash or at the end.
CStr KDClient::DiskPathOf(std::string_view fullPath) const {
  while (fullPath.size() > 1 && fullPath.back() == '/') fullPath.remove_suffix(1);
  if (fullPath == "/") fullPath = "";
  const CStr& prefix = prefix_;
  if (mappingFound_ && fullPath.substr(0, prefix.Length()) == prefix.View() &&
      (fullPath.size() == prefix.Length() || fullPath[prefix.Length()] == '/'))
    fullPath.remove_prefix(prefix.Length());
  return CStr(fullPath);
}

// The returned check keeps this client and the lock table by pointer, so it must not outlive
// either. Without a table it is empty, and an If header's state tokens then count as held, except
// "DAV:no-lock".
KDClient::TokenCheck KDClient::HeldTokenCheck() const {
  KDVolumeLocks* locks = Locks();
  if (!locks) return {};
  return [this, locks](std::string_view path, std::string_view token) {
    return locks->TokenCovers(RoutedDisk(), DiskPathOf(path).c_str(), token);
  };
}

bool KDClient::LocksAllow(const char* path, bool members, bool parent) {
  return LocksAllowOn(RoutedDisk(), prefix_, path, members, parent);
}

// On false the 423 has already been sent, so the caller must return without changing or answering
// anything. The prefix belongs to the given disk and is put before the lock's path, so that the
// href names the locked resource as clients address it: "/vol" and "/a" give "/vol/a".
bool KDClient::LocksAllowOn(KestrelDiskAPI* disk, const CStr& prefix, const char* path, bool members, bool parent) {
  KDVolumeLocks::Lock lock;
  if (!MissingLockToken(disk, path, members, parent, lock)) return true;
  CStr body(256u);
  body.Append("<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:error xmlns:a=\"DAV:\"><a:lock-token-submitted><a:href>");
  body.Append(XMLEncode(URLEncode((prefix + lock.path).c_str(), false, false, kURLSafe), XMLTextForm::kStandard));
  body.Append("</a:href></a:lock-token-submitted></a:error>");
  SendResponse(423, "text/xml; charset=\"utf-8\"", body.c_str(), int64_t(body.Length()));
  // A body the handler would have read stays unread.
  if ((MethodCode() == kPut || MethodCode() == kPost) && !BodyConsumed()) CloseAfterResponse();
  return false;
}

// Gathers the locks that matter for the change, then looks for the first whose token the If header
// does not submit. That lock is copied to missing, which stays untouched when the result is false.
// A lock found by more than one lookup is simply judged twice, with the same outcome.
bool KDClient::MissingLockToken(KestrelDiskAPI* disk, const char* path, bool members, bool parent,
                                KDVolumeLocks::Lock& missing) {
  KDVolumeLocks* locks = Locks();
  if (!locks || locks->Count() == 0) return false;
  std::vector<KDVolumeLocks::Lock> held = locks->Covering(disk, path);
  if (members) {
    std::vector<KDVolumeLocks::Lock> below = locks->Below(disk, path);
    held.insert(held.end(), below.begin(), below.end());
  }
  // The disk's root has the empty path and no folder above it.
  if (parent && *path) {
    // A lock of the folder (also one of depth 0) guards the list of its members.
    std::vector<KDVolumeLocks::Lock> folder = locks->Covering(disk, GetParentDiskPath(path, false).c_str());
    held.insert(held.end(), folder.begin(), folder.end());
  }
  if (held.empty()) return false;
  const std::vector<std::string> submitted = SubmittedTokens(GetHeader("If", nullptr));
  const auto given = [&](const KDVolumeLocks::Lock& lock) {
    return std::find(submitted.begin(), submitted.end(), std::string(lock.token.View())) != submitted.end();
  };
  for (const KDVolumeLocks::Lock& lock : held) {
    if (given(lock)) continue;
    // Of the shared locks on one resource, the token of any one will do.
    if (!lock.exclusive && std::any_of(held.begin(), held.end(), [&](const KDVolumeLocks::Lock& other) {
          return !other.exclusive && other.path.View() == lock.path.View() && given(other);
        }))
      continue;
    missing = lock;
    return true;
  }
  return false;
}

// Uses the prefix "a:" without declaring it, so the enclosing XML must bind it to "DAV:".
CStr KDClient::ActiveLockXML(const KDVolumeLocks::Lock& lock) const {
  CStr xml(512u);
  xml.Append("<a:activelock><a:locktype><a:write/></a:locktype><a:lockscope><a:");
  xml.Append(lock.exclusive ? "exclusive" : "shared");
  xml.Append("/></a:lockscope><a:depth>");
  xml.Append(lock.infinite ? "infinity" : "0");
  xml.Append("</a:depth>");
  if (!lock.owner.IsEmpty()) {
    xml.Append("<a:owner>");
    // Appended as it is: OnLock has already stored the owner as encoded XML, and encoding it again
    // would show the markup as text.
    xml.Append(lock.owner);
    xml.Append("</a:owner>");
  }
  xml.AppendFormat("<a:timeout>Second-%lld</a:timeout>", static_cast<long long>(lock.timeoutSeconds));
  xml.Append("<a:locktoken><a:href>");
  xml.Append(XMLEncode(lock.token, XMLTextForm::kStandard));
  xml.Append("</a:href></a:locktoken><a:lockroot><a:href>");
  xml.Append(XMLEncode(URLEncode((prefix_ + lock.path).c_str(), false, false, kURLSafe), XMLTextForm::kStandard));
  xml.Append("</a:href></a:lockroot></a:activelock>");
  return xml;
}

CStr KDClient::LockDiscoveryXML(const char* path) const {
  KDVolumeLocks* locks = Locks();
  if (!locks) return CStr();
  CStr xml;
  for (const KDVolumeLocks::Lock& lock : locks->Covering(RoutedDisk(), path)) xml.Append(ActiveLockXML(lock));
  return xml;
}

// A LOCK without a body refreshes a lock; one with a body asks for a new one. For a new lock
// everything the request says is checked first, then its names are claimed, the resource and its
// folder are looked up, the lock is acquired and, last, a missing file is created.
void KDClient::OnLock() {
  KDVolumeLocks* locks = Locks();
  if (!locks) {
    DAVClient::OnLock();
    return;
  }
  KestrelDiskAPI& disk = RequireDisk();
  const CStr path(DiskPath());
  const int64_t timeout = KDVolumeLocks::TimeoutFromHeader(GetHeader("Timeout", nullptr));
  const char* body = BufferedBody();
  // Only a new lock is answered with the Lock-Token header; a refresh shows the token in the body
  // alone.
  const auto answer = [&](int status, const KDVolumeLocks::Lock& lock, bool withToken) {
    CStr xml(1024u);
    xml.Append("<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:prop xmlns:a=\"DAV:\"><a:lockdiscovery>");
    xml.Append(ActiveLockXML(lock));
    xml.Append("</a:lockdiscovery></a:prop>");
    const CStr header = withToken ? CStr::Format("Lock-Token: <%s>\r\n", lock.token) : CStr();
    SendResponse(status, "text/xml; charset=\"utf-8\"", xml.c_str(), int64_t(xml.Length()),
                 withToken ? header.c_str() : nullptr);
  };

  if (!body) {
    // A refresh: the If header names the lock, which must cover this resource.
    for (const std::string& token : SubmittedTokens(GetHeader("If", nullptr))) {
      KDVolumeLocks::Lock refreshed;
      // The submitted tokens are tried in order and the first that can be refreshed is the one
      // answered. Without an If header there are none, which ends in the 412.
      if (locks->Refresh(RoutedDisk(), path.c_str(), token.c_str(), timeout, refreshed)) {
        answer(200, refreshed, false);
        return;
      }
    }
    SendTextResponse(412, "No lock of this resource was named");
    return;
  }

  KDVolumeLocks::Lock lock;
  lock.disk = RoutedDisk();
  lock.path = path;
  lock.timeoutSeconds = timeout;
  KXMLDocument doc;
  // The memory limit and the refusal of a doctype are set before parsing begins, so that they hold
  // for the whole body.
  doc.SetMemoryLimit(kLockBodyMemoryLimit);
  doc.SetRefuseDoctype(true);
  doc.BeginParse(true);
  if (!doc.EndParse(body, size_t(BufferedBodyLength())) || !doc.Find("DAV:lockinfo")) {
    SendTextResponse(400, "Invalid LOCK request body");
    return;
  }
  const KXMLElement* scope = doc.Find("DAV:lockinfo\\DAV:lockscope");
  const KXMLElement* type = doc.Find("DAV:lockinfo\\DAV:locktype");
  // Only the first child of each element is looked at; an empty lockscope or locktype gives null
  // and is refused below.
  const KXMLElement* scopeChild = scope ? scope->children.First() : nullptr;
  const KXMLElement* typeChild = type ? type->children.First() : nullptr;
  if (!scopeChild || !typeChild || strcmp(LocalName(*typeChild), "write") != 0 ||
      (strcmp(LocalName(*scopeChild), "exclusive") != 0 && strcmp(LocalName(*scopeChild), "shared") != 0)) {
    SendTextResponse(400, "Only exclusive and shared write locks are granted");
    return;
  }
  lock.exclusive = strcmp(LocalName(*scopeChild), "exclusive") == 0;
  // An href inside the owner wins over the owner's plain text; other markup there is not kept.
  // Both forms are encoded here because ActiveLockXML inserts them unchanged. With neither, the
  // owner stays empty and is left out of the answers.
  if (const KXMLElement* href = doc.Find("DAV:lockinfo\\DAV:owner\\DAV:href"); href && !href->text.IsEmpty()) {
    lock.owner = "<a:href>" + XMLEncode(href->text.text, XMLTextForm::kStandard) + "</a:href>";
  } else if (const KXMLElement* owner = doc.Find("DAV:lockinfo\\DAV:owner"); owner && !owner->text.IsEmpty()) {
    lock.owner = XMLEncode(owner->text.text, XMLTextForm::kStandard);
  }
  // The owner is kept as long as the lock and shown in every lock discovery: bounded.
  if (lock.owner.Length() > KDVolumeLocks::kMaxOwnerBytes) {
    SendTextResponse(
        413, CStr::Format("The lock owner is longer than %d bytes", int(KDVolumeLocks::kMaxOwnerBytes)).c_str());
    return;
  }
  if (path.Length() > KDVolumeLocks::kMaxPathBytes) {
    SendTextResponse(
        414, CStr::Format("A locked path may be at most %d bytes long", int(KDVolumeLocks::kMaxPathBytes)).c_str());
    return;
  }
  // A missing Depth means infinity; "1" is refused, since a lock covers either the resource alone
  // or its whole tree.
  const char* depth = GetHeader("Depth", "infinity");
  if (strcasecmp(depth, "infinity") != 0 && strcmp(depth, "0") != 0) {
    SendTextResponse(400, "Invalid Depth");
    return;
  }
  lock.infinite = strcmp(depth, "0") != 0;

  if (ForbiddenName(path.c_str())) {
    RefuseName();
    return;
  }
  if (IgnoredName(path.c_str())) {
    RefuseIgnoredName();
    return;
  }
  // The lock is granted, and an empty file made for it, as one step against the writes
  // of the volume's other requests on that name.
  std::unique_ptr<KDVolumeClaims::Hold> hold;
  // The hold lives until this method returns, so it also spans the creation of the empty file. A
  // lock of infinite depth claims the whole tree.
  if (!ClaimNames({NameOf(path.c_str(), lock.infinite)}, hold)) return;
  // No file information does not yet mean that nothing is there: the name may still be a folder
  // that only its listing reveals. The root counts as existing without a lookup.
  std::unique_ptr<DirectoryEntry> existing = disk.GetFileInfo(path.c_str());
  bool exists = existing != nullptr;
  if (!exists) {
    bool found = false;
    if (path.IsEmpty()) {
      exists = true;
    } else {
      disk.GetDirectoryListing(path.c_str(), &found);
      exists = found;
    }
  }
  if (!exists) {
    bool parentFound = false;
    const CStr parent = GetParentDiskPath(path.c_str(), false);
    if (parent.IsEmpty()) {
      parentFound = true;
    } else if (std::unique_ptr<DirectoryEntry> folder = disk.GetFileInfo(parent.c_str())) {
      // A parent that is itself a file gives the same 409 as a missing one.
      parentFound = folder->isDirectory;
    } else {
      disk.GetDirectoryListing(parent.c_str(), &parentFound);
    }
    if (!parentFound) {
      SendResponse(409, "text/plain", nullptr, 0);
      return;
    }
    // Adding a member to a locked folder needs its token like any other change.
    if (!LocksAllow(path.c_str(), false, true)) return;
  }
  bool full = false;
  lock.token = KDVolumeLocks::NewToken();
  lock.holder = PeerKnown() ? uint32_t(Credentials().uid) : UINT32_MAX;
  // The lock is taken before any file is made, so a refusal leaves nothing behind on the disk. The
  // flag full tells a full table (503, try later) from a conflicting lock (423).
  if (!locks->Acquire(lock, full)) {
    if (full)
      SendResponse(503, "text/plain", "Too many locks", -1, "Retry-After: 60\r\n");
    else
      SendResponse(423, "text/xml; charset=\"utf-8\"",
                   "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:error xmlns:a=\"DAV:\"><a:no-conflicting-lock/>"
                   "</a:error>",
                   -1);
    return;
  }
  if (exists) {
    answer(200, lock, true);
    return;
  }
  // A lock on a name that does not exist makes an empty file there (RFC 4918 7.3).
  try {
    CStr attributes;
    const long long now = static_cast<long long>(time(nullptr));
    attributes.SetPairInt64("ctime", now);
    attributes.SetPairInt64("mtime", now);
    disk.WriteFile(path.c_str(), 0, EmptySource, nullptr, false, false, &attributes, nullptr, nullptr, 0, nullptr);
  } catch (KDException& e) {
    // The client never receives this token when the write fails, so it could not unlock the name
    // itself; the lock is taken back before the error goes on.
    locks->Release(RoutedDisk(), path.c_str(), lock.token.c_str());
    KD_RETHROW(e);
  }
  answer(201, lock, true);
}

void KDClient::OnUnlock() {
  KDVolumeLocks* locks = Locks();
  if (!locks) {
    DAVClient::OnUnlock();
    return;
  }
  RequireDisk();
  // The header carries the token in angle brackets: "<abc>" is cut down to "abc". A missing header
  // reads as empty and is answered with 400.
  std::string_view token(GetHeader("Lock-Token", ""));
  while (!token.empty() && (token.front() == ' ' || token.front() == '<')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '>')) token.remove_suffix(1);
  if (token.empty()) {
    SendTextResponse(400, "No Lock-Token");
    return;
  }
  // The path goes along with the token, and a release that fails is answered with 409. The view is
  // copied into a CStr because it need not end in a zero byte.
  if (!locks->Release(RoutedDisk(), DiskPath(), CStr(token).c_str())) {
    SendTextResponse(409, "No such lock on this resource");
    return;
  }
  SendResponse(204, nullptr, nullptr, 0);
}
