/*
 * One reader thread and its owner meet in a queue of entries guarded by lock_. Plan appends an
 * entry and starts the thread at first use. Run marks the entry that NextToRead picks as reading,
 * fills it with the lock released and marks it done; Take pops entries from the front and hands
 * the result over. The single condition variable changed_ announces new plans, finished reads,
 * freed room and the stop.
 */
#include "backup/engine/FileReadAhead.h"

#include <pthread.h>

#include <system_error>

#include "foundation/port/KestrelLog.h"

FileReadAhead::~FileReadAhead() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool FileReadAhead::Plan(int64_t id, const CStr& top, const CStr& folderPath, const CStr& name, const CStr& path,
                         int64_t size, int64_t device, int64_t inode) {
  if (size < 0 || size > kMaxFileSize || noThread_) return false;
  auto entry = std::make_unique<Entry>();
  entry->id = id;
  entry->top = top;
  entry->folderPath = folderPath;
  entry->listed = {dev_t(device), ino_t(inode), true};
  entry->name = name;
  entry->path = path;
  entry->size = size;
  {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(std::move(entry));
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
      pthread_setname_np(thread_.native_handle(), "FileReadAhead");
    } catch (const std::system_error& e) {
      // The worker reads every file itself.
      KD_LOG(3, "Backup: no thread to read files ahead: %s", e.what());
      std::lock_guard<std::mutex> guard(lock_);
      entries_.clear();
      noThread_ = true;
      return false;
    }
  }
  changed_.notify_one();
  return true;
}

bool FileReadAhead::Take(int64_t id, KReadAheadFile& file) {
  file.Clear();
  std::unique_lock<std::mutex> lock(lock_);
  // Ids grow along the queue, so the front decides: with 3, 5 and 8 planned, Take(6) drops 3 and
  // 5, leaves 8 and finds nothing.
  while (!entries_.empty() && entries_.front()->id <= id) {
    Entry& entry = *entries_.front();
    // A read under way is the thread's until it ends.
    changed_.wait(lock, [&entry] { return entry.state != State::kReading; });
    const bool wanted = entry.id == id;
    if (entry.state == State::kDone) {
      heldFiles_--;
      heldBytes_ -= entry.size;
      if (wanted) std::swap(file, entry.file);
    }
    entries_.pop_front();
    if (wanted) break;
  }
  lock.unlock();
  changed_.notify_all();  // room for the next read
  return file.read;
}

void FileReadAhead::WaitUntilDone(int64_t id) {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [&] {
    for (const auto& entry : entries_)
      if (entry->id == id) return entry->state == State::kDone;
    return true;
  });
}

FileReadAhead::Entry* FileReadAhead::NextToRead() {
  if (heldFiles_ >= kHeldFiles) return nullptr;
  for (const auto& entry : entries_) {
    if (entry->state != State::kPlanned) continue;
    // Only the first planned entry is considered; a smaller one behind it does not overtake, which
    // keeps the reads in plan order.
    return heldBytes_ + entry->size <= kHeldBytes ? entry.get() : nullptr;
  }
  return nullptr;
}

void FileReadAhead::Run() {
  KFileAccess access;
  KBackupFolder folder;
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    Entry* entry = nullptr;
    changed_.wait(lock, [&] { return stopping_ || (entry = NextToRead()) != nullptr; });
    if (stopping_) return;
    entry->state = State::kReading;
    heldFiles_++;
    heldBytes_ += entry->size;
    // The entry is filled without the lock: kReading keeps Take from popping it meanwhile, and its
    // address holds while Plan grows the deque, which stores pointers.
    lock.unlock();
    // The options of a backup run's reads: attributes, ACL and extended attributes.
    if (folder.Open(entry->top.c_str(), entry->folderPath.c_str()))
      (void)access.ReadPlainFileAhead(folder, entry->name.c_str(), entry->path.c_str(), 0, kMaxFileSize, entry->file,
                                      &entry->listed);
    lock.lock();
    // Done also when the folder did not open, or Take would wait for ever; file.read tells the
    // outcome.
    entry->state = State::kDone;
    changed_.notify_all();
  }
}
