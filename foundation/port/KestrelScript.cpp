/*
 * Runs one script file to its end and turns the outcome into a number. Ownership and mode bits are
 * checked first, then the file is spawned as leader of a new process group, and the caller's
 * thread polls until it exits or the time limit passes. Failures before the start throw; later
 * ones answer -1.
 */
#include "foundation/port/KestrelScript.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/base/KDException.h"

extern char** environ;

KestrelSetting backupScriptTimeLimitSetting("backupScriptTimeLimit", "3600");

namespace {

constexpr int kPollMs = 10;

bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Only root or this user may have changed the file or what its folder holds.
void CheckTrusted(const char* path) {
  struct stat st {};
  // stat and realpath both follow links, so the file and folder examined are the ones a link leads
  // to.
  if (stat(path, &st) != 0) KD_THROW(xFileNotFound, "Script not found: %s", path);
  char resolved[PATH_MAX];
  const bool fileOk = S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && OwnedByUs(st) &&
                      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && realpath(path, resolved) != nullptr;
  bool folderOk = false;
  if (fileOk) {
    // "/opt/jobs/pre.sh" is cut to "/opt/jobs"; for "/pre.sh" the slash itself is kept, leaving
    // "/".
    char* slash = std::strrchr(resolved, '/');
    if (slash == resolved)
      slash[1] = '\0';
    else if (slash)
      *slash = '\0';
    struct stat folder {};
    folderOk = slash && stat(resolved, &folder) == 0 && OwnedByUs(folder) &&
               ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0);
  }
  if (!fileOk || !folderOk)
    KD_THROW(xAccessDenied, "Script %s must be owned by root or by the service's user and writable by no one else",
             path);
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int RunScriptFile(const char* path, int timeLimitSeconds, const ScriptClock& clock) {
  CheckTrusted(path);
  const ScriptClock now = clock ? clock : ScriptClock(SteadyMs);

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which the kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  CStr file(path);
  char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  // The error is the return value, not errno, so destroying the attributes before the test loses
  // nothing.
  const int error = posix_spawn(&pid, file.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) KD_THROW(xFileOpenFailed, "Could not start script %s: %s (%d)", path, std::strerror(error), error);

  const int64_t start = now();
  int status = 0;
  for (;;) {
    // Asked before the limit is looked at, so a script that has already ended keeps its exit
    // status even when late.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    // Widened before multiplying: 3600 gives 3600000 ms, but from 2147484 seconds on an int would
    // overflow.
    if (timeLimitSeconds > 0 && now() - start >= int64_t(timeLimitSeconds) * 1000) {
      kill(-pid, SIGKILL);
      // Reaps the killed script so that no zombie remains.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
