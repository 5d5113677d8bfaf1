// RestoreFileList: what one restore is to bring back: files and folders with the source
// and destination of each, the default owner of what is written locally and the restore
// options. The monitor's restore dialogs build it and send it to the service (its XML form
// is in docs/link-records.md); a vault restore or an online-disk restore owns it while it
// runs. Belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "foundation/xmlrpc/KXRSerializable.h"

class SyncJob;

// restoreOptions: bits 1 and 2 are KFileAccess's kStreamNoSecurity and kStreamNoExtended;
// this one keeps what exists at the destination.
constexpr int kRestoreKeepExisting = 4;

// One entry. Folders end with their separator; a folder entry (isDir) carries its whole
// source and destination paths as the folders and empty names. Equal texts of entries
// share one string.
struct RestoreFileInfo : KestrelListNode<1> {
  CStr remoteFolder;
  CStr remoteFileName;
  CStr localFolder;
  CStr localFileName;
  int64_t lastModified = 0;  // for vault restores: the id of the backup to restore from
  bool hasResourceFork = false;
  int64_t fileSize = 0;
  bool isLocalRestore = true;
  SyncJob* syncJob = nullptr;  // the folder-sync job that owns this download, or null
  int conflictCopy = 0;
  int rowTag = 0;
  bool isDir = false;
};

class RestoreFileList : public KXRDirectlySerializable {
 public:
  using Entries = KestrelList<RestoreFileInfo, KNullMutex, 0>;

  RestoreFileList() = default;
  ~RestoreFileList() override { entries.RemoveAll(true); }
  RestoreFileList(const RestoreFileList&) = delete;
  RestoreFileList& operator=(const RestoreFileList&) = delete;

  // Splits both paths (a path beginning with '/' at its last '/', any other at its last
  // '\\'; one without that separator gets the folder "/"), unless isDir: then both are
  // kept whole as folders with empty names. Consecutive entries of one folder share its
  // text.
  RestoreFileInfo* AddFile(const char* remotePath, const char* localPath, bool isDir, bool hasResourceFork,
                           int64_t lastModified, bool isLocalRestore, int64_t fileSize, SyncJob* syncJob = nullptr,
                           int conflictCopy = 0, int rowTag = 0);
  // A new entry at the tail with these values; fileSize is added to the total size.
  RestoreFileInfo* AppendEntry(const CStr& remoteFolder, const CStr& remoteName, const CStr& localFolder,
                               const CStr& localName, bool isDir, bool hasResourceFork, int64_t lastModified,
                               bool isLocalRestore, int64_t fileSize, SyncJob* syncJob = nullptr, int conflictCopy = 0,
                               int rowTag = 0);
  // No entries, total size 0; defaultOwner and restoreOptions stay.
  virtual void Clear();
  // Removes every entry with that row tag and takes its size off the total; answers how
  // many went.
  int RemoveByRowTag(int rowTag);
  // Orders the entries by local folder, then local name (bytewise), and drops every entry
  // whose destination equals the one before it.
  void SortAndRemoveDuplicates();
  // strcmp of the local folders, then of the local names.
  static int RestoreFileCompare(const RestoreFileInfo* a, const RestoreFileInfo* b);

  int Count() const { return entries.Count(); }
  RestoreFileInfo* First() const { return entries.First(); }
  static RestoreFileInfo* Next(const RestoreFileInfo* e) { return Entries::Next(e); }
  int64_t TotalSize() const { return totalSize; }

  // "<restoreFileList ...>" with the entries and their string table.
  void Serialize(CStr& out) const override;
  // Appends the entries of that form found in the value element: xXMLParseFailed without
  // restoreFileList, restoreFiles or strings; xAssertFailed "idx < stringsArraySize" for a
  // string index out of range; xXMLParseFailed for a folder with a "." or ".." component
  // and for a name that is no single path component (empty but in a folder entry, ".",
  // "..", holding '/'). The entries before a refused one stay.
  void Deserialize(const KXMLElement& value) override;

  CStr defaultOwner;  // "uid:gid" for what is created locally, or empty
  int restoreOptions = 0;

 private:
  Entries entries;
  int64_t totalSize = 0;
  // The folders of the last AddFile, shared by the next one of the same folders.
  CStr lastRemoteFolder;
  CStr lastLocalFolder;
};
