// RecordingDisk: the plain test format (in memory, or RecordingS3Disk on S3) that records every
// KestrelDiskAPI call made into it from outside (calls the disk makes into itself are not
// recorded): the operation, its path, source and attributes and, for writes, the bytes
// stored. A test scripts failures per operation: thrown before the call, or after it
// went through (an upload that landed and then failed), with a hook run first.
// Any thread may call it; the records and the script are guarded by one lock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/disk/support/PlainDisk.h"

template <class Base>
class RecordingDiskOf : public Base {
 public:
  struct Call {
    Call(std::string op_, std::string path_, std::string source_ = "")
        : op(std::move(op_)), path(std::move(path_)), source(std::move(source_)) {}
    std::string op;  // "WriteFile", "ReadFile", "GetFileInfo", ...
    std::string path;
    std::string source;  // CopyMovePath's source
    bool hasAttributes = false;
    std::string attributes;  // joined "name=value;..." text of the packed pairs
    int64_t bytes = 0;       // WriteFile: what the disk reported stored
    bool move = false;
  };
  struct Failure {
    KDException error;
    bool afterCall = false;        // the call goes through first
    std::function<void()> before;  // run first (on the calling thread)
  };

  // Appends failures for the next calls of op.
  void Fail(const std::string& op, const KDException& error, int times = 1, bool afterCall = false,
            std::function<void()> before = {}) {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < times; i++) script_[op].push_back(Failure{error, afterCall, before});
  }
  // Called at the start of every recorded call, on the calling thread (a call that
  // started before keeps the hook it found).
  void SetBeforeCall(std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    beforeCall_ = std::move(hook);
  }
  void ClearScript() {
    std::lock_guard<std::mutex> guard(lock_);
    script_.clear();
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  // "op path" (and " <- source" for copies) of every call, lookups left out when asked.
  std::vector<std::string> CallTexts(bool withLookups = true) {
    std::vector<std::string> texts;
    for (const Call& c : Calls()) {
      if (!withLookups && (c.op == "GetFileInfo" || c.op == "GetDirectoryListing")) continue;
      texts.push_back(c.op + " " + c.path + (c.source.empty() ? "" : " <- " + c.source));
    }
    return texts;
  }
  int Count(const std::string& op) {
    int n = 0;
    for (const Call& c : Calls()) n += c.op == op;
    return n;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
  }

  static std::string JoinAttributes(const CStr& attributes) {
    CStr text;
    attributes.JoinPairList(text);
    return std::string(text.c_str(), text.Length());
  }

  // ---- KestrelDiskAPI

  void CreateDirectory(const char* path, int64_t logID) override {
    Outer outer(this, {"CreateDirectory", path});
    if (outer.Enter()) Base::CreateDirectory(path, logID);
    outer.Leave();
  }
  void ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking, bool noCache,
                int64_t logID) override {
    Outer outer(this, {"ReadFile", path});
    if (outer.Enter()) Base::ReadFile(path, callback, userData, noTracking, noCache, logID);
    outer.Leave();
  }
  void WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache, bool noTracking,
                 const CStr* attributes, int64_t* bytesWritten, CStr* etag, int64_t logID,
                 const BackupJobConfig* archiveOverride) override {
    Call call{"WriteFile", path};
    call.hasAttributes = attributes != nullptr;
    if (attributes) call.attributes = JoinAttributes(*attributes);
    Outer outer(this, call);
    int64_t written = 0;
    if (outer.Enter()) {
      Base::WriteFile(path, size, source, userData, noCache, noTracking, attributes, &written, etag, logID,
                      archiveOverride);
      if (bytesWritten) *bytesWritten = written;
      outer.SetBytes(written);
    }
    outer.Leave();
  }
  std::unique_ptr<DirectoryEntry> GetFileInfo(const char* path) override {
    Outer outer(this, {"GetFileInfo", path});
    std::unique_ptr<DirectoryEntry> entry;
    if (outer.Enter()) entry = Base::GetFileInfo(path);
    outer.Leave();
    return entry;
  }
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) override {
    Outer outer(this, {"GetDirectoryListing", path});
    std::unique_ptr<DirectoryList> listing;
    if (outer.Enter()) listing = Base::GetDirectoryListing(path, found);
    outer.Leave();
    return listing;
  }
  void SetAttributes(const char* path, const CStr& attributes, int64_t logID) override {
    Call call{"SetAttributes", path};
    call.hasAttributes = true;
    call.attributes = JoinAttributes(attributes);
    Outer outer(this, call);
    if (outer.Enter()) Base::SetAttributes(path, attributes, logID);
    outer.Leave();
  }
  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                    int64_t logID) override {
    Call call{move ? "MovePath" : "CopyPath", destination, source};
    call.move = move;
    Outer outer(this, call);
    if (outer.Enter()) Base::CopyMovePath(source, destination, overwrite, move, noCache, logID);
    outer.Leave();
  }
  void DeletePath(const char* path, int64_t logID, const BackupJobConfig* archiveOverride) override {
    Outer outer(this, {"DeletePath", path});
    if (outer.Enter()) Base::DeletePath(path, logID, archiveOverride);
    outer.Leave();
  }
  // The plain format keeps no archive: the call is only recorded.
  void ArchiveCleanup(int days) override {
    Outer outer(this, {"ArchiveCleanup", std::to_string(days)});
    outer.Enter();
    outer.Leave();
  }
  void CheckConsistency(bool fix) override {
    Outer outer(this, {"CheckConsistency", fix ? "fix" : ""});
    if (outer.Enter()) Base::CheckConsistency(fix);
    outer.Leave();
  }

 private:
  // One call from outside: recorded, failed as scripted. Inner calls pass straight on.
  class Outer {
   public:
    Outer(RecordingDiskOf* disk, Call call) : disk_(disk), call_(std::move(call)), outer_(depth_++ == 0) {}
    ~Outer() { depth_--; }
    // Records the call and throws a scripted failure due before it; true to go on.
    bool Enter() {
      if (!outer_) return true;
      std::function<void(const Call&)> hook;
      {
        std::lock_guard<std::mutex> guard(disk_->lock_);
        index_ = disk_->calls_.size();
        disk_->calls_.push_back(call_);
        auto& queue = disk_->script_[call_.op];
        if (!queue.empty()) {
          failure_ = queue.front();
          queue.pop_front();
          scripted_ = true;
        }
        hook = disk_->beforeCall_;
      }
      if (hook) hook(call_);
      if (scripted_ && failure_.before) failure_.before();
      if (scripted_ && !failure_.afterCall) throw failure_.error;
      return true;
    }
    void SetBytes(int64_t bytes) {
      if (!outer_) return;
      std::lock_guard<std::mutex> guard(disk_->lock_);
      disk_->calls_[index_].bytes = bytes;
    }
    // Throws a scripted failure due after the call.
    void Leave() {
      if (scripted_ && failure_.afterCall) throw failure_.error;
    }

   private:
    RecordingDiskOf* disk_;
    Call call_;
    bool outer_;
    bool scripted_ = false;
    Failure failure_;
    size_t index_ = 0;
    static inline thread_local int depth_ = 0;
  };

  std::mutex lock_;
  std::vector<Call> calls_;                            // guarded by lock_
  std::map<std::string, std::deque<Failure>> script_;  // guarded by lock_
  std::function<void(const Call&)> beforeCall_;        // guarded by lock_
};

using RecordingDisk = RecordingDiskOf<PlainMemoryDisk>;
using RecordingS3Disk = RecordingDiskOf<PlainS3Disk>;
