// Format 2.0 writes on s3rver behind the fault proxy, with the gateway stand-in: the order
// of the objects a write stores and removes, what survives a write cut off at any request,
// the headers and checksum of stored contents, and the choice between block-level update,
// resumable upload and plain upload with its fallbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"
#include "tests/disk/support/AdvGatewayDisk.h"
#include "tests/support/CatchKD.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The header's value in a header block (name without regard to case); "" when absent.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  CStr value;
  if (!KestrelHTTP::GetHeaderValue((name + ":").c_str(), headers.c_str(), value)) return "";
  value.TrimLeft(" ");
  return std::string(value.View());
}

class AdvWrites : public AdvGatewayTest {
 protected:
  // Every file below path (recursively).
  std::vector<std::string> FilesUnder(const std::string& path) {
    std::vector<std::string> files;
    bool found = false;
    std::unique_ptr<DirectoryList> list = Disk().GetDirectoryListing(path.c_str(), &found);
    if (!list) return files;
    for (DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) {
      if (!e->isDirectory) {
        files.emplace_back(e->path);
        continue;
      }
      for (const std::string& f : FilesUnder(e->path)) files.push_back(f);
    }
    return files;
  }

  // Whether some file below one of the folders reads data.
  bool Reachable(const std::vector<std::string>& folders, const std::string& data) {
    for (const std::string& folder : folders)
      for (const std::string& file : FilesUnder(folder))
        if (Read(file) == data) return true;
    return false;
  }
};

TEST_F(AdvWrites, NewDataThenItsPointerThenTheOldObjectsGo) {
  config_->archiveConfig.archiveUpdated.Set(false);
  StartDisk();
  Write("/notes.txt", "the first version");
  const std::string oldMarker = Marker("/notes.txt");
  Proxy().Clear();
  const std::string newMarker = Write("/notes.txt", "the second version");
  ASSERT_EQ(Marker("/notes.txt"), newMarker);
  ASSERT_NE(newMarker, oldMarker);

  const std::vector<std::string> lines = Proxy().Requests();
  auto find = [&](const std::string& method, const std::string& marker, bool data) {
    for (size_t i = 0; i < lines.size(); i++) {
      const bool isData = Contains(lines[i], "FILES");
      if (lines[i].compare(0, method.size() + 1, method + " ") == 0 && Contains(lines[i], marker) && isData == data)
        return int(i);
    }
    return -1;
  };
  const int putData = find("PUT", newMarker, true);
  const int putPointer = find("PUT", newMarker, false);
  const int deletePointer = find("DELETE", oldMarker, false);
  const int deleteData = find("DELETE", oldMarker, true);
  ASSERT_GE(putData, 0);
  ASSERT_GE(deleteData, 0);
  EXPECT_LT(putData, putPointer);
  EXPECT_LT(putPointer, deletePointer);
  EXPECT_LT(putPointer, deleteData);
  for (const std::string& name : ObjectNames()) EXPECT_FALSE(Contains(name, oldMarker)) << name;
  Reopen();
  EXPECT_EQ(Read("/notes.txt"), "the second version");
}

// For every k, the proxy refuses each request from the k-th on, either before it reaches
// s3rver or once it landed. A fresh disk object then reads the old or the new version,
// and a version that is to be kept is still somewhere on the disk. Through the gateway
// (a block-level update of a 1 MiB file) its own storage requests pass the proxy too.
TEST_F(AdvWrites, ARewriteCutOffAtAnyRequestLeavesTheOldOrTheNewVersion) {
  GatewayStandin viaProxy(SharedTestCA(), Proxy().Port());
  struct Case {
    bool keepVersions;
    bool land;
    bool gateway;
  };
  const Case cases[] = {{false, false, false}, {true, false, false}, {true, true, false}, {true, false, true}};
  int iteration = 0;
  for (const Case& c : cases) {
    config_->archiveConfig.archiveUpdated.Set(c.keepVersions);
    config_->plusServer.Set((c.gateway ? viaProxy.Host() : Gateway().Host()).c_str());
    StartDisk();
    for (int k = 1;; k++) {
      const std::string folder = "/cut" + std::to_string(++iteration);
      const std::string path = folder + "/file.bin";
      std::string before = "old content " + std::to_string(iteration);
      std::string after = "the new content " + std::to_string(iteration);
      if (c.gateway) {
        before = TestBytes(1024 * 1024, iteration);
        after = before;
        after.replace(600000, 3, "new");
      }
      Disk().CreateDirectory(folder.c_str(), 0);
      Write(path, before);
      viaProxy.Clear();
      Proxy().Clear();
      Proxy().LimitRequests(k, c.land);
      bool failed = false;
      try {
        Write(path, after);
      } catch (const KDException&) {
        failed = true;
      }
      const int requests = int(Proxy().Requests().size());
      Proxy().Clear();
      if (c.gateway && !failed) {
        EXPECT_EQ(GatewayCallsOf(viaProxy, "updatefile"), 1);
      }
      SCOPED_TRACE("keep " + std::to_string(c.keepVersions) + " land " + std::to_string(c.land) + " gateway " +
                   std::to_string(c.gateway) + " k " + std::to_string(k));
      // The same computer starts again (as after a kill there), then a fresh one looks.
      Restart();
      for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "a fresh computer" : "the writer, started again");
        if (fresh) Reopen();
        const std::string read = Read(path);
        EXPECT_TRUE(read == before || read == after) << read.size();
        EXPECT_EQ(FilesUnder(folder), std::vector<std::string>{path}) << "one entry under the name";
        if (c.keepVersions && read == after) {
          EXPECT_TRUE(Reachable({"/~VersionArchive" + folder}, before)) << "the old version is not in the archive";
        }
      }
      if (!failed && requests < k) break;  // the whole write went through
      ASSERT_LT(k, 40);
    }
  }
}

// A file replaced (rewritten, or a file moved or copied onto it) whose archive of the
// old version is refused (503) still takes the new version, and the old one is never
// listed beside it, renamed aside as a duplicate: the writer's note of the replacement
// stays, its listings from storage leave the old entry out and try the archive again,
// and so does its next start. Meanwhile the file is neither deleted nor moved away (the
// old version would take its place). Once storage takes the archive, every replaced
// version is in the archive and nowhere else.
TEST_F(AdvWrites, AReplacedVersionWhoseArchiveIsRefusedNeverShowsBesideTheNewOne) {
  enum class How { kWrite, kMove, kCopy };
  const struct {
    const char* name;
    How how;
    int refusals;  // of archive requests; -1: every one until storage recovers
    bool restart;  // the writer starts again while they are refused
  } cases[] = {
      {"rewritten, refused once", How::kWrite, 1, false},
      {"rewritten, refused five times", How::kWrite, 5, false},
      {"rewritten, refused until storage recovers", How::kWrite, -1, true},
      {"moved onto, refused until storage recovers", How::kMove, -1, false},
      {"copied onto, refused until storage recovers", How::kCopy, -1, false},
  };
  StartDisk();  // the defaults keep replaced versions
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "/refused" + std::to_string(++n), sources = "/sources" + std::to_string(n);
    const std::string path = folder + "/file.txt";
    Disk().CreateDirectory(folder.c_str(), 0);
    Disk().CreateDirectory(sources.c_str(), 0);
    Write(path, "version 0");
    Proxy().Clear();
    Proxy().Add(R"([{"match": "ARCHIVE", "fault": "status", "code": 503, "times": )" + std::to_string(c.refusals) +
                "}]");
    // The writer's listings from storage, after each change and once it started again.
    const auto listedFromStorage = [&] {
      Disk().Directories().Distrust(folder.c_str());
      return FilesUnder(folder);
    };
    constexpr int kVersions = 4;
    for (int v = 1; v < kVersions; v++) {
      const std::string content = "version " + std::to_string(v);
      if (c.how == How::kWrite) {
        Write(path, content);
      } else {
        const std::string source = sources + "/v" + std::to_string(v) + ".txt";
        Write(source, content);
        Disk().CopyMovePath(source.c_str(), path.c_str(), true, c.how == How::kMove, false, 0);
      }
      EXPECT_EQ(listedFromStorage(), std::vector<std::string>{path}) << "after version " << v;
      EXPECT_EQ(Read(path), content);
    }
    if (c.restart) {
      Restart();
      EXPECT_EQ(listedFromStorage(), std::vector<std::string>{path}) << "started again";
      EXPECT_FALSE(Disk().Database().GetKeyValuesStartingWith("replacing:").empty()) << "the notes were lost";
    }
    if (c.refusals < 0) {
      // Gone or moved away, the file would leave its replaced version in its place.
      EXPECT_EQ(CatchKD([&] { Disk().DeletePath(path.c_str(), 0, nullptr); }).code, xFileWriteFailed);
      EXPECT_EQ(
          CatchKD([&] { Disk().CopyMovePath(path.c_str(), (path + ".moved").c_str(), false, true, false, 0); }).code,
          xFileWriteFailed);
      EXPECT_EQ(listedFromStorage(), std::vector<std::string>{path});
      EXPECT_EQ(Read(path), "version " + std::to_string(kVersions - 1));
    }
    bool refused = false;
    for (const std::string& line : Proxy().Requests()) refused |= Contains(line, "ARCHIVE");
    EXPECT_TRUE(refused) << "no archive was tried";
    Proxy().Clear();
    // Storage takes the archives now: the next listing from storage (or start) retires
    // the old versions, each kept once in the archive.
    if (c.restart)
      Restart();
    else
      listedFromStorage();
    EXPECT_TRUE(Disk().Database().GetKeyValuesStartingWith("replacing:").empty());
    for (const bool fresh : {false, true}) {
      SCOPED_TRACE(fresh ? "a fresh computer" : "the writer");
      if (fresh) Reopen();
      EXPECT_EQ(FilesUnder(folder), std::vector<std::string>{path});
      EXPECT_EQ(Read(path), "version " + std::to_string(kVersions - 1));
      std::vector<std::string> archived;
      for (const std::string& file : FilesUnder("/~VersionArchive" + folder)) archived.push_back(Read(file));
      std::sort(archived.begin(), archived.end());
      EXPECT_EQ(archived, (std::vector<std::string>{"version 0", "version 1", "version 2"}));
    }
  }
}

TEST_F(AdvWrites, StoredHeadersAndTheChecksumOfThePlaintext) {
  // The leaf tries to end the Content-Disposition header and start one of its own.
  const std::string leaf = "Re:\r\nX-Injected: yes \xc3\xa9.txt";
  const std::string content = "some text for the checksum";
  struct Case {
    const char* name;
    bool password;
    bool encryptNames;
  };
  const Case cases[] = {{"plain", false, false}, {"encrypted contents", true, false}, {"encrypted names", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseNewBucket();
    StartDisk();
    if (c.password) SetPassword(c.encryptNames);
    const std::string marker = Write("/" + leaf, content);
    Reopen();
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(("/" + leaf).c_str());
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry->GetMD5(), HexMD5(content).c_str());
    EXPECT_EQ(Read("/" + leaf), content);

    const std::string data = "FILES/" + marker + "/0";
    const std::string headers = ObjectHeaders(data);
    EXPECT_EQ(HeaderValue(headers, "X-Injected"), "");
    EXPECT_EQ(ObjectData(data) == content, !c.password);
    const std::string disposition = HeaderValue(headers, "Content-Disposition");
    if (c.encryptNames) {
      EXPECT_EQ(disposition, "") << headers;
      EXPECT_NE(HeaderValue(headers, "Content-Type"), "text/plain") << headers;
      continue;
    }
    EXPECT_EQ(HeaderValue(headers, "Content-Type"), "text/plain") << headers;
    const std::string prefix = "file; filename=";
    ASSERT_EQ(disposition.compare(0, prefix.size(), prefix), 0) << headers;
    const std::string encoded = disposition.substr(prefix.size());
    EXPECT_EQ(encoded.find_first_of("\r\n "), std::string::npos) << encoded;
    EXPECT_STREQ(URLDecode(encoded.c_str(), true).c_str(), leaf.c_str());
  }
}

// How the start of a block-level update ends (the rewrite of a 1.5 MiB file of an
// unencrypted disk), with and without "plusFallback".
TEST_F(AdvWrites, TheStartOfABlockLevelUpdateAndItsFallbacks) {
  enum Start { kOk, kDeclined, kNotSupported, kOtherError };
  struct Case {
    Start start;
    bool fallback;
    bool succeeds;
    bool updated;  // through the gateway
  };
  const Case cases[] = {
      {kOk, false, true, true},
      {kOk, true, true, true},
      {kDeclined, false, true, false},
      {kDeclined, true, true, false},
      {kNotSupported, false, true, false},
      {kNotSupported, true, true, false},
      {kOtherError, false, false, false},
      {kOtherError, true, true, false},
  };
  config_->archiveConfig.archiveUpdated.Set(false);
  StartDisk();
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(row));
    const std::string path = "/table/" + std::to_string(++row) + ".bin";
    std::string before = TestBytes(1536 * 1024, row);
    std::string after = before;
    after.replace(700000, 5, "12345");
    config_->plusFallback.Set(c.fallback);
    Disk().Gateway().refuseUpdates = false;
    if (row == 1) Disk().CreateDirectory("/table", 0);
    const std::string oldMarker = Write(path, before);
    const std::vector<std::string> objects = ObjectNames();
    Gateway().Clear();
    if (c.start == kDeclined) Gateway().Script(R"([{"status": 403, "body": "no update information"}])");
    if (c.start == kNotSupported) Disk().Gateway().refuseUpdates = true;
    if (c.start == kOtherError) Gateway().Script(R"([{"status": 502, "body": "bad gateway"}])");

    std::string newMarker;
    KDException failure;
    const int code = ThrownCode([&] { newMarker = Write(path, after); }, &failure);
    EXPECT_EQ(GatewayCalls("updatefile"), c.updated ? 1 : 0);
    if (!c.succeeds) {
      EXPECT_EQ(code, xHTTPBadResult);
      EXPECT_EQ(Marker(path), oldMarker);
      EXPECT_EQ(ObjectNames(), objects);
      EXPECT_EQ(ObjectData("FILES/" + oldMarker + "/0"), before);
      continue;
    }
    ASSERT_EQ(code, 0) << failure.errorDetails.c_str();
    EXPECT_EQ(Marker(path), newMarker);
    EXPECT_EQ(ObjectData("FILES/" + newMarker + "/0"), after);
    EXPECT_FALSE(Disk().Storage().CheckObjectExists(("FILES/" + oldMarker + "/0").c_str()));
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
    EXPECT_STREQ(entry->GetMD5(), HexMD5(after).c_str());
    // The gateway stored the object with the headers a plain upload sends.
    EXPECT_EQ(HeaderValue(ObjectHeaders("FILES/" + newMarker + "/0"), "Content-Disposition"),
              "file; filename=" + std::to_string(row) + ".bin");
  }
}

// Another computer writing through the gateway: its block-level update (a new marker)
// and its new file show here once the caches expire.
TEST_F(AdvWrites, AnotherComputersGatewayWritesShowOnceTheCachesExpire) {
  StartDisk();
  Disk().Directories().SetNotifyDelay(0);
  Disk().CreateDirectory("/shared", 0);
  const std::string mine = TestBytes(2 * 1024 * 1024, 6);
  const std::string myMarker = Write("/shared/doc.bin", mine);
  EXPECT_EQ(Read("/shared/doc.bin"), mine);
  EXPECT_EQ(FilesUnder("/shared"), std::vector<std::string>{"/shared/doc.bin"});

  TestSettings otherSettings;
  otherSettings.Root().loginTicket.Set(kGatewayTicket);
  otherSettings.Root().featureBits.Set(otherSettings.Root().featureBits.value | kAccountFeatureGateway);
  BucketConfig& otherConfig = otherSettings.AddDisk(bucket_);
  otherConfig.plusServer.Set(Gateway().Host().c_str());
  BucketManagerStandIn other(
      [](const BucketConfig&) -> KestrelDiskBase* { return WithoutPauses(new GatewayAdvS3Disk()); });
  KestrelDiskBase& theirs = other.Start(otherConfig);
  theirs.Directories().SetNotifyDelay(0);
  std::string changed = mine;
  changed[1000] ^= 0x5a;
  const std::string added = TestBytes(1024 * 1024 + 7, 7);
  Gateway().Clear();
  for (const auto& [path, data] : {std::pair{"/shared/doc.bin", changed}, std::pair{"/shared/new.bin", added}}) {
    StringSource source(data);
    theirs.WriteFile(path, int64_t(data.size()), StringSource::Read, &source, false, false, nullptr, nullptr, nullptr,
                     0, nullptr);
  }
  EXPECT_EQ(GatewayCalls("updatefile"), 1);
  other.Stop();  // its last flush rewrites the folder's pointer

  Disk().ExpireDirectoryCache();
  std::vector<std::string> files = FilesUnder("/shared");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"/shared/doc.bin", "/shared/new.bin"}));
  EXPECT_NE(Marker("/shared/doc.bin"), myMarker);
  Disk().ExpireFileCache();  // the copy is checked against the marker listed now
  EXPECT_TRUE(Read("/shared/doc.bin") == changed);
  EXPECT_TRUE(Read("/shared/new.bin") == added);
}

TEST_F(AdvWrites, UnchangedContentKeepsMarkerPointerAndData) {
  StartDisk();
  const std::string content = TestBytes(2 * 1024 * 1024, 3);
  const std::string marker = Write("/same.bin", content);
  const std::vector<std::string> objects = ObjectNames();

  Gateway().Clear();
  EXPECT_EQ(Write("/same.bin", content), marker);
  EXPECT_EQ(GatewayCalls("updatefile"), 1);
  EXPECT_EQ(Marker("/same.bin"), marker);
  EXPECT_EQ(ObjectNames(), objects);

  // New attributes alone rename the pointer; the data stays.
  CStr attributes;
  attributes.SetPair("mtime", "1234");
  EXPECT_EQ(Write("/same.bin", content, &attributes), marker);
  Reopen();
  std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo("/same.bin");
  ASSERT_TRUE(entry);
  EXPECT_STREQ(entry->marker, marker.c_str());
  EXPECT_EQ(entry->GetMTime(0), 1234);
  EXPECT_STREQ(entry->GetMD5(), HexMD5(content).c_str());
  EXPECT_EQ(ObjectNames("FILES/"), std::vector<std::string>{"FILES/" + marker + "/0"});
  EXPECT_EQ(Read("/same.bin"), content);
}

// A block-level update would keep the old object's salt; encrypted contents always get a
// fresh one, so no two contents share a key stream.
TEST_F(AdvWrites, EncryptedContentsAreNeverUpdatedInPlace) {
  config_->archiveConfig.archiveUpdated.Set(false);
  StartDisk();
  SetPassword(false);
  std::string content = TestBytes(2 * 1024 * 1024, 4);
  const std::string first = Write("/secret.bin", content);
  const std::string firstSalt = HeaderValue(ObjectHeaders("FILES/" + first + "/0"), "x-amz-meta-crypt-salt");
  content[1000] ^= 1;
  Gateway().Clear();
  const std::string second = Write("/secret.bin", content);
  EXPECT_EQ(GatewayCalls("startupdate"), 0);
  EXPECT_EQ(GatewayCalls("updatefile"), 0);
  const std::string secondSalt = HeaderValue(ObjectHeaders("FILES/" + second + "/0"), "x-amz-meta-crypt-salt");
  EXPECT_FALSE(firstSalt.empty());
  EXPECT_NE(firstSalt, secondSalt);
  Reopen();
  EXPECT_EQ(Read("/secret.bin"), content);
}

// An upload through the gateway cut off halfway goes on from the bytes the gateway holds.
TEST_F(AdvWrites, ACutResumableUploadGoesOnWhereItStopped) {
  FaultProxy toGateway(Gateway().Port());
  config_->plusServer.Set(("127.0.0.1:" + std::to_string(toGateway.Port())).c_str());
  StartDisk();
  SetPassword(true);
  const std::string content = TestBytes(6 * 1024 * 1024, 5);
  // How much of what passed the cut the gateway kept depends on its timing; some of it.
  toGateway.Add(R"([{"fault": "drop", "after": 5000000}])");
  int64_t sent = 0;
  EXPECT_NE(ThrownCode([&] { Write("/big.bin", content, nullptr, &sent); }), 0);
  EXPECT_TRUE(Disk().GetFileInfo("/big.bin") == nullptr);

  const int uploads = GatewayCalls("resumeupload2");
  Write("/big.bin", content, nullptr, &sent);
  EXPECT_EQ(GatewayCalls("resumeupload2"), uploads + 1);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, int64_t(content.size()));
  Reopen();
  EXPECT_EQ(Read("/big.bin"), content);
}

// Bytes held of a plaintext upload cannot go on once the disk encrypts: the upload
// starts over from its first byte.
TEST_F(AdvWrites, AResumeUnderOtherEncryptionStartsOver) {
  FaultProxy toGateway(Gateway().Port());
  config_->plusServer.Set(("127.0.0.1:" + std::to_string(toGateway.Port())).c_str());
  StartDisk();
  // Random, so that the plaintext upload's deflated body is as long as the content.
  std::string content(6 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = char(random());
  toGateway.Add(R"([{"fault": "drop", "after": 3000000}])");
  EXPECT_NE(ThrownCode([&] { Write("/big.bin", content); }), 0);
  SetPassword(false);
  int64_t sent = 0;
  Write("/big.bin", content, nullptr, &sent);
  EXPECT_EQ(sent, int64_t(content.size()));
  EXPECT_NE(ObjectData("FILES/" + Marker("/big.bin") + "/0"), content);  // encrypted
  Reopen();
  EXPECT_EQ(Read("/big.bin"), content);
}

// The start of a resumable upload that fails: "xNotSupported" and, with "plusFallback",
// any failure take a plain upload; another failure without it fails the write.
TEST_F(AdvWrites, TheStartOfAResumableUploadAndItsFallbacks) {
  StartDisk();
  const std::string content = TestBytes(5 * 1024 * 1024 + 17, 6);
  struct Case {
    bool notSupported;
    bool fallback;
    bool succeeds;
  };
  const Case cases[] = {{true, false, true}, {false, false, false}, {false, true, true}};
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(row));
    const std::string path = "/resume" + std::to_string(++row) + ".bin";
    config_->plusFallback.Set(c.fallback);
    Disk().Gateway().refuseResumes = c.notSupported;
    Gateway().Clear();
    if (!c.notSupported) Gateway().Script(R"([{"status": 502, "body": "bad gateway"}])");
    const int code = ThrownCode([&] { Write(path, content); });
    EXPECT_EQ(GatewayCalls("resumeupload2"), 0);
    if (!c.succeeds) {
      EXPECT_EQ(code, xHTTPBadResult);
      EXPECT_TRUE(Disk().GetFileInfo(path.c_str()) == nullptr);
      continue;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ObjectData("FILES/" + Marker(path) + "/0"), content);
  }
}

}  // namespace
