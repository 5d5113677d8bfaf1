// KestrelDiskAdv: the storage of backup vaults (docs/vault-objects.md): name objects,
// snapshots and cleanup journals of the vault database in parts, chunks, and the
// cleanup sessions that repack chunks on the storage gateway or in the local collector.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "config/BucketConfig.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/vocabulary/VaultTransferPaths.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/gateway/KestrelServerRequest.h"
#include "net/services/BackendOptions.h"
#include "net/storage/BaseStorageRequest.h"

namespace {

// These names label the operations. Snapshots, journals and the newest-snapshot number share the
// first, and chunks use the second. UploadBackupDatabase also logs under the first in place of an
// object name.
constexpr const char* kDatabaseOperation = kBackupDatabasePath;
constexpr const char* kChunkOperation = kBackupChunkPath;

// Every object listed under a prefix, in listing order.
struct ListedObject {
  CStr name;
  int64_t size = 0;
};

// The listing callback for ListObjects: self must be the vector passed as the listing's context,
// since it is cast back unchecked. Entries of other types than fotObject are passed over, and the
// result is true for them too.
bool CollectObject(FoundObjectType type, const char* name, int64_t size, int64_t, const char*, void* self) {
  if (type == fotObject) static_cast<std::vector<ListedObject>*>(self)->push_back({CStr(name), size});
  return true;
}

// Gathers the whole listing in memory before returning, so callers can delete the listed objects
// without disturbing a listing in progress. The default maxCount of 0 is what callers use to get
// everything under the prefix.
std::vector<ListedObject> ListObjects(BaseStorageRequest& storage, const char* prefix, int maxCount = 0) {
  std::vector<ListedObject> objects;
  storage.GetObjectListCB(prefix, CollectObject, &objects, nullptr, maxCount, nullptr);
  return objects;
}

// The caller's source, cut off at the end of the part being sent.
struct PartSource {
  HTTPBodySource source = nullptr;
  void* context = nullptr;
  // Bytes of the current part still to be read. UploadBackupDatabase sets it anew before each
  // part, while source and context stay the same, so the next part goes on where the last one
  // stopped.
  int64_t left = 0;

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* part = static_cast<PartSource*>(self);
    // The minimum is taken in 64 bits, because a part can be larger than an int holds. The result
    // never exceeds maximum, so the cast back loses nothing. With 10 bytes left and a maximum of
    // 64, the caller's source is asked for 10.
    const int wanted = int(std::min<int64_t>(maximum, part->left));
    *count = 0;
    // A count of 0 with a true result marks the end of this part. The caller's source is not
    // touched here, so the bytes of the next part stay unread.
    if (wanted <= 0) return true;
    if (!part->source(buffer, count, wanted, part->context)) return false;
    // A source that returned more than it was asked for would take bytes belonging to the next
    // part and drive left below zero.
    KD_ASSERT(*count <= wanted);
    part->left -= std::max(0, *count);
    return true;
  }
};

// A chunk's bytes on their way to or from the caller, counted in the operation, which
// stops them when cancelled.
struct ChunkTransfer {
  // A download sets data and an upload sets source; the other stays null. Both directions need
  // context and operation, and operation is used without a null check.
  HTTPDataCallback data = nullptr;
  HTTPBodySource source = nullptr;
  void* context = nullptr;
  ActiveOperation* operation = nullptr;
  // Bytes passed on so far. The log entries of a failed transfer use it to show how far the chunk
  // got.
  int64_t moved = 0;

  static void OnData(const char* bytes, int length, HTTPDataReceivedContext& http) {
    auto* self = static_cast<ChunkTransfer*>(http.userData);
    self->operation->CheckCancelled();
    // The request's userData points at this ChunkTransfer, but the caller's callback expects its
    // own context there. It therefore gets a second context with the same lengths and its own
    // pointer.
    HTTPDataReceivedContext inner;
    inner.contentLength = http.contentLength;
    inner.totalLength = http.totalLength;
    inner.userData = self->context;
    self->data(bytes, length, inner);
    self->moved += length;
    self->operation->AddProgress(length, -1);
  }

  static bool Read(char* buffer, int* count, int maximum, void* me) {
    auto* self = static_cast<ChunkTransfer*>(me);
    self->operation->CheckCancelled();
    if (!self->source(buffer, count, maximum, self->context)) return false;
    // Counted after the source has delivered, so a failed read adds nothing. A negative count is
    // taken as 0 and cannot turn the progress back.
    self->moved += std::max(0, *count);
    self->operation->AddProgress(std::max(0, *count), -1);
    return true;
  }
};

// A short text sent as a request body.
struct TextSource {
  // Held by reference: the string must outlive the request that reads from it and must not change
  // meanwhile.
  const std::string& text;
  size_t sent = 0;

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<TextSource*>(self);
    // Sends the text in as many pieces as the buffer demands. With "123" and a maximum of 2, the
    // calls yield 2 bytes, then 1, then 0 for the end.
    const size_t n = std::min(source->text.size() - source->sent, size_t(std::max(0, maximum)));
    std::memcpy(buffer, source->text.data() + source->sent, n);
    source->sent += n;
    *count = int(n);
    return true;
  }
};

void AppendText(const char* bytes, int length, HTTPDataReceivedContext& context) {
  static_cast<std::string*>(context.userData)->append(bytes, size_t(std::max(0, length)));
}

// Compares the leading number with 1: "1" is on, while "0", "2" and "true" are off, as text
// without a leading number reads as 0.
bool OptionIsOn(const CStr& value) { return std::strtol(value.c_str(), nullptr, 10) == 1; }

}  // namespace

// ---- settings and helpers

void KestrelDiskAdv::SetCleanupCollector(std::unique_ptr<IGarbageCollectionHelper> collector) {
  // The disk takes ownership, and a collector set before is destroyed along with any session it
  // held. After a null is set, GCStart has no local side to fall back on.
  cleanupCollector_ = std::move(collector);
}

bool KestrelDiskAdv::MayFallBack(const KDException& e) const {
  const BucketConfig* config = Config();
  // An operation that is not supported may be retried another way whatever the settings say. Other
  // errors need the bucket's plusFallback setting, and without a config they give false.
  return e.code == xNotSupported || (config && config->plusFallback.value);
}

CStr KestrelDiskAdv::BackendOption(const char* name, const char* defaultValue) {
  // Options set for this disk win over the shared BackendOptions::Get(). The acquire load lets a
  // thread that sees the pointer also see what was written to the object before a matching release
  // store.
  BackendOptions* options = options_.load(std::memory_order_acquire);
  const BucketConfig* config = Config();
  // Kept in a local so that the pointer handed to GetOption stays valid for the whole call.
  // Without a bucket or global config the proxy is an empty string.
  const CStr proxy = config && config->globalConfig ? config->globalConfig->proxyServer.GetProxyURL() : CStr();
  return (options ? *options : BackendOptions::Get()).GetOption(name, defaultValue, proxy.c_str());
}

// Cuts total into full parts and a remainder: 250 with a part size of 100 gives 100, 100, 50, and
// 200 gives 100, 100 with no empty part behind.
std::vector<int64_t> KestrelDiskAdv::SplitBackupParts(int64_t total, int64_t partSize) {
  KD_ASSERT(partSize > 0 && total >= 0);
  std::vector<int64_t> parts;
  // The body runs before the test so that a total of 0 still yields one part of 0 bytes. An empty
  // snapshot thus gets its part 0 object, without which it would not be listed at all.
  do {
    parts.push_back(std::min(total, partSize));
    total -= parts.back();
  } while (total > 0);
  return parts;
}

// Deletes one object after another and logs each. The first failure or a cancellation throws,
// leaving the remaining objects in place; a later call lists again and takes up what is left.
// Without an operation there is no cancellation check.
void KestrelDiskAdv::DeleteObjectsUnder(const char* prefix, ActiveOperation* operation, int64_t logID) {
  for (const ListedObject& object : ListObjects(*StorageRequest(), prefix)) {
    if (operation) operation->CheckCancelled();
    const int64_t start = GetCurrentTime();
    KD_LOG(5, "Deleting Backup DB block file \"%s\"", object.name);
    StorageRequest()->DeleteFile(object.name.c_str());
    LogSuccess(logID, DeleteFile, object.name.c_str(), object.size, 0, start);
  }
}

// ---- vault names

std::vector<BackupVaultInfo> KestrelDiskAdv::GetBackupVaultList() {
  try {
    std::vector<BackupVaultInfo> vaults;
    for (const ListedObject& object : ListObjects(*StorageRequest(), kBackupVaultNamePrefix)) {
      // The inner try keeps one unreadable name from hiding the other vaults: it is reported and
      // skipped, while a failure of the listing itself still reaches the caller.
      try {
        vaults.push_back(ParseBackupVaultName(object.name.c_str()));
      } catch (const KDException& e) {
        KD_REPORT(3, kReportWarning, e, "Failed to parse backup name");
      }
    }
    return vaults;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool KestrelDiskAdv::FindBackupVaultName(const char* vaultGUID, BackupVaultInfo* info, CStr* key) {
  try {
    // The closing dot ends the GUID, so a longer identifier that merely begins with the same
    // characters does not match.
    const CStr prefix = CStr::Format("%s%s.", kBackupVaultNamePrefix, vaultGUID);
    // One entry is enough to answer the question. Should a vault have two name objects after an
    // interrupted takeover, the first one listed is used.
    const std::vector<ListedObject> objects = ListObjects(*StorageRequest(), prefix.c_str(), 1);
    if (objects.empty()) return false;
    // Unlike in GetBackupVaultList, a name that cannot be parsed throws here, but only when the
    // caller asks for info. Both output pointers may be null.
    if (info) *info = ParseBackupVaultName(objects.front().name.c_str());
    if (key) *key = objects.front().name;
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::CreateBackupVaultName(const char* backupGUID, const char* configGUID, const char* machineID,
                                           const char* computerName, int64_t timeStamp, const char* formerConfigGUID,
                                           const char* formerMachineID, const char* formerComputerName) {
  try {
    const CStr name = GetBackupVaultNameObject(backupGUID, configGUID, machineID, computerName, timeStamp);
    // The new name is stored before the former one is deleted. An interruption in between leaves
    // two names for the vault rather than none, and DeleteBackupVault copes with two.
    StorageRequest()->WriteEmptyFile(name.c_str(), false);
    // All three former values are needed to rebuild the old object name. If one is missing, the
    // call counts as a plain creation.
    if (!formerConfigGUID || !formerMachineID || !formerComputerName) return;
    // The vault was taken over: its former name goes once the new one is stored.
    const CStr former =
        GetBackupVaultNameObject(backupGUID, formerConfigGUID, formerMachineID, formerComputerName, timeStamp);
    // When the owner's details did not change, both names are equal, and deleting the former would
    // remove the object just written.
    if (former != name) StorageRequest()->DeleteFile(former.c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- snapshots and journals

std::vector<BackupObjectInfo> KestrelDiskAdv::GetCleanupJournalList(const char* vaultGUID) {
  try {
    std::vector<BackupObjectInfo> journals;
    const CStr prefix = GetBackupObjectPrefix(vaultGUID, true);
    for (const ListedObject& object : ListObjects(*StorageRequest(), prefix.c_str())) {
      try {
        // Each object gives an entry of its own and parts are not merged, so a journal stored in
        // several parts can appear several times under one sequence.
        journals.push_back({CStr(vaultGUID), GetBackupObjectSequence(object.name.c_str()), object.size});
      } catch (const KDException& e) {
        KD_REPORT(3, kReportWarning, e, "Failed to parse cleanup journal name");
      }
    }
    return journals;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

std::vector<BackupDatabaseInfo> KestrelDiskAdv::GetBackupDatabaseList(const char* vaultGUID) {
  try {
    // Journals are listed once up front, so that each snapshot can be matched in memory instead of
    // by a request of its own.
    const std::vector<BackupObjectInfo> journals = GetCleanupJournalList(vaultGUID);
    std::vector<BackupDatabaseInfo> snapshots;
    // Holds indexes rather than pointers, since snapshots may move its elements when it grows.
    std::map<int32_t, size_t> bySequence;  // index in snapshots
    const CStr prefix = GetBackupObjectPrefix(vaultGUID, false);
    for (const ListedObject& object : ListObjects(*StorageRequest(), prefix.c_str())) {
      BackupDatabaseInfo part;
      part.vaultGUID = vaultGUID;
      part.size = object.size;
      try {
        part.sequence = GetBackupObjectSequence(object.name.c_str());
      } catch (const KDException& e) {
        KD_REPORT(3, kReportWarning, e, "Failed to parse backup database name");
        continue;
      }
      // Parts are merged wherever they list: some stores list "DB/5/1" before "DB/5".
      auto known = bySequence.find(part.sequence);
      if (known != bySequence.end()) {
        snapshots[known->second].Merge(part);
        continue;
      }
      // Looked up just for the first part seen of a snapshot; later parts are merged into that
      // entry. The journal's sequence must equal the snapshot's.
      part.hasCleanupJournal = std::any_of(journals.begin(), journals.end(), [&](const BackupObjectInfo& journal) {
        return journal.sequence == part.sequence && journal.vaultGUID == part.vaultGUID;
      });
      bySequence.emplace(part.sequence, snapshots.size());
      snapshots.push_back(part);
    }
    return snapshots;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::DownloadBackupDatabase(const char* vaultGUID, int sequence, bool cleanupJournal,
                                            HTTPDataCallback data, void* context, int64_t logID) {
  try {
    int parts = 0;
    // The number of parts comes from the listing, so the snapshot must be there even when its
    // journal is what the caller wants.
    for (const BackupDatabaseInfo& snapshot : GetBackupDatabaseList(vaultGUID)) {
      if (snapshot.sequence == sequence) {
        parts = snapshot.partCount;
        break;
      }
    }
    if (parts < 1) KD_THROW(xMissingBackupVault, "Could not find backup vault database object");
    // A journal has parts of its own, which need not number as many as its snapshot's.
    if (cleanupJournal)
      parts =
          1 + int(ListObjects(*StorageRequest(), GetBackupObjectPartPrefix(vaultGUID, sequence, true).c_str()).size());

    // Parts are fetched in ascending order and go to the same callback, so the caller sees one
    // continuous stream. If part 2 fails, the bytes of parts 0 and 1 have been handed over
    // already, and the caller must discard them.
    for (int i = 0; i < parts; i++) {
      const CStr name = GetBackupObjectName(vaultGUID, sequence, cleanupJournal, i);
      const int64_t start = GetCurrentTime();
      ActiveOperation operation(&ActiveOperations(), Read, kDatabaseOperation);
      // A new context for each part, because every part is an object with headers of its own and
      // its byte counts are logged separately.
      DownloadContext download;
      download.dataCallback = data;
      download.userData = context;
      download.operation = &operation;
      download.keys = &Keys();
      download.metadataPrefix = GetMetadataPrefix();
      try {
        DownloadObject(name.c_str(), OnDownloadData, OnDownloadHeaders, &download);
      } catch (KDException& e) {
        LogFailure(e, logID, Read, name.c_str(), download.totalLength, download.received, start);
        KD_RETHROW(e);
      }
      LogSuccess(logID, Read, name.c_str(), download.totalLength, download.received, start);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t KestrelDiskAdv::UploadBackupDatabase(const char* vaultGUID, int sequence, int baseSequence, bool cleanupJournal,
                                             int64_t size, HTTPBodySource source, void* context, int64_t logID) {
  const int64_t start = GetCurrentTime();
  ActiveOperation operation(nullptr, Write, kDatabaseOperation);
  int64_t sent = 0;
  try {
    // One PartSource serves all parts in turn. The caller's source is read straight through and
    // never rewound, so the parts must be sent in this order.
    PartSource part{source, context, 0};
    const std::vector<int64_t> parts = SplitBackupParts(size, backupPartSize_.load(std::memory_order_relaxed));
    for (size_t i = 0; i < parts.size(); i++) {
      part.left = parts[i];
      // Adds what the part reports as sent. For a delta update this can differ from the part's
      // size, so the total need not equal size. A part that throws adds nothing, and the failure
      // entry shows the finished parts alone.
      sent += UploadBackupPart(vaultGUID, sequence, baseSequence, cleanupJournal, int(i), parts[i], PartSource::Read,
                               &part, operation);
    }
  } catch (KDException& e) {
    LogFailure(e, logID, Write, kDatabaseOperation, size, sent, start);
    KD_RETHROW(e);
  }
  // One entry covers the whole upload, whereas DownloadBackupDatabase writes one for each part.
  LogSuccess(logID, Write, kDatabaseOperation, size, sent, start);
  return sent;
}

int64_t KestrelDiskAdv::UploadBackupPart(const char* vaultGUID, int sequence, int baseSequence, bool cleanupJournal,
                                         int part, int64_t partSize, HTTPBodySource source, void* context,
                                         ActiveOperation& operation) {
  const CStr name = GetBackupObjectName(vaultGUID, sequence, cleanupJournal, part);
  // Throws while the disk's key is missing, rather than storing plaintext.
  const bool encrypt = !Keys().GetCurrentKey().IsEmpty();
  KestrelServerRequest* gateway = GatewayRequest();
  // An update keeps the base's salt: only plaintext may go that way, or two contents
  // would share one key stream.
  bool update = !encrypt && baseSequence >= 1 && gateway && UseDeltaUpdate(name.c_str(), partSize);
  // The base is the object with the same part number in the earlier snapshot: part 2 of sequence 7
  // with base 6 is compared with part 2 of sequence 6. A baseSequence below 1 means there is no
  // base, and the part is written in full.
  const CStr basePart = update ? GetBackupObjectName(vaultGUID, baseSequence, cleanupJournal, part) : CStr();
  UpdateHashData hash;
  if (update) {
    operation.SetProgress(0, partSize);
    operation.Restart(StartUpdate);
    // StartUpdate runs before anything is read from source. That is why a failure here can still
    // turn into a normal upload; once UpdateFile has begun to consume the source, an error goes to
    // the caller.
    try {
      update = gateway->StartUpdate(MachineKey().c_str(), basePart.c_str(), hash, OnGatewayProgress, &operation);
    } catch (const KDException& e) {
      update = false;
      // A 404 is an expected answer, for instance when the new snapshot has more parts than its
      // base, so it falls back without a warning.
      if (e.resultCode != 404)
        KD_REPORT(3, kReportWarning, e, "Database file update failed (falling back to normal upload)");
    }
    operation.Restart(Write);
  }

  // StartUpdate may have moved the progress through OnGatewayProgress, so the count starts again
  // at 0 for the transfer itself.
  operation.SetProgress(0, partSize);
  // Describes the encryption of the base as StartUpdate returned it in hash. It is passed on for
  // an update alone; a full write hands over a null pointer instead.
  StoredEncryption base;
  base.crypt = hash.crypttype;
  base.salt = hash.cryptsalt;
  base.hasSalt = !hash.cryptsalt.IsEmpty();
  CStr headers;
  WriteEncryptionHeaders(encrypt, update, headers, operation, update ? &base : nullptr, nullptr, Keys(),
                         GetMetadataPrefix());
  // The bytes pass through two layers: OnUploadData reads from this context, whose source is the
  // PartSource that in turn limits the caller's source to the part.
  UploadContext upload;
  upload.source = source;
  upload.userData = context;
  upload.operation = &operation;
  if (!update) {
    StorageRequest()->WriteFile(name.c_str(), partSize, OnUploadData, &upload, false,
                                headers.IsEmpty() ? nullptr : headers.c_str(), nullptr);
    return partSize;
  }

  operation.Restart(WriteUpdate);
  CStr etag;
  bool changed = true;
  int64_t sent = 0;
  gateway->UpdateFile(MachineKey().c_str(), name.c_str(), hash, partSize, OnUploadData, &upload, CheckUploadCancelled,
                      &operation, headers.c_str(), etag, false, &sent, changed);
  operation.Restart(Write);
  if (!changed) {
    // Nothing was stored: the part is the base's part, copied under its own number.
    int64_t copied = 0;
    ServerSideCopy(name.c_str(), basePart.c_str(), name.c_str(), nullptr, operation, &copied, nullptr);
    // The copy must have the length this part was announced with. A copy of 90 bytes for a part of
    // 100 throws, so a truncated part does not pass as a finished upload.
    if (copied != partSize) KD_THROW(xInsufficientData, "Copied %lld of %lld bytes to %s", copied, partSize, name);
  }
  return sent;
}

void KestrelDiskAdv::DeleteBackupDatabase(const char* vaultGUID, int sequence, int64_t logID) {
  try {
    BaseStorageRequest* storageRequest = StorageRequest();
    KD_ASSERT(NULL != storageRequest);
    // The higher parts go before part 0. If the deletion stops among them, part 0 is still listed,
    // so GetBackupDatabaseList finds the snapshot and the call can be repeated.
    DeleteObjectsUnder(GetBackupObjectPartPrefix(vaultGUID, sequence, false).c_str(), nullptr, logID);
    const int64_t start = GetCurrentTime();
    const CStr rootDBBlockPath = GetBackupObjectName(vaultGUID, sequence, false, 0);
    const CStr rootGCBlockPath = GetBackupObjectName(vaultGUID, sequence, true, 0);
    KD_ASSERT(!rootDBBlockPath.IsEmpty());
    KD_ASSERT(!rootGCBlockPath.IsEmpty());
    KD_LOG(5, "Deleting Backup DB file \"%s\"", rootDBBlockPath);
    storageRequest->DeleteFile(rootDBBlockPath.c_str());
    // The journal of the same number, when there is one, goes with its parts.
    try {
      storageRequest->DeleteFile(rootGCBlockPath.c_str());
      DeleteObjectsUnder(GetBackupObjectPartPrefix(vaultGUID, sequence, true).c_str(), nullptr, logID);
    } catch (const KDException& e) {
      // The snapshot is gone by now, so trouble with its journal is reported and the call still
      // succeeds. DeleteBackupVault later sweeps up journals left behind this way.
      KD_REPORT(4, kReportWarning, e, "Failed to delete cleanup journal %s", rootGCBlockPath);
    }
    LogSuccess(logID, DeleteFile, rootDBBlockPath.c_str(), 0, 0, start);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- the newest snapshot's number

void KestrelDiskAdv::WriteNewestSnapshotNumber(const char* vaultGUID, int sequence) {
  const CStr name = GetNewestSnapshotObjectName(vaultGUID);
  try {
    const std::string text = std::to_string(sequence);
    // Reads from text, so both must live until WriteFile has returned.
    TextSource body{text};
    // Encrypted like a snapshot's parts; throws while the disk's key is missing.
    const bool encrypt = !Keys().GetCurrentKey().IsEmpty();
    ActiveOperation operation(nullptr, Write, kDatabaseOperation);
    operation.SetProgress(0, int64_t(text.size()));
    // The number is always written whole, never as a delta against an earlier object.
    bool update = false;
    CStr headers;
    WriteEncryptionHeaders(encrypt, update, headers, operation, nullptr, nullptr, Keys(), GetMetadataPrefix());
    UploadContext upload;
    upload.source = TextSource::Read;
    upload.userData = &body;
    upload.operation = &operation;
    StorageRequest()->WriteFile(name.c_str(), int64_t(text.size()), OnUploadData, &upload, false,
                                headers.IsEmpty() ? nullptr : headers.c_str(), nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Returns -1 when the object does not exist, so callers can tell "no number stored" from a
// failure. Content that is not a plain number throws instead of counting as missing.
int KestrelDiskAdv::ReadNewestSnapshotNumber(const char* vaultGUID) {
  const CStr name = GetNewestSnapshotObjectName(vaultGUID);
  std::string text;
  try {
    ActiveOperation operation(&ActiveOperations(), Read, kDatabaseOperation);
    DownloadContext download;
    download.dataCallback = AppendText;
    download.userData = &text;
    download.operation = &operation;
    download.keys = &Keys();
    download.metadataPrefix = GetMetadataPrefix();
    DownloadObject(name.c_str(), OnDownloadData, OnDownloadHeaders, &download);
  } catch (KDException& e) {
    if (e.resultCode == 404) return -1;
    KD_RETHROW(e);
  }
  char* end = nullptr;
  errno = 0;
  // The first character must be a digit because strtoll would also accept leading blanks and a
  // sign. An empty text skips the parse and leaves end null.
  const long long number =
      text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ? -1 : std::strtoll(text.c_str(), &end, 10);
  // The whole text must be one number that fits an int: "12" gives 12, while "12x" and 2147483648
  // are refused. The null test on end comes before it is dereferenced.
  if (number < 0 || number > INT32_MAX || errno != 0 || !end || *end != '\0')
    KD_THROW(xInvalidBlockData, "The object %s does not name a snapshot number", name);
  return int(number);
}

// ---- chunks

void KestrelDiskAdv::DownloadChunk(const char* vaultGUID, int64_t chunkID, HTTPDataCallback data, void* context,
                                   int64_t logID, MD5Hasher* bodyMD5) {
  const CStr name = GetChunkObjectName(vaultGUID, chunkID);
  const int64_t start = GetCurrentTime();
  ActiveOperation operation(&ActiveOperations(), Read, kChunkOperation);
  ChunkTransfer transfer;
  transfer.data = data;
  transfer.context = context;
  transfer.operation = &operation;
  try {
    // No header callback is passed and the data goes through ChunkTransfer alone, so the caller
    // receives the chunk's bytes as the request delivers them, without the decryption keys that a
    // snapshot's download is given.
    DownloadObject(name.c_str(), ChunkTransfer::OnData, nullptr, &transfer, bodyMD5);
  } catch (KDException& e) {
    // The chunk's full size is not known here, so the bytes moved stand for both size and
    // progress.
    LogFailure(e, logID, Read, name.c_str(), transfer.moved, transfer.moved, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, Read, name.c_str(), transfer.moved, transfer.moved, start);
}

// A failed upload throws. The result tells something else: true means the request handed back an
// ETag of 32 hex digits, and false means the chunk was stored without that confirmation.
bool KestrelDiskAdv::UploadChunk(const char* vaultGUID, int64_t chunkID, int64_t size, HTTPBodySource source,
                                 void* context, int64_t logID, const unsigned char* dataMD5) {
  const CStr name = GetChunkObjectName(vaultGUID, chunkID);
  const int64_t start = GetCurrentTime();
  ActiveOperation operation(&ActiveOperations(), Write, kChunkOperation);
  operation.SetProgress(0, size);
  ChunkTransfer transfer;
  transfer.source = source;
  transfer.context = context;
  transfer.operation = &operation;
  // The request hands over the ETag only when it was of the plain form it checked against
  // the bytes sent (a different MD5 throws there).
  CStr etag;
  try {
    // A chunk encrypts itself: no headers of ours.
    StorageRequest()->WriteFile(name.c_str(), size, ChunkTransfer::Read, &transfer, false, nullptr, &etag, dataMD5);
  } catch (KDException& e) {
    LogFailure(e, logID, Write, name.c_str(), size, transfer.moved, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, Write, name.c_str(), size, size, start);
  // The length is tested first, which keeps the scan of 32 characters inside the string.
  return etag.Length() == 32 &&
         std::all_of(etag.c_str(), etag.c_str() + 32, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

void KestrelDiskAdv::DeleteChunk(const char* vaultGUID, int64_t chunkID, int64_t logID) {
  const CStr name = GetChunkObjectName(vaultGUID, chunkID);
  const int64_t start = GetCurrentTime();
  try {
    StorageRequest()->DeleteFile(name.c_str());
  } catch (KDException& e) {
    LogFailure(e, logID, DeleteFile, name.c_str(), 0, 0, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, DeleteFile, name.c_str(), 0, 0, start);
}

std::vector<ChunkObjectInfo> KestrelDiskAdv::GetChunkList(const char* vaultGUID, int maxCount) {
  std::vector<ChunkObjectInfo> chunks;
  // A 0 passed on to ListObjects would ask for the full listing, the opposite of what a limit of 0
  // means here.
  if (maxCount <= 0) return chunks;
  try {
    const CStr prefix = CStr::Format("BACKUPS/%s/CHUNKS/", vaultGUID);
    for (const ListedObject& object : ListObjects(*StorageRequest(), prefix.c_str(), maxCount)) {
      // Holds the limit even if the store lists more than it was asked for. Names that fail to
      // parse are dropped without replacement, so 10 listed objects with 3 bad names give 7
      // chunks.
      if (int(chunks.size()) == maxCount) break;
      try {
        chunks.push_back({CStr(vaultGUID), GetChunkObjectId(object.name.c_str()), object.size, CStr()});
      } catch (const KDException& e) {
        KD_REPORT(3, kReportWarning, e, "Failed to parse chunk file name");
      }
    }
    return chunks;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

std::set<int64_t> KestrelDiskAdv::FindMissingChunks(const char* vaultGUID, const std::set<int64_t>& chunkIDs) {
  try {
    std::set<int64_t> missing;
    // Costs one request for each chunk, and the first one that fails ends the search without a
    // partial result.
    for (int64_t id : chunkIDs)
      if (!StorageRequest()->CheckObjectExists(GetChunkObjectName(vaultGUID, id).c_str())) missing.insert(id);
    return missing;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Returns false when the chunk does not exist and then leaves info as it was. On success md5 may
// still be empty, which means that the store gave no usable checksum.
bool KestrelDiskAdv::GetChunkObjectInfo(const char* vaultGUID, int64_t chunkID, ChunkObjectInfo& info) {
  const CStr name = GetChunkObjectName(vaultGUID, chunkID);
  CStr headers;
  try {
    headers = StorageRequest()->GetFileHeaders(name.c_str());
  } catch (KDException& e) {
    if (e.resultCode == 404) return false;
    KD_RETHROW(e);
  }
  info.vaultGUID = vaultGUID;
  info.chunkID = chunkID;
  info.size = BaseStorageRequest::GetContentLengthHeader(headers.c_str());
  // Cleared first, so that a caller reusing info does not keep the checksum of another chunk.
  info.md5.Clear();
  // The ETag of an object stored by one PUT is the MD5 of its bytes; any other form
  // (a multipart upload's "<hex>-<parts>") tells nothing.
  char etag[80];
  if (BaseStorageRequest::ExtractHeaderValue(headers.c_str(), "ETag:", etag, sizeof etag)) {
    std::string value(etag);
    // The header value normally comes in quotes: 34 characters shrink to the 32 of the digest. The
    // size test keeps a lone quote from being taken for a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    const bool hex = value.size() == 32 &&
                     std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (hex) {
      // Stores may write hex digits in either case; md5 is given in lower case throughout.
      std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      info.md5 = CStr(value);
    }
  }
  return true;
}

// ---- whole vaults

void KestrelDiskAdv::DeleteBackupVault(const char* vaultGUID, int64_t logID) {
  // The order below matters: the newest number, snapshots, journals, chunks, and the name objects
  // last. A deletion that fails or is cancelled halfway leaves the vault's name in place, so it
  // can still be found and deleted again.
  ActiveOperation operation(&ActiveOperations(), DeleteVault, vaultGUID);
  try {
    // First, so that a deletion cut short leaves no number naming a snapshot it took.
    try {
      StorageRequest()->DeleteFile(GetNewestSnapshotObjectName(vaultGUID).c_str());
    } catch (KDException& e) {
      // A vault without a stored number is normal, and a repeated deletion meets the same case.
      if (e.resultCode != 404) KD_RETHROW(e);
    }
    for (const BackupDatabaseInfo& snapshot : GetBackupDatabaseList(vaultGUID)) {
      operation.CheckCancelled();
      DeleteBackupDatabase(vaultGUID, snapshot.sequence, logID);
    }
    // Journals whose snapshot is gone already.
    DeleteObjectsUnder(GetBackupObjectPrefix(vaultGUID, true).c_str(), &operation, logID);

    // A store that went on listing what it deleted would hold this loop for ever.
    std::set<int64_t> deleted;
    for (;;) {
      // Each round asks for the first batch again instead of continuing a listing, as the chunks
      // of the round before should be gone. The loop ends when nothing is returned.
      const std::vector<ChunkObjectInfo> chunks = GetChunkList(vaultGUID, kChunkDeleteBatch);
      if (chunks.empty()) break;
      for (const ChunkObjectInfo& chunk : chunks) {
        operation.CheckCancelled();
        // The set spans all rounds. An ID that turns up a second time means its deletion had no
        // visible effect, and throwing ends a loop that would make no progress.
        if (!deleted.insert(chunk.chunkID).second)
          KD_THROW(xFileDeleteFailed, "Chunk still listed after its deletion: %s",
                   GetChunkObjectName(vaultGUID, chunk.chunkID));
        DeleteChunk(vaultGUID, chunk.chunkID, logID);
      }
    }

    // Every name object of the vault: a takeover cut short leaves two.
    BaseStorageRequest* storageRequest = StorageRequest();
    KD_ASSERT(storageRequest != 0);
    const CStr names = CStr::Format("%s%s.", kBackupVaultNamePrefix, vaultGUID);
    for (const ListedObject& object : ListObjects(*storageRequest, names.c_str())) {
      const CStr& info_file = object.name;
      KD_ASSERT(!info_file.IsEmpty());
      KD_LOG(5, "Deleting Backup Info file %s", info_file);
      storageRequest->DeleteFile(info_file.c_str());
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- cleanup sessions

CStr KestrelDiskAdv::GCStart(const char* vaultGUID, int64_t, const std::atomic<bool>* cancel) {
  try {
    // The gateway is tried unless the option turns it off, since the default is "1". An exception
    // from it is reported and the local collector takes over; cancel is handed to the collector
    // alone.
    if (OptionIsOn(BackendOption(kOptionServerSideGC, "1"))) {
      try {
        KD_ASSERT(GatewayRequest());
        return GatewayRequest()->GCStart(MachineKey().c_str(), vaultGUID);
      } catch (const KDException& e) {
        KD_REPORT(3, kReportWarning, e, "Unable to perform server-side backup cleanup, falling back to client-side");
      }
    }
    if (!cleanupCollector_) KD_THROW(xNotImplemented, "No local cleanup collector for this disk");
    return cleanupCollector_->Start(this, vaultGUID, cancel);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// The calls after GCStart pick their side by asking whether the local collector has an open
// session; the sessionID itself is not examined. While one is open, they all go to the collector,
// so a gateway session must not be driven through the same disk at that time.
void KestrelDiskAdv::GCCreateChunk(const char* sessionID, int64_t chunkID, int64_t) {
  try {
    // A gateway session creates its chunks as it repacks.
    if (cleanupCollector_ && cleanupCollector_->HasOpenSession()) cleanupCollector_->CreateChunk(sessionID, chunkID);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool KestrelDiskAdv::GCDownloadAndRepackChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID,
                                              const char* repackText, int64_t logID) {
  try {
    if (cleanupCollector_ && cleanupCollector_->HasOpenSession())
      return cleanupCollector_->DownloadAndRepackChunk(sessionID, chunkID, repackText, logID);
    KD_ASSERT(GatewayRequest());
    // The gateway is given the complete object name, as it works on the store directly. The local
    // collector gets the chunk's number instead, having received this disk and the vault in Start.
    return GatewayRequest()->GCDownloadAndRepackChunk(MachineKey().c_str(), sessionID, repackText,
                                                      GetChunkObjectName(vaultGUID, chunkID).c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Goes to the side that holds the session, just as the repacking did. The chunk is therefore
// uploaded from where its repacked content lies.
bool KestrelDiskAdv::GCUploadChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID, int64_t logID) {
  try {
    if (cleanupCollector_ && cleanupCollector_->HasOpenSession())
      return cleanupCollector_->UploadChunk(sessionID, chunkID, logID);
    KD_ASSERT(GatewayRequest());
    return GatewayRequest()->GCUploadChunk(MachineKey().c_str(), sessionID, chunkID,
                                           GetChunkObjectName(vaultGUID, chunkID).c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::GCComplete(const char* sessionID, int64_t) {
  try {
    if (cleanupCollector_ && cleanupCollector_->HasOpenSession()) {
      cleanupCollector_->Complete(sessionID);
      // The return matters: without it, a session just completed locally would be reported to the
      // gateway too.
      return;
    }
    KD_ASSERT(GatewayRequest());
    GatewayRequest()->GCComplete(MachineKey().c_str(), sessionID);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// On by default. The option is read anew at each call, so a changed value takes effect without
// recreating the disk.
bool KestrelDiskAdv::IsChunkValidationEnabled() { return OptionIsOn(BackendOption(kOptionChunkValidation, "1")); }
