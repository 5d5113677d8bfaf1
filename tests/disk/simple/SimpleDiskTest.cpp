// The Compatible and 1.0 formats on a bucket in memory and on s3rver: listings and the
// root object, attribute objects (the newer of two wins, writers store the new one before
// removing the old), keys of Compatible disks, uploads through the gateway stand-in and
// their fallback, the version archive around a failed upload, and copies and deletes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/GlobalConfig.h"
#include "disk/simple/SimpleObjectNames.h"
#include "disk/vocabulary/ArchiveNames.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/DirectoryList.h"
#include "tests/disk/support/SimpleDiskSupport.h"
#include "tests/net/support/GatewayTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }
using Names = std::vector<std::string>;

class SimpleFormatTest : public SimpleDiskTest {
 protected:
  using SimpleDiskTest::SimpleDiskTest;

  // The objects a format stores for a small tree.
  void ListingsCreateTheRootAndKnowFoldersByTheirObjects(const Names& expected) {
    StartDisk();
    EXPECT_FALSE(HasObject(kSimpleRootObject));
    bool found = true;
    EXPECT_EQ(Disk().GetDirectoryListing("/missing", &found)->Count(), 0);
    EXPECT_FALSE(found);
    EXPECT_TRUE(List("").empty());
    EXPECT_TRUE(HasObject(kSimpleRootObject)) << "the first listing makes the root's object";
    EXPECT_TRUE(Simple().GetBackupVaultList().empty()) << "no vaults, and no error";

    MakeDirectory("/docs");
    MakeDirectory("/docs/sub");
    Write("/docs/a b.txt", "hello");
    EXPECT_EQ(ObjectNames(), expected);
    Reopen();
    EXPECT_EQ(List(""), Names{"docs"});
    EXPECT_EQ(List("/docs"), (Names{"a b.txt", "sub"}));
    EXPECT_EQ(Read("/docs/a b.txt"), "hello");
    // A folder whose object is gone does not exist, whatever lies below it.
    Storage().DeleteFile(ObjectName("/docs", kSimpleDirectory).c_str());
    Reopen();
    Disk().GetDirectoryListing("/docs", &found);
    EXPECT_FALSE(found);
  }

  // Regression: the second of two overwrites within one second found the version the
  // first stored to carry the time of the version that one archived, took the two for one
  // version archived a moment ago, and kept nothing.
  void EveryVersionOverwrittenWithinOneSecondIsArchived() {
    StartDisk();
    Disk().SetArchiveClock([] { return int64_t{1700000000}; });
    MakeDirectory("/docs");
    // The writes must fall within one second; a try that spans two is repeated.
    for (int attempt = 0; attempt < 5; attempt++) {
      const std::time_t start = std::time(nullptr);
      const std::string leaf = "a" + std::to_string(attempt) + ".txt";
      for (const char* version : {"v1", "v2", "v3"}) Write("/docs/" + leaf, version);
      if (std::time(nullptr) != start) continue;
      Reopen();
      EXPECT_EQ(Read("/docs/" + leaf, true), "v3");
      Names names = List("/~VersionArchive/docs");
      names.erase(std::remove_if(names.begin(), names.end(),
                                 [&](const std::string& name) { return !name.ends_with("-" + leaf); }),
                  names.end());
      std::sort(names.begin(), names.end());
      ASSERT_EQ(names, (Names{"ARCHIVE1700000000-" + leaf, "ARCHIVE1700000001-" + leaf}));
      EXPECT_EQ(Read("/~VersionArchive/docs/" + names[0], true), "v1");
      EXPECT_EQ(Read("/~VersionArchive/docs/" + names[1], true), "v2");
      return;
    }
    FAIL() << "three writes never fell within one second";
  }
};

class LegacyDiskTest : public SimpleFormatTest {
 protected:
  LegacyDiskTest() : SimpleFormatTest(SimpleFormat::kLegacy) {}
};
class CompatDiskTest : public SimpleFormatTest {
 protected:
  CompatDiskTest() : SimpleFormatTest(SimpleFormat::kCompat) {}
};
using LegacyMemoryTest = LegacyDiskTest;
using LegacyS3Test = LegacyDiskTest;
using CompatS3Test = CompatDiskTest;

TEST_P(LegacyDiskTest, ListingsCreateTheRootAndKnowFoldersByTheirObjects) {
  ListingsCreateTheRootAndKnowFoldersByTheirObjects({"0.dir", "1.docs.dir", "2.docs.a b_-txt.file", "2.docs.sub.dir"});
}

TEST_P(CompatDiskTest, ListingsCreateTheRootAndKnowFoldersByTheirObjects) {
  ListingsCreateTheRootAndKnowFoldersByTheirObjects({"0.dir", "docs/", "docs/a b.txt", "docs/sub/"});
}

TEST_P(LegacyDiskTest, AttributesLiveInEmptyObjectsAfterTheirEntry) {
  StartDisk();
  const CStr first = Attributes({{"mtime", "5"}});
  const CStr second = Attributes({{"mtime", "7"}, {"md5", "ab"}});
  WriteWithAttributes("/a.txt", "data", first);
  MakeDirectory("/d");
  Disk().SetAttributes("/d", first, 0);
  EXPECT_EQ(ObjectNames(),
            (Names{"0.dir", "1.a_-txt.file", "1.a_-txt.file.mtime_005.attr", "1.d.dir", "1.d.dir.mtime_005.attr"}));
  EXPECT_EQ(Storage().GetFileHeaders("1.a_-txt.file.mtime_005.attr").Contains("Content-Length: 0"), true);

  Reopen();
  EXPECT_EQ(Disk().GetFileInfo("/a.txt")->attributes, first);
  EXPECT_EQ(Disk().GetFileInfo("/d")->attributes, first);

  Disk().SetAttributes("/a.txt", second, 0);
  Write("/a.txt", "new data");  // no attributes given: the file keeps its own
  EXPECT_EQ(ObjectNames("1.a"), (Names{"1.a_-txt.file", "1.a_-txt.file.mtime_007_00md5_00ab.attr"}));
  Reopen();
  EXPECT_EQ(Disk().GetFileInfo("/a.txt")->attributes, second);

  // The same attributes again: nothing written, nothing logged.
  const size_t lines = Log().Lines().size();
  const std::vector<std::string> before = ObjectNames();
  Disk().SetAttributes("/a.txt", second, 0);
  EXPECT_EQ(Log().Lines().size(), lines);
  EXPECT_EQ(ObjectNames(), before);
  // Neither the root nor a missing path takes attributes.
  Disk().SetAttributes("", first, 0);
  EXPECT_EQ(CatchKD([&] { Disk().SetAttributes("/none", first, 0); }).code, xFileNotFound);
}

TEST_P(CompatDiskTest, KeepsNoAttributes) {
  StartDisk();
  EXPECT_FALSE(Disk().SupportsAttributes());
  WriteWithAttributes("/a.txt", "data", Attributes({{"mtime", "5"}}));
  Disk().SetAttributes("/a.txt", Attributes({{"mtime", "6"}}), 0);
  EXPECT_EQ(ObjectNames(), (Names{"0.dir", "a.txt"}));
}

TEST_P(LegacyMemoryTest, OfTwoAttributeObjectsTheStrictlyNewerWins) {
  const struct {
    const char* name;
    int64_t firstTime;   // of "k_00a", listed first
    int64_t secondTime;  // of "k_00b"
    const char* value;   // the attributes' k
    Names left;          // the attribute objects of /a after the listing
  } cases[] = {
      {"the later written goes on", 10, 20, "b", {"1.a.file.k_00b.attr"}},
      {"the earlier listed is newer", 20, 10, "a", {"1.a.file.k_00a.attr"}},
      // Within one second a writer may be between its new object and removing the old
      // one: both stay, and the later name counts until the writer is done.
      {"equal times keep both", 10, 10, "b", {"1.a.file.k_00a.attr", "1.a.file.k_00b.attr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartDisk();
    Memory().Clear();
    Memory().Put("0.dir", "root");
    Memory().Put("1.a.file", "data");
    Memory().Put("1.a.file.k_00a.attr", "");
    Memory().Put("1.a.file.k_00b.attr", "");
    Memory().SetModified("1.a.file.k_00a.attr", c.firstTime);
    Memory().SetModified("1.a.file.k_00b.attr", c.secondTime);
    // Attribute objects of no listed entry of theirs go.
    Memory().Put("1.b.file.k_00v.attr", "");
    Memory().Put("1.a.dir.k_00v.attr", "");
    Reopen();
    EXPECT_EQ(Str(CStr(Disk().GetFileInfo("/a")->GetAttribute("k"))), c.value);
    Names left = ObjectNames("1.");
    left.erase(std::remove(left.begin(), left.end(), "1.a.file"), left.end());
    EXPECT_EQ(left, c.left);
  }
}

TEST_P(LegacyS3Test, OfTwoAttributeObjectsTheNewerWins) {
  StartDisk();
  Write("/a", "data");
  PutObject("1.a.file.k_00new.attr", "");
  // s3rver's times have whole seconds of this machine's clock: the next one.
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PutObject("1.a.file.k_00old.attr", "");  // listed after, but written later
  Reopen();
  EXPECT_EQ(Str(CStr(Disk().GetFileInfo("/a")->GetAttribute("k"))), "old");
  EXPECT_EQ(ObjectNames("1.a"), (Names{"1.a.file", "1.a.file.k_00old.attr"}));
}

// Writers store the new attribute object first: an interruption leaves two (which
// listings resolve), never none.
TEST_P(LegacyMemoryTest, AttributeWritersStoreTheNewObjectBeforeRemovingTheOld) {
  StartDisk();
  const CStr before = Attributes({{"k", "old"}});
  const CStr after = Attributes({{"k", "new"}});
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"SetAttributes", [&] { Disk().SetAttributes("/a", after, 0); }},
      {"an upload with attributes", [&] { WriteWithAttributes("/a", "v2", after); }},
      {"a copy onto the file",
       [&] {
         WriteWithAttributes("/src", "s", after);
         Disk().CopyMovePath("/src", "/a", true, false, false, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWithAttributes("/a", "v1", before);
    bool oldThere = false;
    Memory().OnWriteStart([&](const std::string& name) {
      if (name == "1.a.file.k_00new.attr") oldThere = Memory().Has("1.a.file.k_00old.attr");
    });
    c.change();
    Memory().OnWriteStart(nullptr);
    EXPECT_TRUE(oldThere);
    EXPECT_FALSE(Memory().Has("1.a.file.k_00old.attr"));
    EXPECT_TRUE(Memory().Has("1.a.file.k_00new.attr"));
    Disk().DeletePath("/a", 0, nullptr);
  }
}

TEST_P(LegacyMemoryTest, CopiesCarryAttributesAndMovesTakeThemAlong) {
  config_->archiveFlag.Set(0);
  StartDisk();
  WriteWithAttributes("/a.txt", "data", Attributes({{"k", "v"}}));
  Disk().CopyMovePath("/a.txt", "/b.txt", false, false, false, 0);
  Disk().CopyMovePath("/b.txt", "/c.txt", false, true, false, 0);
  EXPECT_EQ(ObjectNames("1."),
            (Names{"1.a_-txt.file", "1.a_-txt.file.k_00v.attr", "1.c_-txt.file", "1.c_-txt.file.k_00v.attr"}));
  Reopen();
  EXPECT_EQ(Read("/c.txt"), "data");
  Disk().DeletePath("/a.txt", 0, nullptr);
  EXPECT_EQ(ObjectNames("1."), (Names{"1.c_-txt.file", "1.c_-txt.file.k_00v.attr"}));
}

TEST_P(CompatS3Test, AKeyServesReadingOnlyAndIsKeptOnceAmongTheDecryptionKeys) {
  // A file encrypted under the key, stored under the same name as a Compatible disk
  // stores it (the plain test format's names for files are the paths too).
  config_->encryptionKey.Set("disk key");
  factory_ = PlainDiskFactory(Backend::kS3, false);
  StartDisk();
  Write("/old.txt", "secret words");
  ASSERT_TRUE(Storage().GetFileHeaders("old.txt").ContainsNoCase("crypt: aes_salted_"));
  manager_->Stop();

  for (bool alreadyKept : {false, true}) {
    SCOPED_TRACE(alreadyKept);
    config_->encryptionKey.Set("disk key");
    KestrelStringArray keys;
    if (alreadyKept) keys.Add("disk key");
    config_->decryptionKeys.Set(keys);
    factory_ = SimpleDiskFactory(SimpleFormat::kCompat, Backend::kS3);
    Reopen();
    EXPECT_EQ(Str(config_->encryptionKey.value), "");
    ASSERT_EQ(config_->decryptionKeys.value.Count(), 1);
    EXPECT_EQ(Str(config_->decryptionKeys.value.Get(0)), "disk key");
    EXPECT_EQ(Read("/old.txt", true), "secret words");
    Write("/new.txt", "plain words");
    EXPECT_FALSE(Storage().GetFileHeaders("new.txt").ContainsNoCase("crypt"));
    EXPECT_EQ(Read("/new.txt", true), "plain words");
    manager_->Stop();
  }
}

TEST_P(LegacyS3Test, LargeUploadsGoThroughTheGatewayAndFallBackOnlyWhenAllowed) {
  UseGatewayStandin(*config_);
  const std::string oldData = TestBytes(1 << 20, 1);
  std::string newData = oldData;
  newData.replace(1000, 5, "fresh");
  const std::string large = TestBytes(5 << 20, 2);
  const std::string fail5 = R"([{"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}])";
  const Names update{"/kestreltools/startupdate", "/kestreltools/updatefile"};
  const struct {
    const char* name;
    std::string existing;
    const std::string& data;
    bool fallBack;
    std::string script;
    bool stored;
    Names gatewayCalls;
    bool encrypted = false;
  } cases[] = {
      {"a changed file is updated in place", oldData, newData, false, "", true, update},
      {"a 0-byte file is never block-updated", "", newData, false, "", true, {}},
      // An update would encrypt the new content with the old one's salt.
      {"an encrypted file is never block-updated", oldData, newData, false, "", true, {}, true},
      {"from 5 MiB an upload may resume",
       "",
       large,
       false,
       "",
       true,
       {"/kestreltools/startresume", "/kestreltools/resumeupload2"}},
      {"without fallback a gateway failure fails the upload", oldData, newData, false, fail5, false,
       Names(5, "/kestreltools/startupdate")},
      {"with fallback the upload is a plain PUT", oldData, newData, true, fail5, true,
       Names(5, "/kestreltools/startupdate")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_->plusFallback.Set(c.fallBack);
    config_->encryptionKey.Set(c.encrypted ? "disk key" : "");
    StartDisk();
    Write("/big.bin", c.existing);
    SharedGateway().Clear();
    SharedGateway().Script(c.script);
    if (c.stored) {
      Write("/big.bin", c.data);
    } else {
      EXPECT_EQ(CatchKD([&] { Write("/big.bin", c.data); }).code, xHTTPBadResult);
    }
    Names calls;
    for (const SeenRequest& r : SharedGateway().Requests()) calls.push_back(r.path.substr(0, r.path.find('?')));
    EXPECT_EQ(calls, c.gatewayCalls);
    Reopen();
    EXPECT_EQ(HexMD5(Read("/big.bin", true)), HexMD5(c.stored ? c.data : c.existing));
    manager_->Stop();
  }
}

// Overwriting keeps the old version in the archive; a failed upload leaves the file as it
// was (the archive's copy of it is removed again once the path shows the old version).
class LegacyArchiveTest : public LegacyDiskTest {
 protected:
  // Every attempt to store the path's object fails; the archive's copy goes through.
  void FailUploadsOf(const std::string& path) {
    if (GetParam() == Backend::kMemory) {
      Memory().OnWriteStart([this, name = ObjectName(path, kSimpleFile)](const std::string& written) {
        if (written == name) Memory().FailWrites({MemoryStorageRequest::HTTPError(500)}, false);
      });
      return;
    }
    // Every attempt of the PUT is answered 500 by the proxy, never reaching s3rver
    // (which would keep a cut body).
    proxy_->Add(R"([{"match": "PUT /)" + std::string(config_->bucketName.value.View()) + "/" +
                ObjectName(path, kSimpleFile) + R"( ", "fault": "status", "code": 500, "times": -1}])");
  }

  // Every attempt to store the path's object lands whole and loses its answer (on s3rver
  // the whole body goes through first: an aborted PUT would leave a cut object).
  void LoseAnswersOf(const std::string& path) {
    if (GetParam() == Backend::kMemory) {
      Memory().OnWriteStart([this, name = ObjectName(path, kSimpleFile)](const std::string& written) {
        if (written == name) Memory().FailWrites({MemoryStorageRequest::HTTPError(500)}, true);
      });
      return;
    }
    proxy_->Add(R"([{"match": "PUT /)" + std::string(config_->bucketName.value.View()) + "/" +
                ObjectName(path, kSimpleFile) + R"( ", "fault": "land", "times": -1}])");
  }

  // The first attempt to store the path's object lands whole and loses its answer; the
  // attempts after it go through.
  void LoseTheFirstAnswerOf(const std::string& path) {
    if (GetParam() == Backend::kMemory) {
      Memory().OnWriteStart(
          [this, name = ObjectName(path, kSimpleFile), first = true](const std::string& written) mutable {
            if (written != name || !first) return;
            first = false;
            Memory().FailWrites({MemoryStorageRequest::HTTPError(500)}, true);
          });
      return;
    }
    proxy_->Add(R"([{"match": "PUT /)" + std::string(config_->bucketName.value.View()) + "/" +
                ObjectName(path, kSimpleFile) + R"( ", "fault": "land"}])");
  }

  void UseProxyOnS3() {
    if (GetParam() != Backend::kS3) return;
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
  }

  std::unique_ptr<FaultProxy> proxy_;
};

TEST_P(LegacyArchiveTest, AFailedUploadLeavesTheOldVersionInPlace) {
  if (GetParam() == Backend::kS3) {
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);  // s3rver would keep a cut body
  }
  StartDisk();
  MakeDirectory("/docs");
  Write("/docs/report.txt", "first");
  Write("/docs/report.txt", "second");
  const Names archived = List("/~VersionArchive/docs");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].substr(0, 7), "ARCHIVE");
  EXPECT_EQ(Read("/~VersionArchive/docs/" + archived[0]), "first");

  // The next archive steps take a later second than the first: s3rver keeps an object's
  // old ETag when a copy replaces it, as a version archived in the same second would be.
  if (GetParam() == Backend::kS3) {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FailUploadsOf("/docs/report.txt");
  const KDException e = CatchKD([&] { Write("/docs/report.txt", "third"); });
  EXPECT_EQ(e.code, xHTTPBadResult) << e.errorDetails.c_str();
  if (proxy_) proxy_->Clear();
  if (GetParam() == Backend::kMemory) Memory().OnWriteStart(nullptr);
  Reopen();
  ASSERT_EQ(List("/docs"), Names{"report.txt"}) << "the failed upload took the old version with it";
  EXPECT_EQ(Read("/docs/report.txt", true), "second");
  EXPECT_EQ(List("/~VersionArchive/docs"), archived);

  // A delete keeps the version too (the newest archived one, whether or not it shares
  // the second of the one before).
  Disk().DeletePath("/docs/report.txt", 0, nullptr);
  EXPECT_EQ(List("/docs"), Names{});
  Names versions = List("/~VersionArchive/docs");
  std::sort(versions.begin(), versions.end());
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(Read("/~VersionArchive/docs/" + versions.back()), "second");
}

// An upload that fails may still have stored the new version (its answer lost), or the
// check of what the path holds may fail: then the archived copy of the old version stays,
// the only one left of it.
TEST_P(LegacyArchiveTest, AnUploadThatMayHaveLandedKeepsTheArchivedVersion) {
  const struct {
    const char* name;
    bool landed;      // the upload stored the new version, its answer lost
    bool checkFails;  // asking for the path's object fails after the upload
    bool s3Only;      // the memory bucket cannot fail that
  } cases[] = {
      {"the new version landed", true, false, false},
      {"the old version is in place but that cannot be told", false, true, true},
  };
  UseProxyOnS3();
  StartDisk();
  MakeDirectory("/docs");
  int round = 0;
  for (const auto& c : cases) {
    if (c.s3Only && GetParam() != Backend::kS3) continue;
    SCOPED_TRACE(c.name);
    const std::string path = "/docs/report" + std::to_string(round++) + ".txt";
    Write(path, "first");
    if (c.landed) {
      LoseAnswersOf(path);
    } else {
      FailUploadsOf(path);
    }
    // The archive's server-side copy reads the source's headers first (one HEAD that
    // passes); every later HEAD of the path, the check after the upload, fails.
    if (c.checkFails)
      proxy_->Add(R"([{"match": "HEAD /)" + std::string(config_->bucketName.value.View()) + "/" +
                  ObjectName(path, kSimpleFile) + R"( ", "fault": "status", "code": 500, "skip": 1, "times": -1}])");
    CatchKD([&] { Write(path, "second"); });
    if (proxy_) proxy_->Clear();
    if (GetParam() == Backend::kMemory) Memory().OnWriteStart(nullptr);
    Reopen();
    EXPECT_EQ(Read(path, true), c.landed ? "second" : "first");
    const std::string leaf = path.substr(path.rfind('/') + 1);
    Names archived = List("/~VersionArchive/docs");
    archived.erase(std::remove_if(archived.begin(), archived.end(),
                                  [&](const std::string& name) { return !name.ends_with("-" + leaf); }),
                   archived.end());
    ASSERT_EQ(archived.size(), 1u) << "the failed upload took the archived version with it";
    EXPECT_EQ(Read("/~VersionArchive/docs/" + archived[0], true), "first");
  }
}

// A replaced version is stored in the archive once, also when the first attempt of a step
// loses its answer: the copy into the archive (it landed) or the upload of the new version
// (it landed), and the write is tried again as the write-back queue tries a failed write.
TEST_P(LegacyArchiveTest, AReplacedVersionIsArchivedOnceAlsoWhenAFirstAnswerIsLost) {
  UseProxyOnS3();
  StartDisk();
  MakeDirectory("/docs");
  const struct {
    const char* name;
    bool copy;  // the archive copy's answer is lost, else the upload's
  } cases[] = {{"the copy into the archive", true}, {"the upload of the new version", false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string leaf = "report" + std::to_string(round++) + ".txt";
    const std::string path = "/docs/" + leaf;
    Write(path, "first");
    if (proxy_) proxy_->Clear();  // the requests from here on
    const size_t storesBefore = GetParam() == Backend::kMemory ? Memory().Stores().size() : 0;
    if (c.copy && GetParam() == Backend::kMemory) {
      Memory().FailCopies({MemoryStorageRequest::HTTPError(500)}, true);
    } else if (c.copy) {
      // The copy is a PUT of an archive name in that folder.
      const std::string archived = ObjectName("/~VersionArchive/docs/ARCHIVE", kSimpleFile);
      proxy_->Add(R"([{"match": "PUT /)" + std::string(config_->bucketName.value.View()) + "/" +
                  archived.substr(0, archived.find("ARCHIVE") + 7) + R"(", "fault": "land"}])");
    } else {
      LoseTheFirstAnswerOf(path);
    }
    try {
      Write(path, "second");
    } catch (const KDException&) {
      Write(path, "second");  // as the write-back queue tries a failed write again
    }
    if (GetParam() == Backend::kMemory) {
      Memory().OnWriteStart(nullptr);
      Memory().FailCopies({}, false);
    }
    // Stores of this file's archived versions as the storage saw them: every store in
    // memory, the archive objects written on S3 (where a copy is a PUT, and a PUT whose
    // answer was lost is sent again).
    const std::string object = ObjectName("/" + leaf, kSimpleFile).substr(2);  // without the depth
    const auto isArchiveStore = [&](const std::string& name) {
      return name.find("ARCHIVE") != std::string::npos && name.ends_with(object);
    };
    size_t archiveStores = 0;
    if (proxy_) {
      std::set<std::string> objects;
      for (const std::string& line : proxy_->Requests()) {
        const std::string target = line.substr(0, line.rfind(' '));
        if (line.starts_with("PUT ") && isArchiveStore(target)) objects.insert(target);
      }
      archiveStores = objects.size();
      proxy_->Clear();
    } else {
      const std::vector<std::string> stores = Memory().Stores();
      archiveStores = size_t(std::count_if(stores.begin() + long(storesBefore), stores.end(), isArchiveStore));
    }
    Reopen();
    EXPECT_EQ(Read(path, true), "second");
    Names archived = List("/~VersionArchive/docs");
    archived.erase(std::remove_if(archived.begin(), archived.end(),
                                  [&](const std::string& name) { return !name.ends_with("-" + leaf); }),
                   archived.end());
    ASSERT_EQ(archived.size(), 1u) << "the version was archived more than once";
    EXPECT_EQ(Read("/~VersionArchive/docs/" + archived[0], true), "first");
    EXPECT_EQ(archiveStores, 1u) << "the archived version was stored again";
  }
}

// Regression: a version archived in the same second as the one before was copied over it.
// Regression: a deleted file's version kept the file's own "btime" (its creation, long
// before it was stored), so a listing as of a time before it was stored showed it.
TEST_P(LegacyArchiveTest, ReplacedAndDeletedVersionsCarryTheTimeTheyWereStored) {
  StartDisk();
  MakeDirectory("/docs");
  const CStr made = Attributes({{"mtime", "5"}, {"btime", "5"}});
  for (const char* path : {"/docs/replaced.txt", "/docs/deleted.txt"}) {
    WriteWithAttributes(path, "first", made);
    const int64_t stored = Disk().GetFileInfo(path)->modifiedTime;
    if (std::string(path) == "/docs/deleted.txt")
      Disk().DeletePath(path, 0, nullptr);
    else
      Write(path, "second");
    Reopen();
    const std::unique_ptr<DirectoryList> archive = Disk().GetDirectoryListing("/~VersionArchive/docs", nullptr);
    const DirectoryEntry* version = nullptr;
    for (const DirectoryEntry* e = archive->First(); e; e = DirectoryList::Next(e))
      if (StripArchivePrefix(e->LeafName()) == CStr(path + 6)) version = e;
    ASSERT_NE(version, nullptr) << path;
    EXPECT_EQ(version->GetBTime(0), stored) << path;
    EXPECT_EQ(version->GetMTime(0), 5) << path;
  }
}

TEST_P(LegacyArchiveTest, VersionsArchivedInOneSecondKeepNamesOfTheirOwn) {
  StartDisk();
  Disk().SetArchiveClock([] { return int64_t{1700000000}; });
  MakeDirectory("/docs");
  for (const char* version : {"v1", "v2", "v3"}) {
    Write("/docs/a.txt", version);
    Disk().DeletePath("/docs/a.txt", 0, nullptr);
  }
  Reopen();
  Names names = List("/~VersionArchive/docs");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"ARCHIVE1700000000-a.txt", "ARCHIVE1700000001-a.txt", "ARCHIVE1700000002-a.txt"}));
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(Read("/~VersionArchive/docs/" + names[i], true), "v" + std::to_string(i + 1)) << names[i];
}

TEST_P(LegacyDiskTest, EveryVersionOverwrittenWithinOneSecondIsArchived) {
  EveryVersionOverwrittenWithinOneSecondIsArchived();
}

TEST_P(CompatDiskTest, EveryVersionOverwrittenWithinOneSecondIsArchived) {
  EveryVersionOverwrittenWithinOneSecondIsArchived();
}

INSTANTIATE_TEST_SUITE_P(Backends, LegacyDiskTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, CompatDiskTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, LegacyArchiveTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);
INSTANTIATE_TEST_SUITE_P(Memory, LegacyMemoryTest, ::testing::Values(Backend::kMemory), BackendName);
INSTANTIATE_TEST_SUITE_P(S3, LegacyS3Test, ::testing::Values(Backend::kS3), BackendName);
INSTANTIATE_TEST_SUITE_P(S3, CompatS3Test, ::testing::Values(Backend::kS3), BackendName);

}  // namespace
