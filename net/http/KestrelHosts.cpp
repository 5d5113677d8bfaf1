/*
 * Holds the process-wide host settings together with the CA bundle read from the file they name,
 * and builds host names and paths from them. Readers take a copy of the settings, or a shared
 * reference to the bundle, under one mutex, so a later change does not alter what they already
 * hold. The mutex is not recursive: code holding it must not call back into the public functions.
 */
#include "net/http/KestrelHosts.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/base/KDException.h"
#include "foundation/base/KestrelHash.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelTrustStore.h"

namespace {

struct State {
  KestrelHostSettings settings;
  std::shared_ptr<const KestrelCABundle> bundle;  // read from settings.extraCABundle
};

std::mutex g_lock;
State* g_state = nullptr;  // guarded by g_lock; created on first use

// The caller must hold g_lock, also while it uses the returned reference.
State& Current() {
  if (!g_state) g_state = new State();  // kept for the process's life
  return *g_state;
}

}  // namespace

KestrelHostSettings KestrelHosts::Get() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Current().settings;
}

void KestrelHosts::Set(const KestrelHostSettings& settings) {
  KestrelHostSettings next = settings;
  next.maxHeldBody = std::max<int64_t>(next.maxHeldBody, 1);
  next.errorBodyHead = std::max<int64_t>(next.errorBodyHead, 1);
  next.maxHeaderBlock = std::max<int64_t>(next.maxHeaderBlock, 1);
  next.maxUpdateInfoReply = std::max<int64_t>(next.maxUpdateInfoReply, 1);
  next.maxUpdateBlockSize = std::max<int32_t>(next.maxUpdateBlockSize, 1);
  std::unique_lock<std::mutex> lock(g_lock);
  // The comparison is by name alone, so setting the same name again does not reread a file whose
  // contents changed.
  if (Current().settings.extraCABundle == next.extraCABundle) {
    Current().settings = next;  // the bundle read for this name stays
    return;
  }
  // A newly named bundle is read outside the lock; settings and bundle change together.
  lock.unlock();
  std::shared_ptr<const KestrelCABundle> bundle;
  // A failed load throws here, before either field is assigned.
  if (!next.extraCABundle.IsEmpty()) bundle = KestrelCABundle::Load(next.extraCABundle.c_str());
  lock.lock();
  Current().settings = next;
  Current().bundle = std::move(bundle);
}

void KestrelHosts::Reset() { Set(KestrelHostSettings()); }

CStr KestrelHosts::S3HostAndPort() {
  std::lock_guard<std::mutex> lock(g_lock);
  const KestrelHostSettings& s = Current().settings;
  // With HTTPS, port 443 gives "s3.amazonaws.com" and port 8443 gives "s3.amazonaws.com:8443".
  if (s.s3Port == (s.s3UseHTTPS ? 443 : 80)) return s.s3Host;
  return CStr::Format("%s:%d", s.s3Host, s.s3Port);
}

std::shared_ptr<const KestrelCABundle> KestrelHosts::ExtraCABundle() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Current().bundle;
}

CStr MakeGatewayHostName(const char* bucketName, int serverCount) {
  const char* name = bucketName ? bucketName : "";
  // The length test keeps name + 37 inside the string.
  const bool eu = std::strlen(name) >= 38 && std::strncmp(name + 37, "eu", 2) == 0;
  const uint32_t server = serverCount > 0 ? HashStringNoCase(name, uint32_t(serverCount)) : 0;
  return CStr::Format("%ss%d%s", eu ? "eu-" : "", int(server), KestrelHosts::Get().gatewayDomain);
}

void GetOnlineCheckLocation(const char* file, CStr& host, CStr& path, bool& https) {
  const CStr url = KestrelHosts::Get().onlineCheckURL;
  if (!SplitURL(url.c_str(), host, path, https)) KD_THROW(xInvalidSettingsData, "Invalid online check URL: %s", url);
  // SplitURL gives "/" for a bare host; dropping it lets file bring its own slash: "/" becomes
  // "/check.txt", "/a/" becomes "/a/check.txt".
  if (path.EndsWith('/')) path.Truncate(path.Length() - 1);
  path.Append(file);
}
