// The update check: asks the maker's web-services host (a setting) over HTTPS whether a
// newer version exists and only informs the user; nothing is downloaded or installed.
// The feed's answer is described in docs/update-check.md. User-interface thread.
#pragma once

#include <functional>

#include "foundation/base/CStr.h"
#include "foundation/threads/AsyncThread.h"

constexpr int kUpdateProductId = 14;
constexpr int kUpdateVersionId = 97;
constexpr int kUpdatePlatformId = 2;
constexpr int kUpdateBeta = 0;
constexpr char kUpdateArch[] = "ppc";

// "/updatecheck.aspx?productid=14&versionid=97&platformid=2&beta=0&archid=ppc".
CStr UpdateFeedPath();

struct UpdateCheckResult {
  bool newer = false;  // the feed names a version id above ours
  int versionId = 0;
  CStr version;  // the newer version's display text
};
// One request to the feed; throws KDException ("xHTTPBadResult") for an answer other
// than 200. An answer that names no version means no update.
UpdateCheckResult CheckForUpdate();

// What the information box says about a check's result.
CStr UpdateResultText(const UpdateCheckResult& check);

// The automatic check of a started updater: one check on a thread of its own; `newer`
// is called on that thread when the feed names a newer version. A failed check is
// logged. Its owner (user-interface thread) starts it; the destructor stops it.
class UpdateAutoCheck : public AsyncThread {
 public:
  explicit UpdateAutoCheck(std::function<void(const UpdateCheckResult&)> newer);
  ~UpdateAutoCheck() override;

 protected:
  void Run() override;

 private:
  std::function<void(const UpdateCheckResult&)> newer_;
};

// Sets up the process-wide updater (logs the feed at debug level 5); once per process.
void OSXSparkleStart();
// Sets it up when needed and checks now: a newer version gives an information box; no
// update, or a failed check, is told the same way.
void OSXSparkleCheckForUpdates();
// Forgets the updater.
void OSXSparkleStop();
// True between OSXSparkleStart and OSXSparkleStop.
bool UpdaterStarted();
