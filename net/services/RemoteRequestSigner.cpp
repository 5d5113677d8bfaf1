/*
 * Obtains signatures by asking a signing server, and books storage traffic by bucket until a
 * report is worth sending. SetLoginTicket must come first: it settles the host and ticket that
 * Endpoint copies out for each request, and without a host Send raises. Signing, reloading and
 * reporting all go through Send, which adds the retries. settingsLock_ is held only to copy or
 * store host and ticket, while usageLock_ stays held through a report's request.
 */
#include "net/services/RemoteRequestSigner.h"

#include <cstring>

#include "config/ConfigSections.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/services/BackendOptions.h"

namespace {

constexpr uint8_t kRetries = 5;
constexpr int kPostStall = 30;
constexpr int kGetStall = 20;

CStr DefaultSigningHost(const char* proxy) {
  return BackendOptions::Get().GetOption(kOptionSigningServer, backendSigningServerSetting.Get().c_str(), proxy);
}

}  // namespace

RemoteRequestSigner::RemoteRequestSigner(SigningHostLookup lookup)
    : lookup_(lookup ? std::move(lookup) : SigningHostLookup(DefaultSigningHost)) {
  http_.SetReuseConnection(true);
  http_.SetMarksOffline(true);
}

RemoteRequestSigner::~RemoteRequestSigner() { FlushBandwidthReports(); }

void RemoteRequestSigner::SetProxy(const ConfigProxyServer& proxy) { http_.SetProxy(proxy.GetProxyURL().c_str()); }

void RemoteRequestSigner::SetLoginTicket(const char* ticket) {
  // Two threads may both find the host empty and look it up; the second check below lets the first
  // stored result stand. If the lookup gives an empty host, the next call looks again.
  const bool needHost = SigningHost().IsEmpty();
  // The lookup may ask a server: not under the lock.
  const CStr host = needHost ? lookup_(http_.GetProxy().c_str()).Left(kMaxHostLength) : CStr();
  const CStr encoded = URLEncodeQuery(ticket);
  std::lock_guard<std::mutex> lock(settingsLock_);
  if (host_.IsEmpty()) host_ = host;
  ticket_ = encoded;
}

CStr RemoteRequestSigner::SigningHost() const {
  std::lock_guard<std::mutex> lock(settingsLock_);
  return host_;
}

// A report calls this through Send with usageLock_ held, so code that holds settingsLock_ must not
// take usageLock_.
void RemoteRequestSigner::Endpoint(CStr& host, CStr& ticket) const {
  std::lock_guard<std::mutex> lock(settingsLock_);
  if (host_.IsEmpty()) KD_THROW(xNotConfigured, "The signing server is not known before the login");
  host = host_;
  ticket = ticket_;
}

void RemoteRequestSigner::SignRequest(int bucketID, const char*, const char* stringToSign, const char* requestPath,
                                      char signature[kS3SignatureBufferSize]) {
  const CStr body = CStr::Format("%s\n%s", requestPath ? requestPath : "", stringToSign ? stringToSign : "");
  KestrelHTTPResult result;
  Send("signserver", CStr::Format("&bucketid=%d", bucketID), &body, result);
  if (!IsHTTPSuccess(result.status))
    throw KDException(xRequestSignDenied, __FILE__, __LINE__, "", "xRequestSignDenied", "Sign Request Failed",
                      ReplyForException(result));
  // The signature goes into a header line: it ends at a line break.
  const size_t length = std::min<size_t>(std::strcspn(result.body.c_str(), "\r\n"), kS3SignatureBufferSize - 1);
  std::memcpy(signature, result.body.c_str(), length);
  signature[length] = 0;
}

void RemoteRequestSigner::ReloadBucketList() {
  KestrelHTTPResult result;
  Send("reloadbuckets", CStr(), nullptr, result);
}

void RemoteRequestSigner::Send(const char* tool, const CStr& query, const CStr* body, KestrelHTTPResult& result) {
  CStr host, ticket;
  Endpoint(host, ticket);
  const CStr path = CStr::Format("/kestreltools/%s?loginticket=%!%!", tool, ticket, query);
  http_.RunWithRetry(
      [&] {
        // Each attempt starts from an empty result, so nothing of a failed one is taken for the
        // next reply. The path is built once, so a ticket renewed meanwhile counts from the next
        // Send.
        result = KestrelHTTPResult();
        if (body) {
          http_.Post(result, true, host.c_str(), path.c_str(), nullptr, *body, kPostStall);
        } else {
          http_.Get(result, true, host.c_str(), path.c_str(), nullptr, kGetStall);
        }
      },
      result, kRetries);
}

void RemoteRequestSigner::ReportBandwidth(int bucketID, int category, int64_t bytes) {
  if (category < 0 || category >= kBandwidthCategoryCount) category = kBandwidthUnknown;
  std::lock_guard<std::mutex> lock(usageLock_);
  // The cast keeps the index in range for a negative id: -1 becomes 4294967295, and modulo 5 that
  // is chain 0.
  std::vector<Usage>& chain = usage_[static_cast<uint32_t>(bucketID) % kUsageBuckets];
  Usage* record = nullptr;
  for (Usage& u : chain) {
    if (u.bucketID == bucketID) record = &u;
  }
  if (!record) {
    chain.push_back(Usage{bucketID, {}});
    record = &chain.back();
  }
  record->bytes[size_t(category)] += bytes;
  total_ += bytes;
  // Bookings of 60000 and 50000 bytes make 110000 and trigger a report. If it fails, total_ stays
  // above the threshold, so later bookings come here again and the hold-off in FlushLocked turns
  // them away.
  if (total_ > kReportThreshold) FlushLocked(false);
}

void RemoteRequestSigner::FlushBandwidthReports() {
  std::lock_guard<std::mutex> lock(usageLock_);
  FlushLocked(true);
}

int64_t RemoteRequestSigner::PendingBytes() const {
  std::lock_guard<std::mutex> lock(usageLock_);
  return total_;
}

void RemoteRequestSigner::FlushLocked(bool force) {
  // This applies to a forced flush too, so a remainder below the minimum is not sent even by the
  // destructor.
  if (total_ < kMinimumReport) return;
  if (!force && KClock::Current().Now() < holdOffUntil_) return;
  CStr report;
  report.Reserve(1024);
  for (const std::vector<Usage>& chain : usage_) {
    for (const Usage& u : chain) {
      for (int category = 0; category < kBandwidthCategoryCount; category++) {
        const int64_t bytes = u.bytes[size_t(category)];
        // Bucket 7 with 30000 bytes read and 500 written gives "7,rd,30000|7,wr,500|".
        if (bytes >= 1) report.AppendFormat("%d,%s,%lld|", u.bucketID, BandwidthCategoryName(category), bytes);
      }
    }
  }
  if (report.IsEmpty()) return;
  try {
    KestrelHTTPResult result;
    Send("bwreport2", CStr(), &report, result);
  } catch (KDException& e) {
    // Kept for the next report; traffic does not wait on the server again for a while.
    holdOffUntil_ = KClock::Current().Now() + kReportHoldOff;
    KD_REPORT(4, kReportWarning, e, "Failed to log bandwidth usage");
    return;
  }
  // The lock has been held since the report was built, so no booking can fall between the report
  // and this clearing.
  for (std::vector<Usage>& chain : usage_) chain.clear();
  total_ = 0;
}
