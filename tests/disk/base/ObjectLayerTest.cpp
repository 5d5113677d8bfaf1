// The object layer: resumable downloads, streamed copies through the BulkCopy pool and
// their retries, server-side copies with their metadata (the RC4 salt), the fallback from
// server-side to streamed copies (in memory and through the gateway stand-in), and
// re-applied settings.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/KeyManager.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/PeerProcess.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

constexpr int64_t kMiB = 1048576;

// ---- copy headers (no disk)

TEST(CopyHeaders, CarryMetadataAndNameTheSaltOfUnsaltedObjects) {
  struct Case {
    const char* name;
    const char* headers;
    const char* fileName;
    const char* expected;
  };
  const Case cases[] = {
      {"an RC4 object without salt gets its path as salt",
       "Content-Type: text/plain\r\nX-Amz-Meta-Crypt: rc4_salted_0011\r\nx-amz-meta-mtime: 5\r\nETag: \"e\"\r\n"
       "Date: now\r\n",
       "a b.txt",
       "X-Amz-Meta-Crypt: rc4_salted_0011\r\nx-amz-meta-crypt-salt: %2fdir%2fa%20b.txt\r\nx-amz-meta-mtime: 5\r\n"
       "Content-Disposition: file; filename=a+b.txt\r\nContent-Type: text/plain\r\n"},
      {"as the last metadata header too", "x-amz-meta-crypt: rc4_awskey\r\nContent-Length: 3\r\n", nullptr,
       "x-amz-meta-crypt: rc4_awskey\r\nx-amz-meta-crypt-salt: %2fdir%2fa%20b.txt\r\n"},
      {"an RC4 object with salt keeps its own", "x-amz-meta-crypt: rc4_salted_1\r\nx-amz-meta-crypt-salt: s1\r\n",
       nullptr, "x-amz-meta-crypt: rc4_salted_1\r\nx-amz-meta-crypt-salt: s1\r\n"},
      {"an AES object with salt keeps its own", "x-amz-meta-crypt: aes_salted_1\r\nx-amz-meta-crypt-salt: s\r\n",
       nullptr, "x-amz-meta-crypt: aes_salted_1\r\nx-amz-meta-crypt-salt: s\r\n"},
      // Readers salt an unsalted AES object with its path too: a copy (a move, an import)
      // must name the old path or it reads as garbage under the new one.
      {"an AES object without salt gets its path as salt", "x-amz-meta-crypt: aes_salted_1\r\n", nullptr,
       "x-amz-meta-crypt: aes_salted_1\r\nx-amz-meta-crypt-salt: %2fdir%2fa%20b.txt\r\n"},
      {"an unknown crypt value is no encryption", "x-amz-meta-crypt: none\r\n", nullptr, "x-amz-meta-crypt: none\r\n"},
      {"a plain object copies its metadata only", "x-amz-meta-md5:abc\r\nx-amz-request-id: 1\r\n", "x/y",
       "x-amz-meta-md5: abc\r\nContent-Disposition: file; filename=x%2fy\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t length = -1;
    // Salt and file name are encoded differently: the space in "/dir/a b.txt" becomes %20 in the
    // salt, while the one in the file name becomes "+". The metadata prefix matches in upper or
    // lower case and the header keeps its spelling; ETag, Date and x-amz-request-id are dropped.
    EXPECT_EQ(Str(KestrelDiskBulk::MakeCopyHeaders(c.headers, "x-amz-meta-", "/dir/a b.txt", c.fileName, &length)),
              c.expected);
  }
  int64_t length = 0;
  // The length comes back through the pointer and not in the returned headers, as the case with
  // "Content-Length: 3" above shows.
  KestrelDiskBulk::MakeCopyHeaders("Content-Length: 1234\r\n", "x-amz-meta-", "/a", nullptr, &length);
  EXPECT_EQ(length, 1234);
}

// ---- on a disk

class ObjectLayerTest : public DiskTest {
 protected:
  MemoryStorageRequest& Memory() { return MemoryDisk().Storage(); }

  // Stops the disk's server-side copies (one copy falls back once the storage answers
  // it cannot copy).
  void UseStreamedCopies() {
    Write("/warm-up.txt", "w");
    MemoryDisk().Gateway().FailCopies({MemoryStorageRequest::HTTPError(501)});
    // This copy uses up the single 501 set just before, so no fault is left over for the test that
    // follows.
    Disk().CopyMovePath("/warm-up.txt", "/warm-up-copy.txt", false, false, false, 0);
    // A failed ASSERT leaves this helper only; the calling test would run on with server-side
    // copies.
    ASSERT_FALSE(Format().FastCopyEnabled());
  }
};

using MemoryObjectLayerTest = ObjectLayerTest;

TEST_P(MemoryObjectLayerTest, DownloadsResumeWhereTheyStopped) {
  config_->encryptionKey.Set("a disk key");
  StartDisk();
  std::vector<int> pauses;
  // The sleeper records the pauses instead of waiting, so the test runs without delay and can
  // count them.
  Format().SetRetrySleeper([&](int ms) { pauses.push_back(ms); });
  const std::string content = TestBytes(3 * kMiB + 17);
  Write("/big.bin", content, true);
  struct Case {
    const char* name;
    // Bytes delivered before the connection drops, one entry per request in turn; requests beyond
    // the list run through.
    std::vector<int64_t> drops;
    bool succeeds;
    // With {kMiB, 0, 0, 0, 0, 0, 0} the first request gets 1 MiB, six get nothing and the eighth
    // finishes. With seven drops at 0 the seventh request is the last, and its failure is passed
    // on.
    size_t requests;
  };
  const Case cases[] = {
      {"a drop after 1 MiB resumes from there", {kMiB}, true, 2},
      {"attempts that made progress are not counted", {kMiB, 0, 0, 0, 0, 0, 0}, true, 8},
      {"seven attempts without progress fail (retryCount 6)", {0, 0, 0, 0, 0, 0, 0}, false, 7},
      {"... also after progress", {kMiB + 5, 0, 0, 0, 0, 0, 0, 0}, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pauses.clear();
    // Offsets pile up over the cases, so a case looks at those past this count.
    const size_t before = Memory().ReadOffsets().size();
    Memory().DropReads(c.drops);
    if (c.succeeds) {
      EXPECT_EQ(Read("/big.bin", true), content);
    } else {
      EXPECT_EQ(CatchKD([&] { Read("/big.bin", true); }).code, xRecvDisconnected);
    }
    const std::vector<int64_t> offsets = Memory().ReadOffsets();
    ASSERT_EQ(offsets.size() - before, c.requests);
    EXPECT_EQ(offsets[before], 0);
    if (c.requests > 1) {
      EXPECT_EQ(offsets[before + 1], c.drops[0]);
    }
    // Pauses lie between attempts: 8 requests give 7 pauses, and a final failure is passed on
    // without another one.
    EXPECT_EQ(pauses.size(), c.requests - 1);
    for (int ms : pauses) EXPECT_EQ(ms, KestrelDiskBulk::kDownloadPauseMs);
    Memory().DropReads({});
  }
  // Other failures end the read at once.
  Memory().Remove("big.bin");
  pauses.clear();
  EXPECT_EQ(CatchKD([&] { Read("/big.bin", true); }).code, xHTTPBadResult);
  EXPECT_TRUE(pauses.empty());
}

TEST_P(MemoryObjectLayerTest, StreamedCopiesRetryNetworkAndServerFailuresOnly) {
  StartDisk();
  UseStreamedCopies();
  const std::string content = TestBytes(100000);
  Write("/source.bin", content);
  // Counted by object name, so the write of the source does not disturb it; atomic because the
  // hook may run on another thread than the test's.
  std::atomic<int> attempts{0};
  Memory().OnWriteStart([&](const std::string& name) {
    if (name == "target.bin") attempts++;
  });
  struct Case {
    const char* name;
    KDException failure;
    int times;
    int expectedAttempts;
    int expectedCode;  // 0: the copy succeeds
  };
  const Case cases[] = {
      {"403 is passed on at once", MemoryStorageRequest::HTTPError(403), 10, 1, xHTTPBadResult},
      {"500 is tried five times", MemoryStorageRequest::HTTPError(500), 10, 5, xHTTPBadResult},
      {"500 twice, then through", MemoryStorageRequest::HTTPError(500), 2, 3, 0},
      {"network failures five times", KD_EXCEPTION(xSendDisconnected, "test"), 10, 5, xSendDisconnected},
      {"remote copy failures five times", KD_EXCEPTION(xRemoteFileCopyFailed, "test"), 10, 5, xRemoteFileCopyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attempts = 0;
    // Ten failures outlast the five attempts, so the copy gives up; with two, the third attempt
    // gets through.
    Memory().FailWrites(std::vector<KDException>(size_t(c.times), c.failure), false);
    const int code = ThrownCode([&] { Disk().CopyMovePath("/source.bin", "/target.bin", true, false, true, 0); });
    EXPECT_EQ(code, c.expectedCode);
    EXPECT_EQ(attempts.load(), c.expectedAttempts);
    if (code == 0) {
      EXPECT_EQ(Read("/target.bin", true), content);
    }
    // A copy that gave up after one or five attempts leaves failures queued; they must go before
    // the next case writes.
    Memory().FailWrites({}, false);
    EXPECT_FALSE(Disk().IsBusy());
  }
}

TEST_P(MemoryObjectLayerTest, ACancelledStreamedCopyStopsBothSides) {
  StartDisk();
  UseStreamedCopies();
  Write("/large.bin", TestBytes(4 * kMiB));
  // Cancelling from the start of the target's write catches the copy halfway, with the transfer
  // begun and no target object stored yet.
  Memory().OnWriteStart([&](const std::string& name) {
    if (name == "large-copy.bin") Disk().CancelOperation(-1);
  });
  // The fourth argument makes this a move, so the source has to survive the abort: deleting it
  // before the copy is complete would lose the data.
  const KDException e = CatchKD([&] { Disk().CopyMovePath("/large.bin", "/large-copy.bin", false, true, true, 0); });
  EXPECT_EQ(e.code, xOperationAborted);
  EXPECT_FALSE(Memory().Has("large-copy.bin"));
  EXPECT_TRUE(PathExists(Disk(), "/large.bin"));
  EXPECT_FALSE(Disk().IsBusy());
  const auto lines = Log().LinesOfType(OperationType::CopyFile);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().result, "xOperationAborted");
}

// Only an answer that the storage cannot copy streams the copy and turns server-side
// copies off for the disk; a transient fault (a dropped connection, a 5xx) is passed on
// to be retried as any, and the disk's next copy is server side again.
TEST_P(MemoryObjectLayerTest, ServerSideCopiesFallBackOnlyWhenTheStorageCannotCopy) {
  struct Case {
    const char* name;
    KDException failure;
    int expectedCode;
    bool fastCopyAfter;
  };
  // The status is a plain 400 here; the server code NotImplemented is what tells that the storage
  // cannot copy.
  KDException notImplemented = MemoryStorageRequest::HTTPError(400);
  notImplemented.serverCode = "NotImplemented";
  const Case cases[] = {
      {"501: streamed", MemoryStorageRequest::HTTPError(501), 0, false},
      {"the store's NotImplemented: streamed", notImplemented, 0, false},
      {"the gateway reports the copy failed: streamed", KD_EXCEPTION(xRemoteFileCopyFailed, "test"), 0, false},
      {"gateway unreachable: passed on", KD_EXCEPTION(xConnectFailed, "test"), xConnectFailed, true},
      {"dropped connection: passed on", KD_EXCEPTION(xRecvDisconnected, "test"), xRecvDisconnected, true},
      {"error 503: passed on", MemoryStorageRequest::HTTPError(503), xHTTPBadResult, true},
      {"error 500: passed on", MemoryStorageRequest::HTTPError(500), xHTTPBadResult, true},
      {"missing source: passed on", MemoryStorageRequest::HTTPError(404), xHTTPBadResult, true},
      {"cancelled: passed on", KD_EXCEPTION(xOperationAborted), xOperationAborted, true},
  };
  int disks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a shared disk, a case that switches server-side copies off would decide the outcome of
    // the cases after it.
    config_ = &settings_->AddDisk("memory-" + std::to_string(++disks));  // a disk of its own
    StartDisk();
    Write("/file.txt", "payload");
    // One failure for one copy: the second copy below meets no fault, so its route shows just the
    // disk's lasting choice.
    MemoryDisk().Gateway().FailCopies({c.failure});
    EXPECT_EQ(ThrownCode([&] { Disk().CopyMovePath("/file.txt", "/copy.txt", true, false, false, 0); }),
              c.expectedCode);
    EXPECT_EQ(Format().FastCopyEnabled(), c.fastCopyAfter);
    if (c.expectedCode == 0) {
      EXPECT_EQ(Read("/copy.txt", true), "payload");
    }
    // Asked again, the copy is made (server side unless the storage said it cannot).
    const size_t copiesBefore = MemoryDisk().Gateway().CopyHeaders().size();
    Disk().CopyMovePath("/file.txt", "/again.txt", true, false, false, 0);
    EXPECT_EQ(Read("/again.txt", true), "payload");
    // A server-side copy leaves an entry here and a streamed one does not: after a 503 the count
    // rises by one, after a 501 it stays.
    EXPECT_EQ(MemoryDisk().Gateway().CopyHeaders().size(), copiesBefore + (c.fastCopyAfter ? 1 : 0));
  }
}

TEST_P(MemoryObjectLayerTest, ADirectoryCopyCountsItsEntries) {
  StartDisk();
  MakeDirectory("/album");
  for (int i = 0; i < 3; i++) Write("/album/p" + std::to_string(i), "x");
  std::vector<std::pair<int64_t, int64_t>> seen;  // progress, maximum of the CopyDir entry
  // The hook runs while the directory copy is still in progress, so a report taken inside it
  // includes the CopyDir entry.
  MemoryDisk().Gateway().OnCopy([&](const std::string&) {
    std::unique_ptr<OperationReport> report(Disk().GetOperationReport(nullptr));
    for (OperationReportEntry* e = report->First(); e; e = OperationReport::Next(e))
      if (e->opType == OperationType::CopyDir) seen.emplace_back(e->totalProgress, e->maxProgress);
  });
  Disk().CopyMovePath("/album", "/album-copy", false, false, false, 0);
  // Progress counts finished entries: the hook for the second of three files sees {1, 3}, as the
  // file being copied is not counted yet.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {1, 3}, {2, 3}}));
  EXPECT_EQ(List("/album-copy").size(), 3u);
}

TEST_P(MemoryObjectLayerTest, SettingsAreReappliedOnlyWhenModified) {
  StartDisk();
  const int loads = Format().LoadKeysCount();
  auto unchanged = std::make_unique<BucketConfig>(*config_, false);
  unchanged->globalConfig = config_->globalConfig;
  Disk().ApplySettings(unchanged.get());
  // The disk keeps the pointer it is given, not a copy of the settings, so a config must outlive
  // its use there.
  EXPECT_EQ(Disk().Config(), unchanged.get());
  EXPECT_EQ(Format().LoadKeysCount(), loads);
  EXPECT_EQ(Disk().Files().MaxCacheSize(), int64_t(config_->maxCacheSize.value) * kMiB);

  auto changed = std::make_unique<BucketConfig>(*config_, false);
  changed->globalConfig = config_->globalConfig;
  changed->maxCacheSize.Set(7);
  changed->cacheCheckInterval.Set(-1);
  changed->encryptionKey.Set("new key");
  Disk().ApplySettings(changed.get());
  // The setting is in MiB and the cache's limit in bytes: 7 becomes 7340032.
  EXPECT_EQ(Disk().Files().MaxCacheSize(), 7 * kMiB);
  EXPECT_EQ(Disk().Files().CheckInterval(), -1);
  // One setting drives both: cacheCheckInterval reaches the file cache as its check interval and
  // the directory cache as its flush time.
  EXPECT_EQ(Disk().Directories().FlushSeconds(), -1);
  EXPECT_EQ(Format().LoadKeysCount(), loads + 1);
  EXPECT_EQ(Str(Disk().Keys().GetCurrentKey()), "new key");
  // The disk gets its long-lived config back before "changed" goes out of scope, which would leave
  // it with a dangling pointer.
  Disk().ApplySettings(config_);
}

// For gtest the alias is a suite of its own, so these tests run on the in-memory backend alone
// while sharing the fixture.
INSTANTIATE_TEST_SUITE_P(Memory, MemoryObjectLayerTest, ::testing::Values(Backend::kMemory), BackendName);

// An RC4 object from an older version, encrypted with its path as salt: copied, it still
// decrypts under its new name.
TEST_P(ObjectLayerTest, CopiedRC4ObjectsKeepTheirSalt) {
  config_->encryptionKey.Set("rc4 era key");
  StartDisk();
  const std::string plain = TestBytes(5000, 3);
  std::string cipher = plain;
  // The object is made by hand: its bytes are encrypted in place for the path "/old.txt", and the
  // headers below name the cipher and key but no salt.
  ActiveOperation encryption(nullptr, OperationType::Write, "/old.txt");
  encryption.SetEncryption("rc4 era key", nullptr, kCryptRC4);
  encryption.EncryptBuffer(cipher.data(), cipher.size());
  const CStr headers =
      CStr::Format("%scrypt: %s%s\r\n", GetParam() == Backend::kCF ? kCFMetadataPrefix : kS3MetadataPrefix,
                   kCryptRC4Salted, MakeKeyID(9, "rc4 era key", false));
  StringSource source(cipher);
  Storage().WriteFile("old.txt", int64_t(cipher.size()), StringSource::Read, &source, false, headers.c_str(), nullptr);
  // Written past the disk, the object may be missing from a cached listing until the cache is
  // cleared.
  Disk().ClearDirectoryCache();
  // Reading the original first tells a badly built object from a copy that lost its salt.
  EXPECT_EQ(Read("/old.txt", true), plain);

  Disk().CopyMovePath("/old.txt", "/new.txt", false, false, true, 0);
  const std::string copied = Str(Storage().GetFileHeaders("new.txt"));
  EXPECT_NE(copied.find("rypt-salt: %2fold.txt"), std::string::npos) << copied;
  EXPECT_EQ(Read("/new.txt", true), plain);
  // Still enabled, so no fallback to streaming took place during the copy.
  EXPECT_TRUE(Format().FastCopyEnabled());
}

// A Cloud Files disk copies through the gateway stand-in; when the gateway reports it
// could not make the copy, the file is streamed instead and the disk streams from then
// on. A gateway that cannot be reached or answers 503 is a transient fault: passed on
// (to be retried), the disk keeps copying through the gateway. A missing source is
// passed on.
using GatewayObjectLayerTest = ObjectLayerTest;

TEST_P(GatewayObjectLayerTest, ServerSideCopiesGoThroughTheGatewayAndFallBackOnlyWhenItCannotCopy) {
  struct Case {
    const char* name;
    bool reachable;
    std::string script;  // canned gateway replies
    bool sourceGone;     // the source object deleted behind the disk's back
    int expectedCode;
    int gatewayCopies;
    bool fastCopyAfter;
  };
  // A 200 reply with this body counts as a failed copy and is tried again; after the fifth the
  // file is streamed. Hence five scripted replies and five expected requests.
  const std::string refused = R"({"status": 200, "body": "X"})";
  const Case cases[] = {
      {"through the gateway", true, "", false, 0, 1, true},
      {"gateway unreachable: passed on", false, "", false, xConnectFailed, 0, true},
      {"gateway error 503: passed on", true, R"([{"status": 503}])", false, xHTTPBadResult, 1, true},
      {"gateway copy failed five times: streamed", true,
       "[" + refused + "," + refused + "," + refused + "," + refused + "," + refused + "]", false, 0, 5, false},
      {"missing source: passed on", true, "", true, xHTTPBadResult, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = &settings_->AddCFDisk(NewCloudFilesContainer());  // a disk of its own
    config_->encryptionKey.Set("copied key");
    if (!c.reachable) config_->plusServer.Set(("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str());
    StartDisk();
    const std::string content = TestBytes(70000, 5);
    Write("/file.txt", content);
    if (c.sourceGone) Storage().DeleteFile("file.txt");
    // Cleared after the write, so the count below covers the copy alone.
    SharedGateway().Clear();
    if (!c.script.empty()) SharedGateway().Script(c.script);
    EXPECT_EQ(ThrownCode([&] { Disk().CopyMovePath("/file.txt", "/copy.txt", true, false, false, 0); }),
              c.expectedCode);
    int copies = 0;
    for (const SeenRequest& r : SharedGateway().Requests())
      if (r.path.rfind("/kestreltools/copy", 0) == 0) copies++;
    EXPECT_EQ(copies, c.gatewayCopies);
    EXPECT_EQ(Format().FastCopyEnabled(), c.fastCopyAfter);
    // The copy decrypts: its encryption headers came along.
    if (c.expectedCode == 0) {
      EXPECT_EQ(Read("/copy.txt", true), content);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CloudFiles, GatewayObjectLayerTest, ::testing::Values(Backend::kCF), BackendName);

INSTANTIATE_TEST_SUITE_P(Backends, ObjectLayerTest, ::testing::Values(Backend::kMemory, Backend::kS3, Backend::kCF),
                         BackendName);

}  // namespace
