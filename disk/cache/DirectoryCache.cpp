/*
 * Answers directory lookups from listings kept in the database, asks the provider when a listing
 * is too old or distrusted, and publishes changes made on this computer later. Reads and entry
 * changes go through LookupListing, normally under a DirectoryLocker for the path, and changes
 * mark the listing's row dirty. FlushPass, run by the background thread, by FlushDirtyDirectories
 * or by Stop, touches the dirty directories at the provider, marks them clean and then tells the
 * observers. Configure or Start must come first, because the operations need both provider and
 * database. The dirty marks and the note of unannounced directories live in the database, so a
 * later process can finish the work.
 */
#include "disk/cache/DirectoryCache.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "disk/cache/CacheDB.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IDirectoryProvider.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/threads/KClock.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

int64_t ClockMs() {
  return std::chrono::duration_cast<KClock::Milliseconds>(KClock::Current().Now().time_since_epoch()).count();
}

}  // namespace

// ---- directory locks

DirectoryCache::DirectoryLocker::DirectoryLocker(LockTable& table, const char* path)
    : table_(table), key_(HashString(path ? path : "", 0)) {
  // Counted under the bucket's lock, waited for outside it.
  table_.Acquire(key_)->mutex.Lock();
}

DirectoryCache::DirectoryLocker::~DirectoryLocker() {
  // Unlocks inside the callback, while the bucket's lock is held and the count is not yet lowered.
  // After Release the record may already be back in the pool and serving another key. Nested
  // lockers of one path raise the count to 2, and the record is given up only when the outer one
  // ends.
  table_.Release(key_, [](LockRecord& r) { r.mutex.Unlock(); });
}

// ---- life cycle

DirectoryCache::DirectoryCache() : AsyncThread("DirectoryCache"), reportKey_(static_cast<int>(NewUniqueId())) {}

// Ends the thread without a last flush; rows still dirty keep their mark in the database for a
// later pass.
DirectoryCache::~DirectoryCache() { AsyncThread::Stop(); }

// -1 switches the period off and passes unchanged; every other value below kMinimumPeriod is
// raised to it.
int DirectoryCache::ClampPeriod(int seconds) {
  if (seconds == -1) return -1;
  return seconds < kMinimumPeriod ? kMinimumPeriod : seconds;
}

// Sets the cache up without a thread. Flushing then happens only through FlushDirtyDirectories,
// since Stop does nothing unless Start ran.
void DirectoryCache::Configure(IDirectoryProvider* provider, CacheDB* database, int expirySeconds, int flushSeconds,
                               KestrelOnlineCheck* online) {
  KD_ASSERT(provider);
  KD_ASSERT(database);
  provider_ = provider;
  db_ = database;
  online_ = online ? online : &KestrelOnlineCheck::Global();
  SetPeriods(expirySeconds, flushSeconds);
}

void DirectoryCache::Start(IDirectoryProvider* provider, CacheDB* database, int expirySeconds, int flushSeconds,
                           KestrelOnlineCheck* online) {
  Configure(provider, database, expirySeconds, flushSeconds, online);
  // Run uses online_ and the periods from its first round, so Configure has to be complete before
  // the thread starts.
  AsyncThread::Start(false);
  started_ = true;
}

void DirectoryCache::SetPeriods(int expirySeconds, int flushSeconds) {
  expirySeconds_.store(ClampPeriod(expirySeconds), std::memory_order_relaxed);
  flushSeconds_.store(ClampPeriod(flushSeconds), std::memory_order_relaxed);
}

void DirectoryCache::Stop() {
  if (!started_) return;
  // The thread ends first, so the last pass runs alone on the caller's thread, without the pause
  // before the notice. With a period of -1 there is no last pass and the dirty rows stay in the
  // database.
  AsyncThread::Stop();
  if (FlushSeconds() != -1) FlushPass(Pause::kNone);
  started_ = false;
}

void DirectoryCache::Require() const { KD_ASSERT(provider_ && db_); }

void DirectoryCache::Run() {
  int64_t lastFlush = ClockMs();
  while (!StopRequested()) {
    const int period = FlushSeconds();
    // With a period of 60 a pass is due once more than 60000 ms have gone by since the last one
    // ended. The online check comes last, so it is made only when a pass is due; while offline
    // lastFlush stays put and the test repeats each round.
    if (period != -1 && ClockMs() - lastFlush > int64_t(period) * 1000 && online_->IsOnline(true)) {
      FlushPass(Pause::kOnThread);
      lastFlush = ClockMs();
    }
    Sleep(1000);
  }
}

// ---- lookups

namespace {

// What tells the entries of a listing apart: name, kind, marker and a file's size, in
// name order (times and a folder's size cached from a change of this computer are its
// own, not the storage's).
std::vector<std::string> ListingSignature(const DirectoryList& list) {
  // The zero bytes keep the fields apart: without them a file "a" of size 12 and a file "a1" of
  // size 2 would both read "a12". Sorting makes the result independent of the order in which the
  // two lists hold their entries.
  std::vector<std::string> entries;
  for (const DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e))
    entries.push_back(std::string(e->LeafName()) + (e->isDirectory ? "/" : "") + '\0' + (e->marker ? e->marker : "") +
                      '\0' + (e->isDirectory ? "" : std::to_string(e->fileSize)));
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

// Returns the id of a usable listing row, or 0 when the provider has no listing for the path.
// fetched is filled only when the listing was newly fetched; on a cache hit it stays null and the
// caller reads the rows by id.
int64_t DirectoryCache::LookupListing(const char* path, std::unique_ptr<DirectoryList>* fetched) {
  CStr etag;
  bool published = true;
  std::unique_ptr<DirectoryList> distrusted;
  CacheEntryPtr row = db_->GetCacheEntry(path);
  // The cached copy of a file of that path is no listing of it: storage decides.
  if (row && row->type != kCacheEntryListing) row.reset();
  if (row) {
    const int expiry = ExpirySeconds();
    const int64_t now = db_->Now();
    // Empty etag plus check time 0 is what the Distrust operations leave behind. Such a row is
    // never served as it stands, not even when expiry is -1.
    const bool distrustedRow = row->etag.IsEmpty() && row->lastCheck == 0;
    // With expiry 300 and a last check at 1000 the row is served up to 1300; from 1301 on the
    // provider is asked.
    if (!distrustedRow && (expiry == -1 || now <= row->lastCheck + expiry)) return row->cacheID;
    etag = row->etag;
    // A false answer is taken as "still the same version": only the check time moves, and the rows
    // and the dirty mark stay.
    if (!row->etag.IsEmpty() && !provider_->FetchDirectoryObject(path, true, etag, nullptr)) {
      db_->UpdateEntryCheckTime(row->cacheID, now);
      return row->cacheID;
    }
    // Changes of this computer not yet published are published with the new listing.
    published = !row->dirty;
    // A listing without version (distrusted after a process of this computer ended
    // without stopping the disk) may lack what that process stored and never published.
    if (distrustedRow) distrusted = db_->GetDatabaseDirectoryListing(row->cacheID, path);
    db_->RemoveCacheEntryByID(row->cacheID);
  }
  // Starts true when the replaced row was dirty, because AddDirectoryList stores a clean row and
  // the mark would otherwise be lost with the old one.
  bool mustFlush = !published;
  std::unique_ptr<DirectoryList> list = provider_->FetchDirectoryListing(path, etag, mustFlush);
  // Done before the null test, so that a directory that no longer exists also loses the listings
  // below it.
  DropListingsOutside(path, list.get());
  if (!list) return 0;
  // A difference means storage and the last known state disagree, so the directory is flushed and
  // other computers hear of it; equal signatures cause no needless touch.
  if (distrusted && ListingSignature(*distrusted) != ListingSignature(*list)) {
    KD_LOG(4, "The listing of %s changed since this computer last held it: published as changed", path);
    mustFlush = true;
  }
  const int64_t id = db_->AddDirectoryList(path, etag, list.get());
  if (mustFlush) db_->MarkCacheEntryDirty(id, true);
  if (fetched) *fetched = std::move(list);
  return id;
}

// Without the locks of the listings below, as InvalidateTree.
void DirectoryCache::DropListingsOutside(const char* path, const DirectoryList* list) {
  std::unique_ptr<CacheEntryList> below = db_->GetEntriesUnderPath(path, kCacheEntryListing);
  if (!below) return;
  std::set<std::string, std::less<>> folders;
  if (list)
    for (const DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e))
      if (e->isDirectory) folders.emplace(e->LeafName());
  const size_t skip = strlen(path) + 1;
  while (CacheEntryPtr row = below->TakeFirst()) {
    // For path "a" and row "a/b/c", skip is 2 and rest is "b/c", so folder "b" is looked up. A row
    // directly below has no further slash and is compared whole. Without a list the set is empty
    // and every row goes.
    const std::string_view rest = row->path.View().substr(skip);
    if (folders.count(rest.substr(0, rest.find('/')))) continue;
    KD_LOG(5, "DirectoryCache: %s is in no folder of the listing of %s: dropped", row->path, path);
    db_->RemoveCacheEntryByID(row->cacheID);
  }
}

std::unique_ptr<DirectoryEntry> DirectoryCache::GetEntry(const char* directory, const char* name) {
  Require();
  try {
    DirectoryLocker lock(locks_, directory);
    const int64_t id = LookupListing(directory, nullptr);
    if (!id) return nullptr;
    return db_->GetDatabaseDirectoryEntry(id, name, directory);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

std::unique_ptr<DirectoryList> DirectoryCache::GetListing(const char* directory) {
  Require();
  try {
    DirectoryLocker lock(locks_, directory);
    std::unique_ptr<DirectoryList> fetched;
    const int64_t id = LookupListing(directory, &fetched);
    if (!id) return nullptr;
    // Hands over the list just fetched and saves reading the same entries back from the database.
    if (fetched) return fetched;
    return db_->GetDatabaseDirectoryListing(id, directory);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- changes

void DirectoryCache::UpdateEntry(const char* directory, const DirectoryEntry* entry, const char* name) {
  Require();
  try {
    DirectoryLocker lock(locks_, directory);
    // The change is laid over a complete listing, fetched now if need be; a directory without one
    // records nothing.
    const int64_t id = LookupListing(directory, nullptr);
    if (!id) return;
    if (entry)
      db_->AddUpdateDirectoryEntry(id, *entry);
    else
      db_->RemoveDirectoryEntry(id, name);
    db_->MarkCacheEntryDirty(id, true);

    // The directory's own entry in its parent gets the time of the change.
    CStr parent, leaf;
    // A path that cannot be split has no parent to update, and the change ends here.
    if (!SplitPath(directory, parent, leaf, '/')) return;
    const int64_t parentID = LookupListing(parent.c_str(), nullptr);
    if (!parentID) return;
    db_->UpdateDirectoryEntryModifiedTime(parentID, leaf.c_str(), db_->Now());
    // The parent is marked too, so the new time is published by the next flush.
    db_->MarkCacheEntryDirty(parentID, true);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void DirectoryCache::AddOrUpdateEntry(const char* directory, const DirectoryEntry& entry) {
  UpdateEntry(directory, &entry, nullptr);
}

void DirectoryCache::RemoveEntry(const char* directory, const char* name) { UpdateEntry(directory, nullptr, name); }

// Drops the dirty marks along with the rows, so changes not yet flushed are no longer announced.
void DirectoryCache::Clear() {
  Require();
  db_->RemoveCacheEntriesByType(kCacheEntryListing);
}

// Keeps the etags, so an unchanged listing needs only a version check at its next use, whereas
// Distrust makes it be fetched in full.
void DirectoryCache::Expire() {
  Require();
  db_->ExpireCacheEntriesByType(kCacheEntryListing);
}

void DirectoryCache::Distrust() {
  Require();
  db_->DistrustCacheEntriesByType(kCacheEntryListing);
}

void DirectoryCache::Distrust(const char* path) {
  Require();
  db_->DistrustCacheEntry(path, kCacheEntryListing);
}

void DirectoryCache::Invalidate(const char* path) {
  Require();
  try {
    DirectoryLocker lock(locks_, path);
    db_->RemoveCacheEntry(path);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void DirectoryCache::ChangedElsewhere(const char* path) {
  Require();
  try {
    DirectoryLocker lock(locks_, path);
    CacheEntryPtr row = db_->GetCacheEntry(path);
    if (!row) return;
    // A dirty row has to survive, since its mark is what gets this computer's change published;
    // distrusting it still forces a new fetch. A clean row holds nothing of its own and can go.
    if (row->dirty)
      db_->DistrustCacheEntry(path, kCacheEntryListing);
    else
      db_->RemoveCacheEntryByID(row->cacheID);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void DirectoryCache::InvalidateTree(const char* path) {
  try {
    Invalidate(path);
    if (std::unique_ptr<CacheEntryList> below = db_->GetEntriesUnderPath(path, kCacheEntryListing))
      while (CacheEntryPtr row = below->TakeFirst()) db_->RemoveCacheEntryByID(row->cacheID);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Without the directory's lock (the format code may call it while the cache waits on
// it), so one statement that leaves the dirty mark of a concurrent change alone.
void DirectoryCache::SetEtag(const char* path, const CStr& etag) {
  Require();
  try {
    db_->UpdateEntryEtag(path, etag, db_->Now());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t DirectoryCache::ResetListing(const char* path, const CStr& etag) {
  Require();
  try {
    DirectoryLocker lock(locks_, path);
    db_->RemoveCacheEntry(path);
    // A null list stores an empty listing that is clean and checked now, so the next lookup needs
    // no fetch.
    return db_->AddDirectoryList(path, etag, nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void DirectoryCache::MoveListing(const char* oldPath, const char* newPath, const CStr& etag) {
  Require();
  try {
    DirectoryLocker lock(locks_, oldPath);
    if (CacheEntryPtr row = db_->GetCacheEntry(oldPath)) {
      // The row at the new path must go first, as a path can have only one row. The moved row
      // keeps its id, and with it its listing entries, and also its dirty mark.
      db_->RemoveCacheEntry(newPath);
      row->path = newPath;
      row->etag = etag;
      row->lastCheck = db_->Now();
      db_->UpdateCacheEntry(*row);
    }
    // Moves only the rows strictly below, which is why the directory's own row was handled above;
    // it runs even when that row is absent.
    db_->RenamePath(oldPath, newPath);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Does nothing for a missing or clean row; a null etag keeps the stored one. FlushPass calls this
// while it already holds the same path's lock, so that mutex has to admit its owner again.
void DirectoryCache::MarkClean(const char* path, bool refreshTime, const CStr* etag) {
  Require();
  try {
    DirectoryLocker lock(locks_, path);
    CacheEntryPtr row = db_->GetCacheEntry(path);
    if (!row || !row->dirty) return;
    row->dirty = false;
    if (etag) row->etag = *etag;
    if (refreshTime) row->lastCheck = db_->Now();
    db_->UpdateCacheEntry(*row);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- flushing

void DirectoryCache::FlushDirtyDirectories() { FlushPass(Pause::kOnCaller); }

void DirectoryCache::NoteUnannounced(const std::vector<std::string>& paths) {
  std::string noted;
  // Rewrites the whole list each time: "a" and "b/c" become one text with a newline between them,
  // which FlushPass splits again.
  for (const std::string& path : paths) noted += (noted.empty() ? "" : "\n") + path;
  try {
    db_->AddUpdateKeyValue(kUnannouncedKey, noted.c_str());
  } catch (const KDException& e) {
    // Only reported: without the note the flush still works, but a notice cut short by the end of
    // the process is not made up for.
    KD_REPORT(3, kReportWarning, e, "Could not note the directories to announce");
  }
}

void DirectoryCache::FlushPass(Pause pause) {
  if (!provider_ || !db_) return;
  std::unique_ptr<CacheEntryList> dirty;
  // Touched by a pass whose notice never went out (its process ended during the pause).
  std::vector<std::string> unannounced;
  try {
    dirty = db_->GetDirtyEntriesByType(kCacheEntryListing);
    CStr left;
    if (db_->GetKeyValue(kUnannouncedKey, left)) {
      // For "a", newline, "b/c" the length is 5: the first piece ends at 1, the next starts at 2
      // and runs to 5, and at becomes 6, which ends the loop.
      for (unsigned at = 0; at < left.Length();) {
        unsigned end = left.Find('\n', at);
        if (end == CStr::npos) end = left.Length();
        unannounced.emplace_back(left.c_str() + at, end - at);
        at = end + 1;
      }
    }
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Failed to get dirty directory list");
    return;
  }
  if (!dirty && unannounced.empty()) return;

  KestrelStringArray flushed;
  // Directories left over from an earlier pass are announced again even if none of them is dirty
  // now.
  for (const std::string& path : unannounced) flushed.Add(CStr(path.c_str()));
  int failures = 0;
  while (dirty) {
    CacheEntryPtr candidate = dirty->TakeFirst();
    if (!candidate) break;
    const CStr& path = candidate->path;
    try {
      DirectoryLocker lock(locks_, path.c_str());
      // The dirty list was read without directory locks, so the row is read again under the lock;
      // it may have been removed or cleaned since.
      CacheEntryPtr row = db_->GetCacheEntryByID(candidate->cacheID);
      if (!row) {
        KD_LOG(4, "FlushDirtyDirectories: %s no longer in cache", path);
        continue;
      }
      if (!row->dirty) {
        KD_LOG(4, "FlushDirtyDirectories: %s no longer dirty", path);
        continue;
      }
      // Changed by another computer since it was listed: list it again at its next use.
      CStr etag = row->etag;
      // Even when the row is dropped here the directory is still touched, so the change is
      // published; MarkClean then finds no row and does nothing.
      if (provider_->FetchDirectoryObject(path.c_str(), true, etag, nullptr)) db_->RemoveCacheEntryByID(row->cacheID);
      KD_LOG(4, "FlushDirtyDirectories: Flushing %s", path);
      // Noted before it is touched and marked clean: a process that ends before the
      // notice leaves it to the next pass.
      if (std::find(unannounced.begin(), unannounced.end(), path.c_str()) == unannounced.end()) {
        unannounced.emplace_back(path.c_str());
        flushed.Add(path);
        NoteUnannounced(unannounced);
      }
      provider_->TouchDirectory(path.c_str(), etag);
      // Comes after the touch: if that throws, the row stays dirty and the next pass tries again.
      MarkClean(path.c_str(), true, &etag);
    } catch (KDException& e) {
      e.exceptionActivityID = reportKey_;
      KD_REPORT(3, kReportWarning, e, "Failed to touch directory file %s (will retry)", path);
      failures++;
      // Without a connection the remaining directories would fail as well, so the pass stops and
      // they stay dirty. After other errors it goes on with the next one.
      if (e.IsNetworkError() && !online_->IsOnline(false)) break;
    }
  }

  const int delay = notifyDelayMs_.load(std::memory_order_relaxed);
  if (pause == Pause::kOnThread)
    Sleep(delay);
  else if (pause == Pause::kOnCaller)
    SleepOnClock(delay);
  observers_.NotifyObservers(flushed);
  try {
    // Removed only after the observers were told: a process ending in between repeats the notice
    // at a later pass instead of losing it.
    db_->RemoveKeyValue(kUnannouncedKey);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not remove the note of the directories to announce");
  }
  // Earlier failure messages carry the same key and are cleared only by a pass in which every
  // touch succeeded.
  if (failures == 0) ClearErrorMessages(reportKey_);
}
