/*
 * Routes WebDAV request paths to mapped disks and keeps the state that the connections share:
 * mappings, requests in service, a log, access rules and an online check, each group under its own
 * mutex. A request registers itself as an ActiveRequest, and FindDiskMapping then records in that
 * registration the disk it picks. RemoveDiskMapping relies on these records: it unmaps the disk
 * first, then waits for the requests holding it to end. Where both are held, mappingLock_ is taken
 * before requestLock_. The Start functions at the end configure a server before they start it.
 */
#include "davserver/volume/KDServer.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "davserver/volume/KDClient.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// Sixteen characters are filled in; the zeroed seventeenth byte ends the string.
CStr NewRequestVerification() {
  char text[17] = {};
  RandomHexString(text, 16);
  return CStr(text);
}

}  // namespace

// A negative capacity becomes 0, because AddLogEntry compares sizes as int: with -1, an empty log
// would count as too full (0 > -1) and pop_front would run on an empty deque.
KDServer::KDServer(int logCapacity, KestrelDiskManager* manager)
    : manager_(manager), rv_(NewRequestVerification()), logCapacity_(std::max(logCapacity, 0)) {
  // The sharing page opens local files as the caller, so each connection learns its uid.
  SetIdentifyPeers(true);
  // However many requests one user keeps busy (slow uploads, say), administrators keep
  // workers of their own and every other user finds some free.
  SetReservedWorkers(kAdminWorkers);
  SetPeerWorkerLimit(kPeerWorkers);
}

// Stops serving here, while this class's members and overrides still exist; connections use the
// mappings, locks and log until they end.
KDServer::~KDServer() { Stop(); }

DAVClient* KDServer::NewClient() { return new KDClient(); }

void KDServer::AddDiskMapping(KestrelDiskAPI* disk, const char* prefix, bool finderFiles, const char* storeKey) {
  std::lock_guard<std::mutex> guard(mappingLock_);
  // A null or empty store key falls back to the prefix, so DiskKey has a name for a disk mapped
  // without one.
  mappings_.push_back({disk, CStr(prefix), finderFiles, CStr(storeKey && *storeKey ? storeKey : prefix)});
  // FindDiskMapping takes the first match, so this order is what makes the longest prefix win.
  std::stable_sort(mappings_.begin(), mappings_.end(),
                   [](const DiskMapping& a, const DiskMapping& b) { return a.prefix.Length() > b.prefix.Length(); });
}

void KDServer::RemoveDiskMapping(KestrelDiskAPI* disk) {
  {
    // The lock ends with this block: holding it through the wait below would block the routing of
    // requests to other disks as well.
    std::lock_guard<std::mutex> guard(mappingLock_);
    std::erase_if(mappings_, [disk](const DiskMapping& m) { return m.disk == disk; });
  }
  locks_.DropAt(disk, "");  // the disk goes: so do its locks
  // No request can find the disk now; those that did end at their next step.
  std::unique_lock<std::mutex> lock(requestLock_);
  // One entry per call, even for a disk already listed, so that two removals of one disk each keep
  // their own mark.
  removing_.push_back(disk);
  removingCount_.fetch_add(1);
  // The wait gives up requestLock_ while it sleeps, so requests can end and UsesDiskBeingRemoved
  // can look; each ending request wakes it to test again. The limit covers the whole wait, not
  // each wake-up.
  const bool released = requestEnded_.wait_for(lock, std::chrono::seconds(kDiskReleaseSeconds), [&] {
    return std::none_of(requests_.begin(), requests_.end(), [disk](const Request& r) {
      return std::find(r.disks.begin(), r.disks.end(), disk) != r.disks.end();
    });
  });
  // Erases a single entry, leaving the mark of another removal of the same disk in place.
  removing_.erase(std::find(removing_.begin(), removing_.end(), disk));
  removingCount_.fetch_sub(1);
  if (!released) KD_LOG(2, "WebDAV: a request still uses an online disk that is being removed\n");
}

bool KDServer::UsesDiskBeingRemoved(const ActiveRequest& request) {
  // Requests ask this at each step, so the usual case of no removal is answered from the atomic
  // count without taking requestLock_.
  if (removingCount_.load() == 0) return false;
  std::lock_guard<std::mutex> guard(requestLock_);
  for (const Request& r : requests_) {
    if (r.id != request.id_) continue;
    for (KestrelDiskAPI* disk : r.disks)
      if (std::find(removing_.begin(), removing_.end(), disk) != removing_.end()) return true;
  }
  return false;
}

bool KDServer::FindDiskMapping(const char* path, CStr& prefix, KestrelDiskAPI*& disk, bool& finderFiles,
                               ActiveRequest* request) {
  std::lock_guard<std::mutex> guard(mappingLock_);
  for (const DiskMapping& m : mappings_) {
    const unsigned n = m.prefix.Length();
    if (strncmp(path, m.prefix.c_str(), n) != 0) continue;
    // The prefix must end at a path boundary. With "/a/b" and "/a" mapped, "/a/bc" matches the
    // four bytes of "/a/b" but has 'c' next, so it goes on to "/a", where '/' follows. Reading
    // path[n] is in bounds because the n bytes before it matched.
    if (path[n] != '/' && path[n] != '\0') continue;
    prefix = m.prefix;
    disk = m.disk;
    finderFiles = m.finderFiles;
    if (request) {
      // Recorded while mappingLock_ is still held: a removal either erased the mapping before this
      // search or finds the disk in the request and waits for it. Recording after the unlock would
      // leave a gap between the two.
      std::lock_guard<std::mutex> requests(requestLock_);
      for (Request& r : requests_)
        if (r.id == request->id_) r.disks.push_back(m.disk);
    }
    return true;
  }
  prefix.Clear();
  disk = nullptr;
  finderFiles = true;
  return false;
}

bool KDServer::IsPathMapped(const char* path) {
  CStr prefix;
  KestrelDiskAPI* disk = nullptr;
  bool finderFiles = true;
  return FindDiskMapping(path, prefix, disk, finderFiles);
}

CStr KDServer::DiskKey(KestrelDiskAPI* disk) {
  std::lock_guard<std::mutex> guard(mappingLock_);
  // With several mappings of one disk, the one with the longest prefix answers, as the list is
  // sorted that way.
  for (const DiskMapping& m : mappings_)
    if (m.disk == disk) return m.storeKey;
  return CStr();
}

int KDServer::MappingCount() {
  std::lock_guard<std::mutex> guard(mappingLock_);
  return static_cast<int>(mappings_.size());
}

void KDServer::AddLogEntry(time_t time, const char* text) {
  std::lock_guard<std::mutex> guard(logLock_);
  while (static_cast<int>(log_.size()) > logCapacity_) log_.pop_front();
  log_.push_back({time, CStr(text)});
}

CStr KDServer::GetLogText(bool clear) {
  // One lock spans the reading and the clearing, so an entry added meanwhile is not cleared
  // unread.
  std::lock_guard<std::mutex> guard(logLock_);
  CStr text;
  for (const LogEntry& entry : log_) {
    struct tm local {};
    char when[64] = {};
    localtime_r(&entry.time, &local);
    asctime_r(&local, when);
    const size_t n = strlen(when);
    // asctime_r ends its text with a line feed, which would split the entry over two lines.
    if (n > 0 && when[n - 1] == '\n') when[n - 1] = '\0';
    text.AppendFormat("%s|%s\n", when, entry.text);
  }
  if (clear) log_.clear();
  return text;
}

bool KDServer::IsOnline() {
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> guard(onlineLock_);
    // Copied so the check runs without the lock; a slow one then does not hold up SetOnlineCheck.
    check = onlineCheck_;
  }
  if (check) return check();
  return KestrelOnlineCheck::Global().IsOnline(true);
}

void KDServer::SetOnlineCheck(std::function<bool()> check) {
  std::lock_guard<std::mutex> guard(onlineLock_);
  onlineCheck_ = std::move(check);
}

KDServer::ActiveRequest::ActiveRequest(KDServer& server, uint32_t address, const CStr& path) : server_(server) {
  std::lock_guard<std::mutex> guard(server.requestLock_);
  // Requests are found by id, since pointers into the vector would break as others are added or
  // erased. The first id is 1.
  id_ = ++server.nextRequestId_;
  server.requests_.push_back({id_, address, path, {}});
}

KDServer::ActiveRequest::~ActiveRequest() {
  std::lock_guard<std::mutex> guard(server_.requestLock_);
  const uint64_t id = id_;
  std::erase_if(server_.requests_, [id](const Request& r) { return r.id == id; });
  // Wakes the removals waiting in RemoveDiskMapping, which then test whether their disk is still
  // in use.
  server_.requestEnded_.notify_all();
}

int KDServer::CountOtherRequests(uint32_t address, const CStr& path) {
  std::lock_guard<std::mutex> guard(requestLock_);
  int count = 0;
  for (const Request& r : requests_)
    if (r.address == address && r.path.View() == path.View()) ++count;
  // Three registered requests for one address and path give 2. With none registered the answer is
  // 0, not -1.
  return count > 0 ? count - 1 : 0;  // the caller's own request is registered too
}

void KDServer::SetAccess(Access access) {
  std::lock_guard<std::mutex> guard(accessLock_);
  access_ = std::move(access);
}

bool KDServer::IsAdministrator(int64_t uid) {
  // A negative uid is refused before the rule is asked, so an installed rule never sees one.
  if (uid < 0) return false;
  std::function<bool(int64_t)> rule;
  {
    std::lock_guard<std::mutex> guard(accessLock_);
    // The rule is called on a copy, outside the lock, so it may take its time or even call
    // SetAccess without a deadlock.
    rule = access_.administrator;
  }
  if (rule) return rule(uid);
  return uid == 0 || uid == int64_t(geteuid());
}

bool KDServer::CredentialsMatch(const char* authorization) {
  CStr password;
  {
    std::lock_guard<std::mutex> guard(accessLock_);
    password = access_.password;
  }
  // Without this test, an empty password would let the bare user name and colon match.
  if (!authorization || password.IsEmpty()) return false;
  if (strncasecmp(authorization, "Basic ", 6) != 0) return false;
  const char* encoded = authorization + 6;
  while (*encoded == ' ') encoded++;
  // Bounds the decoding work and memory that a request's header can cause.
  if (strlen(encoded) > 512) return false;
  const CStr pair = Base64Decode(encoded);
  const CStr expected = CStr(kVolumeUser) + ":" + password;
  // Lengths are compared first so the comparison stays within both strings; CRYPTO_memcmp then
  // takes the same time wherever the bytes differ, so timing does not show how much of a guess was
  // right.
  return pair.Length() == expected.Length() && CRYPTO_memcmp(pair.c_str(), expected.c_str(), pair.Length()) == 0;
}

std::unique_ptr<IKDVolumeServer> StartVolumeServerWithAccess(KestrelDiskManager& manager, uint16_t port,
                                                             int logCapacity, KDServer::Access access,
                                                             const char* propertiesFile) {
  auto server = std::make_unique<KDServer>(logCapacity, &manager);
  if (propertiesFile && *propertiesFile) {
    try {
      server->OpenPropertyStore(propertiesFile);
    } catch (KDException& e) {
      // The volume serves all the same; PROPPATCH then keeps no dead properties and says so.
      KD_REPORT(1, kReportError, e, "The WebDAV volume cannot keep dead properties in %s", propertiesFile);
    }
  }
  // Access rules and the property store are in place before Start, so the first request already
  // meets them. If a later step throws, the unique_ptr destroys the server.
  server->SetAccess(std::move(access));
  server->AddListenSocket("127.0.0.1", port);
  server->SetIdentifyPeers(true);
  server->SetLimitConnections(true);
  server->Start();
  return server;
}

std::unique_ptr<IKDVolumeServer> StartVolumeServer(KestrelDiskManager& manager, uint16_t port, int logCapacity) {
  // An empty Access has no rule and no password: IsAdministrator falls back to uid 0 and the
  // process's own user, and CredentialsMatch refuses every header.
  return StartVolumeServerWithAccess(manager, port, logCapacity, KDServer::Access());
}
