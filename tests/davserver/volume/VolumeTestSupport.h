// Helpers of the volume tests: one HTTP exchange over a fresh loopback connection, and a
// disk wrapper whose reads of one path wait until the test lets them go. Test thread for
// the exchanges; the wrapper from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "disk/base/KestrelDiskAPI.h"

struct HttpReply {
  int status = 0;
  std::string head;  // the status line and headers
  std::string body;
  // The value of the first header of that name ("" when absent).
  std::string Header(const std::string& name) const;
};

// Sends "<method> <target> HTTP/1.1", Host (unless host is "-": none), the extra header
// lines (each ending in "\r\n") and the body; reads one answer (HEAD: its head only).
HttpReply Exchange(int port, const std::string& method, const std::string& target, const std::string& headers = "",
                   const std::string& body = "", const std::string& host = "");

// True when something accepts connections on the loopback port.
bool PortAnswers(int port);

// Forwards everything to the wrapped disk; a ReadFile of the held path first waits until
// Release (and counts the readers waiting).
class GateDisk : public KestrelDiskAPI {
 public:
  explicit GateDisk(KestrelDiskAPI& disk) : disk_(disk) {}

  void Hold(const std::string& path);
  void Release();
  int Waiting();

  void CreateDirectory(const char* path, int64_t logID) override { disk_.CreateDirectory(path, logID); }
  void ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking, bool noCache,
                int64_t logID) override;
  void WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache, bool noTracking,
                 const CStr* attributes, int64_t* bytesWritten, CStr* etag, int64_t logID,
                 const BackupJobConfig* archiveOverride) override {
    disk_.WriteFile(path, size, source, userData, noCache, noTracking, attributes, bytesWritten, etag, logID,
                    archiveOverride);
  }
  std::unique_ptr<DirectoryEntry> GetFileInfo(const char* path) override { return disk_.GetFileInfo(path); }
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) override {
    return disk_.GetDirectoryListing(path, found);
  }
  void SetAttributes(const char* path, const CStr& attributes, int64_t logID) override {
    disk_.SetAttributes(path, attributes, logID);
  }
  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                    int64_t logID) override {
    disk_.CopyMovePath(source, destination, overwrite, move, noCache, logID);
  }
  void DeletePath(const char* path, int64_t logID, const BackupJobConfig* archiveOverride) override {
    disk_.DeletePath(path, logID, archiveOverride);
  }
  void MoveOrReturn(const char* source, const char* destination, const char* origin, int64_t logID) override {
    disk_.MoveOrReturn(source, destination, origin, logID);
  }
  void ArchiveCleanup(int days) override { disk_.ArchiveCleanup(days); }
  void CheckConsistency(bool fix) override { disk_.CheckConsistency(fix); }
  CStr GetOperationReportXML() override { return disk_.GetOperationReportXML(); }
  OperationReport* GetOperationReport(OperationReport* report) override { return disk_.GetOperationReport(report); }
  bool HasAccess(int bits) override { return disk_.HasAccess(bits); }
  bool AwaitLastChange(int timeoutMs) override { return disk_.AwaitLastChange(timeoutMs); }

 private:
  KestrelDiskAPI& disk_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string held_;  // guarded by lock_
  int waiting_ = 0;   // guarded by lock_
};
