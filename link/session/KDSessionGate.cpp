/*
 * Decides who may use the service from three records: the install token, the uids that presented
 * it and the greeted identities with their password stamps. LoadToken fills the first from a
 * secret file, making a new one when the file fails its checks. CheckToken compares a presented
 * text with it, while NoteTokenHolder and Greet write the other two, which AdmitCall consults on
 * later calls. One mutex guards all three records and is taken anew for each lookup or update, so
 * AdmitCall's steps are not one atomic whole.
 */
#include "link/session/KDSessionGate.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "service/manager/ManagerCallerRules.h"

KestrelSetting linkAdminGroupSetting("adminGroup", "sudo");

namespace {

constexpr size_t kTokenLength = 64;  // hex digits: 32 random bytes

bool IsToken(const std::string& text) {
  if (text.size() != kTokenLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The token in the file, or "" when the file is missing, a link, not ours, open to
// others or not a token.
std::string ReadToken(const char* path) {
  int fd = -1;
  LinkStatus status;
  if (OpenForReadingNoFollow(path, fd, status) != 0) return {};
  std::string text;
  // Mode & 07 keeps the bits for other users: 0640 gives 0 and passes, 0644 gives 4 and fails. The
  // size must be exactly 64, so a token saved with a trailing newline (65 bytes) counts as none.
  if (status.isRegular && status.uid == geteuid() && (status.mode & 07) == 0 && status.size == int64_t(kTokenLength)) {
    text.resize(kTokenLength);
    if (::read(fd, text.data(), kTokenLength) != ssize_t(kTokenLength)) text.clear();
  }
  CloseFile(fd);
  return IsToken(text) ? text : std::string();
}

// The admin group's id; false when the system has no such group.
bool AdminGroupId(gid_t& gid) { return FindGroupID(linkAdminGroupSetting.Get().c_str(), gid); }

bool InAdminGroup(int64_t uid, int64_t gid) {
  gid_t admin;
  if (!AdminGroupId(admin)) return false;
  // A negative id means the caller has none; the sign is tested before the cast, which would turn
  // -1 into a large unsigned id.
  if (gid >= 0 && gid_t(gid) == admin) return true;
  return uid >= 0 && IsUserInGroup(uid_t(uid), admin);
}

}  // namespace

bool ConstantTimeEquals(const char* a, size_t aLength, const char* b, size_t bLength) {
  if (aLength != bLength) return false;
  return aLength == 0 || CRYPTO_memcmp(a, b, aLength) == 0;
}

std::string LoadSecretFile(const char* folder, const char* name, CStr* pathOut) {
  CStr path(folder ? folder : "");
  if (!path.IsEmpty() && path.View().back() != '/') path.Append("/", 1);
  path.Append(name, std::strlen(name));
  if (pathOut) *pathOut = path;
  std::string token = ReadToken(path.c_str());
  if (token.empty()) {
    char fresh[kTokenLength + 1];
    RandomHexString(fresh, int(kTokenLength));
    token.assign(fresh, kTokenLength);
    // O_EXCL below fails on any existing name, even a link, so the rejected file has to go first.
    RemoveFile(path.c_str());
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, KDSessionGate::kTokenFileMode);
    if (fd < 0) KD_THROW(xFileOpenFailed, "Unable to create %s (%s)", path, std::strerror(errno));
    const bool written = ::write(fd, token.data(), token.size()) == ssize_t(token.size());
    CloseFile(fd);
    // The umask can take bits from the mode given to open (077 would leave 0600), so the mode is
    // set again explicitly.
    if (!written || ChangeMode(path.c_str(), KDSessionGate::kTokenFileMode) != 0) {
      RemoveFile(path.c_str());
      KD_THROW(xFileWriteFailed, "Unable to write %s", path);
    }
    gid_t admin;
    if (geteuid() == 0 && AdminGroupId(admin)) ChangeOwner(path.c_str(), 0, admin);
  }
  return token;
}

CStr KDSessionGate::LoadToken(const char* folder) {
  CStr path;
  const std::string token = LoadSecretFile(folder, kTokenFileName, &path);
  std::lock_guard<std::mutex> guard(lock_);
  if (token != token_) tokenUids_.clear();  // they presented another token
  token_ = token;
  return path;
}

void KDSessionGate::NoteTokenHolder(KXRCaller* caller) {
  if (!caller) return;
  caller->tokenHolder = true;
  if (caller->front != KXRCaller::kLocal || caller->uid < 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  tokenUids_.insert(caller->uid);
}

bool KDSessionGate::IsTokenHolderUid(int64_t uid) const {
  if (uid < 0) return false;
  std::lock_guard<std::mutex> guard(lock_);
  return tokenUids_.count(uid) != 0;
}

bool KDSessionGate::CheckToken(const CStr& presented) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Two empty texts compare equal, so without this test an empty presented token would pass before
  // LoadToken has run.
  if (token_.empty()) return false;
  return ConstantTimeEquals(presented.c_str(), presented.Length(), token_.data(), token_.size());
}

bool KDSessionGate::IsAdmin(const KXRCaller* caller) {
  if (!caller) return false;
  if (caller->admin || caller->tokenHolder || caller->uid == 0) return true;
  return InAdminGroup(caller->uid, caller->gid);
}

bool KDSessionGate::IsGreeted(const KXRCaller* caller) const {
  const std::string identity = caller ? caller->Identity() : std::string();
  if (identity.empty()) return false;
  // The stamp source is the host's code, so it runs before lock_ is taken and not under it.
  const uint64_t stamp = MonitorPasswordStamp();
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = greeted_.find(identity);
  // Greeted under stamp 5, an identity fails once the current stamp is 7, and passes again if that
  // becomes 0.
  return found != greeted_.end() && (stamp == 0 || found->second == stamp);
}

void KDSessionGate::Greet(const KXRCaller* caller, uint64_t stamp) {
  const std::string identity = caller ? caller->Identity() : std::string();
  if (identity.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  greeted_[identity] = stamp;
}

void KDSessionGate::AdmitCall(KXRMethodCall& call, bool byHandle) {
  const KXRCaller* caller = call.Caller();
  const CStr& method = call.MethodName();
  if (!caller || caller->Identity().empty()) {
    // Calling by name, an unidentified caller gets through with Ping, or with a Hello that carries
    // a token parameter; the token's value is not examined here.
    const bool open = !byHandle && (method == "Ping" || (method == "Hello" && call.HasParam("token")));
    if (!open) KD_THROW(xInvalidXmlRpcClient, "Caller not identified: %s", method);
    return;
  }
  // The token holder's other connections: the monitor's transport opens several.
  if (KXRCaller* record = call.Caller();
      !record->tokenHolder && record->front == KXRCaller::kLocal && IsTokenHolderUid(record->uid))
    record->tokenHolder = true;
  if (byHandle && !IsGreeted(caller))
    KD_THROW(xMethodCallBeforeHello, "Method call received but hello must come first: %s", method);
  CheckMayCallMethod(caller, method.c_str());
}
