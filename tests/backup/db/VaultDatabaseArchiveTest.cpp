// Vault database archives: the method by constants version, reading by first bytes, and
// failures that leave no output; the vault GUID check.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "backup/db/BackupDB.h"
#include "backup/db/VaultDatabaseArchive.h"
#include "backup/db/VaultGUID.h"
#include "foundation/archive/KGzArchiver.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// Returns a set because directory order is not defined. Comparing two of these shows any file left
// behind, whatever its name, which is how the tests look for forgotten output and temporary files.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class VaultArchive : public ::testing::Test {
 protected:
  // A closed vault database of a few hundred kilobytes (many archive parts).
  void SetUp() override {
    database = dir.File("vault-backup.db");
    BackupDB db;
    db.Open(database.c_str());
    const int64_t folder = db.GetDirectoryId("/home/user/documents", true);
    for (int i = 0; i < 1500; i++) {
      BackupFileRecord r;
      r.fileId = db.NextFileId();
      r.directoryId = folder;
      r.filename = CStr::Format("report-%04d.txt", i);
      r.size = 1000 + i;
      r.lastModified = 1700000000 + i;
      r.addedInBackupId = 1;
      r.backupJobId = 1;
      r.metadata.SetPairInt64("mtime", r.lastModified);
      db.AddFile(r);
    }
    // Closed before the file is read, so that original holds the finished database. The tests
    // compare against these bytes and compress the same file.
    db.Close();
    original = ReadWholeFile(database);
    // The tests rely on this size: one compresses in parts of 100000 bytes, one cuts off the first
    // 20000 bytes, and one needs a second bzip2 stream after the first 32768.
    ASSERT_GT(original.size(), 200000u);
  }

  TempDir dir;
  std::string database;
  std::string original;
};

TEST_F(VaultArchive, EachMethodRoundTripsByteIdentical) {
  struct Case {
    int method;
    std::string magic;
  };
  const Case cases[] = {
      {kDatabaseCompressionZip, "PK"},
      {kDatabaseCompressionGzip, "\x1f\x8b"},
      {kDatabaseCompressionBzip2, "BZh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Starts at 10 to show that the count is added to the caller's number and does not replace it.
    int64_t bytesRead = 10;
    const CStr archive = CompressVaultDatabase(database.c_str(), c.method, &bytesRead);
    EXPECT_EQ(bytesRead, 10 + int64_t(original.size()));
    // The function picks the archive name itself: the database path, a dot and an ending. The
    // archive therefore lies beside the database and counts in the folder check at the end.
    EXPECT_TRUE(Str(archive).rfind(database + ".", 0) == 0) << archive.c_str();
    const std::string bytes = ReadWholeFile(archive.c_str());
    EXPECT_EQ(bytes.substr(0, c.magic.size()), c.magic);
    EXPECT_LT(bytes.size(), original.size());

    // No method is passed. The archive is recognised by its first bytes, the ones checked just
    // above.
    const CStr output = DecompressVaultDatabase(archive);
    EXPECT_EQ(ReadWholeFile(output.c_str()), original);
    fs::remove(archive.c_str());
    fs::remove(output.c_str());
  }
  // Both results of each round were removed, so anything else in the folder would be a leftover of
  // compressing or decompressing.
  EXPECT_EQ(FilesIn(dir.Path()), std::set<std::string>{"vault-backup.db"});
}

TEST_F(VaultArchive, PartSizesAndEmptyFiles) {
  const std::string empty = dir.File("empty");
  WriteWholeFile(empty, "");
  struct Case {
    std::string source;
    int partSize;
  };
  // Negative part sizes are modes and positive ones are bytes. With 100000 the database of more
  // than 200000 bytes takes at least three parts. The empty file must give a valid archive in both
  // modes.
  const Case cases[] = {
      {database, PartSize::WholeFile}, {database, 100000}, {empty, PartSize::Auto}, {empty, PartSize::WholeFile}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partSize);
    const CStr archive = dir.File("archive").c_str();
    CompressFile<KGzArchiver>(c.source.c_str(), archive, nullptr, c.partSize);
    DecompressFile(archive, dir.File("out").c_str());
    // The same two paths are used in every round. When the empty file follows the database, the
    // old content must be gone, or the output would not be empty.
    EXPECT_EQ(ReadWholeFile(dir.File("out")), ReadWholeFile(c.source));
  }
  // -3 lies one below PartSize::Auto, the lowest value allowed. The next check passes a valid part
  // size with an empty path, which is refused in the same way.
  const KDException e =
      CatchKD([&] { CompressFile<KGzArchiver>(database.c_str(), dir.File("x").c_str(), nullptr, -3); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(Str(e.errorDetails), "partSize >= PartSize::Auto");
  EXPECT_EQ(CatchKD([&] { CompressFile<KGzArchiver>("", dir.File("x").c_str(), nullptr, -2); }).code, xAssertFailed);
  EXPECT_FALSE(fs::exists(dir.File("x")));
}

// A gzip archiver whose source grows while it is read: the first part written appends
// to the source file.
class GrowingSourceArchiver : public KGzArchiver {
 public:
  // Static because CompressFile is given only the archiver type and the test has no object to set
  // up. The test must fill it in before it starts the compression.
  static inline std::string source;

 protected:
  void WriteArchive(const void* data, unsigned length) override {
    // Grows the file once only. Without the flag each part written would add another 5000 bytes,
    // and the byte count in the expected message would no longer be 25000.
    if (!grown_) {
      WriteWholeFile(source, ReadWholeFile(source) + std::string(5000, 'x'));
      grown_ = true;
    }
    KGzArchiver::WriteArchive(data, length);
  }

 private:
  bool grown_ = false;
};

TEST_F(VaultArchive, FailuresLeaveNoOutput) {
  // Every step below removes the files it made itself, so the comparison at the end finds only
  // what the failing calls left.
  const std::set<std::string> before = FilesIn(dir.Path());

  // A source that grows while it is compressed.
  const std::string growing = dir.File("growing.db");
  WriteWholeFile(growing, original.substr(0, 20000));
  // The size is taken as 20000 at the start, then the first write adds 5000 bytes and reading goes
  // on to the new end. The mismatch 25000 / 20000 has to fail the call, even though every read
  // succeeded.
  GrowingSourceArchiver::source = growing;
  KDException e =
      CatchKD([&] { CompressFile<GrowingSourceArchiver>(growing.c_str(), dir.File("g.gz").c_str(), nullptr, -2); });
  EXPECT_EQ(e.code, xFileReadFailed);
  EXPECT_EQ(Str(e.errorDetails),
            "Failed to read entire file while compressing it \"" + growing + "\": 25000d / 20000d)");
  EXPECT_FALSE(fs::exists(dir.File("g.gz")));
  fs::remove(growing);

  // An unknown method, a missing source.
  e = CatchKD([&] { CompressVaultDatabase(database.c_str(), 3, nullptr); });
  EXPECT_EQ(e.code, xNotImplemented);
  EXPECT_EQ(Str(e.errorDetails), "Compression method not recognized");
  e = CatchKD([&] { CompressVaultDatabase(dir.File("missing.db").c_str(), kDatabaseCompressionGzip, nullptr); });
  EXPECT_EQ(e.code, xFileOpenFailed);
  // Only the start of the message is compared; what follows the last colon is left open.
  EXPECT_EQ(Str(e.errorDetails).rfind("Failed to open local file for reading \"" + dir.File("missing.db") + "\": ", 0),
            0u);

  // An archive of no known kind.
  const std::string junk = dir.File("junk");
  // This text is how an uncompressed SQLite file begins, so a plain database is not taken for an
  // archive either.
  WriteWholeFile(junk, "SQLite format 3");
  e = CatchKD([&] { DecompressVaultDatabase(junk.c_str()); });
  EXPECT_EQ(e.code, xFileDecompressFailed);
  EXPECT_EQ(Str(e.errorDetails), "Failed to read compressed local backup database (unknown compression type): " + junk);
  fs::remove(junk);

  // Archives cut short.
  for (int method : {kDatabaseCompressionZip, kDatabaseCompressionGzip, kDatabaseCompressionBzip2}) {
    SCOPED_TRACE(method);
    const CStr archive = CompressVaultDatabase(database.c_str(), method, nullptr);
    const std::string bytes = ReadWholeFile(archive.c_str());
    // Overwrites the archive with its first half. The opening bytes are intact, so the kind is
    // still recognised and the failure has to come from the decoding.
    WriteWholeFile(archive.c_str(), bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(CatchKD([&] { DecompressVaultDatabase(archive); }).code, xFileDecompressFailed);
    fs::remove(archive.c_str());
  }
  EXPECT_EQ(FilesIn(dir.Path()), before);
}

// bzip2 parts are whole streams one after the other: an archive cut exactly between two
// of them decodes without an error, but the database it gives is shorter than its header
// says.
TEST_F(VaultArchive, BzipArchiveCutBetweenStreamsIsRefused) {
  const CStr archive = CompressVaultDatabase(database.c_str(), kDatabaseCompressionBzip2, nullptr);
  std::string bytes = ReadWholeFile(archive.c_str());
  // Every part starts with the stream header "BZh1" followed by the six fixed bytes that open a
  // bzip2 block. The ten bytes together are long enough not to turn up by chance within compressed
  // data.
  const std::string streamStart = std::string("BZh1") + "\x31\x41\x59\x26\x53\x59";
  // The search starts at 1 to skip the first stream, which begins at 0. The result is the exact
  // place where the second one starts.
  const size_t second = bytes.find(streamStart, 1);
  ASSERT_NE(second, std::string::npos);
  WriteWholeFile(archive.c_str(), bytes.substr(0, second));

  const CStr plain = dir.File("plain").c_str();
  DecompressFile(archive, plain);  // the format itself cannot tell
  // The one stream left holds the first 32768 bytes, which is the size of a part when
  // CompressVaultDatabase chooses it.
  EXPECT_EQ(ReadWholeFile(plain.c_str()), original.substr(0, 32768));
  fs::remove(plain.c_str());

  // The length check belongs to DecompressVaultDatabase. DecompressFile has just accepted the same
  // archive, so code that calls it directly has to find a short result by itself.
  const KDException e = CatchKD([&] { DecompressVaultDatabase(archive); });
  EXPECT_EQ(e.code, xFileDecompressFailed);
  EXPECT_EQ(Str(e.errorDetails), "Failed to read compressed local backup database (truncated): " + Str(archive));
  fs::remove(archive.c_str());
  EXPECT_EQ(FilesIn(dir.Path()), std::set<std::string>{"vault-backup.db"});
}

TEST(VaultGUID, OnlyLettersDigitsAndDashes) {
  // Only the characters are checked, not the GUID form: a lone dash passes, as does an id without
  // any dashes.
  for (const char* good : {"0f3c2a1e-7b9d-4c21-a1b2-3c4d5e6f7a8b", "ABCdef123", "-"})
    EXPECT_TRUE(IsValidVaultGUID(good)) << good;
  // Refusing '.' and '/' keeps an id from naming another folder. Letters outside ASCII are refused
  // too, as the two bytes of a UTF-8 letter show.
  for (const char* bad : {"", "../x", "a/b", "a b", "a.b", "a_b", "a\nb", "\xc3\xa9", "a%2e"})
    EXPECT_FALSE(IsValidVaultGUID(bad)) << bad;
  EXPECT_FALSE(IsValidVaultGUID(nullptr));

  // Folder, id and ending are joined as they are, with no separator put in, so the folder has to
  // bring its own trailing slash.
  EXPECT_EQ(Str(VaultFilePath("/cache/disk/", "ab-12", "-search.db")), "/cache/disk/ab-12-search.db");
  // The id is checked before a path is returned, and the message repeats it unchanged.
  const KDException e = CatchKD([] { VaultFilePath("/cache/disk/", "../../etc/x", "-backup.db"); });
  EXPECT_EQ(e.code, xInvalidFilename);
  EXPECT_EQ(Str(e.errorDetails), "Invalid backup vault id: ../../etc/x");
}

}  // namespace
