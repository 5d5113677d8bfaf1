/*
 * Wraps a few process-wide settings and runs programs to their end. RunProgram is
 * RunProgramWithInput without input; the latter fills the input pipe, spawns the program, drains
 * its output through ReadOutput and then waits for it. The returned ProgramRun holds startError
 * when starting or waiting failed, else the exit status or signal.
 */
#include "foundation/port/KestrelProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

uid_t GetRealUserID() { return ::getuid(); }

// umask answers the mask it replaces, so a caller can put it back.
unsigned SetFileCreationMask(unsigned mask) { return unsigned(::umask(mode_t(mask) & 0777)); }

int BecomeRoot() { return ::setuid(0) == 0 ? 0 : errno; }

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

// Reads the pipe to its end, keeping up to limit bytes.
void ReadOutput(int fd, size_t limit, ProgramRun& run) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The output never grows past limit: with 5000 and two reads of 4096, the second adds 904.
    // Reading goes on after that, because a program facing a full pipe would block and never end.
    const size_t room = limit - run.output.Length();
    const size_t keep = size_t(n) < room ? size_t(n) : room;
    if (keep > 0) run.output.Append(buffer, keep);
    if (keep < size_t(n)) run.outputCut = true;
  }
}

}  // namespace

ProgramRun RunProgram(const std::vector<CStr>& argv, bool captureOutput, size_t outputLimit) {
  return RunProgramWithInput(argv, nullptr, captureOutput, outputLimit);
}

ProgramRun RunProgramWithInput(const std::vector<CStr>& argv, const std::string* input, bool captureOutput,
                               size_t outputLimit) {
  ProgramRun run;
  // The input is written before anything reads it, so more than the pipe holds would block this
  // thread; hence the limit.
  if (argv.empty() || (input && input->size() > kProgramInputLimit)) {
    run.startError = EINVAL;
    return run;
  }
  // The input waits in a pipe whose writing end is closed before the program starts.
  int inputfd[2] = {-1, -1};
  if (input) {
    if (::pipe2(inputfd, O_CLOEXEC) != 0) {
      run.startError = errno;
      return run;
    }
    const bool whole = input->empty() || ::write(inputfd[1], input->data(), input->size()) == ssize_t(input->size());
    ::close(inputfd[1]);
    if (!whole) {
      run.startError = errno ? errno : EIO;
      ::close(inputfd[0]);
      return run;
    }
  }
  std::vector<char*> args;
  for (const CStr& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  if (captureOutput && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    run.startError = errno;
    if (input) ::close(inputfd[0]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, inputfd[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    // dup2 leaves its copies without close-on-exec, so they survive into the program while the
    // pipe's own descriptors do not.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  }
  // Descriptors opened without close-on-exec by other threads stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The program starts with the default signal actions, whatever this process ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (input) ::close(inputfd[0]);
  // While this process held a writing end, ReadOutput would never see the end of the pipe.
  if (captureOutput) ::close(pipefd[1]);
  if (error != 0) {
    if (captureOutput) ::close(pipefd[0]);
    run.startError = error;
    return run;
  }
  // Drained before waitpid: the other way round, a program with much output would wait for a
  // reader and this process for the program.
  if (captureOutput) {
    ReadOutput(pipefd[0], outputLimit, run);
    ::close(pipefd[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.startError = errno;
      return run;
    }
  }
  run.signalled = WIFSIGNALED(status);
  // After a signal this is the signal's number, 9 for SIGKILL, so signalled must be read first.
  run.exitStatus = run.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return run;
}
