// KestrelDiskBulk: the object layer between the generic operations of KestrelDiskBase and
// the formats. It binds a disk to its storage request (in practice a
// LockingStorageRequest) and its storage-gateway request, both owned by the final class,
// and does what every format shares: the resumable download of a file's object, copies of
// files and directory trees (server side when possible, else streamed through the pool of
// reader threads "BulkCopy"), the server-side copy of one object with its metadata,
// small objects with fresh versions, and re-applying changed settings.
//
// Threads: as KestrelDiskBase. A streamed copy runs its writer on the calling thread and
// its reader on a BulkCopy thread (at most kMaxCopyThreads at once); SetStorageRequests and
// SetRetrySleeper belong to the constructor of the final class, before any use.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "disk/base/KestrelDiskBase.h"
#include "foundation/threads/KThreadPool.h"

class BaseStorageRequest;
class KestrelServerRequest;

class KestrelDiskBulk : public KestrelDiskBase {
 public:
  // Loads the key manager from the settings (and, in format 2.0, the key file); the
  // service also calls it to restart the key manager.
  virtual void LoadKeys() = 0;

  static constexpr int kMaxCopyThreads = 10;
  static constexpr int kPoolShutdownMs = 30000;
  static constexpr int kDownloadPauseMs = 3000;
  // The hand-over buffer of a streamed copy: memory stays the same whatever the file size.
  static constexpr int kCopyBufferSize = 65536;
  // Attempts of a streamed copy: the first and up to this many more.
  static constexpr int kCopyNetworkRetries = 4;
  static constexpr int kCopyServerRetries = 3;
  // Socket buffers with the largeWindows setting.
  static constexpr int kLargeSocketBuffer = 524288;

  KestrelDiskBulk();
  ~KestrelDiskBulk() override;

  void SetRateLimiter(RateLimiterPair* limiters) override;
  // The base's shutdown, then the BulkCopy pool's (kPoolShutdownMs at most).
  void Shutdown() override;
  void ApplySettings(BucketConfig* config) override;
  void SetLoginTicket() override;
  void SetPlusServer() override;

  // The requests of the disk (not owned).
  virtual void SetStorageRequests(BaseStorageRequest* storage, KestrelServerRequest* gateway);
  // Configure's settings of the two requests that do not depend on the provider: proxy,
  // encryption, socket buffers (kLargeSocketBuffer with largeWindows), the bandwidth
  // reporter (when given), the gateway's login ticket and host.
  static void ConfigureClients(const BucketConfig& config, BaseStorageRequest& storage, KestrelServerRequest& gateway,
                               BandwidthReporter* reporter);
  BaseStorageRequest* StorageRequest() const { return storageRequest_; }
  KestrelServerRequest* GatewayRequest() const { return gatewayRequest_; }
  // The disk's cache folder, ending in '/' (set by Configure).
  const CStr& CachePath() const { return cachePath_; }  // written by Configure only
  // False once the storage answered that it cannot copy server side (StorageCannotCopy
  // in KestrelDiskBulk.cpp); a transient failure of a copy leaves it on.
  bool FastCopyEnabled() const { return fastCopy_.load(std::memory_order_relaxed); }
  // The pause between download attempts (milliseconds); by default a wait on KClock.
  void SetRetrySleeper(std::function<void(int milliseconds)> sleeper);

  // Streams the object to the handlers, resuming a dropped connection or a time-out
  // from the byte where it stopped (the header handler sees only the first reply).
  // Attempts that brought no new byte count against the disk's retryCount; every other
  // failure ends the download at once.
  // bodyMD5 (or null) takes every byte handed to data, once (BaseStorageRequest::ReadFile).
  void DownloadObject(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* context,
                      MD5Hasher* bodyMD5 = nullptr);

  // Has the gateway copy sourceName (in source, or in the disk's storage when null) to
  // destinationName with the source's metadata (MakeCopyHeaders). size receives the
  // copied length; fileName (or null) names the download file of the copy.
  void ServerSideCopy(const char* sourcePath, const char* sourceName, const char* destinationName, const char* fileName,
                      ActiveOperation& operation, int64_t* size, BaseStorageRequest* source);
  // The header lines of a copy from the source object's response headers: every
  // metadata header (prefix + name, any case), a "crypt-salt" holding the URL-encoded
  // source path for an encrypted object that has none (its path was its salt), the
  // file name as Content-Disposition and the source's Content-Type. contentLength (may
  // be null) receives the source's length.
  static CStr MakeCopyHeaders(const char* sourceHeaders, const char* prefix, const char* sourcePath,
                              const char* fileName, int64_t* contentLength);
  // The header line that names an object's download file, the name URL-encoded (so no
  // byte of it can end the header).
  static CStr ContentDispositionHeader(const char* fileName);

  // Writes 16 random bytes as the object; answers its new ETag.
  CStr TouchObject(const char* name, const char* extraHeaders = nullptr);
  // Adds the entry to its parent's cached listing; a directory's listing starts empty
  // with the version given.
  void AddCachedEntry(const DirectoryEntry& entry, const CStr& version);
  // The entry of a file just written in its parent's cached listing. The write stands
  // when that fails: the failure is reported (KD_REPORT's level and type, the text) and
  // the listing dropped, to be read again at its next use.
  void ListWrittenFile(const DirectoryEntry& entry, int level, int type, const char* failureText);
  // The local file cache follows a server-side copy or move from one path to another
  // (marker: the copy's, or null), unless noCache.
  void CacheCopiedFile(const char* from, const char* to, bool noCache, bool move, const CStr* marker);

 protected:
  void ReadFileObject(const char* path, HTTPDataCallback data, HTTPHeaderCallback header, void* context) override;
  void CopyDirectoryObjects(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                            ActiveOperation& operation, int64_t logID) override;
  // Server side through FastCopyFileObject; an answer that the storage cannot copy
  // turns that off for the disk and the file is streamed. Other failures pass on.
  void CopyFileObject(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                      int64_t logID) override;

  // ---- the format's
  virtual CStr GetFileObjectName(const char* path) = 0;
  // The server-side copy of one file (ServerSideCopy) with its entry and cached copy.
  virtual void FastCopyFileObject(const DirectoryEntry& entry, const char* destination, ActiveOperation& operation,
                                  bool noCache, bool move, int64_t logID) = 0;

  // The frame of a format's CreateDirectory: the path's checks (an existing directory
  // is done) and the access check; store writes the object of the new entry and answers
  // its name and the directory's version; the entry joins its parent's cached listing
  // (the object is removed again when that fails); the change notice and the activity
  // line follow.
  void CreateDirectoryEntry(const char* path, int64_t logID,
                            const std::function<CStr(DirectoryEntry& entry, CStr& version)>& store);
  // The frame of a format's SetAttributes: nothing for the root or for equal attributes,
  // "xFileNotFound" for a missing path; store writes the new attributes of entry (which
  // holds the old ones) and answers a directory's new version, or ""; the entry in its
  // parent's cached listing, the change notice and the activity line follow.
  void ChangeAttributes(const char* path, const CStr& attributes, int64_t logID,
                        const std::function<CStr(DirectoryEntry& entry, const CStr& attributes)>& store);

  // Reads the source through ReadFile on a BulkCopy thread and writes it through WriteFile
  // here, one kCopyBufferSize buffer at a time; retries network failures and server errors.
  void StreamCopyFile(const DirectoryEntry& entry, const char* destination, ActiveOperation& operation, bool noCache,
                      int64_t logID);
  // Configure's first step: "xAlreadyConfigured" for a disk that has its configuration.
  void CheckNotConfigured() const;

  // Configure's steps after the provider's requests are set up: the gateway's storage,
  // the bucket id, the private cache folder (its name checked), the cache database, the
  // caches, then the keys (a failure there: "xBucketNotFound" with the key error inside
  // and the disk unconfigured again).
  void FinishConfigure(BucketConfig* config);
  // Called at the end of FinishConfigure, the disk configured; it must not throw.
  virtual void OnConfigured() {}
  void SetFastCopy(bool on) { fastCopy_.store(on, std::memory_order_relaxed); }
  void SetCachePath(const CStr& path) { cachePath_ = path; }
  // Stops the caches and the BulkCopy pool; the final class calls it in its destructor.
  void StopThreads();

 private:
  struct CopyFileInfo;

  static intptr_t CopyWorker(void* disk);
  static void ReaderSink(const char* data, int length, HTTPDataReceivedContext& context);
  static bool WriterSource(char* buffer, int* count, int maximum, void* info);
  void RunCopy(CopyFileInfo& info, const DirectoryEntry& entry, const char* destination);
  CopyFileInfo* TakeQueuedCopy();

  KThreadPool bulkCopyPool_{"BulkCopy"};
  std::mutex queueLock_;
  std::deque<CopyFileInfo*> copyQueue_;  // guarded by queueLock_
  BaseStorageRequest* storageRequest_ = nullptr;
  KestrelServerRequest* gatewayRequest_ = nullptr;
  CStr cachePath_;
  std::atomic<bool> fastCopy_{true};
  std::function<void(int)> retrySleeper_;
};
