// What a local user who is no administrator (an observer) may ask of the service: the
// session methods and the per-caller objects' methods walked as such a user, each
// identity's own event queue and what reaches it, the status it polls, greetings that
// end with a new monitor password, wrong monitor passwords slowed down, and fresh online
// checks paced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/logs/KestrelLogger.h"
#include "service/manager/ManagerCallerRules.h"
#include "service/manager/ObserverNetworkPace.h"
#include "service/selection/BackupJobOracle.h"
#include "service/selection/BackupSelectionController.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/service/manager/ThrottleClock.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kUser = 65534;  // "nobody": no administrator

std::string Events(const CallResult& r) { return r.ok ? r.text : "fault " + std::to_string(r.code); }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every session method and every method of the per-caller objects, called by an
// ordinary user: refused (97) before it runs but for the observer's few, and nothing
// is made, deleted or changed.
TEST(ObserverCallsTest, AnOrdinaryUserIsRefusedAllButTheObserversMethods) {
  SessionService service;
  service.Configure(0, "");
  const std::string settingsFile = GetMachineSettingsFilePath(kServiceSettingsFileName).c_str();
  const std::string settings = ReadWholeFile(settingsFile);
  ASSERT_FALSE(settings.empty());
  KXRCaller user = SessionService::Uid(kUser);
  ASSERT_TRUE(service.Hello(&user).ok);
  const int level = DebugLevel();

  struct Case {
    const char* method;
    std::vector<Param> params;
    bool allowed;
  };
  const std::vector<Case> session = {
      {"Ping", {}, true},
      {"ManagerRetain", {}, true},
      {"ManagerRelease", {}, true},
      {"GetEvents", {}, true},
      {"ClearConfig", {}, false},
      {"SetDebugLevel", {IntParam("level", level + 1)}, false},
      {"GetVolumeCredentials", {}, false},
      {"GetLastConfigFileName", {}, false},
      {"logger.Create", {}, false},
      {"backupsel.Create", {}, false},
      {"bjo.Create", {StringParam("configuration", "<BackupJob/>")}, false},
  };
  for (const Case& c : session) {
    SCOPED_TRACE(c.method);
    const CallResult r = service.Call(&user, c.method, c.params);
    EXPECT_EQ(r.code, c.allowed ? 0 : xAccessDenied) << r.message;
    if (!c.allowed) {
      EXPECT_EQ(r.message, std::string("Only an administrator may call ") + c.method);
    }
  }

  // Objects of the user's own identity, made as if before: every method is refused too.
  const std::string identity = user.Identity();
  KXRDispatcher& dispatcher = service.Dispatcher();
  const int logger = dispatcher.AddOwned(std::make_unique<KestrelLogger>(KestrelLogger::kLoggingOff), identity);
  const int selection = dispatcher.AddOwned(std::make_unique<BackupSelectionController>(), identity);
  const int oracle =
      dispatcher.AddOwned(std::make_unique<BackupJobOracle>(std::make_unique<BackupJobConfig>()), identity);
  struct ByHandle {
    int handle;
    std::vector<const char*> methods;
  };
  const ByHandle objects[] = {
      {logger,
       {"logger.EnumerateOperationLogFiles", "logger.GetLastModifiedTime", "logger.LoadBackupLog",
        "logger.LoadBackupOperationLog", "logger.LoadOperationLog", "logger.Delete"}},
      {selection,
       {"backupsel.Init", "backupsel.CreateBackupJobConfig", "backupsel.ExpandPlaceholderParent",
        "backupsel.ExpandPath", "backupsel.OnSelectedNodeChanged", "backupsel.OnNodeChecked", "backupsel.OnFileChecked",
        "backupsel.OnFileTypeChecked", "backupsel.OnBackupOptionsChanged", "backupsel.OnBackupAdvancedOptionsChanged",
        "backupsel.OnFolderExcludedChanged", "backupsel.AddNetworkShare", "backupsel.UpdateNetworkShare",
        "backupsel.Think", "backupsel.GetBackupAdvancedOptions", "backupsel.GetPlatformCommonFoldersList",
        "backupsel.Delete"}},
      {oracle,
       {"bjo.BackupEnumerationActive", "bjo.CancelBackupEnumeration", "bjo.GetEnumerationCounts",
        "bjo.StartBackupEnumeration", "bjo.Delete"}},
  };
  for (const ByHandle& object : objects) {
    for (const char* method : object.methods) {
      SCOPED_TRACE(method);
      EXPECT_EQ(service.CallHandle(&user, object.handle, method).code, xAccessDenied);
    }
  }

  EXPECT_EQ(dispatcher.OwnedCount(identity), 3) << "nothing made, nothing deleted";
  EXPECT_EQ(DebugLevel(), level);
  EXPECT_TRUE(service.Manager().IsConfigured());
  EXPECT_EQ(ReadWholeFile(settingsFile), settings);
  // An administrator is refused none of them.
  KXRCaller root = SessionService::Uid(0);
  ASSERT_TRUE(service.Hello(&root).ok);
  EXPECT_TRUE(service.Call(&root, "GetLastConfigFileName").ok);
  EXPECT_TRUE(service.Call(&root, "SetDebugLevel", {IntParam("level", level)}).ok);
}

// Each identity polls its own queue: one user's poll takes nothing from another's.
// Debug lines go only to administrators; an observer hears of errors without their
// texts and nothing that names files; a relay guest gets all but the debug lines.
TEST(ObserverCallsTest, EachIdentityHasItsOwnQueueAndSeesOnlyWhatItMay) {
  SessionService service;
  KXRCaller root = SessionService::Uid(0), user = SessionService::Uid(kUser), guest;
  guest.front = KXRCaller::kRelay;
  guest.party = "guest@relay";
  for (KXRCaller* c : {&root, &user, &guest}) ASSERT_TRUE(service.Hello(c).ok);

  KDServiceProxy& proxy = service.Proxy();
  proxy.OnDebugPrint("reading /root/private/diary.txt");
  proxy.OnException(kReportError, KD_EXCEPTION(xFileNotFound, "Cannot open /root/private/diary.txt"),
                    "Backup of /root/private failed");
  proxy.OnFileSync("/root/private/diary.txt", 1, 2);
  proxy.OnConfigurationChanged();

  // The user polls first: the administrator still gets everything.
  const std::string seen = Events(service.Call(&user, "GetEvents"));
  EXPECT_FALSE(Has(seen, "diary")) << seen;
  EXPECT_FALSE(Has(seen, "/root/private")) << seen;
  EXPECT_FALSE(Has(seen, "debugPrint")) << seen;
  EXPECT_TRUE(Has(seen, "<event type=\"exception\">")) << seen;
  EXPECT_TRUE(Has(seen, "xFileNotFound")) << seen;
  EXPECT_TRUE(Has(seen, KDServiceProxy::ObserverHeading(kReportError).c_str()))
      << "a sentence, not an empty row: " << seen;
  EXPECT_TRUE(Has(seen, "configurationChanged")) << seen;
  EXPECT_EQ(Events(service.Call(&user, "GetEvents")).find("<event"), std::string::npos) << "taken";

  const std::string admin = Events(service.Call(&root, "GetEvents"));
  EXPECT_TRUE(Has(admin, "debugPrint")) << admin;
  EXPECT_TRUE(Has(admin, "Cannot open /root/private/diary.txt")) << admin;
  EXPECT_TRUE(Has(admin, "fileSync")) << admin;

  const std::string relayed = Events(service.Call(&guest, "GetEvents"));
  EXPECT_FALSE(Has(relayed, "debugPrint")) << relayed;
  EXPECT_TRUE(Has(relayed, "fileSync")) << relayed;
  EXPECT_TRUE(Has(relayed, "Cannot open")) << relayed;

  // Setting the debug level is the administrators' alone, relay guests' too.
  EXPECT_EQ(service.Call(&guest, "SetDebugLevel", {IntParam("level", 5)}).code, xAccessDenied);
}

// What waited before anybody said Hello goes to the first administrator, not to a user.
TEST(ObserverCallsTest, TheBacklogGoesToTheFirstAdministrator) {
  SessionService service;
  service.Proxy().OnDebugPrint("early line");
  KXRCaller user = SessionService::Uid(kUser), root = SessionService::Uid(0);
  ASSERT_TRUE(service.Hello(&user).ok);
  EXPECT_FALSE(Has(Events(service.Call(&user, "GetEvents")), "early line"));
  ASSERT_TRUE(service.Hello(&root).ok);
  EXPECT_TRUE(Has(Events(service.Call(&root, "GetEvents")), "early line"));
}

// The status an observer polls says whether the service runs and when it backs up, not
// what it works on (the operation reports name files).
TEST(ObserverCallsTest, AnObserversStatusLeavesOutTheOperationReports) {
  SessionService service;
  service.Configure(0, "");
  struct Case {
    const char* what;
    KXRCaller caller;
    bool reports;
  };
  const Case cases[] = {{"root", SessionService::Uid(0), true},
                        {"an ordinary user", SessionService::Uid(kUser), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KXRCaller caller = c.caller;
    ASSERT_TRUE(service.Hello(&caller).ok);
    const int manager = service.Call(&caller, "ManagerRetain").Int("objectHandle");
    const CallResult r = service.Call(
        &caller, "GetEvents", {IntParam("optionalManagerHandle", manager), Int64Param("lastLoggerModifiedTime", 0)});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(Has(r.text, "operationReports"), c.reports);
    EXPECT_TRUE(Has(r.text, "isConfigured"));
    EXPECT_TRUE(Has(r.text, "nextBackupJobTime"));
    EXPECT_TRUE(Has(r.text, "serverTime"));
  }
}

// A configuration with a new monitor password, or one that asks it where none was
// asked, ends every greeting; one that stops asking ends none.
TEST(ObserverCallsTest, GreetingsEndWhenTheMonitorPasswordIsSwitchedOnOrChanged) {
  ThrottleClock clock;
  SessionService service;
  service.Configure(0, "first");
  KXRCaller user = SessionService::Uid(kUser), root = SessionService::Uid(0);
  ASSERT_TRUE(service.Hello(&user).ok);
  ASSERT_TRUE(service.Hello(&root).ok);
  struct Step {
    const char* what;
    int flags;
    const char* password;
    bool greeted;  // the earlier greeting still holds
  };
  const Step steps[] = {
      {"the same configuration again", 0, "first", true},
      {"the monitor password switched on", kSecurityMonitorPassword, "first", false},
      {"the same password again", kSecurityMonitorPassword, "first", true},
      {"another password", kSecurityMonitorPassword, "second", false},
      {"the monitor password switched off", 0, "second", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    service.Configure(s.flags, s.password);
    for (KXRCaller* c : {&user, &root})
      EXPECT_EQ(service.Call(c, "GetEvents").code, s.greeted ? 0 : xMethodCallBeforeHello);
    // Greeted again with the password in force.
    for (KXRCaller* c : {&user, &root}) ASSERT_TRUE(service.Hello(c, {StringParam("password", s.password)}).ok);
  }
}

// Wrong monitor passwords are slowed down per identity: 1 s after the first, doubling
// up to a minute; a try during the wait is refused unlooked-at; the right one clears it.
TEST(ObserverCallsTest, WrongMonitorPasswordsAreThrottledPerIdentity) {
  ThrottleClock clock;
  SessionService service;
  service.Configure(kSecurityMonitorPassword, "right");
  KXRCaller user = SessionService::Uid(kUser), other = SessionService::Uid(kUser - 1);
  auto hello = [&](KXRCaller* c, const char* password) {
    const CallResult r = service.Hello(c, {StringParam("password", password)});
    return r.ok ? std::string("ok") : std::to_string(r.code) + " " + r.message;
  };
  const std::string wrong = "75 Password required to connect monitor";
  EXPECT_EQ(hello(&user, "guess 1"), wrong);
  EXPECT_EQ(hello(&user, "right"), "75 Too many wrong passwords: try again in 1 s") << "not looked at";
  EXPECT_EQ(hello(&other, "right"), "ok") << "another identity waits for nothing";
  clock.Advance(1000);
  EXPECT_EQ(hello(&user, "guess 2"), wrong);
  clock.Advance(1999);
  EXPECT_EQ(hello(&user, "guess 3").substr(0, 30), "75 Too many wrong passwords: t");
  clock.Advance(1);
  for (int i = 0; i < 8; i++) {  // 4, 8, ... capped at 60 s
    EXPECT_EQ(hello(&user, "guess"), wrong);
    clock.Advance(60000);
  }
  EXPECT_EQ(hello(&user, "guess"), wrong);
  clock.Advance(59999);
  EXPECT_EQ(hello(&user, "right"), "75 Too many wrong passwords: try again in 1 s");
  clock.Advance(1);
  EXPECT_EQ(hello(&user, "right"), "ok");
  EXPECT_EQ(hello(&user, "guess"), wrong);
  EXPECT_EQ(hello(&user, "right"), "75 Too many wrong passwords: try again in 1 s") << "1 s again after a success";
}

// The process's observer pace on a clock the test moves by hand, emptied before and after.
class PaceClock {
 public:
  PaceClock() {
    ObserverNetworkPace::Shared().Reset();
    ObserverNetworkPace::Shared().SetTimeSource(
        [this] { return KClock::TimePoint() + std::chrono::milliseconds(ms_.load()); });
  }
  ~PaceClock() {
    ObserverNetworkPace::Shared().SetTimeSource({});
    ObserverNetworkPace::Shared().Reset();
  }
  PaceClock(const PaceClock&) = delete;
  PaceClock& operator=(const PaceClock&) = delete;
  void Advance(int64_t milliseconds) { ms_ += milliseconds; }

 private:
  std::atomic<int64_t> ms_{int64_t(1) << 30};
};

// "mgr.IsOnline" without its cache makes the service probe the online-check host. An
// observer does so once a window (60 s) each; within it the call answers from what the
// service knows. Administrators probe each time.
TEST(ObserverCallsTest, AnObserversFreshOnlineChecksReachTheNetworkOnceAMinute) {
  OnlineCheckStandin check;
  PaceClock clock;
  {
    SessionService service;
    service.Configure(0, "");
    KXRCaller user = SessionService::Uid(kUser), other = SessionService::Uid(kUser - 1), root = SessionService::Uid(0);
    std::map<KXRCaller*, int> handles;
    for (KXRCaller* caller : {&user, &other, &root}) {
      ASSERT_TRUE(service.Hello(caller).ok);
      handles[caller] = service.Call(caller, "ManagerRetain").Int("objectHandle");
    }
    const auto probes = [&] {
      const std::string json = check.Standin().RequestsJSON();
      int n = 0;
      for (size_t at = json.find("/check.txt"); at != std::string::npos; at = json.find("/check.txt", at + 1)) n++;
      return n;
    };
    struct Step {
      const char* what;
      KXRCaller* caller;
      int64_t advanceMs;  // on the pace's clock, before the calls
      int calls;
      int probes;  // made by those calls
    };
    const Step steps[] = {
        {"the observer's first", &user, 0, 1, 1},         {"the observer again within the minute", &user, 0, 20, 0},
        {"another observer's first", &other, 0, 1, 1},    {"an administrator, each time", &root, 0, 3, 3},
        {"the observer 59 s on", &user, 59000, 5, 0},     {"the observer a minute on", &user, 1000, 1, 1},
        {"and again within that minute", &user, 0, 5, 0},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      clock.Advance(step.advanceMs);
      const int before = probes();
      for (int i = 0; i < step.calls; i++) {
        const CallResult r = service.CallHandle(step.caller, handles[step.caller], "mgr.IsOnline",
                                                {Param{"useCache", "<boolean>0</boolean>"}});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(r.response->GetBoolParam("return"));
      }
      EXPECT_EQ(probes() - before, step.probes);
    }
  }
  KestrelOnlineCheck::ResetGlobal();
  KestrelHosts::Reset();
}

}  // namespace
