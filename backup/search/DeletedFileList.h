// DeletedFileList: remote files and folders of a backup that no longer exist locally,
// with the online disk and the backup job they belong to. A search-only backup hands it to
// the monitor, which sends it back for a cleanup; the simple backup deletes from it. Its
// XML form "deletedFileList" is described in docs/link-records.md.
//
// Belongs to one thread at a time; it is handed over whole.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/MemoryArena.h"

struct KXMLElement;

// One entry; its path lives in the list's arena.
struct DeletedFileInfo : KestrelListNode<1> {
  const char* path;
  bool isDir;
};

class DeletedFileList {
 public:
  using Entries = KestrelList<DeletedFileInfo, KNullMutex, 0>;
  static constexpr uint32_t kArenaBlockSize = 16384;

  DeletedFileList(int32_t bucketID = 0, int32_t backupJobID = 0) : bucketID(bucketID), backupJobID(backupJobID) {}
  virtual ~DeletedFileList();
  DeletedFileList(const DeletedFileList&) = delete;
  DeletedFileList& operator=(const DeletedFileList&) = delete;

  // Appends an entry with a copy of the path (null is stored as "").
  DeletedFileInfo* Add(const char* path, bool isDir);
  // Unlinks an entry; its memory stays with the list.
  void Remove(DeletedFileInfo* entry) { entries_.Remove(entry); }

  // Reads the ids from the element's attributes "bucketID" and "backupJobID" (0 when
  // absent) and appends one entry per child element, whatever its name: its "path"
  // ("" when absent) and "isDir" (a decimal number, non-zero for a folder).
  virtual void Load(const KXMLElement& element);
  // Appends the "deletedFileList" element.
  virtual void ToXML(CStr& out) const;

  const Entries& Files() const { return entries_; }
  int Count() const { return entries_.Count(); }

  int32_t bucketID;
  int32_t backupJobID;

 private:
  Entries entries_;
  MemoryArena arena_{kArenaBlockSize};
};
