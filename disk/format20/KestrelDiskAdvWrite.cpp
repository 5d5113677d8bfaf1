// KestrelDiskAdv: reading and writing file contents. A write stores the content under a
// new marker, then the new pointer object, and only then retires the old objects, so a
// reader always finds one complete version.

#include "disk/format20/AdvObjectNames.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "net/gateway/KestrelServerRequest.h"
#include "net/storage/BaseStorageRequest.h"

namespace {

// The lowercase hex MD5 of the plaintext the operation sent.
CStr PlaintextMD5(ActiveOperation& operation) {
  unsigned char md5[16];
  operation.Hasher().Final(md5);
  return HexEncode(md5, sizeof md5);
}

}  // namespace

void KestrelDiskAdv::CheckUploadCancelled(void* operation, double, double, double, double) {
  static_cast<ActiveOperation*>(operation)->CheckCancelled();
}

void KestrelDiskAdv::ReadFileObject(const char* path, HTTPDataCallback data, HTTPHeaderCallback header, void* context) {
  try {
    CStr marker;
    if (!GetMarkerForPath(path, marker)) KD_THROW(xFileNotFound, "File not found: %s", path);
    DownloadObject(GetObjectNameForFile(marker.c_str(), 0).c_str(), data, header, context);
    // The cached copy's version is the file's marker (what FetchDirectoryObject answers
    // for files), not the data object's ETag.
    if (header == OnDownloadHeaders) static_cast<DownloadContext*>(context)->etag = marker;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::UploadFileObject(const char* path, int64_t size, const CStr* attributes, DiskDataSource source,
                                      void* sourceContext, ActiveOperation& operation, int64_t* bytesWritten,
                                      CStr* etag, int64_t logID, const BackupJobConfig* archiveOverride) {
  try {
    bool keepVersion = ShouldArchive(path, logID, false, size, archiveOverride);
    // Throws while the disk's key is missing, rather than storing plaintext.
    const bool encrypt = !Keys().GetCurrentKey().IsEmpty();
    // A block-level update keeps the old object's salt, so only plaintext goes that way:
    // two contents under one key stream would give each other away.
    bool delta = !encrypt && UseDeltaUpdate(path, size);
    bool resume = UseResumableUpload(path, size);
    std::unique_ptr<DirectoryEntry> existing = GetFileInfo(path);
    if (existing && existing->isDirectory)
      KD_THROW(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    if (!existing || existing->fileSize == 0) delta = keepVersion = false;

    KestrelServerRequest* gateway = GatewayRequest();
    if (!gateway) delta = resume = false;
    const CStr machineKey = MachineKey();
    UpdateHashData hash;
    ServerResumeData resumeData;
    StoredEncryption earlier;
    bool haveEarlier = false;
    if (delta) {
      operation.SetProgress(0, size);
      operation.Restart(StartUpdate);
      try {
        delta = gateway->StartUpdate(machineKey.c_str(), GetObjectNameForFile(existing->marker, 0).c_str(), hash,
                                     OnGatewayProgress, &operation);
      } catch (KDException& e) {
        operation.Restart(Write);
        if (!MayFallBack(e)) KD_RETHROW(e);
        KD_REPORT(3, kReportWarning, e, "Block-level file update failed (falling back to normal upload)");
        delta = false;
      }
      operation.Restart(Write);
      if (delta) {
        resume = false;
        earlier.crypt = hash.crypttype;
        earlier.salt = hash.cryptsalt;
        earlier.hasSalt = !hash.cryptsalt.IsEmpty();
        haveEarlier = true;
      }
    }
    if (!delta && resume) {
      try {
        gateway->StartResume(machineKey.c_str(), path, size, resumeData);
      } catch (KDException& e) {
        if (!MayFallBack(e)) KD_RETHROW(e);
        KD_REPORT(3, kReportWarning, e, "Resume server unavailable (falling back to normal upload)");
        resume = false;
        resumeData = ServerResumeData();
      }
      if (resume && resumeData.resumeoffset > 0) {
        earlier.crypt = resumeData.crypttype;
        earlier.salt = resumeData.cryptsalt;
        earlier.hasSalt = !resumeData.cryptsalt.IsEmpty();
        haveEarlier = true;
      }
    }

    operation.SetProgress(0, size);
    CStr headers;
    // On a mismatch of the earlier encryption the update is dropped, or the resume starts
    // from its first byte.
    WriteEncryptionHeaders(encrypt, delta, headers, operation, haveEarlier ? &earlier : nullptr,
                           resume ? &resumeData.resumeoffset : nullptr, Keys(), GetMetadataPrefix());
    // Starting over, there are no bytes held to check.
    if (resumeData.resumeoffset == 0) resumeData.currenthash.Clear();
    if (!Keys().EncryptsFileNames()) {
      const CStr leaf = GetLeafName(path, '/');
      headers.Append(ContentDispositionHeader(leaf.c_str()));
      headers.AppendFormat("Content-Type: %s\r\n", GetMimeType(leaf.c_str()));
    }

    const CStr marker = NewMarker();
    if (etag) *etag = marker;
    const CStr data = GetObjectNameForFile(marker.c_str(), 0);
    const char* extraHeaders = headers.IsEmpty() ? nullptr : headers.c_str();
    int64_t sent = size;
    CStr storedTag;
    if (delta) {
      operation.Restart(WriteUpdate);
      bool changed = true;
      gateway->UpdateFile(machineKey.c_str(), data.c_str(), hash, size, source, sourceContext, CheckUploadCancelled,
                          &operation, extraHeaders, storedTag, !encrypt, &sent, changed);
      if (!changed) {
        // No new object: the entry stays as it is, with new attributes when given.
        if (etag) *etag = existing->marker;
        if (bytesWritten) *bytesWritten = sent;
        if (attributes) {
          CStr kept = *attributes;
          kept.SetPair("md5", PlaintextMD5(operation).c_str());
          SetAttributes(path, kept, logID);
        }
        return;
      }
    } else if (resume) {
      gateway->ResumeUpload(machineKey.c_str(), path, data.c_str(), resumeData, size, source, sourceContext,
                            CheckUploadCancelled, &operation, extraHeaders, storedTag, !encrypt, &sent);
    } else {
      StorageRequest()->WriteFile(data.c_str(), size, source, sourceContext, false, extraHeaders, nullptr);
    }
    if (bytesWritten) *bytesWritten = sent;

    // What is there now is what the new version replaces.
    std::unique_ptr<DirectoryEntry> current;
    try {
      current = GetFileInfo(path);
    } catch (const KDException& e) {
      KD_REPORT(4, kReportWarning, e, "Failed to recheck directory entry in write file: %s", path);
      current = std::move(existing);
    }
    if (current && current->isDirectory) current.reset();

    DirectoryEntry entry(path, false, size, GetCurrentTime(), 0);
    entry.SetMarker(marker.c_str());
    if (attributes)
      entry.attributes = *attributes;
    else if (current)
      entry.attributes = current->attributes;
    entry.SetMD5(PlaintextMD5(operation).c_str());

    if (current) NoteReplacement(marker, current->marker, path);
    struct WriteEnd {
      KestrelDiskAdv* disk;
      const CStr& marker;
      ~WriteEnd() { disk->EndReplacement(marker); }
    } writeEnd{this, marker};
    const CStr pointer = StoreNewPointer(entry, data, current ? current->marker : nullptr);
    ConfirmParentStands(path, pointer, &data);
    // The note stays until the old objects went: listings leave the old entry out and
    // try again, and the next start does.
    if (current) RetireReplacement(marker, *current, keepVersion, logID, archiveOverride);
    ListWrittenFile(entry, 2, kReportError, "Error");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
