// kd-test-labels: threads
// The conversion of a 1.0 disk to format 2.0: a whole tree end to end on two s3rver
// buckets behind the fault proxy (attributes, an empty file, unsalted RC4 and AES
// objects under names that are not UTF-8, a retried import, a rerun), a missing source
// object, a cancel during an import, and the retries, pauses and waits for the network
// against a recording destination. The online check asks the stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/simple/KestrelDiskConverter.h"
#include "disk/simple/SimpleObjectNames.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IConverterDestination.h"
#include "disk/vocabulary/KeyManager.h"
#include "disk/vocabulary/OperationType.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/disk/support/SimpleDiskSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }
using Names = std::vector<std::string>;

// Used as the source's encryptionKey, in the destination's decryptionKeys and by PutUnsalted. All
// three must agree, or the destination could not read what was encrypted on the source side.
constexpr const char* kKey = "disk key";

// A destination that records what the converter asks of it, and fails or blocks on
// request (any thread may call it).
class RecordingDestination : public IConverterDestination {
 public:
  // The defaulted equality lets a test compare whole sequences of calls, so order and repeated
  // attempts are checked along with the arguments.
  struct Call {
    std::string what;  // "mkdir", "attrs", "import"
    std::string path;
    std::string detail;  // attributes, or "object <- source path"
    bool operator==(const Call&) const = default;
  };

  // Folder creation and attribute setting draw on the same failure list, so a queued failure hits
  // whichever of the two is called next.
  void CreateDirectory(const char* path, int64_t) override { Record({"mkdir", path, ""}, directoryFailures); }
  void SetAttributes(const char* path, const CStr& attributes, int64_t) override {
    Record({"attrs", path, Str(attributes)}, directoryFailures);
  }
  // The hook runs before Record and outside lock_, so a test may block an import here while other
  // threads still use Calls(). A blocked import is not in the list yet.
  void ImportFile(const DirectoryEntry& entry, const char* objectName, BaseStorageRequest*,
                  const char* sourcePath) override {
    if (onImport) onImport(entry.path);
    Record({"import", entry.path, std::string(objectName) + " <- " + sourcePath}, importFailures);
  }

  // Each call of the kind takes the next failure (then succeeds). Set before the run.
  std::vector<KDException> directoryFailures;
  std::vector<KDException> importFailures;
  std::function<void(const std::string&)> onImport;

  // Returns a copy taken under the lock, so the caller can walk it while a converter thread goes
  // on recording.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  // Takes no lock of its own: Calls() locks, and std::mutex must not be locked twice by one
  // thread.
  int Count(const std::string& what) {
    int n = 0;
    for (const Call& c : Calls()) n += c.what == what;
    return n;
  }

 private:
  // The call is stored before the failure is looked up, so failed attempts show in Calls() too.
  // With two failures queued, three attempts leave three entries and the third returns normally.
  void Record(Call call, std::vector<KDException>& failures) {
    std::unique_lock<std::mutex> guard(lock_);
    calls_.push_back(std::move(call));
    if (failures.empty()) return;
    // A copy, because the erase below would leave a reference to the front element pointing at
    // something else.
    const KDException failure = failures.front();
    failures.erase(failures.begin());
    guard.unlock();
    throw failure;
  }

  std::mutex lock_;
  std::vector<Call> calls_;  // guarded by lock_
};

// A failure the converter treats as temporary: it leads to another attempt, whereas a 404 gives
// the file up at once.
KDException NetworkFailure() { return KD_EXCEPTION(xRecvDisconnected, "connection dropped (test)"); }

class ConverterTest : public StandinNetTest {
 protected:
  // The base class goes first because server_ is used right after it. The check answers "OK" from
  // the start, so a test is online unless it changes the answer.
  void SetUp() override {
    StandinNetTest::SetUp();
    server_->SetCheckAnswer("OK");
    UseOnlineCheckHost(server_->BaseURL());
    SetApplicationEventsSink(&events_);
    settings_ = std::make_unique<TestSettings>();
  }
  // The sink is a plain pointer to a member of this fixture, so it is taken back before the
  // fixture goes. The disks go before settings_, which holds the configurations they were started
  // with.
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    destination_.reset();
    source_.reset();
    settings_.reset();
    StandinNetTest::TearDown();
  }

  // The 1.0 disk (on s3rver, or in memory) and its converter.
  KestrelDiskLegacy& StartSource(Backend backend) {
    sourceConfig_ = &settings_->AddDisk(backend == Backend::kS3 ? NewS3rverBucket() : "memory-source");
    sourceConfig_->encryptionKey.Set(kKey);
    source_ = std::make_unique<BucketManagerStandIn>(SimpleDiskFactory(SimpleFormat::kLegacy, backend));
    source_->Start(*sourceConfig_);
    return Source();
  }
  // The cast is unchecked: it relies on source_ having been started with the kLegacy factory, and
  // source_ is null until then.
  KestrelDiskLegacy& Source() { return static_cast<KestrelDiskLegacy&>(*source_->Disk()); }
  // The key is set for decryption only. A further call replaces the manager and adds another
  // configuration for the bucket, so references to the earlier disk must not be used afterwards.
  KestrelDiskAdv& StartDestination(const std::string& bucket) {
    destinationConfig_ = &settings_->AddDisk(bucket);
    KestrelStringArray keys;
    keys.Add(kKey);
    destinationConfig_->decryptionKeys.Set(keys);
    destination_ = std::make_unique<BucketManagerStandIn>(DiskFactory(Backend::kFormat20S3, false));
    destination_->Start(*destinationConfig_);
    return Destination();
  }
  KestrelDiskAdv& Destination() { return static_cast<KestrelDiskAdv&>(*destination_->Disk()); }

  // The sleeper only notes the pause and returns, so a run with 55 seconds of pauses takes no such
  // time. The pause is noted before onSleep_ runs, so the hook already finds it in sleeps_.
  void Prepare(KestrelDiskConverter& converter, IConverterDestination& destination) {
    converter.SetSource(&Source());
    converter.SetDestination(&destination);
    converter.SetOnlineCheck(&online_);
    converter.SetSleeper([this](int ms) {
      sleeps_.push_back(ms);
      if (onSleep_) onSleep_();
    });
  }

  static void WriteTo(KestrelDiskAPI& disk, const std::string& path, const std::string& data,
                      const CStr* attributes = nullptr) {
    StringSource source(data);
    disk.WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, attributes, nullptr,
                   nullptr, 0, nullptr);
  }
  static std::string ReadFrom(KestrelDiskAPI& disk, const std::string& path) {
    StringSink sink;
    disk.ReadFile(path.c_str(), StringSink::Write, &sink, false, true, 0);
    return sink.data;
  }
  // Sorted, so that expectations do not depend on the order in which a disk lists its entries.
  static Names ListOf(KestrelDiskAPI& disk, const std::string& path) {
    Names names;
    std::unique_ptr<DirectoryList> list = disk.GetDirectoryListing(path.c_str(), nullptr);
    for (DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) names.emplace_back(e->LeafName());
    std::sort(names.begin(), names.end());
    return names;
  }
  // An object an older version stored, encrypted with its path as salt and no salt header.
  void PutUnsalted(const std::string& path, const std::string& plain, int cryptType) {
    // EncryptBuffer works in place and the length stays the same, so the plain text is copied
    // first and the body is sent with cipher.size().
    std::string cipher = plain;
    ActiveOperation encryption(nullptr, OperationType::Write, path.c_str());
    encryption.SetEncryption(kKey, nullptr, cryptType);
    encryption.EncryptBuffer(cipher.data(), cipher.size());
    // Each type other than kCryptRC4 gets the AES marker, so cryptType has to be one of the two
    // used in this test, or header and content would disagree.
    const CStr headers =
        CStr::Format("x-amz-meta-crypt: %s%s\r\n", cryptType == kCryptRC4 ? kCryptRC4Salted : kCryptAESSalted,
                     MakeKeyID(7, kKey, false));
    StringSource body(cipher);
    // Goes straight to the storage, since a write through the disk would apply its own encryption.
    // The disk does not learn of the object this way: a listing it has cached must be cleared
    // before the path is read.
    Source().StorageRequest()->WriteFile(MakeLegacyName(path.c_str(), kSimpleFile).c_str(), int64_t(cipher.size()),
                                         StringSource::Read, &body, false, headers.c_str(), nullptr);
  }
  // Only the file count is returned; the tests pass it to Run as the expected total.
  int SourceFiles() {
    int issues = 0, fixed = 0, files = 0, directories = 0;
    static_cast<IConverterSource&>(Source()).RunConsistencyCheck(issues, fixed, files, directories);
    return files;
  }
  bool Reported(const std::string& text) {
    for (const RecordingEvents::Report& r : events_.Reports())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<TestSettings> settings_;
  BucketConfig* sourceConfig_ = nullptr;
  BucketConfig* destinationConfig_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> source_;
  std::unique_ptr<BucketManagerStandIn> destination_;
  KestrelOnlineCheck online_;
  RecordingEvents events_;
  std::vector<int> sleeps_;
  std::function<void()> onSleep_;
};

// Repeats the steps of StartSource by hand, with the bucket created before S3 is pointed at the
// proxy and the settings made anew after it, as those of SetUp predate the redirection.
TEST_F(ConverterTest, ATreeArrivesInFormat20WithItsAttributesAndBytesAndARerunCopiesNothing) {
  const std::string sourceBucket = NewS3rverBucket();
  const std::string destinationBucket = NewS3rverBucket();
  FaultProxy proxy(SharedS3rver().Port());
  PointS3At(proxy.Port(), S3rverPeer::kXmlNamespace);
  settings_ = std::make_unique<TestSettings>();
  sourceConfig_ = &settings_->AddDisk(sourceBucket);
  sourceConfig_->encryptionKey.Set(kKey);
  source_ = std::make_unique<BucketManagerStandIn>(SimpleDiskFactory(SimpleFormat::kLegacy, Backend::kS3));
  source_->Start(*sourceConfig_);
  KestrelDiskLegacy& legacy = Source();

  const CStr folderAttributes = Attributes({{"mattr", "QUJD"}});
  const CStr fileAttributes = Attributes({{"mtime", "1234"}});
  const std::string deep = TestBytes(3000, 5), rc4 = TestBytes(2000, 6), aes = TestBytes(1000, 7);
  legacy.CreateDirectory("/docs", 0);
  legacy.SetAttributes("/docs", folderAttributes, 0);
  legacy.CreateDirectory("/docs/sub", 0);
  WriteTo(legacy, "/docs/sub/deep.txt", deep, &fileAttributes);
  WriteTo(legacy, "/empty.txt", "");
  // Takes the name that the next file would get once its invalid byte becomes an underscore. That
  // file must therefore arrive as r_c4-2.bin.
  WriteTo(legacy, "/r_c4.bin", "the valid name keeps its place");
  // The literal is split because a hex escape in C++ takes in all hex digits that follow: without
  // the split, "c4" would become part of the escape. The same holds for the "e" after \xfe below.
  PutUnsalted(
      "/r\xff"
      "c4.bin",
      rc4, kCryptRC4);
  PutUnsalted(
      "/a\xfe"
      "es.bin",
      aes, kCryptAESCTR);
  legacy.ClearDirectoryCache();
  EXPECT_EQ(ReadFrom(legacy,
                     "/r\xff"
                     "c4.bin"),
            rc4);
  const int total = SourceFiles();
  EXPECT_EQ(total, 3) << "names that are not UTF-8 are issues of the check, not files";

  KestrelDiskAdv& adv = StartDestination(destinationBucket);
  KestrelDiskConverter converter;
  Prepare(converter, adv);
  // The first writes into the new bucket fail until the converter pauses to retry.
  proxy.Add(R"([{"match": "PUT /)" + destinationBucket + R"(/", "fault": "status", "code": 503, "times": -1}])");
  // The fault has no limit of its own, so it lasts until the first pause removes it. The attempt
  // after that goes through, which is why exactly one pause of 1000 ms is expected.
  onSleep_ = [&] { proxy.Clear(); };
  converter.Run(total);
  EXPECT_TRUE(converter.IsFinished());
  EXPECT_EQ(converter.Total(), 3);
  // More than the total of 3: the two files with invalid names are converted and counted here,
  // although the check that gave the total left them out.
  EXPECT_EQ(converter.Processed(), 5);
  EXPECT_EQ(converter.Failed(), 0);
  EXPECT_EQ(sleeps_, std::vector<int>{1000});

  // The bucket is opened again so that the checks read what was stored, not what the importing
  // disk remembers. From here on adv refers to a disk that is gone; fresh takes its place.
  destination_->Stop();
  StartDestination(destinationBucket);
  KestrelDiskAdv& fresh = Destination();
  EXPECT_EQ(ListOf(fresh, ""), (Names{"a_es.bin", "docs", "empty.txt", "r_c4-2.bin", "r_c4.bin"}));
  EXPECT_EQ(ListOf(fresh, "/docs"), Names{"sub"});
  EXPECT_EQ(fresh.GetFileInfo("/docs")->attributes, folderAttributes);
  EXPECT_EQ(fresh.GetFileInfo("/docs/sub/deep.txt")->attributes, fileAttributes);
  EXPECT_EQ(ReadFrom(fresh, "/docs/sub/deep.txt"), deep);
  // (s3rver answers a range of an empty object with a broken reply: its entry must do.)
  EXPECT_EQ(fresh.GetFileInfo("/empty.txt")->fileSize, 0);
  EXPECT_EQ(ReadFrom(fresh, "/r_c4.bin"), "the valid name keeps its place");
  // Stored without salt under their old names, they decrypt under the new ones.
  EXPECT_EQ(ReadFrom(fresh, "/r_c4-2.bin"), rc4);
  EXPECT_EQ(ReadFrom(fresh, "/a_es.bin"), aes);

  // A second run finds every path taken: nothing is copied again.
  const auto objects = [&] {
    // Asks the bucket through a request of its own, so no directory cache of a disk can hide an
    // added object.
    ListingCollector listed;
    NewS3Request(destinationBucket)->GetObjectListCB("", ListingCollector::Add, &listed, nullptr, 0, nullptr);
    return listed.Names();
  };
  const Names before = objects();
  KestrelDiskConverter again;
  Prepare(again, fresh);
  again.Run(total);
  EXPECT_TRUE(again.IsFinished());
  // Files whose path is already taken still count as processed.
  EXPECT_EQ(again.Processed(), 5);
  EXPECT_EQ(objects(), before);
  // The proxy is local to this test and ends with it, while TearDown still has to stop the disks.
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
}

TEST_F(ConverterTest, AMissingSourceObjectIsGivenUpAndTheWalkGoesOn) {
  StartSource(Backend::kS3);
  WriteTo(Source(), "/a.txt", "gone soon");
  WriteTo(Source(), "/b.txt", "stays");
  const int total = SourceFiles();
  // This listing also fills the source's cache. It must come before the delete, or the walk would
  // never meet /a.txt.
  ASSERT_EQ(ListOf(Source(), ""), (Names{"a.txt", "b.txt"}));
  Source().StorageRequest()->DeleteFile("1.a_-txt.file");  // the cached listing still names it

  KestrelDiskAdv& adv = StartDestination(NewS3rverBucket());
  KestrelDiskConverter converter;
  Prepare(converter, adv);
  converter.Run(total);
  EXPECT_TRUE(converter.IsFinished());
  // A file given up counts as processed as well as failed.
  EXPECT_EQ(converter.Processed(), 2);
  EXPECT_EQ(converter.Failed(), 1);
  EXPECT_TRUE(sleeps_.empty()) << "a missing object is not retried";
  EXPECT_TRUE(Reported("Source file not found during conversion: /a.txt"));
  EXPECT_EQ(ListOf(adv, ""), Names{"b.txt"});
  EXPECT_EQ(ReadFrom(adv, "/b.txt"), "stays");
}

TEST_F(ConverterTest, ACancelDuringAnImportStopsTheWalkUnfinished) {
  StartSource(Backend::kMemory);
  for (const char* path : {"/1", "/2", "/3"}) WriteTo(Source(), path, "x");
  RecordingDestination destination;
  std::mutex lock;
  std::condition_variable changed;
  bool importing = false, released = false;
  // Runs on the converter's thread and holds the import open until the test has called Cancel.
  destination.onImport = [&](const std::string&) {
    std::unique_lock<std::mutex> guard(lock);
    importing = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  };
  KestrelDiskConverter converter;
  Prepare(converter, destination);
  GuardedThread run([&] { converter.Run(3); });
  {
    std::unique_lock<std::mutex> guard(lock);
    // Waits until the first import is under way, so the cancel cannot come before it. The
    // predicate covers a notification sent before this wait began.
    changed.wait(guard, [&] { return importing; });
  }
  converter.Cancel();
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  run.join();
  EXPECT_TRUE(converter.IsCancelled());
  EXPECT_FALSE(converter.IsFinished());
  // The import that was under way is completed and counted; the other two files are never started.
  EXPECT_EQ(converter.Processed(), 1);
  EXPECT_EQ(destination.Count("import"), 1);
}

TEST_F(ConverterTest, StepsAreRetriedAfterPausesWhileTheNetworkIsThere) {
  StartSource(Backend::kMemory);
  const CStr marked = Attributes({{"k", "v"}});
  Source().CreateDirectory("/marked", 0);
  Source().SetAttributes("/marked", marked, 0);
  Source().CreateDirectory("/plain", 0);
  WriteTo(Source(), "/plain/f", "x");
  const std::string object = MakeLegacyName("/plain/f", kSimpleFile).c_str();
  using Call = RecordingDestination::Call;
  const Call mkdirMarked{"mkdir", "/marked", ""}, attrsMarked{"attrs", "/marked", Str(marked)};
  const Call mkdirPlain{"mkdir", "/plain", ""}, import{"import", "/plain/f", object + " <- /plain/f"};
  const struct {
    const char* name;
    std::vector<KDException> directoryFailures;
    std::vector<KDException> importFailures;
    std::vector<Call> calls;  // a folder without attributes gets none set
    int failed;
    // The sums fit a pause one second longer after each failed import: 1000 + 2000 for two
    // failures. Ten pauses of 1 to 10 seconds make 55000, and the eleventh failure ends the
    // attempts without another pause.
    int sleptMs;  // in pauses of at most a second
  } cases[] = {
      {"no failure", {}, {}, {mkdirMarked, attrsMarked, mkdirPlain, import}, 0, 0},
      {"a folder that fails once is created again",
       {NetworkFailure()},
       {},
       {mkdirMarked, mkdirMarked, attrsMarked, mkdirPlain, import},
       0,
       0},
      {"an import that fails twice",
       {},
       {NetworkFailure(), NetworkFailure()},
       {mkdirMarked, attrsMarked, mkdirPlain, import, import, import},
       0,
       1000 + 2000},
      {"eleven failures give the file up",
       {},
       std::vector<KDException>(11, NetworkFailure()),
       [&] {
         // Eleven imports are the first attempt and ten retries.
         std::vector<Call> calls{mkdirMarked, attrsMarked, mkdirPlain};
         calls.insert(calls.end(), 11, import);
         return calls;
       }(),
       1,
       55000},
      {"a missing object is given up at once",
       {},
       {MemoryStorageRequest::HTTPError(404)},
       {mkdirMarked, attrsMarked, mkdirPlain, import},
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDestination destination;
    destination.directoryFailures = c.directoryFailures;
    destination.importFailures = c.importFailures;
    KestrelDiskConverter converter;
    Prepare(converter, destination);
    // Unlike the destination and the converter, sleeps_ belongs to the fixture and would carry
    // over from the case before.
    sleeps_.clear();
    converter.Run(1);
    EXPECT_TRUE(converter.IsFinished());
    EXPECT_EQ(destination.Calls(), c.calls);
    // Folders are not counted: the tree has two folders and one file.
    EXPECT_EQ(converter.Processed(), 1);
    EXPECT_EQ(converter.Failed(), c.failed);
    int slept = 0;
    for (int ms : sleeps_) {
      EXPECT_LE(ms, KestrelDiskConverter::kOnlinePollMs);
      slept += ms;
    }
    EXPECT_EQ(slept, c.sleptMs);
  }
}

TEST_F(ConverterTest, WhileOfflineItWaitsAndACancelEndsTheRunWithTheFailure) {
  StartSource(Backend::kMemory);
  WriteTo(Source(), "/f", "x");
  server_->SetCheckAnswer("NOT OK");
  RecordingDestination destination;
  // A single failure is enough: the converter then waits for the network and does not attempt the
  // import again before the cancel.
  destination.importFailures = {NetworkFailure()};
  KestrelDiskConverter converter;
  Prepare(converter, destination);
  onSleep_ = [&] {
    // The third pause is already noted when the hook runs, so cancelling at size 3 leaves exactly
    // three entries.
    if (sleeps_.size() == 3) converter.Cancel();
  };
  // Run ends with the import's own failure, not with an error about the cancel.
  EXPECT_EQ(CatchKD([&] { converter.Run(1); }).code, xRecvDisconnected);
  EXPECT_EQ(sleeps_, (std::vector<int>{1000, 1000, 1000}));
  EXPECT_FALSE(converter.IsFinished());
  EXPECT_EQ(converter.Processed(), 0);
  // The file was neither finished nor given up, so it appears in neither count.
  EXPECT_EQ(converter.Failed(), 0);

  // Back online, a wait ends at once.
  server_->SetCheckAnswer("OK");
  // A new converter, because the first one stays cancelled.
  KestrelDiskConverter next;
  Prepare(next, destination);
  sleeps_.clear();
  EXPECT_TRUE(next.WaitUntilOnline());
  EXPECT_TRUE(sleeps_.empty());
}

}  // namespace
