// Crash safety of the write-back queue: a child process queues writes, an attribute
// change followed by a write without attributes, and a move, on s3rver behind the
// fault proxy, and is killed with SIGKILL at one point of the queue's work. A new queue
// over the same cache folder then carries out what was stored: every call that had
// returned in the child is in storage (bytes and attributes), in the order of the
// operation ids, with no archived copy and no error.
// A replace that sets its new entry aside (a file moved onto a folder) killed after each
// of its steps, with the queue carrying its steps out or held: after the
// restart and the queue's work the moved file is at its source or its target, never only
// under its hidden aside name, and the replaced folder is whole wherever the file is not.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "disk/base/SetAsideReplace.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/crypto/KestrelDigest.h"
#include "net/http/KestrelHosts.h"
#include "tests/disk/support/CacheTestSupport.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/OnlineCheckStandin.h"

extern char** environ;

namespace {

using Texts = std::vector<std::string>;
using Point = KestrelDiskAsync::TestPoint;

// Where the child kills itself: a test point of the queue (at its n-th visit), or once
// its n-th call has returned.
struct KillCase {
  const char* name;
  bool atPoint;
  Point point;
  int occurrence;
  int returned;  // calls that return before the kill
};

const KillCase kCases[] = {
    {"copied", true, Point::kCopied, 2, 2},     {"attributes-taken", true, Point::kAttributesTaken, 1, 2},
    {"returned", false, Point::kCopied, 4, 4},  {"mid-upload", true, Point::kMidUpload, 1, 5},
    {"uploaded", true, Point::kUploaded, 1, 5}, {"uploaded-with-attributes", true, Point::kUploaded, 2, 5},
};

std::string A1() { return TestBytes(200000, 1); }
std::string A2() { return TestBytes(300, 2); }
std::string C0() { return "stored before"; }
std::string C1() { return TestBytes(1000, 3); }
CStr AttrX() { return Attributes({{"x", "1"}}); }

// The 1.0 client's queue log the import cases leave in the disk's cache folder, with
// the temporary files of its two writes.
void PlaceLegacyLog(const std::string& cacheFolder) {
  const std::string log =
      "-1 6\n0 1\n/imp/a\n/.tmp/1.temp\n0\n0\n5\n*\n0 4\n/imp/d\n*\n0\n0\n0\n*\n"
      "0 1\n/imp/d/b\n/.tmp/2.temp\n0\n0\n4\n*\n";
  WriteWholeFile(cacheFolder + KestrelDiskAsync::kLegacyQueueLog, log);
  WriteWholeFile(cacheFolder + "2._-tmp.1_-temp.file", "alpha");
  WriteWholeFile(cacheFolder + "2._-tmp.2_-temp.file", "beta");
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The disk the child and the restarted queue use: the plain format on S3, recorded.
BucketManagerStandIn::Factory RecordingS3Factory() {
  return [](const BucketConfig&) -> KestrelDiskBase* {
    auto* disk = new RecordingS3Disk();
    disk->SetRetrySleeper([](int) {});
    disk->Storage().HTTP().SetRetrySleeper([](int) {});
    disk->Storage().SetPauseSleeper([](int) {});
    return disk;
  };
}

void PointHostsAt(int s3Port, const std::string& checkURL) {
  PointS3At(s3Port, S3rverPeer::kXmlNamespace);
  UseOnlineCheckHost(checkURL);
}

// Runs this program's disabled test filter as a child with the environment and extra
// variables; expects it to end by SIGKILL.
void RunKilledChild(const std::string& filter, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", also = "--gtest_also_run_disabled_tests", brief = "--gtest_brief=1";
  std::string filterArgument = "--gtest_filter=" + filter;
  std::vector<char*> argv{self.data(), filterArgument.data(), also.data(), brief.data(), nullptr};
  pid_t child = -1;
  EXPECT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended otherwise: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// What a new queue does with what the child left, and what storage holds then.
class WriteBackKillTest : public ProxiedS3rverTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  void SetUp() override {
    ProxiedS3rverTest::SetUp();
    bucket_ = NewS3rverBucket();
    PointHostsAt(proxy_->Port(), check_->BaseURL());
    SetApplicationEventsSink(&events_);
    settings_ = std::make_unique<TestSettings>();
    config_ = &settings_->AddDisk(bucket_);
  }
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    settings_.reset();
    ProxiedS3rverTest::TearDown();
  }

  // The object's bytes; "<none>" when storage has no such object.
  std::string Object(const std::string& name) {
    std::unique_ptr<S3Request> request = NewS3Request(bucket_);
    if (request->GetObjectEtag(name.c_str(), nullptr).IsEmpty()) return "<none>";
    ReadSink sink;
    ReadObject(*request, name, sink);
    return sink.data;
  }

  // Runs the child to its kill; answers how many of its calls had returned.
  int RunChild(const KillCase& c, bool import = false) {
    TempDir work("kill");
    const std::string returned = work.File("returned");
    RunKilledChild(
        "WriteBackKillChild.DISABLED_QueueAndDie",
        {"KD_KILL_CACHE=" + settings_->CacheFolder(), "KD_KILL_BUCKET=" + bucket_,
         "KD_KILL_S3PORT=" + std::to_string(proxy_->Port()), "KD_KILL_CHECK=" + check_->BaseURL(),
         "KD_KILL_RETURNED=" + returned, std::string("KD_KILL_AT_POINT=") + (c.atPoint ? "1" : "0"),
         "KD_KILL_POINT=" + std::to_string(int(c.point)), "KD_KILL_OCCURRENCE=" + std::to_string(c.occurrence),
         std::string("KD_KILL_IMPORT=") + (import ? "1" : "0")});
    const std::string lines = ReadWholeFile(returned);
    return int(std::count(lines.begin(), lines.end(), '\n'));
  }

  // Stores what the child finds: /k and /k/c with C0.
  void Prepare() {
    BucketManagerStandIn manager(RecordingS3Factory());
    KestrelDiskBase& disk = manager.Start(*config_);
    disk.CreateDirectory("/k", 0);
    StringSource source(C0());
    disk.WriteFile("/k/c", int64_t(C0().size()), StringSource::Read, &source, false, false, nullptr, nullptr, nullptr,
                   0, nullptr);
  }

  std::string bucket_;
  RecordingEvents events_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
};

// The call a queued operation makes into the disk.
std::string CallOf(const QueuedOperation& op) {
  switch (op.optype) {
    case Write:
      return "WriteFile " + std::string(op.path.c_str());
    case SetAttr:
      return "SetAttributes " + std::string(op.path.c_str());
    case MoveFile:
      return "MovePath " + std::string(op.path.c_str()) + " <- " + op.srcpath.c_str();
    default:
      return "?";
  }
}

TEST_P(WriteBackKillTest, EveryReturnedCallIsStoredAfterARestart) {
  const KillCase& c = GetParam();
  Prepare();
  const int returned = RunChild(c);
  EXPECT_EQ(returned, c.returned);

  // A connection cut on the way: retried like any other failure.
  proxy_->Add(R"([{"fault":"drop","after":3000}])");
  BucketManagerStandIn manager(RecordingS3Factory());
  manager.Start(*config_);
  auto& disk = static_cast<RecordingS3Disk&>(*manager.Disk());
  std::atomic<bool> held{true};
  KestrelDiskAsync queue;
  queue.SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  queue.SetTestHook([&](Point point, const char*) {
    while (point == Point::kTaking && held && !queue.StopRequested())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  queue.Start(&disk);
  const std::vector<QueuedOperation> stored = queue.QueuedOperations();
  for (size_t i = 1; i < stored.size(); i++) EXPECT_LT(stored[i - 1].operationid, stored[i].operationid);
  held = false;
  ASSERT_TRUE(Eventually([&] { return queue.QueuedCount() == 0; }));
  queue.Shutdown();

  // The disk was called in the stored order (a write replaced by a later one is skipped).
  size_t next = 0;
  for (const std::string& call : disk.CallTexts(false)) {
    if (call.rfind("ReadFile", 0) == 0) continue;
    while (next < stored.size() && CallOf(stored[next]) != call) next++;
    EXPECT_LT(next, stored.size()) << call << " out of order";  // (a call retried repeats)
  }

  const bool moved = c.returned >= 4;
  const bool all = c.returned >= 5;
  EXPECT_EQ(Object("k/a"), all ? A2() : moved ? "<none>" : A1());
  EXPECT_EQ(Object("k/m"), moved ? A1() : "<none>");
  EXPECT_EQ(Object("k/c"), c.returned >= 3 ? C1() : C0());
  // The write that took the change's attributes carries its contents' MD5 with them.
  CStr expected = AttrX();
  if (c.returned >= 3) {
    CStr md5;
    MD5Hex(C1().data(), C1().size(), md5);
    expected.SetPair("md5", md5.c_str());
  }
  CStr attributes;
  expected.JoinPairList(attributes);
  EXPECT_EQ(Object("k/c#attrs"), std::string(attributes.c_str(), attributes.Length()));

  EXPECT_TRUE(FilesIn(settings_->CacheFolder() + "/FailedUploads/").empty());
  for (const RecordingEvents::Report& r : events_.Reports()) EXPECT_NE(r.type, kReportError) << r.message;
  EXPECT_EQ(QueryRows(disk.Database(), "select count(*) from queuedoperations"), (Texts{"0"}));
  EXPECT_EQ(QueryRows(disk.Database(), "select count(*) from cacheentries where type in (2, 3)"), (Texts{"0"}));
  EXPECT_GE(proxy_->Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, WriteBackKillTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Killed while the 1.0 queue log is imported (before and after its commit): after the
// restart its operations are queued exactly once, with their copies, and the log and the
// old temporary files are gone.
class LegacyImportKillTest : public WriteBackKillTest {};

TEST_P(LegacyImportKillTest, TheLogIsImportedOnce) {
  RunChild(GetParam(), true);
  BucketManagerStandIn manager(RecordingS3Factory());
  manager.Start(*config_);
  auto& disk = static_cast<RecordingS3Disk&>(*manager.Disk());
  const std::string folder = disk.Files().Folder().c_str();
  std::atomic<bool> held{true};
  KestrelDiskAsync queue;
  queue.SetTestHook([&](Point point, const char*) {
    while (point == Point::kTaking && held && !queue.StopRequested())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  queue.Start(&disk);
  Texts queued;
  for (const QueuedOperation& op : queue.QueuedOperations()) {
    std::string text = std::string(FindOperationType(op.optype)->name) + " " + op.path.c_str();
    if (op.optype == Write) {
      int64_t id = 0;
      FILE* copy = disk.Files().OpenFile(op.srcpath.c_str(), false, id);
      text += copy ? " '" + ReadWholeFile(disk.Files().GetCacheFilePath(id).c_str()) + "'" : " missing";
      if (copy) disk.Files().CloseFile(copy, id);
    }
    queued.push_back(text);
  }
  EXPECT_EQ(queued, (Texts{"Write /imp/a 'alpha'", "CreateDir /imp/d", "Write /imp/d/b 'beta'"}));
  Texts left;
  for (const std::string& name : FilesIn(folder))
    if (name.rfind("cache.db", 0) != 0) left.push_back(name.rfind("cf-", 0) == 0 ? "cf" : name);
  EXPECT_EQ(left, (Texts{"cf", "cf"}));
  held = false;
  ASSERT_TRUE(Eventually([&] { return queue.QueuedCount() == 0; }));
  queue.Shutdown();
  EXPECT_EQ(Object("imp/a"), "alpha");
  EXPECT_EQ(Object("imp/d/b"), "beta");
  for (const RecordingEvents::Report& r : events_.Reports()) EXPECT_NE(r.type, kReportError) << r.message;
}

INSTANTIATE_TEST_SUITE_P(KillPoints, LegacyImportKillTest,
                         ::testing::Values(KillCase{"stored", true, Point::kImportStored, 1, 0},
                                           KillCase{"committed", true, Point::kImportCommitted, 1, 0}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// ---- a replace set aside, killed after each step

struct SetAsideKillCase {
  const char* name;
  SetAsideStep step;
  bool held;     // the child's queue carries nothing out (the storage held)
  bool movedIn;  // where the file is once the restarted queue is done: the target, else the source
};

const SetAsideKillCase kSetAsideCases[] = {
    {"noted", SetAsideStep::kNoted, false, false},
    {"made", SetAsideStep::kMade, false, false},
    {"settled", SetAsideStep::kSettled, false, false},
    {"delete_asked", SetAsideStep::kDeleteAsked, false, true},
    {"deleted", SetAsideStep::kDeleted, false, true},
    {"move_in_asked", SetAsideStep::kMoveInAsked, false, true},
    {"ended", SetAsideStep::kEnded, false, true},
    // Held: the new entry is not made in time and the replace undone.
    {"held_noted", SetAsideStep::kNoted, true, false},
    {"held_made", SetAsideStep::kMade, true, false},
    {"held_ended", SetAsideStep::kEnded, true, false},
};

void PrintTo(const SetAsideKillCase& c, std::ostream* os) { *os << c.name; }

BucketManagerStandIn::Factory Format20S3Factory() { return DiskFactory(Backend::kFormat20S3, true); }

// What the disk stores at the path: "-" nothing, "/" a folder, else a file's bytes.
std::string StoredAt(KestrelDiskBase& disk, const char* path) {
  std::unique_ptr<DirectoryEntry> entry = disk.GetFileInfo(path);
  if (!entry) return "-";
  if (entry->isDirectory) return "/";
  StringSink sink;
  disk.ReadFile(path, StringSink::Write, &sink, true, true, 0);
  return sink.data;
}

class SetAsideKillTest : public ProxiedS3rverTest, public ::testing::WithParamInterface<SetAsideKillCase> {
 protected:
  void SetUp() override {
    ProxiedS3rverTest::SetUp();
    bucket_ = NewS3rverBucket();
    PointHostsAt(proxy_->Port(), check_->BaseURL());
    SetApplicationEventsSink(&events_);
    settings_ = std::make_unique<TestSettings>();
    config_ = &settings_->AddDisk(bucket_);
  }
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    settings_.reset();
    ProxiedS3rverTest::TearDown();
  }

  std::string bucket_;
  RecordingEvents events_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
};

// The file /r/a moved onto the folder /r/b (holding old): replaced whole, the file made
// aside first.
TEST_P(SetAsideKillTest, TheFileIsAtItsSourceOrItsTargetAfterARestart) {
  const SetAsideKillCase& c = GetParam();
  {
    BucketManagerStandIn manager(Format20S3Factory());
    KestrelDiskBase& disk = manager.Start(*config_);
    disk.CreateDirectory("/r", 0);
    disk.CreateDirectory("/r/b", 0);
    for (const auto& [path, bytes] : {std::pair<const char*, std::string>{"/r/a", A1()}, {"/r/b/old", C0()}}) {
      StringSource source(bytes);
      disk.WriteFile(path, int64_t(bytes.size()), StringSource::Read, &source, false, false, nullptr, nullptr, nullptr,
                     0, nullptr);
    }
  }
  RunKilledChild("WriteBackKillChild.DISABLED_ReplaceAndDie",
                 {"KD_KILL_CACHE=" + settings_->CacheFolder(), "KD_KILL_BUCKET=" + bucket_,
                  "KD_KILL_S3PORT=" + std::to_string(proxy_->Port()), "KD_KILL_CHECK=" + check_->BaseURL(),
                  "KD_KILL_STEP=" + std::to_string(int(c.step)), std::string("KD_KILL_HELD=") + (c.held ? "1" : "0")});

  BucketManagerStandIn manager(Format20S3Factory());
  KestrelDiskBase& disk = manager.Start(*config_);
  {
    KestrelDiskAsync queue;
    queue.SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    queue.Start(&disk);
    ASSERT_TRUE(Eventually([&] { return queue.QueuedCount() == 0; }));
    queue.Shutdown();
  }
  EXPECT_EQ(QueryRows(disk.Database(), "select count(*) from keyvalues where key like 'setAside:%'"), (Texts{"0"}));
  disk.ClearDirectoryCache();
  if (c.movedIn) {
    EXPECT_EQ(StoredAt(disk, "/r/b"), A1());
    EXPECT_EQ(StoredAt(disk, "/r/a"), "-");
  } else {
    EXPECT_EQ(StoredAt(disk, "/r/a"), A1());
    EXPECT_EQ(StoredAt(disk, "/r/b"), "/");
    EXPECT_EQ(StoredAt(disk, "/r/b/old"), C0());
  }
  std::unique_ptr<DirectoryList> listing = disk.GetDirectoryListing("/r", nullptr);
  for (const DirectoryEntry* e = listing->First(); e; e = DirectoryList::Next(e))
    EXPECT_EQ(std::string(e->LeafName()).rfind(kSetAsidePrefix, 0), std::string::npos) << e->path;
  EXPECT_EQ(listing->Count(), 2 - (c.movedIn ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(KillSteps, SetAsideKillTest, ::testing::ValuesIn(kSetAsideCases),
                         [](const ::testing::TestParamInfo<SetAsideKillCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- the child: run only by the tests above

void Returned(int fd) {
  EXPECT_EQ(write(fd, "1\n", 2), 2);
  fsync(fd);
}

TEST(WriteBackKillChild, DISABLED_QueueAndDie) {
  const bool atPoint = std::string(Env("KD_KILL_AT_POINT")) == "1";
  const Point point = Point(std::atoi(Env("KD_KILL_POINT")));
  const int occurrence = std::atoi(Env("KD_KILL_OCCURRENCE"));
  PointHostsAt(std::atoi(Env("KD_KILL_S3PORT")), Env("KD_KILL_CHECK"));
  const int fd = open(Env("KD_KILL_RETURNED"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  TestSettings settings(Env("KD_KILL_CACHE"));
  BucketConfig& config = settings.AddDisk(Env("KD_KILL_BUCKET"));
  BucketManagerStandIn manager(RecordingS3Factory());
  KestrelDiskBase& disk = manager.Start(config);
  if (std::string(Env("KD_KILL_IMPORT")) == "1") PlaceLegacyLog(disk.Files().Folder().c_str());
  std::atomic<bool> held{true};
  std::atomic<int> visits{0};
  KestrelDiskAsync queue;
  queue.SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  queue.SetTestHook([&](Point at, const char*) {
    if (atPoint && at == point && ++visits == occurrence) raise(SIGKILL);
    while (at == Point::kTaking && held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  queue.Start(&disk);

  int calls = 0;
  auto call = [&](const std::function<void()>& body) {
    body();
    Returned(fd);
    if (!atPoint && ++calls == occurrence) raise(SIGKILL);
  };
  auto write = [&](const char* path, const std::string& bytes) {
    StringSource source(bytes);
    queue.WriteFile(path, int64_t(bytes.size()), StringSource::Read, &source, false, false, nullptr, nullptr, nullptr,
                    0, nullptr);
  };
  call([&] { write("/k/a", A1()); });
  call([&] { queue.SetAttributes("/k/c", AttrX(), 0); });
  call([&] { write("/k/c", C1()); });
  call([&] { queue.CopyMovePath("/k/a", "/k/m", false, true, false, 0); });
  call([&] { write("/k/a", A2()); });
  held = false;
  Eventually([&] { return queue.QueuedCount() == 0; });
  _exit(3);  // not killed: the parent fails
}

// Moves /r/a onto the folder /r/b as the volume does, and is killed after the step
// KD_KILL_STEP of the replace.
TEST(WriteBackKillChild, DISABLED_ReplaceAndDie) {
  const SetAsideStep killAt = SetAsideStep(std::atoi(Env("KD_KILL_STEP")));
  const bool held = std::string(Env("KD_KILL_HELD")) == "1";
  PointHostsAt(std::atoi(Env("KD_KILL_S3PORT")), Env("KD_KILL_CHECK"));
  TestSettings settings(Env("KD_KILL_CACHE"));
  BucketConfig& config = settings.AddDisk(Env("KD_KILL_BUCKET"));
  BucketManagerStandIn manager(Format20S3Factory());
  KestrelDiskBase& disk = manager.Start(config);
  KestrelDiskAsync queue;
  queue.SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  queue.SetTestHook([&](Point at, const char*) {
    while (held && at == Point::kTaking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  queue.Start(&disk);
  ReplaceSetAside(
      queue, "/r/b", [&](const char* at) { queue.CopyMovePath("/r/a", at, false, true, false, 0); }, "/r/a",
      held ? 200 : 60000,
      [&](SetAsideStep step, const char*) {
        if (step == killAt) raise(SIGKILL);
      });
  _exit(3);  // not killed: the parent fails
}

}  // namespace
