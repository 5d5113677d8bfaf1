// DirectoryList: a listing of online-disk entries, an intrusive list that owns its
// entries' memory in an arena, with the filters and sorts the disk, the caches and the
// service apply, and its XML-RPC array form (docs/link-records.md).
// Not locked: a listing is built by one thread and then handed over whole.
#pragma once

#include <cstdint>

#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/MemoryArena.h"
#include "foundation/xmlrpc/KXRSerializable.h"

class DirectoryList : public KestrelList<DirectoryEntry, KNullMutex, 0>, public KXRDirectlySerializable {
 public:
  static constexpr uint32_t kArenaBlockSize = 4000;
  using Compare = int (*)(const DirectoryEntry* a, const DirectoryEntry* b);

  DirectoryList() = default;
  // Runs the destructor of every entry the list made, deletes the free-standing entries
  // still linked, and frees the arena.
  ~DirectoryList() override;

  // A new entry in the arena with a copy of the path, no marker, no attributes, linked at
  // the tail (at the head with atHead).
  DirectoryEntry* AddEntry(const char* path, bool isDirectory, int64_t fileSize, int64_t modifiedTime,
                           int32_t blockSize, bool atHead = false);
  // A copy of every field in the arena (attributes shared), linked at the tail.
  DirectoryEntry* AddEntryCopy(const DirectoryEntry& entry);
  // Unlinks the entry; it stays in the arena until the list dies.
  void RemoveEntry(DirectoryEntry* entry) { Remove(entry); }
  // Forgets every entry; with freeEntries the free-standing ones are deleted and the
  // attributes of the list's own are released at once.
  void Clear(bool freeEntries);
  // Clear under the name of the list template, so entries of the arena are never
  // deleted one by one.
  void RemoveAll(bool freeEntries) { Clear(freeEntries); }

  // The first entry whose last path component is exactly name; entries whose path holds
  // no '/' are skipped. Walks the list.
  DirectoryEntry* FindEntry(const char* name) const;

  // Orders the entries by a three-way compare (equal ones keep their order).
  void Sort(Compare compare);
  // By path, ignoring ASCII case.
  void SortByNameNoCase();

  // Folds each file's "._" companion into it (the file gets hasAppleDouble, the
  // companion goes); a companion of a directory stays, a lone one stays unless it is an
  // archived companion ("._ARCHIVE...-"), which goes.
  void FoldAppleDoubleCompanions();
  // Reduces current files mixed with archived versions to the newest entry of each
  // name and kind (files by their "mtime", else their time; directories by their time;
  // on a tie the later of the sorted pair stays). Folds companions first and leaves the
  // list sorted by base name, files before directories.
  void KeepNewestVersions();
  // Keeps what existed at time t: every directory, each current file not newer than t,
  // and each archived version archived at t or later and created at t or earlier
  // (created: "btime", else "mtime", else "ctime", else 0).
  void FilterToSnapshot(int64_t t);
  // For a listing filtered to one time that mixes current files with archived versions:
  // each file name that has archived versions keeps only the one archived first (it was
  // replaced or deleted after that time, so it is what stood then, and whatever stands
  // under the name now came later); the current file of that name goes. Files without
  // archived versions and directories stay. Compares archive times only, never the
  // files' own "mtime" (a replacement may carry an older one).
  void KeepVersionsStandingAtSnapshot();

  // Appends "<array><data>", one "<value><struct>" per entry with the members fileName,
  // isDirectory, fileSize, modifiedTime, blockSize and attributes, "</data></array>".
  // Markers and hasAppleDouble are not sent.
  void Serialize(CStr& out) const override;
  // Appends the entries of such a <value>. A value without array and data, an element of
  // data without a struct, or a member without name or value: "xXMLParseFailed" (the
  // entries read before stay); a member of the wrong type: "xNotSupported". Other member
  // names (compared exactly) are skipped; missing members read as empty or 0.
  void Deserialize(const KXMLElement& value) override;

 private:
  DirectoryEntry* NewEntry();
  // Unlinks an entry and deletes it when it stands free (an entry of an arena goes with
  // the list that made it).
  void Discard(DirectoryEntry* entry);

  MemoryArena arena_{kArenaBlockSize};
  DirectoryEntry* made_ = nullptr;  // every entry made in the arena, newest first
};

// Deletes the list; nothing for null.
void DeleteDirectoryList(DirectoryList* list);

// Case-insensitive (ASCII) comparison of the paths.
int CompareNamesNoCase(const DirectoryEntry* a, const DirectoryEntry* b);
// The last path component without its archive prefix ("._" of a companion kept).
CStr GetEntryBaseName(const DirectoryEntry& entry);
// Files before directories, then bytewise by GetEntryBaseName.
int CompareByBaseName(const DirectoryEntry* a, const DirectoryEntry* b);

// The path on the other side of a sync folder: the entry's path with the folder's
// online-disk base path (basePath) replaced by its local folder (directoryName), with one
// '/' between them. An empty path or base path gives the local folder. A path outside
// the base path throws "xAssertFailed"; one whose rest holds an empty, "." or ".."
// component throws "xInvalidPath", so the result stays inside the local folder.
CStr MapEntryToSyncPath(const DirectoryEntry& entry, const char* directoryName, const char* basePath);
