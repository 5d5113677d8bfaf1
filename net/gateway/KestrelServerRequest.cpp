/*
 * Talks to the storage gateway for an online disk: delta updates, resumable uploads and chunk
 * cleanup sessions. Each call's URL carries the login ticket and bucket, and most bodies name the
 * stored object the gateway is to work on, laid out by the block builders that the overridable
 * Make methods fill. Calls come in sequences: StartUpdate fills the hash data UpdateFile needs,
 * StartResume the state ResumeUpload continues from, and GCStart returns the session id for the
 * chunk calls and GCComplete. They share one HTTP client and one storage request, while ticket and
 * host are kept under settingsLock_.
 */
#include "net/gateway/KestrelServerRequest.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"
#include "net/gateway/UpdateFileInfo.h"
#include "net/http/KestrelHosts.h"

namespace {

// The list has no '&', '=' or '%', the characters that would break up a query string.
constexpr const char* kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";
constexpr uint8_t kRetries = 4;
constexpr int kOwnLoopAttempts = 5;
constexpr int kStartUpdateTimeout = 120;
constexpr int kStartResumeTimeout = 30;
constexpr int kClearResumeTimeout = 30;
constexpr int kSessionTimeout = 20;
constexpr int kChunkTimeout = 300;
constexpr int kResumePauseMs = 3750;
constexpr int kDiscardBufferSize = 16384;
constexpr int64_t kBytesPerTimeoutSecond = 250000;
constexpr int kTransferTimeoutBase = 180;

// The stall limit of a transfer of that many bytes.
int TransferTimeout(int64_t bytes) {
  // The limit grows with the size: 100,000,000 bytes give 400 + 180 = 580 seconds. The sum is done
  // in 64 bits and capped, so a huge size cannot overflow the int.
  return int(std::min<int64_t>(bytes / kBytesPerTimeoutSecond + kTransferTimeoutBase, INT_MAX));
}

// Used by the loops of StartUpdate and StartResume, which rebuild their request for every attempt.
// The other calls leave the choice to the HTTP client's RunWithRetry.
bool IsRetriedTransportError(const KDException& e) { return e.code == xSocketTimeout || e.code == xSendDisconnected; }

// The StartUpdate reply as it arrives, capped.
struct UpdateReply {
  CStr body;
  int64_t cap = 0;
  int64_t contentLength = -1;
  // Tells StartUpdate that the transfer was stopped on purpose, which it answers with a full
  // upload instead of an error.
  bool tooLong = false;
  GatewayProgress progress = nullptr;
  void* progressUserData = nullptr;

  void Report() const {
    if (!progress) return;
    // An unknown length of -1 is raised to 1 to avoid a division by zero or a negative percentage;
    // the first byte received then already shows as 100.
    const int64_t percent = int64_t(body.Length()) * 100 / std::max<int64_t>(1, contentLength);
    progress(int(std::min<int64_t>(percent, 100)), progressUserData);
  }

  static void OnData(const char* data, int length, HTTPDataReceivedContext& context) {
    auto* reply = static_cast<UpdateReply*>(context.userData);
    reply->contentLength = context.contentLength;
    // The announced length is tested first, so an oversized reply is refused before its first
    // piece is stored. The running total catches replies that announce no length or a wrong one.
    if (context.contentLength > reply->cap || int64_t(reply->body.Length()) + length > reply->cap) {
      reply->tooLong = true;
      KD_THROW(xFileTooLarge, "Update information longer than %lld bytes", reply->cap);
    }
    reply->body.Append(data, unsigned(length));
    reply->Report();
  }

  static void OnProgress(void* self, double, double, double, double) { static_cast<UpdateReply*>(self)->Report(); }
};

// The state of one resume PUT: the resume block, then the rest of the content.
struct ResumeBody {
  CStr block;
  unsigned blockAt = 0;
  HTTPBodySource source = nullptr;
  void* sourceUserData = nullptr;
  // MD5 depends on order, so ResumeUpload feeds in the discarded bytes before the transfer starts
  // and Read adds the rest as it is sent.
  MD5Hasher md5;  // every content byte, the discarded ones included

  int64_t BlockLeft() const { return int64_t(block.Length()) - blockAt; }

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* body = static_cast<ResumeBody*>(self);
    // One call returns either block bytes or content bytes, never both. That keeps the block out
    // of the MD5, which must cover the content alone.
    if (body->BlockLeft() > 0) {
      const int n = int(std::min<int64_t>(maximum, body->BlockLeft()));
      std::memcpy(buffer, body->block.c_str() + body->blockAt, size_t(n));
      body->blockAt += unsigned(n);
      *count = n;
      return true;
    }
    try {
      if (!body->source(buffer, count, maximum, body->sourceUserData)) return false;
    } catch (KDException& e) {
      KD_RETHROW(e);
    }
    // A negative count would turn into an enormous size_t, so it is hashed as zero bytes.
    body->md5.Update(buffer, size_t(std::max(0, *count)));
    return true;
  }
};

// A reply's ETag checked against the MD5 of the content the gateway stored for us: a
// reply without one leaves the new object unverified, so it fails.
void CheckStoredETag(const KestrelHTTPResult& result, const unsigned char md5[16], CStr& etag) {
  if (!KestrelHTTP::GetETag(result.headers.c_str(), etag) || etag.IsEmpty())
    KD_THROW(xMissingContentVerification, "Missing content verification header");
  // The digest was computed here from the bytes read out of the source, so a mismatch shows that
  // the stored object differs from the local content.
  BaseStorageRequest::CheckETag(result.headers.c_str(), md5, nullptr);
}

// What a message quotes of a reply body.
CStr BodyExcerpt(const KestrelHTTPResult& result) { return TextExcerpt(result.body.c_str(), result.body.Length()); }

void AppendBE32(std::string& out, uint32_t value) {
  // Most significant byte first, whatever the machine's own byte order: 304 is written as 0, 0, 1,
  // 48.
  const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
  out.append(bytes, 4);
}

}  // namespace

KestrelServerRequest::KestrelServerRequest() : pauseSleeper_(SleepOnClock) {
  http_.SetReuseConnection(true);
  http_.SetMarksOffline(true);
}

KestrelServerRequest::~KestrelServerRequest() = default;

void KestrelServerRequest::SetProxy(const char* proxy) { http_.SetProxy(proxy); }

void KestrelServerRequest::SetSocketBufferSizes(int receiveSize, int sendSize) {
  http_.SetSocketBufferSizes(receiveSize, sendSize);
}

void KestrelServerRequest::SetStorageRequest(BaseStorageRequest* storage) { storage_ = storage; }

void KestrelServerRequest::SetRateLimiter(RateLimiterPair* limiters) { http_.SetRateLimiters(limiters); }

void KestrelServerRequest::SetPauseSleeper(std::function<void(int)> sleeper) {
  // An empty function would throw std::bad_function_call at the first pause, so it selects the
  // normal clock sleep instead.
  pauseSleeper_ = sleeper ? std::move(sleeper) : std::function<void(int)>(SleepOnClock);
}

void KestrelServerRequest::SetLoginTicket(const char* ticket) {
  const CStr value = ticket ? ticket : "";
  // The ticket may be replaced while requests run, so it is written and read under the lock.
  // MakeToolURL fetches it anew each time, and a URL already built keeps the old one.
  const std::lock_guard<std::mutex> guard(settingsLock_);
  loginTicket_ = value;
}

CStr KestrelServerRequest::LoginTicket() const {
  const std::lock_guard<std::mutex> guard(settingsLock_);
  return loginTicket_;
}

CStr KestrelServerRequest::Host() const {
  const std::lock_guard<std::mutex> guard(settingsLock_);
  return host_;
}

void KestrelServerRequest::SetPlusServer(const CStr& plusServer) {
  if (plusServer.IsEmpty())
    KD_THROW_INNER(xAssertFailed, static_cast<const KDException*>(nullptr), "plusServer.NotEmpty()");
  // Any name that begins with "eu" is replaced by the configured European gateway host; other
  // names are used as the host unchanged. The host is worked out before the lock is taken, which
  // keeps the lock short.
  const CStr host = std::strncmp(plusServer.c_str(), "eu", 2) == 0 ? KestrelHosts::Get().gatewayHostEU : plusServer;
  const std::lock_guard<std::mutex> guard(settingsLock_);
  host_ = host;
}

CStr KestrelServerRequest::EncodeQueryValue(const char* text) {
  return URLEncode(text ? text : "", false, true, kUnreserved);
}

CStr KestrelServerRequest::MakeToolURL(const char* path, const char* machineKey) const {
  // The path goes in as it stands, so it must be a literal that needs no encoding. Without a
  // storage request the bucket id is 0. Callers append further fields with '&', relying on the
  // query having been opened here.
  return CStr::Format("%s?loginticket=%!&bucketid=%d&machinekey=%!", path, EncodeQueryValue(LoginTicket().c_str()),
                      storage_ ? storage_->BucketID() : 0, EncodeQueryValue(machineKey));
}

void KestrelServerRequest::RunWithRetry(const std::function<void(KestrelHTTPResult&)>& attempt,
                                        KestrelHTTPResult& result) {
  // The caller's result is both what the attempt fills and what the HTTP client sees when deciding
  // on a retry. An attempt must therefore write to the reference it is given.
  http_.RunWithRetry([&] { attempt(result); }, result, kRetries);
}

// Building blocks.

CStr KestrelServerRequest::ReadBlock(const CStr& url, const CStr& headers) {
  return CStr::Format("%!\r\n%!", url, headers);
}

CStr KestrelServerRequest::WriteBlock(const UpdateHashData& hash, int64_t size, const CStr& url, const CStr& headers) {
  // Lines here are split by a bare newline, while ReadBlock uses CR LF. The headers come last
  // because they can run over several lines themselves.
  return CStr::Format("%!\n%lld\n%!\n%!", hash.updatekey, size, url, headers);
}

CStr KestrelServerRequest::PathWithSize(const CStr& path, int64_t size) { return CStr::Format("%!\n%lld", path, size); }

CStr KestrelServerRequest::ResumeBlock(const ServerResumeData& resume, int64_t size, const CStr& resumePath,
                                       const CStr& uploadURL, const CStr& headers) {
  const CStr lines = CStr::Format("%lld\n%lld\n%!\n%!\n%!", resume.resumeoffset, size, resumePath, uploadURL, headers);
  // The block opens with its own length, these four bytes included.
  std::string block;
  block.reserve(lines.Length() + 4);
  // The length is counted in bytes and includes itself: lines of 300 bytes give a prefix of 304.
  AppendBE32(block, uint32_t(lines.Length() + 4));
  block.append(lines.View());
  return CStr(std::string_view(block));
}

CStr KestrelServerRequest::ChunkUploadXML(int64_t chunkID, const CStr& url, const CStr& headers) {
  // URLs and headers can contain '&' or '<', which would break the XML, so both are encoded. The
  // chunk id is a plain number and needs none.
  return CStr::Format("<upload><chunkid>%lld</chunkid><path>%!</path><headers>%!</headers></upload>", chunkID,
                      XMLEncode(url), XMLEncode(headers));
}

CStr KestrelServerRequest::ChunkDownloadXML(const CStr& url, const CStr& headers, const char* instructions) {
  return CStr::Format("<download><path>%!</path><headers>%!</headers><instructions>%!</instructions></download>",
                      XMLEncode(url), XMLEncode(headers), XMLEncode(instructions ? instructions : ""));
}

// Delta update.

bool KestrelServerRequest::StartUpdate(const char* machineKey, const char* name, UpdateHashData& hash,
                                       GatewayProgress progress, void* progressUserData) {
  try {
    KD_ASSERT(storage_ != nullptr);
    const CStr url = MakeToolURL("/kestreltools/startupdate", machineKey);
    const KestrelHostSettings limits = KestrelHosts::Get();
    UpdateReply reply;
    reply.cap = limits.maxUpdateInfoReply;
    reply.progress = progress;
    reply.progressUserData = progressUserData;
    KestrelHTTPResult result;
    for (int attempt = 0; attempt < kOwnLoopAttempts; attempt++) {
      // A broken attempt may have stored part of a reply; appending the next one to it would give
      // corrupt hash data.
      reply.body.Clear();
      reply.contentLength = -1;
      // Built inside the loop because its headers can carry a date, which should be fresh for each
      // attempt.
      const CStr body = MakeReadRequest(name);
      try {
        http_.PostToCallback(result, true, Host().c_str(), url.c_str(), nullptr, body, UpdateReply::OnData, nullptr,
                             &reply, kStartUpdateTimeout, UpdateReply::OnProgress, &reply);
      } catch (KDException& e) {
        // The flag is tested before any retry, since a reply over the cap would only be over it
        // again.
        if (reply.tooLong) {
          KD_LOG(3, "Update information for \"%s\" longer than %lld bytes; uploading in full", name, reply.cap);
          return false;
        }
        // Attempts 0 to 3 may be repeated, which makes five tries in all, the same limit as in the
        // status 500 test below.
        if (IsRetriedTransportError(e) && attempt <= 3) continue;
        KD_RETHROW(e);
      }
      storage_->AddBandwidthUsage(kBandwidthGatewayRead, int64_t(reply.body.Length()) + result.body.Length());
      if (result.status == 500 && attempt <= 3) continue;
      break;
    }
    if (result.status == 403) return false;
    // Fewer than four bytes cannot be usable hash data, so even a 200 is reported as a bad result.
    // Its text is taken from the callback's buffer first, so that the error can show it.
    if (!IsHTTPSuccess(result.status) || reply.body.Length() < 4) {
      if (IsHTTPSuccess(result.status)) result.body = reply.body;
      BaseStorageRequest::ThrowBadResult(result);
    }
    // The block size limit comes from the host settings and bounds what a reply can make the
    // client work with.
    if (!hash.Decode(reply.body.c_str(), reply.body.Length(), limits.maxUpdateBlockSize)) {
      KD_LOG(3, "Malformed update information for \"%s\"; uploading in full", name);
      return false;
    }
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Sends the object as a delta against hash, which must come from a successful StartUpdate and have
// a block size above 0. On return, changed tells whether a new object was stored, and etag is set
// in either case.
void KestrelServerRequest::UpdateFile(const char* machineKey, const char* name, UpdateHashData& hash, int64_t size,
                                      HTTPBodySource source, void* sourceUserData, HTTPProgressHook progress,
                                      void* progressUserData, const char* extraHeaders, CStr& etag, bool compress,
                                      int64_t* sent, bool& changed) {
  try {
    KD_ASSERT(storage_ != nullptr && hash.blocksize > 0);
    const CStr url = MakeToolURL("/kestreltools/updatefile", machineKey);
    UpdateFileInfo info(hash, size, source, sourceUserData, MakeWriteRequest(name, hash, size, extraHeaders));
    bool earlyReturn = false;
    info.Encode(false, earlyReturn);

    KestrelHTTPResult result;
    RunWithRetry(
        [&](KestrelHTTPResult& r) {
          // The length is passed as -1 because the size of the delta is not known until the body
          // has been produced. The stall limit is based on the full content size instead.
          http_.PutFromSource(r, true, Host().c_str(), url.c_str(), nullptr, -1, UpdateFileInfo::ReadBody, &info, 0,
                              TransferTimeout(size), compress, progress, progressUserData);
          storage_->AddBandwidthUsage(kBandwidthGatewayWrite, r.bytesSent);
        },
        result);
    // Set before the status is judged, so the caller learns the bytes sent even when the upload is
    // then refused.
    if (sent) *sent = result.bytesSent;
    unsigned char md5[16];
    if (result.status == 200 || result.status == 201) {
      info.FinishDigest(md5);
      CheckStoredETag(result, md5, etag);
      changed = true;
    } else if (result.status == 304) {
      info.FinishDigest(md5);
      // With 304 the stored object stays as it is and there is no new ETag to check, so the caller
      // gets the MD5 of the local content as hex.
      etag = HexEncode(md5, sizeof md5);
      changed = false;
    } else {
      BaseStorageRequest::ThrowBadResult(result);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Resumable upload.

void KestrelServerRequest::StartResume(const char* machineKey, const char* resumeName, int64_t size,
                                       ServerResumeData& resume) {
  try {
    KD_ASSERT(storage_ != nullptr);
    KestrelHTTPResult result;
    for (int attempt = 0; attempt < kOwnLoopAttempts; attempt++) {
      const bool last = attempt == kOwnLoopAttempts - 1;
      const CStr url = MakeToolURL("/kestreltools/startresume", machineKey);
      const CStr body = MakeObjectPathWithSize(resumeName, size);
      try {
        http_.Post(result, true, Host().c_str(), url.c_str(), nullptr, body, kStartResumeTimeout);
      } catch (KDException& e) {
        if (IsRetriedTransportError(e) && !last) continue;
        if (result.status != 403) KD_RETHROW(e);
        // A 403 is treated as a passing state here, unlike in StartUpdate. With five attempts
        // there are at most four pauses of 3.75 seconds, 15 seconds together.
        if (!last) pauseSleeper_(kResumePauseMs);
        continue;
      }
      if (result.status == 500 && !last) continue;
      if (result.status == 403) {
        if (!last) pauseSleeper_(kResumePauseMs);
        continue;
      }
      if (IsHTTPSuccess(result.status)) break;
      BaseStorageRequest::ThrowBadResult(result);
    }

    // Set before the reply is examined, so an empty body or one without a resumeoffset element
    // means starting from the first byte. The other fields keep the caller's values unless the
    // reply names them.
    resume.resumeoffset = 0;
    if (result.body.IsEmpty()) return;
    KXMLDocument doc;
    doc.SetRefuseDoctype(true);
    if (doc.Parse(result.body.c_str(), false) != 1)
      KD_THROW(xXMLParseFailed, "Failed to parse resume server data (%s): %!", doc.GetErrorString(),
               BodyExcerpt(result));
    const KXMLElement* info = doc.Find("resumeinfo");
    if (!info)
      KD_THROW(xMissingResumeOffset, "Invalid resume server data (%s): %!", "no resumeinfo", BodyExcerpt(result));
    // Elements may come in any order, unknown ones are skipped and the last of a repeated one
    // counts. An offset that is not a number reads as 0.
    for (const KXMLElement* c = info->children.First(); c; c = KXMLElement::Children::Next(c)) {
      if (c->name == "crypttype") {
        resume.crypttype = CStr(c->text.text);
      } else if (c->name == "cryptsalt") {
        resume.cryptsalt = CStr(c->text.text);
      } else if (c->name == "currenthash") {
        resume.currenthash = CStr(c->text.text);
      } else if (c->name == "resumeoffset") {
        resume.resumeoffset = std::strtoll(c->text.text, nullptr, 10);
      }
    }
    // An offset outside the content would have the upload discard or send the wrong bytes.
    if (resume.resumeoffset < 0 || resume.resumeoffset > size)
      KD_THROW(xMissingResumeOffset, "Invalid resume server data (%s): %!", "offset outside the content",
               BodyExcerpt(result));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Continues an upload at the offset StartResume reported. The source must begin at byte 0 of the
// content, not at the offset, because the part the gateway holds is read again for the checksum of
// the whole object.
void KestrelServerRequest::ResumeUpload(const char* machineKey, const char* resumeName, const char* uploadName,
                                        const ServerResumeData& resume, int64_t size, HTTPBodySource source,
                                        void* sourceUserData, HTTPProgressHook progress, void* progressUserData,
                                        const char* extraHeaders, CStr& etag, bool compress, int64_t* sent) {
  try {
    KD_ASSERT(storage_ != nullptr && source != nullptr && resume.resumeoffset >= 0 && resume.resumeoffset <= size);
    const int64_t offset = resume.resumeoffset;
    const CStr url = MakeToolURL("/kestreltools/resumeupload2", machineKey);
    ResumeBody body;
    body.block = MakeResumeRequest(resumeName, uploadName, resume, size, extraHeaders);
    body.source = source;
    body.sourceUserData = sourceUserData;

    try {
      // The bytes the gateway holds are read and checked, not sent.
      const bool check = !resume.currenthash.IsEmpty();
      MD5Hasher held;
      char buffer[kDiscardBufferSize];
      for (int64_t left = offset; left > 0;) {
        // An offset of 40000 is read as 16384, 16384 and 7232 bytes. A source may return less than
        // asked, but returning nothing or too much ends the upload.
        const int wanted = int(std::min<int64_t>(left, kDiscardBufferSize));
        int got = 0;
        if (!source(buffer, &got, wanted, sourceUserData) || got <= 0 || got > wanted)
          KD_THROW(xInsufficientData, "Insufficient resume discard data");
        body.md5.Update(buffer, size_t(got));
        if (check) held.Update(buffer, size_t(got));
        left -= got;
      }
      if (check) {
        unsigned char digest[16];
        held.Final(digest);
        if (HexEncode(digest, sizeof digest) != resume.currenthash)
          KD_THROW(xResumeDataMismatch, "Local file different from server resume data");
      }
    } catch (KDException& e) {
      // Only a proven mismatch clears the gateway's part; a short or failing source leaves it for
      // a later resume. The mismatch is still thrown afterwards, unless clearing itself fails and
      // throws its own error.
      if (e.code == xResumeDataMismatch) {
        // The gateway forgets its part, so the next attempt starts from 0.
        KestrelHTTPResult cleared;
        const CStr clearURL = MakeToolURL("/kestreltools/clearresumeupload", machineKey);
        const CStr path = MakeObjectPath(resumeName);
        RunWithRetry(
            [&](KestrelHTTPResult& r) {
              http_.Post(r, true, Host().c_str(), clearURL.c_str(), nullptr, path, kClearResumeTimeout);
            },
            cleared);
        if (!IsHTTPSuccess(cleared.status)) BaseStorageRequest::ThrowBadResult(cleared);
      }
      KD_RETHROW(e);
    }

    KestrelHTTPResult result;
    RunWithRetry(
        [&](KestrelHTTPResult& r) {
          // The announced length is the remaining content plus the resume block: a size of 1000,
          // an offset of 600 and a block of 304 bytes give 704.
          http_.PutFromSource(r, true, Host().c_str(), url.c_str(), nullptr, size - offset + body.BlockLeft(),
                              ResumeBody::Read, &body, 0, TransferTimeout(offset), compress, progress,
                              progressUserData);
          storage_->AddBandwidthUsage(kBandwidthGatewayWrite, r.bytesSent);
        },
        result);
    if (!IsHTTPSuccess(result.status)) BaseStorageRequest::ThrowBadResult(result);
    // Counts content bytes only, without the resume block and before any compression, whereas
    // UpdateFile reports the bytes the HTTP client sent.
    if (sent) *sent = size - offset;
    unsigned char md5[16];
    // Covers the held bytes and the sent ones, so it can be compared with the ETag of the complete
    // object.
    body.md5.Final(md5);
    CheckStoredETag(result, md5, etag);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Cleanup sessions.

CStr KestrelServerRequest::GCStart(const char* machineKey, const char* vaultGUID) {
  try {
    KD_ASSERT(storage_ != nullptr);
    CStr url = MakeToolURL("/kestreltools/gcstart", machineKey);
    url.AppendFormat("&backupguid=%!", EncodeQueryValue(vaultGUID));
    KestrelHTTPResult result;
    RunWithRetry(
        [&](KestrelHTTPResult& r) { http_.Get(r, true, Host().c_str(), url.c_str(), nullptr, kSessionTimeout); },
        result);
    // The reply is read whatever its status.
    KXMLDocument doc;
    doc.SetRefuseDoctype(true);
    if (doc.Parse(result.body.c_str(), false) != 1)
      KD_THROW(xXMLParseFailed, "Failed to parse GCStart XML: %!", BodyExcerpt(result));
    const KXMLElement* session = doc.Find("gcstart\\sessionid");
    if (!session) KD_THROW(xBadXML, "GCStart XML missing sessionid: %!", BodyExcerpt(result));
    return CStr(session->text.text);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Shared by both chunk calls. A status of 300 or more comes back as false, so the caller can
// decide about that chunk, while errors thrown by the HTTP client pass through.
bool KestrelServerRequest::PostToSession(const char* path, const char* machineKey, const char* sessionID,
                                         const CStr& body) {
  CStr url = MakeToolURL(path, machineKey);
  url.AppendFormat("&sessionid=%!", EncodeQueryValue(sessionID));
  KestrelHTTPResult result;
  // Every call carries the login ticket, so every call goes over TLS.
  RunWithRetry(
      [&](KestrelHTTPResult& r) { http_.Post(r, true, Host().c_str(), url.c_str(), nullptr, body, kChunkTimeout); },
      result);
  return result.status < 300;
}

bool KestrelServerRequest::GCDownloadAndRepackChunk(const char* machineKey, const char* sessionID,
                                                    const char* instructions, const char* chunkName) {
  try {
    KD_LOG(5, "Backup: Sending chunk repack request to server for \"%s\"", chunkName);
    return PostToSession("/kestreltools/gcdownload", machineKey, sessionID,
                         MakeChunkDownloadRequest(chunkName, instructions));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool KestrelServerRequest::GCUploadChunk(const char* machineKey, const char* sessionID, int64_t chunkID,
                                         const char* chunkName) {
  try {
    KD_LOG(5, "Backup: Sending chunk upload request to server for \"%s\"", chunkName);
    return PostToSession("/kestreltools/gcupload", machineKey, sessionID, MakeChunkUploadRequest(chunkID, chunkName));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Tells the gateway that the session is finished, so it belongs after the last chunk call. The
// status is not passed on; the caller hears only of errors that are thrown.
void KestrelServerRequest::GCComplete(const char* machineKey, const char* sessionID) {
  try {
    CStr url = MakeToolURL("/kestreltools/gccomplete", machineKey);
    url.AppendFormat("&sessionid=%!", EncodeQueryValue(sessionID));
    KestrelHTTPResult result;
    RunWithRetry(
        [&](KestrelHTTPResult& r) { http_.Get(r, true, Host().c_str(), url.c_str(), nullptr, kSessionTimeout); },
        result);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
