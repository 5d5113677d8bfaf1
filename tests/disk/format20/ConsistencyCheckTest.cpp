// kd-test-labels: slow
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/format20/AdvConsistencyCheck.h"
#include "disk/format20/AdvObjectNames.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelLog.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/S3rverPeer.h"

namespace {

// Tests the consistency check of a format 2.0 disk, first its name parsing and cutoff arithmetic
// alone, then whole runs on an S3 bucket. Tests make a healthy tree through the disk, damage it
// with raw puts and deletes that bypass the disk, and run the check with or without repairs.
// Results are judged by the returned counts, the reported event rows, the bucket's object names
// and ETags, and what a reopened disk reads. Storage traffic goes through a proxy that can cut off
// requests, which lets one test interrupt the repairs at successive points. Object names and
// markers must be collected before the damage, since looking up a path needs the objects that are
// about to go.
constexpr const char* kPointerBytes = "0123456789abcdef";

TEST(ConsistencyCheckPieces, ChunkNamesAndTheRepairCutoff) {
  const struct {
    const char* name;
    const char* vault;  // null: refused
    int64_t index;
  } chunks[] = {
      {"BACKUPS/guid/CHUNKS/0000000012", "guid", 12},
      {"BACKUPS/guid/CHUNKS/7/more", "guid", 7},
      {"BACKUPS/guid/CHUNKS/", nullptr, 0},
      {"BACKUPS//CHUNKS/1", nullptr, 0},
      {"BACKUPS/guid/CHUNKS/x1", nullptr, 0},
      {"BACKUPS/guid/CHUNKS/-1", nullptr, 0},
      {"BACKUPS/guid/CHUNKS/99999999999999999999", nullptr, 0},
      {"BACKUPS/guid", nullptr, 0},
  };
  // An accepted name has a non-empty vault and a decimal index that ends at the next slash or the
  // end of the name: "0000000012" gives 12, leading zeros and all, and "7/more" gives 7. Twenty
  // nines exceed the int64_t maximum of about 9.2e18, so that name is refused rather than wrapped.
  for (const auto& c : chunks) {
    CStr vault;
    // Starts at -1, which no accepted row expects, so a parser that left the index unset would
    // show up.
    int64_t index = -1;
    if (!c.vault) {
      const KDException e = CatchKD([&] { ParseChunkObjectName(c.name, vault, index); });
      EXPECT_EQ(e.code, xInvalidFilename) << c.name;
      EXPECT_EQ(std::string(e.errorDetails.c_str()), std::string("Invalid Chunk Filename: ") + c.name);
      continue;
    }
    ParseChunkObjectName(c.name, vault, index);
    EXPECT_EQ(vault, CStr(c.vault)) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }

  // Above the 32-bit range, so a cutoff computed in 32 bits would not match the table.
  const int64_t start = 5000000000LL;
  const struct {
    const char* margin;
    int64_t cutoff;
  } cutoffs[] = {
      {"3600", start - 3600},   {"0", start},          {"-7200", start},   {"ten", start - 3600}, {"", start - 3600},
      {"86400", start - 86400}, {"12x", start - 3600}, {"99999999999", 0},
  };
  // The cutoff is start minus the margin, held between 0 and start: "-7200" counts as no margin,
  // and 99999999999 is larger than 5000000000, so the cutoff stops at 0 instead of going negative.
  // Text that is not wholly a number, such as "12x", falls back to 3600 instead of using its
  // leading digits.
  for (const auto& c : cutoffs) {
    ScopedKestrelSetting margin(consistencyRepairMarginSetting, c.margin);
    EXPECT_EQ(ConsistencyRepairCutoff(start), c.cutoff) << c.margin;
  }
}

// Format 2.0 on s3rver behind the fault-injecting proxy; damage is seeded with raw requests.
class ConsistencyCheckTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // Events go to a member of this fixture, so TearDown must unhook the sink before the fixture
    // is destroyed.
    SetApplicationEventsSink(&events_);
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
    // The proxy has to exist by now because its port is what the disk connects to, and the disk
    // starts last so that its requests pass through the proxy.
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    StartDisk();
  }
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    DiskTest::TearDown();
  }

  // A disk on a new, empty bucket.
  void NewBucket() {
    // The old disk is let go before config_ moves on to the new bucket's settings; the new
    // settings then need the proxy's port again before the disk starts.
    manager_.reset();
    config_ = &settings_->AddDisk(NewS3rverBucket());
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    StartDisk();
  }

  // The cast is unchecked. It holds because both suites are instantiated with the format 2.0
  // backend and no other; another backend in those lists would make it undefined behaviour.
  KestrelDiskAdv& Adv() { return static_cast<KestrelDiskAdv&>(Disk()); }
  // How the check's row names the disk.
  std::string DisplayName() const { return config_->GetDisplayName().c_str(); }

  // Runs the check synchronously, so the hooks fire before this returns and may capture the
  // caller's locals by reference. A test uses them to change the bucket or the proxy at a known
  // point of the run.
  AdvConsistencyCheck::Result Check(bool fix, std::function<void(int, const char*)> onListed = {},
                                    std::function<void(int)> onPassListed = {}) {
    AdvConsistencyCheck check(Adv(), fix);
    check.onListed = std::move(onListed);
    check.onPassListed = std::move(onPassListed);
    return check.Run();
  }

  std::string MarkerOf(const std::string& path) {
    CStr marker;
    EXPECT_TRUE(Adv().GetMarkerForPath(path.c_str(), marker)) << path;
    return marker.c_str();
  }
  std::string PointerOf(const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
    EXPECT_TRUE(entry) << path;
    // A missing entry is recorded as a test failure and gives an empty name instead of
    // dereferencing null, so the test goes on after it.
    return entry ? std::string(Adv().GetPointerObjectName(*entry).c_str()) : std::string();
  }
  // Builds the name from its parts without asking the disk, so a test can state a size, name or
  // attribute field that disagrees with what is stored.
  static std::string Pointer(const std::string& parent, const std::string& marker, const std::string& name,
                             bool isDirectory, int64_t size, const std::string& attributes = "") {
    return AssemblePointerObjectName(parent.c_str(), marker.c_str(), isDirectory, name.c_str(), size, 0,
                                     attributes.c_str())
        .c_str();
  }
  static std::string Data(const std::string& marker, int index = 0) {
    return GetObjectNameForFile(marker.c_str(), index).c_str();
  }
  static std::string NewMarker() { return KestrelDiskAdv::NewMarker().c_str(); }
  void Delete(const std::string& name) { Storage().DeleteFile(name.c_str()); }
  // Puts the new object first and then deletes the old one. The two names must differ, or the
  // delete would remove the object just written. The body is replaced by kPointerBytes, which is
  // enough here because the tests look at what the pointer's name says.
  void Rename(const std::string& from, const std::string& to) {
    PutObject(to, kPointerBytes);
    Delete(from);
  }

  // Every object with its ETag.
  std::map<std::string, std::string> Etags() {
    struct Collect {
      static bool Add(FoundObjectType type, const char* name, int64_t, int64_t, const char* etag, void* self) {
        // Entries of other types are skipped, and a null etag is stored as empty text because a
        // std::string cannot be built from null.
        if (type == fotObject) (*static_cast<std::map<std::string, std::string>*>(self))[name] = etag ? etag : "";
        return true;
      }
    };
    std::map<std::string, std::string> etags;
    Storage().GetObjectListCB("", Collect::Add, &etags, nullptr, 0, nullptr);
    return etags;
  }
  // The pointer objects that carry the marker (among names, or the bucket's objects).
  std::vector<std::string> PointersOf(const std::string& marker, const std::vector<std::string>* among = nullptr) {
    const std::vector<std::string> listed = among ? std::vector<std::string>() : ObjectNames();
    std::vector<std::string> names;
    for (const std::string& name : among ? *among : listed) {
      ParsedObjectName parsed;
      try {
        // A name counts when ParseObjectName returns false and the marker matches; a name it
        // throws on is skipped. A marker's data objects therefore stay out: the case of the file
        // named "123" expects exactly one name here although its data object is in the bucket too.
        if (!ParseObjectName(name.c_str(), parsed) && marker == parsed.marker) names.push_back(name);
      } catch (const KDException&) {
      }
    }
    return names;
  }
  // The name fields of those pointer objects.
  std::vector<std::string> NamesOf(const std::string& marker) {
    std::vector<std::string> names;
    for (const std::string& name : PointersOf(marker)) {
      ParsedObjectName parsed;
      // Needs no try block, since PointersOf has already parsed each of these names without an
      // exception.
      ParseObjectName(name.c_str(), parsed);
      names.emplace_back(parsed.name);
    }
    return names;
  }
  std::vector<std::string> Lines(int code) {
    std::vector<std::string> lines;
    for (const RecordingEvents::Report& r : events_.Reports())
      if (r.code == code) lines.push_back(r.details.empty() ? r.message : r.message + " | " + r.details);
    return lines;
  }
  // Gives -1 for a path that has no entry, which tells a missing file from an empty one.
  int64_t SizeOf(const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
    return entry ? entry->fileSize : -1;
  }
  // Reads the object straight from storage, so the bytes can be put back later exactly as they
  // were stored, whatever the disk does to file contents.
  std::string ObjectData(const std::string& name) {
    StringSink sink;
    const auto ignoreHeaders = [](int, int64_t, CStr, void*) {};
    Storage().ReadFile(name.c_str(), StringSink::Write, ignoreHeaders, &sink, 0);
    return sink.data;
  }
  // A rewrite of /r.txt stopped before its old version went, and that version's pointer
  // stored again after the new one (as a computer whose listing still held it rewrites it).
  // Answers the older version's marker.
  std::string SeedReplacedVersionListedLater(bool versionsKept) {
    // Off while /r.txt is rewritten, so that the second write replaces the first version instead
    // of archiving it. The caller's choice is set at the end and so governs the check alone.
    config_->archiveConfig.archiveUpdated.Set(false);
    Write("/r.txt", "one");
    // The old pointer's name and the old data are saved before the second write, which takes both
    // away.
    const std::string older = MarkerOf("/r.txt"), pointer = PointerOf("/r.txt");
    const std::string data = ObjectData(Data(older));
    Write("/r.txt", "two");
    // Makes the listed time of the restored objects strictly later than that of the version that
    // replaced them, so going by time alone would pick the wrong one.
    NextSecond();
    PutObject(pointer, kPointerBytes);
    PutObject(Data(older), data);
    config_->archiveConfig.archiveUpdated.Set(versionsKept);
    return older;
  }
  // Newer listed times need a later second: s3rver's clock is this machine's, its times
  // have whole seconds.
  static void NextSecond() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  RecordingEvents events_;
  std::unique_ptr<FaultProxy> proxy_;
  // With no margin the cutoff is the start of the check itself. Under a margin of 3600 the damage
  // seeded moments ago would count as too recent to repair.
  ScopedKestrelSetting margin_{consistencyRepairMarginSetting, "0"};
};

// What a seeded case leaves for its verification.
struct Seeded {
  // Mostly markers, under keys that each case picks for itself. The verification needs them
  // because the repaired names contain markers that are made at run time.
  std::map<std::string, std::string> text;
};

// Each case on a bucket of its own: seeded, checked with repairs, then listed and read by
// a fresh disk object.
TEST_P(ConsistencyCheckTest, SeededBuckets) {
  // The counts stand in the order failed, fixed, files, directories. The root counts as a
  // directory, hence 1 even in an empty bucket, while a "lost and found" folder made by the repair
  // is not counted. The lambdas capture the fixture by reference and so act on whichever bucket
  // NewBucket made last.
  const struct {
    const char* name;
    std::function<void(Seeded&)> seed;
    int failed, fixed;
    int64_t files, directories;
    std::function<void(Seeded&)> verify;
  } cases[] = {
      {"root and key file only",
       [&](Seeded&) {
         Adv().ChangeBucketPassword("", "secret", false, nullptr);
         config_->encryptionKey.value = "secret";
         List("");
       },
       0, 0, 0, 1,
       [&](Seeded&) {
         EXPECT_EQ(ObjectNames(), (std::vector<std::string>{"0.dir", "0.key"}));
         EXPECT_EQ(Lines(xConsistencyCheck),
                   std::vector<std::string>{"Consistency Check Complete for " + DisplayName() +
                                            " (0 issues found, 0 fixed) | 1 dir, 0 files, 0 "
                                            "bytes [Network Drive], 0 bytes [Backup Vaults]"});
       }},
      {"orphan pointer",
       [&](Seeded& s) {
         MakeDirectory("/A");
         Write("/A/f.txt", "hello");
         s.text["parent"] = MarkerOf("/A");
         Delete(PointerOf("/A"));
       },
       0, 1, 1, 1,
       [&](Seeded& s) {
         EXPECT_EQ(List(""), std::vector<std::string>{"lost and found"});
         // The missing folder comes back under its marker, since its name went with its pointer;
         // the file inside keeps its own name.
         EXPECT_EQ(List("/lost and found"), std::vector<std::string>{s.text["parent"]});
         EXPECT_EQ(Read("/lost and found/" + s.text["parent"] + "/f.txt"), "hello");
       }},
      {"data without pointer",
       [&](Seeded& s) {
         Write("/g.txt", "data!");
         s.text["marker"] = MarkerOf("/g.txt");
         Delete(PointerOf("/g.txt"));
       },
       0, 1, 1, 1,
       [&](Seeded& s) {
         const std::string path = "/lost and found/" + s.text["marker"];
         // The name is lost with the pointer, so the marker stands in for it, and the size comes
         // from the stored data: "data!" has 5 bytes.
         EXPECT_EQ(SizeOf(path), 5);
         EXPECT_EQ(Read(path), "data!");
       }},
      {"empty file without data",
       [&](Seeded&) {
         Write("/z.txt", "");
         // A pointer that states 0 bytes needs no data object, so this is no issue and both counts
         // stay 0.
         Delete(Data(MarkerOf("/z.txt")));
       },
       0, 0, 1, 1, [&](Seeded&) { EXPECT_EQ(List(""), std::vector<std::string>{"z.txt"}); }},
      {"one marker, an older accented and a newer plain name",
       [&](Seeded& s) {
         Write("/caf\xc3\xa9.txt", "x");
         s.text["marker"] = MarkerOf("/caf\xc3\xa9.txt");
         NextSecond();
         // Both pointers carry one marker, so they are two names for one file. The accented name
         // must survive even though the plain one is newer.
         PutObject(Pointer("ROOT", s.text["marker"], "cafe.txt", false, 1), kPointerBytes);
       },
       0, 1, 1, 1,
       [&](Seeded& s) {
         EXPECT_EQ(List(""), std::vector<std::string>{"caf\xc3\xa9.txt"});
         EXPECT_EQ(PointersOf(s.text["marker"]).size(), 1u);
       }},
      {"sizes that disagree, one of a file named like its size",
       [&](Seeded& s) {
         Write("/s.txt", "12345");
         const std::string stated = PointerOf("/s.txt");
         Rename(stated, Pointer("ROOT", MarkerOf("/s.txt"), "s.txt", false, 7));
         const std::string m = NewMarker();
         PutObject(Data(m), "five!");
         // The name and the stated size are both "123". The repair must change the size field
         // alone; replacing the first "123" found in the object name could rename the file
         // instead.
         PutObject(Pointer("ROOT", m, "123", false, 123), kPointerBytes);
         s.text["123"] = m;
       },
       0, 2, 2, 1,
       [&](Seeded& s) {
         EXPECT_EQ(SizeOf("/s.txt"), 5);
         EXPECT_EQ(Read("/s.txt"), "12345");
         EXPECT_EQ(PointersOf(s.text["123"]),
                   std::vector<std::string>{Pointer("ROOT", s.text["123"], "123", false, 5)});
         EXPECT_EQ(Read("/123"), "five!");
       }},
      {"one name twice in a folder",
       [&](Seeded& s) {
         Write("/d.txt", "one");
         s.text["older"] = MarkerOf("/d.txt");
         NextSecond();
         const std::string m = NewMarker();
         PutObject(Data(m), "two");
         PutObject(Pointer("ROOT", m, "d.txt", false, 3), kPointerBytes);
       },
       0, 1, 2, 1,
       [&](Seeded& s) {
         // The newer file keeps the name and the older one gets its marker before the extension,
         // so both stay readable and the file count is 2.
         EXPECT_EQ(NamesOf(s.text["older"]), std::vector<std::string>{"d-" + s.text["older"] + ".txt"});
         EXPECT_EQ(Read("/d.txt"), "two");
         EXPECT_EQ(Read("/d-" + s.text["older"] + ".txt"), "one");
       }},
      {"one name twice, the older version listed later than the one that replaced it",
       [&](Seeded& s) { s.text["older"] = SeedReplacedVersionListedLater(false); }, 0, 1, 1, 1,
       [&](Seeded& s) {
         EXPECT_EQ(List(""), std::vector<std::string>{"r.txt"});
         EXPECT_EQ(Read("/r.txt"), "two");
         // This older version was replaced by a rewrite, so it is removed, pointer and data both,
         // rather than set aside under another name. That leaves 1 file.
         EXPECT_TRUE(PointersOf(s.text["older"]).empty());
         EXPECT_FALSE(HasObject(Data(s.text["older"])));
       }},
      {"the same where the disk keeps replaced versions",
       [&](Seeded& s) { s.text["older"] = SeedReplacedVersionListedLater(true); }, 0, 1, 2, 1,
       [&](Seeded& s) {
         const std::string aside = "r-" + s.text["older"] + ".txt";
         // Expected in byte order: '-' sorts before '.', so the name with the marker comes first.
         EXPECT_EQ(List(""), (std::vector<std::string>{aside, "r.txt"}));
         EXPECT_EQ(Read("/r.txt"), "two");
         EXPECT_EQ(Read("/" + aside), "one");
       }},
      {"names encrypted, one name twice",
       [&](Seeded& s) {
         Adv().ChangeBucketPassword("", "secret", true, nullptr);
         config_->encryptionKey.value = "secret";
         Write("/d.txt", "one");
         s.text["older"] = MarkerOf("/d.txt");
         NextSecond();
         Write("/e.txt", "two");
         const std::string m = MarkerOf("/e.txt");
         // The disk builds this name because names are encrypted in this bucket, while Pointer
         // would put in plain text. The size is the one the disk already states, so the repeated
         // name is the sole damage.
         Rename(PointerOf("/e.txt"),
                Adv().BuildPointerObjectName("d.txt", m.c_str(), "ROOT", false, SizeOf("/e.txt"), 0, CStr()).c_str());
       },
       0, 1, 2, 1,
       [&](Seeded& s) {
         EXPECT_EQ(List(""), (std::vector<std::string>{"d-" + s.text["older"] + ".txt", "d.txt"}));
         EXPECT_EQ(Read("/d.txt"), "two");
         EXPECT_EQ(Read("/d-" + s.text["older"] + ".txt"), "one");
       }},
      {"a folder without a name",
       [&](Seeded& s) {
         // Comes before the raw writes so that the bucket has its root object; a missing 0.dir
         // would count as one more issue.
         List("");
         const std::string folder = NewMarker(), file = NewMarker();
         PutObject(Pointer("ROOT", folder, "", true, 0), kPointerBytes);
         PutObject(Data(file), "c");
         PutObject(Pointer(folder, file, "c.txt", false, 1), kPointerBytes);
         s.text["marker"] = folder;
       },
       0, 1, 1, 2,
       [&](Seeded& s) {
         EXPECT_EQ(List(""), std::vector<std::string>{s.text["marker"]});
         EXPECT_EQ(Read("/" + s.text["marker"] + "/c.txt"), "c");
       }},
      {"an attribute field escaped once too often",
       [&](Seeded& s) {
         Write("/attr.txt", "abc");
         const std::string m = MarkerOf("/attr.txt");
         // The repair should turn "_-" back into "-", after which the field reads as an mtime of
         // 1234.
         Rename(PointerOf("/attr.txt"), Pointer("ROOT", m, "attr.txt", false, 3, "mtime_-1234"));
         s.text["marker"] = m;
       },
       0, 1, 1, 1,
       [&](Seeded& s) {
         EXPECT_EQ(PointersOf(s.text["marker"]),
                   std::vector<std::string>{Pointer("ROOT", s.text["marker"], "attr.txt", false, 3, "mtime-1234")});
         std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo("/attr.txt");
         // A failed ASSERT returns from this lambda alone, so the remaining cases still run.
         ASSERT_TRUE(entry);
         EXPECT_EQ(entry->GetMTime(0), 1234);
       }},
      {"a file with two data objects",
       [&](Seeded&) {
         Write("/two.txt", "abc");
         const std::string m = MarkerOf("/two.txt");
         // The file's size is the sum over its data objects, 3 + 4 = 7 bytes, which is what the
         // pointer states. A check that looked at index 0 alone would report a mismatch.
         PutObject(Data(m, 1), "defg");
         Rename(PointerOf("/two.txt"), Pointer("ROOT", m, "two.txt", false, 7));
       },
       0, 0, 1, 1, [&](Seeded&) { EXPECT_EQ(SizeOf("/two.txt"), 7); }},
      {"vault chunks",
       [&](Seeded&) {
         List("");
         // The two valid chunks add up to 10 + 5 = 15 bytes. The object under DB is neither
         // counted nor an issue, while the chunk named "x" has no index and is reported as failed,
         // as there is no repair for it.
         PutObject("BACKUPS/vault/CHUNKS/0000000001", "0123456789");
         PutObject("BACKUPS/vault/CHUNKS/0000000002", "01234");
         PutObject("BACKUPS/vault/DB/0000000001", "not a chunk");
         PutObject("BACKUPS/vault/CHUNKS/x", "no index");
       },
       1, 0, 0, 1,
       [&](Seeded&) {
         EXPECT_EQ(Lines(xConsistencyCheck),
                   std::vector<std::string>{"Consistency Check Complete for " + DisplayName() +
                                            " (1 issue found, 0 fixed) | 1 dir, 0 files, 0 "
                                            "bytes [Network Drive], 15 bytes [Backup Vaults]"});
       }},
      {"no root object",
       [&](Seeded&) {
         Write("/top.txt", "t");
         Delete("0.dir");
       },
       0, 1, 1, 1,
       [&](Seeded&) {
         EXPECT_EQ(List(""), std::vector<std::string>{"top.txt"});
         EXPECT_TRUE(HasObject("0.dir"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewBucket();
    Seeded seeded;
    c.seed(seeded);
    // Drops what seeding reported, so Lines sees the rows of the check itself.
    events_.Clear();
    const AdvConsistencyCheck::Result result = Check(true);
    EXPECT_TRUE(result.repairsRan);
    EXPECT_EQ(result.failed, c.failed);
    EXPECT_EQ(result.fixed, c.fixed);
    EXPECT_EQ(result.files, c.files);
    EXPECT_EQ(result.directories, c.directories);
    // A fresh disk has to read the repaired bucket, so nothing the old one remembered can hide a
    // bad repair.
    Reopen();
    c.verify(seeded);
  }
}

// One case of every repair in one bucket; the markers of the entries involved.
struct Damage {
  // The marker of the unlinked data must stay last, because ExpectNothingLost skips the last one.
  std::vector<std::string> markers;
  std::vector<std::string> data;  // every data object
  int issues = 0;
};

class DamagedBucketTest : public ConsistencyCheckTest {
 protected:
  // Does all its work through the disk first and removes the pointers and the root at the end,
  // because looking up and writing paths relies on them.
  Damage Seed() {
    Damage d;
    const auto keep = [&](const std::string& path) { d.markers.push_back(MarkerOf(path)); };
    MakeDirectory("/A");
    Write("/A/orphan.txt", "orphan");  // its folder's pointer goes
    keep("/A/orphan.txt");
    const std::string folderPointer = PointerOf("/A");
    Write("/unlinked.txt", "unlinked");  // its pointer goes
    const std::string unlinked = MarkerOf("/unlinked.txt");
    const std::string unlinkedPointer = PointerOf("/unlinked.txt");
    Write("/caf\xc3\xa9.txt", "x");  // a plain second name
    keep("/caf\xc3\xa9.txt");
    PutObject(Pointer("ROOT", d.markers.back(), "cafe.txt", false, 1), kPointerBytes);
    Write("/s.txt", "12345");  // stated as 7 bytes
    keep("/s.txt");
    Rename(PointerOf("/s.txt"), Pointer("ROOT", d.markers.back(), "s.txt", false, 7));
    Write("/d.txt", "one");  // and a second /d.txt
    keep("/d.txt");
    // There is no wait for a later second here, so it is left open which of the two keeps the name
    // /d.txt. Tests on this bucket should count entries and not read that path.
    const std::string second = NewMarker();
    PutObject(Data(second), "two");
    PutObject(Pointer("ROOT", second, "d.txt", false, 3), kPointerBytes);
    d.markers.push_back(second);
    const std::string unnamed = NewMarker();  // a folder without a name
    PutObject(Pointer("ROOT", unnamed, "", true, 0), kPointerBytes);
    d.markers.push_back(unnamed);
    Write("/attr.txt", "abc");  // "_-" in its attribute field
    keep("/attr.txt");
    Rename(PointerOf("/attr.txt"), Pointer("ROOT", d.markers.back(), "attr.txt", false, 3, "mtime_-1234"));
    Delete(folderPointer);
    Delete(unlinkedPointer);
    Delete("0.dir");
    d.markers.push_back(unlinked);
    // Taken after the last change to the bucket, as the exact list that must still be there after
    // any repair, finished or interrupted.
    for (const std::string& name : ObjectNames())
      if (name.rfind("FILES/", 0) == 0) d.data.push_back(name);
    // One each for the orphan, the unlinked data, the second plain name, the wrong size, the
    // repeated name, the unnamed folder, the attribute field and the missing root. New damage
    // above must raise this number.
    d.issues = 8;
    return d;
  }

  // Every entry still has a pointer object and no data object went.
  void ExpectNothingLost(const Damage& d, const std::string& trace) {
    const std::vector<std::string> objects = ObjectNames();
    for (const std::string& marker : d.markers) {
      if (marker == d.markers.back()) continue;  // the unlinked data had no pointer to lose
      EXPECT_FALSE(PointersOf(marker, &objects).empty()) << trace << " " << marker;
    }
    std::vector<std::string> data;
    for (const std::string& name : objects)
      if (name.rfind("FILES/", 0) == 0) data.push_back(name);
    // Compares whole lists, so an added data object fails this as well as a lost one.
    EXPECT_EQ(data, d.data) << trace;
  }
};

TEST_P(DamagedBucketTest, ReportOnlyWritesNothingAndCountsAsRepairsWould) {
  const Damage d = Seed();
  const std::map<std::string, std::string> before = Etags();
  const AdvConsistencyCheck::Result report = Check(false);
  EXPECT_TRUE(report.repairsRan);
  // Without repairs each issue counts as failed; with them the same 8 move to fixed. The other
  // totals must match between the two runs, so a report predicts what a repair will count.
  EXPECT_EQ(report.failed, d.issues);
  EXPECT_EQ(report.fixed, 0);
  EXPECT_EQ(Etags(), before);

  const AdvConsistencyCheck::Result repair = Check(true);
  EXPECT_EQ(repair.fixed, d.issues);
  EXPECT_EQ(repair.failed, 0);
  EXPECT_EQ(repair.files, report.files);
  EXPECT_EQ(repair.directories, report.directories);
  EXPECT_EQ(repair.fileBytes, report.fileBytes);
  EXPECT_EQ(Check(true).fixed, 0);  // nothing left to repair
}

// The proxy refuses every request from the k-th of the repairs on: whatever was
// interrupted, each entry keeps its old pointer object or its new one, and the next full
// check finishes the work.
// With land, the k-th request reaches the bucket and only its answer is cut.
TEST_P(DamagedBucketTest, InterruptedRepairsLoseNoEntry) {
  for (const bool land : {false, true}) {
    int k = 1;
    // Each round cuts the repairs off one request later, on a new bucket because the round before
    // has changed its own.
    for (; k < 200; k++) {
      const std::string trace = std::string(land ? "landed " : "refused ") + "k=" + std::to_string(k);
      NewBucket();
      const Damage d = Seed();
      int refusedFrom = 0;
      const AdvConsistencyCheck::Result result = Check(true, {}, [&](int pass) {
        // Waits for the second listing to finish, so that k counts requests of the repairs and not
        // those of the listings. Clearing first empties the proxy's request record for the same
        // reason.
        if (pass != 2) return;
        proxy_->Clear();
        proxy_->LimitRequests(k, land);
        refusedFrom = k;
      });
      // Must be read before the Clear below, which empties the record and lifts the limit for the
      // second check.
      const int requests = int(proxy_->Requests().size());
      proxy_->Clear();
      ExpectNothingLost(d, trace);
      const AdvConsistencyCheck::Result again = Check(true);
      EXPECT_EQ(again.failed, 0) << trace;
      // A landed request may finish a repair that its check then counts as failed.
      EXPECT_GE(result.fixed + again.fixed, d.issues - (land ? 1 : 0)) << trace;
      ExpectNothingLost(d, "after " + trace);
      Reopen();
      EXPECT_EQ(Read("/s.txt"), "12345") << trace;
      EXPECT_EQ(Read("/attr.txt"), "abc") << trace;
      EXPECT_EQ(Read("/caf\xc3\xa9.txt"), "x") << trace;
      // Fewer requests than k means that none was cut: if the repairs took 30, rounds 1 to 30
      // would each interrupt them and round 31 would end the loop. If the hook never ran,
      // refusedFrom is still 0 and this cannot be true.
      if (requests < refusedFrom) break;  // the repairs ran to their end
    }
    // Guards against a loop that ends almost at once and so tests hardly any interruption.
    EXPECT_GT(k, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(S3, DamagedBucketTest, ::testing::Values(Backend::kFormat20S3), BackendName);

// An entry being written while the check runs, as the two listings see it: what the first
// lacked, the second shows; nothing is repaired.
TEST_P(ConsistencyCheckTest, WhatTheSecondListingShowsIsNotRepaired) {
  Write("/a.txt", "in flight");  // data lands after the first listing
  const std::string data = Data(MarkerOf("/a.txt"));
  MakeDirectory("/B");  // moved: its new pointer lands after the first listing
  Write("/B/c.txt", "child");
  const std::string folder = PointerOf("/B");
  Write("/e.txt", "new");  // its pointer lands after the first listing
  const std::string pointer = PointerOf("/e.txt");
  // The first listing now shows a file without data, a child without its folder and data without a
  // pointer, each of which would be repaired if the second listing did not supply the lost object.
  Delete(data);
  Delete(folder);
  Delete(pointer);
  const AdvConsistencyCheck::Result result = Check(true, {}, [&](int pass) {
    if (pass != 1) return;
    PutObject(data, "in flight");
    PutObject(folder, kPointerBytes);
    PutObject(pointer, kPointerBytes);
  });
  EXPECT_EQ(result.failed + result.fixed, 0);
  Reopen();
  EXPECT_EQ(List(""), (std::vector<std::string>{"B", "a.txt", "e.txt"}));
  EXPECT_EQ(Read("/a.txt"), "in flight");
  EXPECT_EQ(Read("/B/c.txt"), "child");
}

// Objects listed after the check's start minus the margin are reported and left alone.
TEST_P(ConsistencyCheckTest, RecentDamageIsReportedAndLeftAlone) {
  // Overrides the fixture's margin of 0 until the end of this test, which puts the cutoff an hour
  // before the check and the seeded objects after it.
  ScopedKestrelSetting margin(consistencyRepairMarginSetting, "3600");
  Write("/p.txt", "pointer only");
  Delete(Data(MarkerOf("/p.txt")));
  Write("/q.txt", "data only");
  Delete(PointerOf("/q.txt"));
  const std::map<std::string, std::string> before = Etags();
  // Starting at -1 shows whether the call sets each of its outputs, since none of the expected
  // values is negative.
  int failed = -1, fixed = -1, files = -1, directories = -1;
  Adv().RunConsistencyCheck(failed, fixed, files, directories, true);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(fixed, 0);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(directories, 1);
  EXPECT_EQ(Etags(), before);
}

TEST_P(ConsistencyCheckTest, ACancelOrAnAttributeFieldBeyondRepairStopsBeforeAnyRepair) {
  MakeDirectory("/A");
  Write("/A/f.txt", "orphan");
  Delete(PointerOf("/A"));
  const std::map<std::string, std::string> before = Etags();
  // Cancels from inside the listing, before any repair has begun. The folder's pointer is already
  // gone, so the orphan would have been repaired had the run continued.
  const AdvConsistencyCheck::Result cancelled = Check(true, [&](int, const char*) { Adv().CancelOperation(-1); });
  EXPECT_FALSE(cancelled.repairsRan);
  EXPECT_EQ(cancelled.fixed, 0);
  EXPECT_EQ(Etags(), before);

  // An odd number of zero bytes and no "_-" to blame.
  Write("/bad.txt", "b");
  Rename(PointerOf("/bad.txt"), Pointer("ROOT", MarkerOf("/bad.txt"), "bad.txt", false, 1, "abc"));
  const std::map<std::string, std::string> damaged = Etags();
  events_.Clear();
  // The orphan from the first half is still in the bucket, so there is a repair the check could
  // make. Unchanged ETags show that the bad field stopped the run before it, not merely that
  // nothing needed doing.
  const AdvConsistencyCheck::Result fatal = Check(true);
  EXPECT_FALSE(fatal.repairsRan);
  EXPECT_EQ(fatal.fixed, 0);
  EXPECT_EQ(Etags(), damaged);
  bool logged = false;
  for (const RecordingEvents::Report& r : events_.Reports())
    logged = logged || r.message == "Fatal error during consistency check";
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(S3, ConsistencyCheckTest, ::testing::Values(Backend::kFormat20S3), BackendName);

}  // namespace
