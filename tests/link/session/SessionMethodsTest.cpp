// The session methods: greeting, the manager's handle, the events poll, clearing the
// configuration and the per-caller objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelLog.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/service/manager/ThrottleClock.h"
#include "tests/support/RecordingEvents.h"

namespace {

// One row of the greeting table. A negative securityFlags leaves the service without settings,
// extra goes to Hello after name, major and minor, and code serves twice: as the expected result
// and to choose the follow-up checks.
struct HelloCase {
  const char* what;
  int securityFlags;  // -1: unconfigured
  std::vector<Param> extra;
  int major;
  int minor;
  std::string name;
  int code;  // 0: greeted
  const char* message;
};

TEST(SessionMethodsTest, HelloChecksProductVersionAndPassword) {
  // The rows separate the two version parts: major 2 is refused, while minor 96 and 98 are greeted
  // like 97. The password counts only with flag 0x10, and then as a whole: "secreT" differs in
  // case and "secret " by one trailing space, and both are refused with the same message as no
  // password at all.
  const HelloCase cases[] = {
      {"right", -1, {}, 3, 97, KDServiceProxy::kProductName, 0, ""},
      {"wrong product",
       -1,
       {},
       3,
       97,
       "Other Disk",
       xHelloMismatch,
       "Frontend/service product mismatch: Frontend: Other Disk; Service: Kestrel Disk Server Edition"},
      {"major 2",
       -1,
       {},
       2,
       97,
       KDServiceProxy::kProductName,
       xHelloMismatch,
       "Frontend/service protocol version mismatch: Frontend: 2; Service: 3"},
      {"minor 96", -1, {}, 3, 96, KDServiceProxy::kProductName, 0, ""},
      {"minor 98", -1, {}, 3, 98, KDServiceProxy::kProductName, 0, ""},
      {"configured without 0x10", 0x02, {}, 3, 97, KDServiceProxy::kProductName, 0, ""},
      {"0x10, no password",
       0x10,
       {},
       3,
       97,
       KDServiceProxy::kProductName,
       xSettingsPasswordInvalid,
       "Password required to connect monitor"},
      {"0x10, wrong password",
       0x10,
       {StringParam("password", "secreT")},
       3,
       97,
       KDServiceProxy::kProductName,
       xSettingsPasswordInvalid,
       "Password required to connect monitor"},
      {"0x10, longer password",
       0x10,
       {StringParam("password", "secret ")},
       3,
       97,
       KDServiceProxy::kProductName,
       xSettingsPasswordInvalid,
       "Password required to connect monitor"},
      {"0x10, right password", 0x10, {StringParam("password", "secret")}, 3, 97, KDServiceProxy::kProductName, 0, ""},
  };
  ThrottleClock clock;
  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.what);
    SessionService service;
    if (c.securityFlags >= 0) service.Configure(c.securityFlags, "secret");
    KXRCaller caller = SessionService::Uid(1000);
    const CallResult hello = service.Hello(&caller, c.extra, c.major, c.minor, c.name);
    EXPECT_EQ(hello.code, c.code);
    EXPECT_EQ(hello.message, c.message);
    // A refused call carries no response object, since Call fills it only when the dispatch
    // returns, so the pointer is touched only on success.
    if (hello.ok) {
      EXPECT_FALSE(hello.response->HasParam("return"));
    }
    // GetEvents serves as a probe: it needs a greeted caller, so its code shows what the gate
    // remembers of this caller and not just what Hello answered. A success leaves code at its
    // default of 0.
    const CallResult events = service.Call(&caller, "GetEvents");
    EXPECT_EQ(events.code, c.code == 0 ? 0 : xMethodCallBeforeHello) << "greeted only by a successful Hello";
    if (c.code == xSettingsPasswordInvalid) {
      clock.Advance(1000);  // the wait after a wrong password
      EXPECT_TRUE(service.Hello(&caller, {StringParam("password", "secret")}).ok) << "a later right password";
      EXPECT_TRUE(service.Call(&caller, "GetEvents").ok);
    }
  }
}

// Both minors are measured against the service's 97: 96 gives the "older" text and 98 the "newer"
// one, and both greetings still succeed. The reports are compared by position, so the order of the
// two Hello calls must match the order of texts.
TEST(SessionMethodsTest, AnOtherMinorVersionIsLoggedAtLevelThree) {
  SessionService service;
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  const int level = DebugLevel();
  SetDebugLevel(3);
  KXRCaller caller = SessionService::Uid(1000);
  EXPECT_TRUE(service.Hello(&caller, {}, 3, 96).ok);
  EXPECT_TRUE(service.Hello(&caller, {}, 3, 98).ok);
  // Level and sink belong to the whole process. They are put back before the first ASSERT, which
  // could leave the function early with the sink still pointing at the local events object.
  SetDebugLevel(level);
  SetApplicationEventsSink(nullptr);
  const std::vector<RecordingEvents::Report> reports = events.Reports();
  // Fatal on a wrong count, because the loop below reads reports[0] and reports[1] without a
  // further check.
  ASSERT_EQ(reports.size(), 2u);
  const char* texts[] = {"Frontend software is an older version than running service",
                         "Frontend software is a newer version than running service"};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(reports[i].type, kReportWarning);
    EXPECT_EQ(reports[i].code, xHelloMismatch);
    EXPECT_EQ(reports[i].message, texts[i]);
    EXPECT_EQ(reports[i].details,
              "Your frontend software version does not match your server software version. Some features may not "
              "work properly unless you are running the same version.");
  }
}

TEST(SessionMethodsTest, OnlyPingHelloAndClearConfigComeBeforeHello) {
  SessionService service;
  KXRCaller caller = SessionService::Uid(0);
  const CallResult ping = service.Call(&caller, "Ping");
  ASSERT_TRUE(ping.ok);
  EXPECT_EQ(ping.String("return"), "pong");
  EXPECT_TRUE(service.Call(&caller, "ClearConfig").ok);
  // "Nonsense" is in the list to fix the order of the two checks: before Hello it gets
  // xMethodCallBeforeHello like a real method, and only after Hello the xMethodNotFound that tells
  // it is unknown.
  const char* later[] = {"GetEvents",     "ManagerRetain",    "ManagerRelease", "GetLastConfigFileName",
                         "logger.Create", "backupsel.Create", "Nonsense"};
  for (const char* method : later) {
    const CallResult r = service.Call(&caller, method);
    EXPECT_EQ(r.code, xMethodCallBeforeHello) << method;
    EXPECT_EQ(r.message, std::string("Method call received but hello must come first: ") + method);
  }
  ASSERT_TRUE(service.Hello(&caller).ok);
  const CallResult unknown = service.Call(&caller, "Nonsense");
  EXPECT_EQ(unknown.code, xMethodNotFound);
  EXPECT_EQ(unknown.message, "Method Nonsense not recognized.");
  // A manager method without the manager's handle comes to the proxy, which knows it not.
  EXPECT_EQ(service.Call(&caller, "mgr.IsConfigured").code, xMethodNotFound);
}

// No "mgr.NoSuchOperation" exists, so even a live handle ends in an error; the test tells live
// from dead by whether that code is xBadObjectHandle. A handle lasts from one ManagerRetain to the
// next: h1 outlasts the release and dies when h2 is given out.
TEST(SessionMethodsTest, EveryManagerRetainEndsThePreviousHandle) {
  SessionService service;
  KXRCaller caller = SessionService::Admin(1000);
  ASSERT_TRUE(service.Hello(&caller).ok);
  const CallResult first = service.Call(&caller, "ManagerRetain");
  ASSERT_TRUE(first.ok);
  const int h1 = first.Int("objectHandle");
  // The handle reaches the manager (which answers its own "mgr." names).
  EXPECT_NE(service.CallHandle(&caller, h1, "mgr.NoSuchOperation").code, xBadObjectHandle);
  EXPECT_TRUE(service.Call(&caller, "ManagerRelease").ok);
  EXPECT_NE(service.CallHandle(&caller, h1, "mgr.NoSuchOperation").code, xBadObjectHandle) << "release keeps it";

  const int h2 = service.Call(&caller, "ManagerRetain").Int("objectHandle");
  EXPECT_NE(h1, h2);
  EXPECT_EQ(service.CallHandle(&caller, h1, "mgr.NoSuchOperation").code, xBadObjectHandle);
  // A dead handle fails the whole call; GetEvents does not fall back to the answer it gives
  // without a handle.
  const CallResult stale = service.Call(
      &caller, "GetEvents", {IntParam("optionalManagerHandle", h1), Int64Param("lastLoggerModifiedTime", 0)});
  EXPECT_EQ(stale.code, xBadObjectHandle);
  EXPECT_EQ(stale.message, "");

  const CallResult events = service.Call(
      &caller, "GetEvents", {IntParam("optionalManagerHandle", h2), Int64Param("lastLoggerModifiedTime", 0)});
  ASSERT_TRUE(events.ok);
  EXPECT_EQ(events.String("events"), "");
  const CallResult plain = service.Call(&caller, "GetEvents");
  ASSERT_TRUE(plain.ok);
  EXPECT_TRUE(plain.Has("events"));
  EXPECT_FALSE(plain.Has("data"));

  // A handle of another object is no manager handle.
  const int logger = service.Call(&caller, "logger.Create").Int("objectHandle");
  // The logger's handle is live, so this refusal depends on what kind of object stands behind it
  // and not on whether it exists.
  EXPECT_EQ(service
                .Call(&caller, "GetEvents",
                      {IntParam("optionalManagerHandle", logger), Int64Param("lastLoggerModifiedTime", 0)})
                .code,
            xBadObjectHandle);
}

TEST(SessionMethodsTest, ClearConfigByAnAdminInstallsAnUnconfiguredManagerUnderANewHandle) {
  SessionService service;
  service.Configure(0, "secret");
  // Checked first, so that the file's absence after ClearConfig proves a deletion.
  ASSERT_TRUE(service.SettingsFileExists());
  KXRCaller admin = SessionService::Uid(0);
  ASSERT_TRUE(service.Hello(&admin).ok);
  const int before = service.Call(&admin, "ManagerRetain").Int("objectHandle");
  const int proxyBefore = service.Proxy().ManagerHandle();
  // Kept for comparing addresses only: the replaced manager goes to the dispatcher for deletion
  // and must not be used through this pointer. The addresses cannot be equal by reuse, as
  // SetManager receives the finished new manager while the old one still exists.
  KestrelDiskManager* old = &service.Manager();

  ASSERT_TRUE(service.Call(&admin, "ClearConfig").ok);
  EXPECT_FALSE(service.SettingsFileExists());
  EXPECT_NE(&service.Manager(), old);
  EXPECT_FALSE(service.Manager().IsConfigured());
  EXPECT_NE(service.Proxy().ManagerHandle(), proxyBefore);
  EXPECT_EQ(service.CallHandle(&admin, before, "mgr.NoSuchOperation").code, xBadObjectHandle);
  const int after = service.Call(&admin, "ManagerRetain").Int("objectHandle");
  EXPECT_NE(after, before);
  EXPECT_NE(service.CallHandle(&admin, after, "mgr.NoSuchOperation").code, xBadObjectHandle);
  EXPECT_TRUE(service.Proxy().GetManager().manager == &service.Manager());
}

TEST(SessionMethodsTest, SmallSettingsMethods) {
  SessionService service;
  KXRCaller caller = SessionService::Admin(1000);
  ASSERT_TRUE(service.Hello(&caller).ok);
  const int level = DebugLevel();
  EXPECT_TRUE(service.Call(&caller, "SetDebugLevel", {IntParam("level", 7)}).ok);
  EXPECT_EQ(DebugLevel(), 7);
  // Put back at once, as the level holds for the whole process and later tests would run with 7.
  SetDebugLevel(level);
  EXPECT_EQ(service.Call(&caller, "SetDebugLevel").code, xXMLParseFailed);
  service.Configure(0, "");
  const CallResult name = service.Call(&caller, "GetLastConfigFileName");
  ASSERT_TRUE(name.ok);
  EXPECT_NE(name.String("return").find("kestreldiskserver-settings.xml"), std::string::npos) << name.String("return");
}

// A token holder outside the admin group could not mount a network drive: the volume's
// password file is the admin group's alone. The service hands the credentials to this
// computer's administrators over the link, and to nobody else.
TEST(SessionMethodsTest, TheVolumesCredentialsGoToLocalAdministratorsOnly) {
  constexpr int kUser = 65534;  // "nobody": no administrator
  SessionService service;
  CStr user, expected;
  ASSERT_TRUE(service.VolumeCredentials(user, expected));
  // An empty password would make the comparisons below worthless, and a search for an empty text
  // matches at position 0, so the length is settled first.
  ASSERT_EQ(expected.Length(), 64u);
  KXRCaller tokenHolder = SessionService::Uid(kUser);
  KXRCaller observer = SessionService::Uid(kUser + 1);
  KXRCaller relay;
  relay.front = KXRCaller::kRelay;
  relay.party = "party-a";
  relay.admin = true;  // even one its front vouches for: the volume is not on its computer
  KXRCaller unknown = SessionService::Nobody();
  // All three greetings succeed, so the differing answers later come from the callers' rights.
  // Only the first sends the install token.
  ASSERT_TRUE(service.Hello(&tokenHolder, {StringParam("token", service.Token())}).ok);
  ASSERT_TRUE(service.Hello(&observer).ok);
  ASSERT_TRUE(service.Hello(&relay).ok);
  struct Case {
    const char* who;
    KXRCaller caller;
    int code;
  };
  const Case cases[] = {
      {"root", SessionService::Uid(0), 0},
      {"a member of the admin group", SessionService::Admin(1000), 0},
      {"a token holder outside the admin group", tokenHolder, 0},
      {"an observer", observer, xAccessDenied},
      {"a relay party", relay, xAccessDenied},
      {"nobody known", unknown, xInvalidXmlRpcClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    KXRCaller caller = c.caller;
    // The token holder greets a second time here without its token and must still get the
    // credentials. The relay was greeted above, and the unknown caller stays ungreeted because it
    // is expected to fail for being nobody, with xInvalidXmlRpcClient.
    if (c.code != xInvalidXmlRpcClient && caller.front == KXRCaller::kLocal && !service.Hello(&caller).ok)
      ADD_FAILURE() << "no greeting";
    const CallResult r = service.Call(&caller, "GetVolumeCredentials");
    EXPECT_EQ(r.code, c.code) << r.message;
    if (c.code == 0) {
      EXPECT_EQ(r.String("user"), "kestreldisk");
      EXPECT_EQ(r.String("password"), std::string(expected.View()));
    } else {
      // Searches the whole response text and not only the "password" parameter, so the password
      // would also be found elsewhere in the answer.
      EXPECT_EQ(r.text.find(expected.c_str()), std::string::npos) << "the password went out";
    }
  }
}

TEST(SessionMethodsTest, CreatedObjectsAnswerTheirDelete) {
  SessionService service;
  service.Configure(0, "");
  KXRCaller caller = SessionService::Admin(1000);
  ASSERT_TRUE(service.Hello(&caller).ok);
  const std::string job = "<?xml version=\"1.0\"?><BackupJobConfig><jobName>Nightly</jobName></BackupJobConfig>";
  struct Case {
    const char* create;
    std::vector<Param> params;
    const char* prefix;
    int unknownCode;  // what a name of the prefix the object does not know gives (0: an empty answer)
  };
  const Case cases[] = {
      {"logger.Create", {}, "logger.", xMethodNotFound},
      {"backupsel.Create", {}, "backupsel.", xMethodNotFound},
      {"bjo.Create", {StringParam("configuration", job)}, "bjo.", 0},
  };
  // Each round starts and ends with no object owned, so the count of 1 in between belongs to the
  // object just created. The second Delete shows that the first one ended the handle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    const CallResult created = service.Call(&caller, c.create, c.params);
    // Fatal, because created.Int would read a response that a failed call does not have.
    ASSERT_TRUE(created.ok) << created.message;
    const int h = created.Int("objectHandle");
    const CallResult other = service.CallHandle(&caller, h, std::string(c.prefix) + "Nothing");
    EXPECT_EQ(other.code, c.unknownCode);
    EXPECT_EQ(service.Dispatcher().OwnedCount(caller.Identity()), 1);
    EXPECT_TRUE(service.CallHandle(&caller, h, std::string(c.prefix) + "Delete").ok);
    EXPECT_EQ(service.CallHandle(&caller, h, std::string(c.prefix) + "Delete").code, xBadObjectHandle);
    EXPECT_EQ(service.Dispatcher().OwnedCount(caller.Identity()), 0);
  }
  // The activity logger reads the cache folder's logs.
  EXPECT_TRUE(std::filesystem::is_directory(service.Root() + "/cache/logs"));

  // Three ways to give no usable job: a tag left open, well-formed XML with another root element,
  // and no configuration at all. All get xXMLParseFailed, and the final count of 0 shows that none
  // left an object with the caller.
  const CallResult broken = service.Call(&caller, "bjo.Create", {StringParam("configuration", "<BackupJobConfig>")});
  EXPECT_EQ(broken.code, xXMLParseFailed);
  EXPECT_FALSE(broken.message.empty());
  EXPECT_EQ(service.Call(&caller, "bjo.Create", {StringParam("configuration", "<GlobalConfig/>")}).code,
            xXMLParseFailed);
  EXPECT_EQ(service.Call(&caller, "bjo.Create").code, xXMLParseFailed);
  EXPECT_EQ(service.Dispatcher().OwnedCount(caller.Identity()), 0);
}

}  // namespace
