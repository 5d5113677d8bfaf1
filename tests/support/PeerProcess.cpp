#include "tests/support/PeerProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The running peers of the program, stopped at exit (process-wide peers are often made
// with new and never deleted). Never destroyed, so exit handlers and destructors of
// statics may still use it.
struct PeerRegistry {
  std::mutex lock;
  std::vector<PeerProcess*> peers;  // guarded by lock
};

PeerRegistry& Registry() {
  static PeerRegistry* registry = new PeerRegistry;
  return *registry;
}

void StopPeersAtExit() {
  std::vector<PeerProcess*> peers;
  {
    std::lock_guard<std::mutex> guard(Registry().lock);
    peers = Registry().peers;
  }
  for (PeerProcess* peer : peers) peer->Stop();
}

void Register(PeerProcess* peer) {
  static std::once_flag installed;
  std::call_once(installed, [] { std::atexit(StopPeersAtExit); });
  std::lock_guard<std::mutex> guard(Registry().lock);
  Registry().peers.push_back(peer);
}

void Unregister(PeerProcess* peer) {
  std::lock_guard<std::mutex> guard(Registry().lock);
  auto& peers = Registry().peers;
  peers.erase(std::remove(peers.begin(), peers.end(), peer), peers.end());
}

}  // namespace

std::vector<pid_t> RunningPeerPids() {
  std::lock_guard<std::mutex> guard(Registry().lock);
  std::vector<pid_t> pids;
  for (PeerProcess* peer : Registry().peers)
    if (peer->Pid() > 0) pids.push_back(peer->Pid());
  return pids;
}

void PeerProcess::Launch(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int listenFd) {
  Spawn(argv, extraEnv, listenFd, false);
}

void PeerProcess::LaunchWithClosedOutput(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& extraEnv) {
  Spawn(argv, extraEnv, -1, true);
}

void PeerProcess::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int listenFd,
                        bool closedOutput) {
  Stop();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is made before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** e = environ; *e; e++) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : extraEnv) replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipefd[2];
  if (closedOutput) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipefd) != 0) throw std::runtime_error("socketpair failed");
    close(pipefd[0]);
    pipefd[0] = -1;
  } else if (pipe2(pipefd, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    if (pipefd[0] >= 0) close(pipefd[0]);
    close(pipefd[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls here. The kernel kills the peer when the thread that
    // started it ends; had the program already died, the parent is another process.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    setpgid(0, 0);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    if (listenFd >= 0) {
      if (listenFd == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(listenFd, 3);
      }
    }
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(pipefd[1]);
  pid_ = pid;
  owner_ = parent;
  Register(this);
  fd_ = pipefd[0];
  output_.clear();
}

int PeerProcess::Wait(int timeoutMs) {
  if (pid_ <= 0 || owner_ != getpid()) return -1;
  for (int waited = 0;; waited += 10) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      Drain(0);
      pid_ = -1;
      Unregister(this);
      return status;
    }
    if (waited >= timeoutMs) return -1;
    Drain(0);
    usleep(10000);
  }
}

void PeerProcess::Start(const std::vector<std::string>& argv, const std::string& marker, int timeoutMs) {
  Launch(argv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t at = output_.find(marker);
    if (at != std::string::npos) {
      size_t digits = at + marker.size();
      size_t end = digits;
      while (end < output_.size() && isdigit(static_cast<unsigned char>(output_[end]))) end++;
      if (end > digits && end < output_.size()) {
        port_ = std::atoi(output_.substr(digits, end - digits).c_str());
        return;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) output_.append(buf, size_t(n));
      if (n == 0) break;  // exited
    }
  }
  std::string out = output_;
  Stop();
  throw std::runtime_error("peer " + argv[0] + " did not start: " + out);
}

bool PeerProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    if (Wait(0) != -1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void PeerProcess::Drain(int timeoutMs) {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  while (poll(&p, 1, timeoutMs) > 0) {
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, size_t(n));
    timeoutMs = 0;
  }
}

std::string PeerProcess::Output() {
  Drain(0);
  return output_;
}

void PeerProcess::Stop() {
  Unregister(this);
  // A forked copy of the program (a test's child that exits) leaves its parent's peers alone.
  if (pid_ > 0 && owner_ != getpid()) pid_ = -1;
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  port_ = 0;
}

bool PeerProcess::Signal(int signal) {
  if (pid_ <= 0 || owner_ != getpid()) return false;
  return kill(pid_, signal) == 0;
}

std::string TestSourceDir() {
  const char* v = std::getenv("KD_TEST_SOURCE_DIR");
  return v ? v : ".";
}

std::string TestBinaryDir() {
  const char* v = std::getenv("KD_TEST_BINARY_DIR");
  return v ? v : ".";
}

const std::string& PythonProgram() {
  static const std::string program = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  return program;
}

int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}
