// S3Request: the Amazon S3 storage request over the REST API with signature version 2.
// One object addresses one bucket, optionally a key prefix inside it, and reads, writes,
// inspects, copies, lists and deletes the objects there; it also lists, creates and
// deletes buckets. What goes on the wire is described in docs/s3-requests.md.
//
// The owner configures it on one thread (client settings, SetCredentials, an optional
// SetRequestSigner, then SetBucket or CreateAndSetBucket) before requests start; after
// that any number of threads may run operations on it at once. CreateAndSetBucket and
// DeleteBucket reconfigure it and need it to themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/base/CStr.h"
#include "net/storage/BaseStorageRequest.h"
#include "net/storage/S3RequestSigner.h"

struct KXMLElement;

// One entry of a listing page as read from the reply: the whole key (or common prefix).
struct S3ListingEntry {
  FoundObjectType type = fotObject;
  CStr key;
  int64_t size = 0;
  int64_t time = 0;
  CStr etag;
};

struct S3ListingPage {
  std::vector<S3ListingEntry> entries;  // objects and folders together, in key (byte) order
  bool truncated = false;
};

// Progress of a server-side copy; called with its context only. May throw a KDException
// to abort the copy.
using S3CopyProgress = void (*)(void* context);

class S3Request : public BaseStorageRequest, public S3RequestSigner {
 public:
  // Longest access or secret key kept, in characters.
  static constexpr unsigned kMaxKeyLength = 100;
  // Longest key S3 stores, in bytes.
  static constexpr unsigned kMaxKeyBytes = 1024;
  // Longest configured name (bucket, then an optional key prefix), in bytes.
  static constexpr unsigned kMaxNameLength = 255;
  // Bytes asked for by each ranged GET of ReadFile.
  static constexpr int64_t kReadRangeSize = 104857600;

  S3Request();
  ~S3Request() override;

  // Each key is cut to kMaxKeyLength characters.
  void SetCredentials(const char* accessKey, const char* secretKey);
  // Installs another signer (not owned; it must outlive the request); null brings back
  // the request's own.
  void SetRequestSigner(S3RequestSigner* signer);
  // The size of ReadFile's ranges (kReadRangeSize unless a test changes it).
  void SetReadRangeSize(int64_t bytes);

  // Object operations (names are UTF-8, relative to the key prefix, without a leading
  // '/'); the HEAD operations are the base's. A status the operation does not accept
  // raises "xHTTPBadResult".
  int64_t ReadFile(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* userData, int64_t offset,
                   MD5Hasher* bodyMD5 = nullptr) override;
  // extraHeaders may hold "x-amz-meta-" lines. The time is read back with a HEAD.
  int64_t WriteFile(const char* name, int64_t size, HTTPBodySource source, void* userData, bool wantTime,
                    const char* extraHeaders, CStr* etag, const unsigned char* sourceMD5 = nullptr) override;
  void DeleteFile(const char* name) override;
  // Has the server copy sourceName of source (an S3Request; null for this one) to
  // targetName here; the copy takes its metadata from extraHeaders, not from the source.
  virtual void CopyFile(const char* sourceName, const char* targetName, const char* extraHeaders,
                        S3CopyProgress progress, void* progressContext, BaseStorageRequest* source);

  // Listings and buckets (GetObjectList, BucketExists and DeleteBucket are the base's).
  void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker, int maxKeys,
                       const char* delimiter) override;
  // The folders directly under the key prefix (the top-level folders of a bucket).
  KestrelList<KFoundFile, KNullMutex, 0>* GetFolderList();
  KestrelList<KFoundFile, KNullMutex, 0>* GetBucketList() override;
  bool IsBucketUS(const char* name) override;
  // Selects the bucket and key prefix of name; "xInvalidSettingsData" for a name longer
  // than kMaxNameLength, "xInvalidBucketName" for a bucket that cannot be a host name in
  // virtual-host style. Nothing changes when it fails.
  void SetBucket(const char* name, bool pathStyle) override;
  // location: null for the standard US region (path style), else the region
  // (virtual-host style). A bucket the account already owns counts as created.
  void CreateAndSetBucket(const char* name, const char* location) override;
  void DeleteEmptyBucket() override;

  // The header block of one request: Date, Authorization and the extra header lines.
  // resource is the request path without listing parameters (sub-resources such as
  // "?acl" included); signerPath goes to the signer (the whole path of a listing).
  CStr MakeAuthHeaders(const char* verb, const char* resource, bool pathStyle, const char* extraHeaders,
                       const char* signerPath);

  // Signs with the secret key: HMAC-SHA1, standard Base64 (28 characters).
  void SignRequest(int bucketID, const char* accessKey, const char* stringToSign, const char* requestPath,
                   char signature[kS3SignatureBufferSize]) override;

  // The signature-version-2 string to sign from the verb, the Date text, the extra header
  // lines (their "x-amz-" lines and "Content-Type:" line) and the canonical resource.
  static CStr StringToSign(const char* verb, const char* date, const char* extraHeaders, const char* canonicalResource);
  // An object name or key prefix for a request path ('/' kept, a blank as %20).
  static CStr EncodeObjectName(const char* name);
  // A listing parameter ('/' as %2f, a blank as '+').
  static CStr EncodeQueryValue(const char* text);
  // Reads one listing page (length bytes of reply body) whose keys must all begin with
  // prefix; folders are dated now. The elements are read in the namespace of the root
  // element (ReplyNamespace).
  // "xXMLParseFailed" when it is not XML; "xBadXML" for another document and for an entry
  // that cannot be what was asked for: an empty key, one longer than kMaxKeyBytes or
  // outside prefix, a size that is not a number of bytes.
  static S3ListingPage ParseListingPage(const char* body, size_t length, const char* prefix, int64_t now);
  // The namespace of a reply parsed with namespace processing: what the root element's
  // name carries before localName (empty for a reply in no namespace). Any namespace is
  // taken (S3 writes its API's, other stores another or none) unless the setting
  // s3XmlNamespace names one; then only that one or none. False for a null root, one of
  // another local name or in another namespace than the one named.
  static bool ReplyNamespace(const KXMLElement* root, const char* localName, CStr& ns);

  // The configuration.
  const CStr& Host() const { return host_; }
  const CStr& Bucket() const { return bucket_; }
  const CStr& KeyPrefix() const { return keyPrefix_; }
  const CStr& ResourcePrefix() const { return resourcePrefix_; }
  bool PathStyle() const { return pathStyle_; }
  const char* AccessKey() const { return accessKey_; }

 protected:
  // The resource prefix followed by the encoded name.
  CStr ObjectPath(const char* name) const override;
  void Head(const CStr& path, KestrelHTTPResult& result) override;

 private:
  struct ReadState;

  // Attempts of every operation: the first and four retries.
  static constexpr uint8_t kRetries = 4;

  // Runs send (one request to host, with a header block signed for it) through
  // DoRequestWithRetry, following S3's temporary redirects to other hosts of the
  // endpoint's domain. path is the request path as sent, resource as signed.
  void Run(KestrelHTTPResult& result, const char* verb, const CStr& host, const CStr& path, const char* resource,
           bool pathStyle, const char* extraHeaders, const char* signerPath,
           const std::function<void(const char* host, const char* headers)>& send,
           const std::function<bool(uint8_t attempt)>& extraRetry = {});
  // One of the bucket's own hosts of the service, on the endpoint's port and scheme: from
  // an endpoint (the bucket in the path), the configured, the global or a regional
  // endpoint ("s3-eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com"); from the
  // bucket's virtual host, the bucket's name at such an endpoint
  // ("bucket.s3.eu-west-1.amazonaws.com"). Any other bucket's host is refused.
  bool MayRedirectTo(const char* from, const char* to, bool https) const override;
  // The scheme of the S3 endpoint.
  static bool UseHTTPS();

  char accessKey_[kMaxKeyLength + 1] = {};
  char secretKey_[kMaxKeyLength + 1] = {};
  S3RequestSigner* signer_;
  CStr resourcePrefix_{"/"};  // "/" bucket "/" key prefix (path style) or "/" key prefix, encoded
  CStr host_;                 // where object requests go
  CStr bucket_;
  CStr keyPrefix_;  // with a trailing '/' unless empty
  bool pathStyle_ = true;
  int64_t readRangeSize_ = kReadRangeSize;
};
