// CFKestrelServerRequest: the storage-gateway requests of an online disk on Cloud Files.
// Its request blocks carry the disk's CFRequest token; Cloud Files has no copy of its
// own that this client uses, so the gateway copies (GET from the source, PUT to the
// target, both pre-authorised here). Threads as KestrelServerRequest.
#pragma once

#include "net/gateway/KestrelServerRequest.h"

class CFRequest;

class CFKestrelServerRequest : public KestrelServerRequest {
 public:
  // The storage request must be a CFRequest.
  void SetStorageRequest(BaseStorageRequest* storage) override;

  // The gateway's copy: up to five attempts; a reply piece holding 'X' fails an attempt
  // ("xRemoteFileCopyFailed"), as do network errors and status 500; the final status
  // must be 200 or 201. progress gets the running count of reply bytes. source, when
  // given, must be a CFRequest.
  void CopyObject(const char* sourceName, const char* targetName, const char* extraHeaders, GatewayProgress progress,
                  void* progressUserData, BaseStorageRequest* source) override;

  CStr MakeReadRequest(const char* name) override;
  CStr MakeWriteRequest(const char* name, const UpdateHashData& hash, int64_t size, const char* extraHeaders) override;
  // The object URL: Cloud Files paths name uploads as they are.
  CStr MakeObjectPath(const char* name) override;
  CStr MakeObjectPathWithSize(const char* name, int64_t size) override;
  CStr MakeResumeRequest(const char* resumeName, const char* uploadName, const ServerResumeData& resume, int64_t size,
                         const char* extraHeaders) override;
  CStr MakeChunkUploadRequest(int64_t chunkID, const char* name) override;
  CStr MakeChunkDownloadRequest(const char* name, const char* instructions) override;

  // "https://", the storage host and the object's path.
  CStr ObjectURL(const char* name);
  // Date, token, extraHeaders and, unless they hold one, an octet-stream content type.
  CStr Headers(const char* extraHeaders);

 private:
  CFRequest& CF();
};
