#include "disk/simple/KestrelDiskSimple.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "config/BucketConfig.h"
#include "disk/simple/SimpleObjectNames.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "net/gateway/KestrelServerRequest.h"
#include "net/gateway/UpdateHashData.h"
#include "net/storage/BaseStorageRequest.h"

// One listing: what the callback builds and the entry that attribute objects join.
struct KestrelDiskSimple::SimpleListingContext {
  KestrelDiskSimple* disk = nullptr;
  ActiveOperation* operation = nullptr;
  CStr prefix;
  CStr path;  // of the listed directory
  DirectoryList* list = nullptr;
  DirectoryEntry* last = nullptr;  // the entry listed last
  CStr attributeObject;            // the attribute object attached to it ("": none)
  int64_t attributeTime = 0;       // and its time
};

// ---- listings

std::unique_ptr<DirectoryList> KestrelDiskSimple::FetchDirectoryListing(const char* path, CStr& etag, bool&) {
  try {
    if (etag.IsEmpty()) {
      const CStr own = GetObjectName(path, kSimpleDirectory);
      etag = StorageRequest()->GetObjectEtag(own.c_str(), nullptr);
      if (etag.IsEmpty()) {
        if (*path) return nullptr;  // the directory does not exist
        etag = TouchObject(own.c_str());
      }
    }
    ActiveOperation operation(&ActiveOperations(), OperationType::GetDirectoryListing, path);
    auto list = std::make_unique<DirectoryList>();
    SimpleListingContext context;
    context.disk = this;
    context.operation = &operation;
    context.prefix = GetListingPrefix(path);
    context.path = path;
    context.list = list.get();
    StorageRequest()->GetObjectListCB(context.prefix.c_str(), OnListedObject, &context, nullptr, 0,
                                      GetDirectorySuffix());
    return list;
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }
}

bool KestrelDiskSimple::OnListedObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char*,
                                       void* self) {
  auto* context = static_cast<SimpleListingContext*>(self);
  context->operation->CheckCancelled();
  context->disk->AddListedObject(*context, type, name, size, time);
  return true;
}

void KestrelDiskSimple::DeleteStrayObject(const char* name) {
  try {
    StorageRequest()->DeleteFile(name);
  } catch (const KDException&) {
    // The next listing tries again.
  }
}

void KestrelDiskSimple::AddListedObject(SimpleListingContext& context, FoundObjectType type, const char* name,
                                        int64_t size, int64_t time) {
  if (context.prefix.Equals(name)) return;  // the directory's own object
  int kind = kSimpleFile;
  CStr attributes;
  CStr path;
  try {
    path = GetPathFromObjectName(type, name, kind, &attributes);
  } catch (const KDException&) {
    KD_LOG(3, "Invalid S3 Object Name: %s", name);
    return;
  }
  if (path.IsEmpty()) return;
  // Names of another depth can share the prefix: a listing holds the directory's
  // children only.
  if (GetParentDiskPath(path.c_str(), false) != context.path) {
    KD_LOG(3, "Invalid S3 Object Name: %s", name);
    return;
  }

  if (kind == kSimpleDirectory || kind == kSimpleFile) {
    context.last = context.list->AddEntry(path.c_str(), kind == kSimpleDirectory, size, time, 0);
    context.attributeObject.Clear();
    context.attributeTime = 0;
    return;
  }

  DirectoryEntry* entry = context.last;
  const bool ofDirectory = kind == kSimpleDirectoryAttributes;
  if (!entry || path != entry->path || entry->isDirectory != ofDirectory) {
    KD_LOG(3, "Extra file attributes found for %s", path);
    DeleteStrayObject(name);
    return;
  }
  if (!context.attributeObject.IsEmpty()) {
    KD_LOG(3, "Duplicate file attributes found for %s", path);
    // Only a strictly older object goes: two written within one second (a writer
    // between its new object and the removal of the old one) both stay, and the later
    // name's attributes count until the writer removes the other.
    if (time < context.attributeTime) {
      DeleteStrayObject(name);
      return;
    }
    if (time > context.attributeTime) DeleteStrayObject(context.attributeObject.c_str());
  }
  entry->attributes = attributes;
  context.attributeObject = name;
  context.attributeTime = time;
}

bool KestrelDiskSimple::FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) {
  const CStr name = GetObjectName(path, directory ? kSimpleDirectory : kSimpleFile);
  const CStr current = StorageRequest()->GetObjectEtag(name.c_str(), modifiedTime);
  if (current == etag) return false;
  etag = current;
  return true;
}

void KestrelDiskSimple::TouchDirectory(const char* path, CStr& etag) {
  etag = TouchObject(GetObjectName(path, kSimpleDirectory).c_str());
}

// ---- directories

void KestrelDiskSimple::CreateDirectory(const char* path, int64_t logID) {
  CreateDirectoryEntry(path, logID, [&](DirectoryEntry&, CStr& version) {
    const CStr name = GetObjectName(path, kSimpleDirectory);
    version = TouchObject(name.c_str());
    return name;
  });
}

void KestrelDiskSimple::DeleteDirectoryObject(const DirectoryEntry& entry, int64_t) {
  try {
    StorageRequest()->DeleteFile(GetObjectName(entry.path, kSimpleDirectory).c_str());
    if (!entry.attributes.IsEmpty()) DeleteAttributeObject(entry.path, kSimpleDirectoryAttributes, entry.attributes);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- attributes

void KestrelDiskSimple::ReplaceAttributeObject(const char* path, bool isDirectory, const CStr& oldAttributes,
                                               const CStr& newAttributes) {
  if (oldAttributes == newAttributes) return;
  const int kind = isDirectory ? kSimpleDirectoryAttributes : kSimpleFileAttributes;
  // The new object first: an interruption leaves both, which a listing resolves.
  if (!newAttributes.IsEmpty()) PutAttributeObject(path, kind, newAttributes);
  if (!oldAttributes.IsEmpty()) DeleteAttributeObject(path, kind, oldAttributes);
}

// ---- the version archive

bool KestrelDiskSimple::ArchiveOldVersion(const DirectoryEntry& entry, int64_t logID, ArchiveCopy& copy) {
  if (!MakeArchiveName(entry.path, 0, copy.paired, copy.name, copy.time)) return false;
  const CStr folder = GetParentDiskPath(copy.name.c_str(), false);
  if (!PathExists(*this, folder.c_str()))
    CreateDiskDirectoryTree(*this, folder.c_str(), logID);
  else
    copy.replaced = PathExists(*this, copy.name.c_str());
  // A copy, not a move: until the new version is stored, the path keeps the old one.
  CopyFileObject(entry, copy.name.c_str(), false, true, logID);
  return true;
}

void KestrelDiskSimple::FinishArchive(const DirectoryEntry& entry, const ArchiveCopy& copy, int64_t logID,
                                      const BackupJobConfig* archiveOverride) {
  RememberArchivedFile(entry.path, 0, copy.time, copy.paired);
  try {
    TrimArchivedVersions(copy.name.c_str(), logID, archiveOverride);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void KestrelDiskSimple::DropArchiveCopy(const DirectoryEntry& entry, const ArchiveCopy& copy, int64_t logID) {
  // What it replaced is gone already; the copy at least holds a version.
  if (copy.replaced) return;
  try {
    // An upload whose answer was lost may have stored the new version all the same: then
    // the copy is the only one of the old. It goes only when the path shows the very
    // object it was copied from (a copy keeps its source's ETag); an extra version in the
    // archive costs only space.
    const CStr held = StorageRequest()->GetObjectEtag(GetObjectName(entry.path, kSimpleFile).c_str(), nullptr);
    const CStr copied = StorageRequest()->GetObjectEtag(GetObjectName(copy.name.c_str(), kSimpleFile).c_str(), nullptr);
    if (held.IsEmpty() || held != copied) {
      KD_LOG(3, "Keeping the archived copy %s: %s may hold the new version", copy.name, entry.path);
      if (!held.IsEmpty()) {
        std::lock_guard<std::mutex> lock(unconfirmedLock_);
        unconfirmedUploads_[entry.path] = held;
      }
      return;
    }
  } catch (const KDException& e) {
    KD_REPORT(2, kReportWarning, e, "Keeping the archived copy %s", copy.name);
    return;
  }
  try {
    DirectoryEntry archived(copy.name.c_str(), false, entry.fileSize, GetCurrentTime(), 0);
    archived.attributes = entry.attributes;
    DeleteFileEntry(archived, logID, nullptr);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Failed to remove the archived copy %s", copy.name);
  }
}

bool KestrelDiskSimple::HoldsUnconfirmedUpload(const char* path) {
  CStr held;
  {
    std::lock_guard<std::mutex> lock(unconfirmedLock_);
    const auto found = unconfirmedUploads_.find(path);
    if (found == unconfirmedUploads_.end()) return false;
    held = found->second;
    unconfirmedUploads_.erase(found);
  }
  try {
    return StorageRequest()->GetObjectEtag(GetObjectName(path, kSimpleFile).c_str(), nullptr) == held;
  } catch (const KDException& e) {
    // Archived once more rather than not at all.
    KD_REPORT(3, kReportWarning, e, "Could not tell what %s holds", path);
    return false;
  }
}

// ---- files

namespace {

// What the storage gateway holds of the object being replaced: its block table for a
// delta update, or the part of an interrupted upload, with the encryption of either.
struct GatewayPlan {
  bool update = false;
  bool resume = false;
  UpdateHashData hash;
  ServerResumeData resumeData;
  StoredEncryption stored;
  bool hasStored = false;
};

}  // namespace

void KestrelDiskSimple::UploadFileObject(const char* path, int64_t size, const CStr* attributes, DiskDataSource source,
                                         void* sourceContext, ActiveOperation& operation, int64_t* bytesWritten,
                                         CStr* etag, int64_t logID, const BackupJobConfig* archiveOverride) {
  try {
    const CStr name = GetObjectName(path, kSimpleFile);
    bool archive = ShouldArchive(path, logID, false, size, archiveOverride);
    GatewayPlan plan;
    const bool encrypt = !Keys().GetCurrentKey().IsEmpty();
    plan.resume = UseResumableUpload(path, size);
    // A block-level update keeps the old object's salt, so only plaintext goes that way:
    // two contents under one key stream would give each other away.
    plan.update = !encrypt && UseDeltaUpdate(path, size);
    const BucketConfig* config = Config();
    const bool fallBack = config && config->plusFallback.value;
    const CStr machineKey = MachineKey();

    std::unique_ptr<DirectoryEntry> existing = GetFileInfo(path);
    if (existing && existing->isDirectory)
      KD_THROW(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    if ((plan.update || archive) && (!existing || existing->fileSize < 1)) {
      plan.update = false;
      archive = false;
    }
    // The write of a failed upload tried again: what the path holds is that upload's
    // object, whose old version is in the archive already.
    if (HoldsUnconfirmedUpload(path) && archive) {
      KD_LOG(3, "Not archiving %s again: it holds the upload of a failed write of it", path);
      archive = false;
    }

    // The version kept in the archive carries the time it was stored as "btime".
    std::unique_ptr<DirectoryEntry> version;
    ArchiveCopy archived;
    bool kept = false;
    if (archive) {
      version.reset(existing->Clone());
      version->SetBTime(existing->modifiedTime);
      kept = ArchiveOldVersion(*version, logID, archived);
    }

    CStr storedEtag;
    int64_t written = 0;
    try {
      if (plan.update) {
        operation.SetProgress(0, size);
        operation.Restart(OperationType::StartUpdate);
        try {
          if (GatewayRequest()->StartUpdate(machineKey.c_str(), name.c_str(), plan.hash, OnGatewayProgress,
                                            &operation)) {
            plan.resume = false;
            plan.stored.crypt = plan.hash.crypttype;
            plan.stored.salt = plan.hash.cryptsalt;
            plan.stored.hasSalt = !plan.hash.cryptsalt.IsEmpty();
            plan.hasStored = true;
          } else {
            plan.update = false;
          }
        } catch (KDException& e) {
          if (!fallBack || e.IsUnrecoverable()) KD_RETHROW(e);
          KD_REPORT(3, kReportWarning, e, "Block-level file update failed (falling back to normal upload)");
          plan.update = false;
        }
        operation.Restart(OperationType::Write);
      }
      if (plan.resume && !plan.update) {
        try {
          GatewayRequest()->StartResume(machineKey.c_str(), name.c_str(), size, plan.resumeData);
          if (plan.resumeData.resumeoffset >= 1) {
            plan.stored.crypt = plan.resumeData.crypttype;
            plan.stored.salt = plan.resumeData.cryptsalt;
            plan.stored.hasSalt = !plan.resumeData.cryptsalt.IsEmpty();
            plan.hasStored = true;
          }
        } catch (KDException& e) {
          if (!fallBack || e.IsUnrecoverable()) KD_RETHROW(e);
          KD_REPORT(3, kReportWarning, e, "Resume server unavailable (falling back to normal upload)");
          plan.resume = false;
        }
      }

      operation.SetProgress(0, size);
      CStr headers;
      WriteEncryptionHeaders(encrypt, plan.update, headers, operation, plan.hasStored ? &plan.stored : nullptr,
                             plan.resume ? &plan.resumeData.resumeoffset : nullptr, Keys(), GetMetadataPrefix());
      const CStr leaf = GetLeafName(path, '/');
      headers.Append(ContentDispositionHeader(leaf.c_str()));
      headers.AppendFormat("Content-Type: %s\r\n", GetMimeType(leaf.c_str()));

      if (plan.update) {
        operation.Restart(OperationType::WriteUpdate);
        bool changed = false;
        GatewayRequest()->UpdateFile(machineKey.c_str(), name.c_str(), plan.hash, size, source, sourceContext, nullptr,
                                     nullptr, headers.c_str(), storedEtag, !encrypt, &written, changed);
      } else if (plan.resume) {
        GatewayRequest()->ResumeUpload(machineKey.c_str(), name.c_str(), name.c_str(), plan.resumeData, size, source,
                                       sourceContext, nullptr, nullptr, headers.c_str(), storedEtag, !encrypt,
                                       &written);
      } else {
        StorageRequest()->WriteFile(name.c_str(), size, source, sourceContext, false, headers.c_str(), &storedEtag);
        written = size;
      }
    } catch (KDException& e) {
      // The copy goes if the path still holds the old version.
      if (kept) DropArchiveCopy(*version, archived, logID);
      KD_RETHROW(e);
    }
    if (bytesWritten) *bytesWritten = written;
    if (etag) *etag = storedEtag;
    if (kept) FinishArchive(*version, archived, logID, archiveOverride);

    DirectoryEntry entry(path, false, size, GetCurrentTime(), 0);
    const CStr oldAttributes = existing ? existing->attributes : CStr();
    if (attributes) {
      ReplaceAttributeObject(path, false, oldAttributes, *attributes);
      entry.attributes = *attributes;
    } else {
      entry.attributes = oldAttributes;
    }
    ListWrittenFile(entry, 3, kReportWarning, "Failed to update local directory cache");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskSimple::DeleteFileObject(const DirectoryEntry& entry, int64_t logID,
                                         const BackupJobConfig* archiveOverride) {
  try {
    ArchiveCopy archived;
    bool kept = false;
    if (ShouldArchive(entry.path, logID, true, entry.fileSize, archiveOverride)) {
      // As for a replaced file, the version kept carries the time it was stored as "btime".
      std::unique_ptr<DirectoryEntry> version(entry.Clone());
      version->SetBTime(entry.modifiedTime);
      kept = ArchiveOldVersion(*version, logID, archived);
    }
    StorageRequest()->DeleteFile(GetObjectName(entry.path, kSimpleFile).c_str());
    if (!entry.attributes.IsEmpty()) DeleteAttributeObject(entry.path, kSimpleFileAttributes, entry.attributes);
    if (kept) FinishArchive(entry, archived, logID, archiveOverride);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool KestrelDiskSimple::CopyLanded(const char* source, const char* target) {
  try {
    const CStr copied = StorageRequest()->GetObjectEtag(source, nullptr);
    return !copied.IsEmpty() && StorageRequest()->GetObjectEtag(target, nullptr) == copied;
  } catch (const KDException&) {
    return false;  // cannot be told: the copy's own failure stands
  }
}

void KestrelDiskSimple::FastCopyFileObject(const DirectoryEntry& entry, const char* destination,
                                           ActiveOperation& operation, bool noCache, bool move, int64_t) {
  try {
    const CStr source = GetObjectName(entry.path, kSimpleFile);
    const CStr target = GetObjectName(destination, kSimpleFile);
    std::unique_ptr<DirectoryEntry> replaced = GetFileInfo(destination);
    const CStr oldAttributes = replaced && !replaced->isDirectory ? replaced->attributes : CStr();
    int64_t size = 0;
    try {
      ServerSideCopy(entry.path, source.c_str(), target.c_str(), GetLeafName(destination, '/').c_str(), operation,
                     &size, nullptr);
    } catch (KDException& e) {
      // A copy whose answer was lost may have landed (a copy keeps its source's ETag): then
      // it stands, and a caller that tries again does not store it a second time.
      if (!CopyLanded(source.c_str(), target.c_str())) KD_RETHROW(e);
      KD_REPORT(3, kReportWarning, e, "The copy to %s landed although its answer was lost", destination);
      size = entry.fileSize;
    }
    ReplaceAttributeObject(destination, false, oldAttributes, entry.attributes);
    DirectoryEntry copy(destination, false, size, GetCurrentTime(), 0);
    copy.attributes = entry.attributes;
    Directories().AddOrUpdateEntry(GetParentDiskPath(destination, false).c_str(), copy);
    CacheCopiedFile(entry.path, destination, noCache, move, nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
