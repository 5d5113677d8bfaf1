/*
 * Serves named options from an XML document fetched over HTTP and kept in memory. GetOption
 * fetches when nothing is loaded or the copy is too old, then looks the name up and falls back to
 * the caller's default. fetchLock_ lets one fetch run at a time and documentLock_ guards the
 * document; where both are held, fetchLock_ is taken first. A failed fetch is logged and leaves
 * the earlier document in use.
 */
#include "net/services/BackendOptions.h"

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/KXMLDocument.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelHosts.h"

KestrelSetting backendSigningServerSetting("backendSigningServer", "sign.kestreldisk.com");
KestrelSetting backendRelayServerSetting("backendRelayServer", "relay.kestreldisk.com");

BackendOptions::BackendOptions(Sleeper sleeper, Clock clock)
    : sleeper_(sleeper ? std::move(sleeper) : Sleeper(SleepOnClock)),
      clock_(clock ? std::move(clock) : Clock(GetCurrentTime)) {}

BackendOptions::~BackendOptions() = default;

BackendOptions& BackendOptions::Get() {
  static BackendOptions options;
  return options;
}

void BackendOptions::Reset() {
  std::lock_guard<std::mutex> fetch(fetchLock_);
  {
    std::lock_guard<std::mutex> lock(documentLock_);
    document_.reset();
  }
  loadTime_.store(0, std::memory_order_release);
}

CStr BackendOptions::GetOption(const char* name, const char* defaultValue, const char* proxy, int64_t maxAgeSeconds) {
  // Read before the load time and before waiting for fetchLock_: a caller that saw 4 and finds 5
  // once it holds the lock skips its own fetch. Failed fetches count too, so waiters do not repeat
  // them in turn.
  const uint64_t seen = fetchesDone_.load(std::memory_order_acquire);
  const int64_t loaded = LoadTime();
  // An age limit of -1 accepts any loaded document. With a load time of 1000 and a limit of 3600,
  // the copy serves up to 4600 and is fetched again from 4601.
  if (loaded == 0 || (maxAgeSeconds != -1 && clock_() - loaded > maxAgeSeconds)) {
    std::lock_guard<std::mutex> lock(fetchLock_);
    // A fetch that ended while this caller waited answers for it too.
    if (fetchesDone_.load(std::memory_order_acquire) == seen) {
      Fetch(proxy);
      fetchesDone_.fetch_add(1, std::memory_order_release);
    }
  }
  if (LoadTime() == 0) return CStr(defaultValue);

  const CStr path = CStr::Format("options\\%s", name ? name : "");
  std::lock_guard<std::mutex> lock(documentLock_);
  const KXMLElement* e = document_ ? document_->Find(path.c_str()) : nullptr;
  if (!e) return CStr(defaultValue);
  // An element that is present but empty gives an empty text, not the default.
  return CStr(std::string_view(e->text.text ? e->text.text : "", size_t(e->text.length)));
}

void BackendOptions::Fetch(const char* proxy) {
  try {
    KestrelHTTP http;
    http.SetMarksOffline(true);  // the online check's host
    if (proxy && *proxy) http.SetProxy(proxy);
    CStr host, path;
    bool https = false;
    GetOnlineCheckLocation(kPath, host, path, https);

    KestrelHTTPResult result;
    for (int attempt = 0;; attempt++) {
      result = KestrelHTTPResult();
      try {
        http.Get(result, https, host.c_str(), path.c_str(), nullptr, kTimeoutSeconds);
      } catch (KDException& e) {
        if (!e.IsNetworkError() || result.bytesSent != 0 || result.bytesDelivered != 0 || attempt >= kAttempts - 1)
          KD_RETHROW(e);
        sleeper_(attempt * 1000);  // 0 s, 1 s, 2 s, 3 s
        continue;
      }
      // A server error is asked again at once.
      if (result.status >= 500 && result.status <= 599 && result.bytesSent == 0 && attempt < kAttempts - 1) continue;
      break;
    }
    if (!IsHTTPSuccess(result.status))
      throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "", ReplyForException(result));

    // A body that does not parse leaves an empty document: every option its default.
    auto document = std::make_unique<KXMLDocument>();
    document->SetRefuseDoctype(true);
    document->Parse(result.body.c_str(), true);
    {
      // Parsing is finished before the lock is taken, so readers wait just for the swap.
      std::lock_guard<std::mutex> lock(documentLock_);
      document_ = std::move(document);
    }
    // Set after the swap, so that during a first load a caller who sees a load time also finds the
    // document.
    loadTime_.store(clock_(), std::memory_order_release);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(e.IsNetworkError() ? 5 : 4, kReportWarning, e, "Failed to load backend settings file");
  }
}
