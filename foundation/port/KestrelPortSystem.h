// Port layer: the system services other than file access (platform answers, machine and
// user names, host-name resolution, display names, running a shell command).
// Any thread may call these.
#pragma once

struct addrinfo;

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

class KestrelStringArray;

// Platform codes, recorded in backup streams and compared on restore.
constexpr int kPlatformWindows = 0;
constexpr int kPlatformMac = 1;
constexpr int kPlatformLinux = 2;

// Platform answers, constant on this platform.
inline int GetPlatformType() { return kPlatformLinux; }
inline bool IsNetworkDriveLetter(char) { return false; }
inline bool HasBackupPrivilege() { return true; }
inline int GetWindowsVersion() { return 0; }
inline bool IsNetworkVolume(const char*) { return false; }
inline CStr GetUserDisplayName(const char* accountName) { return CStr(accountName); }
inline void DisconnectNetworkShares() {}
inline uint32_t GetAvailableDriveLetters() { return 0xFFFFFFFFu; }
inline uint32_t PortableFileAttributes(uint32_t attributes) { return attributes; }

// Zero-fills the buffer, then writes the host name as UTF-8, cut to at most size - 1
// bytes at a character boundary so that the text stays terminated. Always true.
bool GetMachineName(char* buffer, unsigned size);

// The host name; "" when there is none. Default of the computer-name setting.
CStr GetComputerName();

// Login name of the process's real user; "" when the user database has none.
CStr GetCurrentUserName();

// Where the home folders of the computer's people lie: "/home/". A home folder counts
// when its path begins with this text, so keep the trailing '/'.
extern KestrelSetting homeFolderPrefixSetting;

// Appends the login name of every account whose home folder lies under the home-folder
// prefix and exists as a folder, in the order of the user database.
void ListLocalUsers(KestrelStringArray& users);

// The home folder the user database gives the account; "" when it has no such account.
CStr GetUserHomeFolder(const char* accountName);

void GetEffectiveUserAndGroup(uid_t& uid, gid_t& gid);

// The group whose members administer this computer's service ("sudo"): they may do
// what root may through the service's and the helper's local sockets.
extern KestrelSetting adminGroupSetting;

// The id of the group of that name; false when the group database has none.
bool FindGroupID(const char* name, gid_t& gid);

// The user's primary group from the user database; false when it has no such user.
bool FindUserGroupID(uid_t uid, gid_t& gid);

// True when the user database makes the user a member of the group: as the user's
// primary group or in the group's member list.
bool IsUserInGroup(uid_t uid, gid_t gid);
// The groups of user uid when its primary group is gid: gid first, then every group that
// lists the user as a member; gid alone for an unknown user.
std::vector<gid_t> UserGroups(uid_t uid, gid_t gid);

// True for root and for the admin group's members (IsUserInGroup); for root alone when
// that group does not exist.
bool IsAdminUser(uid_t uid);

// The process's limit of open descriptors (RLIMIT_NOFILE): its soft value raised to the
// hard one, so that what the service keeps for its own work is not the system's small
// default. Answers the soft limit in force afterwards.
int64_t RaiseDescriptorLimit();

// A dotted IPv4 address is answered as it is: true (false for 0.0.0.0), output untouched.
// Otherwise the name is resolved and the dotted text of its first IPv4 address written
// to `address`; false when that address is 0. A failed resolution throws
// "xDNSLookupFailed" with "DNS Error Code: %d" (the getaddrinfo error).
bool ResolveHostName(const char* host, CStr& address);

// The first IPv4 address of the host in network byte order, with the same resolution
// and failure as ResolveHostName.
uint32_t ResolveHostAddress(const char* host);

// The name lookup behind ResolveHostName and ResolveHostAddress, getaddrinfo's form;
// getaddrinfo itself unless replaced. Tests install their own, so that no lookup leaves
// the machine; null restores getaddrinfo. Any thread.
using HostResolver = int (*)(const char* host, const struct addrinfo* hints, struct addrinfo** result);
void SetHostResolver(HostResolver resolver);

// The name shown for a path: its last component ("/" for the root); "" when the path
// does not exist.
CStr GetDisplayName(const char* path);

// Runs the command through /bin/sh -c and waits for it: the shell's exit status, or -1
// when it could not be started or ended by a signal.
int RunShellCommand(const char* command);
