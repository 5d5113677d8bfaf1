// CFRequest: the Cloud Files storage request. Containers and objects under one storage
// URL, every request authorised by a token sent as "X-Storage-Token" and sent over
// https, listings read in the provider's XML form. One request works on one container at
// a time. What goes on the wire is described in docs/cloudfiles-requests.md.
//
// The request does not authenticate by itself: the token is whatever SetStorageEndpoint
// last stored (GetMossoAccountInfo obtains one); a refused or expired token fails the
// request with "xHTTPBadResult" (401) and renewing it is the caller's business.
//
// The owner configures it on one thread (client settings, SetStorageEndpoint, SetBucket or
// CreateAndSetBucket) before requests start; after that any number of threads may run
// operations on it at once. SetStorageEndpoint may also be called while operations run (a
// renewed token): each operation works on one copy of the endpoint taken when it starts,
// and each attempt sends the token current when the attempt starts. CreateAndSetBucket
// and DeleteBucket reconfigure it and need it to themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/base/CStr.h"
#include "net/storage/BaseStorageRequest.h"

class CFRequest : public BaseStorageRequest {
 public:
  // Objects per listing page: at least this many, at most kMaxPageSize.
  static constexpr int kMinPageSize = 500;
  static constexpr int kMaxPageSize = 10000;

  CFRequest() = default;
  ~CFRequest() override = default;

  // storageURL: host[:port] and path of the account's storage ("http://" or "https://"
  // in front is dropped: requests always go over https). With useServiceNet the host
  // gets the prefix "snet-" (the provider's internal network). Replaces all three.
  void SetStorageEndpoint(const char* storageURL, const char* token, bool useServiceNet);
  // The header block of one attempt: the date (with the clock offset), the token, the
  // extra lines (complete lines ending with CR LF, or null) and, unless they hold one, an
  // octet-stream content type.
  CStr MakeAuthHeaders(const char* extraHeaders);
  // storage path "/" container "/" object name; the name percent-encoded with '/' kept
  // and a blank as %20. withHost puts "https://" and the host in front.
  CStr GetObjectURL(const char* name, bool withHost) const;
  // Runs request (one exchange into result) as BaseStorageRequest::DoRequestWithRetry
  // does, repeating besides every attempt answered 404 (the provider lists new objects
  // late) and every attempt extraRetry answers true for.
  void DoRequestWithRetry(const std::function<void()>& request, KestrelHTTPResult& result, uint8_t retries,
                          const std::function<bool(uint8_t attempt)>& extraRetry = {});
  // The provider's token exchange at the Cloud Files authentication host (KestrelHosts):
  // storageURL receives the storage URL without its scheme, token the storage token.
  // "xHTTPBadResult" for a refusal (then both stay as they were), "xParseHeaderFailed"
  // for a reply that lacks either.
  void GetMossoAccountInfo(const char* userName, const char* apiKey, CStr& storageURL, CStr& token);

  // Object operations (names are UTF-8, without a leading '/'); the HEAD operations are
  // the base's. A status the operation does not accept raises "xHTTPBadResult".
  // A read from offset asks for the bytes from there on; from 0 it is checked against the
  // ETag. Answers the Last-Modified time.
  int64_t ReadFile(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* userData, int64_t offset,
                   MD5Hasher* bodyMD5 = nullptr) override;
  // The time is the PUT reply's Last-Modified.
  int64_t WriteFile(const char* name, int64_t size, HTTPBodySource source, void* userData, bool wantTime,
                    const char* extraHeaders, CStr* etag, const unsigned char* sourceMD5 = nullptr) override;
  // A missing object counts as deleted.
  void DeleteFile(const char* name) override;

  // Listings and containers (GetObjectList, BucketExists and DeleteBucket are the base's).
  // Names are whole object names (a container has no key prefix); folders (with a
  // delimiter) are dated now. An entry that lacks its name, size, time or hash is left
  // out.
  void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker, int maxKeys,
                       const char* delimiter) override;
  // The account's containers with their byte counts.
  KestrelList<KFoundFile, KNullMutex, 0>* GetBucketList() override;
  // Always true, without a request.
  bool IsBucketUS(const char* name) override;
  // Selects the container; the flag is not used.
  void SetBucket(const char* name, bool pathStyle) override;
  // Selects and creates the container (an existing one is fine); the location is not
  // used.
  void CreateAndSetBucket(const char* name, const char* location) override;
  // A missing container counts as deleted; one that holds objects is refused (409).
  void DeleteEmptyBucket() override;
  // Every request uses https: this does nothing.
  void SetUseSSL(bool useSSL) override;

  // The configuration (copies: the endpoint may change meanwhile).
  CStr Host() const { return CurrentEndpoint().host; }
  CStr StoragePath() const { return CurrentEndpoint().storagePath; }
  CStr Token() const { return CurrentEndpoint().token; }
  const CStr& Container() const { return container_; }

 protected:
  CStr ObjectPath(const char* name) const override { return GetObjectURL(name, false); }
  void Head(const CStr& path, KestrelHTTPResult& result) override;

 private:
  struct ReadState;
  // Where requests go and the token they carry.
  struct Endpoint {
    CStr host;         // host[:port], "snet-" in front on the service network
    CStr storagePath;  // always begins with '/'
    CStr token;
  };

  // Attempts of every operation: the first and four retries.
  static constexpr uint8_t kRetries = 4;

  // Runs send (one attempt, with a header block made for it) through DoRequestWithRetry.
  void Run(KestrelHTTPResult& result, const char* extraHeaders, const std::function<void(const char* headers)>& send);
  // A GET of a listing (objects or containers) into result; "xHTTPBadResult" for a status
  // outside 2xx.
  void GetListing(const CStr& path, KestrelHTTPResult& result);
  Endpoint CurrentEndpoint() const;
  // The storage path "/" encoded container.
  CStr ContainerPath(const Endpoint& endpoint) const;
  CStr ObjectURL(const Endpoint& endpoint, const char* name, bool withHost) const;

  mutable std::mutex endpointLock_;
  Endpoint endpoint_;  // guarded by endpointLock_
  CStr container_;
};
