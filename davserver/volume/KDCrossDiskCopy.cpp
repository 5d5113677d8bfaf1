#include "davserver/volume/KDCrossDiskCopy.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "disk/base/KestrelDiskAPI.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

namespace {

// The blocks of one file between the reader thread (the source's ReadFile) and the
// destination's WriteFile on the calling thread. The write takes exactly the size it was
// given: fewer bytes from the source fail it; more, or a read that fails, fail the copy.
class BlockPipe {
 public:
  // stop: asked by the writer's side before each block it takes (may be empty).
  BlockPipe(int64_t size, const std::function<bool()>& stop) : size_(size), stop_(stop) {}

  // ---- the reader's side (a DiskDataCallback and the end of the read)
  static void Deliver(const char* data, int length, HTTPDataReceivedContext& context) {
    static_cast<BlockPipe*>(context.userData)->Push(data, length);
  }
  void EndOfData(const KDException* failure) {
    std::lock_guard<std::mutex> guard(lock_);
    if (failure && !failure_) failure_ = *failure;
    ended_ = true;
    changed_.notify_all();
  }

  // ---- the writer's side (a DiskDataSource, and its end)
  static bool Take(char* buffer, int* count, int maximum, void* user) {
    return static_cast<BlockPipe*>(user)->Pull(buffer, count, maximum);
  }
  // The write is over (done or failed): a read still running ends at its next block.
  void Close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  // After the reader was joined: why the read did not give the file as it was listed.
  // written: the write went through (it took its size); else its own failure stands
  // unless the read failed first.
  std::optional<KDException> Failure(bool written) {
    std::lock_guard<std::mutex> guard(lock_);
    // The read's own failure (not its end because the write ended).
    if (failure_ && !failure_->FindCode(xOperationAborted)) return failure_;
    const bool shorter = ended_ && !failure_ && delivered_ < size_;
    // Stopped with bytes left, or fewer than listed.
    if ((written && (failure_ || delivered_ != size_)) || shorter) return Changed();
    return std::nullopt;
  }

 private:
  void Push(const char* data, int length) {
    std::unique_lock<std::mutex> lock(lock_);
    if (length <= 0) return;
    if (delivered_ + length > size_) {
      if (!failure_) failure_ = Changed();
      closed_ = true;
      changed_.notify_all();
      KD_THROW(xOperationAborted, "The copy's read was stopped");
    }
    changed_.wait(lock, [&] {
      return closed_ || buffered_ == 0 || buffered_ + int64_t(length) <= CrossDiskCopy::kBufferedBytes;
    });
    if (closed_) KD_THROW(xOperationAborted, "The copy's write has ended");
    delivered_ += length;
    blocks_.emplace_back(data, data + length);
    buffered_ += length;
    changed_.notify_all();
  }

  KDException Changed() const {
    return KD_EXCEPTION(xFileReadFailed, "The source file changed while it was copied (it had %lld bytes)",
                        static_cast<long long>(size_));
  }

  bool Pull(char* buffer, int* count, int maximum) {
    *count = 0;
    if (stop_ && stop_()) KD_THROW(xOperationAborted, "The copy was stopped");
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return !blocks_.empty() || ended_ || closed_; });
    if (blocks_.empty()) {
      // The read ended: all of it, or the source failed (the write then fails too).
      return ended_ && !failure_ && delivered_ == size_;
    }
    std::vector<char>& front = blocks_.front();
    const size_t n = std::min(front.size() - offset_, size_t(std::max(maximum, 0)));
    memcpy(buffer, front.data() + offset_, n);
    offset_ += n;
    buffered_ -= int64_t(n);
    if (offset_ == front.size()) {
      blocks_.pop_front();
      offset_ = 0;
    }
    *count = int(n);
    changed_.notify_all();
    return true;
  }

  const int64_t size_;
  const std::function<bool()>& stop_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> blocks_;  // guarded by lock_
  size_t offset_ = 0;                     // guarded by lock_; taken of the front block
  int64_t buffered_ = 0;                  // guarded by lock_
  int64_t delivered_ = 0;                 // guarded by lock_; by the read in all
  bool ended_ = false;                    // guarded by lock_; the read returned or failed
  bool closed_ = false;                   // guarded by lock_; the write is over
  std::optional<KDException> failure_;    // guarded by lock_
};

}  // namespace

CrossDiskCopy::CrossDiskCopy(KestrelDiskAPI& from, KestrelDiskAPI& to, int settleMs)
    : from_(from), to_(to), settleMs_(settleMs) {}

CStr CrossDiskCopy::CarriedAttributes(const DirectoryEntry& entry) {
  CStr carried;
  for (const char* name : {"mtime", "ctime", "btime", "wattr", "mattr"})
    if (const char* value = entry.GetAttribute(name)) carried.SetPair(name, value);
  if (!carried.GetPair("mtime") && entry.modifiedTime > 0) carried.SetPairInt64("mtime", entry.modifiedTime);
  return carried;
}

void CrossDiskCopy::StopIfAsked() const {
  if (stop_ && stop_()) KD_THROW(xOperationAborted, "The copy was stopped");
}

void CrossDiskCopy::Make(const DirectoryEntry& entry, const char* destination, bool members) {
  StopIfAsked();
  if (entry.isDirectory)
    MakeFolder(entry, destination, members);
  else
    MakeFile(entry, destination);
}

void CrossDiskCopy::Settle(const char* destination) {
  if (settleMs_ < 0) return;
  if (to_.AwaitLastChange(settleMs_)) return;
  notInTime_ = true;
  KD_THROW(xFailed, "The destination disk did not carry out the change of %s in time", destination);
}

void CrossDiskCopy::MakeFolder(const DirectoryEntry& entry, const char* destination, bool members) {
  to_.CreateDirectory(destination, 0);
  Settle(destination);
  const CStr attributes = CarriedAttributes(entry);
  if (!attributes.IsEmpty()) {
    to_.SetAttributes(destination, attributes, 0);
    Settle(destination);
  }
  if (!members) return;
  bool found = false;
  std::unique_ptr<DirectoryList> list = from_.GetDirectoryListing(entry.path, &found);
  if (!found) KD_THROW(xFileNotFound, "The folder %s went away while it was copied", entry.path);
  for (const DirectoryEntry* member = list->First(); member; member = DirectoryList::Next(member)) {
    const CStr target = CStr(destination) + "/" + member->LeafName();
    Make(*member, target.c_str(), true);
  }
}

void CrossDiskCopy::MakeFile(const DirectoryEntry& entry, const char* destination) {
  BlockPipe pipe(entry.fileSize, stop_);
  const CStr source(entry.path);
  std::thread reader([&] {
    try {
      from_.ReadFile(source.c_str(), BlockPipe::Deliver, &pipe, false, false, 0);
      pipe.EndOfData(nullptr);
    } catch (const KDException& e) {
      pipe.EndOfData(&e);
    } catch (const std::exception& e) {
      const KDException failure = KD_EXCEPTION(xFileReadFailed, "%s", e.what());
      pipe.EndOfData(&failure);
    }
  });
  struct Join {
    BlockPipe& pipe;
    std::thread& reader;
    ~Join() {
      pipe.Close();
      reader.join();
    }
  };
  const CStr attributes = CarriedAttributes(entry);
  try {
    Join join{pipe, reader};
    to_.WriteFile(destination, entry.fileSize, BlockPipe::Take, &pipe, false, false, &attributes, nullptr, nullptr, 0,
                  nullptr);
  } catch (KDException& e) {
    // A write the source failed fails with the source's reason.
    if (std::optional<KDException> failure = pipe.Failure(false)) {
      failure->AddLocation(__FILE__, __LINE__, "CrossDiskCopy::MakeFile");
      throw *failure;
    }
    KD_RETHROW(e);
  }
  // The write took its bytes; the read must have given exactly those.
  if (std::optional<KDException> failure = pipe.Failure(true)) {
    failure->AddLocation(__FILE__, __LINE__, "CrossDiskCopy::MakeFile");
    throw *failure;
  }
  Settle(destination);
}
