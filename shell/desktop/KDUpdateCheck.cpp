#include "shell/desktop/KDUpdateCheck.h"

#include <atomic>
#include <cstdlib>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "net/KestrelHTTP.h"
#include "net/KestrelHosts.h"
#include "shell/desktop/KDUserPrompts.h"

namespace {

constexpr char kFeedTemplate[] = "/updatecheck.aspx?productid=%d&versionid=%d&platformid=%d&beta=%d&archid=%s";
constexpr char kProductName[] = "Kestrel Disk Server Edition";
std::atomic<bool> g_started{false};

}  // namespace

CStr UpdateFeedPath() {
  return CStr::Format(kFeedTemplate, kUpdateProductId, kUpdateVersionId, kUpdatePlatformId, kUpdateBeta, kUpdateArch);
}

UpdateCheckResult CheckForUpdate() {
  const CStr host = KestrelHosts::Get().webServicesHost;
  KestrelHTTP http;
  KestrelHTTPResult result;
  http.Get(result, true, host.c_str(), UpdateFeedPath().c_str(), nullptr, 30);
  if (result.status != 200) {
    throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Update check failed",
                      ReplyForException(result));
  }
  UpdateCheckResult check;
  KXMLDocument document;
  document.SetRefuseDoctype(true);
  document.SetMemoryLimit(1 << 20);
  if (!document.Parse(result.body.c_str(), false) || !document.Root()) return check;
  const KXMLElement* root = document.Root();
  if (root->name.length != 6 || std::string_view(root->name.text, 6) != "update") return check;
  check.versionId = std::atoi(root->GetAttribute("versionid", "0"));
  check.version = root->GetAttribute("version", "");
  check.newer = check.versionId > kUpdateVersionId;
  return check;
}

CStr UpdateResultText(const UpdateCheckResult& check) {
  if (!check.newer) return CStr::Format("%s is up to date.", kProductName);
  return CStr::Format("%s %s is available. Download it from the Kestrel Disk web site to install it.", kProductName,
                      check.version.IsEmpty() ? CStr::Format("(version %d)", check.versionId).c_str()
                                              : check.version.c_str());
}

UpdateAutoCheck::UpdateAutoCheck(std::function<void(const UpdateCheckResult&)> newer)
    : AsyncThread("UpdateAutoCheck"), newer_(std::move(newer)) {}

UpdateAutoCheck::~UpdateAutoCheck() { Stop(); }

void UpdateAutoCheck::Run() {
  try {
    const UpdateCheckResult check = CheckForUpdate();
    if (check.newer && !StopRequested() && newer_) newer_(check);
  } catch (const KDException& e) {
    KD_REPORT(3, 1, e, "[UpdateAutoCheck] Update check failed");
  }
}

void OSXSparkleStart() {
  g_started.store(true);
  const CStr host = KestrelHosts::Get().webServicesHost;
  KD_LOG(5,
         "[OSXSparkleStart] SETFEED INFO: HOST: %s, PATH: %s, PRODID: %d, VERID: %d, DISTID %d, BETA: %d, ARCH: %s",
         host, kFeedTemplate, kUpdateProductId, kUpdateVersionId, kUpdatePlatformId, kUpdateBeta, kUpdateArch);
}

void OSXSparkleCheckForUpdates() {
  if (!UpdaterStarted()) OSXSparkleStart();
  CStr text;
  try {
    text = UpdateResultText(CheckForUpdate());
  } catch (const KDException& e) {
    KD_REPORT(3, 1, e, "[OSXSparkleCheckForUpdates] Update check failed");
    text = "The update check failed. Please try again later.";
  }
  UserPrompts().ShowInformation("Software Update", text);
}

void OSXSparkleStop() { g_started.store(false); }

bool UpdaterStarted() { return g_started.load(); }
