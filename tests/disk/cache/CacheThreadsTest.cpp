// kd-test-labels: threads
// Readers (also through the file cache's kept descriptors), a writer, another computer
// changing directories, a file-cache writer that keeps evicting, and the directory
// cache's own flush thread, all on one cache database for 10 s (clock time runs 20
// times faster, so the thread flushes every 250 ms).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "disk/cache/CacheDB.h"
#include "disk/cache/DirectoryCache.h"
#include "disk/cache/FileCache.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/disk/support/CacheTestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Twelve directories of 20 files give 240 file paths, few enough that the threads below keep
// meeting on the same listings and copies.
constexpr int kDirectories = 12;
constexpr auto kRunTime = 10s;

// The counts are atomic because notices can come from the directory cache's own thread. The
// counter is declared before the cache that holds a pointer to it, so it outlives that cache.
class NoticeCounter : public FlushedDirectoriesObserver {
 public:
  void Notify(int, std::unique_ptr<KestrelStringArray> paths) override {
    notices++;
    paths_ += paths->Count();
  }
  std::atomic<int> notices{0};
  std::atomic<int> paths_{0};
};

std::string Directory(int i) { return "/d" + std::to_string(i); }

// Descriptors of this process that name a removed file of the folder.
int RemovedFilesHeldIn(const std::string& folder) {
  // Linux appends " (deleted)" to the link target of a descriptor whose file was unlinked. The
  // folder must be spelled as the kernel spells it, absolute and without symbolic links, or
  // nothing matches and the count is 0.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor closed since it was listed is skipped instead of throwing.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(folder, 0) == 0 && target.ends_with(" (deleted)")) count++;
  }
  return count;
}

TEST(CacheThreads, ReadersWriterAndFlushThreadShareOneDatabase) {
  ScaledClock clock(20);
  OnlineCheckStandin standin;

  TempDir dir;
  const std::string folder = dir.File("cache/");
  std::filesystem::create_directories(folder);
  CacheDB db;
  // Row times follow the scaled clock too, so a listing or copy passes its 5 s check interval
  // after about 250 ms of real time.
  db.SetClock([] {
    return int64_t(1700000000) +
           std::chrono::duration_cast<std::chrono::seconds>(KClock::Current().Now().time_since_epoch()).count();
  });
  db.Open((folder + "cache.db").c_str());

  FakeStorage storage;
  storage.AddDirectory("");
  for (int i = 0; i < kDirectories; i++) {
    storage.AddDirectory(Directory(i));
    storage.AddEntry("", "d" + std::to_string(i), {true, 0, 1});
    for (int j = 0; j < 20; j++) storage.AddEntry(Directory(i), "f" + std::to_string(j), {false, j, 2});
  }

  KestrelOnlineCheck online;
  NoticeCounter counter;
  DirectoryCache directories;
  directories.FlushObservers().AddObserver(&counter, 1);
  // Both periods are 5 s, the shortest the cache accepts; smaller values are raised to 5.
  directories.Start(&storage, &db, 5, 5, &online);
  FileCache files;
  // Copies are 1 to 8192 bytes long, about 4 KiB on average, so roughly 16 of the 240 possible
  // ones fit and eviction goes on throughout the run.
  constexpr int64_t kLimit = 64 * 1024;
  files.Init(&storage, &db, folder.c_str(), 5, kLimit);

  std::atomic<bool> stop{false};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  // The name and body are captured by value because the thread outlives this call. A KDException
  // ends only its own thread; the message is kept and reported after the join.
  auto guarded = [&](const char* who, auto body) {
    return GuardedThread([&, who, body]() mutable {
      std::mt19937 random(std::hash<std::string>()(who));
      try {
        while (!stop.load()) body(random);
      } catch (const KDException& e) {
        std::lock_guard<std::mutex> lock(failuresLock);
        failures.push_back(std::string(who) + ": " + e.codeString.c_str() + " " + e.errorDetails.c_str());
      }
    });
  };
  auto anyDirectory = [](std::mt19937& r) { return Directory(int(r() % kDirectories)); };

  std::vector<GuardedThread> threads;
  for (const char* reader : {"reader 1", "reader 2", "reader 3"}) {
    threads.push_back(guarded(reader, [&](std::mt19937& r) {
      const std::string d = anyDirectory(r);
      if (r() % 2) {
        // Storage lists f0 to f19, so f20 to f24 also exercise lookups that find nothing.
        directories.GetEntry(d.c_str(), ("f" + std::to_string(r() % 25)).c_str());
      } else {
        // Storage keeps these directories for the whole run and invalidation drops only cached
        // rows, so a null listing is a failure.
        std::unique_ptr<DirectoryList> list = directories.GetListing(d.c_str());
        if (!list) throw KDException(xFailed, __FILE__, __LINE__, "", "xFailed", "no listing of %s", d.c_str());
      }
      int64_t id = 0;
      // Null only means that no usable copy is cached now. An opened copy is spared by eviction
      // until CloseFile gets its id back.
      if (FILE* f = files.OpenFile((d + "/f" + std::to_string(r() % 20)).c_str(), true, id)) {
        char buffer[512];
        while (std::fread(buffer, 1, sizeof buffer, f) > 0) {
        }
        files.CloseFile(f, id);
      }
    }));
  }
  // Reads through the kept descriptors: each copy's bytes are one letter that its length
  // names, so bytes of another copy, or a length of another, show.
  for (const char* reader : {"descriptor reader 1", "descriptor reader 2"}) {
    threads.push_back(guarded(reader, [&](std::mt19937& r) {
      int64_t id = 0, size = 0;
      const int fd = files.OpenDescriptor((anyDirectory(r) + "/f" + std::to_string(r() % 20)).c_str(), true, id, size);
      if (fd < 0) return;
      std::string bytes(size_t(size), '\0');
      // pread takes its own offset, so readers sharing one kept descriptor don't move each other's
      // position.
      const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
      // Closed before the check, so a throw doesn't leave the copy held.
      files.CloseDescriptor(fd, id);
      // The file writer uses the same rule: 30 bytes must all be 'e', since 30 % 26 is 4.
      if (n != ssize_t(size) || bytes != std::string(size_t(size), char('a' + size % 26)))
        throw KDException(xFailed, __FILE__, __LINE__, "", "xFailed", "copy %lld read wrong",
                          static_cast<long long>(id));
    }));
  }
  threads.push_back(guarded("writer", [&](std::mt19937& r) {
    const std::string d = anyDirectory(r);
    const std::string name = "new" + std::to_string(r() % 30);
    switch (r() % 6) {
      case 0:
        directories.RemoveEntry(d.c_str(), name.c_str());
        break;
      case 1:
        directories.InvalidateTree(d.c_str());
        break;
      case 2:
        directories.SetEtag(d.c_str(), CStr("local"));
        break;
      // Cases 3 to 5 land here, so half of the steps add or update an entry.
      default:
        directories.AddOrUpdateEntry(d.c_str(), DirectoryEntry((d + "/" + name).c_str(), false, r() % 1000, 3, 0));
    }
  }));
  threads.push_back(guarded("other computer", [&](std::mt19937& r) {
    storage.ChangeElsewhere(anyDirectory(r));
    // Real time, which caps this thread at about 500 changes a second.
    std::this_thread::sleep_for(2ms);
  }));
  threads.push_back(guarded("file writer", [&](std::mt19937& r) {
    const std::string path = anyDirectory(r) + "/f" + std::to_string(r() % 20);
    storage.SetFileObject(path, "v" + std::to_string(r() % 3), 0);
    int64_t id = 0;
    FILE* f = files.CreateTempFile(id);
    const size_t length = 1 + r() % 8192;
    const std::string bytes(length, char('a' + length % 26));
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Drawn separately from storage's tag above, so the two agree about one time in three.
    // Otherwise a validating read drops the copy once it is over 5 s old.
    const CStr etag(("v" + std::to_string(r() % 3)).c_str());
    files.CloseTempFile(f, id, true, path.c_str(), &etag, kCacheEntryFile);
    files.CheckCacheSize(0);
  }));

  std::this_thread::sleep_for(kRunTime);
  stop = true;
  // Joined before Stop, so that the last flush sees every change; a later one would leave a dirty
  // row and fail the check below.
  for (GuardedThread& t : threads) t.join();
  directories.Stop();  // the last flush runs here

  for (const std::string& f : failures) ADD_FAILURE() << f;
  // The run lasts 200 clock seconds, at most about 40 flush periods, and the pause before each
  // notice lowers that further.
  EXPECT_GT(counter.notices.load(), 5);
  EXPECT_GT(counter.paths_.load(), 0);
  EXPECT_FALSE(db.GetDirtyEntriesByType(kCacheEntryListing));  // every change was published
  EXPECT_EQ(directories.LocksInUse(), 0);
  // The running count must equal the sum over the rows; a copy counted off twice or never would
  // show here.
  EXPECT_EQ(files.CacheSize(), db.GetTotalSizeByType(kCacheEntryFile));
  EXPECT_LE(files.CacheSize(), kLimit);
  // No kept descriptor holds a copy that was replaced or evicted meanwhile.
  EXPECT_EQ(RemovedFilesHeldIn(folder), 0);
  files.StopThread();
  KestrelHosts::Reset();
}

}  // namespace
