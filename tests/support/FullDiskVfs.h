// A SQLite file layer for tests that fills the disk on demand: while an object lives it is
// the default layer of every database opened from then on and hands everything to the
// layer it replaced, but while SetFull(true) holds, each write, truncation or growth of a
// file whose name contains a given text fails as on a full disk ("database or disk is
// full"). Databases opened through it are closed before it goes.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>

class FullDiskVfs {
 public:
  explicit FullDiskVfs(std::string nameContains);
  ~FullDiskVfs();
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  void SetFull(bool full) { full_.store(full); }
  bool Full() const { return full_.load(); }
  // Writes refused so far.
  int Refused() const { return refused_.load(); }
  // Whether a write to a file (watched: its name holds the text) fails now; counts it.
  bool Refuses(bool watched);

 private:
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);

  std::string nameContains_;
  std::atomic<bool> full_{false};
  std::atomic<int> refused_{0};
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};
