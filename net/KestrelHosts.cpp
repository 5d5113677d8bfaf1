#include "net/KestrelHosts.h"

#include <cstring>
#include <mutex>

#include "foundation/base/KDException.h"
#include "foundation/base/KestrelHash.h"
#include "net/KestrelHTTP.h"

namespace {

std::mutex g_lock;
KestrelHostSettings* g_settings = nullptr;  // guarded by g_lock; created on first use

KestrelHostSettings& Current() {
  if (!g_settings) g_settings = new KestrelHostSettings();  // kept for the process's life
  return *g_settings;
}

}  // namespace

KestrelHostSettings KestrelHosts::Get() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Current();
}

void KestrelHosts::Set(const KestrelHostSettings& settings) {
  std::lock_guard<std::mutex> lock(g_lock);
  Current() = settings;
}

void KestrelHosts::Reset() { Set(KestrelHostSettings()); }

CStr KestrelHosts::S3HostAndPort() {
  std::lock_guard<std::mutex> lock(g_lock);
  const KestrelHostSettings& s = Current();
  if (s.s3Port == (s.s3UseHTTPS ? 443 : 80)) return s.s3Host;
  return CStr::Format("%s:%d", s.s3Host, s.s3Port);
}

CStr KestrelHosts::ExtraCABundle() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Current().extraCABundle;
}

CStr MakeGatewayHostName(const char* bucketName, int serverCount) {
  const char* name = bucketName ? bucketName : "";
  const bool eu = std::strlen(name) >= 38 && std::strncmp(name + 37, "eu", 2) == 0;
  const uint32_t server = serverCount > 0 ? HashStringNoCase(name, uint32_t(serverCount)) : 0;
  return CStr::Format("%ss%d%s", eu ? "eu-" : "", int(server), KestrelHosts::Get().gatewayDomain);
}

void GetOnlineCheckLocation(const char* file, CStr& host, CStr& path, bool& https) {
  const CStr url = KestrelHosts::Get().onlineCheckURL;
  if (!SplitURL(url.c_str(), host, path, https)) KD_THROW(xInvalidSettingsData, "Invalid online check URL: %s", url);
  if (path.EndsWith('/')) path.Truncate(path.Length() - 1);
  path.Append(file);
}
