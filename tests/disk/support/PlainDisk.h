// A format for the tests of the online-disk base (and its benchmark), standing where the
// real formats fill the object-level slots: plain object keys ("/Docs/a.txt" is
// "Docs/a.txt", a directory "Docs/" holding 16 random bytes, the root "0.dir"), an
// entry's attributes in a companion object "<object>#attrs" (names ending "#attrs" and
// the root names "0.dir" and "0.key" are the format's), contents encrypted under the
// settings' encryptionKey (or, with UseKeyFile, under the keys of the disk's key file).
//
// PlainS3Disk and PlainCFDisk bind it to S3 and Cloud Files as every disk is bound;
// PlainMemoryDisk to a MemoryStorageRequest and MemoryGateway (a gateway whose copies
// happen in memory), as MemoryBoundDisk binds any format.
// Header-only for the benchmarks. Threads: as every disk.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBulk.h"
#include "disk/base/KestrelDiskCF.h"
#include "disk/base/KestrelDiskS3.h"
#include "disk/base/LockingStorageRequest.h"
#include "disk/format20/AdvKeyFile.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "net/gateway/KestrelServerRequest.h"
#include "tests/support/MemoryStorageRequest.h"

// Uploads, copies and SetAttributes change the bucket first and the parent's cached listing last,
// so a request that throws leaves the cached entry as it was. Deletes touch only the bucket here.
class PlainFormat : public KestrelDiskBulk {
 public:
  // Appended to the full object key: "/Docs/a.txt" has "Docs/a.txt#attrs", the directory "/Docs"
  // has "Docs/#attrs" and the root "0.dir#attrs".
  static constexpr const char* kAttributesSuffix = "#attrs";

  // Loads keys through the key file "0.key" under the settings' encryptionKey instead of
  // taking encryptionKey as the current key. Before Configure.
  void UseKeyFile(bool on) { useKeyFile_ = on; }

  // Drops one leading slash at most. The path must not be null; an empty one gives an empty key.
  static std::string FileObject(const char* path) { return std::string(path[0] == '/' ? path + 1 : path); }
  // The root is the empty path. "/" would give the key "/", not "0.dir".
  static std::string DirectoryObject(const char* path) { return *path ? FileObject(path) + "/" : std::string("0.dir"); }
  // The directory's slash stays in front of the suffix, which keeps the companions of a file
  // "Docs" and a directory "Docs/" apart.
  static std::string AttributesObject(const DirectoryEntry& entry) {
    return (entry.isDirectory ? DirectoryObject(entry.path) : FileObject(entry.path)) + kAttributesSuffix;
  }

  // ---- IDirectoryProvider

  std::unique_ptr<DirectoryList> FetchDirectoryListing(const char* path, CStr& etag, bool&) override {
    const std::string own = DirectoryObject(path);
    // An empty etag means the caller knows no version yet, and only then is the directory object
    // looked up. A caller that passes an etag vouches that the directory exists.
    if (etag.IsEmpty()) {
      etag = StorageRequest()->GetObjectEtag(own.c_str(), nullptr);
      if (etag.IsEmpty()) {
        // A missing directory is reported as null, but a missing root is created on the spot, so a
        // new bucket lists as an empty directory.
        if (*path) return nullptr;
        etag = TouchObject(own.c_str());
      }
    }
    ActiveOperation operation(&ActiveOperations(), OperationType::GetDirectoryListing, path);
    // For "/Docs" the prefix is "Docs/"; for the root it is empty, so the whole bucket is walked
    // and Add drops what lies deeper.
    Listing listing{*path ? FileObject(path) + "/" : std::string(), path, std::make_unique<DirectoryList>(), {}};
    StorageRequest()->GetObjectListCB(listing.prefix.c_str(), Listing::Add, &listing, nullptr, 0, nullptr);
    // Attributes are read once the listing is complete, so it does not matter whether a companion
    // came before or after its object. A companion without a listed entry is skipped; that
    // includes the directory's own, whose leaf is empty. Each match costs one read request.
    for (const auto& [leaf, object] : listing.attributes) {
      if (DirectoryEntry* entry = FindLeaf(*listing.list, leaf)) entry->attributes = ReadAttributes(object);
    }
    return std::move(listing.list);
  }

  // Returns true and updates etag when the stored version differs from the caller's. A missing
  // object has an empty etag, so a deletion counts as a change for a caller that held a version,
  // and as no change for one that held none.
  bool FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) override {
    const std::string name = directory ? DirectoryObject(path) : FileObject(path);
    const CStr current = StorageRequest()->GetObjectEtag(name.c_str(), modifiedTime);
    if (current == etag) return false;
    etag = current;
    return true;
  }

  void TouchDirectory(const char* path, CStr& etag) override { etag = TouchObject(DirectoryObject(path).c_str()); }

  // ---- KestrelDiskAPI

  void CreateDirectory(const char* path, int64_t logID) override {
    // The base runs the operation and the lambda adds the format's part: it stores the object,
    // passes its etag back through version and returns its key.
    CreateDirectoryEntry(path, logID, [&](DirectoryEntry&, CStr& version) {
      const std::string name = DirectoryObject(path);
      version = TouchObject(name.c_str());
      return CStr(name.c_str());
    });
  }

  void SetAttributes(const char* path, const CStr& attributes, int64_t logID) override {
    const int64_t start = GetCurrentTime();
    // Stands before the try block, so a refused access is not logged by the handler below.
    CheckAccess(kDiskAccessWrite);
    try {
      // The looked-up entry supplies the size and time, which the updated cache entry must keep.
      std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
      if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
      entry->attributes = attributes;
      // Only the companion is written, never the file's contents. Empty attributes remove it.
      WriteAttributes(*entry, &attributes);
      Directories().AddOrUpdateEntry(GetParentDiskPath(path, false).c_str(), *entry);
      NotifyFileChange(path, entry->isDirectory ? kChangeKindDirectory : kChangeKindFile, kChangeChanged);
    } catch (KDException& e) {
      LogFailure(e, logID, SetAttr, path, 0, 0, start);
      KD_RETHROW(e);
    }
    LogSuccess(logID, SetAttr, path, 0, 0, start);
  }

  // Only counts objects: failed and fixed stay 0, and the flag has no effect.
  void RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool) override {
    failed = fixed = files = directories = 0;
    struct Counts {
      int* files;
      int* directories;
      static bool Add(FoundObjectType, const char* name, int64_t, int64_t, const char*, void* self) {
        auto* counts = static_cast<Counts*>(self);
        const size_t n = std::strlen(name);
        // With "Docs/", "Docs/a.txt" and "Docs/a.txt#attrs" in the bucket this gives one directory
        // and one file. Companions are left out of both counts, "Docs/#attrs" too, since it ends
        // in the suffix and not in a slash.
        if (n > 0 && name[n - 1] == '/')
          (*counts->directories)++;
        else if (!EndsWithSuffix(name))
          (*counts->files)++;
        return true;
      }
    } counts{&files, &directories};
    StorageRequest()->GetObjectListCB("", Counts::Add, &counts, nullptr, 0, nullptr);
  }

  int LoadKeysCount() const { return loadKeys_.load(); }

 protected:
  void UploadFileObject(const char* path, int64_t size, const CStr* attributes, DiskDataSource source, void* context,
                        ActiveOperation& operation, int64_t* bytesWritten, CStr* etag, int64_t,
                        const BackupJobConfig*) override {
    std::unique_ptr<DirectoryEntry> existing = GetFileInfo(path);
    // "Docs" and "Docs/" are different keys, so the bucket itself would accept both; this check
    // keeps a path from being file and directory at once.
    if (existing && existing->isDirectory)
      KD_THROW(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    // Contents are encrypted only when the disk has a current key.
    const bool encrypt = !Keys().GetCurrentKey().IsEmpty();
    bool noUpdate = false;
    CStr headers;
    WriteEncryptionHeaders(encrypt, noUpdate, headers, operation, nullptr, nullptr, Keys(), GetMetadataPrefix());
    StorageRequest()->WriteFile(FileObject(path).c_str(), size, source, context, false,
                                headers.IsEmpty() ? nullptr : headers.c_str(), etag);
    // Set only after WriteFile has returned, so a failed upload reports no bytes.
    if (bytesWritten) *bytesWritten = size;
    DirectoryEntry entry(path, false, size, GetCurrentTime(), 0);
    // Null attributes mean "keep": the companion is left alone and the cached entry takes over the
    // existing values. A non-null but empty list removes the companion.
    if (attributes) {
      entry.attributes = *attributes;
      WriteAttributes(entry, attributes);
    } else if (existing) {
      entry.attributes = existing->attributes;
    }
    // The upload has already landed here, so a failing cache update must not make it look failed.
    // The parent's cached listing is invalidated instead.
    try {
      Directories().AddOrUpdateEntry(GetParentDiskPath(path, false).c_str(), entry);
    } catch (const KDException&) {
      Directories().Invalidate(GetParentDiskPath(path, false).c_str());
    }
  }

  void DeleteFileObject(const DirectoryEntry& entry, int64_t, const BackupJobConfig*) override {
    StorageRequest()->DeleteFile(FileObject(entry.path).c_str());
    // The entry's attributes tell whether a companion exists, which saves a request for entries
    // without any. The caller must therefore pass an entry with its attributes filled in.
    if (!entry.attributes.IsEmpty()) StorageRequest()->DeleteFile(AttributesObject(entry).c_str());
  }

  // Removes the directory's own object and companion. Children are not looked at, so the caller
  // has to deal with them.
  void DeleteDirectoryObject(const DirectoryEntry& entry, int64_t) override {
    StorageRequest()->DeleteFile(DirectoryObject(entry.path).c_str());
    if (!entry.attributes.IsEmpty()) StorageRequest()->DeleteFile(AttributesObject(entry).c_str());
  }

  void LoadKeys() override {
    // Counted before any work, so loads that throw are included.
    loadKeys_++;
    BucketConfig* config = Config();
    KD_ASSERT(config);
    if (useKeyFile_) {
      // The context lives only for this call, but it is given the disk's own Keys() to work on.
      KeyFileContext keyFile(config->GetSecretKey(), &ActiveOperations(), *StorageRequest(), GetMetadataPrefix(),
                             Keys());
      keyFile.LoadKeyFile(config->encryptionKey.value.c_str());
      return;
    }
    Keys().Init(config->GetSecretKey().c_str(), config->encryptionKey.value.c_str(), &config->decryptionKeys.value,
                false, nullptr);
  }

  CStr GetFileObjectName(const char* path) override { return CStr(FileObject(path).c_str()); }

  void FastCopyFileObject(const DirectoryEntry& entry, const char* destination, ActiveOperation& operation,
                          bool noCache, bool move, int64_t) override {
    int64_t size = 0;
    const std::string target = FileObject(destination);
    // The copy reports its size through size, which the new cache entry needs. The source object
    // is not deleted here, even for a move.
    ServerSideCopy(entry.path, FileObject(entry.path).c_str(), target.c_str(), GetLeafName(destination, '/').c_str(),
                   operation, &size, nullptr);
    DirectoryEntry copy(destination, false, size, GetCurrentTime(), 0);
    copy.attributes = entry.attributes;
    // The companion is written anew from the source entry, not copied. For a source without
    // attributes this also removes a companion left by a file previously at the destination.
    WriteAttributes(copy, &entry.attributes);
    Directories().AddOrUpdateEntry(GetParentDiskPath(destination, false).c_str(), copy);
    CacheCopiedFile(entry.path, destination, noCache, move, nullptr);
  }

 private:
  // State of one listing, passed to Add as its user pointer. The path is borrowed and must outlive
  // the listing.
  struct Listing {
    std::string prefix;
    const char* path;
    std::unique_ptr<DirectoryList> list;
    std::vector<std::pair<std::string, std::string>> attributes;  // leaf, object

    static bool Add(FoundObjectType, const char* name, int64_t size, int64_t time, const char*, void* self) {
      auto* listing = static_cast<Listing*>(self);
      const std::string key(name);
      // Keys outside the prefix are ignored, so the result does not depend on how strictly the
      // storage filters.
      if (key.compare(0, listing->prefix.size(), listing->prefix) != 0) return true;
      std::string rest = key.substr(listing->prefix.size());
      // The key equals the prefix: this is the directory's own object, not a child.
      if (rest.empty()) return true;
      // Reserved only at the root; "Docs/0.key" is listed as an ordinary file.
      if (listing->prefix.empty() && (rest == "0.dir" || rest == "0.key")) return true;
      if (EndsWithSuffix(rest.c_str())) {
        // Under "Docs/", the key "Docs/Sub/#attrs" gives "Sub/" and then the leaf "Sub".
        // "Docs/Sub/a.txt#attrs" gives "Sub/a.txt", whose slash shows that it belongs to a deeper
        // level.
        std::string leaf = rest.substr(0, rest.size() - std::strlen(kAttributesSuffix));
        if (!leaf.empty() && leaf.back() == '/') leaf.pop_back();
        if (leaf.find('/') == std::string::npos) listing->attributes.emplace_back(leaf, key);
        return true;
      }
      const size_t slash = rest.find('/');
      const bool directory = slash != std::string::npos;
      // "Sub/" has its slash at 3, the last position, and is a child directory; "Sub/b.txt" also
      // has it at 3 but is 9 long, so it is skipped. A directory thus appears only if its own
      // object exists.
      if (directory && slash != rest.size() - 1) return true;  // deeper
      if (directory) rest.pop_back();
      // The root's empty path gives "/Docs", and "/Docs" gives "/Docs/a.txt".
      const std::string path = std::string(listing->path) + "/" + rest;
      listing->list->AddEntry(path.c_str(), directory, size, time, 0);
      return true;
    }
  };

  static bool EndsWithSuffix(const char* name) {
    const size_t n = std::strlen(name), s = std::strlen(kAttributesSuffix);
    // The length test comes first because a name shorter than the six-character suffix would make
    // the pointer start before the text.
    return n >= s && std::strcmp(name + n - s, kAttributesSuffix) == 0;
  }

  // Linear search; the returned pointer belongs to the list and is valid only as long as the list
  // is.
  static DirectoryEntry* FindLeaf(DirectoryList& list, const std::string& leaf) {
    for (DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e))
      if (leaf == e->LeafName()) return e;
    return nullptr;
  }

  CStr ReadAttributes(const std::string& object) {
    struct Collect {
      // Data may arrive in several pieces, so they are collected and the pairs are split only once
      // the read is over.
      static void Data(const char* bytes, int length, HTTPDataReceivedContext& context) {
        static_cast<std::string*>(context.userData)->append(bytes, size_t(length));
      }
      static void Header(int, int64_t, CStr, void*) {}
    };
    std::string text;
    StorageRequest()->ReadFile(object.c_str(), Collect::Data, Collect::Header, &text, 0);
    CStr attributes;
    attributes.SplitPairList(text.c_str());
    return attributes;
  }

  // Stores (or removes, for none) the entry's companion object.
  void WriteAttributes(const DirectoryEntry& entry, const CStr* attributes) {
    const std::string name = AttributesObject(entry);
    if (!attributes || attributes->IsEmpty()) {
      // Looks first, so that removing attributes that were never stored sends no delete.
      if (StorageRequest()->GetObjectEtag(name.c_str(), nullptr).IsEmpty()) return;
      StorageRequest()->DeleteFile(name.c_str());
      return;
    }
    CStr text;
    attributes->JoinPairList(text);
    // Source lives on this stack frame, so WriteFile must be done with it when it returns. No
    // headers are passed, unlike for contents.
    struct Source {
      CStr text;
      static bool Read(char* buffer, int* count, int maximum, void* self) {
        return TakeFromTextCallback(buffer, count, maximum, &static_cast<Source*>(self)->text);
      }
    } source{text};
    StorageRequest()->WriteFile(name.c_str(), text.Length(), Source::Read, &source, false, nullptr, nullptr);
  }

  bool useKeyFile_ = false;
  // Atomic, so a test may read the count while another thread loads keys.
  std::atomic<int> loadKeys_{0};
};

// A gateway whose server-side copies happen inside a MemoryStorageRequest. A test may
// make the next copies fail and sees the header lines of each copy. Other calls are not
// offered ("xNotSupported").
class MemoryGateway : public KestrelServerRequest {
 public:
  explicit MemoryGateway(MemoryStorageRequest& storage) : storage_(storage) {}

  // Replaces failures still waiting. Each copy uses up one, in order: after {A, B} the first copy
  // throws A, the second B, and the third goes through.
  void FailCopies(std::vector<KDException> failures) {
    std::lock_guard<std::mutex> guard(lock_);
    failures_ = std::move(failures);
  }
  std::vector<std::string> CopyHeaders() {
    std::lock_guard<std::mutex> guard(lock_);
    return copyHeaders_;
  }
  // Called with the target at the start of each copy, on the copying thread.
  void OnCopy(std::function<void(const std::string&)> hook) { onCopy_ = std::move(hook); }

  void CopyObject(const char* sourceName, const char* targetName, const char* extraHeaders, GatewayProgress progress,
                  void* progressUserData, BaseStorageRequest*) override {
    // Runs outside the lock, so the hook may call FailCopies or CopyHeaders without deadlock. A
    // failure it sets there already applies to this copy.
    if (onCopy_) onCopy_(targetName);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Recorded before the failure is thrown, so failed attempts show up among the headers as
      // well.
      copyHeaders_.emplace_back(extraHeaders ? extraHeaders : "");
      if (!failures_.empty()) {
        // Copied, not referenced, because the erase destroys the element.
        const KDException failure = failures_.front();
        failures_.erase(failures_.begin());
        throw failure;
      }
    }
    if (progress) progress(-1, progressUserData);
    storage_.CopyObject(sourceName, targetName, extraHeaders ? extraHeaders : "");
  }

  CStr MakeReadRequest(const char*) override { KD_THROW(xNotSupported); }
  CStr MakeWriteRequest(const char*, const UpdateHashData&, int64_t, const char*) override { KD_THROW(xNotSupported); }
  CStr MakeObjectPath(const char*) override { KD_THROW(xNotSupported); }
  CStr MakeObjectPathWithSize(const char*, int64_t) override { KD_THROW(xNotSupported); }
  CStr MakeResumeRequest(const char*, const char*, const ServerResumeData&, int64_t, const char*) override {
    KD_THROW(xNotSupported);
  }
  CStr MakeChunkUploadRequest(int64_t, const char*) override { KD_THROW(xNotSupported); }
  CStr MakeChunkDownloadRequest(const char*, const char*) override { KD_THROW(xNotSupported); }

 private:
  MemoryStorageRequest& storage_;
  std::mutex lock_;
  std::vector<KDException> failures_;               // guarded by lock_
  std::vector<std::string> copyHeaders_;            // guarded by lock_
  std::function<void(const std::string&)> onCopy_;  // set before use
};

// A format on a bucket in memory (names locked as on every disk).
template <class Format>
class MemoryBoundDisk : public Format {
 public:
  // Done in the body, when both members are constructed; the base's constructor would run before
  // they exist.
  MemoryBoundDisk() { this->SetStorageRequests(&storage_, &gateway_); }
  // Members are destroyed before the base, so the threads must stop here, while storage_ and
  // gateway_ are still alive.
  ~MemoryBoundDisk() override { this->StopThreads(); }

  // The signer is ignored, since a bucket in memory takes no signed requests. FinishConfigure
  // comes last, after the gateway has its ticket and server.
  void Configure(BucketConfig* config, S3RequestSigner*, BandwidthReporter* reporter) override {
    this->CheckNotConfigured();
    KD_ASSERT(config && config->globalConfig);
    if (reporter) storage_.SetBandwidthReporter(reporter);
    gateway_.SetLoginTicket(config->globalConfig->loginTicket.value.c_str());
    gateway_.SetPlusServer(config->plusServer.value);
    this->FinishConfigure(config);
  }
  const char* GetMetadataPrefix() override { return kS3MetadataPrefix; }

  LockingStorageRequest<MemoryStorageRequest>& Storage() { return storage_; }
  MemoryGateway& Gateway() { return gateway_; }

 private:
  LockingStorageRequest<MemoryStorageRequest> storage_;
  // Must be declared after storage_: it keeps a reference to it and is destroyed first.
  MemoryGateway gateway_{storage_};
};

using PlainMemoryDisk = MemoryBoundDisk<PlainFormat>;

// The plain format on S3, and on Cloud Files (copies through the gateway).
using PlainS3Disk = KestrelDiskS3<PlainFormat>;
using PlainCFDisk = KestrelDiskCF<PlainFormat>;
