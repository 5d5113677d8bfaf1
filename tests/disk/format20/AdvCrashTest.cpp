// kd-test-labels: slow
// Changes of a format 2.0 disk cut short at every request: the fault proxy in front of
// s3rver refuses every request from the k-th on (or lets the k-th land and cuts its
// answer), for each k until the change runs whole. The disk then stops as if it
// crashed, and a fresh disk object on the same bucket must find the old or the new
// entry with its bytes, never neither.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk/format20/AdvObjectNames.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/DirectoryList.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"

namespace {

constexpr int kMaxRequests = 60;  // no change here needs as many

// What a scenario does in a directory of its own.
struct Scenario {
  std::function<void(const std::string& dir)> setUp;   // before the limit
  std::function<void(const std::string& dir)> change;  // cut short
  std::function<void(const std::string& dir)> check;   // on the fresh disk
};

class AdvCrashTest : public DiskTest {
 protected:
  static void SetUpTestSuite() { proxy_ = new FaultProxy(SharedS3rver().Port()); }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    DiskTest::SetUp();  // the bucket, made on s3rver itself
    proxy_->Clear();
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    StartDisk();
  }

  KestrelDiskAdv& Adv() { return static_cast<KestrelDiskAdv&>(Disk()); }

  // Runs change with the limit at k, then "crashes": the disk stops with the limit still
  // in place (so it cannot finish anything), its cache folder goes, and a fresh disk
  // starts without limit. True when the change (or the stop) reached its k-th request.
  bool CrashAt(int k, bool land, const std::function<void()>& change) {
    proxy_->Clear();
    proxy_->LimitRequests(k, land);
    try {
      change();
    } catch (const KDException&) {
    }
    const bool reached = int(proxy_->Requests().size()) >= k;
    const std::string cache(config_->GetCachePath().c_str());
    manager_->Stop();
    proxy_->Clear();
    std::filesystem::remove_all(cache);
    StartDisk();
    return reached;
  }

  // Every file below dir (read whole) by path; a file that is listed but cannot be read
  // fails the test.
  std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> files;
    bool found = false;
    std::unique_ptr<DirectoryList> list = Disk().GetDirectoryListing(dir.c_str(), &found);
    if (!list) return files;
    for (DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) {
      const std::string path(e->path);
      if (e->isDirectory) {
        files.merge(Contents(path));
        continue;
      }
      try {
        files[path] = Read(path);
      } catch (const KDException& error) {
        ADD_FAILURE() << path << " is listed but cannot be read: " << error.codeString.c_str() << " "
                      << error.errorDetails.c_str();
      }
    }
    return files;
  }
  static std::multiset<std::string> Values(const std::map<std::string, std::string>& files) {
    std::multiset<std::string> values;
    for (const auto& [path, data] : files) values.insert(data);
    return values;
  }
  bool Exists(const std::string& path) { return Disk().GetFileInfo(path.c_str()) != nullptr; }
  // The contents of the entries the fresh disk's listings left out behind a newer entry
  // that replaced them (its young "replaces" metadata): kept in storage, archived later.
  std::multiset<std::string> HiddenValues() {
    std::multiset<std::string> values;
    for (const auto& [key, lines] : Disk().Database().GetKeyValuesStartingWith("hidden:")) {
      const std::string text(lines.View());
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string marker = text.substr(start, text.find(' ', start) - start);
        start = end + 1;
        StringSink sink;
        const auto ignoreHeaders = [](int, int64_t, CStr, void*) {};
        Storage().ReadFile(("FILES/" + marker + "/0").c_str(), StringSink::Write, ignoreHeaders, &sink, 0);
        values.insert(sink.data);
      }
    }
    return values;
  }
  // The files of dir are among names: no entry renamed aside as a duplicate.
  void ExpectOnly(const std::string& dir, const std::set<std::string>& names) {
    for (const auto& [path, data] : Contents(dir)) EXPECT_TRUE(names.count(path)) << path << " is listed";
  }

  // Sets the scenario up, cuts its change at each k in turn and checks what a fresh disk finds.
  void Run(const char* name);
  std::map<std::string, Scenario> Scenarios();
  std::map<std::string, Scenario> AfterMoveScenarios();

  static inline FaultProxy* proxy_ = nullptr;  // one for the suite
  int serial_ = 0;
};

CStr MTime77() {
  CStr attributes;
  attributes.SetPair("mtime", "77");
  return attributes;
}

std::map<std::string, Scenario> AdvCrashTest::Scenarios() {
  return {
      {"attributes of a file",
       {[this](const std::string& d) {
          MakeDirectory(d);
          Write(d + "/f.txt", "bytes");
        },
        [this](const std::string& d) { Disk().SetAttributes((d + "/f.txt").c_str(), MTime77(), 0); },
        [this](const std::string& d) {
          EXPECT_EQ(Contents(d), (std::map<std::string, std::string>{{d + "/f.txt", "bytes"}}));
        }}},
      {"attributes of a directory",
       {[this](const std::string& d) {
          MakeDirectory(d);
          MakeDirectory(d + "/sub");
          Write(d + "/sub/f.txt", "bytes");
        },
        [this](const std::string& d) { Disk().SetAttributes((d + "/sub").c_str(), MTime77(), 0); },
        [this](const std::string& d) {
          EXPECT_EQ(List(d), std::vector<std::string>{"sub"});
          EXPECT_EQ(Contents(d), (std::map<std::string, std::string>{{d + "/sub/f.txt", "bytes"}}));
        }}},
      {"renaming a duplicate",
       {[this](const std::string& d) {
          MakeDirectory(d);
          Write(d + "/x.txt", "one");
          Write(d + "/y.txt", "two");
          // y's pointer becomes a second x.txt, as two computers writing at once leave it.
          std::unique_ptr<DirectoryEntry> y = Disk().GetFileInfo((d + "/y.txt").c_str());
          const std::string yPointer(Adv().GetPointerObjectName(*y).c_str());
          CStr parent;
          ASSERT_TRUE(Adv().GetMarkerForPath(d.c_str(), parent));
          PutObject(std::string(parent.c_str()) + "/" + y->marker + "/file/x.txt/3/0", std::string(16, 'p'));
          Storage().DeleteFile(yPointer.c_str());
          Reopen();
        },
        [this](const std::string& d) { List(d); },
        [this](const std::string& d) {
          EXPECT_EQ(Values(Contents(d)), (std::multiset<std::string>{"one", "two"}));
        }}},
      {"moving a file",
       {[this](const std::string& d) {
          MakeDirectory(d);
          MakeDirectory(d + "/a");
          MakeDirectory(d + "/b");
          Write(d + "/a/f.txt", "moved");
        },
        [this](const std::string& d) {
          Disk().CopyMovePath((d + "/a/f.txt").c_str(), (d + "/b/f.txt").c_str(), false, true, false, 0);
        },
        [this](const std::string& d) {
          const std::multiset<std::string> values = Values(Contents(d));
          EXPECT_GE(values.count("moved"), 1u);
          EXPECT_EQ(values.count("moved"), values.size());
        }}},
      {"moving a directory",
       {[this](const std::string& d) {
          MakeDirectory(d);
          MakeDirectory(d + "/a");
          MakeDirectory(d + "/b");
          MakeDirectory(d + "/a/sub");
          Write(d + "/a/sub/1.txt", "one");
          Write(d + "/a/sub/2.txt", "two");
        },
        [this](const std::string& d) {
          Disk().CopyMovePath((d + "/a/sub").c_str(), (d + "/b/sub").c_str(), false, true, false, 0);
        },
        [this](const std::string& d) {
          int found = 0;
          for (const char* side : {"/a/sub", "/b/sub"}) {
            if (!Exists(d + side)) continue;
            found++;
            EXPECT_EQ(Values(Contents(d + side)), (std::multiset<std::string>{"one", "two"})) << side;
          }
          EXPECT_GE(found, 1);
        }}},
      {"moving onto a file",
       {[this](const std::string& d) {
          MakeDirectory(d);
          Write(d + "/s.txt", "new");
          Write(d + "/txt", "old");
        },
        [this](const std::string& d) {
          Disk().CopyMovePath((d + "/s.txt").c_str(), (d + "/txt").c_str(), true, true, false, 0);
        },
        [this](const std::string& d) {
          // Both versions stay somewhere: the old one, if not at its place, as an archived
          // version or left out behind the new one, to be archived; never beside it.
          const std::multiset<std::string> here = Values(Contents(d));
          const std::multiset<std::string> archived = Values(Contents("/~VersionArchive" + d));
          EXPECT_TRUE(Exists(d + "/txt"));
          EXPECT_GE(here.count("new"), 1u);
          EXPECT_GE(here.count("old") + archived.count("old") + HiddenValues().count("old"), 1u);
          ExpectOnly(d, {d + "/s.txt", d + "/txt"});
        }}},
      {"copying onto a file",
       {[this](const std::string& d) {
          MakeDirectory(d);
          Write(d + "/s.txt", "new");
          Write(d + "/txt", "old");
        },
        [this](const std::string& d) {
          Disk().CopyMovePath((d + "/s.txt").c_str(), (d + "/txt").c_str(), true, false, false, 0);
        },
        [this](const std::string& d) {
          const std::map<std::string, std::string> here = Contents(d);
          const std::multiset<std::string> archived = Values(Contents("/~VersionArchive" + d));
          ASSERT_TRUE(here.count(d + "/s.txt"));
          EXPECT_EQ(here.at(d + "/s.txt"), "new");
          EXPECT_TRUE(Exists(d + "/txt"));
          EXPECT_GE(Values(here).count("old") + archived.count("old") + HiddenValues().count("old"), 1u);
          ExpectOnly(d, {d + "/s.txt", d + "/txt"});
        }}},
      {"deleting a file, archived",
       {[this](const std::string& d) {
          MakeDirectory(d);
          Write(d + "/f.txt", "bytes");
        },
        [this](const std::string& d) { Disk().DeletePath((d + "/f.txt").c_str(), 0, nullptr); },
        [this](const std::string& d) {
          const std::multiset<std::string> here = Values(Contents(d));
          const std::multiset<std::string> archived = Values(Contents("/~VersionArchive" + d));
          EXPECT_GE(here.count("bytes") + archived.count("bytes"), 1u);
        }}},
      {"deleting a file",
       {[this](const std::string& d) {
          config_->archiveFlag.Set(0);
          MakeDirectory(d);
          Write(d + "/f.txt", "bytes");
        },
        [this](const std::string& d) { Disk().DeletePath((d + "/f.txt").c_str(), 0, nullptr); },
        [this](const std::string& d) {
          const std::map<std::string, std::string> here = Contents(d);  // fails for a listed file without bytes
          EXPECT_LE(here.size(), 1u);
          config_->archiveFlag.Set(3);
        }}},
  };
}

// A move cut short leaves the entry at both paths (one marker, two pointers): deleting
// or overwriting either must leave the other's content in place.
std::map<std::string, Scenario> AdvCrashTest::AfterMoveScenarios() {
  std::map<std::string, Scenario> scenarios;
  struct Kind {
    const char* name;
    const char* leaf;
    bool directory;
  };
  for (const Kind kind : {Kind{"a file", "f.txt", false}, Kind{"a directory", "sub", true}}) {
    for (const bool source : {true, false}) {
      for (const bool overwrite : {false, true}) {
        if (overwrite && kind.directory) continue;
        const std::string leaf(kind.leaf);
        const bool directory = kind.directory;
        const std::string name = std::string("moving ") + kind.name + ", then " +
                                 (overwrite ? "overwriting" : "deleting") + (source ? " the source" : " the target");
        scenarios[name] = {
            [this, leaf, directory](const std::string& d) {
              config_->archiveFlag.Set(0);
              MakeDirectory(d);
              MakeDirectory(d + "/a");
              MakeDirectory(d + "/b");
              if (directory) {
                MakeDirectory(d + "/a/" + leaf);
                Write(d + "/a/" + leaf + "/1.txt", "one");
                Write(d + "/a/" + leaf + "/2.txt", "two");
              } else {
                Write(d + "/a/" + leaf, "moved");
              }
            },
            [this, leaf](const std::string& d) {
              Disk().CopyMovePath((d + "/a/" + leaf).c_str(), (d + "/b/" + leaf).c_str(), false, true, false, 0);
            },
            [this, leaf, directory, source, overwrite](const std::string& d) {
              const std::string changed = d + (source ? "/a/" : "/b/") + leaf;
              const std::string other = d + (source ? "/b/" : "/a/") + leaf;
              const bool hadOther = Exists(other);
              if (overwrite)
                Write(changed, "new");
              else if (Exists(changed))
                Disk().DeletePath(changed.c_str(), 0, nullptr);
              Reopen();
              if (overwrite) {
                EXPECT_EQ(Read(changed), "new");
              }
              if (!hadOther) return;
              if (directory) {
                EXPECT_EQ(Values(Contents(other)), (std::multiset<std::string>{"one", "two"})) << other;
              } else {
                EXPECT_EQ(Contents(d + (source ? "/b" : "/a")), (std::map<std::string, std::string>{{other, "moved"}}));
              }
            }};
      }
    }
  }
  return scenarios;
}

void AdvCrashTest::Run(const char* name) {
  std::map<std::string, Scenario> scenarios = Scenarios();
  scenarios.merge(AfterMoveScenarios());
  const Scenario scenario = scenarios.at(name);
  int cut = 0;
  for (bool land : {false, true}) {
    for (int k = 1;; k++) {
      ASSERT_LT(k, kMaxRequests) << "the change never ends";
      const std::string dir = "/run" + std::to_string(++serial_);
      scenario.setUp(dir);
      const bool reached = CrashAt(k, land, [&] { scenario.change(dir); });
      SCOPED_TRACE(std::string(land ? "the request landed: " : "refused: ") + std::to_string(k));
      scenario.check(dir);
      if (HasFailure()) return;
      if (!reached) break;
      cut++;
    }
  }
  EXPECT_GT(cut, 2);
}

TEST_P(AdvCrashTest, AttributesOfAFile) { Run("attributes of a file"); }
TEST_P(AdvCrashTest, AttributesOfADirectory) { Run("attributes of a directory"); }
TEST_P(AdvCrashTest, RenamingADuplicate) { Run("renaming a duplicate"); }
TEST_P(AdvCrashTest, MovingAFile) { Run("moving a file"); }
TEST_P(AdvCrashTest, MovingADirectory) { Run("moving a directory"); }
TEST_P(AdvCrashTest, MovingOntoAFile) { Run("moving onto a file"); }
TEST_P(AdvCrashTest, CopyingOntoAFile) { Run("copying onto a file"); }
TEST_P(AdvCrashTest, MovingAFileThenDeletingOrOverwritingEitherPath) {
  for (const char* name :
       {"moving a file, then deleting the source", "moving a file, then deleting the target",
        "moving a file, then overwriting the source", "moving a file, then overwriting the target"}) {
    SCOPED_TRACE(name);
    Run(name);
    if (HasFailure()) return;
  }
}
TEST_P(AdvCrashTest, MovingADirectoryThenDeletingEitherPath) {
  for (const char* name :
       {"moving a directory, then deleting the source", "moving a directory, then deleting the target"}) {
    SCOPED_TRACE(name);
    Run(name);
    if (HasFailure()) return;
  }
}
TEST_P(AdvCrashTest, DeletingAnArchivedFile) { Run("deleting a file, archived"); }
TEST_P(AdvCrashTest, DeletingAFile) { Run("deleting a file"); }

INSTANTIATE_TEST_SUITE_P(S3, AdvCrashTest, ::testing::Values(Backend::kFormat20S3), BackendName);

}  // namespace
