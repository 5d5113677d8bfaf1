/*
 * Lets a sync test write both sides, run one job and read the outcome back as plain values.
 * WriteLocal and WriteRemote set bytes and times, RunOnce runs a SyncJob over folder_, the disk
 * and host_, and PlanOf turns its plan into sorted text. LocalTree and RemoteTree use the same
 * keys, relative paths with a slash after folders, so one expected map serves both. Rows are read
 * from the database in the local root, which FreshTrees removes along with the files. The disk and
 * host at the top let a test make listings fail and act while the job waits to be online.
 */
#include "tests/sync/job/SyncJobTestSupport.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "backup/jobs/SimpleBackupSyncUtilities.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelVolumes.h"
#include "foundation/threads/OnlineWait.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/state/SyncDB.h"
#include "tests/support/OnlineCheckStandin.h"

namespace fs = std::filesystem;

// Fails the first listings of failPath and then recovers: with failures = 2, two calls throw and
// the third is answered. failed counts the refusals, so a test can tell that the fault was met.
std::unique_ptr<DirectoryList> ListingFaultDisk::GetDirectoryListing(const char* path, bool* found) {
  if (failPath == path && failures > 0) {
    --failures;
    ++failed;
    KD_THROW(xConnectFailed, "listing of %s refused", path);
  }
  return PlainMemoryDisk::GetDirectoryListing(path, found);
}

BucketManagerStandIn::Factory ListingFaultDisk::Factory() {
  return [](const BucketConfig&) -> KestrelDiskBase* {
    auto* disk = new ListingFaultDisk();
    // Retries go on without real waiting.
    disk->SetRetrySleeper([](int) {});
    return disk;
  };
}

// Returns true when the wait ended with an abort and false when the connection came back.
bool TestSyncHost::WaitUntilOnline() {
  ++waits;
  // Called before the wait begins, so a test can restore the connection or set abort here and the
  // wait then sees it.
  if (onWait) onWait();
  OnlineWait offline;
  offline.online = [](bool allowCached) { return KestrelOnlineCheck::Global().IsOnline(allowCached); };
  offline.stopped = [this] { return abort.load(); };
  ::WaitUntilOnline(offline);
  return abort.load();
}

void SyncJobTest::SetUpTestSuite() { online_ = std::make_unique<OnlineCheckStandin>(); }
void SyncJobTest::TearDownTestSuite() { online_.reset(); }

void SyncJobTest::SetUp() {
  DiskTest::SetUp();
  online_->Use();
  // Asks without the cache, so an answer left by an earlier test does not count.
  ASSERT_TRUE(KestrelOnlineCheck::Global().IsOnline(false));
  BeforeDiskStart();
  StartDisk();
  host_ = std::make_unique<TestSyncHost>(settings_->CacheFolder());
  folder_.directoryName.value = local_.Path().c_str();
  folder_.basePath.value = "/Sync";
}

void SyncJobTest::TearDown() {
  // A case answer set by a test would otherwise outlast it and reach the next one.
  ResetCaseSensitivityCache();
  DiskTest::TearDown();
}

void SyncJobTest::WriteLocal(const std::string& relative, const std::string& bytes, int64_t mtime) {
  const std::string path = Local(relative);
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is closed at the end of this statement. Were it still open, a later flush
  // would overwrite the time set below.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_TRUE(SetFileTimes(path.c_str(), mtime));
}

std::string SyncJobTest::Md5Of(const std::string& path) {
  MD5Hasher hasher;
  EXPECT_TRUE(hasher.AddFile(path.c_str()));
  unsigned char digest[16];
  hasher.Final(digest);
  char hex[33];
  // Each call writes two digits and a terminator, which the next call overwrites. The last starts
  // at hex + 30 and puts its terminator in hex[32], the final element.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// Stores the time and the MD5 as attributes of the object. The scratch file exists because Md5Of
// reads from a path.
void SyncJobTest::WriteRemote(const std::string& relative, const std::string& bytes, int64_t mtime) {
  TempDir scratch("kdmd5");
  const std::string file = scratch.File("f");
  std::ofstream(file, std::ios::binary) << bytes;
  const CStr attributes = Attributes({{"mtime", std::to_string(mtime)}, {"md5", Md5Of(file)}});
  EnsureRemoteFolders("/Sync/" + relative);
  StringSource source(bytes);
  Disk().WriteFile(("/Sync/" + relative).c_str(), int64_t(bytes.size()), StringSource::Read, &source, false, false,
                   &attributes, nullptr, nullptr, 0, nullptr);
}

// Makes each missing parent but not the last part: "/Sync/sub/b.txt" gives "/Sync" and then
// "/Sync/sub". The search starts at 1 to pass over the leading slash.
void SyncJobTest::EnsureRemoteFolders(const std::string& path) {
  size_t start = 1;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string folder = path.substr(0, slash);
    if (!PathExists(Disk(), folder.c_str())) MakeDirectory(folder);
  }
}

void SyncJobTest::RemoveLocal(const std::string& relative) { fs::remove_all(Local(relative)); }

// The path has to exist; a missing one fails the test, unlike in RemoveLocal, where remove_all
// accepts it.
void SyncJobTest::RemoveRemote(const std::string& relative) {
  const std::string path = "/Sync/" + relative;
  std::unique_ptr<DirectoryEntry> e = Disk().GetFileInfo(path.c_str());
  ASSERT_TRUE(e);
  if (e->isDirectory)
    Disk().DeleteDirectoryTree(path.c_str(), nullptr, 0, nullptr);
  else
    Disk().DeletePath(path.c_str(), 0, nullptr);
}

SyncTree SyncJobTest::LocalTree() {
  SyncTree tree;
  const fs::path root(local_.Path());
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    // Leaves out the database, and with it anything in the root whose name begins with its file
    // name.
    if (relative.rfind(SyncDB::kFileName, 0) == 0) continue;
    // Links are tested first because is_directory follows them, and a link to a folder would be
    // listed as a folder.
    if (it->is_symlink())
      tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[relative + "/"] = "";
    else
      tree[relative] = ReadWholeFile(it->path().string());
  }
  return tree;
}

// A missing "/Sync" gives an empty tree, so a test can compare before anything was uploaded.
SyncTree SyncJobTest::RemoteTree() {
  SyncTree tree;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                         const std::string& relative) {
    bool found = false;
    std::unique_ptr<DirectoryList> listing = Disk().GetDirectoryListing(path.c_str(), &found);
    if (!listing) return;
    for (const DirectoryEntry* e = listing->First(); e; e = DirectoryList::Next(e)) {
      const std::string name = e->LeafName();
      if (e->isDirectory) {
        tree[relative + name + "/"] = "";
        walk(path + "/" + name, relative + name + "/");
      } else {
        tree[relative + name] = Read(path + "/" + name, true);
      }
    }
  };
  if (PathExists(Disk(), "/Sync")) walk("/Sync", "");
  return tree;
}

// Takes the path without a trailing slash, for folders too. ExpectRowsOfSyncedFiles reads 0 as no
// row.
int64_t SyncJobTest::Row(const std::string& relative) {
  SyncDB db;
  db.Open(Local(SyncDB::kFileName).c_str());
  return db.GetLastModified(Local(relative).c_str());
}

// An empty relative path means the sync root itself.
std::unique_ptr<SyncFileSystemEvent> SyncJobTest::FolderEvent(const std::string& relative, bool rescan) {
  const std::string path = relative.empty() ? local_.Path() : Local(relative);
  return std::make_unique<SyncFileSystemEvent>(0, rescan, fseFolder, kChangeChanged, path.c_str(), kSyncSideLocal,
                                               local_.Path().c_str(), "/Sync");
}

// An empty result means the test can go on; otherwise the text is the reason it cannot.
std::string WhyNoOtherUser() {
  if (geteuid() != 0) return "needs root to act as another user";
  if (getpwuid(kOtherUid) || getgrgid(kOtherGid)) return "the unused user id is used here";
  return std::string();
}

void GiveToOtherUser(const std::string& folder) {
  chmod(folder.c_str(), 0755);
  // lchown changes a link itself and not its target, which may lie outside the folder.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(lchown(e.path().c_str(), kOtherUid, kOtherGid), 0) << e.path();
  ASSERT_EQ(lchown(folder.c_str(), kOtherUid, kOtherGid), 0);
}

std::string Describe(const SyncTree& tree) {
  std::string out = "{";
  for (const auto& [path, bytes] : tree) out += " " + path + (bytes.empty() ? "" : "=" + bytes.substr(0, 40));
  return out + " }";
}

// An exception from the job becomes a test failure, but the plan made up to then is still
// returned, so the caller's comparison adds to the report.
SyncRunTest::Outcome SyncRunTest::RunOnce(std::unique_ptr<SyncFileSystemEvent> event) {
  QueuedSyncOperation operation(folder_, &Disk(), std::move(event), false, 0);
  SyncJob job(operation, *host_);
  try {
    job.Run();
  } catch (const KDException& e) {
    ADD_FAILURE() << "the run failed: " << e.codeString.c_str() << " " << e.errorDetails.c_str();
  }
  return PlanOf(job);
}

// Paths lose their root: "/Sync/sub/b.txt" becomes "sub/b.txt". Sorting makes the text independent
// of the order in which the job found things.
SyncRunTest::Outcome SyncRunTest::PlanOf(const SyncJob& job) {
  const std::string root = local_.Path() + "/";
  std::vector<std::string> words;
  for (const SyncFoundEntry& e : job.Plan().found)
    if ((e.state == kFoundFileNew || e.state == kFoundFileModified) && !e.download)
      words.push_back("up " + e.LocalPath().substr(root.size()) + (e.isDirectory ? "/" : ""));
  for (const std::string& remote : job.DownloadPaths()) {
    const std::string relative = remote.substr(std::string("/Sync/").size());
    bool conflict = false;
    // A download counts as a conflict when a found entry for the same local path has a rename
    // destination, meaning that the local file is moved aside first.
    for (const SyncFoundEntry& e : job.Plan().found)
      conflict = conflict || (e.renameDestination && e.LocalPath() == root + relative);
    words.push_back("down " + relative + (conflict ? " (conflict)" : ""));
  }
  for (const SyncLocalDeletion& d : job.Plan().localDeletions)
    words.push_back("del-local " + d.path.substr(root.size()) + (d.isDirectory ? "/" : ""));
  for (const DeletedFileInfo* d = job.Plan().remoteDeletions.Files().First(); d; d = DeletedFileList::Entries::Next(d))
    words.push_back("del-remote " + std::string(d->path).substr(std::string("/Sync/").size()) + (d->isDir ? "/" : ""));
  std::sort(words.begin(), words.end());
  Outcome outcome;
  for (const std::string& w : words) outcome.plan += (outcome.plan.empty() ? "" : ", ") + w;
  outcome.errors = job.ErrorCount();
  return outcome;
}

// Equal bytes and times on both sides, so the run transfers nothing and only records rows. Files a
// caller adds beforehand have to match in the same way, or the empty plan fails.
void SyncRunTest::SyncedBaseline() {
  WriteLocal("a.txt", "alpha", kOld);
  WriteLocal("sub/b.txt", "beta", kOld);
  WriteRemote("a.txt", "alpha", kOld);
  WriteRemote("sub/b.txt", "beta", kOld);
  ASSERT_EQ(RunOnce().plan, "");
  ASSERT_EQ(Row("a.txt"), kOld);
}

void SyncRunTest::ExpectRowsOfSyncedFiles() {
  const SyncTree local = LocalTree();
  const SyncTree remote = RemoteTree();
  for (const auto& [path, bytes] : local) {
    auto it = remote.find(path);
    if (it == remote.end() || it->second != bytes) continue;
    // Subtracts 1 for a folder key and 0 for a file, so "sub/" is looked up as "sub".
    EXPECT_NE(Row(path.substr(0, path.size() - (path.back() == '/'))), 0) << path;
  }
}

// Removing the local folder also removes the database in it, so the next run starts without rows.
void SyncRunTest::FreshTrees() {
  fs::remove_all(local_.Path());
  fs::create_directories(local_.Path());
  if (PathExists(Disk(), "/Sync")) Disk().DeleteDirectoryTree("/Sync", nullptr, 0, nullptr);
  ResetCaseSensitivityCache();
}

// Works on a copy; a path already present gets the new bytes, others are added.
SyncTree With(SyncTree tree, const SyncTree& more) {
  for (const auto& [path, bytes] : more) tree[path] = bytes;
  return tree;
}

// Erases exact keys only, so leaving out a folder means naming its contents too, as kNoSub does.
SyncTree Without(SyncTree tree, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) tree.erase(path);
  return tree;
}

// The trees below are derived from this one and have to stay after it, since objects in one source
// file are initialised from top to bottom.
const SyncTree kBaseline = {{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}};
const SyncTree kRemoteEdited = With(kBaseline, {{"a.txt", "alpha 2"}});
const SyncTree kLocalEdited = With(kBaseline, {{"a.txt", "alpha 3"}});
const SyncTree kNoA = Without(kBaseline, {"a.txt"});
const SyncTree kNoSub = Without(kBaseline, {"sub/", "sub/b.txt"});

// Both the length and the time differ from the baseline. The offset, 50 here and 70 in LocalEdit,
// lets a row show which side its time came from.
void RemoteEdit(SyncJobTest& t) { t.WriteRemote("a.txt", "alpha 2", SyncJobTest::kOld + 50); }
void LocalEdit(SyncJobTest& t) { t.WriteLocal("a.txt", "alpha 3", SyncJobTest::kOld + 70); }
void DeletedLocally(SyncJobTest& t) { t.RemoveLocal("a.txt"); }
