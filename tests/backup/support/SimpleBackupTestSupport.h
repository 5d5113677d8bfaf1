// Shared by the tests of the simple backup and its file utilities: a disk of the plain test
// format (tests/disk/support/PlainDisk.h) in memory or on s3rver behind the fault proxy, started as
// the per-disk manager starts disks; the report stand-in over HTTPS; local folders whose
// files have chosen bytes and times; simple jobs of the disk. Used from the test thread;
// the disk and the recorders may be used by the job's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/jobs/SimpleBackupJob.h"
#include "config/BackupJobConfig.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

class SimpleBackupTest : public TLSStandinNetTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Starts the disk: on s3rver through the proxy (started on first use; a new bucket) or
  // in memory.
  KestrelDiskBase& StartDisk(Backend backend);
  KestrelDiskBase& Disk() { return *manager_->Disk(); }
  RecordingActivityLog& Log() { return manager_->Log(); }
  static FaultProxy& Proxy() { return *proxy_; }

  // A simple job of the disk backing up each local folder (below Local()) into its
  // remote folder ("/Backup/", with a trailing '/').
  BackupJobConfig& AddJob(const std::vector<std::pair<std::string, std::string>>& folders);
  // A job object for the configuration: online, the test's clock when one is set.
  std::unique_ptr<SimpleBackupJob> MakeJob(BackupJobConfig& config);
  // Starts a run and waits for it (and its report) to end; the run's summary.
  RecordingActivityLog::Summary RunJob(SimpleBackupJob& job);

  // A path below the local folder of the test.
  std::string Local(const std::string& relative) const { return local_.File(relative); }
  // Writes the file (making its folders) and gives it the modification time (0 leaves it).
  void WriteLocal(const std::string& relative, const std::string& bytes, int64_t mtime = 0);

  std::string ReadRemote(const std::string& path);
  bool RemoteExists(const std::string& path);
  // Leaf names of the remote folder in listing order; empty when it does not exist.
  std::vector<std::string> RemoteNames(const std::string& folder);
  std::unique_ptr<DirectoryEntry> RemoteEntry(const std::string& path);
  // Writes a remote file as another computer would (no attributes).
  void WriteRemote(const std::string& path, const std::string& bytes);

  // The summaries of the backup reports the stand-in received: the query after "?".
  std::vector<std::string> Reports();

  static inline std::unique_ptr<FaultProxy> proxy_;
  TestRoot root_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> manager_;
  TempDir local_{"kdlocal"};
  std::function<int64_t()> clock_;  // the jobs' clock when set
};

// A query value of a report: "name=value" in the query text (the value as sent).
std::string QueryValue(const std::string& query, const std::string& name);
