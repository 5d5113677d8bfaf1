// S3KestrelServerRequest: the storage-gateway requests of an online disk on S3. Its
// request blocks are signed by the disk's S3Request (with its own secret key or its
// remote signer); its server-side copy is S3's own. Threads as KestrelServerRequest.
#pragma once

#include "net/gateway/KestrelServerRequest.h"

class S3Request;

class S3KestrelServerRequest : public KestrelServerRequest {
 public:
  // The storage request must be an S3Request.
  void SetStorageRequest(BaseStorageRequest* storage) override;

  // S3Request::CopyFile; progress is called with -1.
  void CopyObject(const char* sourceName, const char* targetName, const char* extraHeaders, GatewayProgress progress,
                  void* progressUserData, BaseStorageRequest* source) override;

  CStr MakeReadRequest(const char* name) override;
  CStr MakeWriteRequest(const char* name, const UpdateHashData& hash, int64_t size, const char* extraHeaders) override;
  CStr MakeObjectPath(const char* name) override;
  CStr MakeObjectPathWithSize(const char* name, int64_t size) override;
  CStr MakeResumeRequest(const char* resumeName, const char* uploadName, const ServerResumeData& resume, int64_t size,
                         const char* extraHeaders) override;
  CStr MakeChunkUploadRequest(int64_t chunkID, const char* name) override;
  CStr MakeChunkDownloadRequest(const char* name, const char* instructions) override;

  // The object's URL as the gateway is to request it: in path style the path alone
  // ("/bucket/name"), in virtual-host style with the S3 endpoint's scheme and the
  // bucket's host.
  CStr ObjectURL(const char* name);
  // The resource prefix and the name with '/' as %2f and a blank as '+'.
  CStr CompactPath(const char* name);
  // Date and Authorization for verb on the object, then extraHeaders.
  CStr SignedHeaders(const char* verb, const char* name, const char* extraHeaders);

 private:
  S3Request& S3();
};
