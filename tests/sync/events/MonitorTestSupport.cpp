#include "tests/sync/events/MonitorTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/port/KestrelFileOps.h"

TestSyncBucket::TestSyncBucket(int bucketID) {
  bucket_ = new BucketConfig;
  root_.AddBucket(bucket_);
  bucket_->bucketID.Set(bucketID);
}

void TestSyncBucket::AddFolder(const std::string& directoryName, const std::string& basePath) {
  auto* folder = new BackupDirectoryConfig;
  folder->directoryName.Set(directoryName.c_str());
  folder->basePath.Set(basePath.c_str());
  bucket_->syncConfig.Append(folder);
}

void RecordingSyncObserver::Notify(int, std::unique_ptr<SyncFileSystemEvent> event) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(*event);
}

std::vector<SyncFileSystemEvent> RecordingSyncObserver::Events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

size_t RecordingSyncObserver::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_.size();
}

void RecordingSyncObserver::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
}

std::string Describe(const SyncFileSystemEvent& e) {
  return std::string(e.localPath.View()) + "|" + std::string(e.remotePath.View()) + "|" + std::to_string(e.fse) +
         "|" + std::to_string(e.type) + "|" + std::to_string(e.side) + "|" + (e.rescan ? "rescan" : "-") + "|" +
         std::to_string(e.bucketID);
}

std::vector<std::string> Describe(const std::vector<SyncFileSystemEvent>& events) {
  std::vector<std::string> lines;
  for (const SyncFileSystemEvent& e : events) lines.push_back(Describe(e));
  return lines;
}

void MakeFolders(const std::string& path) { ASSERT_TRUE(CreateDirectoryTree(path.c_str())) << path; }

void WriteBytes(const std::string& path, int count) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (int i = 0; i < count; i++) ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}
