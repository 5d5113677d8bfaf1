// DAVServer: the listening half of the embedded HTTP/1.1 server. Up to five listening
// sockets (TCP on IPv4, or Unix-domain), one event-loop thread "DAVServer" that accepts
// on all of them and reads request heads without blocking (epoll), and a pool of up to
// 50 "DAVServerWorker" threads. A connection takes a worker only once a request head is
// complete, and gives it back after the answer: slow heads and idle keep-alive
// connections hold no worker. A subclass picks its connection class through NewClient,
// and may keep workers free for privileged connections beyond the 50 (decided on a
// worker before the first request, DAVClient::PrivilegedPeer), so requests of others,
// however many, slow or busy, never take every worker. Start, Stop, RequestStop and the
// destructor belong to the owner's thread; AddListenSocket may be called from any thread,
// before or after Start; the counters and AddByteCount from any thread.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelLocalSocket.h"
#include "foundation/port/KestrelLogLimit.h"
#include "foundation/threads/KThreadPool.h"

class DAVClient;
typedef struct ssl_ctx_st SSL_CTX;

// How long a connection may stay silent while a request is read (milliseconds, default
// 20000), and how long reading a request's head may take in all, counted from the
// moment the connection is ready for that request (milliseconds, default 10000).
extern KestrelSetting davIdleLimitMsSetting;
extern KestrelSetting davHeadDeadlineMsSetting;

class DAVServer {
 public:
  static constexpr int kMaxListenSockets = 5;
  static constexpr int kMaxWorkers = 50;

  // Kinds of AddByteCount.
  enum { kBytesReceived = 0, kBytesSent = 1, kBytesInflated = 2 };

  DAVServer();
  // Owners call Stop first; a server still running is stopped here (as this class's
  // Stop: a subclass's part is already gone).
  virtual ~DAVServer();
  DAVServer(const DAVServer&) = delete;
  DAVServer& operator=(const DAVServer&) = delete;

  // RequestStop, then the pool is shut down (30 s at most), connections no worker has
  // taken are closed, and every listening socket is closed.
  virtual void Stop();
  // A new, unattached connection object for an accepted socket.
  virtual DAVClient* NewClient();
  // Sets the stop flag, wakes the accept thread and joins it.
  virtual void RequestStop();

  // Opens, binds and listens on one IPv4 socket (address as dotted text; port 0 takes a
  // free port, kept in the table as bound). tls null serves plain HTTP. Buffer sizes of
  // 0 leave the system's defaults. Throws KDException: "xCreateSocketFailed",
  // "xBindSocketFailed", "xListenSocketFailed"; a failure leaves the table unchanged.
  void AddListenSocket(const char* address, uint16_t port, SSL_CTX* tls = nullptr, int sendBufferSize = 0,
                       int receiveBufferSize = 0);
  // Opens a listening Unix-domain socket at path with that mode and group (gid_t(-1): the
  // process's) (a socket left there by
  // an earlier process is replaced; anything else there throws xBindSocketFailed), as
  // one more entry of the table. Its connections carry their peer's credentials
  // (SO_PEERCRED). Stop removes the socket file. Throws as AddListenSocket does.
  void AddLocalListenSocket(const char* path, unsigned mode, gid_t group = gid_t(-1));
  // When set, each TCP connection is given the uid of the local process at its other end
  // (asked of the kernel by a worker when its first request head is complete); a
  // connection from another computer, or one not found, has none. Set it before Start.
  void SetIdentifyPeers(bool identify) { identifyPeers_.store(identify, std::memory_order_relaxed); }

  // How many workers are kept free for privileged connections: the pool grows to
  // kMaxWorkers and that many, and another connection's request is taken only while
  // fewer than kMaxWorkers are served in all (privileged ones included), else it waits,
  // its head read, until a worker is free. 0 (the default) serves every connection
  // alike. Set it before Start.
  void SetReservedWorkers(int count) { reservedWorkers_.store(count, std::memory_order_relaxed); }
  // How many workers the requests of one peer (its uid; every connection without a
  // known uid counts as one peer) may hold at once, privileged ones apart; a further
  // one waits while others are taken. 0 (the default): no limit. Set it before Start.
  void SetPeerWorkerLimit(int count) { peerWorkerLimit_.store(count, std::memory_order_relaxed); }
  // When set, every connection accepted counts against the process's connection limits
  // (DAVConnectionLimits: a reserve of descriptors, room for privileged peers, a share
  // per peer), and one beyond them is answered 503 and closed at once. A TCP peer is
  // then looked up at accept (with SetIdentifyPeers), so that silent connections count
  // against their owner too. Set it before Start.
  void SetLimitConnections(bool limit) { limitConnections_.store(limit, std::memory_order_relaxed); }
  // Whether a peer may go beyond the limits of ordinary peers (an administrator, say):
  // asked on the event loop only when a limit would refuse one of its connections, the
  // answer kept for a minute per uid. None is here.
  virtual bool PrivilegedUid(int64_t uid, int64_t gid);
  // Connections refused by the limits so far.
  int64_t ConnectionsRefused() const { return connectionsRefused_.load(std::memory_order_acquire); }
  // Connections accepted and not yet closed (by any limiting server of the process, or
  // by this one).
  int OpenConnections() const { return openConnections_.load(std::memory_order_acquire); }

  // Clears the stop flag, starts the worker pool (1 thread, at most 50 and the workers
  // kept free) and the accept thread.
  void Start();

  void AddByteCount(int kind, int64_t n);
  // True when a TCP entry of the table has that port.
  bool HasListenPort(uint16_t port) const;
  // The port of the listening socket at that index of the table (0 when none).
  uint16_t ListenPort(int index) const;
  int ListenCount() const { return listenCount_.load(std::memory_order_acquire); }

  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  bool Verbose() const { return verbose_.load(std::memory_order_relaxed); }
  // Whether a line about a failed request of that peer (uid, -1 unknown) may go to the
  // debug log now: a few a minute per user. Any thread.
  bool AllowFailureLine(int64_t uid);
  void SetVerbose(bool verbose) { verbose_.store(verbose, std::memory_order_relaxed); }

  int64_t BytesReceived() const;
  int64_t BytesSent() const;
  int64_t BytesInflated() const;
  int64_t RequestsHandled() const { return requestsHandled_.load(std::memory_order_acquire); }
  int64_t RequestsInProgress() const { return requestsInProgress_.load(std::memory_order_acquire); }
  // Connections whose request head is complete and that wait for a worker.
  int PendingConnections() const { return pending_.Count() + pendingPrivileged_.Count() + unprepared_.Count(); }
  // Connections a worker serves now.
  int ActiveConnections() const { return active_.Count(); }
  // Connections that hold no worker: reading a request head, or idle between requests.
  int WaitingConnections() const { return waitingCount_.load(std::memory_order_acquire); }
  // The bytes that request buffers grown past a connection's own take while their head
  // is read by the loop or waits for a worker: at most kHeadBytesLimit in all (or the
  // value set, from any thread). A head that would need more is answered 503 and its
  // connection closed; the bytes are given back when a worker takes the connection.
  static constexpr int64_t kHeadBytesLimit = 64 * 1048576;
  void SetHeadBytesLimit(int64_t bytes) { headBytesLimit_.store(bytes, std::memory_order_relaxed); }
  int64_t HeadBytes() const { return headBytes_.load(std::memory_order_acquire); }
  // Takes n bytes of that budget; false (nothing taken) when they do not fit.
  bool TakeHeadBytes(int64_t n);
  void GiveHeadBytes(int64_t n) { headBytes_.fetch_sub(n, std::memory_order_acq_rel); }
  // How many times the peer of a TCP connection was looked up (SetIdentifyPeers).
  int64_t PeerLookups() const { return peerLookups_.load(std::memory_order_acquire); }

  // Called by the connection loop around each dispatch.
  void RequestStarted();
  void RequestFinished();
  // Called by a connection as it is deleted.
  void ConnectionClosed() { openConnections_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  struct ListenEntry {
    int socket = -1;
    SSL_CTX* tls = nullptr;
    uint16_t port = 0;
    bool local = false;  // a Unix-domain socket
  };

  static intptr_t AcceptThreadEntry(void* server);
  static intptr_t WorkerEntry(void* server);
  void AcceptLoop();
  void AcceptOne(const ListenEntry& entry);
  // A connection waits for its next head: kept in the waiting set and armed in epoll
  // (first: added). Deletes it when the server stops.
  void WaitForHead(DAVClient* client, bool first);
  // The loop's reading of a ready connection's head (first: a connection just accepted,
  // read once before it is watched).
  void PullHead(DAVClient* client, bool first = false);
  // A complete head: to the workers (through unprepared_ until the peer is known).
  void HeadReady(DAVClient* client);
  // Closes waiting connections past their deadline; all of them when all is set.
  void ExpireWaiting(bool all);
  // On a worker: finds the peer and whether it is privileged, for each connection in
  // unprepared_, and moves it to its pending list.
  void PrepareWaiting();
  void WorkerLoop();
  // The next connection for a worker that has just ended finished (null: none) and
  // is free: a waiting privileged one first, else the oldest other one while fewer
  // than kMaxWorkers are served in all; null when none may be taken or a stop is
  // requested. The connection is moved to the active list.
  DAVClient* NextClient(const DAVClient* finished);
  // Waits on the wake-up event alone; answers when it was signalled or the time passed.
  void WaitForWake(int milliseconds);
  void Wake();

  std::atomic<bool> stop_{false};
  std::atomic<bool> verbose_{true};
  std::atomic<bool> identifyPeers_{false};
  std::atomic<int> reservedWorkers_{0};
  std::atomic<int> peerWorkerLimit_{0};
  std::atomic<bool> limitConnections_{false};
  std::atomic<int64_t> connectionsRefused_{0};
  std::atomic<int> openConnections_{0};
  // What callers' connections write to the debug log, a few lines a minute per uid.
  KLogLimiter connectLog_{"RAL: Client connected"};
  KLogLimiter refusalLog_{"RAL: Refused a connection"};
  KLogLimiter failureLog_{"DAVClient: request failed"};

  // The accept path's check against the process's limits; false when the connection was
  // refused (answered and closed).
  bool AdmitConnection(int fd, const ::PeerCredentials* credentials, bool& countedPrivileged);
  bool CachedPrivileged(int64_t uid, int64_t gid);
  // The uid owning a TCP peer's socket, asked of the kernel; false when none is found.
  bool LookUpPeer(int fd, const sockaddr_in& peer, ::PeerCredentials& credentials);
  std::mutex privilegedLock_;
  std::map<int64_t, std::pair<bool, int64_t>>
      privilegedCache_;  // guarded by privilegedLock_: uid -> answer, until (ms)

  std::mutex listenLock_;  // serialises writers of the table; the accept thread reads below the count
  ListenEntry listen_[kMaxListenSockets];
  CStr localPaths_[kMaxListenSockets];  // guarded by listenLock_: socket files to remove at Stop
  std::atomic<int> listenCount_{0};
  int wakeEvent_ = -1;  // eventfd, made by the constructor
  int epoll_ = -1;      // the event loop's, made by the constructor

  std::mutex waitingLock_;  // the waiting list, and arming its sockets
  // guarded by waitingLock_: owned by the loop, no worker (linked without allocating)
  KestrelList<DAVClient, KNullMutex, 0> waiting_;
  bool loopOpen_ = false;  // guarded by waitingLock_: the loop takes connections back
  std::atomic<int> waitingCount_{0};
  std::atomic<int64_t> peerLookups_{0};
  std::atomic<int64_t> headBytes_{0};
  std::atomic<int64_t> headBytesLimit_{kHeadBytesLimit};

  pthread_t acceptThread_{};
  bool acceptThreadStarted_ = false;

  std::atomic<int64_t> requestsInProgress_{0};
  std::atomic<int64_t> requestsHandled_{0};

  mutable KFastMutex counterLock_;
  int64_t bytesReceived_ = 0;  // guarded by counterLock_
  int64_t bytesSent_ = 0;      // guarded by counterLock_
  int64_t bytesInflated_ = 0;  // guarded by counterLock_

  std::mutex scheduleLock_;              // taking a connection from the pending lists, and the count below
  int ordinaryServed_ = 0;               // guarded by scheduleLock_: connections not privileged, served now
  int privilegedServed_ = 0;             // guarded by scheduleLock_: privileged connections served now
  std::map<int64_t, int> servedByPeer_;  // guarded by scheduleLock_: connections not privileged, by peer uid
  // The first waiting connection not privileged whose peer may take another worker,
  // taken out of pending_; with scheduleLock_ held.
  DAVClient* TakeOrdinary();

  // Declared before the pool, so the pool's threads are joined before the lists go.
  KestrelList<DAVClient, KFastMutex, 0> unprepared_;         // a first head complete, the peer not yet looked up
  KestrelList<DAVClient, KFastMutex, 0> pending_;            // a head complete, not yet taken by a worker
  KestrelList<DAVClient, KFastMutex, 0> pendingPrivileged_;  // the same, for privileged connections
  KestrelList<DAVClient, KFastMutex, 0> active_;             // served by a worker now
  KThreadPool pool_{"DAVServerWorker"};
};
