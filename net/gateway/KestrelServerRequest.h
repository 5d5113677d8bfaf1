// KestrelServerRequest: the client of the storage gateway, the maker's server that
// carries out storage operations on the user's bucket for the client: block-level delta
// updates, resumable uploads, server-side cleanup of backup vaults and server-side
// copies. The gateway never sees storage credentials: every storage operation it is to
// perform travels as a pre-signed request block made by the disk's own storage request,
// which only the provider's flavour (S3KestrelServerRequest, CFKestrelServerRequest)
// knows how to build. What goes on the wire: docs/storage-gateway.md.
//
// Every call carries the account's login ticket and goes over HTTPS. The owner sets the
// storage request, the login ticket and the gateway host (and optionally the proxy,
// socket buffers and rate limiters) on one thread before calls start; after that any
// number of threads may make calls at once, each blocking until its exchange ends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/base/CStr.h"
#include "net/gateway/UpdateHashData.h"
#include "net/http/KestrelHTTP.h"
#include "net/storage/BaseStorageRequest.h"

struct RateLimiterPair;

// What the gateway holds of an interrupted upload (filled by StartResume).
struct ServerResumeData {
  CStr crypttype;            // encryption type of the partial object
  CStr cryptsalt;            // its encryption salt
  CStr currenthash;          // lowercase hex MD5 of the bytes held; may be empty
  int64_t resumeoffset = 0;  // bytes held; the upload goes on from here
};

// Progress of a gateway call: a percentage (StartUpdate) or a running count of reply
// bytes (CopyObject), with the caller's pointer. May throw a KDException to abort.
using GatewayProgress = void (*)(int value, void* userData);

class KestrelServerRequest {
 public:
  KestrelServerRequest();
  virtual ~KestrelServerRequest();
  KestrelServerRequest(const KestrelServerRequest&) = delete;
  KestrelServerRequest& operator=(const KestrelServerRequest&) = delete;

  // Settings.
  virtual void SetProxy(const char* proxy);
  virtual void SetSocketBufferSizes(int receiveSize, int sendSize);
  // The disk's storage request (not owned): it signs the request blocks, gives the
  // bucket id and receives the traffic reports.
  virtual void SetStorageRequest(BaseStorageRequest* storage);
  virtual void SetRateLimiter(RateLimiterPair* limiters);
  // The ticket and the host may also change while calls run (a renewed login): each
  // exchange uses the values current when it starts.
  void SetLoginTicket(const char* ticket);
  CStr LoginTicket() const;
  // The gateway host ("host" or "host:port") of the disk's gateway setting; a value that
  // begins with "eu" selects the European gateway of the host settings instead. Empty:
  // "xAssertFailed".
  void SetPlusServer(const CStr& plusServer);
  CStr Host() const;
  BaseStorageRequest* Storage() const { return storage_; }
  KestrelHTTP& HTTP() { return http_; }
  // The sleeper of StartResume's pauses (milliseconds); by default a wait on KClock.
  void SetPauseSleeper(std::function<void(int milliseconds)> sleeper);

  // The flavour's server-side copy of sourceName (in source, or in this request's
  // storage when null) to targetName; extraHeaders give the copy's metadata lines.
  virtual void CopyObject(const char* sourceName, const char* targetName, const char* extraHeaders,
                          GatewayProgress progress, void* progressUserData, BaseStorageRequest* source) = 0;

  // The flavour's request blocks (docs/storage-gateway.md); header lines end in CR LF.
  // The pre-signed GET of an object.
  virtual CStr MakeReadRequest(const char* name) = 0;
  // The write block of a delta update: update key, size, object URL, signed PUT headers.
  virtual CStr MakeWriteRequest(const char* name, const UpdateHashData& hash, int64_t size,
                                const char* extraHeaders) = 0;
  // The object's storage path as the gateway names resumable uploads.
  virtual CStr MakeObjectPath(const char* name) = 0;
  virtual CStr MakeObjectPathWithSize(const char* name, int64_t size) = 0;
  // The resume block: its length (4 bytes, big-endian), offset, size, resume path,
  // upload URL, signed PUT headers.
  virtual CStr MakeResumeRequest(const char* resumeName, const char* uploadName, const ServerResumeData& resume,
                                 int64_t size, const char* extraHeaders) = 0;
  virtual CStr MakeChunkUploadRequest(int64_t chunkID, const char* name) = 0;
  virtual CStr MakeChunkDownloadRequest(const char* name, const char* instructions) = 0;

  // path followed by the query that identifies the caller: the login ticket, the bucket
  // id of the storage request and the machine key (the settings' configGUID), each value
  // percent-encoded by EncodeQueryValue.
  CStr MakeToolURL(const char* path, const char* machineKey) const;
  // A value of the tool query (ticket, machine key, vault GUID, session id): letters,
  // digits and "-_.!~*'()" stay, a blank is "%20", any other byte "%xx" (lower-case hex).
  static CStr EncodeQueryValue(const char* text);

  // Delta update. StartUpdate fetches the block signatures of the stored object name:
  // true when hash now holds them; false when the gateway has none (403) or its reply
  // is malformed or too long. progress gets the percentage of the reply received.
  bool StartUpdate(const char* machineKey, const char* name, UpdateHashData& hash, GatewayProgress progress,
                   void* progressUserData);
  // Stores size bytes from source as name, sent as a delta against hash (which
  // StartUpdate filled). extraHeaders go into the write block; compress deflates the
  // body; progress is the HTTP client's hook. On return etag holds the new object's
  // ETag, sent (when given) the bytes sent, changed whether the gateway wrote a new
  // object (false: the content was unchanged, etag is its MD5).
  void UpdateFile(const char* machineKey, const char* name, UpdateHashData& hash, int64_t size, HTTPBodySource source,
                  void* sourceUserData, HTTPProgressHook progress, void* progressUserData, const char* extraHeaders,
                  CStr& etag, bool compress, int64_t* sent, bool& changed);

  // Resumable upload. StartResume asks what the gateway holds of an upload of
  // resumeName with size bytes (offset 0 when nothing). ResumeUpload sends the rest:
  // it reads and checks the first resumeoffset bytes of the source against the
  // gateway's hash, then sends the others; the gateway stores uploadName.
  void StartResume(const char* machineKey, const char* resumeName, int64_t size, ServerResumeData& resume);
  void ResumeUpload(const char* machineKey, const char* resumeName, const char* uploadName,
                    const ServerResumeData& resume, int64_t size, HTTPBodySource source, void* sourceUserData,
                    HTTPProgressHook progress, void* progressUserData, const char* extraHeaders, CStr& etag,
                    bool compress, int64_t* sent);

  // Server-side cleanup of a backup vault: a session opened by GCStart, in which the
  // gateway repacks old chunks by the caller's instructions and stores new chunks.
  CStr GCStart(const char* machineKey, const char* vaultGUID);
  bool GCDownloadAndRepackChunk(const char* machineKey, const char* sessionID, const char* instructions,
                                const char* chunkName);
  bool GCUploadChunk(const char* machineKey, const char* sessionID, int64_t chunkID, const char* chunkName);
  void GCComplete(const char* machineKey, const char* sessionID);

 protected:
  // Building blocks of the flavours' request blocks.
  static CStr ReadBlock(const CStr& url, const CStr& headers);
  static CStr WriteBlock(const UpdateHashData& hash, int64_t size, const CStr& url, const CStr& headers);
  static CStr PathWithSize(const CStr& path, int64_t size);
  static CStr ResumeBlock(const ServerResumeData& resume, int64_t size, const CStr& resumePath, const CStr& uploadURL,
                          const CStr& headers);
  static CStr ChunkUploadXML(int64_t chunkID, const CStr& url, const CStr& headers);
  static CStr ChunkDownloadXML(const CStr& url, const CStr& headers, const char* instructions);

  // One attempt of a call through the HTTP client's retry loop (4 retries).
  void RunWithRetry(const std::function<void(KestrelHTTPResult&)>& attempt, KestrelHTTPResult& result);
  // A session call: POST of body to the tool path, "&sessionid=" and the id appended;
  // true when the status is below 300.
  bool PostToSession(const char* path, const char* machineKey, const char* sessionID, const CStr& body);

  KestrelHTTP http_;

 private:
  mutable std::mutex settingsLock_;
  CStr host_;         // guarded by settingsLock_
  CStr loginTicket_;  // guarded by settingsLock_
  BaseStorageRequest* storage_ = nullptr;
  std::function<void(int)> pauseSleeper_;
};
