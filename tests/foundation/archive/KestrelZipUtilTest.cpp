/*
 * Packs strings with DeflateString and unpacks them both with zlib itself and with InflateString,
 * then damages or limits the streams to see which error code comes back. Zip files made by
 * ZipSingleFile are reopened with minizip, so their contents are judged by a separate reader.
 * Failures arrive as KDException, and the tests compare its code and sometimes its text.
 */
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "foundation/archive/KestrelZipUtil.h"
#include "foundation/base/KDException.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Packed and random data can contain zero bytes, so both conversions carry a length instead of
// relying on a terminator.
std::string Text(const CStr& s) { return std::string(s.View()); }
CStr Bytes(const std::string& s) { return CStr(std::string_view(s)); }

// The fixed seed gives the same bytes on every run, and such noise hardly shrinks when compressed.
std::string RandomBytes(size_t n) {
  std::mt19937 generator(42);
  std::string s(n, '\0');
  for (char& c : s) c = char(generator());
  return s;
}

// Returns 0 when nothing is thrown, so a missing exception shows up as a mismatch with the
// expected code.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KDException& e) {
    return e.code;
  }
  return 0;
}

TEST(DeflateString, RoundTripsAndWritesAPlainZlibStream) {
  // The run of one letter packs very small but unpacks to 1 MiB, while the noise stays above 128
  // KiB even when packed, so large output is exercised in both directions.
  const std::string inputs[] = {"", "hello", std::string(1 << 20, 'a'), RandomBytes(300000)};
  for (const std::string& input : inputs) {
    const CStr packed = DeflateString(Bytes(input));
    // Any zlib reader takes it.
    std::string unpacked(input.size(), '\0');
    // uncompress takes the buffer's capacity here and replaces it with the count it produced, so a
    // shorter result is caught below.
    uLongf length = uLongf(unpacked.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &length,
                         reinterpret_cast<const Bytef*>(packed.c_str()), packed.Length()),
              Z_OK);
    EXPECT_EQ(length, input.size());
    // Larger than one 128 KiB output block comes back whole.
    EXPECT_EQ(Text(InflateString(packed)), input) << input.size();
  }
}

// A stream cut short used to come back as its prefix, reported as success.
TEST(InflateString, TruncatedStreamIsAnError) {
  const std::string input = RandomBytes(300000);
  const std::string packed = Text(DeflateString(Bytes(input)));
  // A zlib stream ends with a four-byte checksum: dropping 1 or 4 bytes loses only that, half cuts
  // into the data, 2 leaves just the header and 0 leaves nothing.
  for (size_t keep : {packed.size() - 1, packed.size() - 4, packed.size() / 2, size_t(2), size_t(0)})
    EXPECT_EQ(CodeOf([&] { InflateString(Bytes(packed.substr(0, keep))); }), xInflateError) << keep;
}

TEST(InflateString, AStreamLongerThanTheLimitIsRefused) {
  const std::string input(300000, 'z');
  const CStr packed = DeflateString(Bytes(input));
  // The limit is inclusive: 300000 bytes pass at 300000 and are refused at 299999.
  EXPECT_EQ(InflateString(packed, input.size()).Length(), input.size());
  for (size_t limit : {input.size() - 1, size_t(1000), size_t(0)})
    EXPECT_EQ(CodeOf([&] { InflateString(packed, limit); }), xInflateError) << limit;
}

TEST(InflateString, CorruptDataIsADeflateError) {
  // Fails at the header: its first two bytes, 0x7468 or 29800, are not a multiple of 31 as zlib
  // requires.
  EXPECT_EQ(CodeOf([] { InflateString("this is not a zlib stream"); }), xDeflateError);
  std::string packed = Text(DeflateString("some text that compresses, some text that compresses"));
  packed[packed.size() - 1] ^= 0x55;  // checksum
  EXPECT_EQ(CodeOf([&] { InflateString(Bytes(packed)); }), xDeflateError);
}

struct ZipContents {
  int entries = 0;
  std::string comment;
  std::string name;
  // Matches neither stored (0) nor deflated (8), so an archive that did not open cannot pass the
  // method check.
  int method = -1;
  std::string data;
};

ZipContents ReadZip(const std::string& path) {
  ZipContents z;
  unzFile file = unzOpen64(path.c_str());
  EXPECT_NE(file, nullptr);
  if (!file) return z;
  unz_global_info64 info;
  unzGetGlobalInfo64(file, &info);
  z.entries = int(info.number_entry);
  char comment[256] = {};
  unzGetGlobalComment(file, comment, sizeof comment);
  z.comment = comment;
  unzGoToFirstFile(file);
  unz_file_info64 entry;
  char name[256] = {};
  unzGetCurrentFileInfo64(file, &entry, name, sizeof name, nullptr, 0, nullptr, 0);
  z.name = name;
  z.method = int(entry.compression_method);
  unzOpenCurrentFile(file);
  char buffer[65536];
  int n;
  while ((n = unzReadCurrentFile(file, buffer, sizeof buffer)) > 0) z.data.append(buffer, size_t(n));
  // The loop also stops on minizip's negative error codes; only 0 means the entry's end.
  EXPECT_EQ(n, 0);
  unzCloseCurrentFile(file);
  unzClose(file);
  return z;
}

TEST(ZipSingleFile, WritesOneDeflatedEntryWithTheComment) {
  TempDir dir;
  for (const std::string& content : {std::string(), RandomBytes(100000)}) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // it is zipped. The second round overwrites both files.
    std::ofstream(dir.File("log.csv"), std::ios::binary) << content;
    ZipSingleFile(dir.File("log.csv").c_str(), "backup.csv", dir.File("log.zip").c_str(), "backup log");
    const ZipContents z = ReadZip(dir.File("log.zip"));
    EXPECT_EQ(z.entries, 1);
    EXPECT_EQ(z.comment, "No Comment");
    EXPECT_EQ(z.name, "backup.csv");
    EXPECT_EQ(z.method, Z_DEFLATED);
    EXPECT_EQ(z.data, content);
  }
}

TEST(ZipSingleFile, FailuresLeaveNoArchiveBehind) {
  TempDir dir;
  const std::string archive = dir.File("out.zip");
  try {
    ZipSingleFile(dir.File("absent").c_str(), "x", archive.c_str(), "crash report");
    ADD_FAILURE() << "no exception";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xFileOpenFailed);
    EXPECT_EQ(Text(e.errorDetails), "Error opening crash report");
  }
  EXPECT_FALSE(fs::exists(archive));

  // A source that opens but cannot be read (a folder) must not give a complete-looking archive.
  EXPECT_EQ(CodeOf([&] { ZipSingleFile(dir.Path().c_str(), "x", archive.c_str(), "folder"); }), xFileReadFailed);
  EXPECT_FALSE(fs::exists(archive));

  std::ofstream(dir.File("src"), std::ios::binary) << "data";
  // The source exists but the target's parent folder does not, so the failure can only come from
  // creating the archive.
  const std::string unreachable = dir.File("no/such/folder.zip");
  try {
    ZipSingleFile(dir.File("src").c_str(), "x", unreachable.c_str(), "log");
    ADD_FAILURE() << "no exception";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xFileOpenFailed);
    EXPECT_EQ(Text(e.errorDetails), "Error creating compressed log: " + unreachable);
  }
}

}  // namespace
