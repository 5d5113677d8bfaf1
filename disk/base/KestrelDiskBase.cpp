/*
 * Implements the storage-independent half of an online disk: each operation checks access, works
 * through the file and directory caches, and leaves the object transfer itself to virtual slots
 * such as ReadFileObject and UploadFileObject. Reads try the file cache first; downloads and
 * uploads can fill a temporary file that becomes the cached copy only once the transfer has
 * succeeded. Deletes remove the stored object before its cached traces. Tracked operations are
 * listed in activeOperations_, through which reports, cancelling and Shutdown reach them. Failures
 * of transfers and deletes pass through LogFailure, which also prompts an online check after a
 * network error.
 */
#include "disk/base/KestrelDiskBase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/base/SetAsideReplace.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IKDActivityLog.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/KXMLText.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// Estimate used to reserve the report's text, with one share extra for the frame: 3 running
// operations reserve 500 * 4 = 2000 bytes. It is no limit on the report's length.
constexpr size_t kReportBytesPerOperation = 500;
// Applies while no configuration is set, so a disk without one refuses neither reads nor writes.
constexpr int kDefaultAccess = kDiskAccessRead | kDiskAccessWrite;

// A start that lies later than the current time gives 0, so activity lines carry no negative
// duration.
int ElapsedSince(int64_t start) {
  const int64_t elapsed = GetCurrentTime() - start;
  return elapsed > 0 ? static_cast<int>(elapsed) : 0;
}

// A type missing from the table takes the name of None. The result is used as an XML element name,
// so there has to be a name in every case.
const char* OperationName(int type) {
  const OperationTypeInfo* info = FindOperationType(type);
  return info ? info->name : OperationTypeTable[None].name;
}

}  // namespace

KestrelDiskBase::KestrelDiskBase() = default;

KestrelDiskBase::~KestrelDiskBase() { StopCacheThreads(); }

// The release store pairs with the acquire load in CheckNetwork: a thread that sees the new
// pointer also sees the checker's state as it was before this call.
void KestrelDiskBase::SetOnlineCheck(KestrelOnlineCheck* online) { online_.store(online, std::memory_order_release); }

CStr KestrelDiskBase::BucketName() const {
  const BucketConfig* config = Config();
  return config ? config->bucketName.value : CStr();
}

// Runs from Shutdown and again from the destructor, so it has to bear being called twice. Both
// caches stop before the running mark is cleared, because the mark's absence says that nothing is
// still being changed.
void KestrelDiskBase::StopCacheThreads() {
  fileCache_.StopThread();
  directoryCache_.Stop();
  // Stopped: the cached listings hold what this process stored.
  if (cacheDB_.IsOpen()) {
    // The destructor calls this method, and an exception that leaves a destructor ends the
    // process; a database failure is therefore only reported.
    try {
      CStr running;
      if (cacheDB_.GetKeyValue(kDiskRunningKey, running) && !running.IsEmpty())
        cacheDB_.AddUpdateKeyValue(kDiskRunningKey, "");
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Could not note the disk's stop in its cache");
    }
  }
}

// ---- helpers

void KestrelDiskBase::CheckAccess(int bits) {
  // One shared bit is enough. With access set to read only, a call with read and write combined
  // passes, so a caller that needs both has to check them one at a time.
  const BucketConfig* config = Config();
  const int access = config ? config->bucketAccess.value : kDefaultAccess;
  if ((access & bits) == 0)
    KD_THROW(xAccessDenied, "You do not have %s access to this online disk",
             bits == kDiskAccessRead ? "read" : "write");
}

bool KestrelDiskBase::HasAccess(int bits) {
  const BucketConfig* config = Config();
  const int access = config ? config->bucketAccess.value : kDefaultAccess;
  return (access & bits) != 0;
}

bool KestrelDiskBase::CheckNewDirectoryName(const char* path) { return CheckNewDirectoryName(*this, path); }

// The lookup goes through the given disk, so a caller with its own view of pending changes gets an
// answer that matches that view. The name checks come first and need no lookup: "a/b/" is refused
// before anything is asked.
bool KestrelDiskBase::CheckNewDirectoryName(KestrelDiskAPI& through, const char* path) {
  if (!path || !*path) return false;
  if (!IsValidUTF8(path)) KD_THROW(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
  if (CStr(path).EndsWith('/')) KD_THROW(xInvalidFilename, "Unable to create empty directory name: %s", path);
  try {
    std::unique_ptr<DirectoryEntry> existing = through.GetFileInfo(path);
    if (!existing) return true;
    if (existing->isDirectory) return false;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // Reached only when the lookup found an entry that is not a directory; the other outcomes have
  // returned or thrown by now.
  KD_THROW(xFileExists, "File already exists with same name: %s", path);
}

void KestrelDiskBase::NotifyFileChange(const char* path, int kind, int change) {
  NotifyObservers(FileChangeEvent(path, kind, change, kChangeSourceLocal));
}

// The event is about the destination; the source travels as oldPath, so observers can treat both
// ends in one notice.
void KestrelDiskBase::NotifyCopyMove(const char* destination, const char* source, int kind, int change) {
  FileChangeEvent event(destination, kind, change, kChangeSourceLocal);
  event.oldPath = source ? source : "";
  NotifyObservers(event);
}

void KestrelDiskBase::CheckNetwork(const KDException& e) {
  if (!e.IsNetworkError()) return;
  // The pointer is loaded once into a local, so a concurrent SetOnlineCheck cannot change it
  // between the test and the call.
  KestrelOnlineCheck* online = online_.load(std::memory_order_acquire);
  (online ? *online : KestrelOnlineCheck::Global()).IsOnline(false);
}

void KestrelDiskBase::LogSuccess(int64_t logID, int opType, const char* path, int64_t size, int64_t bytes,
                                 int64_t start) {
  IKDActivityLog* logger = Logger();
  if (!logger) return;
  logger->LogOperation(logID, opType, BucketName().c_str(), path, size, bytes, start, ElapsedSince(start), "OK", "");
}

void KestrelDiskBase::LogFailure(const KDException& e, int64_t logID, int opType, const char* path, int64_t size,
                                 int64_t bytes, int64_t start) {
  // Comes before the logger test, so a network failure prompts the online check even on a disk
  // that has no activity log.
  CheckNetwork(e);
  IKDActivityLog* logger = Logger();
  if (!logger) return;
  logger->LogOperation(logID, opType, BucketName().c_str(), path, size, bytes, start, ElapsedSince(start),
                       e.codeString.c_str(), e.errorDetails.c_str());
}

// ---- reading

void KestrelDiskBase::StreamCachedFile(FILE* file, DiskDataCallback callback, void* userData,
                                       ActiveOperation& operation) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) {
    // errno is copied first because building the exception may call functions that overwrite it.
    const int error = errno;
    KD_THROW(xFileReadFailed, "Cached file size unknown (%d)", error);
  }
  StreamCachedDescriptor(fileno(file), int64_t(info.st_size), callback, userData, operation);
}

// Hands the callback consecutive pieces of at most kCachedReadPiece bytes. A length of 2500000
// gives pieces of 1048576, 1048576 and 402848 bytes when each read is filled. A length of 0 makes
// no callback at all.
void KestrelDiskBase::StreamCachedDescriptor(int fd, int64_t length, DiskDataCallback callback, void* userData,
                                             ActiveOperation& operation) {
  // Read by position: no seeks, no stdio buffer, and the descriptor may be shared.
  // As large as the file, at most a piece, and not cleared: every byte handed on was read.
  const size_t size = static_cast<size_t>(std::clamp<int64_t>(length, 1, int64_t(kCachedReadPiece)));
  const std::unique_ptr<char[]> buffer(new char[size]);
  for (int64_t at = 0; at < length;) {
    const ssize_t n = pread(fd, buffer.get(), size_t(std::min<int64_t>(int64_t(size), length - at)), off_t(at));
    // A signal interrupted the read before any byte came; at is unchanged, so the same range is
    // read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      KD_THROW(xFileReadFailed, "Cached file read failed (%d)", error);
    }
    // The file ended before length bytes were read. Without this exit the loop would repeat the
    // same empty read forever.
    if (n == 0) break;
    // pread may return fewer bytes than asked for, so the position moves by what actually came.
    at += n;
    operation.AddProgress(static_cast<int64_t>(n), length);
    // Checked before the callback, so a cancelled read does not hand on the piece it has just
    // read.
    operation.CheckCancelled();
    HTTPDataReceivedContext context;
    context.contentLength = length;
    context.totalLength = length;
    context.userData = userData;
    callback(buffer.get(), static_cast<int>(n), context);
  }
}

// Two routes: a cached copy is streamed and the method returns at once, otherwise the object is
// downloaded. noCache only prevents a new copy from being kept; a copy already in the cache is
// still used.
void KestrelDiskBase::ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking,
                               bool noCache, int64_t logID) {
  // With noTracking the operation is not entered in the list, so reports, IsBusy and
  // CancelOperation do not see it.
  ActiveOperation operation(noTracking ? nullptr : &activeOperations_, Read, path);
  CheckAccess(kDiskAccessRead);

  int64_t cachedID = 0;
  int64_t cachedSize = 0;
  int cached = -1;
  try {
    cached = fileCache_.OpenDescriptor(path, true, cachedID, cachedSize);
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }
  if (cached >= 0) {
    try {
      StreamCachedDescriptor(cached, cachedSize, callback, userData, operation);
    } catch (KDException& e) {
      // The descriptor was handed out together with cachedID and goes back with it, on failure as
      // on success. A failure here is passed on; it does not fall back to a download, since the
      // callback may already have received part of the file.
      fileCache_.CloseDescriptor(cached, cachedID);
      KD_RETHROW(e);
    }
    fileCache_.CloseDescriptor(cached, cachedID);
    return;
  }

  int64_t tempID = 0;
  FILE* temp = noCache ? nullptr : fileCache_.CreateTempFile(tempID);
  const int64_t start = GetCurrentTime();
  // The context ties the callbacks to this call: they reach the caller's callback, the temporary
  // file, the operation and the keys through it. Its totalLength, received and etag are read back
  // below for the activity line and the cache.
  DownloadContext context;
  context.dataCallback = callback;
  context.userData = userData;
  context.cacheFile = temp;
  context.operation = &operation;
  context.keys = &keys_;
  try {
    context.metadataPrefix = GetMetadataPrefix();
    ReadFileObject(path, OnDownloadData, OnDownloadHeaders, &context);
  } catch (KDException& e) {
    // The partial download is discarded. A failure of that is swallowed, so that the caller gets
    // the download's own error.
    if (temp) {
      try {
        fileCache_.CloseTempFile(temp, tempID, false, nullptr, nullptr, kCacheEntryFile);
      } catch (const KDException&) {
      }
    }
    LogFailure(e, logID, Read, path, context.totalLength, context.received, start);
    KD_RETHROW(e);
  }
  // Only now is the temporary file given its path and ETag, so an incomplete download cannot
  // become a cached copy.
  if (temp) {
    // The caller has every byte already; a copy the cache cannot keep is only reported.
    try {
      fileCache_.CloseTempFile(temp, tempID, true, path, &context.etag, kCacheEntryFile);
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Failed to keep a cached copy of %s", path);
    }
  }
  LogSuccess(logID, Read, path, context.totalLength, context.received, start);
}

// ---- writing

void KestrelDiskBase::WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache,
                                bool noTracking, const CStr* attributes, int64_t* bytesWritten, CStr* etag,
                                int64_t logID, const BackupJobConfig* archiveOverride) {
  StoreFile(path, size, source, userData, noCache, noTracking, attributes, bytesWritten, etag, logID, archiveOverride,
            true);
}

// The order matters: access and name checks, temporary file, existence check, upload, cache
// update, results, notice. Up to the end of the upload a KDException discards the temporary file;
// after it the write counts as done, whatever happens to the cache.
void KestrelDiskBase::StoreFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache,
                                bool noTracking, const CStr* attributes, int64_t* bytesWritten, CStr* etag,
                                int64_t logID, const BackupJobConfig* archiveOverride, bool notify) {
  CheckAccess(kDiskAccessWrite);
  // Both this check and the access check come before the temporary file is created, so they can
  // throw without cleaning up.
  if (!path || !IsValidUTF8(path)) KD_THROW(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);

  int64_t tempID = 0;
  FILE* temp = noCache ? nullptr : fileCache_.CreateTempFile(tempID);
  // Clears temp afterwards, so a second call does nothing. Its own failures are swallowed to keep
  // the error that led here.
  const auto discardTemp = [&] {
    if (!temp) return;
    try {
      fileCache_.CloseTempFile(temp, tempID, false, nullptr, nullptr, kCacheEntryFile);
    } catch (const KDException&) {
    }
    temp = nullptr;
  };

  // Has to be asked before the upload, since afterwards the path exists in either case and the
  // notice could not tell a new file from a replaced one.
  bool existed = false;
  try {
    existed = PathExists(*this, path);
  } catch (KDException& e) {
    discardTemp();
    CheckNetwork(e);
    KD_RETHROW(e);
  }

  ActiveOperation operation(noTracking ? nullptr : &activeOperations_, Write, path);
  const int64_t start = GetCurrentTime();
  UploadContext context;
  context.source = source;
  context.userData = userData;
  context.cacheFile = temp;
  context.operation = &operation;
  int64_t written = 0;
  CStr storedEtag;
  try {
    UploadFileObject(path, size, attributes, OnUploadData, &context, operation, &written, &storedEtag, logID,
                     archiveOverride);
  } catch (KDException& e) {
    discardTemp();
    // On failure the byte count comes from context.sent, because written is only an answer of a
    // finished upload.
    LogFailure(e, logID, Write, path, size, context.sent, start);
    KD_RETHROW(e);
  }

  // The object is stored: a cache that cannot keep the copy loses only the copy.
  try {
    // Without a new copy the old one has to go: it holds the replaced content, which a later
    // ReadFile could otherwise serve.
    if (temp)
      fileCache_.CloseTempFile(temp, tempID, true, path, &storedEtag, kCacheEntryFile);
    else
      fileCache_.RemoveFile(path);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Failed to update the cached copy of %s", path);
  }
  if (bytesWritten) *bytesWritten = written;
  if (etag) *etag = storedEtag;
  LogSuccess(logID, Write, path, size, written, start);
  if (notify) NotifyFileChange(path, kChangeKindFile, existed ? kChangeChanged : kChangeCreated);
}

// ---- entries and listings

std::unique_ptr<DirectoryEntry> KestrelDiskBase::GetFileInfo(const char* path) {
  // The root has no parent listing to look it up in, so its entry is made up here, with the
  // current time as its time.
  if (!path || !*path) {
    auto root = std::make_unique<DirectoryEntry>("", true, 0, GetCurrentTime(), 0);
    return root;
  }
  CStr folder, leaf;
  if (!SplitPath(path, folder, leaf, '/')) return nullptr;
  try {
    // An entry is found through its parent's listing; a missing one comes back as null, which
    // callers here test before use.
    return directoryCache_.GetEntry(folder.c_str(), leaf.c_str());
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }
}

// The result is never null. A missing directory gives an empty list, so only found tells it from a
// directory that exists and is empty. A null path means the root.
std::unique_ptr<DirectoryList> KestrelDiskBase::GetDirectoryListing(const char* path, bool* found) {
  std::unique_ptr<DirectoryList> list;
  try {
    list = directoryCache_.GetListing(path ? path : "");
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }
  if (found) *found = list != nullptr;
  if (!list) list = std::make_unique<DirectoryList>();
  return list;
}

// ---- copies and moves

void KestrelDiskBase::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                                   int64_t logID) {
  const CStr from(source ? source : "");
  const CStr to(destination ? destination : "");
  // Equal paths return before the access check and without a notice, as there is nothing to do.
  if (from == to) return;
  CheckAccess(kDiskAccessWrite);
  try {
    std::unique_ptr<DirectoryEntry> entry = GetFileInfo(from.c_str());
    if (!entry) KD_THROW(xFileNotFound, "CopyMovePath: %s", from);
    // The destination is looked up only when overwriting is not allowed; an overwriting copy saves
    // that lookup.
    if (!overwrite && GetFileInfo(to.c_str())) KD_THROW(xFileExists, "CopyMovePath file destination exists: %s", to);
    if (entry->isDirectory) {
      // A tree copied into itself would copy its own copy without end.
      if (from.IsEmpty() || IsSubPath(from.c_str(), to.c_str(), '/'))
        KD_THROW(xInvalidDirectory, "Cannot copy a folder into itself: %s", to);
      // A directory copy is one tracked operation for the whole tree, named by its destination;
      // CopyFileObject gets no operation from here.
      ActiveOperation operation(&activeOperations_, move ? MoveDir : CopyDir, to.c_str());
      CopyDirectoryObjects(*entry, to.c_str(), move, noCache, operation, logID);
    } else {
      CopyFileObject(*entry, to.c_str(), move, noCache, logID);
    }
    // entry was fetched before the work began, so it still tells file from directory after a move
    // has removed the source.
    NotifyCopyMove(to.c_str(), from.c_str(), entry->isDirectory ? kChangeKindDirectory : kChangeKindFile,
                   move ? kChangeMoved : kChangeChanged);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- deleting

void KestrelDiskBase::DeletePath(const char* path, int64_t logID, const BackupJobConfig* archiveOverride) {
  CheckAccess(kDiskAccessWrite);
  try {
    // An empty path yields the root entry here, which DeleteTree then refuses with
    // xInvalidDirectory.
    std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
    if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
    if (entry->isDirectory) {
      // A flag nobody sets: a tree deleted through this method is not stopped between its entries.
      // DeleteDirectoryTree is the variant that takes a caller's flag.
      const std::atomic<bool> never{false};
      DeleteTree(*entry, &never, logID, archiveOverride);
    } else {
      DeleteFileEntry(*entry, logID, archiveOverride);
    }
    NotifyFileChange(path, entry->isDirectory ? kChangeKindDirectory : kChangeKindFile, kChangeDeleted);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- replaces set aside

void KestrelDiskBase::NoteSetAside(const char* aside, const char* destination, const char* origin) {
  cacheDB_.AddUpdateKeyValue(SetAsideKey(aside).c_str(), SetAsideValue(destination, origin).c_str());
}

void KestrelDiskBase::EndSetAside(const char* aside) { cacheDB_.RemoveKeyValue(SetAsideKey(aside).c_str()); }

// Unlike DeletePath it accepts only directories: a file or a missing path gives xInvalidDirectory.
// The notice goes out once, after the whole tree is gone, and not for a cancelled or failed
// delete.
void KestrelDiskBase::DeleteDirectoryTree(const char* path, const std::atomic<bool>* cancel, int64_t logID,
                                          const BackupJobConfig* archiveOverride) {
  CheckAccess(kDiskAccessWrite);
  try {
    std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
    if (!entry || !entry->isDirectory) KD_THROW(xInvalidDirectory, "Path: %s", path);
    DeleteTree(*entry, cancel, logID, archiveOverride);
    NotifyFileChange(path, kChangeKindDirectory, kChangeDeleted);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Works depth first: children go before the directory's own object. Each level writes its own
// activity line, so a failure at a/b/c.txt is logged for c.txt, then for a/b, then for a, as the
// exception passes up.
void KestrelDiskBase::DeleteTree(const DirectoryEntry& entry, const std::atomic<bool>* cancel, int64_t logID,
                                 const BackupJobConfig* archiveOverride) {
  const int64_t start = GetCurrentTime();
  const char* path = entry.path;
  try {
    if (!*path) KD_THROW(xInvalidDirectory);
    // When another entry still lists these children, deleting them would take them from that entry
    // too; only this directory's own object is removed then.
    if (!SharesChildren(entry)) {
      std::unique_ptr<DirectoryList> listing = GetDirectoryListing(path, nullptr);
      for (DirectoryEntry* child = listing->First(); child; child = DirectoryList::Next(child)) {
        // The flag is read before each child, at every depth. Once the last child is done it is
        // not asked again at this level, and the directory's own object is deleted.
        if (cancel && cancel->load(std::memory_order_relaxed)) KD_THROW(xOperationAborted);
        if (child->isDirectory)
          DeleteTree(*child, cancel, logID, archiveOverride);
        else
          DeleteFileEntry(*child, logID, archiveOverride);
      }
    }
    // The directory's own cached listing is dropped as well as its entry in the parent's listing,
    // since both would otherwise still describe a deleted directory.
    directoryCache_.Invalidate(path);
    DeleteDirectoryObject(entry, logID);
    CStr parent, leaf;
    if (SplitPath(path, parent, leaf, '/')) directoryCache_.RemoveEntry(parent.c_str(), leaf.c_str());
  } catch (KDException& e) {
    LogFailure(e, logID, DeleteDir, path, 0, 0, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, DeleteDir, path, 0, 0, start);
}

void KestrelDiskBase::DeleteFileEntry(const DirectoryEntry& entry, int64_t logID,
                                      const BackupJobConfig* archiveOverride) {
  const int64_t start = GetCurrentTime();
  const char* path = entry.path;
  try {
    ActiveOperation operation(&activeOperations_, DeleteFile, path);
    // The stored object goes first. If this throws, the cached copy and the listing entry stay, in
    // keeping with a file that may still exist.
    DeleteFileObject(entry, logID, archiveOverride);
    fileCache_.RemoveFile(path);
    CStr parent, leaf;
    if (SplitPath(path, parent, leaf, '/')) directoryCache_.RemoveEntry(parent.c_str(), leaf.c_str());
  } catch (KDException& e) {
    LogFailure(e, logID, DeleteFile, path, 0, 0, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, DeleteFile, path, 0, 0, start);
}

// ---- the rest of the interface

void KestrelDiskBase::CheckConsistency(bool fix) {
  // RunConsistencyCheck needs places for its counts; this interface does not hand them on.
  int failed = 0, fixed = 0, files = 0, directories = 0;
  RunConsistencyCheck(failed, fixed, files, directories, fix);
}

CStr KestrelDiskBase::GetOperationReportXML() {
  CStr xml;
  xml.Reserve(kReportBytesPerOperation * (activeOperations_.Count() + 1));
  xml.Append("<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport>");
  xml.Append("<activeOperations>");
  WriteActiveOperationsXML(xml);
  xml.Append("</activeOperations></operationReport>");
  return xml;
}

void KestrelDiskBase::WriteActiveOperationsXML(CStr& xml) {
  activeOperations_.ForEach([&xml](const ActiveOperation& op) {
    // The name serves as opening and closing tag and is written unencoded, so names in the
    // operation table must be valid XML element names. The path is encoded because it may contain
    // characters such as & or <.
    const char* name = OperationName(op.GetOpType());
    xml.AppendFormat(
        "<%s id=\"%d\"><path>%s</path><elapsedTime>%d</elapsedTime><progress>%lld</progress>"
        "<maxprogress>%lld</maxprogress></%s>",
        name, op.GetOperationID(), XMLEncode(op.GetPath()), static_cast<int>(op.GetElapsedTime()),
        static_cast<long long>(op.GetProgress()), static_cast<long long>(op.GetMaxProgress()), name);
  });
}

// Adds to the caller's report when one is given, otherwise to a new one. The new report is
// returned as a plain pointer that the disk does not keep, so the caller has to free it.
OperationReport* KestrelDiskBase::GetOperationReport(OperationReport* report) {
  if (!report) report = new OperationReport();
  activeOperations_.AddToReport(*report);
  return report;
}

void KestrelDiskBase::CancelOperation(int operationID) { activeOperations_.Cancel(operationID); }

bool KestrelDiskBase::IsBusy() { return activeOperations_.IsBusy(); }

void KestrelDiskBase::Shutdown() {
  // -1 addresses every listed operation. Cancelling only sets flags; the operations end when they
  // next check them, which is why the wait follows.
  CancelOperation(-1);
  const KClock::TimePoint start = KClock::Current().Now();
  while (IsBusy()) {
    // The limit is measured on KClock, the same clock SleepOnClock uses. With 30000 ms in steps of
    // 10 ms this is at most about 3000 rounds.
    if (KClock::Current().Now() - start >= KClock::Milliseconds(kShutdownWaitMs)) break;
    // Repeated in each round to reach operations that started after the previous cancel.
    CancelOperation(-1);
    SleepOnClock(kShutdownPollMs);
  }
  StopCacheThreads();
}

// ---- cache maintenance

void KestrelDiskBase::ClearFileCache() {
  try {
    fileCache_.Clear();
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Failed to clear file cache");
  }
}

void KestrelDiskBase::ClearDirectoryCache() {
  try {
    directoryCache_.Clear();
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Failed to clear directory cache");
  }
}

void KestrelDiskBase::ExpireFileCache() {
  try {
    fileCache_.Expire();
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Failed to expire file cache");
  }
}

void KestrelDiskBase::ExpireDirectoryCache() {
  try {
    // If writing back fails, the exception skips Expire, so listings whose changes are not yet
    // stored are not expired in this run.
    directoryCache_.FlushDirtyDirectories();
    directoryCache_.Expire();
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Failed to expire directory cache");
  }
}

// ---- changes of other computers

void KestrelDiskBase::OnRemoteFileChange(const FileChangeEvent& event) {
  try {
    if (event.kind == kChangeKindFile) {
      // The parent's listing shows the file's former state, so it is marked along with dropping
      // the cached copy.
      directoryCache_.ChangedElsewhere(GetParentDiskPath(event.path.c_str(), false).c_str());
      fileCache_.RemoveFile(event.path.c_str());
    } else if (event.kind == kChangeKindDirectory) {
      // The listing is read before ChangedElsewhere because it names the files whose copies are to
      // go. Only files directly in the directory are covered; its subdirectories are left alone.
      std::unique_ptr<DirectoryList> listing = GetDirectoryListing(event.path.c_str(), nullptr);
      for (DirectoryEntry* child = listing->First(); child; child = DirectoryList::Next(child))
        if (!child->isDirectory) fileCache_.RemoveFile(child->path);
      // Notices name the root "/"; its listing is cached under "".
      directoryCache_.ChangedElsewhere(event.path.Equals("/") ? "" : event.path.c_str());
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskBase::OnGatewayProgress(int percent, void* operation) {
  auto* op = static_cast<ActiveOperation*>(operation);
  if (!op) return;
  // Multiplies before dividing, as 25 / 100 in integers would be 0: 25 percent of a maximum of
  // 8000 gives 200000 / 100 = 2000. A negative percent leaves the progress as it is and only
  // checks for cancelling.
  if (percent >= 0) op->SetProgress(static_cast<int64_t>(percent) * op->GetMaxProgress() / 100, -1);
  op->CheckCancelled();
}

CStr KestrelDiskBase::MachineKey() const {
  const BucketConfig* config = Config();
  return config && config->globalConfig ? config->globalConfig->configGUID.value : CStr();
}
