// The update check: asks the maker's web-services host (a setting) over HTTPS whether a
// newer version exists and only informs the user; nothing is downloaded or installed.
// The feed's answer is described in docs/update-check.md. A check runs on a thread of its
// own (UpdateCheckThread), never on the user-interface thread.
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
// than 200. An answer that names no version means no update. stopped (may be empty) is
// asked while the request runs, about once a second: once it answers true the request
// ends with "xOperationAborted".
UpdateCheckResult CheckForUpdate(const std::function<bool()>& stopped = {});

// What the information box says about a check's result.
CStr UpdateResultText(const UpdateCheckResult& check);
// What it says when the check failed; the failure itself goes to the error list.
constexpr char kUpdateCheckFailedText[] =
    "The check for updates could not reach the update server. Please try again later.";
// The error list's line of a failed check.
constexpr char kUpdateCheckFailedReport[] = "The check for a newer version of Kestrel Disk Server Edition failed.";

struct UpdateCheckOutcome {
  bool failed = false;
  UpdateCheckResult check;  // when not failed
};
// The information box's text for a check the user asked for: every outcome is told.
CStr UpdateOutcomeText(const UpdateCheckOutcome& outcome);

// One check on a thread of its own. `done` gets the outcome on that thread, unless the
// check was stopped; a failure is also reported to the error list (warning). The owner
// (user-interface thread) starts it; Stop, and the destructor, end a request under way
// within about a second and join.
class UpdateCheckThread : public AsyncThread {
 public:
  explicit UpdateCheckThread(std::function<void(const UpdateCheckOutcome&)> done);
  ~UpdateCheckThread() override;

 protected:
  void Run() override;

 private:
  std::function<void(const UpdateCheckOutcome&)> done_;
};

// Sets up the process-wide updater (logs the feed at debug level 5); once per process.
void OSXSparkleStart();
// Forgets the updater.
void OSXSparkleStop();
// True between OSXSparkleStart and OSXSparkleStop.
bool UpdaterStarted();
