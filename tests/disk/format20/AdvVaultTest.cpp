// Backup-vault storage of format 2.0: vault name objects, database snapshots and cleanup
// journals in parts, chunks, deleting a whole vault, and where cleanup sessions run (the
// storage gateway, or the local collector when one is installed). On s3rver behind
// the fault proxy with the gateway stand-in; the deletion of a large vault on a bucket in
// memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/vocabulary/OperationType.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"
#include "tests/disk/support/AdvGatewayDisk.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;
constexpr const char* kVault = kTestVault;

class AdvVaults : public AdvVaultGatewayTest {
 protected:
  int64_t UploadDatabase(int sequence, bool journal, const std::string& content, int baseSequence = 0) {
    StringSource source(content);
    return Disk().UploadBackupDatabase(kVault, sequence, baseSequence, journal, int64_t(content.size()),
                                       StringSource::Read, &source, 0);
  }
  std::string DownloadDatabase(int sequence, bool journal) {
    StringSink sink;
    Disk().DownloadBackupDatabase(kVault, sequence, journal, StringSink::Write, &sink, 0);
    return sink.data;
  }
  int64_t ObjectSize(const std::string& name) {
    int64_t size = -1;
    NewS3Request(bucket_)->GetLastModifiedTime(name.c_str(), &size, nullptr);
    return size;
  }
};

TEST(AdvVaultParts, ATotalIsCutIntoPartsOfAtMostThePartSize) {
  struct Case {
    int64_t total;
    std::vector<int64_t> parts;
  };
  const Case cases[] = {
      {12 * kGiB, {5 * kGiB, 5 * kGiB, 2 * kGiB}},
      {5 * kGiB, {5 * kGiB}},
      {5 * kGiB + 1, {5 * kGiB, 1}},
      {0, {0}},
      {1, {1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KestrelDiskAdv::SplitBackupParts(c.total, KestrelDiskAdv::kBackupPartSize), c.parts) << c.total;
  EXPECT_EQ(KestrelDiskAdv::kBackupPartSize, 5 * kGiB);
}

TEST(AdvVaultNames, NameObjectsReadBack) {
  const BackupVaultInfo info = ParseBackupVaultName(
      GetBackupVaultNameObject("g", "cfg", "0123456789abcdef0123456789abcdef", "Ann's Mac.local", 1700000000).c_str());
  EXPECT_STREQ(info.backupGUID.c_str(), "g");
  EXPECT_STREQ(info.configGUID.c_str(), "cfg");
  EXPECT_STREQ(info.machineID.c_str(), "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(info.computerName.c_str(), "Ann's Mac.local");
  EXPECT_EQ(info.timeStamp, 1700000000);
  EXPECT_EQ(ParseBackupVaultName("BACKUPS/NAMES/g.c.m.TQ__").timeStamp, 0);
  // The standard alphabet reads too.
  EXPECT_STREQ(ParseBackupVaultName("BACKUPS/NAMES/g.c.m.TQ==.5").computerName.c_str(), "M");
  for (const char* bad : {"BACKUPS/NAMES/g.c.m", "g.c.m.TQ__", "BACKUPS/NAMES/"}) {
    const KDException e = CatchKD([&] { ParseBackupVaultName(bad); });
    EXPECT_EQ(e.code, xInvalidFilename) << bad;
    EXPECT_EQ(std::string(e.errorDetails.View()), std::string("Invalid backup name: ") + bad);
  }
  EXPECT_EQ(GetChunkObjectId("BACKUPS/v/CHUNKS/12345678901"), 12345678901);
  EXPECT_EQ(CatchKD([] { GetChunkObjectId("0000000007"); }).code, xInvalidFilename);
}

TEST_F(AdvVaults, VaultNamesAreListedAndTakenOver) {
  StartDisk();
  Disk().CreateBackupVaultName(kVault, "cfg-a", "m-a", "Mac A", 1700000000, nullptr, nullptr, nullptr);
  Disk().CreateBackupVaultName("other-vault", "cfg-b", "m-b", "Mac B", 0, nullptr, nullptr, nullptr);
  Disk().Storage().WriteEmptyFile("BACKUPS/NAMES/broken.only-three.fields", false);
  std::vector<BackupVaultInfo> vaults = Disk().GetBackupVaultList();
  ASSERT_EQ(vaults.size(), 2u);

  // Another computer takes the vault over: one name object, the time stamp kept.
  Disk().CreateBackupVaultName(kVault, "cfg-c", "m-c", "Mac C", 1700000000, "cfg-a", "m-a", "Mac A");
  BackupVaultInfo info;
  ASSERT_TRUE(Disk().FindBackupVaultName(kVault, &info, nullptr));
  EXPECT_STREQ(info.configGUID.c_str(), "cfg-c");
  EXPECT_STREQ(info.computerName.c_str(), "Mac C");
  EXPECT_EQ(info.timeStamp, 1700000000);
  EXPECT_EQ(ObjectNames(std::string("BACKUPS/NAMES/") + kVault).size(), 1u);
  EXPECT_FALSE(Disk().FindBackupVaultName("no-such-vault", nullptr, nullptr));
}

// With parts of 1 MiB a snapshot of 2.5 MiB is parts 0 to 2, each encrypted with its own
// salt, listed as one snapshot and read back whole.
TEST_F(AdvVaults, SnapshotsAreStoredInPartsAndReadBackWhole) {
  StartDisk();
  SetPassword(true);
  Disk().SetBackupPartSize(kMiB);
  const std::string snapshot = TestBytes(2 * kMiB + kMiB / 2, 7);
  EXPECT_EQ(UploadDatabase(3, false, snapshot), int64_t(snapshot.size()));
  const std::vector<std::string> parts = {GetBackupObjectName(kVault, 3, false, 0).c_str(),
                                          GetBackupObjectName(kVault, 3, false, 1).c_str(),
                                          GetBackupObjectName(kVault, 3, false, 2).c_str()};
  EXPECT_EQ(ObjectNames(std::string("BACKUPS/") + kVault + "/DB/"), parts);
  EXPECT_EQ(ObjectSize(parts[0]), kMiB);
  EXPECT_EQ(ObjectSize(parts[1]), kMiB);
  EXPECT_EQ(ObjectSize(parts[2]), kMiB / 2);
  std::vector<std::string> salts;
  for (const std::string& part : parts) {
    CStr salt;
    KestrelHTTP::GetHeaderValue("x-amz-meta-crypt-salt:", ObjectHeaders(part).c_str(), salt);
    salts.emplace_back(salt.View());
  }
  EXPECT_FALSE(salts[0].empty());
  EXPECT_NE(salts[0], salts[1]);
  EXPECT_NE(salts[1], salts[2]);
  EXPECT_NE(ObjectData(parts[0]), snapshot.substr(0, kMiB));

  std::vector<BackupDatabaseInfo> list = Disk().GetBackupDatabaseList(kVault);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].sequence, 3);
  EXPECT_EQ(list[0].partCount, 3);
  EXPECT_EQ(list[0].size, int64_t(snapshot.size()));
  EXPECT_FALSE(list[0].hasCleanupJournal);

  bool logged = false;
  for (const RecordingActivityLog::Line& line : manager_->Log().LinesOfType(OperationType::Write))
    logged |= line.path == "Backup Database" && line.size == int64_t(snapshot.size());
  EXPECT_TRUE(logged);
  Reopen();
  EXPECT_EQ(DownloadDatabase(3, false), snapshot);

  // A journal of the same number; an empty snapshot is one empty part (s3rver cannot
  // read an empty object back with a range, so it is only listed here).
  const std::string journal = "journal of the cleanup";
  UploadDatabase(3, true, journal);
  UploadDatabase(4, false, "");
  list = Disk().GetBackupDatabaseList(kVault);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].hasCleanupJournal);
  EXPECT_EQ(list[1].partCount, 1);
  EXPECT_EQ(list[1].size, 0);
  ASSERT_EQ(Disk().GetCleanupJournalList(kVault).size(), 1u);
  EXPECT_EQ(DownloadDatabase(3, true), journal);

  const KDException missing = CatchKD([&] { DownloadDatabase(5, false); });
  EXPECT_EQ(missing.code, xMissingBackupVault);
  EXPECT_STREQ(missing.errorDetails.c_str(), "Could not find backup vault database object");

  Disk().DeleteBackupDatabase(kVault, 3, 0);
  EXPECT_EQ(ObjectNames(std::string("BACKUPS/") + kVault + "/DB/"),
            std::vector<std::string>{GetBackupObjectName(kVault, 4, false, 0).c_str()});
  EXPECT_TRUE(ObjectNames(std::string("BACKUPS/") + kVault + "/GC/").empty());
}

// A snapshot part of an unencrypted disk goes as a block-level update of the base
// snapshot's part; a part the gateway finds unchanged is still stored under its own
// number. An encrypted disk never updates in place.
TEST_F(AdvVaults, SnapshotPartsUpdateTheBaseSnapshotOnlyInPlaintext) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    UseNewBucket();
    StartDisk();
    if (encrypted) SetPassword(false);
    Disk().SetBackupPartSize(kMiB);
    const std::string first = TestBytes(2 * kMiB, 8);
    std::string second = first;
    second[kMiB + 10] ^= 1;  // part 1 changes, part 0 does not
    UploadDatabase(1, false, first);
    Gateway().Clear();
    UploadDatabase(2, false, second, 1);
    EXPECT_EQ(GatewayCalls("startupdate"), encrypted ? 0 : 2);
    EXPECT_EQ(GatewayCalls("updatefile"), encrypted ? 0 : 2);
    Reopen();
    EXPECT_EQ(DownloadDatabase(2, false), second);
    EXPECT_EQ(DownloadDatabase(1, false), first);
  }
}

// A chunk's digest known beforehand stands for its bytes: the store's answer is checked
// against it.
TEST_F(AdvVaults, AChunksGivenDigestIsCheckedAgainstTheStoresAnswer) {
  StartDisk();
  const std::string bytes = "chunk eight";
  unsigned char digest[16];
  HexDecode(HexMD5(bytes).c_str(), digest);
  StringSource right(bytes);
  Disk().UploadChunk(kVault, 8, int64_t(bytes.size()), StringSource::Read, &right, 0, digest);
  EXPECT_EQ(DownloadChunk(8), bytes);

  digest[15] ^= 1;
  StringSource wrong(bytes);
  EXPECT_EQ(CatchKD([&] {
              Disk().UploadChunk(kVault, 9, int64_t(bytes.size()), StringSource::Read, &wrong, 0, digest);
            }).code,
            xContentVerificationFailed);
}

TEST_F(AdvVaults, ChunksAreStoredAsGivenListedDescribedAndFoundMissing) {
  StartDisk();
  SetPassword(false);
  UploadChunk(7, "chunk seven");
  UploadChunk(12345678901, "a chunk with a long id");
  UploadChunk(9, "");
  EXPECT_EQ(ObjectData(GetChunkObjectName(kVault, 7).c_str()), "chunk seven");  // no encryption of ours
  EXPECT_EQ(DownloadChunk(12345678901), "a chunk with a long id");

  std::vector<ChunkObjectInfo> chunks = Disk().GetChunkList(kVault, 10);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].chunkID, 7);
  EXPECT_EQ(chunks[0].size, 11);
  EXPECT_EQ(Disk().GetChunkList(kVault, 2).size(), 2u);
  EXPECT_TRUE(Disk().GetChunkList(kVault, 0).empty());
  EXPECT_EQ(Disk().FindMissingChunks(kVault, {7, 8, 9, 10}), (std::set<int64_t>{8, 10}));
  // Storage's own description of a chunk: its size and the MD5 its ETag names.
  ChunkObjectInfo info;
  ASSERT_TRUE(Disk().GetChunkObjectInfo(kVault, 12345678901, info));
  EXPECT_EQ(info.chunkID, 12345678901);
  EXPECT_EQ(info.size, 22);
  EXPECT_EQ(std::string(info.md5.c_str()), HexMD5("a chunk with a long id"));
  EXPECT_FALSE(Disk().GetChunkObjectInfo(kVault, 8, info));

  Disk().DeleteChunk(kVault, 7, 0);
  EXPECT_EQ(CatchKD([&] { DownloadChunk(7); }).code, xHTTPBadResult);
  EXPECT_EQ(Disk().FindMissingChunks(kVault, {7, 9}), (std::set<int64_t>{7}));

  // Only "not found" makes a chunk missing: any other answer, or none, is an error of the
  // whole question.
  const std::string head = "HEAD /" + bucket_ + "/BACKUPS/";
  for (const char* fault : {R"("fault": "status", "code": 403)", R"("fault": "status", "code": 500)",
                            R"("fault": "dropdown", "after": 0)"}) {
    SCOPED_TRACE(fault);
    Proxy().Clear();
    Proxy().Add("[{\"match\": \"" + head + "\", " + fault + ", \"times\": -1}]");
    const KDException e = CatchKD([&] { Disk().FindMissingChunks(kVault, {7, 9}); });
    EXPECT_NE(e.code, 0);
    EXPECT_NE(e.code, xOperationAborted);
    EXPECT_NE(CatchKD([&] { Disk().GetChunkObjectInfo(kVault, 9, info); }).code, 0);
  }
  Proxy().Clear();
}

// "serversidegc" 1 (the default) runs the session on the gateway; "0", or a gateway that
// fails to open a session, needs the local collector, which the disk's owner installs
// (backup/GarbageCollectionHelper; its tests run the local side).
TEST_F(AdvVaults, CleanupSessionsRunOnTheGatewayOrNeedTheLocalCollector) {
  StartDisk();
  const std::string old = TestBytes(300, 9);
  UploadChunk(5, old);

  for (const char* options : {"<options><serversidegc>1</serversidegc></options>", "<options></options>"}) {
    SCOPED_TRACE(options);
    UseOptions(options);
    Gateway().Clear();
    const CStr session = Disk().GCStart(kVault, 0);
    EXPECT_NE(session, kLocalCleanupSessionID);
    Disk().GCCreateChunk(session.c_str(), 70, 0);
    EXPECT_TRUE(Disk().GCDownloadAndRepackChunk(kVault, session.c_str(), 5, "0\t100\t70\n", 0));
    EXPECT_TRUE(Disk().GCUploadChunk(kVault, session.c_str(), 70, 0));
    Disk().GCComplete(session.c_str(), 0);
    EXPECT_EQ(GatewayCalls("gcstart"), 1);
    EXPECT_EQ(GatewayCalls("gccomplete"), 1);
    // The gateway repacked the first 100 bytes of chunk 5 into chunk 70.
    EXPECT_EQ(DownloadChunk(70), old.substr(0, 100));
    Disk().DeleteChunk(kVault, 70, 0);
  }

  ASSERT_EQ(Disk().CleanupCollector(), nullptr);
  UseOptions("<options><serversidegc>0</serversidegc></options>");
  EXPECT_EQ(CatchKD([&] { Disk().GCStart(kVault, 0); }).code, xNotImplemented);
  UseOptions("<options></options>");
  Gateway().Clear();
  Gateway().Script(R"([{"status": 200, "body": "not a session"}])");
  EXPECT_EQ(CatchKD([&] { Disk().GCStart(kVault, 0); }).code, xNotImplemented);
}

TEST_F(AdvVaults, ChunkValidationFollowsTheBackendOption) {
  StartDisk();
  UseOptions("<options></options>");
  EXPECT_TRUE(Disk().IsChunkValidationEnabled());
  UseOptions("<options><chunkvalidation>0</chunkvalidation></options>");
  EXPECT_FALSE(Disk().IsChunkValidationEnabled());
}

// The newest snapshot's number is one object read by name, encrypted like the snapshots;
// a vault without it answers -1, and a body that is no number is refused.
TEST_F(AdvVaults, TheNewestSnapshotNumberIsReadByName) {
  StartDisk();
  SetPassword(true);
  const std::string name = GetNewestSnapshotObjectName(kVault).c_str();
  EXPECT_EQ(name, std::string("BACKUPS/") + kVault + "/NEWEST");
  EXPECT_EQ(Disk().ReadNewestSnapshotNumber(kVault), -1);
  Disk().WriteNewestSnapshotNumber(kVault, 7);
  Disk().WriteNewestSnapshotNumber(kVault, 12345678);
  EXPECT_NE(ObjectData(name), "12345678");
  Reopen();
  EXPECT_EQ(Disk().ReadNewestSnapshotNumber(kVault), 12345678);
  EXPECT_TRUE(Disk().GetBackupDatabaseList(kVault).empty());

  for (const std::string body : {"x", "12x", "-3", "99999999999"}) {
    SCOPED_TRACE(body);
    StringSource source(body);
    NewS3Request(bucket_)->WriteFile(name.c_str(), int64_t(body.size()), StringSource::Read, &source, false, nullptr,
                                     nullptr);
    const KDException refused = CatchKD([&] { Disk().ReadNewestSnapshotNumber(kVault); });
    EXPECT_EQ(refused.code, xInvalidBlockData);
    EXPECT_NE(std::string(refused.errorDetails.c_str()).find(name), std::string::npos);
  }
}

TEST_F(AdvVaults, DeletingAVaultRemovesEverythingItStored) {
  StartDisk();
  Disk().SetBackupPartSize(kMiB);
  Disk().CreateBackupVaultName(kVault, "cfg", "m", "Mac", 0, nullptr, nullptr, nullptr);
  UploadDatabase(1, false, TestBytes(kMiB + 5, 1));
  UploadDatabase(1, true, "journal");
  UploadDatabase(2, true, "a journal whose snapshot is gone");
  for (int id = 1; id <= 5; id++) UploadChunk(id, "chunk");
  Disk().WriteNewestSnapshotNumber(kVault, 1);
  Disk().CreateBackupVaultName("other", "cfg", "m", "Mac", 0, nullptr, nullptr, nullptr);
  UploadChunk(1, "chunk");  // of kVault again; "other" keeps nothing but its name

  Disk().DeleteBackupVault(kVault, 0);
  EXPECT_EQ(ObjectNames("BACKUPS/"),
            std::vector<std::string>{GetBackupVaultNameObject("other", "cfg", "m", "Mac", 0).c_str()});
}

// A vault of 1,200 chunks goes in listings of at most 500 chunks, until one is empty.
TEST(AdvVaultMemory, DeletingAVaultListsItsChunksFiveHundredAtATime) {
  TestRoot root;
  TestSettings settings;
  BucketConfig& config = settings.AddDisk("memory-disk");
  BucketManagerStandIn manager(DiskFactory(Backend::kFormat20Memory, false));
  auto& disk = static_cast<AdvMemoryDisk&>(manager.Start(config));
  for (int64_t id = 1; id <= 1200; id++) disk.Storage().Put(GetChunkObjectName(kVault, id).c_str(), "c");
  disk.CreateBackupVaultName(kVault, "cfg", "m", "Mac", 0, nullptr, nullptr, nullptr);

  disk.DeleteBackupVault(kVault, 0);
  for (const std::string& name : disk.Storage().Names()) EXPECT_NE(name.rfind("BACKUPS/", 0), 0u) << name;
  std::vector<size_t> listed;
  for (const MemoryStorageRequest::Listing& listing : disk.Storage().Listings()) {
    if (listing.prefix.find("/CHUNKS/") == std::string::npos) continue;
    EXPECT_EQ(listing.maxKeys, KestrelDiskAdv::kChunkDeleteBatch);
    listed.push_back(listing.listed);
  }
  EXPECT_EQ(listed, (std::vector<size_t>{500, 500, 200, 0}));
  EXPECT_EQ(manager.Log().LinesOfType(OperationType::DeleteFile).size(), 1200u);
}

}  // namespace
