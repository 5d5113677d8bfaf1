// LyingStorageRequest: a storage back end that lies, wrapped around a real one (the
// bucket in memory, or any provider): to the requests for names that contain a text it
// flips a bit of a read body, cuts a read body short and sends a length header that
// fits the short body, answers a write with success (and the ETag of what was sent, or
// none) while storing nothing or keeping the object's old bytes, repeats or leaves out a page
// of a listing, or answers a listing as it was when RememberListing was called. Every
// other request goes to the wrapped back end unchanged. Header-only, as
// MemoryStorageRequest.
//
// Any thread may use it; the lie and what was lied about are guarded by one lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/MD5Hasher.h"
#include "net/storage/BaseStorageRequest.h"

class LyingStorageRequest : public BaseStorageRequest {
 public:
  enum class Lie {
    kNone,
    kFlipBit,       // reads: one bit in the middle of the body flipped
    kShortBody,     // reads: the body's last third left out, Content-Length saying so
    kDropWrite,     // writes: success answered, nothing stored (an old object removed)
    kDropUntagged,  // writes: as kDropWrite, the answer without ETag
    kOldBytes,      // writes: success answered, the object's old bytes kept
    kRepeatPage,    // listings: the last page (two entries) given twice
    kDropPage,      // listings: the second page (entries 3 and 4) left out
    kStaleListing,  // listings: the objects as RememberListing saw them
  };
  // Listings come in pages of this many entries where a lie is about pages.
  static constexpr size_t kPage = 2;

  explicit LyingStorageRequest(BaseStorageRequest& inner) : inner_(inner) {}

  // From now on, tells the lie to requests for names (or listing prefixes) that contain
  // match, times times (-1: until told otherwise); kNone ends the lying.
  void Tell(Lie lie, const std::string& match, int times = -1) {
    std::lock_guard<std::mutex> guard(lock_);
    lie_ = lie;
    match_ = match;
    times_ = times;
  }
  // The names (listing prefixes) lied about so far, in order.
  std::vector<std::string> Told() {
    std::lock_guard<std::mutex> guard(lock_);
    return told_;
  }
  // Keeps the whole bucket's listing for kStaleListing.
  void RememberListing() {
    std::vector<Row> rows;
    inner_.GetObjectListCB("", Collect, &rows, nullptr, 0, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    remembered_ = std::move(rows);
  }
  // The listing other remembered (the same bucket seen by another computer).
  void RememberListingOf(LyingStorageRequest& other) {
    std::vector<Row> rows;
    {
      std::lock_guard<std::mutex> guard(other.lock_);
      rows = other.remembered_;
    }
    std::lock_guard<std::mutex> guard(lock_);
    remembered_ = std::move(rows);
  }

  // ---- BaseStorageRequest

  int64_t ReadFile(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* userData, int64_t offset,
                   MD5Hasher* bodyMD5 = nullptr) override {
    const Lie lie = LieFor(name, {Lie::kFlipBit, Lie::kShortBody});
    if (lie == Lie::kNone) return inner_.ReadFile(name, data, header, userData, offset, bodyMD5);
    // The true answer first, then the lie told in its place.
    Reply reply;
    const int64_t modified = inner_.ReadFile(name, Reply::OnData, Reply::OnHeader, &reply, offset, nullptr);
    std::string body = reply.body;
    std::string headers = reply.headers;
    if (lie == Lie::kFlipBit && !body.empty()) body[body.size() / 2] ^= 0x10;
    if (lie == Lie::kShortBody) {
      body.resize(body.size() - body.size() / 3);
      headers = WithContentLength(headers, int64_t(body.size()));
    }
    header(reply.status, int64_t(body.size()) + offset, CStr(headers), userData);
    HTTPDataReceivedContext context;
    context.contentLength = int64_t(body.size());
    context.totalLength = int64_t(body.size()) + offset;
    context.userData = userData;
    for (size_t at = 0; at < body.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, body.size() - at);
      if (bodyMD5) bodyMD5->Update(body.data() + at, n);
      data(body.data() + at, int(n), context);
    }
    return modified;
  }

  int64_t WriteFile(const char* name, int64_t size, HTTPBodySource source, void* userData, bool wantTime,
                    const char* extraHeaders, CStr* etag, const unsigned char* sourceMD5 = nullptr) override {
    const Lie lie = LieFor(name, {Lie::kDropWrite, Lie::kDropUntagged, Lie::kOldBytes});
    if (lie == Lie::kNone)
      return inner_.WriteFile(name, size, source, userData, wantTime, extraHeaders, etag, sourceMD5);
    // The body is taken as a server takes it, and answered with its MD5.
    std::string body;
    char buffer[65536];
    while (int64_t(body.size()) < size) {
      int n = 0;
      if (!source(buffer, &n, int(std::min<int64_t>(sizeof buffer, size - int64_t(body.size()))), userData))
        KD_THROW(xFileReadFailed, "Upload source failed");
      if (n <= 0) break;
      body.append(buffer, size_t(n));
    }
    // kOldBytes: whatever the object held stays; kDropWrite, kDropUntagged: no object of
    // the name is left.
    if (lie != Lie::kOldBytes) inner_.DeleteFile(name);
    if (lie == Lie::kDropUntagged) return wantTime ? int64_t(std::time(nullptr)) : 0;
    CStr md5;
    MD5Hex(body.data(), body.size(), md5);
    if (sourceMD5) CheckETag(CStr::Format("ETag: \"%s\"\r\n", md5).c_str(), sourceMD5, nullptr);
    if (etag) *etag = md5;
    return wantTime ? int64_t(std::time(nullptr)) : 0;
  }

  int64_t WriteEmptyFile(const char* name, bool wantTime) override {
    return WriteFile(name, 0, nullptr, nullptr, wantTime, nullptr, nullptr);
  }
  void DeleteFile(const char* name) override { inner_.DeleteFile(name); }
  CStr GetFileHeaders(const char* name) override { return inner_.GetFileHeaders(name); }
  int64_t GetLastModifiedTime(const char* name, int64_t* size, CStr* etag) override {
    return inner_.GetLastModifiedTime(name, size, etag);
  }
  CStr GetObjectEtag(const char* name, int64_t* lastModified) override {
    return inner_.GetObjectEtag(name, lastModified);
  }
  bool CheckObjectExists(const char* name) override { return inner_.CheckObjectExists(name); }

  KestrelList<KFoundFile, KNullMutex, 0>* GetObjectList(const char* prefix, CStr* marker, int maxKeys,
                                                        const char* delimiter) override {
    auto* list = new FoundFileList();
    GetObjectListCB(
        prefix,
        [](FoundObjectType, const char* name, int64_t size, int64_t time, const char*, void* self) {
          AddFoundFile(*static_cast<FoundFileList*>(self), name, std::strlen(name), size, time);
          return true;
        },
        list, marker, maxKeys, delimiter);
    return list;
  }

  void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker, int maxKeys,
                       const char* delimiter) override {
    const std::string start = prefix ? prefix : "";
    const Lie lie = LieFor(start, {Lie::kRepeatPage, Lie::kDropPage, Lie::kStaleListing});
    if (lie == Lie::kNone || delimiter || (marker && !marker->IsEmpty()) || maxKeys > 0) {
      inner_.GetObjectListCB(prefix, callback, userData, marker, maxKeys, delimiter);
      return;
    }
    std::vector<Row> rows;
    if (lie == Lie::kStaleListing) {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Row& row : remembered_)
        if (row.name.compare(0, start.size(), start) == 0) rows.push_back(row);
    } else {
      inner_.GetObjectListCB(prefix, Collect, &rows, nullptr, 0, nullptr);
      if (lie == Lie::kRepeatPage) {
        const std::vector<Row> last(rows.end() - long(std::min(kPage, rows.size())), rows.end());
        rows.insert(rows.end(), last.begin(), last.end());
      }
      if (lie == Lie::kDropPage && rows.size() > kPage)
        rows.erase(rows.begin() + long(kPage), rows.begin() + long(std::min(2 * kPage, rows.size())));
    }
    for (const Row& row : rows)
      if (!callback(row.type, row.name.c_str(), row.size, row.time, row.etag.c_str(), userData)) break;
    if (marker) marker->Clear();
  }

  KestrelList<KFoundFile, KNullMutex, 0>* GetBucketList() override { return inner_.GetBucketList(); }
  bool BucketExists(const char* name) override { return inner_.BucketExists(name); }
  bool IsBucketUS(const char* bucket) override { return inner_.IsBucketUS(bucket); }
  void SetBucket(const char* bucket, bool pathStyle) override { inner_.SetBucket(bucket, pathStyle); }
  void CreateAndSetBucket(const char* bucket, const char* location) override {
    inner_.CreateAndSetBucket(bucket, location);
  }
  void DeleteEmptyBucket() override { inner_.DeleteEmptyBucket(); }
  void DeleteBucket(const char* bucket) override { inner_.DeleteBucket(bucket); }

 protected:
  CStr ObjectPath(const char* name) const override { return CStr(name); }
  // Every header query is forwarded above; a HEAD asks the wrapped back end for the headers.
  void Head(const CStr& path, KestrelHTTPResult& result) override {
    try {
      result.headers = inner_.GetFileHeaders(path.c_str());
      result.status = 200;
    } catch (const KDException& e) {
      if (e.code != xHTTPBadResult) throw;
      result.status = 404;
      result.headers = CStr();
    }
  }

 private:
  struct Row {
    FoundObjectType type;
    std::string name;
    int64_t size;
    int64_t time;
    std::string etag;
  };
  static bool Collect(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag,
                      void* self) {
    static_cast<std::vector<Row>*>(self)->push_back({type, name, size, time, etag ? etag : ""});
    return true;
  }

  struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
    static void OnHeader(int status, int64_t, CStr headers, void* self) {
      auto* reply = static_cast<Reply*>(self);
      reply->status = status;
      reply->headers = headers.c_str();
    }
    static void OnData(const char* data, int length, HTTPDataReceivedContext& context) {
      static_cast<Reply*>(context.userData)->body.append(data, size_t(length));
    }
  };

  static std::string WithContentLength(const std::string& headers, int64_t length) {
    std::string out;
    size_t at = 0;
    while (at < headers.size()) {
      size_t end = headers.find("\r\n", at);
      end = end == std::string::npos ? headers.size() : end + 2;
      const std::string line = headers.substr(at, end - at);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
        out += "Content-Length: " + std::to_string(length) + "\r\n";
      else
        out += line;
      at = end;
    }
    return out;
  }

  Lie LieFor(const std::string& name, std::initializer_list<Lie> kinds) {
    std::lock_guard<std::mutex> guard(lock_);
    if (lie_ == Lie::kNone || times_ == 0 || name.find(match_) == std::string::npos) return Lie::kNone;
    if (std::find(kinds.begin(), kinds.end(), lie_) == kinds.end()) return Lie::kNone;
    if (times_ > 0) times_--;
    told_.push_back(name);
    return lie_;
  }

  BaseStorageRequest& inner_;
  std::mutex lock_;
  Lie lie_ = Lie::kNone;           // guarded by lock_
  std::string match_;              // guarded by lock_
  int times_ = -1;                 // guarded by lock_
  std::vector<std::string> told_;  // guarded by lock_
  std::vector<Row> remembered_;    // guarded by lock_
};
