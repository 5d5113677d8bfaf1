/*
 * Checks what the port layer answers about the platform, the machine, its accounts, host names,
 * paths and shell commands. Where the answer depends on the machine, the test asks the operating
 * system the same question directly and compares, so it holds on any host. Host lookups and syslog
 * writes go through hooks that the tests replace, which keeps them off the network and out of the
 * system log. These hooks stay set beyond a single call, so each must be taken out again at the
 * end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelSyslog.h"
#include "tests/support/RecordingSyslog.h"
#include "tests/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(PlatformAnswers, LinuxConstants) {
  EXPECT_EQ(GetPlatformType(), 2);
  EXPECT_EQ(GetPlatformType(), kPlatformLinux);
  EXPECT_FALSE(IsNetworkDriveLetter('Z'));
  EXPECT_TRUE(HasBackupPrivilege());
  EXPECT_EQ(GetWindowsVersion(), 0);
  EXPECT_FALSE(IsNetworkVolume("/mnt/share"));
  EXPECT_EQ(Str(GetUserDisplayName("alice")), "alice");
  // All 32 bits are set, whatever the machine has mounted.
  EXPECT_EQ(GetAvailableDriveLetters(), 0xFFFFFFFFu);
  EXPECT_EQ(PortableFileAttributes(0x1234u), 0x1234u);
}

TEST(MachineAndUsers, NamesComeFromTheSystem) {
  char host[256] = {};
  // The last byte is left out of the size and stays zero, because a name that is cut off may come
  // without a terminator.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(Str(GetComputerName()), host);

  // A small buffer keeps a terminating NUL and the zero fill.
  char small[4];
  // Filled with a letter, so that a missing terminator or a buffer left untouched shows in the
  // comparison. Four bytes hold three characters and the NUL: a host called "builder" gives "bui".
  std::memset(small, 'x', sizeof small);
  EXPECT_TRUE(GetMachineName(small, sizeof small));
  EXPECT_EQ(std::string(small), std::string(host).substr(0, 3));

  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(Str(GetCurrentUserName()), pw->pw_name);

  uid_t uid = 1;
  gid_t gid = 1;
  GetEffectiveUserAndGroup(uid, gid);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(gid, getegid());
}

// The accounts of the user database whose home folder begins with the prefix and exists.
int CountAccountsUnder(const std::string& prefix) {
  int expected = 0;
  // Starts the listing from the first account again, so that each call counts all of them.
  setpwent();
  while (struct passwd* pw = getpwent())
    if (std::strncmp(pw->pw_dir, prefix.c_str(), prefix.size()) == 0 && fs::is_directory(pw->pw_dir)) expected++;
  endpwent();
  return expected;
}

TEST(MachineAndUsers, LocalUsersHaveExistingHomesUnderTheHomePrefix) {
  EXPECT_STREQ(homeFolderPrefixSetting.Default(), "/home/");
  // "/" takes in root's own home; a prefix nothing lies under lists nobody.
  for (const char* prefix : {"/home/", "/", "/no/such/prefix/"}) {
    SCOPED_TRACE(prefix);
    ScopedKestrelSetting scoped(homeFolderPrefixSetting, prefix);
    KestrelStringArray users;
    // The list is added to and not replaced: this entry must stay at index 0, which is why the
    // loop starts at 1 and the count is taken less one.
    users.Add("already there");
    ListLocalUsers(users);
    EXPECT_EQ(Str(users.Get(0)), "already there");
    for (int i = 1; i < users.Count(); i++) {
      struct passwd* pw = getpwnam(users.Get(i).c_str());
      ASSERT_NE(pw, nullptr) << users.Get(i).c_str();
      EXPECT_EQ(std::strncmp(pw->pw_dir, prefix, std::strlen(prefix)), 0);
      EXPECT_TRUE(fs::is_directory(pw->pw_dir));
    }
    // The loop shows that each name listed belongs there; the equal count shows that none was left
    // out.
    EXPECT_EQ(users.Count() - 1, CountAccountsUnder(prefix));
  }
  ScopedKestrelSetting everyone(homeFolderPrefixSetting, "/");
  KestrelStringArray users;
  ListLocalUsers(users);
  // Accounts are listed only if their home folder exists, so root can be expected only where /root
  // is present.
  if (fs::is_directory("/root")) {
    EXPECT_GE(users.IndexOf("root"), 0);
  }
}

TEST(MachineAndUsers, HomeFolderOfAnAccount) {
  struct passwd* pw = getpwnam("root");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(Str(GetUserHomeFolder("root")), pw->pw_dir);
  // An unknown, empty or null name gives an empty string and no exception.
  EXPECT_EQ(Str(GetUserHomeFolder("no-such-account-kd")), "");
  EXPECT_EQ(Str(GetUserHomeFolder("")), "");
  EXPECT_EQ(Str(GetUserHomeFolder(nullptr)), "");
}

// Names other than "localhost" (which /etc/hosts answers) fail here, as an unknown name
// does, without asking a name server: tests stay on this machine.
int LoopbackOnlyResolver(const char* host, const struct addrinfo* hints, struct addrinfo** result) {
  if (std::strcmp(host, "localhost") != 0) return EAI_NONAME;
  // The real lookup still answers "localhost", so that case runs through the system's own result
  // list and not a made-up one.
  return getaddrinfo(host, nullptr, hints, result);
}

TEST(ResolveHostName, NumericNamesAndLookups) {
  SetHostResolver(LoopbackOnlyResolver);
  CStr out("unchanged");
  EXPECT_TRUE(ResolveHostName("127.0.0.1", out));
  EXPECT_EQ(Str(out), "unchanged");
  EXPECT_FALSE(ResolveHostName("0.0.0.0", out));
  EXPECT_EQ(Str(out), "unchanged");
  EXPECT_TRUE(ResolveHostName("localhost", out));
  EXPECT_EQ(Str(out), "127.0.0.1");
  EXPECT_EQ(ResolveHostAddress("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(ResolveHostAddress("localhost"), htonl(0x7F000001));

  // A try block rather than EXPECT_THROW, because the code and texts of the exception are checked
  // too.
  try {
    ResolveHostName("no-such-host.invalid", out);
    FAIL() << "resolved an invalid name";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xDNSLookupFailed);
    EXPECT_EQ(Str(e.codeString), "xDNSLookupFailed");
    EXPECT_EQ(Str(e.errorDetails).rfind("DNS Error Code: ", 0), 0u) << e.errorDetails.c_str();
  }
  EXPECT_THROW(ResolveHostAddress("no-such-host.invalid"), KDException);
  SetHostResolver(nullptr);
}

TEST(GetDisplayName, LastComponentOfAnExistingPath) {
  TestRoot root;
  const std::string folder = root.Path() + "/Some Folder";
  fs::create_directories(folder);
  std::ofstream(folder + "/file.txt") << "x";
  EXPECT_EQ(Str(GetDisplayName((folder + "/file.txt").c_str())), "file.txt");
  EXPECT_EQ(Str(GetDisplayName((folder + "/").c_str())), "Some Folder");
  EXPECT_EQ(Str(GetDisplayName("/")), "/");
  // The path must exist: for a missing file the answer is empty, although its last component could
  // be read from the text.
  EXPECT_EQ(Str(GetDisplayName((folder + "/missing").c_str())), "");
  EXPECT_EQ(Str(GetDisplayName("")), "");
}

TEST(RunShellCommand, RunsThroughTheShellAndAnswersItsStatus) {
  TestRoot root;
  const std::string marker = root.Path() + "/ran";
  // The quotes, the redirection and "&&" work only if a shell reads the command.
  EXPECT_EQ(RunShellCommand(("echo hi > '" + marker + "' && exit 0").c_str()), 0);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(RunShellCommand("exit 3"), 3);
  // The shell kills itself here. A process ended by a signal has no exit status, so the answer is
  // -1, the same as for a null command.
  EXPECT_EQ(RunShellCommand("kill -9 $$"), -1);
  EXPECT_EQ(RunShellCommand(nullptr), -1);
}

TEST(WriteSyslog, SinkCapturesMessagesWhileInstalled) {
  {
    RecordingSyslog sink;
    // The text must not be used as a format: "%s" has to arrive unchanged. The null message after
    // it adds no entry.
    WriteSyslog("first %s stays literal");
    WriteSyslog(nullptr);
    EXPECT_EQ(sink.Messages(), std::vector<std::string>{"first %s stays literal"});
  }
  // The call answers the sink that was set before, so null proves that the recorder removed itself
  // when its block ended.
  EXPECT_EQ(SetSyslogSink(nullptr), nullptr);  // the recorder took itself out
}

}  // namespace
