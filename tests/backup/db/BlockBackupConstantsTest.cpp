// Block-backup constants: chunk parameters by file type, the three versions, and the
// version a vault database goes on with.
#include <gtest/gtest.h>

#include <string>

#include "backup/db/BackupDB.h"
#include "backup/db/BlockBackupConstants.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace {

// 2^31 and 2^41 bytes. Both limits are exclusive: a database of exactly this size is already too
// large for the version that has the limit.
constexpr int64_t k2GiB = 2147483648LL;
constexpr int64_t k2TiB = 2199023255552LL;

bool Same(const ChunkParameters& a, const ChunkParameters& b) {
  return a.minBlockSize == b.minBlockSize && a.divisor == b.divisor && a.maxBlockSize == b.maxBlockSize;
}

TEST(BlockBackupConstants, ChunkParametersFollowTheFileTypeInEveryVersion) {
  struct Case {
    const char* path;
    bool compressed;
  };
  // Only what follows the last dot of the last path component counts: "x.jpg.tmp" is ordinary, and
  // so is "/photos.jpg/README", whose dot belongs to a folder. A name that is all extension,
  // ".jpg", counts as compressed, but "jpg" without a dot does not.
  const Case cases[] = {
      {"photo.JPG", true},    {"movie.Mov", true},
      {"a.DMG", true},        {"/Users/x/song.flac", true},
      {"archive.7z", true},   {"disk.image.bz2", true},
      {"archive.tar", false}, {"README", false},
      {"x.jpg.tmp", false},   {"/photos.jpg/README", false},
      {"trailing.", false},   {".jpg", true},
      {"jpg", false},         {"", false},
  };
  const BlockBackupConstantsV1 v1;
  const BlockBackupConstantsV2 v2;
  const BlockBackupConstantsV3 v3;
  for (const Case& c : cases) {
    const CStr extension = ChunkingExtension(c.path);
    const ChunkParameters& expected = c.compressed ? kCompressedTypeChunkParameters : kOrdinaryChunkParameters;
    for (const BlockBackupConstants* version :
         {static_cast<const BlockBackupConstants*>(&v1), static_cast<const BlockBackupConstants*>(&v2),
          static_cast<const BlockBackupConstants*>(&v3)}) {
      // Called through the base class, the way code that holds the current constants sees them, so
      // an override that differs in one version would show up here.
      EXPECT_TRUE(Same(version->ChunkParametersFor(extension.c_str()), expected)) << c.path;
    }
  }
  // The loop above compares with the named constants and would still pass if their values changed.
  // These two lines pin the numbers themselves.
  EXPECT_TRUE(Same(kCompressedTypeChunkParameters, {231936, 272384, 1412608}));
  EXPECT_TRUE(Same(kOrdinaryChunkParameters, {14843, 17432, 90406}));
  // A null extension is allowed and counts as an ordinary file.
  EXPECT_TRUE(Same(v1.ChunkParametersFor(nullptr), kOrdinaryChunkParameters));
}

TEST(BlockBackupConstants, EveryCompressedTypeIsFoundInAnyLetterCase) {
  const char* const types[] = {"jpg", "jpeg", "gif", "png", "dng", "crw",  "cr2", "tif", "tiff", "mos",  "raf",
                               "k25", "kdc",  "dcr", "pxn", "mef", "mrw",  "nef", "orf", "raw",  "pef",  "srf",
                               "sr2", "arw",  "mp3", "m4a", "wma", "flac", "ogg", "wav", "mpg",  "mpeg", "mp4",
                               "m4v", "wmv",  "avi", "mov", "zip", "7z",   "gz",  "bz2", "dmg",  "rar"};
  // One version is enough here, as the test above holds all three to the same choice.
  const BlockBackupConstantsV2 constants;
  for (const char* type : types) {
    std::string upper(type);
    // std::toupper needs a value in the range of unsigned char; a negative char would be undefined
    // behaviour.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(Same(constants.ChunkParametersFor(type), kCompressedTypeChunkParameters)) << type;
    EXPECT_TRUE(Same(constants.ChunkParametersFor(upper.c_str()), kCompressedTypeChunkParameters)) << upper;
  }
  // Near misses: the whole extension has to match, so neither a shorter text ("jp", "m4") nor a
  // longer one ("jpgx") may pass.
  for (const char* other : {"jp", "jpgx", "tar", "txt", "m4", "z"}) {
    EXPECT_TRUE(Same(constants.ChunkParametersFor(other), kOrdinaryChunkParameters)) << other;
  }
}

TEST(BlockBackupConstants, VersionsDifferInArchivesAndSizeLimitOnly) {
  EXPECT_EQ(BlockBackupConstantsV1().GetDatabaseCompression(), kDatabaseCompressionZip);
  EXPECT_EQ(BlockBackupConstantsV2().GetDatabaseCompression(), kDatabaseCompressionGzip);
  EXPECT_EQ(BlockBackupConstantsV3().GetDatabaseCompression(), kDatabaseCompressionBzip2);
  EXPECT_EQ(BlockBackupConstantsV1().GetMaxDbSizeSupported(), k2GiB);
  EXPECT_EQ(BlockBackupConstantsV2().GetMaxDbSizeSupported(), k2TiB);
  EXPECT_EQ(BlockBackupConstantsV3().GetMaxDbSizeSupported(), k2TiB);
}

// Each test gets its own folder and open database. TearDown closes db_, so a test that closes it
// on the way opens it again before it ends.
class ConstantsVersion : public ::testing::Test {
 protected:
  void SetUp() override { db_.Open(dir_.File("v-backup.db").c_str()); }
  void TearDown() override { db_.Close(); }
  // Stores a version (0: none) and selects with the size.
  void Prepare(int64_t stored) {
    // Storing 0 would leave a key behind. With the key absent, Stored() gives 0 as its default, so
    // 0 can stand for "none" in the cases.
    if (stored != 0) db_.SetKeyValue(BlockBackupConstantsSet::kVersionKey, stored);
  }
  int64_t Stored() { return db_.GetKeyValue(BlockBackupConstantsSet::kVersionKey, 0); }

  TempDir dir_{"constants"};
  BackupDB db_;
  BlockBackupConstantsSet set_;
};

TEST_F(ConstantsVersion, ChoiceByStoredVersionAndDatabaseSize) {
  struct Case {
    int64_t stored;  // 0: absent
    int64_t size;
    int64_t storedAfter;
    int current;  // 0: the open fails
  };
  // No stored version gives 2 at any size. Version 1 stays below 2 GiB, moves to 3 from 2 GiB on,
  // and fails at 2 TiB. Version 2 never moves and also fails at 2 TiB. Version 3 is taken without
  // a size check. An unknown 7 runs as 3, but the stored 7 is kept.
  const Case cases[] = {
      {0, 40960, 2, 2},     {0, k2TiB, 2, 2}, {1, 40960, 1, 1}, {1, k2GiB - 1, 1, 1}, {1, k2GiB, 3, 3},
      {1, k2TiB - 1, 3, 3}, {1, -1, 1, 1},    {1, k2TiB, 1, 0}, {2, 40960, 2, 2},     {2, k2GiB, 2, 2},
      {2, k2TiB - 1, 2, 2}, {2, k2TiB, 2, 0}, {3, 40960, 3, 3}, {3, k2TiB, 3, 3},     {7, 40960, 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stored " + std::to_string(c.stored) + ", size " + std::to_string(c.size));
    // All cases share one database, so the version left by the case before has to go first. The
    // set is new for each case for the same reason.
    db_.Execute("delete from keyvalues");
    Prepare(c.stored);
    BlockBackupConstantsSet set;
    if (c.current == 0) {
      const KDException e = CatchKD([&] { set.Select(db_, c.size); });
      EXPECT_EQ(e.code, xAssertFailed);
      EXPECT_STREQ(e.errorDetails.c_str(), "dbSize < backupConstantsV3.GetMaxDbSizeSupported()");
      // A failed selection changes neither side: the set keeps its starting version 2, and the
      // stored version, checked below, is not moved. For stored 1 at 2 TiB that means it stays 1
      // and is not raised to 3 before the size check fails.
      EXPECT_EQ(set.CurrentVersion(), 2);  // as it was
    } else {
      set.Select(db_, c.size);
      EXPECT_EQ(set.CurrentVersion(), c.current);
    }
    EXPECT_EQ(Stored(), c.storedAfter);
  }
}

TEST_F(ConstantsVersion, CurrentConstantsFollowTheChosenVersion) {
  // Current() can be used without a selection and then gives version 2.
  EXPECT_EQ(set_.CurrentVersion(), 2);  // before any database is opened
  EXPECT_EQ(set_.Current().GetDatabaseCompression(), kDatabaseCompressionGzip);

  Prepare(1);
  set_.Select(db_, 4096);
  EXPECT_EQ(set_.Current().GetDatabaseCompression(), kDatabaseCompressionZip);
  EXPECT_EQ(set_.Current().GetMaxDbSizeSupported(), k2GiB);

  // Once the database has grown past 2 GiB the vault stays on version 3, also when it
  // shrinks again.
  set_.Select(db_, k2GiB);
  EXPECT_EQ(set_.Current().GetDatabaseCompression(), kDatabaseCompressionBzip2);
  // The selection above stored version 3, and a stored 3 is taken whatever the size, so the small
  // size no longer leads back to version 1.
  set_.Select(db_, 4096);
  EXPECT_EQ(set_.CurrentVersion(), 3);
  EXPECT_EQ(Stored(), 3);
}

TEST_F(ConstantsVersion, ChoiceSurvivesReopening) {
  set_.Select(db_, 4096);
  db_.Close();
  db_.Open(dir_.File("v-backup.db").c_str());
  // This check shows that the choice was saved. The new set below would report 2 even without a
  // selection, since that is its starting version.
  EXPECT_EQ(Stored(), 2);
  BlockBackupConstantsSet other;
  other.Select(db_, 4096);
  EXPECT_EQ(other.CurrentVersion(), 2);
}

TEST_F(ConstantsVersion, ClosedDatabaseFailsTheSelection) {
  db_.Close();
  const KDException e = CatchKD([&] { set_.Select(db_, 4096); });
  EXPECT_NE(e.code, 0);
  // At least two places are recorded: where the database call failed, and the selection that
  // passed the error on.
  EXPECT_GE(e.LocationCount(), 2);  // the selection added its place
  db_.Open(dir_.File("v-backup.db").c_str());
}

}  // namespace
