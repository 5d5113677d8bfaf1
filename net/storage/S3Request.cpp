#include "net/storage/S3Request.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelHMAC.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/KXMLDocument.h"
#include "net/http/KestrelHosts.h"

namespace {

constexpr const char* kAmzPrefix = "x-amz-";
constexpr const char* kContentTypeLine = "Content-Type:";
constexpr const char* kCopyResultName = "CopyObjectResult";

constexpr int kReadStall = 20;
constexpr int kWriteStall = 180;
constexpr int kCopyStall = 40000;

// A bucket named in the host: letters, digits, '-' and '.', so the name cannot change
// which host the request goes to.
bool IsHostSafe(const CStr& bucket) {
  if (bucket.IsEmpty()) return false;
  for (unsigned i = 0; i < bucket.Length(); i++) {
    const char c = bucket[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A region as S3 names it: a two-letter area, one or more words and a number
// ("eu-west-1", "us-gov-west-1"). The domain's other services ("website-...",
// "accesspoint-...") and names of more than one label are none.
bool IsRegionName(std::string_view text) {
  size_t i = 0;
  const auto letters = [&] {
    const size_t start = i;
    while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') i++;
    return i - start;
  };
  if (letters() != 2) return false;
  for (int words = 0; i < text.size() && text[i] == '-'; words++) {
    i++;
    if (words > 0 && i < text.size() && text[i] >= '0' && text[i] <= '9') {
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
      return i == text.size();
    }
    if (letters() == 0) return false;
  }
  return false;
}

// Whether host is an endpoint of the S3 service whose configured endpoint is endpoint
// (both in lower case, without port): that one, the service's global one or a regional
// one in its domain. For "s3.amazonaws.com", "s3.eu-west-1.amazonaws.com" or
// "s3-eu-west-1.amazonaws.com" they are "s3.amazonaws.com",
// "s3-<region>.amazonaws.com" and "s3.<region>.amazonaws.com". An endpoint given by
// address has no others.
bool IsServiceEndpoint(std::string_view host, std::string_view endpoint) {
  if (host == endpoint) return true;
  const size_t dot = endpoint.find('.');
  if (dot == std::string_view::npos || endpoint.find_first_not_of("0123456789.") == std::string_view::npos)
    return false;
  // The service's first label and its domain, without the region of a regional endpoint.
  std::string_view first = endpoint.substr(0, dot);
  std::string_view domain = endpoint.substr(dot);
  const size_t dash = first.find('-');
  const size_t next = domain.find('.', 1);
  if (dash != std::string_view::npos && IsRegionName(first.substr(dash + 1))) {
    first = first.substr(0, dash);
  } else if (next != std::string_view::npos && IsRegionName(domain.substr(1, next - 1))) {
    domain = domain.substr(next);
  }
  if (host.size() < first.size() + domain.size() || !host.starts_with(first) || !host.ends_with(domain)) return false;
  if (host.size() == first.size() + domain.size()) return true;  // the global endpoint
  const char separator = host[first.size()];
  if (host.size() < first.size() + 1 + domain.size() || (separator != '-' && separator != '.')) return false;
  return IsRegionName(host.substr(first.size() + 1, host.size() - first.size() - 1 - domain.size()));
}

// Hands the caller's progress callback its context.
struct CopyProgress {
  S3CopyProgress callback;
  void* context;
};

void ForwardCopyProgress(void* p, double, double, double, double) {
  auto* progress = static_cast<CopyProgress*>(p);
  progress->callback(progress->context);
}

}  // namespace

// The state of one ReadFile call, handed to the HTTP client's callbacks.
struct S3Request::ReadState {
  // What identifies the object in a 2xx reply; every later range must match the first.
  struct Identity {
    int64_t total = -1;  // the object's size, -1 when the reply does not tell
    CStr etag;
    CStr lastModified;
  };

  int64_t received = 0;    // body bytes of every range so far
  int64_t objectSize = 0;  // from the first 2xx reply
  int64_t first = 0;       // first byte asked for by the current range
  bool identified = false;
  Identity identity;  // of the first 2xx reply
  HTTPDataCallback data = nullptr;
  HTTPHeaderCallback header = nullptr;
  void* userData = nullptr;

  static void OnData(const char* bytes, int length, HTTPDataReceivedContext& context) {
    auto* state = static_cast<ReadState*>(context.userData);
    state->received += length;
    HTTPDataReceivedContext forwarded;
    forwarded.contentLength = context.contentLength;
    forwarded.totalLength = context.totalLength;
    forwarded.userData = state->userData;
    state->data(bytes, length, forwarded);
  }

  static void OnHeader(int status, int64_t totalLength, CStr headers, void* p) {
    auto* state = static_cast<ReadState*>(p);
    if (IsHTTPSuccess(status)) state->Check(headers.c_str(), totalLength);
    state->header(status, totalLength, headers, state->userData);
  }

  // A 2xx reply must bring the range asked for, of the object the first reply brought.
  void Check(const char* headers, int64_t contentLength) {
    Identity reply;
    int64_t start = 0, last = 0;
    if (ParseContentRange(headers, start, last, reply.total)) {
      // A range that does not start where asked would put bytes at the wrong place.
      if (start != first) KD_THROW(xInvalidHTTPRange, "Range reply starts at %lld instead of %lld", start, first);
      if (last < start || reply.total < 0 || last >= reply.total)
        KD_THROW(xInvalidHTTPRange, "Range reply does not tell the object's size: %s", TextExcerpt(headers));
    } else {
      if (first > 0) KD_THROW(xInvalidHTTPRange, "Range reply starts at %lld instead of %lld", -1LL, first);
      reply.total = contentLength;  // the whole object
    }
    KestrelHTTP::GetHeaderValue("ETag:", headers, reply.etag);
    KestrelHTTP::GetHeaderValue("Last-Modified:", headers, reply.lastModified);
    for (CStr* value : {&reply.etag, &reply.lastModified}) {
      value->TrimLeft(" \t");
      value->TrimRight(" \t");
    }
    if (!identified) {
      identity = reply;
      identified = true;
      objectSize = reply.total;
      return;
    }
    // Bytes of two versions of an object must not be joined into one.
    const bool byETag = !identity.etag.IsEmpty();
    if (!byETag && identity.lastModified.IsEmpty())
      KD_THROW(xResumeDataMismatch, "The ranges of the object cannot be matched: no ETag or Last-Modified");
    if (reply.total != identity.total ||
        (byETag ? reply.etag != identity.etag : reply.lastModified != identity.lastModified))
      KD_THROW(xResumeDataMismatch, "The object changed while it was read: %lld bytes, %s, then %lld bytes, %s",
               identity.total, byETag ? identity.etag : identity.lastModified, reply.total,
               byETag ? reply.etag : reply.lastModified);
  }
};

S3Request::S3Request() : signer_(this) {}

S3Request::~S3Request() { OPENSSL_cleanse(secretKey_, sizeof secretKey_); }

void S3Request::SetCredentials(const char* accessKey, const char* secretKey) {
  std::memset(accessKey_, 0, sizeof accessKey_);
  OPENSSL_cleanse(secretKey_, sizeof secretKey_);
  if (accessKey) std::strncpy(accessKey_, accessKey, kMaxKeyLength);
  if (secretKey) std::strncpy(secretKey_, secretKey, kMaxKeyLength);
}

void S3Request::SetRequestSigner(S3RequestSigner* signer) { signer_ = signer ? signer : this; }

void S3Request::SetReadRangeSize(int64_t bytes) { readRangeSize_ = bytes > 0 ? bytes : kReadRangeSize; }

CStr S3Request::EncodeObjectName(const char* name) { return URLEncodePath(name); }

CStr S3Request::EncodeQueryValue(const char* text) { return URLEncodeQuery(text); }

void S3Request::SetBucket(const char* name, bool pathStyle) {
  const char* text = name ? name : "";
  if (std::strlen(text) > kMaxNameLength) KD_THROW(xInvalidSettingsData, "The online disk name is too long");
  while (*text == '/') text++;
  const char* slash = std::strchr(text, '/');
  const CStr bucket = slash ? CStr(std::string_view(text, size_t(slash - text))) : CStr(text);
  CStr keyPrefix = slash ? CStr(slash + 1) : CStr();
  if (!keyPrefix.IsEmpty()) keyPrefix += '/';
  if (!pathStyle && !IsHostSafe(bucket))
    KD_THROW(xInvalidBucketName, "The bucket name cannot be used as a host name: %!", bucket);

  const CStr endpoint = KestrelHosts::S3HostAndPort();
  CStr resourcePrefix("/");
  if (pathStyle) {
    resourcePrefix += EncodeObjectName(bucket.c_str());
    resourcePrefix += '/';
  }
  resourcePrefix += EncodeObjectName(keyPrefix.c_str());

  pathStyle_ = pathStyle;
  bucket_ = bucket;
  keyPrefix_ = keyPrefix;
  resourcePrefix_ = resourcePrefix;
  host_ = pathStyle ? endpoint : CStr::Format("%!.%!", bucket, endpoint);
}

CStr S3Request::ObjectPath(const char* name) const {
  if (!name || !*name) return resourcePrefix_;
  return resourcePrefix_ + EncodeObjectName(name);
}

CStr S3Request::StringToSign(const char* verb, const char* date, const char* extraHeaders,
                             const char* canonicalResource) {
  CStr amzHeaders;
  const char* contentType = "";
  unsigned contentTypeLength = 0;
  // Lines are taken in the order given, up to the first without ':' or CR LF.
  for (const char* line = extraHeaders; line && *line;) {
    const char* end = std::strstr(line, "\r\n");
    const char* colon = std::strchr(line, ':');
    if (!end || !colon || colon > end) break;
    const char* value = colon + 1;
    while (*value == ' ') value++;
    const unsigned valueLength = value < end ? unsigned(end - value) : 0;
    const unsigned nameLength = unsigned(colon - line);
    if (nameLength >= 6 && strncasecmp(line, kAmzPrefix, 6) == 0) {
      CStr lowered(std::string_view(line, nameLength));
      lowered.MakeLower();
      amzHeaders += lowered;
      amzHeaders += ':';
      amzHeaders.Append(value, valueLength);
      amzHeaders += '\n';
    } else if (std::strncmp(line, kContentTypeLine, std::strlen(kContentTypeLine)) == 0) {
      contentType = value;
      contentTypeLength = valueLength;
    }
    line = end + 2;
  }
  CStr out = CStr::Format("%s\n\n", verb ? verb : "");
  out.Append(contentType, contentTypeLength);
  out.AppendFormat("\n%s\n%!%s", date ? date : "", amzHeaders, canonicalResource ? canonicalResource : "");
  return out;
}

CStr S3Request::MakeAuthHeaders(const char* verb, const char* resource, bool pathStyle, const char* extraHeaders,
                                const char* signerPath) {
  const CStr date = FormatHTTPDate(CurrentTime() + ClockOffset());
  const char* path = resource ? resource : "";
  const CStr canonical = pathStyle ? CStr(path) : CStr::Format("/%!%s", bucket_, path);
  const CStr stringToSign = StringToSign(verb, date.c_str(), extraHeaders, canonical.c_str());
  char signature[kS3SignatureBufferSize] = {};
  try {
    signer_->SignRequest(BucketID(), accessKey_, stringToSign.c_str(), signerPath, signature);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  signature[kS3SignatureBufferSize - 1] = 0;
  return CStr::Format("Date: %!\r\nAuthorization: AWS %s:%s\r\n%s", date, accessKey_, signature,
                      extraHeaders ? extraHeaders : "");
}

void S3Request::SignRequest(int, const char*, const char* stringToSign, const char*,
                            char signature[kS3SignatureBufferSize]) {
  unsigned char digest[kSHA1DigestLength];
  HMACSHA1(stringToSign, secretKey_, digest);
  static_assert(Base64EncodedLength(kSHA1DigestLength) < kS3SignatureBufferSize);
  Base64EncodeBuffer(digest, sizeof digest, signature);
}

void S3Request::Run(KestrelHTTPResult& result, const char* verb, const CStr& host, const CStr& path,
                    const char* resource, bool pathStyle, const char* extraHeaders, const char* signerPath,
                    const std::function<void(const char* host, const char* headers)>& send,
                    const std::function<bool(uint8_t)>& extraRetry) {
  const bool https = UseHTTPS();
  DoRequestWithRetry(
      [&] {
        SendFollowingRedirects(result, host.c_str(), path.c_str(), https, [&](const char* to) {
          const CStr headers = MakeAuthHeaders(verb, resource, pathStyle, extraHeaders, signerPath);
          send(to, headers.c_str());
        });
      },
      result, kRetries, extraRetry);
}

bool S3Request::MayRedirectTo(const char* from, const char* to, bool https) const {
  const KestrelHostSettings endpoint = KestrelHosts::Get();
  if (https != endpoint.s3UseHTTPS) return false;
  CStr name(to ? to : "");
  int port = endpoint.s3UseHTTPS ? 443 : 80;
  const unsigned colon = name.Find(':');
  if (colon != CStr::npos) {
    const CStr digits = name.Mid(colon + 1);
    if (digits.IsEmpty() || digits.Length() > 5 || std::strspn(digits.c_str(), "0123456789") != digits.Length())
      return false;
    port = std::atoi(digits.c_str());
    name.Truncate(colon);
  }
  if (port != endpoint.s3Port || !IsHostSafe(name)) return false;
  name.MakeLower();
  CStr source(from ? from : "");
  const unsigned sourceColon = source.Find(':');
  if (sourceColon != CStr::npos) source.Truncate(sourceColon);
  source.MakeLower();
  CStr configured = endpoint.s3Host;
  configured.MakeLower();
  // The bucket stays where it was named: a request in the path goes to another endpoint
  // with the same path, one in the host to the bucket's name at another endpoint.
  if (IsServiceEndpoint(source.View(), configured.View())) return IsServiceEndpoint(name.View(), configured.View());
  if (bucket_.IsEmpty()) return false;
  CStr label = bucket_ + ".";
  label.MakeLower();
  const auto atEndpoint = [&](const CStr& host) {
    return host.StartsWith(label.c_str()) && IsServiceEndpoint(host.View().substr(label.Length()), configured.View());
  };
  return atEndpoint(source) && atEndpoint(name);
}

bool S3Request::UseHTTPS() { return KestrelHosts::Get().s3UseHTTPS; }

int64_t S3Request::ReadFile(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* userData,
                            int64_t offset, MD5Hasher* bodyMD5) {
  KD_ASSERT(data && header && offset >= 0);
  const CStr path = ObjectPath(name);
  // The HTTP client hashes the body as it arrives, across all ranges.
  MD5Hasher ownMD5;
  MD5Hasher& md5 = bodyMD5 ? *bodyMD5 : ownMD5;
  ReadState state;
  state.data = data;
  state.header = header;
  state.userData = userData;

  // Later ranges run on new connections; whatever happens, the client keeps its
  // connection again afterwards.
  struct ReuseAgain {
    KestrelHTTP& http;
    ~ReuseAgain() { http.SetReuseConnection(true); }
  } reuseAgain{http_};
  http_.SetReuseConnection(true);

  KestrelHTTPResult result;
  int64_t first = offset;
  int64_t last = offset + readRangeSize_ - 1;
  int resumes = 0;  // of the current range
  for (;;) {
    CStr range = CStr::Format("Range:bytes=%lld-%lld", first, last);
    state.first = first;
    const int64_t before = state.received;
    try {
      Run(
          result, "GET", host_, path, path.c_str(), pathStyle_, range.c_str(), nullptr,
          [&](const char* host, const char* headers) {
            http_.GetToCallback(result, UseHTTPS(), host, path.c_str(), headers, 0, ReadState::OnData,
                                ReadState::OnHeader, &state, nullptr, nullptr, kReadStall, &md5);
          },
          [&](uint8_t) {
            // An empty object has no byte 0: ask for the whole object. Past byte 0 the
            // whole object would land at the wrong place, so the status stands.
            if (result.status != 416 || first != 0 || range.IsEmpty()) return false;
            range.Clear();
            return true;
          });
    } catch (KDException& e) {
      AddBandwidthUsage(kBandwidthRead, state.received - before);
      // A connection lost after part of the range came: go on from the first byte that
      // did not.
      if (!e.IsNetworkError() || state.received == before || resumes >= kRetries) KD_RETHROW(e);
      KD_LOG(3, "Resuming the read of %s at byte %lld", path, offset + state.received);
      resumes++;
      http_.SetReuseConnection(false);
      first = offset + state.received;
      continue;
    }
    if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
    AddBandwidthUsage(kBandwidthRead, state.received - before);
    const int64_t next = state.received + offset;
    if (next >= state.objectSize) break;
    if (state.received == before)
      KD_THROW(xInsufficientData, "Range reply without data [%lld/%lld]", next, state.objectSize);
    http_.SetReuseConnection(false);
    resumes = 0;
    first = next;
    last = std::min(next + readRangeSize_, state.objectSize) - 1;
  }

  if (offset == 0) {
    unsigned char digest[16];
    md5.Peek(digest);
    CheckETag(result.headers.c_str(), digest, nullptr);
  }
  return GetLastModifiedHeader(result.headers.c_str());
}

int64_t S3Request::WriteFile(const char* name, int64_t size, HTTPBodySource source, void* userData, bool wantTime,
                             const char* extraHeaders, CStr* etag, const unsigned char* sourceMD5) {
  KD_ASSERT(size >= 0 && (size == 0 || source));
  const CStr path = ObjectPath(name);
  KestrelHTTPResult result;
  Run(result, "PUT", host_, path, path.c_str(), pathStyle_, extraHeaders, nullptr,
      [&](const char* host, const char* headers) {
        http_.PutFromSource(result, UseHTTPS(), host, path.c_str(), headers, size, source, userData, 0, kWriteStall,
                            false, nullptr, nullptr, sourceMD5);
      });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  AddBandwidthUsage(kBandwidthWrite, result.bytesSent);
  CheckETag(result.headers.c_str(), result.sentMD5, etag);
  return wantTime ? GetLastModifiedTime(name, nullptr, nullptr) : 0;
}

void S3Request::DeleteFile(const char* name) {
  const CStr path = ObjectPath(name);
  KestrelHTTPResult result;
  Run(result, "DELETE", host_, path, path.c_str(), pathStyle_, nullptr, nullptr,
      [&](const char* host, const char* headers) { http_.Delete(result, UseHTTPS(), host, path.c_str(), headers); });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
}

void S3Request::Head(const CStr& path, KestrelHTTPResult& result) {
  Run(result, "HEAD", host_, path, path.c_str(), pathStyle_, nullptr, nullptr,
      [&](const char* host, const char* headers) { http_.Head(result, UseHTTPS(), host, path.c_str(), headers); });
}

void S3Request::CopyFile(const char* sourceName, const char* targetName, const char* extraHeaders,
                         S3CopyProgress progress, void* progressContext, BaseStorageRequest* source) {
  const S3Request* from = source ? dynamic_cast<const S3Request*>(source) : this;
  KD_ASSERT(from != nullptr);
  const CStr path = ObjectPath(targetName);
  CStr lines("x-amz-copy-source: ");
  if (!from->pathStyle_) lines.AppendFormat("/%!", from->bucket_);
  lines += from->ObjectPath(sourceName);
  lines.AppendFormat("\r\n%sx-amz-metadata-directive: REPLACE\r\n", extraHeaders ? extraHeaders : "");

  CopyProgress forward{progress, progressContext};
  KestrelHTTPResult result;
  Run(result, "PUT", host_, path, path.c_str(), pathStyle_, lines.c_str(), nullptr,
      [&](const char* host, const char* headers) {
        http_.PutFromSource(result, UseHTTPS(), host, path.c_str(), headers, 0, nullptr, nullptr, 0, kCopyStall, false,
                            progress ? ForwardCopyProgress : nullptr, &forward);
      });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);

  // A 2xx reply may still carry an error document.
  KXMLDocument doc;
  if (doc.Parse(result.body.c_str(), true) != 1) KD_THROW(xXMLParseFailed, "%s", doc.GetErrorString());
  const KXMLElement* root = doc.Root();
  if (!root) KD_THROW(xXMLParseFailed, "Missing root element");
  // S3-compatible servers write another namespace or none.
  CStr ns;
  if (!ReplyNamespace(root, kCopyResultName, ns)) ThrowBadResult(result);
}
