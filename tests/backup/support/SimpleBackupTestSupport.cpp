#include "tests/backup/support/SimpleBackupTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "backup/engine/BackupReporting.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KestrelSetting.h"
#include "tests/net/support/S3TestSupport.h"

namespace {

// Reports go to the suite's stand-in for the life of one test.
std::unique_ptr<ScopedKestrelSetting> g_reportHost;

}  // namespace

void SimpleBackupTest::SetUpTestSuite() { TLSStandinNetTest::SetUpTestSuite(); }

void SimpleBackupTest::TearDownTestSuite() {
  proxy_.reset();
  TLSStandinNetTest::TearDownTestSuite();
}

void SimpleBackupTest::SetUp() {
  TLSStandinNetTest::SetUp();
  // The proxy exists only once a test of the suite has asked for an S3 disk; faults left by that
  // test must not reach this one.
  if (proxy_) proxy_->Clear();
  settings_ = std::make_unique<TestSettings>();
  g_reportHost = std::make_unique<ScopedKestrelSetting>(backupReportHostSetting, Host().c_str());
}

void SimpleBackupTest::TearDown() {
  // The disk was started from a configuration that settings_ holds, so the manager goes before the
  // settings.
  manager_.reset();
  settings_.reset();
  g_reportHost.reset();
  TLSStandinNetTest::TearDown();
}

KestrelDiskBase& SimpleBackupTest::StartDisk(Backend backend) {
  std::string bucket = "memory-disk";
  if (backend == Backend::kS3 || backend == Backend::kFormat20S3) {
    if (!proxy_) proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
    // The bucket is made before S3 is pointed at the proxy, so that faults and recorded requests
    // concern the disk's own traffic.
    bucket = NewS3rverBucket();
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
  }
  config_ = &settings_->AddDisk(bucket);
  manager_ = std::make_unique<BucketManagerStandIn>(DiskFactory(backend, false));
  return manager_->Start(*config_);
}

BackupJobConfig& SimpleBackupTest::AddJob(const std::vector<std::pair<std::string, std::string>>& folders) {
  auto* job = new BackupJobConfig();
  job->backupJobType.Set(bjSimple);
  job->jobName.Set("Files");
  // A manual schedule leaves starting the run to the test.
  job->schedule.interval.Set(biManual);
  for (const auto& [local, remote] : folders) {
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.Set(Local(local).c_str());
    folder->basePath.Set(remote.c_str());
    job->AddBackupDirectory(folder);
  }
  config_->AddBackupJob(job);
  return *job;
}

std::unique_ptr<SimpleBackupJob> SimpleBackupTest::MakeJob(BackupJobConfig& config) {
  auto job = std::make_unique<SimpleBackupJob>(&Disk(), &config);
  // The probe answers true at once, so a run does not depend on a network check. A test that sets
  // clock_ must do so before this call.
  job->SetOnlineProbe([] { return true; });
  if (clock_) job->SetClock(clock_);
  return job;
}

RecordingActivityLog::Summary SimpleBackupTest::RunJob(SimpleBackupJob& job) {
  // Exactly one new summary is expected; a run that logs none or two fails the test and returns an
  // empty one.
  const size_t before = Log().Summaries().size();
  EXPECT_TRUE(job.StartBackup());
  job.WaitForThreads();
  EXPECT_FALSE(job.IsRunning());
  const auto summaries = Log().Summaries();
  if (summaries.size() != before + 1) {
    ADD_FAILURE() << "no run summary";
    return {};
  }
  return summaries.back();
}

void SimpleBackupTest::WriteLocal(const std::string& relative, const std::string& bytes, int64_t mtime) {
  const std::string path = Local(relative);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteWholeFile(path, bytes);
  // Times are set after writing, since the write itself would move them to now. As 0 means "leave
  // it", the epoch cannot be requested.
  if (mtime != 0) {
    const timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
}

std::string SimpleBackupTest::ReadRemote(const std::string& path) {
  StringSink sink;
  Disk().ReadFile(path.c_str(), StringSink::Write, &sink, false, true, 0);
  return sink.data;
}

bool SimpleBackupTest::RemoteExists(const std::string& path) { return PathExists(Disk(), path.c_str()); }

std::vector<std::string> SimpleBackupTest::RemoteNames(const std::string& folder) {
  std::unique_ptr<DirectoryList> list = Disk().GetDirectoryListing(folder.c_str(), nullptr);
  std::vector<std::string> names;
  for (DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) names.emplace_back(e->LeafName());
  return names;
}

std::unique_ptr<DirectoryEntry> SimpleBackupTest::RemoteEntry(const std::string& path) {
  return Disk().GetFileInfo(path.c_str());
}

void SimpleBackupTest::WriteRemote(const std::string& path, const std::string& bytes) {
  StringSource source(bytes);
  Disk().WriteFile(path.c_str(), int64_t(bytes.size()), StringSource::Read, &source, true, false, nullptr, nullptr,
                   nullptr, 0, nullptr);
}

std::vector<std::string> SimpleBackupTest::Reports() {
  std::vector<std::string> queries;
  for (const SeenRequest& request : SeenRequests(*server_)) {
    if (request.path.find("/services/submitbackupreport.ashx?") != 0) continue;
    queries.push_back(request.path.substr(request.path.find('?') + 1));
  }
  return queries;
}

std::string QueryValue(const std::string& query, const std::string& name) {
  const std::string key = name + "=";
  // Searching for "&name=" keeps "id" from matching inside "jobid"; a name at the very start has
  // no '&' and is compared separately. In "a=1&b=22" the name "b" is found at 3, moved to 4, and
  // its value starts at 6. For the last value find returns npos, and substr stops at the end of
  // the text.
  size_t at = query.find("&" + key);
  at = query.compare(0, key.size(), key) == 0 ? 0 : at == std::string::npos ? at : at + 1;
  if (at == std::string::npos) return "<none>";
  const size_t start = at + key.size();
  return query.substr(start, query.find('&', start) - start);
}
