/*
 * Answers questions about the machine and its accounts through libc, looks up IPv4 addresses, runs
 * shell commands and raises the descriptor limit. The account queries build on each other:
 * IsAdminUser finds the admin group's id, then IsUserInGroup takes the primary group from
 * FindUserGroupID and searches the list from UserGroups. Both host lookups try dotted text first
 * and hand names to LookUpIPv4, which calls the resolver held in g_hostResolver. That atomic
 * pointer and the lock around the getpwent walk protect shared state, while single account lookups
 * use the reentrant _r calls with buffers of their own.
 */
#include "foundation/port/KestrelPortSystem.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/text/KestrelUTF8.h"

extern char** environ;

namespace {

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// getpwent walks process-wide state.
std::mutex g_userDatabaseLock;

// Null stands for SystemResolver; LookUpIPv4 chooses at each call, so a replacement counts from
// the next lookup on.
std::atomic<HostResolver> g_hostResolver{nullptr};

int SystemResolver(const char* host, const struct addrinfo* hints, struct addrinfo** result) {
  return getaddrinfo(host, nullptr, hints, result);
}

// Resolves a name to its first IPv4 address (network order); throws on failure.
uint32_t LookUpIPv4(const char* host) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  HostResolver resolver = g_hostResolver.load(std::memory_order_acquire);
  const int rc = (resolver ? resolver : SystemResolver)(host, &hints, &result);
  // A replaced resolver may answer 0 and still give no list; that counts as a failure too, with 0
  // as the code in the message.
  if (rc != 0 || !result) {
    if (result) freeaddrinfo(result);
    KD_THROW(xDNSLookupFailed, "DNS Error Code: %d", rc);
  }
  uint32_t address = 0;
  // Only the first entry is looked at. If it holds no IPv4 address the answer stays 0, which
  // ResolveHostName turns into false.
  if (result->ai_family == AF_INET && result->ai_addr)
    address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return address;
}

}  // namespace

bool GetMachineName(char* buffer, unsigned size) {
  if (!buffer || size == 0) return true;
  std::memset(buffer, 0, size);
  // One byte less than the array is offered, so the zero fill ends the text even when gethostname
  // cuts the name without a terminator.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return true;
  CStr name = IsValidUTF8(host) ? CStr(host) : SystemEncodingToUTF8(host);
  unsigned n = name.Length();
  // name[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character and n moves back. With size 4 and "abé" (61 62 C3 A9), n starts at 3, finds A9 and
  // drops to 2, leaving "ab".
  if (n > size - 1) {
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;  // keep whole characters
  }
  std::memcpy(buffer, name.c_str(), n);
  return true;
}

CStr GetComputerName() {
  char name[255];
  if (!GetMachineName(name, sizeof name)) return CStr();
  return CStr(name);
}

CStr GetCurrentUserName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return CStr();
  return CStr(found->pw_name);
}

KestrelSetting homeFolderPrefixSetting("homeFolderPrefix", "/home/");

void ListLocalUsers(KestrelStringArray& users) {
  const CStr prefix = homeFolderPrefixSetting.Get();
  // Held for the whole walk: two walks at once would share one cursor and each miss accounts.
  std::lock_guard<std::mutex> lock(g_userDatabaseLock);
  setpwent();
  while (struct passwd* pw = getpwent()) {
    // The text test comes first, so stat runs only for matching accounts. An empty prefix matches
    // every home folder.
    if (pw->pw_name && pw->pw_dir && std::strncmp(pw->pw_dir, prefix.c_str(), prefix.Length()) == 0 &&
        IsFolder(pw->pw_dir))
      users.Add(pw->pw_name);
  }
  endpwent();
}

CStr GetUserHomeFolder(const char* accountName) {
  if (!accountName || !*accountName) return CStr();
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  for (;;) {
    const int rc = getpwnam_r(accountName, &pw, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 16 MiB; at that
    // size ERANGE is a failure like the others.
    if (rc == ERANGE && buffer.size() < (size_t(1) << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return CStr();
    return CStr(found->pw_dir);
  }
}

void GetEffectiveUserAndGroup(uid_t& uid, gid_t& gid) {
  uid = geteuid();
  gid = getegid();
}

KestrelSetting adminGroupSetting("adminGroup", "sudo");

bool FindGroupID(const char* name, gid_t& gid) {
  if (!name || !*name) return false;
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  for (;;) {
    const int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // A group entry carries its member list, so a large group is what makes this buffer grow.
    if (rc == ERANGE && buffer.size() < (size_t(1) << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return false;
    gid = found->gr_gid;
    return true;
  }
}

bool FindUserGroupID(uid_t uid, gid_t& gid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  gid = found->pw_gid;
  return true;
}

std::vector<gid_t> UserGroups(uid_t uid, gid_t gid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {gid};
  std::vector<gid_t> groups(64);
  for (;;) {
    // count goes in as the room and comes back as the number needed. For a user in 100 groups the
    // first call fails with 100, the vector grows from 64 to 100 and the next call fits.
    int count = int(groups.size());
    if (getgrouplist(found->pw_name, gid, groups.data(), &count) >= 0) {
      groups.resize(size_t(count));
      return groups;
    }
    // A failure that asks for no more room would repeat forever, so it ends here, as does a demand
    // above 65536.
    if (count <= int(groups.size()) || count > 65536) return {gid};
    groups.resize(size_t(count));
  }
}

bool IsUserInGroup(uid_t uid, gid_t gid) {
  gid_t primary;
  if (!FindUserGroupID(uid, primary)) return false;
  for (gid_t group : UserGroups(uid, primary))
    if (group == gid) return true;
  return false;
}

bool IsAdminUser(uid_t uid) {
  // Answered before any database is asked, so root stays an admin when the lookups fail.
  if (uid == 0) return true;
  gid_t admin;
  return FindGroupID(adminGroupSetting.Get().c_str(), admin) && IsUserInGroup(uid, admin);
}

bool ResolveHostName(const char* host, CStr& address) {
  if (!host || !*host) return false;
  struct in_addr numeric {};
  if (inet_pton(AF_INET, host, &numeric) == 1) return numeric.s_addr != 0;
  struct in_addr found {};
  found.s_addr = LookUpIPv4(host);
  if (found.s_addr == 0) return false;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &found, text, sizeof text);
  address = text;
  return true;
}

void SetHostResolver(HostResolver resolver) { g_hostResolver.store(resolver, std::memory_order_release); }

uint32_t ResolveHostAddress(const char* host) {
  if (!host || !*host) return 0;
  struct in_addr numeric {};
  if (inet_pton(AF_INET, host, &numeric) == 1) return numeric.s_addr;
  return LookUpIPv4(host);
}

CStr GetDisplayName(const char* path) {
  if (!path || !*path) return CStr();
  struct stat st;
  if (lstat(path, &st) != 0) return CStr();
  // Trailing slashes go, but one character always stays: "/data/disk//" gives "disk", and "///"
  // shrinks to "/", which is returned whole.
  CStr name(path);
  while (name.Length() > 1 && name.EndsWith('/')) name.Truncate(name.Length() - 1);
  unsigned slash = name.ReverseFind('/');
  if (slash == CStr::npos || name.Length() == 1) return name;
  return name.Mid(slash + 1);
}

int RunShellCommand(const char* command) {
  if (!command) return -1;
  char shell[] = "/bin/sh";
  char option[] = "-c";
  CStr text(command);
  char* argv[] = {shell, option, const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  // A signal handler can interrupt the wait; stopping then would lose the status and leave the
  // child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Cast directly, RLIM_INFINITY would become -1, which here means failure.
  return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : int64_t(limit.rlim_cur);
}
