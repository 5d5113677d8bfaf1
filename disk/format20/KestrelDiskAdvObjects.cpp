// KestrelDiskAdv: deleting, archiving, moving, copying and importing entries. Each step
// stores what is new before it removes what is old; the order is what makes an
// interrupted step leave the old or the new entry (or both), never neither.

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "disk/base/VersionArchive.h"
#include "disk/format20/AdvObjectNames.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/ArchiveNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUTF8.h"
#include "net/storage/BaseStorageRequest.h"

// ---- deleting and archiving

bool KestrelDiskAdv::SharedByAnother(const DirectoryEntry& entry, const CStr& pointer) {
  struct Names {
    static bool Add(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* names) {
      if (type == fotObject) static_cast<std::vector<CStr>*>(names)->emplace_back(name);
      return true;
    }
  };
  const CStr marker = EntryMarker(entry);
  const CStr notePrefix = CStr(kMoveFolder) + "/" + marker + "/";
  std::vector<CStr> notes;
  StorageRequest()->GetObjectListCB(notePrefix.c_str(), Names::Add, &notes, nullptr, 0, nullptr);
  if (notes.empty()) return false;
  std::set<std::string> parents;
  for (const CStr& note : notes) {
    const std::string rest(note.c_str() + notePrefix.Length());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) continue;
    parents.insert(rest.substr(0, slash));
    parents.insert(rest.substr(slash + 1));
  }
  for (const std::string& parent : parents) {
    if (parent.empty() || parent.find('/') != std::string::npos) continue;
    std::vector<CStr> pointers;
    const CStr prefix = CStr(parent.c_str()) + "/" + marker + "/";
    StorageRequest()->GetObjectListCB(prefix.c_str(), Names::Add, &pointers, nullptr, 0, nullptr);
    for (const CStr& name : pointers)
      if (name != pointer) return true;
  }
  // The moves ended: the entry is the marker's only pointer.
  for (const CStr& note : notes) {
    try {
      StorageRequest()->DeleteFile(note.c_str());
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Failed to remove the move note %s", note);
    }
  }
  return false;
}

bool KestrelDiskAdv::SharesChildren(const DirectoryEntry& directory) {
  try {
    return SharedByAnother(directory, GetPointerObjectName(directory));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::DeleteFileObject(const DirectoryEntry& entry, int64_t logID,
                                      const BackupJobConfig* archiveOverride) {
  try {
    const CStr data = GetObjectNameForFile(entry.marker, 0);
    const CStr parentMarker = ParentMarker(entry.path);
    const CStr pointer = PointerNameIn(entry, parentMarker.c_str());
    // Older versions that listings here left out behind this one go first, or they would
    // come back in its place.
    RequireReplacementRetired(entry);
    RetireHiddenBehind(entry, parentMarker);
    if (SharedByAnother(entry, pointer)) {
      // The other pointer's entry keeps the content (and stands for this version).
      StorageRequest()->DeleteFile(pointer.c_str());
      return;
    }
    if (ShouldArchive(entry.path, logID, true, entry.fileSize, archiveOverride) &&
        ArchiveOldVersion(entry, logID, archiveOverride)) {
      // The archive's pointer names the data now; the entry's own goes.
      StorageRequest()->DeleteFile(pointer.c_str());
      return;
    }
    // The pointer first: an interruption leaves unreferenced data, never an entry
    // whose content is gone.
    StorageRequest()->DeleteFile(pointer.c_str());
    StorageRequest()->DeleteFile(data.c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::DeleteDirectoryObject(const DirectoryEntry& entry, int64_t) {
  try {
    StorageRequest()->DeleteFile(GetPointerObjectName(entry).c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool KestrelDiskAdv::ArchiveOldVersion(const DirectoryEntry& entry, int64_t logID,
                                       const BackupJobConfig* archiveOverride) {
  bool paired = false;
  CStr archiveName;
  uint64_t archiveTime = 0;
  // The version is told by its marker: its time has whole seconds only, and two versions
  // written in one second must both be kept.
  const int64_t versionKey = MarkerVersionKey(entry.marker);
  // An earlier attempt whose pointer landed (its answer lost, or the old pointer's
  // removal failed after it) kept the version already: a second archived entry of the
  // marker would lose its data once either of the two is trimmed.
  if (ArchivedAlready(entry)) return true;
  if (!MakeArchiveName(entry.path, versionKey, paired, archiveName, archiveTime)) return false;
  const CStr folder = GetParentDiskPath(archiveName.c_str(), false);
  try {
    if (!PathExists(*this, folder.c_str())) CreateDiskDirectoryTree(*this, folder.c_str(), logID);
    std::unique_ptr<DirectoryEntry> archived(entry.Clone());
    archived->SetPath(archiveName.c_str());
    archived->SetBTime(entry.modifiedTime);
    TouchObject(GetPointerObjectName(*archived).c_str());
    AddCachedEntry(*archived, CStr());
  } catch (KDException& e) {
    // The pointer may have landed without its answer: the next attempt lists the
    // archive folder from storage to know.
    try {
      Directories().Distrust(folder.c_str());
    } catch (const KDException&) {
    }
    KD_RETHROW(e);
  }
  RememberArchivedFile(entry.path, versionKey, archiveTime, paired);
  try {
    TrimArchivedVersions(archiveName.c_str(), logID, archiveOverride);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
  return true;
}

bool KestrelDiskAdv::ArchivedAlready(const DirectoryEntry& entry) {
  const BucketConfig* config = Config();
  if (entry.isDirectory || !entry.marker || !*entry.marker || !config) return false;
  const CStr& archivePath = config->archivePath.value;
  if (archivePath.IsEmpty() || archivePath[0] != '/') return false;
  bool isAppleDouble = false;
  const CStr name = SplitAppleDoublePath(entry.path, isAppleDouble);
  const CStr folder = GetParentDiskPath((archivePath + name).c_str(), false);
  const CStr leaf = GetLeafName(entry.path, '/');
  bool exists = false;
  std::unique_ptr<DirectoryList> listing = GetDirectoryListing(folder.c_str(), &exists);
  for (const DirectoryEntry* e = listing ? listing->First() : nullptr; e; e = DirectoryList::Next(e)) {
    if (e->isDirectory || !e->marker || std::strcmp(e->marker, entry.marker) != 0) continue;
    CStr plain;
    if (GetArchivedFileName(e->LeafName(), plain) && plain == leaf) return true;
  }
  return false;
}

void KestrelDiskAdv::RetireReplacement(const CStr& newMarker, const DirectoryEntry& replaced, bool keepVersion,
                                       int64_t logID, const BackupJobConfig* archiveOverride) {
  if (ReplacementPending(replaced.marker, replaced.path)) {
    KD_LOG(3, "The version of %s before %s is still to be retired; %s stays until it is", replaced.path,
           replaced.marker, replaced.marker);
    return;
  }
  if (RetireReplacedFile(replaced, keepVersion, logID, archiveOverride)) ForgetReplacement(newMarker);
}

bool KestrelDiskAdv::RetireReplacedFile(const DirectoryEntry& old, bool keepVersion, int64_t logID,
                                        const BackupJobConfig* archiveOverride) {
  try {
    const CStr parentMarker = ParentMarker(old.path);
    RetireHiddenBehind(old, parentMarker);
    RemoveReplacedObjects(old, PointerNameIn(old, parentMarker.c_str()), keepVersion, logID, archiveOverride);
    return true;
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Failed to remove old pointer file: %s", old.path);
    return false;
  }
}

void KestrelDiskAdv::RemoveReplacedObjects(const DirectoryEntry& old, const CStr& pointer, bool keepVersion,
                                           int64_t logID, const BackupJobConfig* archiveOverride) {
  if (SharedByAnother(old, pointer)) {
    StorageRequest()->DeleteFile(pointer.c_str());
    return;
  }
  // An archived version's pointer is stored before the old one goes, so the data
  // object is never left without one.
  const bool archived = keepVersion && ArchiveOldVersion(old, logID, archiveOverride);
  StorageRequest()->DeleteFile(pointer.c_str());
  if (!archived) StorageRequest()->DeleteFile(GetObjectNameForFile(old.marker, 0).c_str());
}

// ---- moving

CStr KestrelDiskAdv::MovePointer(const DirectoryEntry& entry, const char* newPath, const char* replacedMarker) {
  try {
    RequireReplacementRetired(entry);
    std::unique_ptr<DirectoryEntry> moved(entry.Clone());
    moved->SetPath(newPath);
    const CStr oldParentMarker = ParentMarker(entry.path);
    const CStr newParentMarker = ParentMarker(newPath);
    const CStr oldName = PointerNameIn(entry, oldParentMarker.c_str());
    const CStr newName = PointerNameIn(*moved, newParentMarker.c_str());
    // The rewritten pointer names no replaced entry: what listings left out behind it goes.
    RetireHiddenBehind(entry, oldParentMarker);
    CStr version;
    if (newName == oldName) {
      version = TouchObject(newName.c_str());
    } else {
      // The note first: while both pointers may exist, deleting either keeps what the
      // other names (SharedByAnother).
      const CStr note = GetMoveObjectName(EntryMarker(entry).c_str(), oldParentMarker.c_str(), newParentMarker.c_str());
      TouchObject(note.c_str());
      const CStr headers = replacedMarker && *replacedMarker
                               ? CStr::Format("%s%s: %s\r\n", GetMetadataPrefix(), kReplacesMetadata, replacedMarker)
                               : CStr();
      version = TouchObject(newName.c_str(), headers.IsEmpty() ? nullptr : headers.c_str());
      StorageRequest()->DeleteFile(oldName.c_str());
      try {
        StorageRequest()->DeleteFile(note.c_str());
      } catch (const KDException& e) {
        KD_REPORT(3, kReportWarning, e, "Failed to remove the move note %s", note);
      }
    }
    CStr oldParent, oldLeaf;
    if (SplitPath(entry.path, oldParent, oldLeaf, '/')) Directories().RemoveEntry(oldParent.c_str(), oldLeaf.c_str());
    AddCachedEntry(*moved, CStr());
    return version;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::CopyDirectoryObjects(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                                          ActiveOperation& operation, int64_t logID) {
  try {
    std::unique_ptr<DirectoryEntry> existing = GetFileInfo(destination);
    if (existing && !existing->isDirectory)
      KD_THROW(xFileExists, "Can't overwrite file %s with directory %s", destination, entry.path);
    if (existing || !move) {
      // Into an existing directory (a merge), and every copy: object by object.
      KestrelDiskBulk::CopyDirectoryObjects(entry, destination, move, noCache, operation, logID);
      return;
    }
    Files().RemoveFile(destination);
    Files().RemoveFilesUnder(destination);
    Directories().InvalidateTree(destination);
    // The source's listing moves along; a flush must not touch it under its old name.
    Directories().MarkClean(entry.path, false, nullptr);
    const CStr version = MovePointer(entry, destination);
    Directories().MoveListing(entry.path, destination, version);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::CopyFileObject(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                                    int64_t logID) {
  std::unique_ptr<DirectoryEntry> existing;
  try {
    existing = GetFileInfo(destination);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  if (existing && existing->isDirectory)
    KD_THROW(xFileExists, "Can't overwrite directory %s with file %s", destination, entry.path);
  if (!move) {
    // Both ways of copying replace an existing destination only once the copy stands.
    KestrelDiskBulk::CopyFileObject(entry, destination, false, noCache, logID);
    return;
  }
  const int64_t start = GetCurrentTime();
  ActiveOperation operation(&ActiveOperations(), OperationType::MoveFile, destination);
  const bool replaces =
      existing && std::strcmp(existing->marker ? existing->marker : "", entry.marker ? entry.marker : "") != 0;
  const CStr marker(entry.marker ? entry.marker : "");
  struct MoveEnd {
    KestrelDiskAdv* disk;
    const CStr& marker;
    bool noted = false;
    ~MoveEnd() {
      if (noted) disk->EndReplacement(marker);
    }
  } moveEnd{this, marker};
  try {
    // As for a write: the replaced file is noted before the moved pointer lands, so that
    // it never shows beside it while it cannot be retired.
    if (replaces) {
      RequireReplacementRetired(entry);
      NoteReplacement(marker, existing->marker, destination);
      moveEnd.noted = true;
    }
    MovePointer(entry, destination, replaces ? existing->marker : nullptr);
    if (replaces)
      RetireReplacement(marker, *existing, ShouldArchive(destination, logID, true, existing->fileSize, nullptr), logID,
                        nullptr);
    Files().MoveFile(entry.path, destination);
  } catch (KDException& e) {
    LogFailure(e, logID, OperationType::MoveFile, destination, entry.fileSize, 0, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, OperationType::MoveFile, destination, entry.fileSize, entry.fileSize, start);
}

// ---- server-side copies

CStr KestrelDiskAdv::StoreNewPointer(const DirectoryEntry& entry, const CStr& dataObject, const char* replacedMarker) {
  try {
    CStr pointer = GetPointerObjectName(entry);
    const CStr headers = replacedMarker && *replacedMarker
                             ? CStr::Format("%s%s: %s\r\n", GetMetadataPrefix(), kReplacesMetadata, replacedMarker)
                             : CStr();
    TouchObject(pointer.c_str(), headers.IsEmpty() ? nullptr : headers.c_str());
    return pointer;
  } catch (KDException&) {
    try {
      StorageRequest()->DeleteFile(dataObject.c_str());
    } catch (const KDException&) {
    }
    throw;
  }
}

void KestrelDiskAdv::ConfirmParentStands(const char* path, const CStr& pointer, const CStr* dataObject) {
  const CStr parent = GetParentDiskPath(path, false);
  if (parent.IsEmpty()) return;  // the root is never deleted
  try {
    std::unique_ptr<DirectoryEntry> entry = GetFileInfo(parent.c_str());
    if (entry && entry->isDirectory && StorageRequest()->CheckObjectExists(GetPointerObjectName(*entry).c_str()))
      return;
  } catch (const KDException& e) {
    // Any other failure leaves the new objects: the parent may stand.
    if (e.code != xParentDirectoryNotFound) throw;
  }
  try {
    StorageRequest()->DeleteFile(pointer.c_str());
    if (dataObject) StorageRequest()->DeleteFile(dataObject->c_str());
  } catch (const KDException&) {
    // Left over, they are reached by no listing: the consistency check finds them.
  }
  Directories().Invalidate(GetParentDiskPath(parent.c_str(), false).c_str());
  Directories().InvalidateTree(parent.c_str());
  KD_THROW(xParentDirectoryNotFound, "The folder %s was deleted from the online disk", parent.c_str());
}

CStr KestrelDiskAdv::CopyInAsNewFile(const char* sourcePath, const char* sourceName, BaseStorageRequest* source,
                                     const char* path, const CStr& attributes, ActiveOperation& operation,
                                     const char* replacedMarker) {
  const CStr marker = NewMarker();
  const CStr data = GetObjectNameForFile(marker.c_str(), 0);
  int64_t size = 0;
  ServerSideCopy(sourcePath, sourceName, data.c_str(), GetLeafName(path, '/').c_str(), operation, &size, source);
  DirectoryEntry entry(path, false, size, GetCurrentTime(), 0);
  entry.attributes = attributes;
  entry.SetMarker(marker.c_str());
  if (replacedMarker && *replacedMarker) NoteReplacement(marker, replacedMarker, path);
  try {
    StoreNewPointer(entry, data, replacedMarker);
  } catch (KDException&) {
    EndReplacement(marker);
    throw;
  }
  try {
    AddCachedEntry(entry, CStr());
  } catch (KDException&) {
    // Undone whole, pointer first, so that the copy (or a later import) can run again.
    try {
      StorageRequest()->DeleteFile(GetPointerObjectName(entry).c_str());
      StorageRequest()->DeleteFile(data.c_str());
    } catch (const KDException&) {
    }
    throw;
  }
  return marker;
}

void KestrelDiskAdv::FastCopyFileObject(const DirectoryEntry& entry, const char* destination,
                                        ActiveOperation& operation, bool noCache, bool move, int64_t logID) {
  try {
    std::unique_ptr<DirectoryEntry> existing = GetFileInfo(destination);
    if (existing && existing->isDirectory)
      KD_THROW(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", destination);
    const CStr source = GetObjectNameForFile(entry.marker, 0);
    const CStr marker = CopyInAsNewFile(entry.path, source.c_str(), nullptr, destination, entry.attributes, operation,
                                        existing ? existing->marker : nullptr);
    // The file replaced goes only now that its successor stands; its note stays until it went.
    if (existing) {
      RetireReplacement(marker, *existing, ShouldArchive(destination, logID, true, existing->fileSize, nullptr), logID,
                        nullptr);
      EndReplacement(marker);
    }
    CacheCopiedFile(entry.path, destination, noCache, move, &marker);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::ImportFile(const DirectoryEntry& source, const char* sourceObjectName,
                                BaseStorageRequest* sourceStorage, const char* sourcePath) {
  const char* path = source.path;
  if (PathExists(*this, path)) return;  // taken over by an earlier run
  if (!IsValidUTF8(path)) KD_THROW(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
  ActiveOperation operation(&ActiveOperations(), OperationType::CopyFile, path);
  try {
    // An object stored without salt was encrypted with its path in the source disk.
    CopyInAsNewFile(sourcePath ? sourcePath : path, sourceObjectName, sourceStorage, path, source.attributes,
                    operation);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
