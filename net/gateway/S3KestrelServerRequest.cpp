/*
 * Turns object names into the signed pieces that the base class packs into request blocks. A block
 * maker pairs ObjectURL, which locates the object, with SignedHeaders, which signs the same
 * encoded name, and hands both to a base builder such as ReadBlock or WriteBlock. Resumable
 * uploads are identified by CompactPath instead, which encodes the name differently. The signer is
 * fetched through S3() on use, so SetStorageRequest must have run before a block is made or an
 * object copied.
 */
#include "net/gateway/S3KestrelServerRequest.h"

#include "foundation/base/KDException.h"
#include "net/http/KestrelHosts.h"
#include "net/storage/S3Request.h"

namespace {

struct CopyProgressForward {
  GatewayProgress progress;
  void* userData;
  // The hook carries no number, so the caller gets -1. progress must not be null here; CopyObject
  // passes no hook in that case.
  static void Call(void* self) {
    auto* forward = static_cast<CopyProgressForward*>(self);
    forward->progress(-1, forward->userData);
  }
};

}  // namespace

void S3KestrelServerRequest::SetStorageRequest(BaseStorageRequest* storage) {
  // S3() casts without testing the type and relies on this check. Null passes here and is caught
  // in S3().
  KD_ASSERT(storage == nullptr || dynamic_cast<S3Request*>(storage) != nullptr);
  KestrelServerRequest::SetStorageRequest(storage);
}

S3Request& S3KestrelServerRequest::S3() {
  auto* s3 = static_cast<S3Request*>(Storage());
  KD_ASSERT(s3 != nullptr);
  return *s3;
}

CStr S3KestrelServerRequest::ObjectURL(const char* name) {
  S3Request& s3 = S3();
  const CStr path = s3.ResourcePrefix() + S3Request::EncodeObjectName(name ? name : "");
  if (s3.PathStyle()) return path;
  // The request travels from the gateway to S3 signed: over TLS wherever S3 speaks it.
  return CStr::Format("%s://%!%!", KestrelHosts::Get().s3UseHTTPS ? "https" : "http", s3.Host(), path);
}

CStr S3KestrelServerRequest::CompactPath(const char* name) {
  return S3().ResourcePrefix() + S3Request::EncodeQueryValue(name ? name : "");
}

CStr S3KestrelServerRequest::SignedHeaders(const char* verb, const char* name, const char* extraHeaders) {
  S3Request& s3 = S3();
  // Must be encoded as in ObjectURL: a signature over a different path would not fit the URL the
  // gateway requests.
  const CStr path = s3.ResourcePrefix() + S3Request::EncodeObjectName(name ? name : "");
  return s3.MakeAuthHeaders(verb, path.c_str(), s3.PathStyle(), extraHeaders, nullptr);
}

CStr S3KestrelServerRequest::MakeReadRequest(const char* name) {
  return ReadBlock(ObjectURL(name), SignedHeaders("GET", name, nullptr));
}

CStr S3KestrelServerRequest::MakeWriteRequest(const char* name, const UpdateHashData& hash, int64_t size,
                                              const char* extraHeaders) {
  return WriteBlock(hash, size, ObjectURL(name), SignedHeaders("PUT", name, extraHeaders));
}

CStr S3KestrelServerRequest::MakeObjectPath(const char* name) { return CompactPath(name); }

CStr S3KestrelServerRequest::MakeObjectPathWithSize(const char* name, int64_t size) {
  return PathWithSize(CompactPath(name), size);
}

CStr S3KestrelServerRequest::MakeResumeRequest(const char* resumeName, const char* uploadName,
                                               const ServerResumeData& resume, int64_t size, const char* extraHeaders) {
  // resumeName identifies the partial upload, while the URL and the signature are for uploadName,
  // the object finally stored.
  return ResumeBlock(resume, size, CompactPath(resumeName), ObjectURL(uploadName),
                     SignedHeaders("PUT", uploadName, extraHeaders));
}

CStr S3KestrelServerRequest::MakeChunkUploadRequest(int64_t chunkID, const char* name) {
  return ChunkUploadXML(chunkID, ObjectURL(name), SignedHeaders("PUT", name, nullptr));
}

CStr S3KestrelServerRequest::MakeChunkDownloadRequest(const char* name, const char* instructions) {
  return ChunkDownloadXML(ObjectURL(name), SignedHeaders("GET", name, nullptr), instructions);
}

void S3KestrelServerRequest::CopyObject(const char* sourceName, const char* targetName, const char* extraHeaders,
                                        GatewayProgress progress, void* progressUserData, BaseStorageRequest* source) {
  try {
    // Lives in this stack frame, so the pointer given to CopyFile is good only until this method
    // returns.
    CopyProgressForward forward{progress, progressUserData};
    S3().CopyFile(sourceName, targetName, extraHeaders, progress ? CopyProgressForward::Call : nullptr, &forward,
                  source);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
