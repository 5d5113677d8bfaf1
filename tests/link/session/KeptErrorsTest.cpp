// The errors the service keeps for monitors that come later: a monitor that greets the
// service again (restarted) gets every error reported since, but none that was cleared;
// warnings are not kept; an observer gets them in its form, without the texts.
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelLog.h"
#include "tests/link/session/SessionTestSupport.h"

namespace {

constexpr int kUser = 65534;  // "nobody": no administrator

std::string Events(const CallResult& r) { return r.ok ? r.text : "fault " + std::to_string(r.code); }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(KeptErrorsTest, ARestartedMonitorGetsTheErrorsReportedSinceButNoneCleared) {
  SessionService service;
  KXRCaller root = SessionService::Uid(0), user = SessionService::Uid(kUser);
  ASSERT_TRUE(service.Hello(&root).ok);
  KDServiceProxy& proxy = service.Proxy();
  proxy.OnException(kReportError, KD_EXCEPTION(xHTTPBadResult, "(503)"), "Failed to open backup vault.");
  KDException withKey = KD_EXCEPTION(xFileNotFound, "Cannot open /root/a");
  withKey.exceptionActivityID = 77;
  proxy.OnException(kReportError, withKey, "Backup of /root failed");
  proxy.OnException(kReportWarning, KD_EXCEPTION(xFailed, "slow storage"), "Storage is slow");

  const std::string first = Events(service.Call(&root, "GetEvents"));
  EXPECT_TRUE(Has(first, "Failed to open backup vault.")) << first;
  EXPECT_TRUE(Has(first, "Storage is slow")) << first;

  // The monitor restarts: its new session gets the errors again, not the warning.
  ASSERT_TRUE(service.Hello(&root).ok);
  const std::string again = Events(service.Call(&root, "GetEvents"));
  EXPECT_TRUE(Has(again, "Failed to open backup vault.")) << again;
  EXPECT_TRUE(Has(again, "Cannot open /root/a")) << again;
  EXPECT_FALSE(Has(again, "Storage is slow")) << again;

  // A cleared error is not kept.
  proxy.OnClearException(77);
  EXPECT_TRUE(Has(Events(service.Call(&root, "GetEvents")), "clearException"));
  ASSERT_TRUE(service.Hello(&root).ok);
  const std::string third = Events(service.Call(&root, "GetEvents"));
  EXPECT_TRUE(Has(third, "Failed to open backup vault.")) << third;
  EXPECT_FALSE(Has(third, "Cannot open /root/a")) << third;

  // An observer's monitor learns of the kept error, not its texts.
  ASSERT_TRUE(service.Hello(&user).ok);
  const std::string observed = Events(service.Call(&user, "GetEvents"));
  EXPECT_TRUE(Has(observed, "xHTTPBadResult")) << observed;
  EXPECT_FALSE(Has(observed, "Failed to open backup vault.")) << observed;
}

}  // namespace
