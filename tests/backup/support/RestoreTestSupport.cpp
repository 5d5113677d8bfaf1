/*
 * Puts known entries into a vault and runs restores of them on an engine whose S3 traffic passes
 * through a fault proxy. The seeder opens one backup when constructed, feeds local entries through
 * the block feed into chunks and files rows, and must be finished before its versions count as a
 * completed backup. The fixture keeps one proxy for the suite and builds services and vault anew
 * for a test. Restores are queued to the engine's worker and awaited through the activity log;
 * tests then look at summaries, recorded events, proxy request lines and the restored tree.
 */
#include "tests/backup/support/RestoreTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <thread>

#include "foundation/port/KFileAccess.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/net/support/S3TestSupport.h"

// ---- VaultSeeder

VaultSeeder::VaultSeeder(BlockBackupManager& manager)
    : manager_(manager),
      feed_(std::make_unique<BackupStreamFeed>(manager.Database(), manager.Chunks())),
      op_(std::make_unique<BackupFeedOperation>()) {
  // The feed fills this operation's fileRecord while a stream passes through it, and Add then
  // stores that record, so the two must be tied together before the first entry.
  feed_->SetActiveOperation(op_.get());
  manager_.Chunks().ResetForRun();
  backupId_ = manager_.Database().AddBackup(1, CleanupIndexCurrent);
}

VaultSeeder::~VaultSeeder() {
  // Without Finish the backup stays in its initial state and its uploads are dropped, for example
  // when a test leaves early through an exception.
  if (!finished_) manager_.Chunks().AbortUploads();
}

int64_t VaultSeeder::Add(const std::string& path, const std::string& vaultFolder) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // lstat describes the link itself, so a link to a folder becomes kEntryLink. Sockets, pipes and
  // devices fall through to kEntrySpecial.
  const int kind = S_ISDIR(st.st_mode)   ? kEntryFolder
                   : S_ISLNK(st.st_mode) ? kEntryLink
                   : S_ISREG(st.st_mode) ? kEntryFile
                                         : kEntrySpecial;
  BackupFileRecord& record = op_->fileRecord;
  // One record serves one entry after another, so it is cleared before the feed writes to it. The
  // columns taken from the path and lstat are set after the stream has ended.
  record.Clear();
  op_->BeginFile(kOrdinaryBlocks.minBlockSize, kOrdinaryBlocks.divisor, kOrdinaryBlocks.maxBlockSize);
  KFileAccess access;
  access.BackupFile(kind, path.c_str(), *feed_, 0);
  feed_->EndFile();

  BackupDB& db = manager_.Database();
  // "/tmp/a/b.txt" gives the folder "/tmp/a" and below the file name "b.txt". A path ending in '/'
  // would give an empty file name, so pass paths without one.
  const std::string folder = vaultFolder.empty() ? path.substr(0, path.rfind('/')) : vaultFolder;
  record.fileId = db.NextFileId();
  record.directoryId = db.GetDirectoryId(folder.c_str(), true);
  record.filename = path.substr(path.rfind('/') + 1).c_str();
  record.type = kind;
  record.lastModified = st.st_mtime;
  record.addedInBackupId = backupId_;
  record.backupJobId = 1;
  record.deviceId = int64_t(st.st_dev);
  record.deviceFileId = int64_t(st.st_ino);
  db.AddFile(record);
  return record.fileId;
}

void VaultSeeder::AddTree(const std::string& path) {
  Add(path);
  struct stat st;
  // A link to a folder ends the descent here, which also keeps link cycles from recursing forever.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  // directory_iterator has no defined order; sorting makes file ids and chunk contents come out
  // the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) AddTree(path + "/" + name);
}

int64_t VaultSeeder::AddInline(const std::string& folder, const std::string& name, const std::string& stream,
                               int64_t size, int64_t dataOffset, int type, const CStr& metadata) {
  BackupDB& db = manager_.Database();
  BackupFileRecord record;
  record.fileId = db.NextFileId();
  record.directoryId = db.GetDirectoryId(folder.c_str(), true);
  record.filename = CStr(std::string_view(name));
  // This path skips the feed and the chunk manager. Size and data offset are stored as given and
  // are not checked against the stream, so a test can make rows that disagree with their data.
  record.blockData = CStr(std::string_view(stream));
  record.size = size;
  record.dataOffset = dataOffset;
  record.type = type;
  record.metadata = metadata;
  record.lastModified = 1500000000;
  record.addedInBackupId = backupId_;
  record.backupJobId = 1;
  db.AddFile(record);
  return record.fileId;
}

void VaultSeeder::Finish() {
  // The backup is marked completed after its chunks are uploaded. finished_ comes last, so if
  // either call throws, the destructor still aborts the uploads.
  manager_.Chunks().WaitForUploads();
  manager_.Database().SetBackupState(backupId_, kBackupCompleted);
  finished_ = true;
}

// ---- VaultRestoreTest

void VaultRestoreTest::SetUpTestSuite() { proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port()); }

void VaultRestoreTest::TearDownTestSuite() { proxy_.reset(); }

void VaultRestoreTest::SetUp() {
  RecordingLogTest::SetUp();
  proxy_->Clear();
  PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
  services_ = std::make_unique<RunServices>();
  vault_ = std::make_unique<TestVault>(proxy_->Port());
  vault_->Settings().loginTicket.Set("restore-ticket");
  vault_->Create();
  // Waits of the chunk manager return at once, so tests with injected faults do not sit through
  // retry pauses.
  Engine().Chunks().SetSleeper([](int) {});
}

void VaultRestoreTest::TearDown() {
  // The vault goes first because its engine may still talk to the services while it stops; the
  // services then put the saved hosts back.
  vault_.reset();
  KestrelOnlineCheck::ResetGlobal();
  services_.reset();
  RecordingLogTest::TearDown();
}

int VaultRestoreTest::BackUp(const std::string& folder) {
  vault_->RunBackup(NewBlockJob(folder));
  // On an empty table max() yields one row holding null, which Query returns as "NULL"; that and
  // an empty result both become id 0.
  const std::vector<std::string> ids = vault_->Query("select max(backupid) from backups where state=1");
  return ids.empty() || ids[0] == "NULL" ? 0 : std::stoi(ids[0]);
}

void VaultRestoreTest::RunRestore(RestoreFileList* list) {
  RunRestoreCancelling(list, [] { return false; });
}

void VaultRestoreTest::RunRestoreCancelling(RestoreFileList* list, const std::function<bool()>& cancelWhen) {
  // Counted before queueing, so summaries of earlier runs are not taken for this one. The loop
  // below gives up after 120000 polls of at least a millisecond, about two minutes or more.
  const size_t ended = Log().Summaries().size();
  Engine().QueueRestore(list);
  bool cancelled = false;
  // The restore's summary comes at its end.
  for (int i = 0; i < 120000 && Log().Summaries().size() == ended; i++) {
    // Cancel is sent once; after that cancelWhen is not asked again.
    if (!cancelled && cancelWhen()) {
      Engine().Cancel();
      cancelled = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(Log().Summaries().size(), ended) << "the restore did not end";
  // The summary can be logged while the worker is still winding up, so wait for it before the
  // caller touches the vault.
  ASSERT_TRUE(vault_->AwaitIdle());
}

RestoreFileList* VaultRestoreTest::ItemList(int backupId, const std::string& remotePath, const std::string& localPath,
                                            bool isDir, int options) {
  auto* list = new RestoreFileList;
  list->restoreOptions = options;
  list->AddFile(remotePath.c_str(), localPath.c_str(), isDir, false, backupId, true, 0);
  return list;
}

std::vector<VaultRestoreTest::Event> VaultRestoreTest::Events() {
  std::vector<Event> out;
  const std::string prefix = "/api/event?tag=";
  for (const RunServices::Request& r : services_->Events()) {
    // "/api/event?tag=a&message=b" becomes "a/b", and parameters after the message stay attached.
    // The min keeps substr from throwing on a path shorter than the prefix.
    Event event{r.path.substr(std::min(r.path.size(), prefix.size())), r.body};
    const size_t amp = event.tagAndMessage.find("&message=");
    if (amp != std::string::npos) event.tagAndMessage.replace(amp, 9, "/");
    out.push_back(event);
  }
  return out;
}

RecordingActivityLog::Summary VaultRestoreTest::LastSummary() {
  const auto summaries = Log().Summaries();
  // EXPECT instead of ASSERT, since a function returning a value cannot use ASSERT; the test fails
  // but goes on with an empty summary.
  EXPECT_FALSE(summaries.empty());
  return summaries.empty() ? RecordingActivityLog::Summary{} : summaries.back();
}

int VaultRestoreTest::ChunkGets() {
  int n = 0;
  // Counts requests as the proxy saw them, so a chunk fetched again after a fault counts twice.
  for (const std::string& line : proxy_->Requests())
    if (line.compare(0, 4, "GET ") == 0 && line.find("/CHUNKS/") != std::string::npos) n++;
  return n;
}

std::vector<std::string> VaultRestoreTest::ObjectNames() {
  ListingCollector listing;
  NewS3Request(vault_->Bucket())->GetObjectListCB("", ListingCollector::Add, &listing, nullptr, 0, nullptr);
  std::vector<std::string> names = listing.Names();
  std::sort(names.begin(), names.end());
  return names;
}

std::string VaultRestoreTest::ObjectData(const std::string& name) {
  ReadSink sink;
  ReadObject(*NewS3Request(vault_->Bucket()), name, sink);
  return sink.data;
}

void VaultRestoreTest::ReplaceObject(const std::string& name, const std::string& data) {
  PutObject(*NewS3Request(vault_->Bucket()), name, data);
}

// ---- Local trees

std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> out;
  for (const TreeEntry& e : ReadTree(root)) {
    const std::string name = e.path.substr(e.path.rfind('/') == std::string::npos ? 0 : e.path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    const std::string suffix = dot == std::string::npos ? "" : name.substr(dot + 1);
    // The empty check matters because all_of is true for an empty range: a name ending in '.'
    // would otherwise count as digits. "b.txt.123" matches, but so does a test's own "photo.2024",
    // so do not give source files such names.
    const bool digits = !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), ::isdigit);
    if (digits || suffix == "old" || name.compare(0, 11, ".kdrestore-") == 0) out.push_back(e.path);
  }
  return out;
}

void SetTimes(const std::string& path, int64_t time) {
  struct timespec times[2] = {{time_t(time), 0}, {time_t(time), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the times of " + path);
}

void SetUserXattr(const std::string& path, const std::string& name, const std::string& value) {
  // The name needs its namespace, as in "user.color". Flags of 0 create the attribute or replace
  // it. The call does not follow links, and Linux refuses user attributes on a link, which ends in
  // the exception.
  if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    throw std::runtime_error("cannot set " + name + " on " + path);
}
