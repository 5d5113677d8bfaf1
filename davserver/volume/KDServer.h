// KDServer: the local WebDAV volume. A DAVServer whose connections (KDClient) serve the
// mapped online disks, each under a path prefix ("/name"); a request goes to the disk of
// the longest matching prefix. It keeps a small request log (the page "/~logentries")
// and a request-verification token, rv, that the volume's pages and their delete and
// create actions carry. The disk manager makes one (through its VolumeServerFactory)
// only when the setting enableWebVolume asks for it, listening on 127.0.0.1 at listenPort.
//
// Files: KDServer.cpp (this class), KDClient.cpp (the request path, special pages,
// errors), KDClientRead.cpp (GET, HEAD, PROPFIND, folder pages), KDVolumeWrite.cpp
// (PUT, POST, MKCOL, DELETE, COPY, MOVE, PROPPATCH, LOCK, UNLOCK), KDCrossDiskCopy.cpp
// (a COPY or MOVE onto another mapped disk), KDVolumeSharing.cpp
// (the sharing page "/~publish"), KDVolumeConditions.cpp (entity tags, preconditions,
// refused names and requests of other sites), KDVolumeClaims (the names requests are
// changing), KDVolumeProperties (dead properties, and the parsers of the bodies that name
// properties).
//
// Threads: mappings, the log and the online check may be used from any thread (each
// list under its own lock); Start, Stop and the destructor as DAVServer says.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "davserver/DAVServer.h"
#include "davserver/volume/KDVolumeClaims.h"
#include "davserver/volume/KDVolumeLocks.h"
#include "davserver/volume/KDVolumeProperties.h"
#include "foundation/base/CStr.h"
#include "service/manager/IKDVolumeServer.h"

class DAVClient;
class KDClient;
class KestrelDiskAPI;
class KestrelDiskManager;

class KDServer : public DAVServer, public IKDVolumeServer {
 public:
  static constexpr int kDefaultLogCapacity = 200;
  // Workers kept free for administrators' connections, and the most one other user's
  // requests may hold at once.
  static constexpr int kAdminWorkers = 4;
  static constexpr int kPeerWorkers = kMaxWorkers / 4;

  // manager: the disk manager the sharing page works for (not owned; may be null).
  explicit KDServer(int logCapacity, KestrelDiskManager* manager = nullptr);
  ~KDServer() override;

  // A KDClient without disk.
  DAVClient* NewClient() override;

  // ---- IKDVolumeServer
  // Appends the mapping, then orders the list by prefix length, longest first (prefixes
  // of one length keep their order).
  void AddDiskMapping(KestrelDiskAPI* disk, const char* prefix, bool finderFiles,
                      const char* storeKey = nullptr) override;
  // Removes the disk's mappings, then waits (kDiskReleaseSeconds at most) until no
  // request in service uses the disk, so its owner may delete it afterwards. Meanwhile
  // the requests that use it see UsesDiskBeingRemoved and end at their next step (a
  // block read or written, a file of a copy), so a long download, upload or copy does
  // not outlast the wait.
  void RemoveDiskMapping(KestrelDiskAPI* disk) override;
  static constexpr int kDiskReleaseSeconds = 30;
  class ActiveRequest;
  bool UsesDiskBeingRemoved(const ActiveRequest& request);
  // How many RemoveDiskMapping calls are waiting now.
  int RemovalsInProgress() const { return removingCount_.load(); }
  bool IsPathMapped(const char* path) override;
  CStr RequestVerification() const override { return rv_; }
  uint16_t Port() const override { return ListenPort(0); }
  void StopServing() override { Stop(); }

  // The mapping of the longest prefix that is a byte-exact prefix of path followed by
  // '/' or the path's end: true with its prefix, disk and Finder-files flag. Without one:
  // false, an empty prefix and a null disk (a path outside every prefix is not served).
  // With a request, the disk found is recorded as in use by it (RemoveDiskMapping waits
  // for it); a request may use several (a copy to another disk).
  bool FindDiskMapping(const char* path, CStr& prefix, KestrelDiskAPI*& disk, bool& finderFiles,
                       ActiveRequest* request = nullptr);
  // How many disk mappings there are.
  int MappingCount();
  // The name of a mapped disk in what the volume keeps of it (its store key, else its
  // first prefix; "" for a disk not mapped).
  CStr DiskKey(KestrelDiskAPI* disk);

  // Drops the oldest entries while the log holds more than its capacity, then appends.
  void AddLogEntry(time_t time, const char* text);
  // One line "<asctime without its line feed>|<text>\n" per entry, oldest first; clear
  // empties the log afterwards.
  CStr GetLogText(bool clear);
  int LogCapacity() const { return logCapacity_; }

  // Whether the online-check host is reachable (a recent success may be reused). The
  // process's KestrelOnlineCheck unless a test installs another answer.
  bool IsOnline();
  void SetOnlineCheck(std::function<bool()> check);

  KestrelDiskManager* Manager() const { return manager_; }

  // The WebDAV locks its connections hold on the mapped disks.
  KDVolumeLocks& Locks() { return locks_; }
  // The names its requests are changing now (checked and changed as one step).
  KDVolumeClaims& Claims() { return claims_; }
  // How long a request waits for names another request is changing before it is
  // answered 503 (nothing changed).
  static constexpr int kClaimWaitMs = 60000;
  void SetClaimWait(int milliseconds) { claimWaitMs_.store(milliseconds, std::memory_order_relaxed); }
  int ClaimWait() const { return claimWaitMs_.load(std::memory_order_relaxed); }
  // The dead properties of the disks' resources; kept only once a file is opened
  // (OpenPropertyStore, as the service's factory does): without one, PROPPATCH refuses
  // them.
  KDVolumeProperties& Properties() { return properties_; }
  void OpenPropertyStore(const char* file) { properties_.Open(file); }

  // How long a COPY or MOVE that replaces an existing entry waits for each step a disk
  // queues (the write-back queue): the entry it replaces is deleted only once the new one
  // stands.
  static constexpr int kQueuedStepWaitMs = 30000;
  void SetQueuedStepWait(int milliseconds) { queuedStepWaitMs_.store(milliseconds, std::memory_order_relaxed); }
  int QueuedStepWait() const { return queuedStepWaitMs_.load(std::memory_order_relaxed); }

  // Who may use the volume, for every request (special pages too): a peer whose uid the
  // administrator rule admits, or a request carrying HTTP Basic credentials of kVolumeUser
  // and the password. Others are answered 401.
  static constexpr const char* kVolumeUser = "kestreldisk";
  struct Access {
    std::function<bool(int64_t uid)> administrator;  // empty: uid 0 and this process's own user
    CStr password;                                   // empty: no credentials are taken
  };
  void SetAccess(Access access);
  bool IsAdministrator(int64_t uid);
  // Administrators keep room beyond what other users' connections may hold.
  bool PrivilegedUid(int64_t uid, int64_t gid) override { return IsAdministrator(uid); }
  // The value of an Authorization header names the volume's user and password.
  bool CredentialsMatch(const char* authorization);

  // Requests in service, by client IPv4 address and full request path: a connection
  // registers each request while it is served (ActiveRequest); CountOtherRequests
  // answers how many others from that address serve that path now.
  class ActiveRequest {
   public:
    ActiveRequest(KDServer& server, uint32_t address, const CStr& path);
    ~ActiveRequest();
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;

   private:
    friend class KDServer;
    KDServer& server_;
    uint64_t id_;
  };
  int CountOtherRequests(uint32_t address, const CStr& path);

 private:
  struct DiskMapping {
    KestrelDiskAPI* disk;
    CStr prefix;
    bool finderFiles;
    CStr storeKey;
  };
  struct LogEntry {
    time_t time;
    CStr text;
  };

  KestrelDiskManager* const manager_;
  const CStr rv_;  // 16 random lowercase hex characters, made at construction
  const int logCapacity_;
  std::atomic<int> queuedStepWaitMs_{kQueuedStepWaitMs};

  std::mutex mappingLock_;
  std::vector<DiskMapping> mappings_;  // guarded by mappingLock_; longest prefix first

  std::mutex logLock_;
  std::deque<LogEntry> log_;  // guarded by logLock_; oldest first

  struct Request {
    uint64_t id;
    uint32_t address;
    CStr path;
    std::vector<KestrelDiskAPI*> disks;  // the disks the request was routed to
  };
  std::mutex requestLock_;  // taken after mappingLock_ when both are held
  std::condition_variable requestEnded_;
  std::vector<Request> requests_;          // guarded by requestLock_
  std::vector<KestrelDiskAPI*> removing_;  // guarded by requestLock_; one entry per removal in progress
  std::atomic<int> removingCount_{0};      // removing_.size(), read without the lock
  uint64_t nextRequestId_ = 0;             // guarded by requestLock_

  std::mutex accessLock_;
  Access access_;  // guarded by accessLock_

  KDVolumeLocks locks_;
  KDVolumeClaims claims_;
  std::atomic<int> claimWaitMs_{kClaimWaitMs};
  KDVolumeProperties properties_;

  std::mutex onlineLock_;
  std::function<bool()> onlineCheck_;  // guarded by onlineLock_; empty: the process's checker
};

// The factory the service host installs (SetVolumeServerFactory): a KDServer for the
// manager listening on 127.0.0.1 at port, knowing each connection's local uid, serving
// whom access admits, keeping dead properties in propertiesFile (null or "": none),
// started.
std::unique_ptr<IKDVolumeServer> StartVolumeServerWithAccess(KestrelDiskManager& manager, uint16_t port,
                                                             int logCapacity, KDServer::Access access,
                                                             const char* propertiesFile = nullptr);
// The same with the default access (administrators: uid 0 and this process's user).
std::unique_ptr<IKDVolumeServer> StartVolumeServer(KestrelDiskManager& manager, uint16_t port, int logCapacity);
