// FileReadAhead: reads the small plain files a backup run is about to store on a thread
// of its own (KFileAccess::ReadPlainFileAhead), so that the worker finds their
// attributes, metadata and bytes in memory instead of making each file's system calls
// itself while it hashes, packs and records the files before. The worker plans files in
// the order it will take them; the thread reads them in that order, while the files read
// and not yet taken stay within kHeldFiles and kHeldBytes. Taking a file drops the files
// planned before it and not taken; a file the thread has not started when it is taken is
// the worker's to read.
//
// Threads: Plan, Take and the destructor belong to one thread (the vault's worker); the
// thread only reads. The destructor lets a read under way end and joins the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/base/CStr.h"
#include "foundation/port/KFileAccess.h"

class FileReadAhead {
 public:
  static constexpr int64_t kMaxFileSize = 256 << 10;
  static constexpr int64_t kHeldBytes = 16 << 20;
  static constexpr size_t kHeldFiles = 64;

  FileReadAhead() = default;
  ~FileReadAhead();
  FileReadAhead(const FileReadAhead&) = delete;
  FileReadAhead& operator=(const FileReadAhead&) = delete;

  // Plans the plain file name of the folder at folderPath (reached from top as
  // KBackupFolder reaches it), size bytes with that device and inode by its search (larger
  // than kMaxFileSize: not planned); nothing else found there is read. path names it in
  // messages. id tells it to Take and grows from one file to the next. False when it is
  // not planned.
  bool Plan(int64_t id, const CStr& top, const CStr& folderPath, const CStr& name, const CStr& path, int64_t size,
            int64_t device, int64_t inode);
  // The file planned as id, when the thread read it; false leaves it to the caller.
  bool Take(int64_t id, KReadAheadFile& file);
  // Tests: waits until the thread is done with the file planned as id (read or not).
  void WaitUntilDone(int64_t id);

 private:
  enum class State { kPlanned, kReading, kDone };
  struct Entry {
    int64_t id = 0;
    CStr top, folderPath, name, path;
    int64_t size = 0;
    FileIdentity listed;
    State state = State::kPlanned;
    KReadAheadFile file;
  };

  void Run();
  // The first planned entry the limits let the thread read; null when none (lock_ held).
  Entry* NextToRead();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Entry>> entries_;  // guarded by lock_, in plan order
  size_t heldFiles_ = 0;                        // entries reading or done
  int64_t heldBytes_ = 0;                       // their sizes
  bool stopping_ = false;
  bool noThread_ = false;  // the owner's: the thread could not be started
  std::thread thread_;     // started by the first plan
};
