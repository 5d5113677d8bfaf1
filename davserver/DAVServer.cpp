/*
 * Runs an HTTP server on one event thread and a pool of workers. The event thread accepts
 * connections and starts reading their request heads; a connection with a complete head is queued,
 * and a worker serves it and then lets it wait for its next request or deletes it. A DAVClient has
 * one holder at a time: the waiting_ list, a queue or the thread working on it. waitingLock_
 * guards that list, scheduleLock_ the counts by which NextClient shares out the workers. Stop ends
 * the threads before it frees what is left.
 */
#include "davserver/DAVServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "davserver/DAVClient.h"
#include "davserver/DAVConnectionLimits.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLocalSocket.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelTcpOwner.h"
#include "foundation/threads/KClock.h"
#include "foundation/threads/KestrelThread.h"
#include "net/http/KestrelSocketIO.h"

KestrelSetting davIdleLimitMsSetting("davIdleLimitMs", "20000");
KestrelSetting davHeadDeadlineMsSetting("davHeadDeadlineMs", "10000");

namespace {

constexpr int kListenBacklog = 500;
constexpr int kPoolShutdownMs = 30000;
// Tags of the event loop's descriptors other than connections (whose tag is their object).
constexpr uint64_t kWakeTag = DAVServer::kMaxListenSockets;  // listening sockets: their index below it
constexpr int kLoopStepMs = 100;                             // how often deadlines are looked at
constexpr int kAcceptBurst = 64;                             // connections accepted per readiness of a listening socket

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(KClock::Current().Now().time_since_epoch()).count();
}

// Level-triggered: a descriptor that is still readable is reported again. So AcceptOne may leave
// after a burst: of 100 waiting connections 64 are taken now and 36 in the next round.
void Watch(int epoll, int fd, uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

// A handler that does nothing but stay installed: a broken connection shows up as a
// failing send or receive, never as a signal that ends the process.
void IgnoreSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void InstallSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    IgnoreSignal(SIGPIPE);
    IgnoreSignal(SIGURG);  // without SA_RESTART: it interrupts system calls
  });
}

}  // namespace

DAVServer::DAVServer() {
  InstallSignalHandlers();
  // It must be non-blocking: the loops that drain this event read until a read fails, and would
  // hang otherwise.
  wakeEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  Watch(epoll_, wakeEvent_, kWakeTag);
}

DAVServer::~DAVServer() {
  // An owner that did not stop the server: its threads must not outlive it.
  if (acceptThreadStarted_) DAVServer::Stop();
  if (wakeEvent_ >= 0) close(wakeEvent_);
  if (epoll_ >= 0) close(epoll_);
}

void DAVServer::AddListenSocket(const char* address, uint16_t port, SSL_CTX* tls, int sendBufferSize,
                                int receiveBufferSize) {
  std::lock_guard<std::mutex> lock(listenLock_);
  const int count = listenCount_.load(std::memory_order_acquire);
  if (count >= kMaxListenSockets) KD_THROW(xCreateSocketFailed, "Socket limit reached (%d)", count);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (s == -1) KD_THROW(xCreateSocketFailed, "Create socket for listen failed: %d", errno);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = inet_addr(address);
  addr.sin_port = htons(port);
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Done before listen, because accepted sockets inherit the sizes and TCP settles its window
  // scale in the handshake.
  if (sendBufferSize > 0 || receiveBufferSize > 0) SetSocketBufferSizes(s, receiveBufferSize, sendBufferSize);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so it is saved for the message.
    const int error = errno;
    close(s);
    KD_THROW(xBindSocketFailed, "Bind failed on %s:%d: %d", address, int(port), error);
  }
  if (listen(s, kListenBacklog) != 0) {
    const int error = errno;
    close(s);
    KD_THROW(xListenSocketFailed, "Listen failed: %d", error);
  }
  // With port 0 the kernel chooses; its choice is read back so that ListenPort and HasListenPort
  // report the real number.
  if (port == 0) {
    socklen_t length = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0) port = ntohs(addr.sin_port);
  }
  // The entry is filled in before the count is raised, since the event loop and ListenPort read it
  // without listenLock_. An event arriving between Watch and the store has a tag not yet below the
  // count; the loop passes over it and epoll reports it again.
  listen_[count].socket = s;
  listen_[count].tls = tls;
  listen_[count].port = port;
  Watch(epoll_, s, uint64_t(count));
  listenCount_.store(count + 1, std::memory_order_release);
  Wake();
  KD_LOG(4, "Server running on %s:%d (%s) [%d->%d]", address, int(port), tls ? "secure" : "non-secure", sendBufferSize,
         receiveBufferSize);
}

void DAVServer::AddLocalListenSocket(const char* path, unsigned mode, gid_t group) {
  std::lock_guard<std::mutex> lock(listenLock_);
  const int count = listenCount_.load(std::memory_order_acquire);
  if (count >= kMaxListenSockets) KD_THROW(xCreateSocketFailed, "Socket limit reached (%d)", count);
  const int s = BindLocalSocket(path, mode, group);
  // AcceptOne accepts until nothing is left, so a blocking socket would hold up the event thread.
  const int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  listen_[count].socket = s;
  listen_[count].tls = nullptr;
  listen_[count].port = 0;
  listen_[count].local = true;
  localPaths_[count] = path;
  Watch(epoll_, s, uint64_t(count));
  listenCount_.store(count + 1, std::memory_order_release);
  Wake();
  KD_LOG(4, "Server running on %s (non-secure)", path);
}

// The stop flag and any wake left by an earlier stop are cleared, and loopOpen_ is set, before a
// thread runs. With loopOpen_ still false, WaitForHead would delete each connection it is given.
void DAVServer::Start() {
  stop_.store(false, std::memory_order_release);
  uint64_t drained;
  while (read(wakeEvent_, &drained, sizeof drained) > 0) {
  }
  {
    std::lock_guard<std::mutex> lock(waitingLock_);
    loopOpen_ = true;
  }
  // NextClient starts ordinary connections only while fewer than kMaxWorkers are being served,
  // which leaves the reservedWorkers_ on top to privileged ones. The number is read here, so a
  // change waits for the next Start.
  pool_.Start(1, kMaxWorkers + reservedWorkers_.load(std::memory_order_relaxed), WorkerEntry, this);
  acceptThreadStarted_ = CreateNamedThread("DAVServer", &acceptThread_, nullptr, AcceptThreadEntry, this) == 0;
}

// On return the event thread has ended and closed the connections that waited for a head. It must
// not be called on that thread, which would join itself. Listening sockets stay open until Stop.
void DAVServer::RequestStop() {
  stop_.store(true, std::memory_order_release);
  Wake();
  if (acceptThreadStarted_) {
    pthread_join(acceptThread_, nullptr);
    acceptThreadStarted_ = false;
  }
}

void DAVServer::Stop() {
  // The event thread goes first, so that it queues no more connections. Workers can still queue
  // one through PullHead, so the queues are emptied after the pool's shutdown.
  RequestStop();
  pool_.Shutdown(kPoolShutdownMs);
  // Connections that no worker took are closed unserved.
  while (DAVClient* client = pending_.PopFirst()) delete client;
  while (DAVClient* client = pendingPrivileged_.PopFirst()) delete client;
  while (DAVClient* client = unprepared_.PopFirst()) delete client;
  std::lock_guard<std::mutex> lock(listenLock_);
  const int count = listenCount_.load(std::memory_order_acquire);
  for (int i = 0; i < count; i++) {
    if (listen_[i].socket >= 0) close(listen_[i].socket);
    if (listen_[i].local && !localPaths_[i].IsEmpty()) unlink(localPaths_[i].c_str());
    // The slot may be used again, and AddListenSocket does not write local: a true left by a
    // Unix-domain socket would stay.
    listen_[i] = ListenEntry();
    localPaths_[i].Clear();
  }
  listenCount_.store(0, std::memory_order_release);
}

DAVClient* DAVServer::NewClient() { return new DAVClient(); }

void DAVServer::AddByteCount(int kind, int64_t n) {
  KScopedLockT<KFastMutex> lock(&counterLock_);
  if (kind == kBytesReceived) bytesReceived_ += n;
  if (kind == kBytesSent) bytesSent_ += n;
  if (kind == kBytesInflated) bytesInflated_ += n;
}

int64_t DAVServer::BytesReceived() const {
  KScopedLockT<KFastMutex> lock(&counterLock_);
  return bytesReceived_;
}

int64_t DAVServer::BytesSent() const {
  KScopedLockT<KFastMutex> lock(&counterLock_);
  return bytesSent_;
}

int64_t DAVServer::BytesInflated() const {
  KScopedLockT<KFastMutex> lock(&counterLock_);
  return bytesInflated_;
}

bool DAVServer::HasListenPort(uint16_t port) const {
  const int count = listenCount_.load(std::memory_order_acquire);
  for (int i = 0; i < count; i++) {
    if (!listen_[i].local && listen_[i].port == port) return true;
  }
  return false;
}

uint16_t DAVServer::ListenPort(int index) const {
  if (index < 0 || index >= listenCount_.load(std::memory_order_acquire)) return 0;
  return listen_[index].port;
}

// Takes all n bytes or none. A failed exchange loads the present count into held, so the limit is
// tested again. With a limit of 1000 and 900 held, 100 more are granted and 101 refused.
bool DAVServer::TakeHeadBytes(int64_t n) {
  const int64_t limit = headBytesLimit_.load(std::memory_order_relaxed);
  int64_t held = headBytes_.load(std::memory_order_acquire);
  do {
    if (held + n > limit) return false;
  } while (!headBytes_.compare_exchange_weak(held, held + n, std::memory_order_acq_rel));
  return true;
}

void DAVServer::RequestStarted() {
  requestsHandled_.fetch_add(1, std::memory_order_acq_rel);
  requestsInProgress_.fetch_add(1, std::memory_order_acq_rel);
}

void DAVServer::RequestFinished() { requestsInProgress_.fetch_sub(1, std::memory_order_acq_rel); }

void DAVServer::Wake() {
  const uint64_t one = 1;
  if (write(wakeEvent_, &one, sizeof one) < 0) {
    // The counter is already signalled; nothing is lost.
  }
}

void DAVServer::WaitForWake(int milliseconds) {
  pollfd p{wakeEvent_, POLLIN, 0};
  if (poll(&p, 1, milliseconds) > 0) {
    uint64_t drained;
    while (read(wakeEvent_, &drained, sizeof drained) > 0) {
    }
  }
}

intptr_t DAVServer::AcceptThreadEntry(void* server) {
  static_cast<DAVServer*>(server)->AcceptLoop();
  return 0;
}

void DAVServer::AcceptLoop() {
  epoll_event events[64];
  int64_t lastScan = NowMs();
  while (!StopRequested()) {
    const int ready = epoll_wait(epoll_, events, 64, kLoopStepMs);
    if (StopRequested()) break;
    for (int i = 0; i < ready; i++) {
      // Below kWakeTag the tag is the index of a listening socket, equal to it the wake event, and
      // above it the address of a DAVClient, as no object lies that low.
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t drained;
        while (read(wakeEvent_, &drained, sizeof drained) > 0) {
        }
      } else if (tag < kWakeTag) {
        if (int(tag) < listenCount_.load(std::memory_order_acquire)) AcceptOne(listen_[tag]);
      } else {
        DAVClient* client = reinterpret_cast<DAVClient*>(uintptr_t(tag));
        {
          std::lock_guard<std::mutex> lock(waitingLock_);
          // EPOLLONESHOT has switched off its events, so this thread now holds the client alone.
          // It leaves the list first, because PullHead may delete it or list it again.
          waiting_.Remove(client);
          waitingCount_.store(waiting_.Count(), std::memory_order_release);
        }
        PullHead(client);
      }
    }
    const int64_t now = NowMs();
    // Done after the batch, not within it: ExpireWaiting deletes clients, and an event still to be
    // handled could hold the address of one.
    if (now - lastScan >= kLoopStepMs) {
      ExpireWaiting(false);
      lastScan = now;
    }
  }
  ExpireWaiting(true);
}

// Closes the connections that ran out of time, or all of them when the loop ends. loopOpen_ falls
// under the same lock as the sweep, so a worker's WaitForHead either comes before and is swept, or
// comes after and deletes its client itself.
void DAVServer::ExpireWaiting(bool all) {
  std::vector<DAVClient*> expired;
  {
    std::lock_guard<std::mutex> lock(waitingLock_);
    if (all) loopOpen_ = false;  // workers close what they finish from now on
    const int64_t now = NowMs();
    int64_t headDeadline, idleLimit;
    DAVClient::HeadLimits(headDeadline, idleLimit);
    for (DAVClient* client = waiting_.First(); client;) {
      DAVClient* next = decltype(waiting_)::Next(client);
      if (all || client->HeadExpired(now, headDeadline, idleLimit)) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, client->Socket(), nullptr);
        expired.push_back(client);
        waiting_.Remove(client);
      }
      client = next;
    }
    waitingCount_.store(waiting_.Count(), std::memory_order_release);
  }
  for (DAVClient* client : expired) delete client;
}

void DAVServer::WaitForHead(DAVClient* client, bool first) {
  {
    std::lock_guard<std::mutex> lock(waitingLock_);
    if (loopOpen_ && !StopRequested()) {
      epoll_event event{};
      event.events = uint32_t(EPOLLIN | EPOLLONESHOT) | (client->WantsWrite() ? uint32_t(EPOLLOUT) : 0u);
      event.data.u64 = uint64_t(uintptr_t(client));
      // Listed before epoll is told, both under the lock, because the event may fire at once and
      // the loop must find the client in waiting_. After the unlock the loop may already have
      // deleted it, so it is not touched again.
      waiting_.AddTail(client);
      // A connection whose first head was read at its accept was never added.
      int rc = epoll_ctl(epoll_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, client->Socket(), &event);
      if (rc != 0 && !first && errno == ENOENT) rc = epoll_ctl(epoll_, EPOLL_CTL_ADD, client->Socket(), &event);
      if (rc == 0) {
        waitingCount_.store(waiting_.Count(), std::memory_order_release);
        return;
      }
      waiting_.Remove(client);
    }
  }
  delete client;
}

// Gives the client away: on return it may be waiting, queued, in service or deleted, so callers
// must not use it again. first says that its socket is not yet in epoll.
void DAVServer::PullHead(DAVClient* client, bool first) {
  switch (client->PullHead()) {
    case DAVClient::kHeadMore:
      WaitForHead(client, first);
      break;
    case DAVClient::kHeadReady:
      HeadReady(client);
      break;
    default:
      delete client;
  }
}

void DAVServer::HeadReady(DAVClient* client) {
  // A client whose peer is not settled goes through PrepareWaiting on a worker, which keeps slow
  // look-ups off the event thread. Queueing comes before Post, so that the woken worker finds it.
  if (!client->Identified()) {
    unprepared_.AddTail(client);
  } else {
    (client->Privileged() ? pendingPrivileged_ : pending_).AddTail(client);
  }
  pool_.Post();
}

void DAVServer::AcceptOne(const ListenEntry& entry) {
  for (int burst = 0; burst < kAcceptBurst && !StopRequested(); burst++) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
    const int s = entry.local ? accept4(entry.socket, nullptr, nullptr, flags)
                              : accept4(entry.socket, reinterpret_cast<sockaddr*>(&peer), &length, flags);
    if (s < 0) {
      const int error = errno;
      // A connection that went away before it was taken leaves nothing to accept.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return;
      KD_LOG(3, "RAL: Accept failed (%d)", error);
      // When accept fails for want of descriptors, the connection stays in the backlog and epoll
      // reports it again at once. The pause keeps the loop from spinning, and RequestStop cuts it
      // short through Wake.
      WaitForWake(500);
      return;
    }
    // A Unix-domain peer is known at once; a TCP peer is looked up by a worker, when a
    // request needs it, or here when its connections are counted against its owner.
    const bool limited = limitConnections_.load(std::memory_order_relaxed);
    PeerCredentials credentials;
    bool identified = false;
    bool lookedUp = false;
    if (entry.local) {
      identified = GetSocketPeerCredentials(s, credentials);
      const int64_t uid = identified ? int64_t(credentials.uid) : -1;
      if (DebugLevel() >= 4 && connectLog_.Allow(uid, NowMs()))
        KD_LOG(4, "RAL: Client connected: local socket (uid %lld)", static_cast<long long>(uid));
    } else {
      // Its owner is not known yet: TCP callers share one allowance.
      if (DebugLevel() >= 4 && connectLog_.Allow(-1, NowMs())) {
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        KD_LOG(4, "RAL: Client connected: %s:%d", address, int(ntohs(peer.sin_port)));
      }
      if (limited && identifyPeers_.load(std::memory_order_relaxed)) {
        lookedUp = true;
        identified = LookUpPeer(s, peer, credentials);
      }
    }
    bool countedPrivileged = false;
    // AdmitConnection has already closed a socket that it refuses.
    if (limited && !AdmitConnection(s, identified ? &credentials : nullptr, countedPrivileged)) continue;
    // Kept apart from the client's credentials, as PrepareWaiting may name the peer later: a
    // connection counted as -1 and then found to be uid 1000 must still be released as -1.
    const int64_t countedPeer = identified ? int64_t(credentials.uid) : -1;
    openConnections_.fetch_add(1, std::memory_order_acq_rel);
    DAVClient* client = nullptr;
    try {
      client = NewClient();
      client->Attach(this, s, nullptr, entry.local ? nullptr : &peer, entry.tls);
      client->SetCounted(countedPeer, countedPrivileged, limited);
      client->SetAcceptInfo(entry.local, entry.port, identified ? &credentials : nullptr);
      // Keeps PrepareWaiting from repeating a look-up that failed.
      if (lookedUp) client->SetPeerLookedUp();
      client->BeginHead();
    } catch (KDException& e) {
      KD_REPORT(3, kReportError, e, "RAL: Could not take the connection");
      if (client) {
        delete client;  // closes the socket it was attached to, and is no longer counted
      } else {
        // NewClient threw, so no object owns the socket or the counts, and each is given back by
        // hand.
        if (limited) DAVConnectionLimits::Process().Release(countedPeer, countedPrivileged);
        ConnectionClosed();
        close(s);
      }
      continue;
    }
    // A client's request often comes with its connection: read at once, it needs no
    // turn of the loop.
    PullHead(client, true);
  }
}

intptr_t DAVServer::WorkerEntry(void* server) {
  static_cast<DAVServer*>(server)->WorkerLoop();
  return 0;
}

bool DAVServer::LookUpPeer(int fd, const sockaddr_in& peer, PeerCredentials& credentials) {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) return false;
  peerLookups_.fetch_add(1, std::memory_order_acq_rel);
  const int64_t uid = LookupTcpPeerUid(peer, self);
  if (uid < 0) return false;
  credentials = PeerCredentials();
  credentials.uid = uid_t(uid);
  return true;
}

bool DAVServer::PrivilegedUid(int64_t, int64_t) { return false; }

bool DAVServer::AllowFailureLine(int64_t uid) { return failureLog_.Allow(uid, NowMs()); }

// An answer holds for a minute: one fetched at 5000 ms is used up to 64999 and asked for again at
// 65000. A look-up that threw counts as not privileged for as long. The lock is free during
// PrivilegedUid, so two threads may ask at once, and the later answer stays.
bool DAVServer::CachedPrivileged(int64_t uid, int64_t gid) {
  if (uid < 0) return false;
  constexpr int64_t kKeepMs = 60000;
  const int64_t now = NowMs();
  {
    std::lock_guard<std::mutex> guard(privilegedLock_);
    const auto known = privilegedCache_.find(uid);
    if (known != privilegedCache_.end() && known->second.second > now) return known->second.first;
  }
  bool privileged = false;
  try {
    privileged = PrivilegedUid(uid, gid);
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "RAL: Could not take the connection");
  }
  std::lock_guard<std::mutex> guard(privilegedLock_);
  // Bounded by the users of this computer; answers that ran out go as others come.
  for (auto i = privilegedCache_.begin(); i != privilegedCache_.end();)
    i = i->second.second <= now ? privilegedCache_.erase(i) : std::next(i);
  privilegedCache_[uid] = {privileged, now + kKeepMs};
  return privileged;
}

bool DAVServer::AdmitConnection(int fd, const PeerCredentials* credentials, bool& countedPrivileged) {
  const int64_t uid = credentials ? int64_t(credentials->uid) : -1;
  const int64_t gid = credentials && credentials->gid != gid_t(-1) ? int64_t(credentials->gid) : -1;
  const DAVConnectionLimits::Verdict verdict = DAVConnectionLimits::Process().Admit(
      uid, fd, [&] { return CachedPrivileged(uid, gid); }, countedPrivileged);
  if (verdict == DAVConnectionLimits::kAdmitted) return true;
  connectionsRefused_.fetch_add(1, std::memory_order_acq_rel);
  // A few lines a minute per user at most: a user who keeps trying must not fill the log.
  if (DebugLevel() >= 2 && refusalLog_.Allow(uid, NowMs())) {
    // Indexed by Verdict, so the order must follow the enum; kAdmitted has returned above.
    static const char* const kWhy[] = {"", "the user holds its share of connections",
                                       "only the administrators' room is left", "descriptors are kept for the service"};
    KD_LOG(2, "RAL: Refused a connection of uid %lld: %s (%d connections open)", static_cast<long long>(uid),
           kWhy[verdict], DAVConnectionLimits::Process().Total());
  }
  // The length has to match the text: "Too many connections" has 20 characters.
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
      "Connection: close\r\n\r\nToo many connections";
  // This runs on the event thread, so MSG_DONTWAIT is needed to keep a slow peer from holding it
  // up.
  if (send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    // The peer learns of the refusal from the close alone.
  }
  shutdown(fd, SHUT_WR);
  close(fd);
  return false;
}

// Finds out who is behind each new connection and moves it to the queue that fits. The move needs
// no Post: HeadReady made one for each client, and the caller goes on to NextClient.
void DAVServer::PrepareWaiting() {
  while (DAVClient* client = unprepared_.PopFirst()) {
    if (!client->IsLocalSocket() && !client->PeerLookedUp() && identifyPeers_.load(std::memory_order_relaxed)) {
      PeerCredentials credentials;
      if (LookUpPeer(client->Socket(), client->Peer(), credentials))
        client->SetAcceptInfo(false, client->ListenPort(), &credentials);
    }
    // Set even when the look-up found nobody, so that later requests on this connection skip this
    // queue.
    client->SetIdentified();
    bool privileged = false;
    try {
      privileged = client->PrivilegedPeer();
    } catch (KDException& e) {
      KD_REPORT(3, kReportError, e, "RAL: Could not take the connection");
    }
    client->SetPrivileged(privileged);
    (privileged ? pendingPrivileged_ : pending_).AddTail(client);
  }
}

void DAVServer::WorkerLoop() {
  while (pool_.WaitForWork()) {
    PrepareWaiting();
    // A signal may find nothing to take: its connection was taken by a worker that
    // ended another one, or it must wait until a worker is free.
    DAVClient* client = NextClient(nullptr);
    while (client) {
      const bool keep = client->ServeReady();
      active_.Remove(client);
      // This worker is free again: a connection left waiting for it goes on here.
      DAVClient* next = NextClient(client);
      // The client may go only now: NextClient has read its peer and privilege to lower the
      // counts, and each branch deletes it or passes it on to where another thread may take it.
      if (!keep) {
        delete client;
      } else if (client->HasBufferedInput()) {
        PullHead(client);  // bytes the TLS layer holds wake no epoll
      } else {
        WaitForHead(client, false);
      }
      client = next;
    }
  }
}

namespace {

// Peers that could not be named share the key -1. servedByPeer_ is raised and lowered by this key,
// so it must stay the same while a client is served.
int64_t PeerKey(const DAVClient* client) { return client->PeerKnown() ? int64_t(client->Credentials().uid) : -1; }

}  // namespace

// Needs scheduleLock_, which guards servedByPeer_. Takes the oldest client whose peer is below the
// limit: with a limit of 2, uid 1000 served twice and a queue of 1000, 1000, 1001, the third is
// taken and the others keep their places. Gives null when nobody qualifies. A limit of 0 or less
// switches this off.
DAVClient* DAVServer::TakeOrdinary() {
  const int limit = peerWorkerLimit_.load(std::memory_order_relaxed);
  if (limit <= 0) return pending_.PopFirst();
  pending_.Lock();
  DAVClient* client = pending_.First();
  while (client) {
    const auto served = servedByPeer_.find(PeerKey(client));
    if (served == servedByPeer_.end() || served->second < limit) break;
    client = decltype(pending_)::Next(client);
  }
  if (client) pending_.Remove(client);
  pending_.Unlock();
  return client;
}

// Gives back the place of the finished client and picks the next under one lock. Privileged
// clients come first. An ordinary one needs room in the sum of both kinds: with 3 ordinary and 2
// privileged in service, kMaxWorkers must be above 5.
DAVClient* DAVServer::NextClient(const DAVClient* finished) {
  std::lock_guard<std::mutex> lock(scheduleLock_);
  if (finished) {
    (finished->Privileged() ? privilegedServed_ : ordinaryServed_)--;
    if (!finished->Privileged()) {
      const auto served = servedByPeer_.find(PeerKey(finished));
      if (served != servedByPeer_.end() && --served->second <= 0) servedByPeer_.erase(served);
    }
  }
  if (StopRequested()) return nullptr;  // Stop closes what waits
  DAVClient* client = pendingPrivileged_.PopFirst();
  if (client) {
    privilegedServed_++;
  } else if (ordinaryServed_ + privilegedServed_ < kMaxWorkers) {
    client = TakeOrdinary();
    if (client) {
      ordinaryServed_++;
      servedByPeer_[PeerKey(client)]++;
    }
  }
  if (client) active_.AddTail(client);
  return client;
}
