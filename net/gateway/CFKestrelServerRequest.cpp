/*
 * Supplies the Cloud Files side of the gateway requests. Object URLs and authorisation headers
 * come from the disk's CFRequest, and the inherited block builders wrap them in the layouts the
 * gateway reads. The Make methods only build text and send nothing, while CopyObject builds its
 * own body, posts it and judges the reply. A storage request must be set before any of this runs,
 * because both URLs and headers are taken from it.
 */
#include "net/gateway/CFKestrelServerRequest.h"

#include <cstring>

#include "foundation/base/KDException.h"
#include "net/storage/CFRequest.h"

namespace {

constexpr int kCopyAttempts = 5;
constexpr int kCopyTimeout = 400;

// The copy reply as it arrives: the gateway marks a failed copy with an 'X'.
struct CopyReply {
  CStr body;
  GatewayProgress progress = nullptr;
  void* progressUserData = nullptr;

  void Report() const {
    // Counts reply bytes, not object bytes. OnProgress calls this too, so the caller may see the
    // same count repeatedly, and a new attempt starts again from 0.
    if (progress) progress(int(body.Length()), progressUserData);
  }

  static void OnData(const char* data, int length, HTTPDataReceivedContext& context) {
    auto* reply = static_cast<CopyReply*>(context.userData);
    reply->body.Append(data, unsigned(length));
    reply->Report();
    // A one-byte mark cannot be split between two pieces, so searching the new piece alone is
    // enough. The exception leaves through the HTTP call and is caught in CopyObject's retry loop.
    if (std::memchr(data, 'X', size_t(length))) KD_THROW(xRemoteFileCopyFailed, "Remote file copy failed");
  }

  static void OnProgress(void* self, double, double, double, double) { static_cast<CopyReply*>(self)->Report(); }
};

// The cast itself checks nothing but null. The type must already have been checked with
// dynamic_cast, as SetStorageRequest and CopyObject do.
CFRequest& AsCF(BaseStorageRequest* storage) {
  auto* cf = static_cast<CFRequest*>(storage);
  KD_ASSERT(cf != nullptr);
  return *cf;
}

}  // namespace

void CFKestrelServerRequest::SetStorageRequest(BaseStorageRequest* storage) {
  // Null is accepted here, so the storage can be detached; CF() is where a missing one is refused.
  KD_ASSERT(storage == nullptr || dynamic_cast<CFRequest*>(storage) != nullptr);
  KestrelServerRequest::SetStorageRequest(storage);
}

CFRequest& CFKestrelServerRequest::CF() { return AsCF(Storage()); }

CStr CFKestrelServerRequest::ObjectURL(const char* name) { return CF().GetObjectURL(name ? name : "", true); }

CStr CFKestrelServerRequest::Headers(const char* extraHeaders) { return CF().MakeAuthHeaders(extraHeaders); }

CStr CFKestrelServerRequest::MakeReadRequest(const char* name) { return ReadBlock(ObjectURL(name), Headers(nullptr)); }

CStr CFKestrelServerRequest::MakeWriteRequest(const char* name, const UpdateHashData& hash, int64_t size,
                                              const char* extraHeaders) {
  return WriteBlock(hash, size, ObjectURL(name), Headers(extraHeaders));
}

CStr CFKestrelServerRequest::MakeObjectPath(const char* name) { return ObjectURL(name); }

CStr CFKestrelServerRequest::MakeObjectPathWithSize(const char* name, int64_t size) {
  return PathWithSize(ObjectURL(name), size);
}

CStr CFKestrelServerRequest::MakeResumeRequest(const char* resumeName, const char* uploadName,
                                               const ServerResumeData& resume, int64_t size, const char* extraHeaders) {
  // The partial object and the final one both go in as full URLs, under one set of headers.
  return ResumeBlock(resume, size, ObjectURL(resumeName), ObjectURL(uploadName), Headers(extraHeaders));
}

CStr CFKestrelServerRequest::MakeChunkUploadRequest(int64_t chunkID, const char* name) {
  return ChunkUploadXML(chunkID, ObjectURL(name), Headers(nullptr));
}

CStr CFKestrelServerRequest::MakeChunkDownloadRequest(const char* name, const char* instructions) {
  return ChunkDownloadXML(ObjectURL(name), Headers(nullptr), instructions);
}

void CFKestrelServerRequest::CopyObject(const char* sourceName, const char* targetName, const char* extraHeaders,
                                        GatewayProgress progress, void* progressUserData, BaseStorageRequest* source) {
  try {
    KD_ASSERT(source == nullptr || dynamic_cast<CFRequest*>(source) != nullptr);
    // Without a source the copy stays within this disk's storage. With one, the GET is authorised
    // by the source's request and the PUT by this disk's.
    CFRequest& from = AsCF(source ? source : Storage());
    CFRequest& to = CF();
    const CStr sourceURL = from.GetObjectURL(sourceName ? sourceName : "", true);
    const CStr targetURL = to.GetObjectURL(targetName ? targetName : "", true);
    const CStr url = MakeToolURL("/kestreltools/copy", "");
    CopyReply reply;
    reply.progress = progress;
    reply.progressUserData = progressUserData;
    KestrelHTTPResult result;
    for (int attempt = 0; attempt < kCopyAttempts; attempt++) {
      const bool last = attempt == kCopyAttempts - 1;
      // Fresh dates on every attempt.
      const CStr body = CStr::Format("%!\r\n%!\r\n%!\r\n%!\r\n", sourceURL, from.MakeAuthHeaders(nullptr), targetURL,
                                     to.MakeAuthHeaders(extraHeaders));
      // Drops what a failed attempt left behind, so the byte count and any error text belong to
      // the current attempt.
      reply.body.Clear();
      try {
        HTTP().PostToCallback(result, true, Host().c_str(), url.c_str(), nullptr, body, CopyReply::OnData, nullptr,
                              &reply, kCopyTimeout, CopyReply::OnProgress, &reply);
      } catch (KDException& e) {
        // Attempts 0 to 3 may be repeated; on attempt 4 the error goes to the caller.
        if ((e.IsNetworkError() || e.code == xRemoteFileCopyFailed) && !last) continue;
        KD_RETHROW(e);
      }
      if (result.status == 500 && !last) continue;
      break;
    }
    if (result.status != 200 && result.status != 201) {
      // A success status other than 200 or 201, such as 204, still counts as failure. Its text
      // went to the callback, so it is put back for the error to quote.
      if (IsHTTPSuccess(result.status)) result.body = reply.body;
      BaseStorageRequest::ThrowBadResult(result);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
