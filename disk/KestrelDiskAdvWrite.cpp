// KestrelDiskAdv: reading and writing file contents. A write stores the content under a
// new marker, then the new pointer object, and only then retires the old objects, so a
// reader always finds one complete version.

#include "disk/AdvObjectNames.h"
#include "disk/ContentEncryption.h"
#include "disk/DirectoryList.h"
#include "disk/KestrelDiskAdv.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "net/BaseStorageRequest.h"

namespace {

// A download of a data object whose cached copy is to carry the file's marker as its
// version (what FetchDirectoryObject answers for files), not the object's ETag.
struct MarkedDownload {
  HTTPDataCallback data = nullptr;
  HTTPHeaderCallback header = nullptr;
  void* context = nullptr;
  CStr marker;

  static void OnData(const char* bytes, int length, HTTPDataReceivedContext& http) {
    auto* self = static_cast<MarkedDownload*>(http.userData);
    HTTPDataReceivedContext inner;
    inner.contentLength = http.contentLength;
    inner.totalLength = http.totalLength;
    inner.userData = self->context;
    self->data(bytes, length, inner);
  }

  static void OnHeader(int status, int64_t totalLength, CStr headers, void* userData) {
    auto* self = static_cast<MarkedDownload*>(userData);
    if (self->header) self->header(status, totalLength, headers, self->context);
    if (self->header == OnDownloadHeaders) static_cast<DownloadContext*>(self->context)->etag = self->marker;
  }
};

}  // namespace

void KestrelDiskAdv::ReadFileObject(const char* path, HTTPDataCallback data, HTTPHeaderCallback header,
                                    void* context) {
  try {
    MarkedDownload download;
    if (!GetMarkerForPath(path, download.marker)) KD_THROW(xFileNotFound, "File not found: %s", path);
    download.data = data;
    download.header = header;
    download.context = context;
    DownloadObject(GetObjectNameForFile(download.marker.c_str(), 0).c_str(), MarkedDownload::OnData,
                   MarkedDownload::OnHeader, &download);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::UploadFileObject(const char* path, int64_t size, const CStr* attributes, DiskDataSource source,
                                      void* sourceContext, ActiveOperation& operation, int64_t* bytesWritten,
                                      CStr* etag, int logID, const BackupJobConfig* archiveOverride) {
  try {
    bool keepVersion = ShouldArchive(path, logID, false, size, archiveOverride);
    std::unique_ptr<DirectoryEntry> existing = GetFileInfo(path);
    if (existing && existing->isDirectory)
      KD_THROW(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    if (!existing || existing->fileSize == 0) keepVersion = false;

    // The choice of the storage gateway's block-level update or resumable upload goes
    // here (UseDeltaUpdate, UseResumableUpload); until then every file takes a plain
    // upload of its whole content.

    operation.SetProgress(0, size);
    // Throws while the disk's key is missing, rather than storing plaintext.
    const bool encrypt = !Keys().GetCurrentKey().IsEmpty();
    bool useUpdate = false;
    CStr headers;
    WriteEncryptionHeaders(encrypt, useUpdate, headers, operation, nullptr, nullptr, Keys(), GetMetadataPrefix());
    if (!Keys().EncryptsFileNames()) {
      const CStr leaf = GetLeafName(path, '/');
      headers.Append(ContentDispositionHeader(leaf.c_str()));
      headers.AppendFormat("Content-Type: %s\r\n", GetMimeType(leaf.c_str()));
    }

    const CStr marker = NewMarker();
    if (etag) *etag = marker;
    const CStr data = GetObjectNameForFile(marker.c_str(), 0);
    StorageRequest()->WriteFile(data.c_str(), size, source, sourceContext, false, headers.c_str(), nullptr);
    if (bytesWritten) *bytesWritten = size;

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
    unsigned char md5[16];
    operation.Hasher().Final(md5);
    entry.SetMD5(HexEncode(md5, sizeof md5).c_str());

    try {
      TouchObject(GetPointerObjectName(entry).c_str());
    } catch (KDException&) {
      try {
        StorageRequest()->DeleteFile(data.c_str());
      } catch (const KDException&) {
      }
      throw;
    }
    if (current) RetireReplacedFile(*current, keepVersion, logID, archiveOverride);
    const CStr parent = GetParentDiskPath(path, false);
    try {
      Directories().AddOrUpdateEntry(parent.c_str(), entry);
    } catch (const KDException& e) {
      KD_REPORT(2, kReportError, e, "Error");
      // The listing still names the old version: it is read again at its next use.
      try {
        Directories().Invalidate(parent.c_str());
      } catch (const KDException&) {
      }
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
