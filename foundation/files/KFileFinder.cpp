#include "foundation/files/KFileFinder.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinderCallbacks.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelTrustedWalk.h"
#include "foundation/threads/KestrelThread.h"

namespace {

void FillFromStatus(const struct stat& st, KFoundFile& found) {
  found.fileAttributes = int64_t(st.st_mode);
  found.nLinks = st.st_nlink > nlink_t(INT32_MAX) ? INT32_MAX : int32_t(st.st_nlink);
  found.deviceID = int64_t(st.st_dev);
  found.deviceFileID = int64_t(st.st_ino);
  found.fileSize = int64_t(st.st_size);
  found.modifiedTime = int64_t(st.st_mtime);
  found.createTime = found.modifiedTime;
  found.lastAccessTime = int64_t(st.st_atime);
}

bool IsDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Failures that say nothing about the folder but that the walk cannot go on.
bool IsResourceError(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace

// An entry of a folder read whole before its subfolders are walked.
struct KFileFinder::Listed {
  explicit Listed(const KFoundFile& f)
      : name(f.fileName),
        attributes(f.fileAttributes),
        size(f.fileSize),
        device(f.deviceID),
        inode(f.deviceFileID),
        modified(f.modifiedTime),
        accessed(f.lastAccessTime),
        links(f.nLinks) {}
  void CopyTo(KFoundFile& f) const {
    std::memcpy(f.fileName, name.c_str(), name.size() + 1);
    f.fileAttributes = attributes;
    f.fileSize = size;
    f.deviceID = device;
    f.deviceFileID = inode;
    f.modifiedTime = f.createTime = modified;
    f.lastAccessTime = accessed;
    f.nLinks = links;
  }

  std::string name;
  int64_t attributes, size, device, inode, modified, accessed;
  int32_t links;
};

namespace {

// A walk reads at most this many names of a folder before their statuses.
constexpr size_t kNamesBlock = 1024;
// Fewer statuses than this are read on the walking thread alone.
constexpr size_t kAheadMin = 16;

}  // namespace

// A block of names read from an open folder, and their statuses. The walking thread
// takes the statuses in order: it waits for one a status thread has already taken and
// reads any other itself, so slow or busy status threads hold the walk up by one status
// each at most.
class KFileFinder::Names {
 public:
  explicit Names(StatAhead* ahead) : ahead_(ahead) {}
  ~Names() { Finish(); }
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

  void Clear() {
    Finish();
    text_.clear();
    starts_.clear();
  }
  void Add(const char* name, size_t length) {
    starts_.push_back(text_.size());
    text_.append(name, length + 1);
  }
  size_t Count() const { return starts_.size(); }
  const char* Name(size_t i) const { return text_.data() + starts_[i]; }

  // The names are in: their statuses are read relative to dirFd, ahead by the status
  // threads when they are many and the threads are free.
  void Start(int dirFd);
  // Entry i's status, null when it cannot be read. Entries are taken in order.
  const struct stat* Status(size_t i);
  // Reads statuses for a status thread until none is left or the listing is dropped.
  void ReadAhead();

 private:
  void Read(size_t i) { read_[i] = fstatat(fd_, Name(i), &statuses_[i], AT_SYMLINK_NOFOLLOW) == 0; }
  // The status threads leave this block.
  void Finish();

  StatAhead* const ahead_;
  std::string text_;  // the names, each ending in a zero byte
  std::vector<size_t> starts_;
  std::vector<struct stat> statuses_;
  std::vector<char> read_;  // whether statuses_[i] could be read
  int fd_ = -1;
  bool shared_ = false;  // the status threads took the block
  // With the status threads: the first entry nobody took, each entry's state (1 once its
  // status is read) and the order to stop.
  std::atomic<size_t> next_{0};
  std::unique_ptr<std::atomic<int>[]> ready_;
  std::atomic<bool> dropped_{false};
};

// The threads that read statuses ahead for a walk; one block at a time, which they share.
class KFileFinder::StatAhead {
 public:
  // Past three the walking thread and its caller set the pace.
  static constexpr size_t kMaxThreads = 3;
  // One core is the walking thread's.
  static size_t ThreadCount() { return std::clamp<size_t>(size_t(UsableCpuCount()), 2, kMaxThreads + 1) - 1; }

  StatAhead() = default;
  ~StatAhead() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  StatAhead(const StatAhead&) = delete;
  StatAhead& operator=(const StatAhead&) = delete;

  // Takes the block unless another one is under way (or no thread can be had). The
  // threads read its statuses with the calling thread's filesystem identity.
  bool Take(Names* names) {
    std::lock_guard<std::mutex> hold(lock_);
    if (job_ || noThread_) return false;
    identity_ = CurrentFsIdentity();
    while (threads_.size() < threadCount_) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads_.empty()) {
      noThread_ = true;
      return false;
    }
    job_ = names;
    generation_++;
    working_ = threads_.size();
    wake_.notify_all();
    return true;
  }
  // Waits until the threads are done with the block.
  void Release(Names* names) {
    std::unique_lock<std::mutex> hold(lock_);
    left_.wait(hold, [&] { return job_ != names; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    uint64_t done = 0;
    for (;;) {
      wake_.wait(hold, [&] { return stop_ || (job_ && generation_ != done); });
      if (stop_) return;
      done = generation_;
      Names* names = job_;
      const FsIdentity identity = identity_;
      hold.unlock();
      // Without the walking thread's identity, the walking thread reads every status.
      if (AdoptFsIdentity(identity)) names->ReadAhead();
      hold.lock();
      if (--working_ == 0) {
        job_ = nullptr;
        left_.notify_all();
      }
    }
  }

  const size_t threadCount_ = ThreadCount();
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable wake_;  // a block, or stop
  std::condition_variable left_;  // the threads left their block
  Names* job_ = nullptr;          // guarded by lock_
  uint64_t generation_ = 0;       // blocks taken so far; guarded by lock_
  size_t working_ = 0;            // threads still on job_; guarded by lock_
  FsIdentity identity_;           // the job's; guarded by lock_
  bool stop_ = false;             // guarded by lock_
  bool noThread_ = false;         // guarded by lock_
};

void KFileFinder::Names::Start(int dirFd) {
  fd_ = dirFd;
  const size_t n = Count();
  statuses_.resize(n);
  read_.assign(n, 0);
  if (!ahead_ || n < kAheadMin) return;
  ready_ = std::make_unique<std::atomic<int>[]>(n);
  for (size_t i = 0; i < n; i++) ready_[i].store(0, std::memory_order_relaxed);
  next_.store(0, std::memory_order_relaxed);
  dropped_.store(false, std::memory_order_relaxed);
  shared_ = ahead_->Take(this);
}

const struct stat* KFileFinder::Names::Status(size_t i) {
  size_t expected = i;
  if (!shared_ || next_.compare_exchange_strong(expected, i + 1, std::memory_order_acq_rel)) {
    Read(i);
  } else {
    // A status thread took it.
    while (ready_[i].load(std::memory_order_acquire) == 0) ready_[i].wait(0, std::memory_order_acquire);
  }
  return read_[i] ? &statuses_[i] : nullptr;
}

void KFileFinder::Names::ReadAhead() {
  const size_t n = Count();
  while (!dropped_.load(std::memory_order_relaxed)) {
    const size_t i = next_.fetch_add(1, std::memory_order_acq_rel);
    if (i >= n) return;
    Read(i);
    ready_[i].store(1, std::memory_order_release);
    ready_[i].notify_one();
  }
}

void KFileFinder::Names::Finish() {
  if (!shared_) return;
  dropped_.store(true, std::memory_order_relaxed);
  ahead_->Release(this);
  shared_ = false;
}

KestrelSetting walkMaxOpenFoldersSetting("walkMaxOpenFolders", "32");

int KFileFinder::MaxOpenFolders() {
  const CStr text = walkMaxOpenFoldersSetting.Get();
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  return n > 0 && n <= INT_MAX && end && *end == 0 ? int(n) : 32;
}

bool GetFileInfo(const char* path, KFoundFile& found) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return false;
  FillFromStatus(st, found);
  return true;
}

bool GetFileInfoAt(int folderFd, const char* name, KFoundFile& found) {
  struct stat st;
  if (!name || fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  FillFromStatus(st, found);
  return true;
}

KFileFinder::KFileFinder() = default;

KFileFinder::~KFileFinder() { Close(); }

void KFileFinder::Reset() {
  Close();
  wantFolders_ = wantLinks_ = wantOthers_ = false;
  foldersOnly_ = false;
  found_.Clear();
}

void KFileFinder::Close() {
  if (dir_) {
    closedir(dir_);
    dir_ = nullptr;
  }
}

void KFileFinder::Begin(const char* folder, const char* pattern, bool wantFolders, bool wantLinks, bool wantOthers) {
  folder_ = folder ? folder : "";
  if (!folder_.EndsWith('/')) folder_ += '/';
  pattern_ = pattern ? pattern : "";
  matchAll_ = pattern_ == "*";
  Close();
  wantFolders_ = wantFolders;
  wantLinks_ = wantLinks;
  wantOthers_ = wantOthers;
  foldersOnly_ = false;
  readError_ = 0;
}

bool KFileFinder::Open(int atFd, const char* path, bool noFollow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  const int fd = openat(atFd, path, flags);
  if (fd < 0) {
    lastError_ = errno;
    return false;
  }
  dir_ = fdopendir(fd);
  if (!dir_) {
    lastError_ = errno;
    ::close(fd);
    return false;
  }
  return true;
}

KFoundFile* KFileFinder::FindFirst(const char* folder, const char* pattern, bool wantFolders, bool wantLinks,
                                   bool wantOthers) {
  lastError_ = 0;
  Begin(folder, pattern, wantFolders, wantLinks, wantOthers);
  if (!Open(AT_FDCWD, folder && *folder ? folder : "/", false)) return nullptr;
  return FindNext();
}

// True when the directory entry's own type already tells that it is not wanted, so its
// status need not be read.
bool KFileFinder::SkippedByType(unsigned char type) const {
  switch (type) {
    case DT_UNKNOWN:
      return false;
    case DT_DIR:
      return !wantFolders_;
    case DT_REG:
      return foldersOnly_;
    case DT_LNK:
      return !wantLinks_ || foldersOnly_;
    default:
      return !wantOthers_ || foldersOnly_;
  }
}

const struct dirent* KFileFinder::NextListable(size_t* length) {
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(dir_);
    if (!entry) {
      // The end, or a folder that cannot be read on: what is left of it is missing.
      if (errno != 0) {
        lastError_ = readError_ = errno;
        KD_LOG(3, "Unable to read folder %s: %s", folder_, std::strerror(readError_));
      }
      return nullptr;
    }
    const char* name = entry->d_name;
    if (IsDotOrDotDot(name)) continue;
    *length = std::strlen(name);
    if (*length > KFoundFile::kMaxNameLength) continue;
    if (!matchAll_ && fnmatch(pattern_.c_str(), name, FNM_PATHNAME) != 0) continue;
    if (SkippedByType(entry->d_type)) continue;
    return entry;
  }
}

KFoundFile* KFileFinder::Found(const char* name, size_t length, const struct stat* st) {
  if (!st) {
    KD_LOG(3, "Unable to acquire attributes from file: %s", folder_ + name);
    return nullptr;
  }
  const mode_t type = st->st_mode & S_IFMT;
  if (type == S_IFDIR ? !wantFolders_ : type == S_IFLNK ? !wantLinks_ : type != S_IFREG && !wantOthers_) return nullptr;
  std::memcpy(found_.fileName, name, length + 1);
  FillFromStatus(*st, found_);
  return &found_;
}

bool KFileFinder::ReadNames(Names& names) {
  names.Clear();
  if (!dir_) return false;
  size_t length = 0;
  while (names.Count() < kNamesBlock) {
    const struct dirent* entry = NextListable(&length);
    if (!entry) break;
    names.Add(entry->d_name, length);
  }
  names.Start(dirfd(dir_));
  return names.Count() > 0;
}

KFoundFile* KFileFinder::NamedEntry(Names& names, size_t i) {
  const char* name = names.Name(i);
  return Found(name, std::strlen(name), names.Status(i));
}

KFoundFile* KFileFinder::FindNext() {
  if (!dir_) return nullptr;
  size_t length = 0;
  while (const struct dirent* entry = NextListable(&length)) {
    struct stat st;
    const bool read = fstatat(dirfd(dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (KFoundFile* found = Found(entry->d_name, length, read ? &st : nullptr)) return found;
  }
  Close();
  return nullptr;
}

bool KFileFinder::Walk(KFileFinderCallbacks& callbacks, const char* folder, bool wantFolders, bool wantLinks,
                       bool wantOthers, bool twoPasses, int depth) {
  lastError_ = 0;
  maxOpenFolders_ = MaxOpenFolders();
  const CStr top(folder ? folder : "");
  StatAhead ahead;
  statAhead_ = &ahead;
  struct Forget {
    KFileFinder& finder;
    ~Forget() { finder.statAhead_ = nullptr; }
  } forget{*this};
  Route route(1);
  route[0].name = top.IsEmpty() ? CStr("/") : top;
  route[0].top = true;
  return WalkFolder(callbacks, top, AT_FDCWD, route, wantFolders, wantLinks, wantOthers, twoPasses, depth, 0);
}

namespace {

WalkOpenHook& TheWalkOpenHook() {
  static WalkOpenHook hook;
  return hook;
}

}  // namespace

void SetWalkOpenHook(WalkOpenHook hook) { TheWalkOpenHook() = std::move(hook); }

namespace {

// The refusal of a walk's top that the trusted walk stopped at a link.
CStr WhyTopIsRefused(const CStr& top, const TrustedWalkFailure& failure) {
  if (failure.kind == TrustedWalkFailure::Kind::kForeignLink)
    return CStr::Format("Not reading the folder %s: %s is a symbolic link that another user could have placed", top,
                        failure.walked);
  return CStr::Format("Not reading the folder %s: the symbolic link %s cannot be followed", top, failure.walked);
}

}  // namespace

CStr WhyWalkRefusesTop(const char* folder) {
  const CStr top(folder && *folder ? folder : "/");
  TrustedWalkFailure failure;
  const int fd = OpenFolderByTrustedWalk(top, uid_t(-1), failure);
  if (fd >= 0) ::close(fd);
  return failure.IsLink() ? WhyTopIsRefused(top, failure) : CStr();
}

// Opens a folder of a walk: the route's folders from atFd one after the other, each below
// the top without following a link and only while it is the folder that was listed; the
// last one for reading. The top's identity is taken when it is first opened and checked
// when it is opened again.
bool KFileFinder::OpenForWalk(int atFd, Route& route, const CStr& folder) {
  if (!route.back().top) {
    if (const WalkOpenHook& hook = TheWalkOpenHook()) hook(folder);
  }
  int fd = atFd;
  for (size_t i = 0; i < route.size(); i++) {
    Step& step = route[i];
    const bool last = i + 1 == route.size();
    // The folders on the way are only passed through, as a path's are.
    const int flags = O_DIRECTORY | O_CLOEXEC | (last ? O_RDONLY | O_NONBLOCK : O_PATH) | (step.top ? 0 : O_NOFOLLOW);
    TrustedWalkFailure failure;
    const int next = step.top && trustedTop_ ? OpenFolderByTrustedWalk(step.name, uid_t(-1), failure)
                                             : openat(fd, step.name.c_str(), flags);
    const int error = errno;
    if (next < 0 && failure.IsLink()) {
      lastError_ = error;
      KD_THROW(xInvalidDirectory, "%s", WhyTopIsRefused(step.name, failure));
    }
    if (fd != atFd) ::close(fd);
    fd = -1;
    if (next < 0) {
      lastError_ = error;
      if (IsResourceError(error))
        KD_THROW(xFileOpenFailed, "Unable to open folder %s: %s", folder, std::strerror(error));
      // O_NOFOLLOW answers ELOOP for a link, O_DIRECTORY ENOTDIR for anything not a folder.
      if (!step.top && (error == ELOOP || error == ENOTDIR))
        KD_LOG(3, "Skipped folder %s: it was replaced while it was walked", folder);
      else
        KD_LOG(3, "Skipped folder %s: %s", folder, std::strerror(error));
      return false;
    }
    struct stat st;
    if (fstat(next, &st) != 0) {
      lastError_ = errno;
      ::close(next);
      KD_LOG(3, "Skipped folder %s: %s", folder, std::strerror(lastError_));
      return false;
    }
    if (!step.known) {
      step.device = int64_t(st.st_dev);
      step.inode = int64_t(st.st_ino);
      step.known = true;
    } else if (int64_t(st.st_dev) != step.device || int64_t(st.st_ino) != step.inode) {
      ::close(next);
      lastError_ = ESTALE;
      KD_LOG(3, "Skipped folder %s: it was replaced while it was walked", folder);
      return false;
    }
    fd = next;
  }
  dir_ = fdopendir(fd);
  if (!dir_) {
    lastError_ = errno;
    ::close(fd);
    if (IsResourceError(lastError_))
      KD_THROW(xFileOpenFailed, "Unable to open folder %s: %s", folder, std::strerror(lastError_));
    KD_LOG(3, "Skipped folder %s: %s", folder, std::strerror(lastError_));
    return false;
  }
  return true;
}

// Lists folder (reached by route from atFd) and walks below it. held counts the folders
// the walk holds open above this one: while the budget allows, this folder stays open as
// its subfolders are walked and they are opened from it; otherwise it is read whole and
// closed first, and they are reached from atFd again, name by name.
bool KFileFinder::WalkFolder(KFileFinderCallbacks& callbacks, const CStr& folder, int atFd, Route& route,
                             bool wantFolders, bool wantLinks, bool wantOthers, bool twoPasses, int depth, int held) {
  // Whatever way the walk leaves this level, its folders are closed.
  struct CloseOnExit {
    KFileFinder& finder;
    ~CloseOnExit() {
      if (finder.descent_) finder.descent_->Close();
      finder.Close();
    }
  } closeOnExit{*this};
  bool stop = false;
  const int passes = twoPasses ? 2 : 1;
  const bool hold = held + 1 < maxOpenFolders_;  // the deepest listing needs one more
  for (int pass = 0; pass < passes && !stop; pass++) {
    const bool first = pass == 0;
    const bool last = pass == passes - 1;
    Begin(folder.c_str(), "*", wantFolders, wantLinks, wantOthers);
    foldersOnly_ = !first;
    if (!OpenForWalk(atFd, route, folder)) break;
    Names names(statAhead_);
    if (hold) {
      const Route here;  // its subfolders are one name from it
      while (!stop && readError_ == 0 && ReadNames(names)) {
        for (size_t i = 0; i < names.Count() && !stop; i++) {
          KFoundFile* entry = NamedEntry(names, i);
          if (entry && !Visit(callbacks, folder, *entry, first, last, dirfd(dir_), here, wantLinks, wantOthers,
                              twoPasses, depth, held + 1, stop))
            break;
        }
      }
      names.Clear();
    } else {
      std::vector<Listed> entries;
      while (readError_ == 0 && ReadNames(names)) {
        for (size_t i = 0; i < names.Count(); i++)
          if (KFoundFile* entry = NamedEntry(names, i)) entries.emplace_back(*entry);
      }
      names.Clear();
      Close();
      for (size_t i = 0; i < entries.size() && !stop && readError_ == 0; i++) {
        entries[i].CopyTo(found_);
        if (!Visit(callbacks, folder, found_, first, last, atFd, route, wantLinks, wantOthers, twoPasses, depth, held,
                   stop))
          break;
      }
    }
    // A listing cut short would leave entries out of a walk that answers complete.
    if (readError_ != 0) KD_THROW(xFileReadFailed, "Unable to read folder %s: %s", folder, std::strerror(readError_));
  }
  return !stop;
}

// Reports one entry of folder and, in the last listing, walks the subfolder it may be
// (reached from childAtFd by parentRoute and its own name). False once the walk is to end.
bool KFileFinder::Visit(KFileFinderCallbacks& callbacks, const CStr& folder, KFoundFile& entry, bool first, bool last,
                        int childAtFd, const Route& parentRoute, bool wantLinks, bool wantOthers, bool twoPasses,
                        int depth, int held, bool& stop) {
  if (!entry.IsDirectory()) {
    if (first) callbacks.FileFound(folder, entry, stop);
    return !stop;
  }
  if (first) callbacks.DirectoryFound(folder, entry, stop);
  if (!last || stop) return !stop;
  const bool descend = callbacks.ShouldDescend(folder, entry, stop);
  if (!descend || stop) return !stop;

  CStr child(folder, folder.Length() + unsigned(std::strlen(entry.fileName)) + 1);
  if (!child.EndsWith('/')) child += '/';
  child += entry.fileName;
  // The listed entry lives in this level's enumerator, which the walk below may not touch.
  Route route;
  route.reserve(parentRoute.size() + 1);
  route = parentRoute;
  Step& step = route.emplace_back();
  step.name = entry.fileName;
  step.device = entry.deviceID;
  step.inode = entry.deviceFileID;
  step.known = true;
  if (!descent_) descent_ = std::make_unique<KFileFinder>();
  descent_->trustedTop_ = trustedTop_;
  descent_->maxOpenFolders_ = maxOpenFolders_;
  descent_->statAhead_ = statAhead_;
  const bool complete =
      descent_->WalkFolder(callbacks, child, childAtFd, route, true, wantLinks, wantOthers, twoPasses, depth + 1, held);
  if (descent_->lastError_ != 0) lastError_ = descent_->lastError_;  // a subfolder skipped
  if (!complete) stop = true;
  return !stop;
}
