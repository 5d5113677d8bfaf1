// What the threads of this process are doing, as /proc shows it: for tests that wait until
// a thread of the code under test has reached a blocking system call (an accept loop in
// epoll_wait, a listener in poll, a join) before they act, or that a thread has ended.
// Linux only; any thread may ask.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The ids of this process's threads with that name (as set by pthread_setname_np, which
// keeps its first 15 characters).
inline std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name.substr(0, 15)) found.push_back(pid_t(std::stol(task.path().filename().string())));
  }
  return found;
}

// True while the thread of this process waits on descriptors: inside poll, ppoll,
// epoll_wait or epoll_pwait.
inline bool WaitsOnDescriptors(pid_t thread) {
  std::ifstream state("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  state >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
#ifdef SYS_epoll_wait
  if (number == SYS_epoll_wait) return true;
#endif
  return number == SYS_ppoll || number == SYS_epoll_pwait;
}

// True while the thread of this process waits in futex: for a mutex, a condition or a
// thread it joins.
inline bool WaitsOnFutex(pid_t thread) {
  std::ifstream state("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  state >> number;
  return number == SYS_futex;
}
