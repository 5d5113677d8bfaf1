/*
 * Keeps local copies of remote files in one folder, each named by the id of its row in the cache
 * database, which holds path, version tag, size and last check time. A read goes through
 * OpenCachedRow, which finds the row, may compare it with storage and counts the copy open; every
 * successful open must be paired with its close call, because eviction passes over open copies. A
 * write fills a temporary file under an incoming row, and CloseTempFile turns that row into the
 * path's copy or discards both. Init must run before anything else, as it stores the database and
 * validator that the other methods use unchecked. The size total is guarded by the object's own
 * lock, the table of reusable descriptors by keptLock_.
 */
#include "disk/cache/FileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "disk/vocabulary/IDirectoryProvider.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"

namespace {

constexpr int kTempFileAttempts = 16;
// GetCacheFilePath and the search pattern in ReserveIdsAboveFiles spell out the same prefix and
// suffix, so all three must change together.
constexpr char kCacheFilePrefix[] = "cf-";
constexpr char kCacheFileSuffix[] = ".tmp";

CStr ErrorText(int error) {
  // The GNU strerror_r returns the text to use, which need not lie in the buffer, so the return
  // value is taken and not the array.
  char text[128];
  return CStr(strerror_r(error, text, sizeof text));
}

// The cache id a cache file's name carries, or 0.
int64_t CacheIDOfName(const char* name) {
  // The array size counts the terminating zero, so the prefix compared is 3 characters long.
  const size_t prefix = sizeof kCacheFilePrefix - 1;
  if (std::strncmp(name, kCacheFilePrefix, prefix) != 0) return 0;
  char* end = nullptr;
  // strtoll reports overflow only by setting errno and never clears it, so an old value would make
  // a good name look bad.
  errno = 0;
  const long long id = std::strtoll(name + prefix, &end, 10);
  // The digits must be followed by exactly the suffix: "cf-42.tmp" gives 42, while "cf-.tmp",
  // "cf-42.tmpx", "cf-0.tmp" and a number too large for 64 bits all give 0.
  if (errno != 0 || end == name + prefix || std::strcmp(end, kCacheFileSuffix) != 0 || id <= 0) return 0;
  return id;
}

bool EndsWith(const CStr& text, const char* suffix) { return text.EndsWith(suffix); }

// The first line of a file (at most 1023 bytes); false when it cannot be opened.
bool ReadFirstLine(const CStr& file, CStr& line) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  char buffer[1024];
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  // Stopping at a carriage return as well keeps it out of the path when lines end in CR LF. An
  // empty file yields an empty line and still true.
  size_t end = 0;
  while (end < n && buffer[end] != '\n' && buffer[end] != '\r' && buffer[end] != '\0') end++;
  line = CStr(std::string_view(buffer, end));
  return true;
}

}  // namespace

// ---- life cycle

FileCache::FileCache() : AsyncThread("FileCache") {}

FileCache::~FileCache() {
  // The migration thread uses the database, the validator and the folder, so it has to end before
  // anything is taken down.
  AsyncThread::Stop();
  // db_ is null when Init never ran. Otherwise the database must still exist here, so it has to
  // outlive the cache.
  if (db_) db_->LossObservers().RemoveObserver(this);
  for (KeptDescriptor& k : kept_)
    if (k.cacheID != 0 && k.fd >= 0) ::close(k.fd);
}

void FileCache::Init(IDirectoryProvider* validator, CacheDB* database, const char* cacheFolder, int checkInterval,
                     int64_t maxBytes, LegacyNameParser legacyNames) {
  KD_ASSERT(validator);
  KD_ASSERT(database);
  KD_ASSERT(cacheFolder);
  validator_ = validator;
  db_ = database;
  folder_ = cacheFolder;
  // Other methods append file names directly to folder_, so it must end in a slash.
  if (!folder_.EndsWith('/')) folder_.Append('/');
  legacyNames_ = std::move(legacyNames);
  SetCheckInterval(checkInterval);
  maxBytes_.store(maxBytes, std::memory_order_relaxed);
  db_->LossObservers().AddObserver(this, 0);
  try {
    // Leftover incoming files go first, so their ids need not be reserved. Ids are then raised
    // above the remaining files before the first new copy is created.
    CleanupIncomingFiles();
    ReserveIdsAboveFiles();
    KScopedLock lock(*this);
    cacheSize_ = db_->GetTotalSizeByType(kCacheEntryFile);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // The file 0.dir marks a folder still in the legacy layout. Run deletes it only in its last
  // pass, so a migration that was interrupted earlier starts again at the next Init.
  if (legacyNames_ && FileExists((folder_ + "0.dir").c_str())) AsyncThread::Start(false);
}

void FileCache::SetCheckInterval(int seconds) { checkInterval_.store(seconds, std::memory_order_relaxed); }

void FileCache::SetMaxCacheSize(int64_t bytes) {
  maxBytes_.store(bytes, std::memory_order_relaxed);
  // A lowered limit takes effect at once: needing 0 further bytes evicts just what exceeds the new
  // limit.
  CheckCacheSize(0);
}

void FileCache::StopThread() { AsyncThread::Stop(); }

CStr FileCache::GetCacheFilePath(int64_t cacheID) const {
  return CStr::Format("%scf-%lld.tmp", folder_, static_cast<long long>(cacheID));
}

int64_t FileCache::CacheSize() {
  KScopedLock lock(*this);
  return cacheSize_;
}

void FileCache::AddToSize(int64_t delta) {
  KScopedLock lock(*this);
  cacheSize_ += delta;
}

void FileCache::ReleaseOpenFile(int64_t cacheID) {
  // Each AddOpenFile allows one release; a release without a matching open is a caller's error and
  // throws.
  if (!openCounts_.Release(cacheID))
    throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", static_cast<const KDException*>(nullptr),
                      "NULL != ofp");
}

// ---- reading

CacheEntryPtr FileCache::OpenCachedRow(const char* path, bool validate) {
  try {
    CacheEntryPtr row = db_->GetCacheEntry(path);
    if (!row) return nullptr;
    const int interval = CheckInterval();
    // An interval of -1 turns the comparison off. With lastCheck 1000 and interval 60 the row is
    // still taken as it is at 1060 and compared from 1061 on.
    if (validate && interval != -1 && row->lastCheck + interval < db_->Now()) {
      CStr current = row->etag;
      // True means the copy no longer stands for what is in storage. It is dropped and the caller
      // sees a miss, as if the file had never been cached.
      if (validator_->FetchDirectoryObject(path, false, current, nullptr)) {
        // Only the thread whose call really removed the row deletes the file and subtracts its
        // size, so two threads that find the same stale copy count it off once.
        if (db_->RemoveCacheEntryByID(row->cacheID))
          DeleteCachedFile(row->cacheID, row->type == kCacheEntryFile ? row->size : 0, nullptr);
        return nullptr;
      }
      // The copy is still current, so the interval starts anew and the following opens need no
      // request to storage.
      db_->UpdateEntryCheckTime(row->cacheID, db_->Now());
    }
    // Counted open before the file is opened, so eviction leaves it alone from here on.
    AddOpenFile(row->cacheID);
    // The caller now owes one ReleaseOpenFile for this id, on its failure paths too.
    return row;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

FILE* FileCache::OpenCachedFile(const char* path, bool validate, const char* mode, int64_t& cacheID, CStr* etag) {
  CacheEntryPtr row = OpenCachedRow(path, validate);
  if (!row) return nullptr;
  FILE* file = std::fopen(GetCacheFilePath(row->cacheID).c_str(), mode);
  if (!file) {
    // The row exists but its file cannot be opened. The count taken by OpenCachedRow is given
    // back, or the copy would stay exempt from eviction.
    ReleaseOpenFile(row->cacheID);
    return nullptr;
  }
  cacheID = row->cacheID;
  if (etag) *etag = row->etag;
  return file;
}

int FileCache::OpenDescriptor(const char* path, bool validate, int64_t& cacheID, int64_t& size) {
  CacheEntryPtr row = OpenCachedRow(path, validate);
  if (!row) return -1;
  const int64_t id = row->cacheID;
  int fd = -1;
  KeptDescriptor* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    for (KeptDescriptor& k : kept_) {
      // A slot with fd below 0 is still being opened by another thread and cannot be shared yet.
      // This reader then takes a further slot, so two slots may hold the same id.
      if (k.cacheID != id || k.dropped || k.fd < 0) continue;
      k.users++;
      k.lastUse = ++keptClock_;
      fd = k.fd;
      break;
    }
    // A slot is taken before the file is opened, so that a deletion meanwhile marks it
    // dropped: a free one, else the least recently used idle one; none when every slot
    // is in use (the reader's own descriptor, closed by CloseDescriptor).
    if (fd < 0) {
      for (KeptDescriptor& k : kept_) {
        if (k.cacheID == 0) {
          slot = &k;
          break;
        }
        // Only idle slots compete: of two with lastUse 7 and 4, the one with 4 is given up. A slot
        // being opened has a user and so is never taken away.
        if (k.users == 0 && (!slot || k.lastUse < slot->lastUse)) slot = &k;
      }
      if (slot) {
        // An idle slot with an id always holds an open descriptor, since a failed open or a
        // dropped last use empties the slot.
        if (slot->cacheID != 0) ::close(slot->fd);
        *slot = KeptDescriptor{id, -1, 1, ++keptClock_, false};
      }
    }
  }
  if (fd < 0) {
    // The open runs without keptLock_. The slot already counts this reader as a user, so it stays
    // reserved, and a ForgetDescriptor in between only sets its dropped mark, which storing fd
    // below leaves in place.
    fd = ::open(GetCacheFilePath(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (slot) {
      std::lock_guard<std::mutex> lock(keptLock_);
      if (fd >= 0)
        slot->fd = fd;
      else
        *slot = KeptDescriptor();
    }
    if (fd < 0) {
      ReleaseOpenFile(id);
      return -1;
    }
  }
  // The length as it is now (a copy changed in place is read whole), and never the
  // bytes of a file that is no longer the copy's.
  struct stat info {};
  // A link count of 0 means the file was deleted between the row lookup and the open. The
  // descriptor is given back as dropped, so no later reader shares it.
  if (fstat(fd, &info) != 0 || info.st_nlink == 0) {
    GiveBack(fd, id, true);
    return -1;
  }
  // The results are written only on success; after -1 the caller's variables are unchanged and
  // there is nothing to close.
  cacheID = id;
  size = int64_t(info.st_size);
  return fd;
}

void FileCache::CloseDescriptor(int fd, int64_t cacheID) { GiveBack(fd, cacheID, false); }

void FileCache::GiveBack(int fd, int64_t cacheID, bool drop) {
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    for (KeptDescriptor& k : kept_) {
      // The id alone is not enough, because several slots and a reader's own descriptor can belong
      // to one copy; the descriptor number tells them apart.
      if (k.cacheID != cacheID || k.fd != fd) continue;
      kept = true;
      if (drop) k.dropped = true;
      // A dropped descriptor stays open for the readers still using it and is closed by the last.
      // One not dropped stays open with no users, ready for the next OpenDescriptor.
      if (--k.users == 0 && k.dropped) {
        ::close(k.fd);
        k = KeptDescriptor();
      }
      break;
    }
  }
  // No slot held it, so it was this reader's own descriptor from a time when all slots were in
  // use.
  if (!kept) ::close(fd);
  ReleaseOpenFile(cacheID);
}

void FileCache::ForgetDescriptor(int64_t cacheID) {
  std::lock_guard<std::mutex> lock(keptLock_);
  for (KeptDescriptor& k : kept_) {
    // The search goes on after a match, since more than one slot may hold this id.
    if (k.cacheID != cacheID || k.dropped) continue;
    if (k.users == 0) {
      ::close(k.fd);
      k = KeptDescriptor();
    } else {
      k.dropped = true;
    }
  }
}

void FileCache::ForgetAllDescriptors() {
  std::lock_guard<std::mutex> lock(keptLock_);
  for (KeptDescriptor& k : kept_) {
    // Ids may be handed out again after a lost database, so a slot left as it is could serve an
    // old file's bytes under a new copy's id.
    if (k.cacheID == 0 || k.dropped) continue;
    if (k.users == 0) {
      ::close(k.fd);
      k = KeptDescriptor();
    } else {
      k.dropped = true;
    }
  }
}

FILE* FileCache::OpenFile(const char* path, bool validate, int64_t& cacheID, CStr* etag) {
  return OpenCachedFile(path, validate, "rb", cacheID, etag);
}

FILE* FileCache::OpenFileForUpdate(const char* path, bool validate, int64_t& cacheID, CStr* etag) {
  FILE* file = OpenCachedFile(path, validate, "r+b", cacheID, etag);
  // "r+b" keeps the existing contents and starts at the beginning; the seek makes the first write
  // append.
  if (file) fseeko(file, 0, SEEK_END);
  return file;
}

void FileCache::CloseFile(FILE* file, int64_t cacheID) {
  if (file) std::fclose(file);
  ReleaseOpenFile(cacheID);
}

bool FileCache::GetCachedFilePath(const char* path, bool validate, CStr& localPath) {
  int64_t cacheID = 0;
  FILE* file = OpenCachedFile(path, validate, "rb", cacheID, nullptr);
  if (!file) return false;
  // The copy is opened only to prove that its file exists. The count is given back before
  // returning, so the path alone does not hold the copy against eviction.
  CloseFile(file, cacheID);
  localPath = GetCacheFilePath(cacheID);
  return true;
}

// ---- writing

FILE* FileCache::CreateTempFile(int64_t& cacheID) {
  try {
    for (int attempt = 0;; attempt++) {
      char name[33];
      // The row must come first because its id names the file. The random name stands in for the
      // path until CloseTempFile commits the real one.
      RandomHexString(name, 32);
      const int64_t id = db_->AddFile(name, kCacheEntryIncoming, db_->Now(), nullptr, 0);
      const CStr local = GetCacheFilePath(id);
      // Never over a file already there (after a lost database its old ids come round
      // again), and readable by the service alone: the copies are decrypted contents.
      FILE* file = nullptr;
      const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 && !(file = fdopen(fd, "wb"))) ::close(fd);
      if (file) {
        AddOpenFile(id);
        cacheID = id;
        return file;
      }
      // errno is saved before the database call, which may overwrite it.
      const int error = errno;
      db_->RemoveCacheEntryByID(id);
      // Only a file name already taken is worth another try; any other error, or the 16th
      // collision, is thrown.
      if (error != EEXIST || attempt + 1 >= kTempFileAttempts)
        KD_THROW(xFileOpenFailed, "Path: %s Error: %s (%d)", local, ErrorText(error), error);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void FileCache::CloseTempFile(FILE* file, int64_t cacheID, bool commit, const char* path, const CStr* etag, int type) {
  int64_t size = 0;
  if (file) {
    // The seek flushes buffered output and puts the position at the end, so ftello gives the full
    // length whatever was written last.
    if (fseeko(file, 0, SEEK_END) == 0) size = ftello(file);
    std::fclose(file);
  }
  ReleaseOpenFile(cacheID);
  try {
    if (commit && path) {
      int64_t oldSize = 0;
      CacheEntryPtr displaced;
      try {
        displaced = db_->ReplaceFileEntry(path, cacheID, etag, size, type, oldSize);
      } catch (KDException&) {
        // Not committed: the temporary copy goes.
        std::remove(GetCacheFilePath(cacheID).c_str());
        // A second failure here is swallowed, so the caller gets the exception that stopped the
        // commit.
        try {
          db_->RemoveCacheEntryByID(cacheID);
        } catch (const KDException&) {
        }
        throw;
      }
      // Only copies of remote files count against the limit (as Init counts them).
      if (type == kCacheEntryFile) AddToSize(size - oldSize);
      if (displaced)
        DeleteCachedFile(displaced->cacheID, displaced->type == kCacheEntryFile ? displaced->size : 0, nullptr);
    } else {
      std::remove(GetCacheFilePath(cacheID).c_str());
      db_->RemoveCacheEntryByID(cacheID);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- maintenance

void FileCache::DeleteCachedFile(int64_t cacheID, int64_t size, const char* moveTo) {
  // Callers remove the database row first and come here only if they succeeded. They pass size 0
  // for a copy whose type is not counted in the total.
  KD_LOG(LEVEL_VERBOSE, "DeleteCachedFile: cacheID=%lld %s", static_cast<long long>(cacheID), moveTo ? moveTo : "");
  const CStr local = GetCacheFilePath(cacheID);
  if (moveTo && *moveTo)
    std::rename(local.c_str(), moveTo);
  else
    std::remove(local.c_str());
  // After the file went: a reader that takes a slot later finds no file to open.
  ForgetDescriptor(cacheID);
  AddToSize(-size);
}

void FileCache::RemoveFile(const char* path, const char* moveTo) {
  try {
    CacheEntryPtr row = db_->GetCacheEntry(path);
    if (row && db_->RemoveCacheEntryByID(row->cacheID))
      DeleteCachedFile(row->cacheID, row->type == kCacheEntryFile ? row->size : 0, moveTo);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void FileCache::MoveFile(const char* from, const char* to) {
  try {
    // The copy at the target goes in any case, even when the source has no cached copy to take its
    // place.
    RemoveFile(to);
    // A copy of to committed meanwhile is displaced by the move.
    if (CacheEntryPtr displaced = db_->UpdateCacheEntryPath(from, to))
      DeleteCachedFile(displaced->cacheID, displaced->type == kCacheEntryFile ? displaced->size : 0, nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void FileCache::CopyFile(const char* from, const char* to, const CStr* etag) {
  int64_t sourceID = 0;
  CStr sourceEtag;
  FILE* in = OpenCachedFile(from, false, "rb", sourceID, &sourceEtag);
  // A source that is not cached is no error; there is simply nothing to copy.
  if (!in) return;
  int64_t copyID = 0;
  FILE* out = nullptr;
  try {
    out = CreateTempFile(copyID);
    char piece[kCopyPiece];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) {
      if (std::fwrite(piece, 1, n, out) != n) {
        const int error = errno;
        KD_THROW(xFileWriteFailed, "Cache file write failed (%d): %s", error, ErrorText(error));
      }
    }
    if (std::ferror(in)) {
      const int error = errno;
      KD_THROW(xFileWriteFailed, "Cache file write failed (%d): %s", error, ErrorText(error));
    }
    // From here on a null in or out tells the handler below that the file is already dealt with.
    // out is cleared before CloseTempFile because that call closes and releases it even when it
    // throws.
    CloseFile(in, sourceID);
    in = nullptr;
    FILE* done = out;
    out = nullptr;
    // Without a tag of its own the copy takes the source's version tag.
    CloseTempFile(done, copyID, true, to, etag ? etag : &sourceEtag, kCacheEntryFile);
  } catch (KDException& e) {
    if (in) CloseFile(in, sourceID);
    if (out) {
      try {
        CloseTempFile(out, copyID, false, nullptr, nullptr, kCacheEntryIncoming);
      } catch (const KDException&) {
      }
    }
    KD_RETHROW(e);
  }
}

void FileCache::RemoveFilesUnder(const char* directory) {
  try {
    std::unique_ptr<CacheEntryList> rows = db_->GetEntriesUnderPath(directory, kCacheEntryFile);
    if (!rows) return;
    while (CacheEntryPtr row = rows->TakeFirst())
      if (db_->RemoveCacheEntryByID(row->cacheID)) DeleteCachedFile(row->cacheID, row->size, nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void FileCache::Clear() {
  try {
    // Row by row, so a copy that another thread removes meanwhile is counted off once.
    KScopedLock lock(*this);
    // Unlike eviction this does not ask IsOpen, so copies in use go too. On Linux a reader that
    // already has the file open can still read it to the end.
    if (std::unique_ptr<CacheEntryList> rows = db_->GetEntriesByType(kCacheEntryFile))
      while (CacheEntryPtr row = rows->TakeFirst())
        if (db_->RemoveCacheEntryByID(row->cacheID)) DeleteCachedFile(row->cacheID, row->size, nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void FileCache::Expire() { db_->ExpireCacheEntriesByType(kCacheEntryFile); }

void FileCache::ExpireFile(const char* path) { db_->ExpireCacheEntry(path, kCacheEntryFile); }

bool FileCache::HasRoomFor(int64_t size) {
  const int64_t limit = MaxCacheSize();
  KScopedLock lock(*this);
  // With limit 100 and 80 bytes cached, 20 more fit and 30 do not. A size of 100 or more is
  // answered with true whatever is cached, which also covers limit 0, meaning no limit.
  return size >= limit || limit >= size + cacheSize_;
}

void FileCache::CheckCacheSize(int64_t needed) {
  const int64_t limit = MaxCacheSize();
  // The lock is held throughout and taken again by AddToSize inside DeleteCachedFile, so it has to
  // be recursive.
  KScopedLock lock(*this);
  if (limit == 0 || limit >= needed + cacheSize_) return;
  // With limit 100, 90 bytes cached and 30 needed, the excess is 20. The outer loop gathers a new
  // set of candidates whenever one set was not enough.
  int64_t excess = needed + cacheSize_ - limit;
  while (excess > 0) {
    // Up to 20 candidates: the oldest first, the larger of equally old ones; a copy more
    // than twice the excess displaces only copies that are themselves that large.
    CacheEntryPtr slots[kEvictionCandidates];
    int filled = 0;
    try {
      db_->GetEntriesByType(kCacheEntryFile, [&](CacheEntryPtr row) {
        // Empty copies would free nothing, and open ones are in use.
        if (row->size == 0 || IsOpen(row->cacheID)) return true;
        if (filled < kEvictionCandidates) {
          slots[filled++] = std::move(row);
          return true;
        }
        for (int s = 0; s < kEvictionCandidates && row; s++) {
          const CacheEntry& held = *slots[s];
          // With an excess of 20 the bound is 40: a copy of 50 bytes may displace one of 45 but
          // not one of 10, however old it is itself.
          const bool sizeAllows = row->size <= 2 * excess || held.size >= 2 * excess;
          const bool older =
              row->lastCheck < held.lastCheck || (row->lastCheck == held.lastCheck && row->size > held.size);
          // The displaced candidate is now in row and is compared with the remaining slots, so it
          // may find a place there instead of being lost.
          if (sizeAllows && older) std::swap(row, slots[s]);
        }
        return true;
      });
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Error freeing cache space");
      return;
    }
    if (filled == 0) return;
    bool removed = false;
    // The slots are not sorted among themselves; they are emptied in slot order until the excess
    // is gone.
    for (int s = 0; s < filled && excess > 0; s++) {
      const CacheEntry& c = *slots[s];
      // Readers count a copy open without taking this lock, so one may have been opened since it
      // was chosen.
      if (IsOpen(c.cacheID)) continue;
      KD_LOG(4, "FC:CheckCacheSize - Removing %s", c.path);
      if (!db_->RemoveCacheEntryByID(c.cacheID)) continue;  // removed and counted off by another thread
      excess -= c.size;
      DeleteCachedFile(c.cacheID, c.size, nullptr);
      removed = true;
    }
    if (!removed) return;  // every candidate was opened meanwhile
  }
}

void FileCache::CleanupIncomingFiles() {
  try {
    // Incoming rows found at start belong to writers that ended before CloseTempFile, so nobody
    // needs them. A failure is only reported and does not keep Init from going on.
    std::unique_ptr<CacheEntryList> rows = db_->GetEntriesByType(kCacheEntryIncoming);
    if (!rows) return;
    while (CacheEntryPtr row = rows->TakeFirst()) {
      std::remove(GetCacheFilePath(row->cacheID).c_str());
      db_->RemoveCacheEntryByID(row->cacheID);
    }
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Error cleaning up incoming files");
  }
}

void FileCache::ReserveIdsAboveFiles() {
  int64_t highest = 0;
  KFileFinder finder;
  for (KFoundFile* f = finder.FindFirst(folder_.c_str(), "cf-*.tmp", false, false, false); f; f = finder.FindNext()) {
    const int64_t id = CacheIDOfName(f->fileName);
    // With cf-7.tmp and cf-12.tmp in the folder, 12 is reserved. Names that do not parse count as
    // 0 and change nothing.
    if (id > highest) highest = id;
  }
  if (highest > 0) db_->ReserveCacheIDs(highest);
}

void FileCache::Notify(int, std::unique_ptr<CacheDBLoss>) {
  // The copies' rows went with the old database; their files stay (a queued upload's
  // copy may be the only one), and new copies get ids above theirs.
  ForgetAllDescriptors();
  try {
    KScopedLock lock(*this);
    // The total must again match the rows that exist, or eviction would work from the size of
    // copies the database no longer knows.
    cacheSize_ = db_->GetTotalSizeByType(kCacheEntryFile);
    ReserveIdsAboveFiles();
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Could not take stock of the file cache after the cache database was lost");
  }
}

// ---- migration of the legacy layout

void FileCache::MigrateLegacyFile(const char* name, const CStr& localPath, const CStr& path) {
  if (path.StartsWith("/.tmp/")) return;
  KFoundFile found;
  if (!GetFileInfo(localPath.c_str(), found)) return;
  CStr etag;
  int64_t modified = 0;
  try {
    // This fetches the version tag for the new row and the remote modification time, against which
    // the legacy copy is judged.
    validator_->FetchDirectoryObject(path.c_str(), false, etag, &modified);
  } catch (const KDException&) {
    std::remove(localPath.c_str());
    return;
  }
  // The copy is kept only if its own modification time equals the remote one; any difference,
  // newer or older, discards it.
  if (modified != found.modifiedTime) {
    std::remove(localPath.c_str());
    return;
  }
  try {
    RemoveFile(path.c_str());
    const int64_t id = db_->AddFile(path.c_str(), kCacheEntryFile, db_->Now(), &etag, found.fileSize);
    // The new file name needs the id, so the row is added before the rename and taken back if that
    // fails. The size is counted only once the file is in place.
    if (std::rename(localPath.c_str(), GetCacheFilePath(id).c_str()) != 0) {
      db_->RemoveCacheEntryByID(id);
      return;
    }
    AddToSize(found.fileSize);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not move the cached copy %s into the file cache", name);
  }
}

void FileCache::Run() {
  KFileFinder finder;
  for (KFoundFile* f = finder.FindFirst(folder_.c_str(), "*", false, false, false); f; f = finder.FindNext()) {
    if (StopRequested()) return;
    const CStr name(f->fileName);
    const CStr local = folder_ + name;
    CStr path;
    // The leading dot matters: names ending in ".longfile" or ".namefile" do not match ".file" and
    // reach their own branches.
    if (EndsWith(name, ".file")) {
      if (!legacyNames_(name.c_str(), path)) {
        std::remove(local.c_str());
        continue;
      }
    } else if (EndsWith(name, ".longfile")) {
      // The suffix ".longfile" has 9 characters: "a7.longfile" gives the stem "a7", and the path
      // is the first line of "a7.namefile".
      const CStr stem = name.Left(name.Length() - 9);
      if (!ReadFirstLine(folder_ + stem + ".namefile", path)) {
        std::remove(local.c_str());
        continue;
      }
    } else {
      continue;
    }
    MigrateLegacyFile(name.c_str(), local, path);
  }
  if (StopRequested()) return;
  // The name files were needed by the first pass, so they are removed only after it has gone
  // through the whole folder.
  for (KFoundFile* f = finder.FindFirst(folder_.c_str(), "*", false, false, false); f; f = finder.FindNext()) {
    const CStr name(f->fileName);
    if (EndsWith(name, ".dir") || EndsWith(name, ".longdir") || EndsWith(name, ".namefile") ||
        name.Equals("2._-tmp.archivecleanup_-log.file"))
      std::remove((folder_ + name).c_str());
  }
}
