/*
 * Forks a sqlite3 shell with pipes on its standard input and output, sends it SQL and reads the
 * replies. Each batch of SQL ends in a .print marker, so the marker's arrival shows that the SQL
 * before it ran; with -bail an error ends the shell and the marker never comes. Errors reach seen_
 * too, because stderr shares the output pipe.
 */
#include "tests/sync/state/SqliteLocker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

SqliteLocker::SqliteLocker(const std::string& file, bool shared) {
  signal(SIGPIPE, SIG_IGN);  // a locker that died answers a write with EPIPE, not a signal
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  // Taken before the fork: a parent that ends before prctl runs sends no death signal, but the
  // child then sees another getppid().
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls here.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execlp("sqlite3", "sqlite3", "-batch", "-bail", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (pid < 0) {
    Kill();
    throw std::runtime_error("fork failed");
  }
  // Both sides of the fork set the group, so it exists whichever runs first; Kill signals -pid_,
  // which needs it.
  setpgid(pid, pid);
  pid_ = pid;
  // A plain BEGIN takes no lock until the first read, hence the SELECT in the shared case.
  Send(shared ? "BEGIN; SELECT count(*) FROM sqlite_master;\n.print locked\n" : "BEGIN EXCLUSIVE;\n.print locked\n");
  if (!AwaitLine("locked\n")) {
    const std::string seen = seen_;
    // No destructor runs after a constructor throws, so the process and pipes are released here.
    Kill();
    throw std::runtime_error("sqlite3 did not lock " + file + ": " + seen);
  }
}

SqliteLocker::~SqliteLocker() { Kill(); }

void SqliteLocker::Release() {
  Send("COMMIT;\n.print released\n");
  if (!AwaitLine("released\n")) throw std::runtime_error("sqlite3 did not commit: " + seen_);
}

void SqliteLocker::Send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("sqlite3 does not read its input: " + seen_);
    done += size_t(n);
  }
}

bool SqliteLocker::AwaitLine(const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen_.find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n <= 0) return false;  // the process ended
    seen_.append(buffer, size_t(n));
  }
  return true;
}

void SqliteLocker::Kill() noexcept {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  for (int* fd : {&input_, &output_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}
