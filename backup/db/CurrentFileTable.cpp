/*
 * Indexes file entries by name in a fixed number of hash buckets, with entries and name copies
 * both allocated from one arena. Add, Find and Remove hash the name the same way, so entries of
 * one name share a bucket, newest first. Pointers handed out stay good until Clear frees the
 * arena.
 */
#include "backup/db/CurrentFileTable.h"

#include <cstring>
#include <new>

void CurrentFileTable::Clear() {
  // The buckets are emptied before the arena is freed, because their links run through entries
  // that live in it.
  for (int i = 0; i < kBuckets; i++) table_.BucketAt(i).RemoveAll(false);
  count_.store(0, std::memory_order_relaxed);
  // The arena has no rewind of its own: free its blocks and keep its block size.
  arena_.FreeAll();
  arena_.blockSize = kArenaBlockSize;
}

CurrentFile* CurrentFileTable::Add(int64_t fileId, const char* name, int64_t lastModified, int64_t size, int type,
                                   int backupJobId, int64_t dataLength, int64_t deviceFileId) {
  void* memory = arena_.AllocAligned(sizeof(CurrentFile), alignof(CurrentFile));
  char* copy = memory ? arena_.StrDup(name) : nullptr;
  // Thrown before anything is linked or counted, so a failed allocation leaves the table's
  // contents as they were.
  if (!copy) throw std::bad_alloc();
  CurrentFile* e = new (memory) CurrentFile;
  e->fileId = fileId;
  e->name = copy;
  e->lastModified = lastModified;
  e->size = size;
  e->type = type;
  e->backupJobId = backupJobId;
  e->dataLength = dataLength;
  e->deviceFileId = deviceFileId;
  // Hashes the copy, whose bytes equal the caller's name; e->name must stay unchanged while
  // linked, since Remove finds the bucket from it.
  table_.BucketAt(static_cast<int>(HashString(copy, kBuckets))).AddHead(e);
  count_.fetch_add(1, std::memory_order_relaxed);
  return e;
}

CurrentFile* CurrentFileTable::Find(const char* name) {
  using Bucket = KestrelList<CurrentFile, KNullMutex, 0>;
  for (CurrentFile* e = table_.BucketAt(static_cast<int>(HashString(name, kBuckets))).First(); e; e = Bucket::Next(e))
    if (std::strcmp(e->name, name) == 0) return e;
  return nullptr;
}

CurrentFile* CurrentFileTable::FindNext(CurrentFile* e) {
  using Bucket = KestrelList<CurrentFile, KNullMutex, 0>;
  // Walks only the rest of e's bucket, as equal names hash alike. It follows e's own link, so
  // fetch the next entry before removing e.
  for (CurrentFile* n = Bucket::Next(e); n; n = Bucket::Next(n))
    if (std::strcmp(n->name, e->name) == 0) return n;
  return nullptr;
}

void CurrentFileTable::Remove(CurrentFile* e) {
  table_.BucketAt(static_cast<int>(HashString(e->name, kBuckets))).Remove(e);
  count_.fetch_sub(1, std::memory_order_relaxed);
}
