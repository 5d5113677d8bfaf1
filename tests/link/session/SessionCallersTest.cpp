// Who may drive the service: unidentified callers, greeting kept per identity, handles
// that answer only their identity, administrators for "ClearConfig", the install token,
// its holder an administrator on every connection of its uid, and a caller's objects
// counted and never another's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelLog.h"
#include "service/selection/BackupSelectionController.h"
#include "tests/link/session/SessionTestSupport.h"

namespace {

// An unidentified caller (a front that could vouch for nobody) gets 136 for everything
// but "Ping" and a "Hello" with the right token, also by a valid handle.
TEST(SessionCallersTest, AnUnidentifiedCallerIsRefused) {
  SessionService service;
  KXRCaller user = SessionService::Admin(1000);
  ASSERT_TRUE(service.Hello(&user).ok);
  const int manager = service.Call(&user, "ManagerRetain").Int("objectHandle");
  const int logger = service.Call(&user, "logger.Create").Int("objectHandle");
  struct Case {
    const char* what;
    std::function<CallResult(KXRCaller*)> call;
    int code;
  };
  const Case cases[] = {
      {"Ping", [&](KXRCaller* c) { return service.Call(c, "Ping"); }, 0},
      {"Hello", [&](KXRCaller* c) { return service.Hello(c); }, xInvalidXmlRpcClient},
      {"Hello, wrong token",
       [&](KXRCaller* c) { return service.Hello(c, {StringParam("token", std::string(64, '0'))}); },
       xInvalidXmlRpcClient},
      {"GetEvents", [&](KXRCaller* c) { return service.Call(c, "GetEvents"); }, xInvalidXmlRpcClient},
      {"ClearConfig", [&](KXRCaller* c) { return service.Call(c, "ClearConfig"); }, xInvalidXmlRpcClient},
      {"logger.Create", [&](KXRCaller* c) { return service.Call(c, "logger.Create"); }, xInvalidXmlRpcClient},
      {"mgr. with a valid handle", [&](KXRCaller* c) { return service.CallHandle(c, manager, "mgr.NoSuchOperation"); },
       xInvalidXmlRpcClient},
      {"logger. with a valid handle", [&](KXRCaller* c) { return service.CallHandle(c, logger, "logger.Delete"); },
       xInvalidXmlRpcClient},
  };
  for (bool withRecord : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (withRecord ? "" : ", no caller record"));
      KXRCaller nobody = SessionService::Nobody();
      EXPECT_EQ(c.call(withRecord ? &nobody : nullptr).code, c.code);
    }
  }
  EXPECT_EQ(service.Dispatcher().OwnedCount(user.Identity()), 1) << "the logger is still there";

  // With the install token the same connection is identified, greeted and an admin.
  KXRCaller tool = SessionService::Nobody();
  ASSERT_TRUE(service.Hello(&tool, {StringParam("token", service.Token())}).ok);
  EXPECT_TRUE(tool.tokenHolder);
  EXPECT_TRUE(service.Call(&tool, "GetEvents").ok);
  EXPECT_TRUE(KDSessionGate::IsAdmin(&tool));
  EXPECT_EQ(service.CallHandle(&tool, logger, "logger.Delete").code, xBadObjectHandle) << "another's handle";
}

TEST(SessionCallersTest, GreetingIsKeptPerIdentity) {
  SessionService service;
  KXRCaller first = SessionService::Uid(1000);
  ASSERT_TRUE(service.Hello(&first).ok);
  struct Case {
    const char* what;
    KXRCaller caller;
    int code;
  };
  KXRCaller relayA, relayB;
  relayA.front = relayB.front = KXRCaller::kRelay;
  relayA.party = "party-a";
  relayB.party = "party-b";
  const Case cases[] = {
      {"the same uid, reconnected", SessionService::Uid(1000), 0},
      {"another uid", SessionService::Uid(1001), xMethodCallBeforeHello},
      {"root", SessionService::Uid(0), xMethodCallBeforeHello},
      {"a relay party", relayA, xMethodCallBeforeHello},
  };
  for (const Case& c : cases) {
    KXRCaller caller = c.caller;
    EXPECT_EQ(service.Call(&caller, "GetEvents").code, c.code) << c.what;
  }
  KXRCaller a = relayA, b = relayB;
  ASSERT_TRUE(service.Hello(&a).ok);
  EXPECT_TRUE(service.Call(&a, "GetEvents").ok);
  EXPECT_EQ(service.Call(&b, "GetEvents").code, xMethodCallBeforeHello) << "greeted per party";

  // A call by handle passes the same check: an object registered for an identity that
  // never said Hello does not answer it.
  KXRCaller stranger = SessionService::Admin(1002);
  const int h = service.Dispatcher().AddOwned(std::make_unique<BackupSelectionController>(), stranger.Identity());
  EXPECT_EQ(service.CallHandle(&stranger, h, "backupsel.Delete").code, xMethodCallBeforeHello);
  ASSERT_TRUE(service.Hello(&stranger).ok);
  EXPECT_TRUE(service.CallHandle(&stranger, h, "backupsel.Delete").ok);
}

TEST(SessionCallersTest, AHandleAnswersOnlyTheIdentityThatGotIt) {
  SessionService service;
  KXRCaller alice = SessionService::Admin(1000), bob = SessionService::Admin(1001);
  ASSERT_TRUE(service.Hello(&alice).ok);
  ASSERT_TRUE(service.Hello(&bob).ok);
  const int logger = service.Call(&alice, "logger.Create").Int("objectHandle");
  const int manager = service.Call(&alice, "ManagerRetain").Int("objectHandle");
  EXPECT_EQ(service.CallHandle(&bob, logger, "logger.Delete").code, xBadObjectHandle);
  EXPECT_EQ(service.CallHandle(&bob, manager, "mgr.NoSuchOperation").code, xBadObjectHandle);
  EXPECT_EQ(service
                .Call(&bob, "GetEvents",
                      {IntParam("optionalManagerHandle", manager), Int64Param("lastLoggerModifiedTime", 0)})
                .code,
            xBadObjectHandle);
  EXPECT_TRUE(service.CallHandle(&alice, logger, "logger.Delete").ok);
}

// Two users' monitors each keep their manager handle: a "ManagerRetain" ends only the
// handle its own identity retained before.
TEST(SessionCallersTest, ARetainEndsOnlyTheSameIdentitysHandle) {
  SessionService service;
  KXRCaller alice = SessionService::Admin(1000), bob = SessionService::Admin(1001);
  ASSERT_TRUE(service.Hello(&alice).ok);
  ASSERT_TRUE(service.Hello(&bob).ok);
  const int hers = service.Call(&alice, "ManagerRetain").Int("objectHandle");
  const int his = service.Call(&bob, "ManagerRetain").Int("objectHandle");
  EXPECT_NE(service.CallHandle(&alice, hers, "mgr.NoSuchOperation").code, xBadObjectHandle);
  EXPECT_NE(service.CallHandle(&bob, his, "mgr.NoSuchOperation").code, xBadObjectHandle);
  const int hersAgain = service.Call(&alice, "ManagerRetain").Int("objectHandle");
  EXPECT_EQ(service.CallHandle(&alice, hers, "mgr.NoSuchOperation").code, xBadObjectHandle);
  EXPECT_NE(service.CallHandle(&alice, hersAgain, "mgr.NoSuchOperation").code, xBadObjectHandle);
  EXPECT_NE(service.CallHandle(&bob, his, "mgr.NoSuchOperation").code, xBadObjectHandle);
  EXPECT_TRUE(service.Proxy().GetManager().manager == &service.Manager());
}

// Only administrators clear the configuration, greeted or not (the monitor's way out
// when its password is lost); anyone else gets 97 and the settings file stays.
TEST(SessionCallersTest, OnlyAnAdministratorClearsTheConfiguration) {
  ScopedKestrelSetting group(linkAdminGroupSetting, "kd-no-such-group");
  struct Case {
    const char* what;
    KXRCaller caller;
    bool greet;
    bool cleared;
  };
  KXRCaller vouched = SessionService::Uid(1000);
  vouched.admin = true;
  const Case cases[] = {
      {"a user, greeted", SessionService::Uid(1000), true, false},
      {"a user, not greeted", SessionService::Uid(1000), false, false},
      {"root, not greeted", SessionService::Uid(0), false, true},
      {"root, greeted", SessionService::Uid(0), true, true},
      {"a caller the front knows as admin", vouched, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionService service;
    service.Configure(0, "");
    KXRCaller caller = c.caller;
    if (c.greet) {
      ASSERT_TRUE(service.Hello(&caller).ok);
    }
    const CallResult r = service.Call(&caller, "ClearConfig");
    EXPECT_EQ(r.code, c.cleared ? 0 : xAccessDenied);
    EXPECT_EQ(service.SettingsFileExists(), !c.cleared);
    EXPECT_EQ(service.Manager().IsConfigured(), !c.cleared);
  }
  // A token holder is an administrator.
  SessionService service;
  service.Configure(0, "");
  KXRCaller tool = SessionService::Nobody();
  ASSERT_TRUE(service.Hello(&tool, {StringParam("token", service.Token())}).ok);
  EXPECT_TRUE(service.Call(&tool, "ClearConfig").ok);
  EXPECT_FALSE(service.SettingsFileExists());
}

// A user who presented the install token on one connection is an administrator on every
// connection of its uid: those open already and those it opens later (a monitor's
// transport keeps several). Another user is not, and the "Hello" answer tells each
// caller whether it only watches.
TEST(SessionCallersTest, ATokenHolderIsAnAdministratorOnEveryConnectionOfItsUid) {
  constexpr int kHolder = 65534;  // "nobody": no administrator by uid or group
  SessionService service;
  service.Configure(0, "");
  KXRCaller before = SessionService::Uid(kHolder);  // a connection open before the token came
  ASSERT_TRUE(service.Hello(&before).ok);
  EXPECT_EQ(service.Call(&before, "GetLastConfigFileName").code, xAccessDenied);

  KXRCaller presenting = SessionService::Uid(kHolder);
  const CallResult hello = service.Hello(&presenting, {StringParam("token", service.Token())});
  ASSERT_TRUE(hello.ok) << hello.message;
  EXPECT_FALSE(hello.response->GetBoolParam("observer"));
  KXRCaller later = SessionService::Uid(kHolder);
  KXRCaller other = SessionService::Uid(kHolder - 1);
  ASSERT_TRUE(service.Hello(&other).ok);
  struct Case {
    const char* what;
    KXRCaller* connection;
    bool admin;
  };
  const Case cases[] = {
      {"the connection that presented the token", &presenting, true},
      {"a connection of the same uid open before", &before, true},
      {"a connection of the same uid opened after", &later, true},
      {"another user's connection", &other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service.Call(c.connection, "GetLastConfigFileName").code, c.admin ? 0 : xAccessDenied);
    EXPECT_EQ(service.Call(c.connection, "SetDebugLevel", {IntParam("level", DebugLevel())}).code,
              c.admin ? 0 : xAccessDenied);
    const CallResult again = service.Hello(c.connection);
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.response->GetBoolParam("observer"), !c.admin);
  }
}

TEST(SessionCallersTest, TheAdminGroupIsASetting) {
  KXRCaller caller = SessionService::Uid(12345);
  caller.gid = 0;  // the group "root" has id 0
  {
    ScopedKestrelSetting group(linkAdminGroupSetting, "root");
    EXPECT_TRUE(KDSessionGate::IsAdmin(&caller));
  }
  ScopedKestrelSetting group(linkAdminGroupSetting, "kd-no-such-group");
  EXPECT_FALSE(KDSessionGate::IsAdmin(&caller));
  EXPECT_FALSE(KDSessionGate::IsAdmin(nullptr));
  // The "Hello" answer names it to any caller, so an observer's monitor says whom to ask.
  SessionService service;
  KXRCaller user = SessionService::Uid(1000);
  const CallResult hello = service.Hello(&user);
  ASSERT_TRUE(hello.ok) << hello.message;
  CStr named;
  hello.response->GetStringParam("adminGroup", named);
  EXPECT_EQ(std::string(named.c_str()), "kd-no-such-group");
}

TEST(SessionCallersTest, TheInstallTokenIsPrivateAndKept) {
  SessionService service;
  const std::string folder = std::string(service.ConfigurationFolder().View());
  const std::string path = folder + "/" + KDSessionGate::kTokenFileName;
  const std::string token = service.Token();
  ASSERT_EQ(token.size(), 64u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  KDSessionGate again;
  again.LoadToken(folder.c_str());
  EXPECT_EQ(service.Token(), token) << "kept across starts";
  EXPECT_TRUE(again.CheckToken(CStr(std::string_view(token))));
  EXPECT_FALSE(again.CheckToken(CStr(std::string_view(token.substr(0, 63)))));
  EXPECT_FALSE(again.CheckToken(""));
  EXPECT_FALSE(KDSessionGate().CheckToken(""));

  // A file others may read is a token no more: a new one is made, private again.
  ::chmod(path.c_str(), 0644);
  KDSessionGate fresh;
  fresh.LoadToken(folder.c_str());
  EXPECT_NE(service.Token(), token);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fresh.CheckToken(CStr(std::string_view(token))));
}

// A caller making objects without deleting them cannot exhaust the table for others nor
// leak them (ASan): past the limit it is refused, and with a limit above the table's
// size its own least recently used objects are taken over and deleted.
TEST(SessionCallersTest, ThreeHundredLoggersWithoutDeleteLeakNothing) {
  struct Case {
    const char* limit;
    int refused;  // of 300
  };
  const Case cases[] = {{nullptr, 300 - 64}, {"1000", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "default");
    std::unique_ptr<ScopedKestrelSetting> limit;
    if (c.limit) limit = std::make_unique<ScopedKestrelSetting>(xmlrpcObjectLimitSetting, c.limit);
    SessionService service;
    service.Configure(0, "");
    KXRCaller alice = SessionService::Admin(1000), bob = SessionService::Admin(1001);
    ASSERT_TRUE(service.Hello(&alice).ok);
    ASSERT_TRUE(service.Hello(&bob).ok);
    const int bobs = service.Call(&bob, "logger.Create").Int("objectHandle");
    const int manager = service.Call(&bob, "ManagerRetain").Int("objectHandle");
    int refused = 0;
    for (int i = 0; i < 300; i++) {
      const CallResult r = service.Call(&alice, "logger.Create");
      if (!r.ok) {
        EXPECT_EQ(r.code, xAccessDenied);
        refused++;
      }
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_LE(service.Dispatcher().OwnedCount(alice.Identity()), KXRDispatcher::kSlotCount - 2);
    EXPECT_NE(service.CallHandle(&bob, manager, "mgr.NoSuchOperation").code, xBadObjectHandle);
    EXPECT_TRUE(service.CallHandle(&bob, bobs, "logger.Delete").ok) << "bob's handle intact";
  }
}

}  // namespace
