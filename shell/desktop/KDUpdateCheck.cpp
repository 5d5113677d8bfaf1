/*
 * Asks the update feed which version it offers, compares that version's id with this program's own
 * and words the result for the user. CheckForUpdate makes one request: OnFeedData gathers the
 * answer in a FeedReading, OnFeedProgress can end the request by throwing, and the finished body
 * is then parsed as XML. UpdateCheckThread::Run wraps that call and passes the outcome to its
 * callback. The started flag stands apart, and no check reads it.
 */
#include "shell/desktop/KDUpdateCheck.h"

#include <atomic>
#include <cstdlib>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelHosts.h"

namespace {

constexpr char kFeedTemplate[] = "/updatecheck.aspx?productid=%d&versionid=%d&platformid=%d&beta=%d&archid=%s";
constexpr char kProductName[] = "Kestrel Disk Server Edition";
std::atomic<bool> g_started{false};

}  // namespace

CStr UpdateFeedPath() {
  return CStr::Format(kFeedTemplate, kUpdateProductId, kUpdateVersionId, kUpdatePlatformId, kUpdateBeta, kUpdateArch);
}

namespace {

constexpr int kMaxFeedBytes = 1 << 20;

struct FeedReading {
  CStr body;
  const std::function<bool()>* stopped = nullptr;
};

void OnFeedData(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* reading = static_cast<FeedReading*>(context.userData);
  // Tested before appending, so the body never outgrows the limit: exactly 1048576 bytes pass, one
  // more ends the request.
  if (reading->body.Length() + unsigned(length) > unsigned(kMaxFeedBytes))
    KD_THROW(xHTTPBadResult, "The update feed's answer is too long");
  reading->body.Append(data, size_t(length));
}

void OnFeedProgress(void* userData, double, double, double, double) {
  auto* reading = static_cast<FeedReading*>(userData);
  // Calling an empty std::function would throw std::bad_function_call, so emptiness is tested
  // first.
  if (*reading->stopped && (*reading->stopped)()) KD_THROW(xOperationAborted, "The update check was stopped");
}

}  // namespace

UpdateCheckResult CheckForUpdate(const std::function<bool()>& stopped) {
  const CStr host = KestrelHosts::Get().webServicesHost;
  KestrelHTTP http;
  KestrelHTTPResult result;
  FeedReading reading;
  reading.stopped = &stopped;
  http.GetToCallback(result, true, host.c_str(), UpdateFeedPath().c_str(), nullptr, 0, &OnFeedData, nullptr, &reading,
                     &OnFeedProgress, &reading, 30);
  if (result.status != 200) {
    throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Update check failed",
                      ReplyForException(result));
  }
  UpdateCheckResult check;
  KXMLDocument document;
  document.SetRefuseDoctype(true);
  document.SetMemoryLimit(kMaxFeedBytes);
  // From here on an unusable answer isn't an error: the untouched result, with newer false, is
  // returned.
  if (!document.Parse(reading.body.c_str(), false) || !document.Root()) return check;
  const KXMLElement* root = document.Root();
  if (root->name.length != 6 || std::string_view(root->name.text, 6) != "update") return check;
  check.versionId = std::atoi(root->GetAttribute("versionid", "0"));
  check.version = root->GetAttribute("version", "");
  // With our id at 97, a feed id of 98 is newer; 97, or a missing attribute read as 0, is not.
  check.newer = check.versionId > kUpdateVersionId;
  return check;
}

CStr UpdateResultText(const UpdateCheckResult& check) {
  if (!check.newer) return CStr::Format("%s is up to date.", kProductName);
  // Without display text the id stands in, so id 98 reads "(version 98)".
  return CStr::Format(
      "%s %s is available. Download it from the Kestrel Disk web site to install it.", kProductName,
      check.version.IsEmpty() ? CStr::Format("(version %d)", check.versionId).c_str() : check.version.c_str());
}

CStr UpdateOutcomeText(const UpdateCheckOutcome& outcome) {
  return outcome.failed ? CStr(kUpdateCheckFailedText) : UpdateResultText(outcome.check);
}

UpdateCheckThread::UpdateCheckThread(std::function<void(const UpdateCheckOutcome&)> done)
    : AsyncThread("UpdateCheck"), done_(std::move(done)) {}

// Joins here, while done_ still exists, because Run may be using it.
UpdateCheckThread::~UpdateCheckThread() { Stop(); }

void UpdateCheckThread::Run() {
  UpdateCheckOutcome outcome;
  try {
    outcome.check = CheckForUpdate([this] { return StopRequested(); });
  } catch (const KDException& e) {
    // A stop arrives as an exception too, so it is told apart here and neither reported nor passed
    // on as a failure.
    if (StopRequested()) return;
    KD_REPORT(3, kReportWarning, e, "%s", kUpdateCheckFailedReport);
    outcome.failed = true;
  }
  // The stop may also come after the answer has arrived, so it is asked once more before the
  // callback.
  if (!StopRequested() && done_) done_(outcome);
}

void OSXSparkleStart() {
  g_started.store(true);
  const CStr host = KestrelHosts::Get().webServicesHost;
  KD_LOG(5, "[OSXSparkleStart] SETFEED INFO: HOST: %s, PATH: %s, PRODID: %d, VERID: %d, DISTID %d, BETA: %d, ARCH: %s",
         host, kFeedTemplate, kUpdateProductId, kUpdateVersionId, kUpdatePlatformId, kUpdateBeta, kUpdateArch);
}

void OSXSparkleStop() { g_started.store(false); }

bool UpdaterStarted() { return g_started.load(); }
