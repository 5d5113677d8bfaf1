// BaseStorageRequest: the provider-neutral storage interface (S3, Cloud Files) and what
// every provider shares: its HTTP client, the retry wrapper with clock-skew correction,
// ETag verification, response-header helpers and bandwidth accounting.
//
// A request object is configured by its owner before requests start; each provider says
// whether several threads may then run operations on it at once (the clock offset they
// share is atomic). The static helpers are reentrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "net/http/KestrelHTTP.h"
#include "net/storage/BandwidthReporter.h"

struct KFoundFile;
class KXMLDocument;
struct RateLimiterPair;

// The kind of an entry a listing reports.
enum FoundObjectType : int {
  fotObject = 0,  // an object
  fotFolder = 1,  // a common prefix (only with a delimiter)
};

// The error fields of a storage provider's error reply ("Error\Code", "Error\Message",
// "Error\ServerTime"); empty where the body has none.
struct StorageErrorReply {
  CStr code;
  CStr message;
  CStr serverTime;
};

// Deletes a list that owns its records, with the records.
template <class List>
struct OwningListDeleter {
  void operator()(List* list) const {
    list->RemoveAll(true);
    delete list;
  }
};

using FoundFileList = KestrelList<KFoundFile, KNullMutex, 0>;
using FoundFileListPtr = std::unique_ptr<FoundFileList, OwningListDeleter<FoundFileList>>;
// Appends a record with a name (cut to the longest a record holds), size and time.
void AddFoundFile(FoundFileList& list, const char* name, size_t length, int64_t size, int64_t time);

// One listing entry: kind, name relative to the key prefix, size, modification time
// (seconds since 1970 UTC), ETag, user pointer. Answers false to stop the listing.
using ObjectListCallback = bool (*)(FoundObjectType type, const char* name, int64_t size, int64_t time,
                                    const char* etag, void* userData);

class MD5Hasher;

class BaseStorageRequest : public BandwidthReporter {
 public:
  BaseStorageRequest();
  ~BaseStorageRequest() override;
  BaseStorageRequest(const BaseStorageRequest&) = delete;
  BaseStorageRequest& operator=(const BaseStorageRequest&) = delete;

  // Forwards to the installed reporter; nothing while the reporter is this request.
  void ReportBandwidth(int bucketID, int category, int64_t bytes) override;

  // Provider operations. A reply a provider does not accept raises "xHTTPBadResult".
  // Streams the object from offset to the data callback; answers its Last-Modified time.
  // bodyMD5 (or null): the bytes handed to the callback are hashed into it as they arrive,
  // going on from what it holds, and a provider that checks the object against its ETag
  // uses that digest, so no byte is hashed twice.
  virtual int64_t ReadFile(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* userData,
                           int64_t offset, MD5Hasher* bodyMD5 = nullptr) = 0;
  // Stores size bytes from the source; the reply's ETag is checked against what was sent.
  // extraHeaders: complete header lines ("Content-Type:", metadata ...), each ending with
  // CR LF, or null. Answers the Last-Modified time when wantTime is set, else 0.
  // sourceMD5 (16 bytes, or null): the MD5 of the source's bytes, known beforehand; the
  // ETag is checked against it and the bytes are not hashed as they are sent.
  virtual int64_t WriteFile(const char* name, int64_t size, HTTPBodySource source, void* userData, bool wantTime,
                            const char* extraHeaders, CStr* etag, const unsigned char* sourceMD5 = nullptr) = 0;
  // WriteFile of no bytes.
  virtual int64_t WriteEmptyFile(const char* name, bool wantTime);
  virtual void DeleteFile(const char* name) = 0;
  // The header block of a HEAD of the object.
  virtual CStr GetFileHeaders(const char* name);
  // -1 (size 0) for a missing object.
  virtual int64_t GetLastModifiedTime(const char* name, int64_t* size, CStr* etag);
  // Empty for a missing object; "xMissingContentVerification" for a reply without ETag.
  virtual CStr GetObjectEtag(const char* name, int64_t* lastModified);
  virtual bool CheckObjectExists(const char* name);
  // A new list the caller owns: the objects GetObjectListCB reports.
  virtual KestrelList<KFoundFile, KNullMutex, 0>* GetObjectList(const char* prefix, CStr* marker, int maxKeys,
                                                                const char* delimiter);
  // Entries in name (byte) order. marker: in, the name after which to start; out, the
  // last entry reported when the listing stopped before its last page (by the callback
  // or maxKeys), else "". maxKeys 0: no limit; a listing stops only between pages once
  // it reported maxKeys entries. delimiter: names holding it after the
  // prefix are reported once as a folder (type 1) up to and including it.
  virtual void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker,
                               int maxKeys, const char* delimiter) = 0;
  virtual KestrelList<KFoundFile, KNullMutex, 0>* GetBucketList() = 0;
  // Whether GetBucketList holds the bucket of name (name up to its first '/' after the
  // first character).
  virtual bool BucketExists(const char* name);
  virtual bool IsBucketUS(const char* bucket) = 0;
  virtual void SetBucket(const char* bucket, bool pathStyle) = 0;
  virtual void CreateAndSetBucket(const char* bucket, const char* location) = 0;
  virtual void DeleteEmptyBucket() = 0;
  // Deletes every object of the bucket (each delete tried 11 times, pausing 1 s, 2 s ...
  // between attempts), then the bucket; nothing when it does not exist. The request
  // stays on that bucket.
  virtual void DeleteBucket(const char* bucket);

  // Settings.
  virtual void SetProxy(const char* proxy);
  virtual void SetRateLimiter(RateLimiterPair* limiters);
  virtual void SetUseSSL(bool useSSL);
  virtual void SetSocketBufferSizes(int receiveSize, int sendSize);
  virtual void SetBandwidthReporter(BandwidthReporter* reporter);
  virtual void AddBandwidthUsage(int category, int64_t bytes);
  virtual void SetBucketID(int bucketID);

  bool UseSSL() const { return useSSL_; }
  int BucketID() const { return bucketID_; }
  // Seconds added to the local time when a request is dated; corrected from the
  // server's replies.
  int ClockOffset() const { return clockOffset_.load(std::memory_order_relaxed); }
  void SetClockOffset(int seconds) { clockOffset_.store(seconds, std::memory_order_relaxed); }
  KestrelHTTP& HTTP() { return http_; }
  // The sleeper of DeleteBucket's pauses between delete attempts (milliseconds); by
  // default a wait on KClock.
  void SetPauseSleeper(std::function<void(int milliseconds)> sleeper);

  // Runs one provider exchange (request, into result) under KestrelHTTP::RunWithRetry.
  // Every reply that shows a skewed clock corrects the offset, also when the attempt
  // cannot be repeated (a body that cannot be sent again); besides the loop's own rules,
  // an attempt is repeated after such a correction or when extraRetry answers true.
  void DoRequestWithRetry(const std::function<void()>& request, KestrelHTTPResult& result, uint8_t retries,
                          const std::function<bool(uint8_t attempt)>& extraRetry = {});

  // One exchange that may follow the provider's temporary redirect (307, 308) to another
  // of its hosts: send(host) makes and sends the request to host (signed anew for it).
  // A redirect is followed, at most twice, when its Location keeps the scheme and the
  // path, names a host MayRedirectTo accepts, and no byte of a body that cannot be sent
  // again was taken; any other redirect stays the reply (ThrowBadResult names it).
  void SendFollowingRedirects(KestrelHTTPResult& result, const char* host, const char* path, bool https,
                              const std::function<void(const char* host)>& send);

  // Reads a provider's error reply once, without building an exception. A body that is
  // not such a document gives empty fields.
  static StorageErrorReply ReadErrorReply(const char* body, size_t length);
  // "xHTTPBadResult" built from the reply; a redirect that was not followed is named.
  [[noreturn]] static void ThrowBadResult(const KestrelHTTPResult& result);

  // Verifies content against the reply's ETag: "xContentVerificationFailed" when it
  // differs from md5; a missing (or multipart-style: more than 32 characters) ETag is only
  // logged. etag, when given, receives the ETag's 32 characters; it is left alone for an
  // ETag that is only logged.
  static void CheckETag(const char* headers, const unsigned char md5[16], CStr* etag);

  // Header helpers on a raw header block; names include their colon and match at the
  // start of a line, ignoring case.
  // The value (blanks skipped, CR dropped) when it and its CR fit in size - 1 bytes.
  static bool ExtractHeaderValue(const char* headers, const char* name, char* buffer, unsigned size);
  // The value as an RFC 1123 date; 0 when absent or unparseable.
  static int64_t GetHeaderTime(const char* headers, const char* name);
  static int64_t GetLastModifiedHeader(const char* headers);
  static int64_t GetDateHeader(const char* headers);
  // The "Content-Length:" value; 0 when absent.
  static int64_t GetContentLengthHeader(const char* headers);
  // "Content-Range: bytes first-last/total"; false when absent. All three are -1 when
  // the value cannot be read; total is -1 for "*".
  static bool ParseContentRange(const char* headers, int64_t& first, int64_t& last, int64_t& total);

  // The bucket of a name: up to its first '/' after the first character.
  static CStr BucketOfName(const char* name);
  // Parses length bytes of a listing reply into doc; false when it is not XML (a zero
  // byte or a document type declaration included). Names may hold any bytes, which XML
  // 1.0 cannot all carry: the character data inside the root element is read in the
  // system text form (docs/xml-text.md), so CR (which the parser would read as LF) and
  // the other control bytes but TAB and LF, and the noncharacters U+FDD0..U+FDEF, come
  // back exactly as sent. Markup is left alone.
  static bool ParseListing(KXMLDocument& doc, const char* body, size_t length);

 protected:
  // The local time in seconds since 1970 (a seam for tests).
  virtual int64_t CurrentTime() const;
  // When the reply of the attempt just made, dated with usedOffset, shows a skewed
  // clock, corrects the offset and answers true.
  bool CorrectClockSkew(const KestrelHTTPResult& result, int usedOffset);
  // Whether credentials may follow a redirect of a request to host from to host to
  // ("name" or "name:port"); none by default.
  virtual bool MayRedirectTo(const char* from, const char* to, bool https) const;
  // The path of an object as requests carry it (and messages name it).
  virtual CStr ObjectPath(const char* name) const = 0;
  // A HEAD of the path into result, with the provider's retries; the status is left to
  // the caller.
  virtual void Head(const CStr& path, KestrelHTTPResult& result) = 0;

  KestrelHTTP http_;

 private:
  BandwidthReporter* reporter_;
  std::function<void(int)> pauseSleeper_;
  std::atomic<int> clockOffset_{0};
  bool useSSL_ = false;
  int bucketID_ = 0;
};
