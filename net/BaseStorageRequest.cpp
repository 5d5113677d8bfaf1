#include "net/BaseStorageRequest.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/xml/HTTPErrorDetails.h"

namespace {

constexpr const char* kSkewedClockCode = "RequestTimeTooSkewed";
constexpr int64_t kToleratedSkewSeconds = 120;
constexpr unsigned kETagBufferSize = 36;
constexpr unsigned kHeaderTimeBufferSize = 255;

constexpr const char* kCategoryNames[kBandwidthCategoryCount] = {"un",    "rd",    "wr",     "plcrd", "plcwr",
                                                                 "plsrd", "plswr", "plswrc", "get",   "put"};

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

const char* BandwidthCategoryName(int category) {
  return category >= 0 && category < kBandwidthCategoryCount ? kCategoryNames[category] : kCategoryNames[0];
}

int BandwidthCategoryFromName(const char* name) {
  if (!name) return 0;
  for (int i = 0; i < kBandwidthCategoryCount; i++) {
    if (std::strcmp(name, kCategoryNames[i]) == 0) return i;
  }
  return 0;
}

BaseStorageRequest::BaseStorageRequest() : reporter_(this) { http_.SetReuseConnection(true); }

BaseStorageRequest::~BaseStorageRequest() = default;

void BaseStorageRequest::ReportBandwidth(int bucketID, int category, int64_t bytes) {
  if (reporter_ != this) reporter_->ReportBandwidth(bucketID, category, bytes);
}

void BaseStorageRequest::SetProxy(const char* proxy) { http_.SetProxy(proxy); }

void BaseStorageRequest::SetRateLimiter(RateLimiterPair* limiters) { http_.SetRateLimiters(limiters); }

void BaseStorageRequest::SetUseSSL(bool useSSL) { useSSL_ = useSSL; }

void BaseStorageRequest::SetSocketBufferSizes(int receiveSize, int sendSize) {
  http_.SetSocketBufferSizes(receiveSize, sendSize);
}

void BaseStorageRequest::SetBandwidthReporter(BandwidthReporter* reporter) { reporter_ = reporter ? reporter : this; }

void BaseStorageRequest::AddBandwidthUsage(int category, int64_t bytes) {
  reporter_->ReportBandwidth(bucketID_, category, bytes);
}

void BaseStorageRequest::SetBucketID(int bucketID) { bucketID_ = bucketID; }

int64_t BaseStorageRequest::CurrentTime() const { return GetCurrentTime(); }

void BaseStorageRequest::DoRequestWithRetry(const std::function<void()>& request, KestrelHTTPResult& result,
                                            uint8_t retries, const std::function<bool(uint8_t)>& extraRetry) {
  // The offset each attempt was dated with: another thread may correct the shared
  // offset while this attempt is under way.
  int usedOffset = ClockOffset();
  const auto datedAttempt = [&] {
    usedOffset = ClockOffset();
    request();
  };
  http_.RunWithRetry(datedAttempt, result, retries, [&](uint8_t attempt) {
    if (CorrectClockSkew(result, usedOffset)) return true;
    return extraRetry && extraRetry(attempt);
  });
}

bool BaseStorageRequest::CorrectClockSkew(const KestrelHTTPResult& result, int usedOffset) {
  if (result.status != 403 || result.bytesSent != 0 || result.bytesDelivered != 0) return false;
  const int64_t now = CurrentTime();
  int64_t offset;
  if (!result.body.IsEmpty()) {
    const KDException reply(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "",
                            KDHTTPReply{result.status, result.headers, result.body, ReadHTTPErrorDetails});
    if (reply.serverCode != kSkewedClockCode) return false;
    // Without a readable server time there is no sound offset to take.
    const int64_t serverTime = ParseISO8601Date(reply.serverTime.c_str());
    if (serverTime == 0) return false;
    offset = serverTime - now;
  } else {
    const int64_t date = GetDateHeader(result.headers.c_str());
    if (date == 0) return false;
    const int64_t skew = date - (now + usedOffset);
    if (skew >= -kToleratedSkewSeconds && skew <= kToleratedSkewSeconds) return false;
    offset = date - now;
  }
  if (offset < INT_MIN || offset > INT_MAX) return false;
  SetClockOffset(static_cast<int>(offset));
  return true;
}

void BaseStorageRequest::CheckETag(const char* headers, const unsigned char md5[16], CStr* etag) {
  char value[kETagBufferSize];
  if (!ExtractHeaderValue(headers, "ETag:", value, sizeof value)) {
    if (DebugLevel() >= 3) {
      const KDException missing = KD_EXCEPTION(xMissingContentVerification, "Missing content verification header");
      KD_REPORT(3, kReportWarning, missing, "");
    }
    return;
  }
  const char* p = value;
  while (*p == '"' || *p == ' ' || *p == '\t') p++;
  if (*p == 0) KD_THROW_INNER(xAssertFailed, static_cast<const KDException*>(nullptr), "etagHeader[etagOffset] != 0");
  const size_t length = strnlen(p, 32);
  if (etag) *etag = CStr(std::string_view(p, length));
  char digits[33] = {};
  std::memcpy(digits, p, length);
  for (int i = 0; i < 16; i++) {
    const int byte = HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]);
    if (byte != md5[i]) KD_THROW(xContentVerificationFailed, "Incorrect content verification response");
  }
}

bool BaseStorageRequest::ExtractHeaderValue(const char* headers, const char* name, char* buffer, unsigned size) {
  if (!headers || !name || !buffer || size == 0) return false;
  const size_t nameLength = std::strlen(name);
  const char* line = headers;
  while (line && strncasecmp(line, name, nameLength) != 0) {
    line = std::strchr(line, '\n');
    if (line) line++;
  }
  if (!line || !*line) return false;
  const char* value = line + nameLength;
  while (*value == ' ' || *value == '\t') value++;
  const char* lf = std::strchr(value, '\n');
  if (!lf) return false;
  size_t length = size_t(lf - value);
  if (length > 0 && value[length - 1] == '\r') length--;
  if (length + 1 > size - 1) return false;  // the value and its CR must fit
  std::memcpy(buffer, value, length);
  buffer[length] = 0;
  return true;
}

int64_t BaseStorageRequest::GetHeaderTime(const char* headers, const char* name) {
  char value[kHeaderTimeBufferSize];
  if (!ExtractHeaderValue(headers, name, value, sizeof value)) return 0;
  return ParseHTTPDate(value);
}

int64_t BaseStorageRequest::GetLastModifiedHeader(const char* headers) {
  return GetHeaderTime(headers, "Last-Modified:");
}

int64_t BaseStorageRequest::GetDateHeader(const char* headers) { return GetHeaderTime(headers, "Date:"); }

int64_t BaseStorageRequest::GetContentLengthHeader(const char* headers) {
  char value[32];
  if (!ExtractHeaderValue(headers, "Content-Length:", value, sizeof value)) return 0;
  return std::strtoll(value, nullptr, 10);
}
