// RemoteRequestSigner: for online disks on storage the maker provides, the client holds
// no secret key: every S3 string to sign goes to the maker's signing server, which answers
// with the signature. The same object adds up the storage traffic of online disks by
// bucket id and category and reports the sums to that server, and asks it to reload the
// account's bucket list. The wire forms are in docs/signing-server.md.
//
// One object serves the whole service. Any thread may call every operation at once:
// SignRequest and ReloadBucketList share the HTTP client; ReportBandwidth and
// FlushBandwidthReports are serialised by the usage lock, which a report's request holds,
// so threads that book traffic meanwhile wait for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/threads/KClock.h"
#include "net/http/KestrelHTTP.h"
#include "net/storage/BandwidthReporter.h"
#include "net/storage/S3RequestSigner.h"

class ConfigProxyServer;

class RemoteRequestSigner : public S3RequestSigner, public BandwidthReporter {
 public:
  // Traffic above this many bytes is reported at once; a flush sends nothing below
  // kMinimumReport bytes.
  static constexpr int64_t kReportThreshold = 100000;
  static constexpr int64_t kMinimumReport = 20000;
  // After a report failed, traffic does not try again before this much time passed.
  static constexpr KClock::Milliseconds kReportHoldOff{60000};
  // Longest signing host kept, in characters.
  static constexpr unsigned kMaxHostLength = 255;

  // The signing server's host[:port], looked up once with the proxy text in effect. By
  // default the backend option "signingserver" (its default backendSigningServerSetting).
  using SigningHostLookup = std::function<CStr(const char* proxy)>;

  explicit RemoteRequestSigner(SigningHostLookup lookup = {});
  // Sends what FlushBandwidthReports would.
  ~RemoteRequestSigner() override;
  RemoteRequestSigner(const RemoteRequestSigner&) = delete;
  RemoteRequestSigner& operator=(const RemoteRequestSigner&) = delete;

  // The proxy of every later request.
  void SetProxy(const ConfigProxyServer& proxy);
  // The login ticket of every later request. The first call also fixes the signing host.
  void SetLoginTicket(const char* ticket);

  // Asks the signing server: "xRequestSignDenied" "Sign Request Failed" with the reply
  // for a status outside 2xx; transport failures pass on after the retries. The
  // signature is the reply up to its first line break, at most 63 characters.
  void SignRequest(int bucketID, const char* accessKey, const char* stringToSign, const char* requestPath,
                   char signature[kS3SignatureBufferSize]) override;
  // Asks the server to reload the account's bucket list; any status is accepted.
  void ReloadBucketList();

  // Books bytes of a category (0 to 9; any other counts under 0) for a bucket; sends the
  // report once more than kReportThreshold bytes are booked.
  void ReportBandwidth(int bucketID, int category, int64_t bytes) override;
  // Sends the booked usage when it is at least kMinimumReport bytes. A report that cannot
  // be sent is logged (level 4) and kept for the next one.
  void FlushBandwidthReports();

  // The client of every request (tests set its retry sleeper).
  KestrelHTTP& HTTP() { return http_; }
  CStr SigningHost() const;
  // Bytes booked since the last report was sent.
  int64_t PendingBytes() const;

 private:
  struct Usage {
    int bucketID = 0;
    std::array<int64_t, kBandwidthCategoryCount> bytes{};
  };
  static constexpr int kUsageBuckets = 5;

  // Sends the report; the caller holds usageLock_. force: also while held back.
  void FlushLocked(bool force);
  // Host and ticket for a request; "xNotConfigured" before the first SetLoginTicket.
  void Endpoint(CStr& host, CStr& ticket) const;
  // One exchange with "/kestreltools/<tool>?loginticket=<ticket><query>" with the
  // retries: a POST of body, or a GET when there is none.
  void Send(const char* tool, const CStr& query, const CStr* body, KestrelHTTPResult& result);

  SigningHostLookup lookup_;
  KestrelHTTP http_;

  mutable std::mutex settingsLock_;
  CStr host_;    // guarded by settingsLock_
  CStr ticket_;  // guarded by settingsLock_; URL-encoded

  mutable std::mutex usageLock_;
  int64_t total_ = 0;  // guarded by usageLock_
  // Records by bucket id modulo 5, each chain in order of first use; guarded by usageLock_.
  std::array<std::vector<Usage>, kUsageBuckets> usage_;
  KClock::TimePoint holdOffUntil_{};  // guarded by usageLock_
};
