/*
 * Sets up a disk's storage and gateway clients and its cache, downloads objects with resumption,
 * and copies files and folder trees. A file copy first asks the gateway to copy server side; if
 * the storage turns out to be unable to, the disk's shared fastCopy_ flag is cleared and the data
 * is streamed instead. A streamed copy pairs a pool thread that reads the source with the calling
 * thread that stores the destination, and the two pass one buffer back and forth by semaphores.
 * Both clients have to be set before ApplySettings or FinishConfigure, which use them unchecked.
 */
#include "disk/base/KestrelDiskBulk.h"

#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/GlobalConfig.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelVolumes.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/threads/KClock.h"
#include "foundation/threads/KSemaphore.h"
#include "net/gateway/KestrelServerRequest.h"
#include "net/storage/BaseStorageRequest.h"

namespace {

// Characters a copy's salt and file name keep as they are; every other byte, '/'
// included, is sent as %xx.
constexpr const char* kCopyUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";
constexpr int kTouchBytes = 16;
constexpr int64_t kMiB = 1048576;

// The state of one resumable download, the user data of the storage request's callbacks.
struct Download {
  // Called without a null check for each piece, so it must be set before the request starts; the
  // header callback may stay null.
  HTTPDataCallback data = nullptr;
  HTTPHeaderCallback header = nullptr;
  void* context = nullptr;
  // Bytes delivered over all attempts together, which makes it the offset the next attempt starts
  // reading from.
  int64_t received = 0;
  int64_t attemptStart = 0;

  // Gives the caller's callback a context of its own, because the request's userData points at
  // this record and not at the caller's. The count grows only after the callback returns, so a
  // piece whose callback threw is not counted as delivered.
  static void OnChunk(const char* bytes, int length, HTTPDataReceivedContext& http) {
    auto* download = static_cast<Download*>(http.userData);
    HTTPDataReceivedContext inner;
    inner.contentLength = http.contentLength;
    inner.totalLength = http.totalLength;
    inner.userData = download->context;
    download->data(bytes, length, inner);
    download->received += length;
  }

  static void OnResponse(int status, int64_t totalLength, CStr headers, void* self) {
    auto* download = static_cast<Download*>(self);
    // Headers are passed on only while no byte has arrived, so a download resumed in the middle
    // does not announce itself to the caller again.
    if (download->received == 0 && download->header) download->header(status, totalLength, headers, download->context);
    download->attemptStart = download->received;
  }
};

// The 16 bytes of a touched object.
struct TouchSource {
  unsigned char bytes[kTouchBytes];
  int at = 0;

  // Hands out the 16 bytes in as many pulls as the request needs, then reports 0. With a maximum
  // of 10 the counts are 10, 6 and 0.
  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<TouchSource*>(self);
    const int n = std::min(maximum, kTouchBytes - source->at);
    std::memcpy(buffer, source->bytes + source->at, size_t(n));
    source->at += n;
    *count = n;
    return true;
  }
};

// The name is a slice of a longer header line without its own terminator, so the length is
// compared first; that also keeps "crypt" from matching "crypt-salt". Case is ignored, as HTTP
// header names require.
bool NameIs(const char* name, size_t length, const char* expected) {
  return std::strlen(expected) == length && strncasecmp(name, expected, length) == 0;
}

// An answer that says the storage cannot copy server side (it does not implement the
// copy, or the gateway reports it could not make it): the copy is streamed, and so are
// the disk's later ones. Any other failure is the copy's own: a transient one is retried
// as every transient fault is (the request's own retries, then the caller's, such as the
// write-back queue's), and the disk keeps copying server side.
bool StorageCannotCopy(const KDException& e) {
  // Checked before the chain is walked, so an unrecoverable failure never switches the disk to
  // streaming, whatever its inner causes say.
  if (e.IsUnrecoverable()) return false;
  // The telling code may sit in an inner exception, so the whole chain is searched; 501 is HTTP's
  // Not Implemented status.
  for (const KDException* x = &e; x; x = x->Inner()) {
    if (x->code == xRemoteFileCopyFailed || x->code == xNotImplemented || x->code == xNotSupported) return true;
    if (x->resultCode == 501 || x->serverCode.Equals("NotImplemented")) return true;
  }
  return false;
}

}  // namespace

// One streamed copy: lives on the writer's stack until the reader has let go of it.
struct KestrelDiskBulk::CopyFileInfo {
  // The record owns the cloned exception the worker stores; WriterSource and RunCopy throw copies
  // of it, so deleting it here is the only release.
  ~CopyFileInfo() { delete error.load(); }

  KestrelDiskBulk* disk = nullptr;
  std::atomic<KDException*> error{nullptr};  // the reader's failure, set once
  CStr sourcePath;
  std::unique_ptr<char[]> buffer{new char[kCopyBufferSize]};
  int count = 0;     // bytes in buffer; handed over by the semaphores
  int position = 0;  // of them taken by the writer
  // Signalled when the reader may fill the buffer: once by RunCopy at the start, then by the
  // writer each time it has emptied it.
  KSemaphore bufferFree;
  // Signalled when the writer has something to look at: a filled buffer, the rest of one, the end
  // or a failure.
  KSemaphore dataReady;
  // Signalled as the worker's last use of the record; RunCopy may not return or throw before it,
  // since the record is on the stack.
  KSemaphore readerFinished;
  // Set by the worker when reading has ended, or by RunCopy when the store has returned; the other
  // side then stops.
  std::atomic<bool> done{false};
  // Set by either side. With a reader's failure the error is stored first; when the writer fails
  // it stays null.
  std::atomic<bool> failed{false};
  bool noCache = false;
  // Total length reported with the latest piece. It stays 0 for a source that delivers no data.
  std::atomic<int64_t> size{0};
  ActiveOperation* operation = nullptr;
  int64_t logID = 0;
};

KestrelDiskBulk::KestrelDiskBulk() : retrySleeper_(SleepOnClock) {
  bulkCopyPool_.Start(0, kMaxCopyThreads, CopyWorker, this);
}

// The pool's threads run CopyWorker on this object, so they are stopped before its members go
// away.
KestrelDiskBulk::~KestrelDiskBulk() { StopThreads(); }

void KestrelDiskBulk::StopThreads() {
  StopCacheThreads();
  bulkCopyPool_.Shutdown(0);
}

void KestrelDiskBulk::SetStorageRequests(BaseStorageRequest* storage, KestrelServerRequest* gateway) {
  storageRequest_ = storage;
  gatewayRequest_ = gateway;
}

void KestrelDiskBulk::SetRetrySleeper(std::function<void(int)> sleeper) {
  // An empty function falls back to the clock, so DownloadObject can call the sleeper without a
  // check.
  retrySleeper_ = sleeper ? std::move(sleeper) : std::function<void(int)>(SleepOnClock);
}

// ---- settings

void KestrelDiskBulk::SetRateLimiter(RateLimiterPair* limiters) {
  if (storageRequest_) storageRequest_->SetRateLimiter(limiters);
  if (gatewayRequest_) gatewayRequest_->SetRateLimiter(limiters);
}

void KestrelDiskBulk::SetPlusServer() {
  // Does nothing before a configuration is set; ConfigureClients passes the same value on during
  // set-up.
  const BucketConfig* config = Config();
  if (config && gatewayRequest_) gatewayRequest_->SetPlusServer(config->plusServer.value);
}

void KestrelDiskBulk::SetLoginTicket() {
  const BucketConfig* config = Config();
  if (config && config->globalConfig && gatewayRequest_)
    gatewayRequest_->SetLoginTicket(config->globalConfig->loginTicket.value.c_str());
}

// Applies a changed configuration to a running disk. Only settings marked as modified reach the
// clients and the cache, whereas ConfigureClients sends its values regardless. The new
// configuration is installed first, so it stays in place even if a later step throws.
void KestrelDiskBulk::ApplySettings(BucketConfig* config) {
  KD_ASSERT(config);
  SetConfig(config);
  const GlobalConfig* global = config->globalConfig;
  try {
    if (global && global->proxyServer.IsModified()) {
      const CStr proxy = global->proxyServer.GetProxyURL();
      storageRequest_->SetProxy(proxy.c_str());
      gatewayRequest_->SetProxy(proxy.c_str());
    }
    if (global && global->useSSL.IsModified()) storageRequest_->SetUseSSL(global->useSSL.value);
    if (global && global->largeWindows.IsModified()) {
      // Switching large windows off has to send 0 explicitly, because the clients may still hold
      // the large size from before.
      const int buffer = global->largeWindows.value ? kLargeSocketBuffer : 0;
      storageRequest_->SetSocketBufferSizes(buffer, buffer);
      gatewayRequest_->SetSocketBufferSizes(buffer, buffer);
    }
    if (config->cacheCheckInterval.IsModified()) {
      const int interval = config->cacheCheckInterval.value;
      // An interval of -1 is passed on as both periods; any other value goes with a second period
      // of 10, so 30 gives (30, 10).
      Directories().SetPeriods(interval, interval == -1 ? -1 : 10);
      Files().SetCheckInterval(interval);
    }
    if (global && global->loginTicket.IsModified()) gatewayRequest_->SetLoginTicket(global->loginTicket.value.c_str());
    // Widened before multiplying: 4096 MiB is 4294967296 bytes, more than a 32-bit int holds.
    if (config->maxCacheSize.IsModified()) Files().SetMaxCacheSize(int64_t(config->maxCacheSize.value) * kMiB);
    if (config->encryptionKey.IsModified() || config->decryptionKeys.IsModified()) LoadKeys();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskBulk::Shutdown() {
  // The base class shuts down first, and only then does the copy pool get kPoolShutdownMs to
  // finish, unlike StopThreads, which passes 0.
  KestrelDiskBase::Shutdown();
  bulkCopyPool_.Shutdown(kPoolShutdownMs);
}

// ---- configuration

void KestrelDiskBulk::CheckNotConfigured() const {
  if (Config()) KD_THROW(xAlreadyConfigured);
}

// Works only on the clients passed in and not on the disk's own, so it can prepare any pair. The
// configuration must carry a global part; the reporter is optional.
void KestrelDiskBulk::ConfigureClients(const BucketConfig& config, BaseStorageRequest& storage,
                                       KestrelServerRequest& gateway, BandwidthReporter* reporter) {
  KD_ASSERT(config.globalConfig);
  const GlobalConfig& global = *config.globalConfig;
  const CStr proxy = global.proxyServer.GetProxyURL();
  storage.SetProxy(proxy.c_str());
  gateway.SetProxy(proxy.c_str());
  storage.SetUseSSL(global.useSSL.value);
  if (global.largeWindows.value) {
    storage.SetSocketBufferSizes(kLargeSocketBuffer, kLargeSocketBuffer);
    gateway.SetSocketBufferSizes(kLargeSocketBuffer, kLargeSocketBuffer);
  }
  if (reporter) storage.SetBandwidthReporter(reporter);
  gateway.SetLoginTicket(global.loginTicket.value.c_str());
  gateway.SetPlusServer(config.plusServer.value);
}

// Brings the disk into use in a fixed order: link the clients, prepare the cache folder, open the
// database, start the directory and file caches, install the configuration, load the keys. The
// disk is marked configured only when all of this has succeeded, and OnConfigured runs last.
void KestrelDiskBulk::FinishConfigure(BucketConfig* config) {
  KD_ASSERT(config && config->globalConfig);
  const GlobalConfig& global = *config->globalConfig;
  gatewayRequest_->SetStorageRequest(storageRequest_);
  // A bucket ID that does not start with a number becomes 0, as strtol reports no error here.
  storageRequest_->SetBucketID(static_cast<int>(std::strtol(config->backendBucketID.value.c_str(), nullptr, 10)));

  if (global.cacheDirectory.value.IsEmpty())
    KD_THROW(xCreateCacheDirectoryFailed, "Invalid cache directory in configuration.");
  // The bucket name becomes folder names: GetCachePath refuses one that could leave
  // the caches folder.
  const CStr cachePath = config->GetCachePath();
  CStr volumeProbe = cachePath;
  // Asked before any folder is created, so a missing volume gets its own message instead of a
  // general creation failure.
  if (!IsVolumeAvailable(volumeProbe))
    KD_THROW(xCreateCacheDirectoryFailed, "Unable to create cache directory; resides on missing volume: %s", cachePath);
  if (!CreateParentDirectories(cachePath.c_str(), nullptr, nullptr, uid_t(-1), gid_t(-1)))
    KD_THROW(xCreateCacheDirectoryFailed, "Failed to create cache directory: %s", cachePath);
  // The folder holds plaintext copies of the disk's files: the user's alone.
  CStr folder = global.cacheDirectory.value;
  if (!folder.EndsWith('/')) folder.Append('/');
  const CStr& name = config->bucketName.value;
  // Treats each level of a bucket name that contains slashes. For "a/b" it stops at index 1 for
  // folder "a" and at index 3, the end of the name, for "a/b"; hence the <= in the condition. A
  // failure is logged and does not stop the set-up.
  for (unsigned i = 0; i <= name.Length(); i++) {
    if (i < name.Length() && name[i] != '/') continue;
    const CStr own = folder + name.Mid(0, i);
    if (!MakeFolderPrivate(own.c_str())) KD_LOG(2, "Could not make the cache folder %s private", own);
  }
  SetCachePath(cachePath);

  try {
    // Opened first because both the directory cache and the file cache are handed this database.
    Database().Open((cachePath + CacheDB::kFileName).c_str());
    const int interval = config->cacheCheckInterval.value;
    Directories().Start(this, &Database(), interval, interval == -1 ? -1 : 10, OnlineCheck());
    // A process that ended without stopping the disk (killed, crashed) may have stored
    // objects that no cached listing holds.
    CStr running;
    // The old mark has to be read before the line below writes the new one, or every start would
    // look like one after a crash.
    if (Database().GetKeyValue(kDiskRunningKey, running) && !running.IsEmpty()) {
      KD_LOG(3, "The disk's cache was not closed at its last use: its listings are fetched again");
      Directories().Distrust();
    }
    Database().AddUpdateKeyValue(kDiskRunningKey, "1");
    Files().Init(this, &Database(), cachePath.c_str(), interval, int64_t(config->maxCacheSize.value) * kMiB);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  SetConfig(config);

  try {
    LoadKeys();
  } catch (const KDException& e) {
    // Takes the configuration back so that CheckNotConfigured lets a new attempt through. The
    // caller sees xBucketNotFound with the real cause as its inner exception.
    SetConfig(nullptr);
    throw KDException(xBucketNotFound, __FILE__, __LINE__, "", "xBucketNotFound", &e, config->bucketName.value.c_str());
  }
  SetConfigured(true);
  OnConfigured();
}

// ---- reading

void KestrelDiskBulk::ReadFileObject(const char* path, HTTPDataCallback data, HTTPHeaderCallback header,
                                     void* context) {
  try {
    DownloadObject(GetFileObjectName(path).c_str(), data, header, context);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Reads an object to its end across broken connections. Each new attempt asks for the data from
// the received offset on, so the caller gets one continuous stream and never sees a piece twice.
// The state lives on this stack frame, and all attempts share it.
void KestrelDiskBulk::DownloadObject(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* context,
                                     MD5Hasher* bodyMD5) {
  Download download;
  download.data = data;
  download.header = header;
  download.context = context;
  const BucketConfig* config = Config();
  // Six retries apply while no configuration is set, since a download may be needed before that
  // point.
  const int retryCount = config ? config->retryCount.value : 6;
  int attempts = 0;
  for (;;) {
    try {
      storageRequest_->ReadFile(name, Download::OnChunk, Download::OnResponse, &download, download.received, bodyMD5);
      return;
    } catch (KDException& e) {
      // Only a dropped connection or a socket timeout is resumed; any other failure goes straight
      // to the caller, whatever has already been delivered.
      if (attempts >= retryCount || (e.code != xRecvDisconnected && e.code != xSocketTimeout)) KD_RETHROW(e);
      KD_REPORT(4, kReportInfo, e, "Download of %s interrupted after %lld bytes; resuming", name,
                static_cast<long long>(download.received));
    }
    retrySleeper_(kDownloadPauseMs);
    // Only attempts that brought nothing count: a slow, flaky line still gets through.
    if (download.received <= download.attemptStart) attempts++;
  }
}

// ---- small objects and cached entries

CStr KestrelDiskBulk::TouchObject(const char* name, const char* extraHeaders) {
  TouchSource source;
  // Fresh random content makes each touch a different body from the last one. RAND_bytes reports
  // success only with 1; on any other result the array may be unset and must not be sent.
  if (RAND_bytes(source.bytes, kTouchBytes) != 1) KD_THROW(xRandomKeyGenerationFailed, "Random generator failed");
  CStr etag;
  try {
    storageRequest_->WriteFile(name, kTouchBytes, TouchSource::Read, &source, false, extraHeaders, &etag);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  return etag;
}

void KestrelDiskBulk::AddCachedEntry(const DirectoryEntry& entry, const CStr& version) {
  try {
    const CStr parent = GetParentDiskPath(entry.path, true);
    Directories().AddOrUpdateEntry(parent.c_str(), entry);
    // A folder that comes with a version also gets its own listing reset to that version; without
    // one only the parent's listing changes.
    if (entry.isDirectory && !version.IsEmpty()) Directories().ResetListing(entry.path, version);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Adds a stored file to its parent's listing without ever failing the caller over a KDException:
// the problem is reported and the parent's listing invalidated, so that it does not go on lacking
// the file. A failure of the invalidation itself is swallowed too.
void KestrelDiskBulk::ListWrittenFile(const DirectoryEntry& entry, int level, int type, const char* failureText) {
  const CStr parent = GetParentDiskPath(entry.path, false);
  try {
    Directories().AddOrUpdateEntry(parent.c_str(), entry);
  } catch (const KDException& e) {
    KD_REPORT(level, type, e, "%s", failureText);
    try {
      Directories().Invalidate(parent.c_str());
    } catch (const KDException&) {
    }
  }
}

// Carries the cached content along with the copy: a move hands the cached file over to the new
// path, a copy duplicates it. The marker is used for copies only.
void KestrelDiskBulk::CacheCopiedFile(const char* from, const char* to, bool noCache, bool move, const CStr* marker) {
  if (noCache) return;
  if (move)
    Files().MoveFile(from, to);
  else
    Files().CopyFile(from, to, marker);
}

// Creates a folder by way of the caller's store function, which writes the object, returns its
// name and may fill in the version. A refused name returns quietly, with neither a log entry nor a
// notification.
void KestrelDiskBulk::CreateDirectoryEntry(const char* path, int64_t logID,
                                           const std::function<CStr(DirectoryEntry& entry, CStr& version)>& store) {
  const int64_t start = GetCurrentTime();
  ActiveOperation operation(&ActiveOperations(), CreateDir, path);
  try {
    if (!CheckNewDirectoryName(path)) return;
    CheckAccess(kDiskAccessWrite);
    DirectoryEntry entry(path, true, 16, start, 0);
    CStr version;
    const CStr name = store(entry, version);
    try {
      AddCachedEntry(entry, version);
    } catch (KDException&) {
      try {
        // The object is already stored but could not be listed, so it is removed again. A failure
        // to delete is dropped, which lets the throw below report the original error.
        StorageRequest()->DeleteFile(name.c_str());
      } catch (const KDException&) {
      }
      throw;
    }
    NotifyFileChange(path, kChangeKindDirectory, kChangeCreated);
  } catch (KDException& e) {
    LogFailure(e, logID, CreateDir, path, 0, 0, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, CreateDir, path, 0, 0, start);
}

void KestrelDiskBulk::ChangeAttributes(
    const char* path, const CStr& attributes, int64_t logID,
    const std::function<CStr(DirectoryEntry& entry, const CStr& attributes)>& store) {
  if (!path || !*path) return;
  // Outside the try block, so a refused access reaches the caller without being logged as a failed
  // operation.
  CheckAccess(kDiskAccessWrite);
  const int64_t start = GetCurrentTime();
  ActiveOperation operation(&ActiveOperations(), SetAttr, path);
  try {
    std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
    if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
    // Unchanged attributes cost no request and produce no notification or success entry.
    if (entry->attributes == attributes) return;
    // The store function sees the entry with its old attributes; the entry and the listing change
    // only once the store has succeeded.
    const CStr version = store(*entry, attributes);
    entry->attributes = attributes;
    Directories().AddOrUpdateEntry(GetParentDiskPath(path, false).c_str(), *entry);
    if (entry->isDirectory && !version.IsEmpty()) Directories().SetEtag(path, version);
    NotifyFileChange(path, entry->isDirectory ? kChangeKindDirectory : kChangeKindFile, kChangeChanged);
  } catch (KDException& e) {
    LogFailure(e, logID, SetAttr, path, 0, 0, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, SetAttr, path, 0, 0, start);
}

// ---- server-side copies

CStr KestrelDiskBulk::MakeCopyHeaders(const char* sourceHeaders, const char* prefix, const char* sourcePath,
                                      const char* fileName, int64_t* contentLength) {
  // Builds the headers for a copy from the source's raw header text. Content-Type and the metadata
  // lines are kept and everything else is dropped. If encrypted content was salted by its old
  // path, that path is added: prefix "x-", source "/a.txt" and the lone line "x-crypt: rc4" give
  // that line plus "x-crypt-salt: %2Fa.txt".
  const CStr metaPrefix(prefix ? prefix : "");
  const CStr saltName = metaPrefix + "crypt-salt";
  const CStr cryptName = metaPrefix + "crypt";
  const CStr saltLine = CStr::Format("%scrypt-salt: %s\r\n", metaPrefix,
                                     URLEncode(sourcePath ? sourcePath : "", false, true, kCopyUnreserved));
  CStr out;
  CStr contentType;
  bool encrypted = false;
  bool hasSalt = false;
  const char* line = sourceHeaders ? sourceHeaders : "";
  while (*line) {
    const char* end = std::strchr(line, '\n');
    const char* next = end ? end + 1 : line + std::strlen(line);
    // The last line may lack a newline; its end is then the end of the text, and the loop stops
    // after it.
    if (!end) end = next;
    size_t lineLength = size_t(end - line);
    if (lineLength > 0 && line[lineLength - 1] == '\r') lineLength--;
    // Lines without a colon, such as a status line or the blank one at the end, are skipped.
    const char* colon = static_cast<const char*>(std::memchr(line, ':', lineLength));
    if (colon) {
      const size_t nameLength = size_t(colon - line);
      const char* value = colon + 1;
      if (value < line + lineLength && *value == ' ') value++;
      const std::string_view valueText(value, size_t(line + lineLength - value));
      if (NameIs(line, nameLength, "Content-Type")) {
        contentType = CStr(valueText);
      } else if (nameLength >= metaPrefix.Length() && strncasecmp(line, metaPrefix.c_str(), metaPrefix.Length()) == 0) {
        if (NameIs(line, nameLength, saltName.c_str())) hasSalt = true;
        if (encrypted && !hasSalt) {
          out.Append(saltLine);
          hasSalt = true;
        }
        out.Append(line, nameLength);
        out.Append(": ");
        out.Append(valueText.data(), valueText.size());
        out.Append("\r\n");
        // Readers take the path as salt of any encrypted object without one (RC4 and
        // AES alike); under its new name the copy must carry it.
        if (NameIs(line, nameLength, cryptName.c_str()) &&
            (valueText.substr(0, 3) == "rc4" || valueText.substr(0, std::strlen(kCryptAESSalted)) == kCryptAESSalted))
          encrypted = true;
      }
    }
    line = next;
  }
  // An encrypted object without salt was encrypted with its path as salt: the copy names it.
  if (encrypted && !hasSalt) out.Append(saltLine);
  if (fileName) out.Append(ContentDispositionHeader(fileName));
  if (!contentType.IsEmpty()) out.AppendFormat("Content-Type: %s\r\n", contentType);
  if (contentLength) *contentLength = BaseStorageRequest::GetContentLengthHeader(sourceHeaders);
  return out;
}

// A null name yields an empty file name here, while MakeCopyHeaders leaves the header out
// altogether for null.
CStr KestrelDiskBulk::ContentDispositionHeader(const char* fileName) {
  return CStr::Format("Content-Disposition: file; filename=%s\r\n",
                      URLEncode(fileName ? fileName : "", true, true, kCopyUnreserved));
}

void KestrelDiskBulk::ServerSideCopy(const char* sourcePath, const char* sourceName, const char* destinationName,
                                     const char* fileName, ActiveOperation& operation, int64_t* size,
                                     BaseStorageRequest* source) {
  try {
    BaseStorageRequest* request = source ? source : storageRequest_;
    // The source's headers are read first because the copy is sent with a full set built from
    // them. Without a separate source this disk's own storage client is asked, yet CopyObject
    // still receives the null.
    const CStr headers = request->GetFileHeaders(sourceName);
    const CStr copyHeaders = MakeCopyHeaders(headers.c_str(), GetMetadataPrefix(), sourcePath, fileName, size);
    operation.SetProgress(operation.GetProgress(), 0);
    gatewayRequest_->CopyObject(sourceName, destinationName, copyHeaders.c_str(), KestrelDiskBase::OnGatewayProgress,
                                &operation, source);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- copies

void KestrelDiskBulk::CopyFileObject(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                                     int64_t logID) {
  // Essential for a move: copying a file onto itself and then deleting the source would lose it.
  if (CStr(destination) == entry.path) return;
  const int64_t start = GetCurrentTime();
  {
    ActiveOperation operation(&ActiveOperations(), move ? MoveFile : CopyFile, destination);
    try {
      bool copied = false;
      // Relaxed order is enough because the flag guards no other data; a thread that still sees
      // the old value merely tries one more server-side copy.
      if (fastCopy_.load(std::memory_order_relaxed)) {
        try {
          FastCopyFileObject(entry, destination, operation, noCache, move, logID);
          copied = true;
        } catch (KDException& e) {
          if (!StorageCannotCopy(e)) KD_RETHROW(e);
          KD_REPORT(3, kReportWarning, e, "Fast File Copy failed (reverting to slower method)");
          fastCopy_.store(false, std::memory_order_relaxed);
          // Discards what the failed attempt had counted, so that streaming starts again from
          // zero.
          operation.SetProgress(0, entry.fileSize);
        }
      }
      if (!copied) StreamCopyFile(entry, destination, operation, noCache, logID);
    } catch (KDException& e) {
      LogFailure(e, logID, CopyFile, destination, entry.fileSize, operation.GetProgress(), start);
      KD_RETHROW(e);
    }
    LogSuccess(logID, CopyFile, destination, entry.fileSize, entry.fileSize, start);
  }
  // The source goes only after the copy has succeeded and been logged. If this deletion throws,
  // both files exist.
  if (move) DeleteFileEntry(entry, logID, nullptr);
}

// Copies a folder depth first: the destination folder and its attributes, then each child, with
// subfolders handled by recursion. In a move each file's source is deleted as soon as that file is
// copied, so a cancelled or failed move leaves the tree split between both places.
void KestrelDiskBulk::CopyDirectoryObjects(const DirectoryEntry& entry, const char* destination, bool move,
                                           bool noCache, ActiveOperation& operation, int64_t logID) {
  try {
    CreateDirectory(destination, logID);
    if (!entry.attributes.IsEmpty()) SetAttributes(destination, entry.attributes, logID);
    std::unique_ptr<DirectoryList> listing = GetDirectoryListing(entry.path, nullptr);
    operation.SetProgress(operation.GetProgress(), operation.GetMaxProgress() + listing->Count());
    const size_t base = std::strlen(entry.path);
    DirectoryEntry* next = nullptr;
    for (DirectoryEntry* child = listing->First(); child; child = next) {
      // Fetched before the body runs, because the child is removed from the listing at the end of
      // the pass.
      next = DirectoryList::Next(child);
      operation.CheckCancelled();
      // Paths are built whole, never cut to a buffer.
      CStr childDestination(destination);
      // Appends the part of the child's path behind the folder's own: with "/a/" copied to "/b/",
      // "/a/x" becomes "/b/x". The minimum keeps the pointer inside a path shorter than the
      // folder's.
      childDestination.Append(child->path + std::min(base, std::strlen(child->path)));
      if (child->isDirectory)
        CopyDirectoryObjects(*child, childDestination.c_str(), move, noCache, operation, logID);
      else
        CopyFileObject(*child, childDestination.c_str(), move, noCache, logID);
      listing->RemoveEntry(child);
      operation.AddProgress(1, -1);
    }
    listing.reset();
    // The files and subfolders copied above are already gone from the source; this removes the
    // folder itself and whatever is left in it.
    if (move) DeleteTree(entry, &operation.CancelFlag(), logID, nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- streamed copies

KestrelDiskBulk::CopyFileInfo* KestrelDiskBulk::TakeQueuedCopy() {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (copyQueue_.empty()) return nullptr;
  CopyFileInfo* info = copyQueue_.front();
  copyQueue_.pop_front();
  return info;
}

// Reads the source of one queued copy at a time and feeds it to ReaderSink. However the read ends,
// the worker sets done, wakes the writer and gives the record back, in that order.
intptr_t KestrelDiskBulk::CopyWorker(void* self) {
  auto* disk = static_cast<KestrelDiskBulk*>(self);
  while (disk->bulkCopyPool_.WaitForWork()) {
    CopyFileInfo* info = disk->TakeQueuedCopy();
    if (!info) continue;
    try {
      disk->ReadFile(info->sourcePath.c_str(), ReaderSink, info, true, info->noCache, info->logID);
    } catch (const KDException& e) {
      if (!info->failed.load(std::memory_order_acquire)) {
        // The error is stored before failed is set with release order, so a writer that sees the
        // flag also sees the error. If the writer failed first, its failure stands and nothing is
        // stored.
        info->error.store(e.Clone(), std::memory_order_release);
        info->failed.store(true, std::memory_order_release);
      }
      info->done.store(true, std::memory_order_release);
    }
    if (!info->done.load(std::memory_order_acquire)) {
      // WriterSource looks at done before it looks at the buffer, so setting done before the last
      // piece was taken would cut the copy short. For an empty source the signal from RunCopy lets
      // this wait pass.
      info->bufferFree.Wait();  // the writer has taken the last piece
      info->done.store(true, std::memory_order_release);
    }
    info->dataReady.Signal();
    info->readerFinished.Signal();  // the record is the writer's again
  }
  return 0;
}

// Cuts incoming data into pieces that fit the buffer and waits for the writer before each one, so
// data of two and a half buffers takes three rounds. An exception thrown here ends the ReadFile
// call in CopyWorker.
void KestrelDiskBulk::ReaderSink(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* info = static_cast<CopyFileInfo*>(context.userData);
  int offset = 0;
  while (offset < length && !info->done.load(std::memory_order_acquire)) {
    info->bufferFree.Wait();
    info->operation->CheckCancelled();
    // The writer gave up while this thread waited; throwing stops the download instead of reading
    // the rest for nothing.
    if (info->failed.load(std::memory_order_acquire)) KD_THROW(xCopyWriteFailed);
    if (info->done.load(std::memory_order_acquire)) return;
    // Stored before dataReady is signalled, so RunCopy knows the total when it wakes for the first
    // piece.
    info->size.store(context.totalLength, std::memory_order_relaxed);
    const int n = std::min(kCopyBufferSize, length - offset);
    info->operation->AddProgress(n, context.totalLength);
    std::memcpy(info->buffer.get(), data + offset, size_t(n));
    info->count = n;
    info->position = 0;
    offset += n;
    info->dataReady.Signal();
  }
}

// Supplies StoreFile with data from the reader's buffer and reports 0 bytes at the end. A reader's
// failure is thrown here as a copy, since the record keeps the original.
bool KestrelDiskBulk::WriterSource(char* buffer, int* count, int maximum, void* self) {
  auto* info = static_cast<CopyFileInfo*>(self);
  info->dataReady.Wait();
  info->operation->CheckCancelled();
  if (info->failed.load(std::memory_order_acquire)) {
    if (const KDException* error = info->error.load(std::memory_order_acquire)) throw KDException(*error);
  }
  if (info->done.load(std::memory_order_acquire)) {
    *count = 0;
    return true;
  }
  const int n = std::min(maximum, info->count - info->position);
  std::memcpy(buffer, info->buffer.get() + info->position, size_t(n));
  info->position += n;
  // An emptied buffer goes back to the reader; otherwise the writer signals itself for the rest.
  // With 10 bytes and a maximum of 4, two pulls of 4 signal dataReady and the last one of 2
  // signals bufferFree.
  if (info->position >= info->count)
    info->bufferFree.Signal();
  else
    info->dataReady.Signal();
  *count = n;
  return true;
}

void KestrelDiskBulk::RunCopy(CopyFileInfo& info, const DirectoryEntry& entry, const char* destination) {
  // The buffer starts out empty and belongs to the reader; without this first signal both sides
  // would wait for ever.
  info.bufferFree.Signal();
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    // Queued before the pool is posted, so the woken worker finds it; a worker that finds the
    // queue empty just goes back to waiting.
    copyQueue_.push_back(&info);
  }
  bulkCopyPool_.Post();
  try {
    // The first piece (or the reader's end) is there; the writer's first pull takes it.
    info.dataReady.Wait();
    info.dataReady.Signal();
    if (info.failed.load(std::memory_order_acquire)) {
      if (const KDException* error = info.error.load(std::memory_order_acquire)) throw KDException(*error);
    }
    const int64_t announced = info.size.load(std::memory_order_relaxed);
    // A negative total means the reader could not tell the length, so the listed size is used: -1
    // with a listed 5000 gives 5000.
    const int64_t size = announced >= 0 ? announced : entry.fileSize;
    StoreFile(destination, size, WriterSource, &info, info.noCache, true, &entry.attributes, nullptr, nullptr,
              info.logID, nullptr, false);
  } catch (KDException& e) {
    // Set before the signal so that a reader woken from bufferFree sees the failure and stops. The
    // wait that follows keeps the record alive until the worker has let go of it.
    info.failed.store(true, std::memory_order_release);
    info.bufferFree.Signal();
    info.readerFinished.Wait();
    KD_RETHROW(e);
  }
  // The store may return without pulling the end of the data, so the reader is released from any
  // wait here as well.
  info.done.store(true, std::memory_order_release);
  info.bufferFree.Signal();
  info.readerFinished.Wait();
}

void KestrelDiskBulk::StreamCopyFile(const DirectoryEntry& entry, const char* destination, ActiveOperation& operation,
                                     bool noCache, int64_t logID) {
  for (int attempt = 0;; attempt++) {
    operation.SetProgress(0, entry.fileSize);
    // A new record for each attempt, because flags, semaphore counts and a stored error from the
    // last one would spoil the next.
    CopyFileInfo info;
    info.disk = this;
    info.sourcePath = entry.path;
    info.noCache = noCache;
    info.operation = &operation;
    info.logID = logID;
    try {
      RunCopy(info, entry, destination);
      return;
    } catch (KDException& e) {
      // Attempts count from 0, so a network error allows kCopyNetworkRetries repeats, and the two
      // server-side failures one more than kCopyServerRetries. An unrecoverable error is not
      // repeated in either case.
      const bool retry = (e.IsNetworkError() && attempt < kCopyNetworkRetries) ||
                         (e.code == xRemoteFileCopyFailed && attempt < kCopyServerRetries + 1) ||
                         (e.code == xHTTPBadResult && e.resultCode == 500 && attempt < kCopyServerRetries + 1);
      if (!retry || e.IsUnrecoverable()) KD_RETHROW(e);
      KD_REPORT(3, kReportWarning, e, "Copy of %s to %s failed (attempt %d); retrying", entry.path, destination,
                attempt + 1);
    }
  }
}
