#include "tests/backup/support/VaultEngineSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "backup/cleanup/GarbageCollectionHelper.h"
#include "backup/engine/BackupReporting.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/threads/KClock.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "tests/backup/support/VaultManagerSupport.h"
#include "tests/net/support/GatewayTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"

// ---- the disk in memory

namespace {

// Passes on the first `left` bytes and swallows the rest, so the download itself runs to its end
// while the receiver gets a truncated snapshot. With 100 left, two pieces of 64 bytes arrive as 64
// and 36, and later pieces are dropped.
struct CutSink {
  HTTPDataCallback data;
  void* context;
  int64_t left;

  static void Write(const char* bytes, int length, HTTPDataReceivedContext& http) {
    auto* self = static_cast<CutSink*>(http.userData);
    const int n = int(std::min<int64_t>(length, self->left));
    self->left -= n;
    // The receiver expects its own pointer in userData, while the original context must keep
    // pointing at this sink for the next piece. Hence a copy; whatever the receiver changes in it
    // does not travel back.
    HTTPDataReceivedContext inner = http;
    inner.userData = self->context;
    if (n > 0) self->data(bytes, n, inner);
  }
};

}  // namespace

void FaultyVaultDisk::DownloadBackupDatabase(const char* vaultGUID, int sequence, bool cleanupJournal,
                                             HTTPDataCallback data, void* context, int64_t logID) {
  snapshotDownloads++;
  // A negative value means no cut; 0 lets the download run but delivers nothing. The counter above
  // includes cut downloads.
  const int64_t cut = cutDownloadsAt.load();
  if (cut < 0) return AdvMemoryDisk::DownloadBackupDatabase(vaultGUID, sequence, cleanupJournal, data, context, logID);
  // The sink lives on this stack frame, so the base download must make its callbacks before it
  // returns.
  CutSink sink{data, context, cut};
  AdvMemoryDisk::DownloadBackupDatabase(vaultGUID, sequence, cleanupJournal, CutSink::Write, &sink, logID);
}

std::vector<BackupDatabaseInfo> FaultyVaultDisk::GetBackupDatabaseList(const char* vaultGUID) {
  std::vector<BackupDatabaseInfo> list = AdvMemoryDisk::GetBackupDatabaseList(vaultGUID);
  {
    // The lock covers just the list of times; the hiding below works on atomics.
    std::lock_guard<std::mutex> guard(sessionLock_);
    listingTimes_.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(KClock::Current().Now().time_since_epoch()).count());
  }
  int hidden = hiddenSnapshot.load();
  // A lagging listing shows the snapshot once it has caught up.
  int left = hiddenListings.load();
  // Uses up one hidden listing without going below 0 when several threads list at once; a failed
  // exchange reloads left. Afterwards left is the count before this call: starting from 2, the
  // first two listings see 2 and 1 and hide the snapshot, the third sees 0 and shows it. A
  // negative count is not used up and hides the snapshot in every listing.
  while (left > 0 && !hiddenListings.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) hidden = -1;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [hidden](const BackupDatabaseInfo& info) { return info.sequence == hidden; }),
             list.end());
  return list;
}

int64_t FaultyVaultDisk::UploadBackupDatabase(const char* vaultGUID, int sequence, int baseSequence,
                                              bool cleanupJournal, int64_t size, HTTPBodySource source, void* context,
                                              int64_t logID) {
  // The hook runs before anything is stored, so one that throws makes the upload fail without
  // leaving a snapshot.
  if (onDatabaseUpload) onDatabaseUpload(sequence, cleanupJournal);
  return AdvMemoryDisk::UploadBackupDatabase(vaultGUID, sequence, baseSequence, cleanupJournal, size, source, context,
                                             logID);
}

void FaultyVaultDisk::DeleteChunk(const char* vaultGUID, int64_t chunkID, int64_t logID) {
  // Called ahead of the removal; a hook that throws keeps this call from deleting the chunk.
  if (onDeleteChunk) onDeleteChunk(chunkID);
  AdvMemoryDisk::DeleteChunk(vaultGUID, chunkID, logID);
}

std::vector<int64_t> FaultyVaultDisk::SnapshotListingTimes() {
  // Returns a copy made under the lock, as engine threads may add times meanwhile.
  std::lock_guard<std::mutex> guard(sessionLock_);
  return listingTimes_;
}

void FaultyVaultDisk::RecordSessionCall(const std::string& call) {
  std::lock_guard<std::mutex> guard(sessionLock_);
  sessionCalls_.push_back(call);
}

std::vector<std::string> FaultyVaultDisk::SessionCalls() {
  std::lock_guard<std::mutex> guard(sessionLock_);
  return sessionCalls_;
}

void FaultyVaultDisk::ClearSessionCalls() {
  std::lock_guard<std::mutex> guard(sessionLock_);
  sessionCalls_.clear();
}

CStr FaultyVaultDisk::GCStart(const char* vaultGUID, int64_t logID, const std::atomic<bool>* cancel) {
  // Session calls are recorded before they are carried out, so one that fails still shows up in
  // the list, in the order the calls came in.
  RecordSessionCall("start");
  return AdvMemoryDisk::GCStart(vaultGUID, logID, cancel);
}

void FaultyVaultDisk::GCCreateChunk(const char* sessionID, int64_t chunkID, int64_t logID) {
  RecordSessionCall("create " + std::to_string(chunkID));
  AdvMemoryDisk::GCCreateChunk(sessionID, chunkID, logID);
}

bool FaultyVaultDisk::GCDownloadAndRepackChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID,
                                               const char* repackText, int64_t logID) {
  RecordSessionCall("repack " + std::to_string(chunkID));
  // The repack is already recorded here but not yet done, which lets a test change the chunk,
  // cancel or throw at exactly this point.
  if (onRepack) onRepack(chunkID);
  return AdvMemoryDisk::GCDownloadAndRepackChunk(vaultGUID, sessionID, chunkID, repackText, logID);
}

bool FaultyVaultDisk::GCUploadChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID, int64_t logID) {
  RecordSessionCall("upload " + std::to_string(chunkID));
  return AdvMemoryDisk::GCUploadChunk(vaultGUID, sessionID, chunkID, logID);
}

void FaultyVaultDisk::GCComplete(const char* sessionID, int64_t logID) {
  RecordSessionCall("complete");
  AdvMemoryDisk::GCComplete(sessionID, logID);
}

// ---- options

BackendOptions& FixedBackendOptions(const std::string& document) {
  static std::mutex lock;
  // Kept to the end of the program: disks may read them while it exits.
  static auto* fetched = new std::map<std::string, std::unique_ptr<BackendOptions>>();
  // Held through the whole fetch: a document is fetched once even if two threads ask for it, and
  // two fetches cannot swap the global hosts under each other.
  std::lock_guard<std::mutex> guard(lock);
  // Map nodes do not move when others are added, and the options sit behind a pointer, so the
  // returned reference stays valid until the program ends.
  std::unique_ptr<BackendOptions>& options = (*fetched)[document];
  if (!options) {
    HttpStandin server;
    server.SetOptions(document);
    const KestrelHostSettings saved = KestrelHosts::Get();
    KestrelHostSettings hosts = saved;
    hosts.onlineCheckURL = server.BaseURL().c_str();
    KestrelHosts::Set(hosts);
    options = std::make_unique<BackendOptions>([](int) {});
    options->GetOption(kOptionChunkValidation, "1", nullptr);
    KestrelHosts::Set(saved);
    // The document is kept for the program; the stand-in is no longer needed.
  }
  return *options;
}

BackendOptions& DefaultTestOptions() {
  return FixedBackendOptions("<options><serversidegc>0</serversidegc></options>");
}

BackendOptions& NoValidationOptions() {
  return FixedBackendOptions("<options><chunkvalidation>0</chunkvalidation><serversidegc>0</serversidegc></options>");
}

// ---- the vault

TestVault::TestVault(int s3Port, const std::string& bucket, const std::string& cacheFolder, const VaultDiskSetup& setup)
    : settings_(cacheFolder), manager_([s3Port, setup](const BucketConfig&) -> KestrelDiskBase* {
        // Port and setup are captured by value, because the manager keeps this factory and calls
        // it after the initializer list, and the caller's setup may not live as long.
        KestrelDiskAdv* disk;
        if (s3Port == 0) {
          auto* memory = new FaultyVaultDisk();
          memory->SetRetrySleeper([](int) {});
          // A cleanup records the ETag of each chunk it repacks as the chunk's MD5.
          memory->Storage().SetContentETags(true);
          disk = memory;
        } else {
          // A test may supply its own disk class here; it gets the same options and cleanup
          // collector as the standard one.
          disk = WithoutPauses(setup.makeS3Disk ? setup.makeS3Disk() : new KestrelDiskAdvS3());
        }
        disk->SetBackendOptions(setup.options.empty() ? &DefaultTestOptions() : &FixedBackendOptions(setup.options));
        // As the per-disk manager does for every format 2.0 disk: cleanups repack here
        // when the gateway is not used.
        InstallCleanupCollector(*disk);
        return disk;
      }) {
  Settings().computerName.Set("Test Mac");
  // Port 0 means the disk in memory, where the bucket argument is ignored. On S3 an empty name
  // gets a new bucket, while a given one lets a second vault work on an existing bucket.
  bucket_ = s3Port == 0 ? "memory-disk" : bucket.empty() ? NewS3rverBucket() : bucket;
  // Making the bucket went to s3rver directly.
  if (s3Port != 0) PointS3At(s3Port, S3rverPeer::kXmlNamespace);
  config_ = &settings_.AddDisk(bucket_);
  // The gateway needs the ticket, the account's feature bit and the host together, all set before
  // the disk starts. The bit is or-ed in so that other features stay on.
  if (!setup.gatewayHost.empty()) {
    Settings().loginTicket.Set(kGatewayTicket);
    Settings().featureBits.Set(Settings().featureBits.value | kAccountFeatureGateway);
    config_->plusServer.Set(setup.gatewayHost.c_str());
  }
  manager_.Start(*config_);
}

TestVault::~TestVault() {
  // The engine holds a pointer to the manager's disk, so it is stopped and destroyed before the
  // manager stops.
  if (engine_) engine_->Stop();
  engine_.reset();
  manager_.Stop();
}

void TestVault::SetChunkValidation(bool on) {
  // The cast holds because the factory above makes nothing but KestrelDiskAdv disks. Both option
  // sets live to the end of the program, so the disk can keep the pointer.
  static_cast<KestrelDiskAdv&>(Disk()).SetBackendOptions(on ? &DefaultTestOptions() : &NoValidationOptions());
}

std::string TestVault::CacheFolder() const { return std::string(config_->GetCachePath().c_str()); }

std::vector<std::string> TestVault::VaultFiles() const { return FilesStartingWith(CacheFolder(), guid_.c_str()); }

void TestVault::Create() {
  if (engine_) engine_->Stop();
  engine_ = std::make_unique<BlockBackupManager>();
  // The clock is set before the vault is opened, so that times taken during opening already come
  // from it.
  if (clock_) engine_->SetWallClock(clock_);
  engine_->OpenVault(&Disk(), guid_.c_str(), kVaultCreate);
}

int TestVault::Reopen(int mode) {
  if (engine_) engine_->Stop();
  // The old engine is destroyed before the new one is made, so two engines do not exist side by
  // side on the same cached vault files.
  engine_.reset();
  engine_ = std::make_unique<BlockBackupManager>();
  if (clock_) engine_->SetWallClock(clock_);
  try {
    engine_->OpenVault(&Disk(), guid_.c_str(), mode);
  } catch (const KDException&) {
    // A KDException while opening is an expected outcome: the caller gets the progress the engine
    // stopped at. Other exceptions reach the test.
    return engine_->DownloadProgress();
  }
  return AwaitOpened();
}

int TestVault::AwaitOpened() {
  // A snapshot download and its check on a loaded machine of two cores may take longer
  // than Eventually's usual limit.
  Eventually(
      [&] {
        const int progress = engine_->DownloadProgress();
        return progress == kVaultReady || progress == kVaultFailed;
      },
      std::chrono::minutes(2));
  // A failed opening ends the wait as well, so callers compare the returned progress with
  // kVaultReady. If the time runs out, they get whatever state the engine is in.
  AwaitIdle();
  return engine_->DownloadProgress();
}

bool TestVault::AwaitIdle() { return AwaitEngineIdle(*engine_); }

std::vector<int> TestVault::Snapshots() {
  std::vector<int> numbers;
  // This is an ordinary listing of the disk: on the memory disk it adds a listing time and uses up
  // one of hiddenListings, so a test that counts either must allow for it.
  for (const BackupDatabaseInfo& info : Disk().GetBackupDatabaseList(guid_.c_str())) numbers.push_back(info.sequence);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void TestVault::PutSnapshot(int number, const std::string& bytes, bool journal) {
  StringSource source(bytes);
  // Goes through the disk's normal upload, so an onDatabaseUpload hook sees this snapshot too.
  Disk().UploadBackupDatabase(guid_.c_str(), number, 0, journal, int64_t(bytes.size()), StringSource::Read, &source, 0);
}

void TestVault::RunBackup(BackupJobConfig* job) {
  engine_->QueueBackup(job);
  AwaitIdle();
}

std::vector<std::string> TestVault::Query(const std::string& sql) { return QueryEngine(*engine_, sql); }

std::string TestVault::RebuildStream(int64_t fileId) { return RebuildEngineStream(*engine_, fileId); }

std::string TestVault::RebuildFileData(int64_t fileId) { return RebuildEngineFileData(*engine_, fileId); }

bool AwaitEngineIdle(BlockBackupManager& engine) {
  auto idle = [&] {
    OperationReport pending;
    engine.FillPendingOperationReport(pending);
    return pending.Count() == 0 && !engine.IsRunning();
  };
  // Twice, a little apart: an operation just taken from the queue is not yet active. A
  // restore that retries every chunk can run for minutes on a loaded machine under the
  // sanitizers; the hang guard only stops a run that never ends.
  return Eventually([&] {
    if (!idle()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return idle();
  });
}

std::vector<std::string> QueryEngine(BlockBackupManager& engine, const std::string& sql) {
  std::vector<std::string> values;
  int rows = 0, columns = 0;
  char** table = engine.Database().GetTable(sql.c_str(), &rows, &columns);
  // Row 0 of the table holds the column names, so values start at row 1. Only the first column is
  // taken: with 2 columns and 3 rows these are cells 2, 4 and 6. A null becomes the text "NULL".
  for (int row = 1; row <= rows; row++) {
    const char* value = table[row * columns];
    values.push_back(value ? value : "NULL");
  }
  BaseDB::FreeTable(table);
  return values;
}

std::string RebuildEngineStream(BlockBackupManager& engine, int64_t fileId) {
  // Query results are zero-terminated strings, which would cut binary data at its first zero byte;
  // hex carries the inline bytes through whole.
  const std::vector<std::string> row =
      QueryEngine(engine, "select coalesce(hex(blockdata), '') from files where fileid = " + std::to_string(fileId));
  if (row.size() != 1) return "<no such version>";
  std::string stream;
  // Two digits make one byte: "4B44" becomes "KD".
  for (size_t i = 0; i + 1 < row[0].size(); i += 2) stream += char(std::stoi(row[0].substr(i, 2), nullptr, 16));
  BlockLocationList blocks;
  // Blocks are appended after the inline bytes, in the order the database lists them. Reading goes
  // through the chunk manager, so a chunk that is not at hand may be fetched from the disk.
  engine.Database().GetFileBlocks(fileId, blocks);
  for (BlockLocation* b = blocks.First(); b; b = BlockLocationList::Next(b)) {
    const CStr bytes = engine.Chunks().ReadBlock(b->chunkId, b->offset, b->size);
    stream.append(bytes.c_str(), bytes.Length());
  }
  blocks.RemoveAll(true);
  return stream;
}

std::string RebuildEngineFileData(BlockBackupManager& engine, int64_t fileId) {
  const std::vector<std::string> offset =
      QueryEngine(engine, "select dataoffset from files where fileid = " + std::to_string(fileId));
  if (offset.size() != 1) return "<no such version>";
  const std::string stream = RebuildEngineStream(engine, fileId);
  const size_t dataOffset = std::stoul(offset[0]);
  // The data starts after whatever the stream holds before dataoffset. An offset equal to the
  // stream's size is a valid empty file; a larger one gives the marker text, so the test fails on
  // a comparison instead of an exception.
  return dataOffset <= stream.size() ? stream.substr(dataOffset) : "<short stream>";
}

std::string StoredChunkMD5(KestrelDiskBase& disk, int64_t chunkId) {
  std::string bytes;
  disk.DownloadChunk(
      kTestVaultGUID, chunkId,
      [](const char* data, int length, HTTPDataReceivedContext& context) {
        static_cast<std::string*>(context.userData)->append(data, size_t(length));
      },
      &bytes, 0);
  CStr md5;
  MD5Hex(bytes.data(), bytes.size(), md5);
  return md5.c_str();
}

// The parent's half of a pair: the child process started with these variables calls
// UseParentOnlineCheck, which reads the KD_CHILD_ names back. Keep the names the same in both.
std::vector<std::string> ChildEnvironment(const std::string& root) {
  std::filesystem::create_directories(root);
  const KestrelHostSettings hosts = KestrelHosts::Get();
  return {"KESTRELDISK_ROOT=" + root, std::string("KD_CHILD_CHECK=") + hosts.onlineCheckURL.c_str(),
          std::string("KD_CHILD_CA=") + hosts.extraCABundle.c_str()};
}

void UseParentOnlineCheck() {
  const char* check = std::getenv("KD_CHILD_CHECK");
  const char* ca = std::getenv("KD_CHILD_CA");
  UseOnlineCheckHost(check ? check : "");
  // Read again after UseOnlineCheckHost, so that writing the copy back adds the CA without undoing
  // the new check host. An unset variable counts as empty.
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.extraCABundle = ca ? ca : "";
  KestrelHosts::Set(hosts);
}

BackupJobConfig* NewBlockJob(const std::string& folder, const char* name) {
  auto* job = new BackupJobConfig();
  job->jobName.Set(name);
  // Jobs made here share one GUID, so successive runs of a test look like runs of the same job.
  job->backupJobGUID.Set("0123456789abcdef");
  job->backupJobType.Set(bjBlock);
  // Reports are off by default; a test of reporting turns them on in the returned job.
  job->reportSummaries.Set(false);
  job->reportLogs.Set(false);
  auto* directory = new BackupDirectoryConfig();
  directory->directoryName.Set(folder.c_str());
  job->AddBackupDirectory(directory);
  return job;
}

// ---- services

namespace {

// One per test process, stopped when the process exits (the test CA it names is made
// first, so it goes after it).
HttpStandin& ServicesStandin() {
  static HttpStandin server(HttpStandinOptions{&SharedTestCA(), false, ""});
  return server;
}

std::string Between(const std::string& text, size_t from, const std::string& open, size_t end) {
  // The opening text must start before end, so a field that one request lacks is not taken from
  // the next request. The value runs to the next quote.
  const size_t at = text.find(open, from);
  if (at == std::string::npos || at >= end) return "";
  const size_t begin = at + open.size();
  const size_t stop = text.find('"', begin);
  return text.substr(begin, stop - begin);
}

}  // namespace

RunServices::RunServices() {
  HttpStandin& server = ServicesStandin();
  server.Clear();
  server.SetCheckAnswer("OK");
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  // Saved before the first change, since the destructor puts exactly this copy back.
  savedHosts_ = std::make_unique<KestrelHostSettings>(KestrelHosts::Get());
  UseOnlineCheckHost(server.BaseURL());
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.extraCABundle = SharedTestCA().CAFile().c_str();
  KestrelHosts::Set(hosts);
  eventHost_ = std::make_unique<ScopedKestrelSetting>(backupEventHostSetting, host.c_str());
  reportHost_ = std::make_unique<ScopedKestrelSetting>(backupReportHostSetting, host.c_str());
}

RunServices::~RunServices() {
  eventHost_.reset();
  reportHost_.reset();
  KestrelHosts::Set(*savedHosts_);
}

void RunServices::Clear() {
  ServicesStandin().Clear();
  // Clearing also undoes an earlier SetOnline(false), so the services count as online again.
  ServicesStandin().SetCheckAnswer("OK");
}

void RunServices::SetOnline(bool online) { ServicesStandin().SetCheckAnswer(online ? "OK" : "NO"); }

std::vector<RunServices::Request> RunServices::Requests(const std::string& pathPrefix) {
  const std::string json = ServicesStandin().RequestsJSON();
  std::vector<Request> out;
  const std::string marker = "{\"method\": ";
  // Cuts the JSON into slices, one per request: a slice runs from its marker to the next one, and
  // the last to the end of the text. Bodies are in Base64, which contains no quotes, so Between
  // finds their true end.
  for (size_t at = json.find(marker); at != std::string::npos;) {
    const size_t next = json.find(marker, at + 1);
    const size_t end = next == std::string::npos ? json.size() : next;
    Request r;
    r.path = Between(json, at, "\"path\": \"", end);
    r.body = std::string(Base64Decode(Between(json, at, "\"body\": \"", end).c_str()).View());
    // rfind from position 0 tests for a prefix; an empty prefix accepts every request.
    if (r.path.rfind(pathPrefix, 0) == 0) out.push_back(r);
    at = next;
  }
  return out;
}

std::vector<RunServices::Request> RunServices::Events() { return Requests("/api/event"); }
std::vector<RunServices::Request> RunServices::Reports() { return Requests("/services/submitbackupreport.ashx"); }

std::string RunServices::LastEvent(const std::string& message) {
  std::string body;
  // Later matches overwrite earlier ones. The text is compared as sent in the query, and as a
  // beginning: "Done" also finds "DoneLater". No match gives an empty string.
  for (const Request& r : Events())
    if (r.path.find("message=" + message) != std::string::npos) body = r.body;
  return body;
}

std::string RandomTestBytes(size_t n, int seed) {
  std::string s(n, '\0');
  // A xorshift generator: the same seed gives the same bytes on any machine, and a longer result
  // begins with the shorter one. Tests can thus make the same content again instead of keeping it.
  uint32_t x = 2463534242u + uint32_t(seed) * 7919u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

std::vector<std::string> RunSummaries(RecordingActivityLog& log) {
  // One text per run, oldest first as the log lists them: a result "X" with two errors reads
  // "X/2", so a whole history can be compared at once.
  std::vector<std::string> results;
  for (const RecordingActivityLog::Summary& s : log.Summaries())
    results.push_back(s.result + "/" + std::to_string(s.errorCount));
  return results;
}
