// MemoryStorageRequest: a storage back end held in memory, for tests and benchmarks that
// need a bucket without a server: objects with their metadata header lines, listings in
// key order, ranged reads, and faults a test asks for (reads that drop after a number of
// bytes, writes that fail before or after the object landed, hooks around writes, a
// bucket gone offline).
// Header-only, so benchmarks (built without the test support library) can use it too.
//
// Any thread may use it; the objects are guarded by one lock, hooks run without it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/files/KFoundFile.h"
#include "net/storage/BaseStorageRequest.h"

class MemoryStorageRequest : public BaseStorageRequest {
 public:
  struct Object {
    std::string data;
    std::string metadata;  // header lines as written ("Name: value\r\n" ...)
    std::string etag;      // 32 hex digits, new with every write (a copy keeps its source's)
    int64_t modified = 0;
  };

  static constexpr int kPiece = 65536;

  // ---- what a test sets up or looks at

  void Put(const std::string& name, const std::string& data, const std::string& metadata = "") {
    std::lock_guard<std::mutex> guard(lock_);
    Store(name, std::make_shared<const std::string>(data), metadata);
  }
  // ETags that are the MD5 of the object's bytes, as S3 answers for an object stored by
  // one PUT, in place of a new number with every write.
  void SetContentETags(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    contentETags_ = on;
  }
  bool Has(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return objects_.count(name) != 0;
  }
  // The object (an empty one with modified -1 when missing).
  Object Get(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return Object{"", "", "", -1};
    return Object{*it->second.data, it->second.metadata, it->second.etag, it->second.modified};
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> names;
    for (const auto& [name, object] : objects_) names.push_back(name);
    return names;
  }
  void Remove(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    objects_.erase(name);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    objects_.clear();
  }
  // Gives an existing object another modification time (each write takes the next second).
  void SetModified(const std::string& name, int64_t time) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(name);
    if (it != objects_.end()) it->second.modified = time;
  }

  // The next read attempts each stop with "xRecvDisconnected" after that many body bytes
  // (one entry per attempt; -1 lets an attempt through).
  void DropReads(std::vector<int64_t> afterBytes) {
    std::lock_guard<std::mutex> guard(lock_);
    drops_.assign(afterBytes.begin(), afterBytes.end());
  }
  // The offsets every read attempt asked for, in order.
  std::vector<int64_t> ReadOffsets() {
    std::lock_guard<std::mutex> guard(lock_);
    return readOffsets_;
  }
  // The next writes of any name fail with these exceptions, stored first when landed.
  void FailWrites(std::vector<KDException> failures, bool landed) {
    std::lock_guard<std::mutex> guard(lock_);
    writeFailures_.assign(failures.begin(), failures.end());
    failuresLand_ = landed;
  }
  // Called with the name at the start of each write and after its body was read (before
  // it is stored), on the writing thread.
  void OnWriteStart(std::function<void(const std::string&)> hook) { writeStart_ = std::move(hook); }
  void OnWriteBody(std::function<void(const std::string&)> hook) { writeBody_ = std::move(hook); }

  // One listing call: its prefix, key limit and the entries it gave.
  struct Listing {
    std::string prefix;
    int maxKeys;
    size_t listed;
  };
  std::vector<Listing> Listings() {
    std::lock_guard<std::mutex> guard(lock_);
    return listings_;
  }

  // While on, every request fails at once with "xConnectFailed" and changes nothing, as
  // a bucket whose network is gone; the refused requests are counted.
  void SetOffline(bool on) { offline_.store(on); }
  int Refused() const { return refused_.load(); }

  int Requests() const { return requests_.load(); }
  int Writes() const { return writes_.load(); }
  int Deletes() const { return deletes_.load(); }
  void ResetCounts() {
    requests_ = 0;
    writes_ = 0;
    deletes_ = 0;
  }

  // A server-side copy: the data of source under target with the metadata given.
  void CopyObject(const std::string& source, const std::string& target, const std::string& metadata) {
    CountRequest();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(source);
    if (it == objects_.end()) throw Missing();
    const Stored copied = it->second;
    std::optional<KDException> failure;
    if (!copyFailures_.empty()) {
      failure = copyFailures_.front();
      copyFailures_.pop_front();
      if (!copyFailuresLand_) throw *failure;
    }
    Stored& stored = Store(target, copied.data, metadata);
    stored.etag = copied.etag;
    if (failure) throw *failure;
  }
  // The names of the objects stored (written or copied), one entry per store, in order.
  std::vector<std::string> Stores() {
    std::lock_guard<std::mutex> guard(lock_);
    return stores_;
  }
  // The next server-side copies fail with these exceptions, carried out first when landed.
  void FailCopies(std::vector<KDException> failures, bool landed) {
    std::lock_guard<std::mutex> guard(lock_);
    copyFailures_.assign(failures.begin(), failures.end());
    copyFailuresLand_ = landed;
  }

  static KDException HTTPError(int status) {
    return KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "",
                       KDHTTPReply{status, CStr(""), CStr(""), nullptr});
  }

  // ---- BaseStorageRequest

  int64_t ReadFile(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* userData, int64_t offset,
                   MD5Hasher* bodyMD5 = nullptr) override {
    CountRequest();
    Stored object;
    int64_t drop = -1;
    {
      std::lock_guard<std::mutex> guard(lock_);
      readOffsets_.push_back(offset);
      if (!drops_.empty()) {
        drop = drops_.front();
        drops_.pop_front();
      }
      auto it = objects_.find(name);
      if (it == objects_.end()) throw Missing();
      object = it->second;
    }
    const std::string& bytes = *object.data;
    const int64_t size = int64_t(bytes.size());
    const int64_t first = std::min(offset, size);
    const int status = offset > 0 ? 206 : 200;
    std::string headers = "HTTP/1.1 " + std::to_string(status) + "\r\n" + HeaderLines(object);
    if (offset > 0)
      headers += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" +
                 std::to_string(size) + "\r\n";
    header(status, size, CStr(headers), userData);
    int64_t sent = 0;
    for (int64_t at = first; at < size;) {
      int64_t n = std::min<int64_t>(kPiece, size - at);
      if (drop >= 0 && sent + n > drop) n = drop - sent;
      if (n > 0) {
        HTTPDataReceivedContext context;
        context.contentLength = size - first;
        context.totalLength = size;
        context.userData = userData;
        if (bodyMD5) bodyMD5->Update(bytes.data() + at, size_t(n));
        data(bytes.data() + at, int(n), context);
        at += n;
        sent += n;
      }
      if (drop >= 0 && sent >= drop && at < size) KD_THROW(xRecvDisconnected, "Connection dropped (test)");
    }
    return object.modified;
  }

  int64_t WriteFile(const char* name, int64_t size, HTTPBodySource source, void* userData, bool wantTime,
                    const char* extraHeaders, CStr* etag, const unsigned char* sourceMD5 = nullptr) override {
    CountRequest();
    writes_++;
    if (writeStart_) writeStart_(name);
    RefuseIfOffline();  // a hook may take the bucket offline as the write begins
    auto body = std::make_shared<std::string>();
    body->reserve(size_t(size));
    char buffer[kPiece];
    while (int64_t(body->size()) < size) {
      int n = 0;
      const int maximum = int(std::min<int64_t>(kPiece, size - int64_t(body->size())));
      if (!source(buffer, &n, maximum, userData)) KD_THROW(xFileReadFailed, "Upload source failed");
      if (n <= 0) break;
      body->append(buffer, size_t(n));
    }
    if (int64_t(body->size()) != size) throw HTTPError(400);
    if (writeBody_) writeBody_(name);
    std::lock_guard<std::mutex> guard(lock_);
    if (!writeFailures_.empty()) {
      const KDException failure = writeFailures_.front();
      writeFailures_.pop_front();
      if (failuresLand_) Store(name, body, extraHeaders ? extraHeaders : "");
      throw failure;
    }
    const Stored& stored = Store(name, body, extraHeaders ? extraHeaders : "");
    // A digest the caller gave for its bytes meets the MD5 ETag a store would answer.
    if (sourceMD5) {
      CStr md5;
      MD5Hex(body->data(), body->size(), md5);
      CheckETag(CStr::Format("ETag: \"%s\"\r\n", md5).c_str(), sourceMD5, nullptr);
    }
    if (etag) *etag = stored.etag.c_str();
    return wantTime ? stored.modified : 0;
  }

  int64_t WriteEmptyFile(const char* name, bool wantTime) override {
    return WriteFile(name, 0, nullptr, nullptr, wantTime, nullptr, nullptr);
  }

  void DeleteFile(const char* name) override {
    CountRequest();
    deletes_++;
    std::lock_guard<std::mutex> guard(lock_);
    objects_.erase(name);
  }

  CStr GetFileHeaders(const char* name) override {
    CountRequest();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(name);
    if (it == objects_.end()) throw Missing();
    return CStr(HeaderLines(it->second));
  }

  int64_t GetLastModifiedTime(const char* name, int64_t* size, CStr* etag) override {
    CountRequest();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(name);
    if (it == objects_.end()) {
      if (size) *size = 0;
      return -1;
    }
    if (size) *size = int64_t(it->second.data->size());
    if (etag) *etag = it->second.etag.c_str();
    return it->second.modified;
  }

  CStr GetObjectEtag(const char* name, int64_t* lastModified) override {
    CountRequest();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return CStr();
    if (lastModified) *lastModified = it->second.modified;
    return CStr(it->second.etag);
  }

  bool CheckObjectExists(const char* name) override {
    CountRequest();
    std::lock_guard<std::mutex> guard(lock_);
    return objects_.count(name) != 0;
  }

  KestrelList<KFoundFile, KNullMutex, 0>* GetObjectList(const char* prefix, CStr* marker, int maxKeys,
                                                        const char* delimiter) override {
    auto* list = new KestrelList<KFoundFile, KNullMutex, 0>();
    struct Adder {
      static bool Add(FoundObjectType type, const char* name, int64_t size, int64_t time, const char*, void* self) {
        auto* record = new KFoundFile();
        std::strncpy(record->fileName, name, KFoundFile::kMaxNameLength);
        record->fileSize = size;
        record->modifiedTime = time;
        record->SetDirectory(type == fotFolder);
        static_cast<KestrelList<KFoundFile, KNullMutex, 0>*>(self)->AddTail(record);
        return true;
      }
    };
    GetObjectListCB(prefix, Adder::Add, list, marker, maxKeys, delimiter);
    return list;
  }

  void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker, int maxKeys,
                       const char* delimiter) override {
    CountRequest();
    struct Row {
      FoundObjectType type;
      std::string name;
      int64_t size;
      int64_t time;
      std::string etag;
    };
    std::vector<Row> rows;
    const std::string start = prefix ? prefix : "";
    const std::string after = marker ? marker->c_str() : "";
    const std::string folder = delimiter ? delimiter : "";
    {
      std::lock_guard<std::mutex> guard(lock_);
      std::string lastFolder;
      for (auto it = objects_.lower_bound(start); it != objects_.end(); ++it) {
        const std::string& name = it->first;
        if (name.compare(0, start.size(), start) != 0) break;
        if (!after.empty() && name <= after) continue;
        if (!folder.empty()) {
          const size_t cut = name.find(folder, start.size());
          if (cut != std::string::npos) {
            const std::string common = name.substr(0, cut + folder.size());
            if (common != lastFolder) rows.push_back({fotFolder, common, 0, 0, ""});
            lastFolder = common;
            continue;
          }
        }
        rows.push_back({fotObject, name, int64_t(it->second.data->size()), it->second.modified, it->second.etag});
      }
    }
    size_t count = 0;
    struct Record {
      MemoryStorageRequest* self;
      std::string prefix;
      int maxKeys;
      size_t* count;
      ~Record() {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->listings_.push_back({prefix, maxKeys, *count});
      }
    } record{this, start, maxKeys, &count};
    for (const Row& row : rows) {
      if (maxKeys > 0 && count == size_t(maxKeys)) {
        if (marker) *marker = rows[count - 1].name.c_str();
        return;
      }
      count++;
      if (!callback(row.type, row.name.c_str(), row.size, row.time, row.etag.c_str(), userData)) {
        if (marker) *marker = row.name.c_str();
        return;
      }
    }
    if (marker) marker->Clear();
  }

  KestrelList<KFoundFile, KNullMutex, 0>* GetBucketList() override {
    return new KestrelList<KFoundFile, KNullMutex, 0>();
  }
  bool BucketExists(const char*) override { return true; }
  bool IsBucketUS(const char*) override { return true; }
  void SetBucket(const char*, bool) override {}
  void CreateAndSetBucket(const char*, const char*) override {}
  void DeleteEmptyBucket() override {}
  void DeleteBucket(const char*) override {
    std::lock_guard<std::mutex> guard(lock_);
    objects_.clear();
  }

 protected:
  // Every header query is answered above; a name is its own path.
  CStr ObjectPath(const char* name) const override { return CStr(name); }
  void Head(const CStr& path, KestrelHTTPResult& result) override {
    CountRequest();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(path.c_str());
    result.status = it == objects_.end() ? 404 : 200;
    result.headers = it == objects_.end() ? CStr() : CStr(HeaderLines(it->second));
  }

 private:
  static KDException Missing() { return HTTPError(404); }

  void CountRequest() {
    requests_++;
    RefuseIfOffline();
  }
  void RefuseIfOffline() {
    if (!offline_.load()) return;
    refused_++;
    KD_THROW(xConnectFailed, "Connection refused: the bucket is offline");
  }

  // An object as kept: its bytes shared by the reads that run.
  struct Stored {
    std::shared_ptr<const std::string> data;
    std::string metadata;
    std::string etag;
    int64_t modified = 0;
  };

  // With lock_ held.
  Stored& Store(const std::string& name, std::shared_ptr<const std::string> data, const std::string& metadata) {
    stores_.push_back(name);
    Stored& object = objects_[name];
    object.data = std::move(data);
    object.metadata = metadata;
    char etag[33];
    std::snprintf(etag, sizeof etag, "%032llx", static_cast<unsigned long long>(++versions_));
    object.etag = etag;
    if (contentETags_) {
      CStr md5;
      MD5Hex(object.data->data(), object.data->size(), md5);
      object.etag = md5.c_str();
    }
    object.modified = ++clock_;
    return object;
  }

  static std::string HeaderLines(const Stored& object) {
    return "Content-Length: " + std::to_string(object.data->size()) + "\r\nETag: \"" + object.etag + "\"\r\n" +
           object.metadata;
  }

  std::mutex lock_;
  std::map<std::string, Stored> objects_;               // guarded by lock_
  std::vector<Listing> listings_;                       // guarded by lock_
  uint64_t versions_ = 0;                               // guarded by lock_
  bool contentETags_ = false;                           // guarded by lock_
  std::deque<int64_t> drops_;                           // guarded by lock_
  std::vector<int64_t> readOffsets_;                    // guarded by lock_
  std::deque<KDException> writeFailures_;               // guarded by lock_
  bool failuresLand_ = false;                           // guarded by lock_
  std::deque<KDException> copyFailures_;                // guarded by lock_
  std::vector<std::string> stores_;                     // guarded by lock_
  bool copyFailuresLand_ = false;                       // guarded by lock_
  int64_t clock_ = 1700000000;                          // guarded by lock_
  std::function<void(const std::string&)> writeStart_;  // set before use
  std::function<void(const std::string&)> writeBody_;   // set before use
  std::atomic<int> requests_{0};
  std::atomic<bool> offline_{false};
  std::atomic<int> refused_{0};
  std::atomic<int> writes_{0};
  std::atomic<int> deletes_{0};
};
