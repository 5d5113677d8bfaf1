// BackendOptions: the options the maker publishes centrally (which storage provider to
// offer first, the signing and relay hosts, the number of storage-gateway hosts ...), one
// XML document "/options.txt" on the online-check host (KestrelHosts), fetched on first
// use and kept for the process. Every lookup names its own default, so the system works
// unchanged when the document cannot be fetched. The document is in docs/backend-options.md.
//
// Any thread may call GetOption. One fetch runs at a time; callers that waited for a
// running fetch take its outcome rather than fetching again, so many threads asking at
// once cause one fetch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

class KXMLDocument;

// Option names, and the defaults their callers pass.
constexpr char kOptionDefaultStorage[] = "defaultstorage";        // "s3": the provider the monitor offers first
constexpr char kOptionCFDisabled[] = "cfdisabled";                // "0"; "1" hides Cloud Files in the monitor
constexpr char kOptionSigningServer[] = "signingserver";          // backendSigningServerSetting
constexpr char kOptionServerSideGC[] = "serversidegc";            // "1": vault clean-up on the storage gateway
constexpr char kOptionChunkValidation[] = "chunkvalidation";      // "1": the online disks validate chunks
constexpr char kOptionS3GatewayCount[] = "s3kestrelservercount";  // "40" storage-gateway hosts for S3 disks
constexpr char kOptionGatewayServer[] = "gatewayserver";          // backendRelayServerSetting

// The defaults of the two host options: the maker's request-signing host and the relay
// host for remote management.
extern KestrelSetting backendSigningServerSetting;
extern KestrelSetting backendRelayServerSetting;

class BackendOptions {
 public:
  // Pauses between attempts (milliseconds) and the clock of the load time (seconds
  // since 1970); tests pass their own.
  using Sleeper = std::function<void(int milliseconds)>;
  using Clock = std::function<int64_t()>;

  static constexpr int kAttempts = 5;
  static constexpr int kTimeoutSeconds = 20;
  static constexpr char kPath[] = "/options.txt";

  // Defaults: SleepOnClock and the system clock.
  explicit BackendOptions(Sleeper sleeper = {}, Clock clock = {});
  ~BackendOptions();
  BackendOptions(const BackendOptions&) = delete;
  BackendOptions& operator=(const BackendOptions&) = delete;

  // The process-wide options.
  static BackendOptions& Get();

  // The text of the option's element (names compared without regard to case; an empty
  // element gives ""), or defaultValue when the document has no such option or has not
  // been fetched. Fetches when nothing was fetched yet, and again when maxAgeSeconds is
  // not -1 and the document is older (a failed refetch keeps the older document).
  // proxy: the current proxy text (ConfigProxyServer::GetProxyURL), "" or null for none.
  // Never throws: a failed fetch is logged as a warning and answered with the default.
  CStr GetOption(const char* name, const char* defaultValue, const char* proxy, int64_t maxAgeSeconds = -1);

  // Seconds since 1970 of the last successful fetch; 0 before one.
  int64_t LoadTime() const { return loadTime_.load(std::memory_order_acquire); }
  // Back to never fetched (tests).
  void Reset();

 private:
  // One fetch with its attempts; failures are logged and swallowed.
  void Fetch(const char* proxy);

  Sleeper sleeper_;
  Clock clock_;
  std::mutex fetchLock_;                  // held for the whole of a fetch
  std::atomic<uint64_t> fetchesDone_{0};  // written under fetchLock_
  mutable std::mutex documentLock_;
  std::unique_ptr<KXMLDocument> document_;  // guarded by documentLock_
  std::atomic<int64_t> loadTime_{0};
};
