// Test peers: a server process started by a test on 127.0.0.1 and stopped with it.
// Used from one test thread, which must outlive the peer (a peer dies with the thread
// that started it).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/HangGuard.h"
#include "tests/support/TempDir.h"

// Runs a command whose standard output announces its port. The process runs in a group
// of its own, killed when the object goes away or the program exits; the kernel kills it
// when the test program dies (however it ends).
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv and reads its output until a line contains `marker` followed by a port
  // number (e.g. marker "listening on 127.0.0.1:"). Throws std::runtime_error with the
  // process's output when it exits or stays silent past the time-out.
  void Start(const std::vector<std::string>& argv, const std::string& marker, int timeoutMs = 20000);
  // Starts argv without waiting for anything (a peer that announces no port). extraEnv
  // holds "NAME=value" texts added to the environment; a listenFd of 0 or more is handed
  // to the process as descriptor 3, the first socket of systemd's socket activation (the
  // caller sets LISTEN_FDS and LISTEN_PID). Throws std::runtime_error when it cannot fork.
  void Launch(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}, int listenFd = -1);
  // As Launch, with standard output and error on a socket whose other end is closed
  // before the process starts: each of its writes there fails (EPIPE, and SIGPIPE unless
  // it ignores that signal). Output() stays empty.
  void LaunchWithClosedOutput(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  // Waits until the output holds text: false when the process ended first (or the hang
  // guard ran out).
  bool WaitForOutput(const std::string& text, int timeoutMs = kHangGuardMs);
  // Waits up to timeoutMs for the process to end by itself: its wait status, or -1 when
  // it still runs (or was never started).
  int Wait(int timeoutMs);
  void Stop();
  // Sends the signal to the process while it runs (not to its group); false, and nothing
  // sent, once it has been waited for or when it never started: never kill(-1).
  bool Signal(int signal);
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // Everything the process printed so far (stdout and stderr).
  std::string Output();

 private:
  void Drain(int timeoutMs);
  void Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int listenFd,
             bool closedOutput);
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // the test program that started it (not a forked copy of it)
  int fd_ = -1;
  int port_ = 0;
  std::string output_;
};

// The pids of the peers this program runs now.
std::vector<pid_t> RunningPeerPids();

// Folders the test programs are built from and into (set by CTest).
std::string TestSourceDir();
std::string TestBinaryDir();
// A free TCP port on 127.0.0.1 (bound and released; fine for peers that cannot use 0).
int FreeLoopbackPort();
// The Python interpreter of the stand-ins and reference scripts: Debian's where it is
// installed, not whatever "python3" on PATH starts through (a version manager's shim runs
// a dozen processes for each start).
const std::string& PythonProgram();
