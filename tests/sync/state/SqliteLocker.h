// The competing locker of the busy tests: a sqlite3 command-line process that holds
// BEGIN EXCLUSIVE on a database file until Release (or, shared, an open read transaction:
// others may read, nobody may write). It runs in a process group of its
// own, killed with everything in it when the object goes away (also when a test fails);
// the kernel kills it when the thread that started it ends. Used from one test thread.
#pragma once

#include <sys/types.h>

#include <string>

class SqliteLocker {
 public:
  // Starts "sqlite3 <file>" and returns once it holds the lock; throws
  // std::runtime_error with its output when it cannot take it within 10 s.
  explicit SqliteLocker(const std::string& file, bool shared = false);
  ~SqliteLocker();
  SqliteLocker(const SqliteLocker&) = delete;
  SqliteLocker& operator=(const SqliteLocker&) = delete;

  // Commits, which gives up the lock; the process keeps running until destruction.
  void Release();
  pid_t Pid() const { return pid_; }

 private:
  void Send(const std::string& text);
  // Reads until the output holds the line; false after 10 s or when the process ended.
  bool AwaitLine(const std::string& line);
  void Kill() noexcept;

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string seen_;
};
