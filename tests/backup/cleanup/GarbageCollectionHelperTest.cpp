// The local collector of cleanup sessions: repack texts applied to downloaded chunks, the
// session's checks, the retry rule of its transfers (on a format 2.0 disk in memory whose
// chunk transfers fail as scripted), and on s3rver behind the fault proxy: a download cut
// mid-body taken again from byte 0, and local and gateway sessions writing the same chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/cleanup/GarbageCollectionHelper.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/KDException.h"
#include "tests/disk/support/AdvDisk.h"
#include "tests/disk/support/AdvGatewayDisk.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

constexpr const char* kVault = kTestVault;
constexpr const char* kSession = kLocalCleanupSessionID;

KDException Failure(int code, const KDException* inner = nullptr) {
  return KDException(code, __FILE__, __LINE__, "", "scripted", inner, "scripted failure");
}

// A format 2.0 disk in memory whose chunk transfers fail as scripted: each failure ends
// one attempt, after half of the chunk's bytes when partial (a download cut mid-body).
class ScriptedVaultDisk : public AdvMemoryDisk {
 public:
  struct Scripted {
    KDException error;
    bool partial = false;
  };
  std::deque<Scripted> downloadFailures;
  std::deque<Scripted> uploadFailures;
  int downloads = 0;
  int uploads = 0;

  void DownloadChunk(const char* vaultGUID, int64_t chunkID, HTTPDataCallback data, void* context, int64_t logID,
                     MD5Hasher* bodyMD5) override {
    downloads++;
    if (!downloadFailures.empty()) {
      const Scripted failure = downloadFailures.front();
      downloadFailures.pop_front();
      if (failure.partial) {
        const std::string bytes = Storage().Get(GetChunkObjectName(vaultGUID, chunkID).c_str()).data;
        HTTPDataReceivedContext http;
        http.userData = context;
        data(bytes.data(), int(bytes.size() / 2), http);
      }
      throw failure.error;
    }
    AdvMemoryDisk::DownloadChunk(vaultGUID, chunkID, data, context, logID, bodyMD5);
  }
  bool UploadChunk(const char* vaultGUID, int64_t chunkID, int64_t size, HTTPBodySource source, void* context,
                   int64_t logID, const unsigned char* dataMD5 = nullptr) override {
    uploads++;
    if (!uploadFailures.empty()) {
      const Scripted failure = uploadFailures.front();
      uploadFailures.pop_front();
      if (failure.partial) {  // the source is read, then the connection goes
        char buffer[100];
        int count = 0;
        source(buffer, &count, int(sizeof buffer), context);
      }
      throw failure.error;
    }
    return AdvMemoryDisk::UploadChunk(vaultGUID, chunkID, size, source, context, logID, dataMD5);
  }
};

class CleanupSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = &settings_.AddDisk("memory-disk");
    manager_ = std::make_unique<BucketManagerStandIn>([](const BucketConfig&) -> KestrelDiskBase* {
      auto* disk = new ScriptedVaultDisk();
      disk->SetRetrySleeper([](int) {});
      return disk;
    });
    disk_ = static_cast<ScriptedVaultDisk*>(&manager_->Start(*config_));
    helper_.SetSleeper([this](int ms) { pauses_.push_back(ms); });
    helper_.SetOnlineQuery([this](bool cached) {
      asks_.push_back(cached);
      if (online_.empty()) return true;
      const bool answer = online_.front();
      online_.pop_front();
      return answer;
    });
    old_ = TestBytes(300, 5);
    PutChunk(5, old_);
  }

  void PutChunk(int64_t id, const std::string& data) {
    disk_->Storage().Put(GetChunkObjectName(kVault, id).c_str(), data);
  }
  bool HasChunk(int64_t id) { return disk_->Storage().Has(GetChunkObjectName(kVault, id).c_str()); }
  std::string StoredChunk(int64_t id) { return disk_->Storage().Get(GetChunkObjectName(kVault, id).c_str()).data; }
  void RemoveChunk(int64_t id) { disk_->Storage().Remove(GetChunkObjectName(kVault, id).c_str()); }
  void ExpectPoolAllFree() { EXPECT_EQ(helper_.PoolFree(), helper_.PoolTotal()); }

  TestRoot root_;
  TestSettings settings_;
  BucketConfig* config_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> manager_;
  ScriptedVaultDisk* disk_ = nullptr;
  GarbageCollectionHelper helper_;
  std::vector<int> pauses_;
  std::vector<bool> asks_;   // allowCached of each online query
  std::deque<bool> online_;  // the answers, then online
  std::string old_;          // chunk 5
};

// Each text is applied to chunk 5 (300 bytes) in a session with new chunks 7 and 8; a
// refused text leaves both as they were (empty).
TEST_F(CleanupSessions, RepackTextsAppendTheirRunsOrAreRefusedWhole) {
  struct Case {
    const char* text;
    std::string chunk7;
    std::string chunk8;
    int code;             // 0: applied
    const char* message;  // the start of the refusal's text
  };
  const std::string& o = old_;
  const Case cases[] = {
      {"0\t100\t7\n100\t50\t8\n", o.substr(0, 100), o.substr(100, 50), 0, ""},
      {"0\t100\t7", o.substr(0, 100), "", 0, ""},                                  // no newline after the last line
      {"0\t100\n10\t5\t7\n", o.substr(10, 5), "", 0, ""},                          // two fields: skipped
      {"0\t1\t7\t8\n\n20\t3\t8\n", "", o.substr(20, 3), 0, ""},                    // four, then none
      {"200\t100\t8\n0\t2\t8\n", "", o.substr(200, 100) + o.substr(0, 2), 0, ""},  // up to the end; order kept
      {"0\t0\t7\n", "", "", 0, ""},
      {"", "", "", 0, ""},
      {"0\t10\t7\n250\t51\t8\n", "", "", xInvalidBlockData, "Repack instruction 2 reaches beyond chunk 5"},
      {"300\t1\t7\n", "", "", xInvalidBlockData, "Repack instruction 1 reaches beyond chunk 5"},
      {"2147483647\t1\t7\n", "", "", xInvalidBlockData, "Repack instruction 1 reaches beyond"},
      {"-1\t10\t7\n", "", "", xInvalidBlockData, "Invalid repack instruction 1"},
      {"0\t2147483648\t7\n", "", "", xInvalidBlockData, "Invalid repack instruction 1"},
      {"0\t10\tseven\n", "", "", xInvalidBlockData, "Invalid repack instruction 1"},
      {"0\t10\t7\n 1\t1\t7\n", "", "", xInvalidBlockData, "Invalid repack instruction 2"},
      {"0\t10\t7\n0\t10\t9\n", "", "", xAssertFailed, "destinationChunk != NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    ASSERT_EQ(helper_.Start(disk_, kVault), kSession);
    helper_.CreateChunk(kSession, 7);
    helper_.CreateChunk(kSession, 8);
    KDException e;
    EXPECT_EQ(ThrownCode([&] { EXPECT_TRUE(helper_.DownloadAndRepackChunk(kSession, 5, c.text, 0)); }, &e), c.code);
    EXPECT_EQ(std::string(e.errorDetails.View()).rfind(c.message, 0), 0u) << e.errorDetails.c_str();
    EXPECT_TRUE(helper_.UploadChunk(kSession, 7, 0));
    EXPECT_TRUE(helper_.UploadChunk(kSession, 8, 0));
    EXPECT_EQ(StoredChunk(7), c.chunk7);
    EXPECT_EQ(StoredChunk(8), c.chunk8);
    helper_.Complete(kSession);
    ExpectPoolAllFree();
  }
  EXPECT_EQ(helper_.PoolTotal(), GarbageCollectionHelper::kInitialChunks);  // buffers are reused
}

TEST_F(CleanupSessions, CallsOutsideTheOpenSessionAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  GarbageCollectionHelper& h = helper_;
  const Case cases[] = {
      {"second start", [&] { h.Start(disk_, kVault); }, "gcSessionID.IsEmpty()"},
      {"no disk", [&] { GarbageCollectionHelper().Start(nullptr, kVault); }, "kestrelDisk != NULL"},
      {"no vault", [&] { GarbageCollectionHelper().Start(disk_, nullptr); }, "backupGUID != NULL"},
      {"create", [&] { h.CreateChunk("other", 9); }, "session_check == gcSessionID"},
      {"create twice", [&] { h.CreateChunk(kSession, 7); }, "openChunks.find(chunkID) == NULL"},
      {"repack", [&] { h.DownloadAndRepackChunk("other", 5, "0\t1\t7\n", 0); }, "session_check == gcSessionID"},
      {"upload", [&] { h.UploadChunk(nullptr, 7, 0); }, "session_check == gcSessionID"},
      {"upload unknown", [&] { h.UploadChunk(kSession, 9, 0); }, "chunkToUpload != NULL"},
      {"complete", [&] { h.Complete("other"); }, "session_check == gcSessionID"},
  };
  helper_.Start(disk_, kVault);
  helper_.CreateChunk(kSession, 7);
  for (const Case& c : cases) {
    const KDException e = CatchKD(c.call);
    EXPECT_EQ(e.code, xAssertFailed) << c.name;
    EXPECT_STREQ(e.errorDetails.c_str(), c.message) << c.name;
  }
  EXPECT_TRUE(helper_.HasOpenSession());  // none of them closed or changed it
  EXPECT_EQ(helper_.OpenChunkCount(), 1);
  helper_.Complete(kSession);
  EXPECT_FALSE(helper_.HasOpenSession());
  EXPECT_EQ(CatchKD([&] { helper_.CreateChunk(kSession, 7); }).code, xAssertFailed);
  EXPECT_EQ(helper_.Start(disk_, kVault), kSession);  // the next session opens
}

// Chunks created but never uploaded (a step failed) go back to the pool at Complete,
// unstored, and a chunk of the same id in a later session starts empty.
TEST_F(CleanupSessions, CompleteGivesBackChunksNeverUploaded) {
  helper_.Start(disk_, kVault);
  helper_.CreateChunk(kSession, 7);
  helper_.CreateChunk(kSession, 8);
  helper_.DownloadAndRepackChunk(kSession, 5, "0\t100\t7\n100\t50\t8\n", 0);
  helper_.UploadChunk(kSession, 7, 0);
  EXPECT_EQ(helper_.OpenChunkCount(), 1);
  helper_.Complete(kSession);
  EXPECT_EQ(helper_.OpenChunkCount(), 0);
  ExpectPoolAllFree();
  EXPECT_EQ(StoredChunk(7), old_.substr(0, 100));
  EXPECT_FALSE(HasChunk(8));

  helper_.Start(disk_, kVault);
  helper_.CreateChunk(kSession, 8);
  helper_.DownloadAndRepackChunk(kSession, 5, "0\t3\t8\n", 0);
  helper_.UploadChunk(kSession, 8, 0);
  helper_.Complete(kSession);
  EXPECT_EQ(StoredChunk(8), old_.substr(0, 3));
}

// The retry rule, for downloads and uploads alike: every failure pauses 1 s and counts,
// at most 50 are counted; an unrecoverable one ends at once; a network error while
// offline waits for the online check, a second at a time, and then tries at once.
TEST_F(CleanupSessions, TransfersAreRetriedByOneRule) {
  struct Case {
    const char* name;
    std::vector<ScriptedVaultDisk::Scripted> failures;
    std::deque<bool> online;  // answers of the online check, then online
    int attempts;
    std::vector<int> pauses;
    std::vector<bool> asks;  // allowCached of each question asked
    int code;                // 0: the transfer went through
  };
  const KDException connect = Failure(xConnectFailed);
  const KDException server = Failure(xHTTPBadResult);
  const KDException aborted = Failure(xOperationAborted);
  const KDException keyError = Failure(xUnknownEncryptionKey);
  const KDException keyInside = Failure(xHTTPBadResult, &keyError);
  const std::vector<ScriptedVaultDisk::Scripted> fifty(50, {server, false});
  const std::vector<ScriptedVaultDisk::Scripted> fiftyOne(51, {server, false});
  const Case cases[] = {
      {"two connect failures online", {{connect, false}, {connect, true}}, {}, 3, {1000, 1000}, {false, false}, 0},
      {"two server errors", {{server, true}, {server, false}}, {}, 3, {1000, 1000}, {}, 0},
      {"offline for two seconds", {{connect, true}}, {false, false, true}, 2, {1000, 1000}, {false, true, true}, 0},
      {"aborted", {{aborted, true}}, {}, 1, {}, {}, xOperationAborted},
      {"unrecoverable inside", {{keyInside, false}}, {}, 1, {}, {}, xHTTPBadResult},
      {"fifty failures", fifty, {}, 51, std::vector<int>(50, 1000), {}, 0},
      {"fifty-one failures", fiftyOne, {}, 51, std::vector<int>(50, 1000), {}, xHTTPBadResult},
  };
  for (const bool upload : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(upload ? "upload: " : "download: ") + c.name);
      RemoveChunk(7);
      pauses_.clear();
      asks_.clear();
      online_ = c.online;
      disk_->downloads = disk_->uploads = 0;
      helper_.Start(disk_, kVault);
      helper_.CreateChunk(kSession, 7);
      auto& script = upload ? disk_->uploadFailures : disk_->downloadFailures;
      if (upload) {
        ASSERT_TRUE(helper_.DownloadAndRepackChunk(kSession, 5, "10\t200\t7\n", 0));
      }
      script.assign(c.failures.begin(), c.failures.end());
      EXPECT_EQ(ThrownCode([&] {
                  if (!upload) helper_.DownloadAndRepackChunk(kSession, 5, "10\t200\t7\n", 0);
                  helper_.UploadChunk(kSession, 7, 0);
                }),
                c.code);
      helper_.Complete(kSession);
      EXPECT_EQ(upload ? disk_->uploads : disk_->downloads, c.attempts);
      EXPECT_EQ(pauses_, c.pauses);
      EXPECT_EQ(asks_, c.asks);
      if (c.code == 0) {
        EXPECT_EQ(StoredChunk(7), old_.substr(10, 200));  // nothing of a cut attempt stays
      } else {
        EXPECT_FALSE(HasChunk(7));
      }
      EXPECT_EQ(helper_.OpenChunkCount(), 0);
      ExpectPoolAllFree();
      script.clear();
    }
  }
}

// The session's cancel flag ends a transfer with "xOperationAborted" wherever it finds
// it: before an attempt, in the pause of a retry, in the wait for the network (while
// still offline: the question after the pause is not asked).
TEST_F(CleanupSessions, ACancelEndsTheWaitsAndRetriesOfATransfer) {
  struct Case {
    const char* name;
    std::vector<ScriptedVaultDisk::Scripted> failures;
    std::deque<bool> online;  // answers of the online check, then online
    size_t cancelInPause;     // 0: cancelled before the transfer
    int attempts;
    std::vector<int> pauses;
    std::vector<bool> asks;
  };
  const KDException connect = Failure(xConnectFailed);
  const KDException server = Failure(xHTTPBadResult);
  const std::deque<bool> offline(10, false);
  const Case cases[] = {
      {"before the transfer", {}, {}, 0, 0, {}, {}},
      {"in a retry pause", {{server, false}, {server, false}}, {}, 2, 2, {1000, 1000}, {}},
      {"offline, in the first pause", {{connect, false}}, offline, 1, 1, {1000}, {false}},
      {"offline, in the third pause", {{connect, true}}, offline, 3, 1, {1000, 1000, 1000}, {false, true, true}},
  };
  for (const bool upload : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(upload ? "upload: " : "download: ") + c.name);
      RemoveChunk(7);
      pauses_.clear();
      asks_.clear();
      online_.clear();
      disk_->downloads = disk_->uploads = 0;
      std::atomic<bool> cancel{false};
      helper_.SetSleeper([&](int ms) {
        pauses_.push_back(ms);
        if (pauses_.size() == c.cancelInPause) cancel = true;
      });
      helper_.Start(disk_, kVault, &cancel);
      helper_.CreateChunk(kSession, 7);
      if (upload) {
        ASSERT_TRUE(helper_.DownloadAndRepackChunk(kSession, 5, "10\t200\t7\n", 0));
      }
      online_ = c.online;
      (upload ? disk_->uploadFailures : disk_->downloadFailures).assign(c.failures.begin(), c.failures.end());
      if (c.cancelInPause == 0) cancel = true;
      EXPECT_EQ(ThrownCode([&] {
                  if (!upload) helper_.DownloadAndRepackChunk(kSession, 5, "10\t200\t7\n", 0);
                  helper_.UploadChunk(kSession, 7, 0);
                }),
                xOperationAborted);
      helper_.Complete(kSession);
      EXPECT_EQ(upload ? disk_->uploads : disk_->downloads, c.attempts);
      EXPECT_EQ(pauses_, c.pauses);
      EXPECT_EQ(asks_, c.asks);
      EXPECT_FALSE(HasChunk(7));
      EXPECT_EQ(helper_.OpenChunkCount(), 0);
      ExpectPoolAllFree();
      disk_->uploadFailures.clear();
      disk_->downloadFailures.clear();
    }
  }
}

// ---- on s3rver, with the gateway stand-in

class CleanupSessionsOnS3 : public AdvVaultGatewayTest {
 protected:
  GatewayAdvS3Disk& StartWithCollector() {
    StartDisk();
    EXPECT_TRUE(InstallCleanupCollector(Disk()));
    Collector().SetSleeper([this](int ms) { pauses_.push_back(ms); });
    Collector().SetOnlineQuery([](bool) { return true; });
    return Disk();
  }
  GarbageCollectionHelper& Collector() { return static_cast<GarbageCollectionHelper&>(*Disk().CleanupCollector()); }

  std::vector<int> pauses_;
};

// Chunks 5 and 6 repacked into 7 and 8 by a local session ("serversidegc" 0, or a gateway
// that will not open one) and by a gateway session: the same objects every time (runs in
// the order of the texts, a line of two fields skipped by both).
TEST_F(CleanupSessionsOnS3, LocalAndGatewaySessionsStoreTheSameChunks) {
  StartWithCollector();
  const std::string five = TestBytes(300000, 5);
  const std::string six = TestBytes(200000, 6);
  UploadChunk(5, five);
  UploadChunk(6, six);
  const std::string seven = five.substr(0, 1000) + six.substr(100, 300);
  const std::string eight = five.substr(5000, 20000) + six.substr(0, 10) + six.substr(199990, 10);

  struct Case {
    const char* options;
    bool gatewayRefuses;
    bool local;
  };
  const Case cases[] = {
      {"<options><serversidegc>0</serversidegc></options>", false, true},
      {"<options></options>", false, false},
      {"<options><serversidegc>1</serversidegc></options>", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + std::string(c.gatewayRefuses ? " refused" : ""));
    UseOptions(c.options);
    Gateway().Clear();
    if (c.gatewayRefuses) Gateway().Script(R"([{"status": 200, "body": "not a session"}])");
    const CStr session = Disk().GCStart(kVault, 0);
    EXPECT_EQ(session == kSession, c.local);
    Disk().GCCreateChunk(session.c_str(), 7, 0);
    Disk().GCCreateChunk(session.c_str(), 8, 0);
    EXPECT_TRUE(Disk().GCDownloadAndRepackChunk(kVault, session.c_str(), 5, "0\t1000\t7\n5000\t20000\t8\n", 0));
    EXPECT_TRUE(
        Disk().GCDownloadAndRepackChunk(kVault, session.c_str(), 6, "0\t10\t8\n5\t5\n100\t300\t7\n199990\t10\t8", 0));
    EXPECT_TRUE(Disk().GCUploadChunk(kVault, session.c_str(), 7, 0));
    EXPECT_TRUE(Disk().GCUploadChunk(kVault, session.c_str(), 8, 0));
    Disk().GCComplete(session.c_str(), 0);
    EXPECT_FALSE(Collector().HasOpenSession());

    EXPECT_EQ(GatewayCalls("gcdownload"), c.local ? 0 : 2);
    EXPECT_EQ(GatewayCalls("gcupload"), c.local ? 0 : 2);
    EXPECT_EQ(GatewayCalls("gccomplete"), c.local ? 0 : 1);
    EXPECT_TRUE(ObjectData(GetChunkObjectName(kVault, 7).c_str()) == seven);
    EXPECT_TRUE(ObjectData(GetChunkObjectName(kVault, 8).c_str()) == eight);
    Disk().DeleteChunk(kVault, 7, 0);
    Disk().DeleteChunk(kVault, 8, 0);
  }
  EXPECT_TRUE(pauses_.empty());
}

// The GET of the old chunk is cut mid-body and its resumption refused (five 500s, more
// than the storage request retries): the collector pauses once and downloads again from
// byte 0, so the new chunk holds the old one's bytes exactly once.
TEST_F(CleanupSessionsOnS3, ADownloadCutMidBodyIsTakenAgainFromByteZero) {
  StartWithCollector();
  UseOptions("<options><serversidegc>0</serversidegc></options>");
  const std::string five = TestBytes(1 << 20, 15);
  UploadChunk(5, five);
  const std::string get = "GET /" + bucket_ + "/" + GetChunkObjectName(kVault, 5).c_str() + " ";
  Proxy().Add(R"([{"match": ")" + get + R"(", "fault": "dropdown", "after": 300000},
                  {"match": ")" +
              get + R"(", "fault": "status", "code": 500, "times": 5}])");

  const CStr session = Disk().GCStart(kVault, 0);
  Disk().GCCreateChunk(session.c_str(), 7, 0);
  const std::string text = "0\t" + std::to_string(five.size()) + "\t7\n";
  EXPECT_TRUE(Disk().GCDownloadAndRepackChunk(kVault, session.c_str(), 5, text.c_str(), 0));
  EXPECT_TRUE(Disk().GCUploadChunk(kVault, session.c_str(), 7, 0));
  Disk().GCComplete(session.c_str(), 0);

  int gets = 0;
  for (const std::string& request : Proxy().Requests()) gets += request.rfind(get, 0) == 0;
  EXPECT_EQ(gets, 7);  // cut, resumed five times into a 500, then whole
  EXPECT_EQ(pauses_, std::vector<int>{GarbageCollectionHelper::kRetryPauseMs});
  const std::string seven = ObjectData(GetChunkObjectName(kVault, 7).c_str());
  EXPECT_EQ(seven.size(), five.size());
  EXPECT_TRUE(seven == five);
}

}  // namespace
