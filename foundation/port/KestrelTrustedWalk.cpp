/*
 * Walks down to a folder while holding one open descriptor, that of the folder reached so far.
 * Component names wait in a queue, and the target of a trusted link is put at its front, so the
 * walk expands links itself and checks every component of the target as well. Once the start
 * folder is open, failures leave through Fail, which closes the descriptor and records the reason.
 * On success the descriptor passes to the caller, who must close it.
 */
#include "foundation/port/KestrelTrustedWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/port/KestrelFsIdentity.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Links followed on the way to one folder, as the system allows.
constexpr int kMaxLinks = 40;

// Whether the uid is one whose links and folders the walk may trust.
bool IsTrustedUid(uid_t uid, uid_t trustedUid) {
  // The test against uid_t(-1) comes first so that "nobody more" can never match an owner with
  // that number.
  return uid == 0 || (trustedUid != uid_t(-1) && uid == trustedUid) || uid == CurrentFsUid();
}

// A link in folder that only trusted users could have put there or changed: its own owner
// and the folder's are trusted, and nobody else may add or rename entries of the folder.
bool IsTrustedLink(int folder, const struct stat& link, uid_t trustedUid) {
  struct stat st;
  if (fstat(folder, &st) != 0) return false;
  // In a sticky folder such as /tmp (mode 1777) users cannot rename or remove entries of others,
  // so its write bits do not count; a folder of mode 0775 fails here.
  const bool othersMayChange = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  return IsTrustedUid(link.st_uid, trustedUid) && IsTrustedUid(st.st_uid, trustedUid) && !othersMayChange;
}

CStr ReadLinkAt(int folder, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(folder, name, target.data(), target.size());
    if (n < 0) return CStr();
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete: 256 bytes read into 256 are read again with 512.
    if (size_t(n) < target.size()) return CStr(std::string_view(target.data(), size_t(n)));
    target.resize(target.size() * 2);
  }
}

int Fail(int fd, TrustedWalkFailure& failure, TrustedWalkFailure::Kind kind, int error, const CStr& walked) {
  if (fd >= 0) close(fd);
  failure.kind = kind;
  failure.error = error;
  failure.walked = walked;
  // Set last because close may change errno; callers pass errno by value, so it is saved before
  // that.
  errno = error;
  return -1;
}

}  // namespace

int OpenFolderByTrustedWalk(const CStr& path, uid_t trustedUid, TrustedWalkFailure& failure,
                            const TrustedWalkStep& step) {
  using Kind = TrustedWalkFailure::Kind;
  failure = TrustedWalkFailure();
  const bool absolute = path.StartsWith('/');
  int fd = open(absolute ? "/" : ".", kFolderFlags);
  if (fd < 0) return Fail(-1, failure, Kind::kOpenFailed, errno, CStr(absolute ? "/" : "."));
  std::deque<std::string> pending;
  // Puts the parts of text ahead of what is still pending, in their order: with "b" waiting, the
  // target "x/y" leaves x, y, b. Empty parts from leading or doubled slashes are skipped by the
  // main loop.
  auto push = [&pending](std::string_view text) {
    std::deque<std::string> parts;
    while (!text.empty()) {
      const size_t slash = text.find('/');
      parts.emplace_back(text.substr(0, slash));
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  push(path.View());
  CStr walked(absolute ? "" : ".");
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    walked = walked + "/" + CStr(name.c_str());
    int next = name == ".." ? openat(fd, "..", kFolderFlags)
               : step       ? step(fd, name.c_str())
                            : openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
    // A link opened with O_NOFOLLOW and O_DIRECTORY can fail with either error, and a plain file
    // gives ENOTDIR too, so fstatat has to tell them apart.
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat st;
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (!IsTrustedLink(fd, st, trustedUid)) return Fail(fd, failure, Kind::kForeignLink, ELOOP, walked);
        const CStr target = ReadLinkAt(fd, name.c_str());
        // The count spans the whole walk, so links that point at each other end at the 41st.
        if (target.IsEmpty() || ++links > kMaxLinks) return Fail(fd, failure, Kind::kUnfollowableLink, ELOOP, walked);
        // An absolute target restarts at the root; a relative one goes on from fd, the folder that
        // holds the link.
        if (target.StartsWith('/')) {
          next = open("/", kFolderFlags);
          if (next < 0) return Fail(fd, failure, Kind::kOpenFailed, errno, CStr("/"));
          close(fd);
          fd = next;
        }
        push(target.View());
        continue;
      }
    }
    if (next < 0) {
      const int error = errno;
      return Fail(fd, failure, error == ELOOP || error == ENOTDIR ? Kind::kNotAFolder : Kind::kOpenFailed, error,
                  walked);
    }
    close(fd);
    fd = next;
  }
  return fd;
}
