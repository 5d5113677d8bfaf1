#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/archive/KBz2Archiver.h"
#include "foundation/archive/KGzArchiver.h"
#include "foundation/archive/KZipArchiver.h"
#include "foundation/base/KDException.h"
#include "tests/foundation/archive/NoiseData.h"
#include "tests/support/CatchKD.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace {

// Text-like bytes with some noise, so parts compress but not to nothing.
std::string TestData(size_t size, unsigned seed = 1) {
  std::string data;
  unsigned x = seed;
  while (data.size() < size) {
    x = x * 1103515245u + 12345u;
    data += "row " + std::to_string(x % 1000) + " of the vault database ";
    data += static_cast<char>(x >> 24);
  }
  data.resize(size);
  return data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint64_t LittleEndian(const std::string& bytes, size_t at, int length) {
  uint64_t v = 0;
  for (int i = length - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(bytes[at + size_t(i)]);
  return v;
}

void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The text of the KDException f throws, "" when it throws none.
template <class F>
std::string FailureText(F f) {
  try {
    f();
  } catch (const KDException& e) {
    return e.errorDetails.c_str();
  }
  return "";
}

// Writes data with the given part sizes (the last part takes the rest).
void WriteArchive(KArchiverBase& a, const std::string& path, const std::string& data, std::vector<size_t> parts) {
  a.Open(path.c_str(), ArchiveMode::Write);
  size_t offset = 0;
  for (size_t i = 0; offset < data.size() || i < parts.size(); i++) {
    const size_t n = i < parts.size() ? std::min(parts[i], data.size() - offset) : data.size() - offset;
    a.BeginPart();
    a.Write(data.data() + offset, n);
    a.EndPart();
    offset += n;
  }
  a.Close();
}

// One whole part.
void WriteParts(KArchiverBase& a, const std::string& data) {
  a.BeginPart();
  a.Write(data.data(), data.size());
  a.EndPart();
}

std::string ReadArchive(KArchiverBase& a, const std::string& path, int bufferSize) {
  a.Open(path.c_str(), ArchiveMode::Read);
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  int n;
  while ((n = a.Read(buffer.data(), bufferSize)) > 0) out.append(buffer.data(), static_cast<size_t>(n));
  a.Close();
  return out;
}

// An archiver on a disk that silently loses the last quarter of what it was given:
// nothing fails while writing, only reading back can tell.
template <class Archiver>
class LossyDiskArchiver : public Archiver {
 protected:
  void CloseArchive(ArchiveMode closedMode) override {
    Archiver::CloseArchive(closedMode);
    if (closedMode != ArchiveMode::Write) return;
    const auto size = std::filesystem::file_size(this->ArchivePath().c_str());
    std::filesystem::resize_file(this->ArchivePath().c_str(), size - size / 4);
  }
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<KArchiverBase>()> make;
  std::function<std::unique_ptr<KArchiverBase>()> makeLossy;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

const Kind kKinds[] = {
    {"gz", [] { return std::unique_ptr<KArchiverBase>(new KGzArchiver); },
     [] { return std::unique_ptr<KArchiverBase>(new LossyDiskArchiver<KGzArchiver>); }},
    {"zip", [] { return std::unique_ptr<KArchiverBase>(new KZipArchiver); },
     [] { return std::unique_ptr<KArchiverBase>(new LossyDiskArchiver<KZipArchiver>); }},
    {"bz2", [] { return std::unique_ptr<KArchiverBase>(new KBz2Archiver); },
     [] { return std::unique_ptr<KArchiverBase>(new LossyDiskArchiver<KBz2Archiver>); }},
};

class ArchiverTest : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<KArchiverBase> Make() { return GetParam().make(); }
  std::string Written(const std::string& data, std::vector<size_t> parts) {
    auto a = Make();
    WriteArchive(*a, file, data, parts);
    return file;
  }
  std::string ReadBack(int bufferSize = 65536) {
    auto a = Make();
    return ReadArchive(*a, file, bufferSize);
  }
  // Reads until the archive ends or throws; the exception, or code 0 when it read to the end.
  KDException ReadFailure() {
    auto a = Make();
    return CatchKD([&] {
      ReadArchive(*a, file, 1000);
      throw KDException(0);
    });
  }

  TempDir dir;
  std::string file = dir.File(std::string("archive.") + GetParam().name);
};

TEST_P(ArchiverTest, PartsReadBackAsOneStreamThroughAnyBuffer) {
  const std::string data = TestData(8292);
  auto a = Make();
  WriteArchive(*a, file, data, {4096, 4096, 100});
  EXPECT_EQ(a->BytesWritten(), 8292);
  EXPECT_EQ(a->Mode(), ArchiveMode::Closed);
  for (int buffer : {1, 100, 4096, 4097, 65536}) {
    auto r = Make();
    EXPECT_EQ(ReadArchive(*r, file, buffer), data) << buffer;
    EXPECT_EQ(r->BytesRead(), 8292);
  }
}

TEST_P(ArchiverTest, CallsOutOfOrderFailWithTheirAssertions) {
  auto a = Make();
  struct Case {
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {[&] { a->Read(nullptr, 1); }, "mode == ArchiveMode::Read"},
      {[&] {
         a->Open(file.c_str(), ArchiveMode::Write);
         a->Write("x", 1);
       },
       "isPartOpen"},
      {[&] { a->Open(file.c_str(), ArchiveMode::Read); }, "this->mode == ArchiveMode::Closed"},
      {[&] { a->EndPart(); }, "isPartOpen"},
      {[&] {
         a->BeginPart();
         a->BeginPart();
       },
       "!isPartOpen"},
  };
  for (const Case& c : cases) EXPECT_STREQ(CatchKD(c.run).errorDetails.c_str(), c.message);
  a->Write("abc", 3);
  a->Close();  // ends the open part, then verifies
  EXPECT_STREQ(CatchKD([&] { a->BeginPart(); }).errorDetails.c_str(), "mode == ArchiveMode::Write");
  EXPECT_EQ(ReadBack(), "abc");
  auto r = Make();
  r->Open(file.c_str(), ArchiveMode::Read);
  EXPECT_STREQ(CatchKD([&] { r->BeginPart(); }).errorDetails.c_str(), "mode == ArchiveMode::Write");
  r->Close();
}

TEST_P(ArchiverTest, CloseWithPartOpenWritesACompleteArchive) {
  const std::string data = TestData(10000);
  auto a = Make();
  a->Open(file.c_str(), ArchiveMode::Write);
  a->BeginPart();
  a->Write(data.data(), 6000);
  a->EndPart();
  a->BeginPart();
  a->Write(data.data() + 6000, 4000);
  a->Close();
  EXPECT_EQ(ReadBack(), data);
}

// Regression: an empty part ended the reading early, losing every later part.
TEST_P(ArchiverTest, EmptyPartDoesNotEndTheArchive) {
  const std::string data = TestData(9000);
  Written(data, {3000, 0, 6000});
  EXPECT_EQ(ReadBack(), data);
}

TEST_P(ArchiverTest, MissingFileFailsToOpen) {
  auto a = Make();
  const std::string missing = dir.File("nope/archive");
  KDException e = CatchKD([&] { a->Open(missing.c_str(), ArchiveMode::Read); });
  EXPECT_EQ(e.code, xFileOpenFailed);
  EXPECT_EQ(std::string(e.errorDetails.c_str()),
            "Failed to open archive \"" + missing + "\": No such file or directory (2)");
  EXPECT_EQ(a->Mode(), ArchiveMode::Closed);
  e = CatchKD([&] { a->Open(missing.c_str(), ArchiveMode::Write); });
  EXPECT_EQ(e.code, xFileOpenFailed);
}

// Damaged input never reads as a shorter archive.
TEST_P(ArchiverTest, DamagedArchivesFailWithDecompressError) {
  const std::string data = TestData(100000, 7);
  const std::string good = ReadFile(Written(data, {32768, 32768}));
  const bool zip = std::string(GetParam().name) == "zip";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"first half", good.substr(0, good.size() / 2)},
      // A zip file ends with its directory's end record (and comment), which minizip
      // reads leniently; cut into the record itself.
      {"end cut", good.substr(0, good.size() - (zip ? 24 : 1))},
      {"foreign text", std::string(5000, 'a')},
      {"middle scribbled",
       good.substr(0, good.size() / 3) + std::string(64, '\x55') + good.substr(good.size() / 3 + 64)},
  };
  for (const Case& c : cases) {
    WriteFile(file, c.bytes);
    KDException e = ReadFailure();
    EXPECT_EQ(e.code, xFileDecompressFailed) << c.name << ": " << e.errorDetails.c_str();
  }
}

// An archive abandoned while writing (Close never called, as when an exception unwinds
// the writer) used to be left complete-looking: gzip and zip closed it properly.
TEST_P(ArchiverTest, AnArchiveAbandonedWhileWritingIsRemoved) {
  const std::string data = TestData(20000);
  {
    auto a = Make();
    a->Open(file.c_str(), ArchiveMode::Write);
    a->BeginPart();
    a->Write(data.data(), 10000);
    a->EndPart();
    a->BeginPart();
    a->Write(data.data() + 10000, 10000);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  {
    auto a = Make();  // between parts too
    a->Open(file.c_str(), ArchiveMode::Write);
    a->BeginPart();
    a->Write(data.data(), 10000);
    a->EndPart();
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  Written(data, {10000});
  {
    auto r = Make();
    r->Open(file.c_str(), ArchiveMode::Read);
  }  // abandoning a reader keeps the file
  EXPECT_TRUE(std::filesystem::exists(file));
}

// Limits the size of files this process writes, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    struct rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  struct rlimit previous_ {};
  void (*previousHandler_)(int) = nullptr;
};

// A write that failed part-way (here the last part, on a full disk) used to leave Close
// to report success: bzip2 verified only its first stream, and the shortened archive
// then read back as complete.
TEST_P(ArchiverTest, CloseFailsAndRemovesTheArchiveWhenAWriteFailed) {
  const std::string first = TestData(4000);
  const std::string second = NoiseData(400000);
  auto a = Make();
  {
    FileSizeLimit limit(100000);
    a->Open(file.c_str(), ArchiveMode::Write);
    a->BeginPart();
    a->Write(first.data(), first.size());
    a->EndPart();
    a->BeginPart();
    try {
      a->Write(second.data(), second.size());
      a->EndPart();
    } catch (const KDException&) {
    }
    KDException e = CatchKD([&] { a->Close(); });
    EXPECT_TRUE(e.code == xFileWriteFailed || e.code == xFileOpenFailed) << e.code << " " << e.errorDetails.c_str();
  }
  EXPECT_EQ(a->Mode(), ArchiveMode::Closed);
  EXPECT_FALSE(std::filesystem::exists(file));
  Written(first, {4000});  // the archiver is usable again
  EXPECT_EQ(ReadBack(), first);
}

// Close reads the new archive back: one that does not read back as written fails Close
// and is removed like one whose write failed, so it is never taken for a good archive.
TEST_P(ArchiverTest, AnArchiveThatDoesNotReadBackFailsCloseAndIsRemoved) {
  const std::string data = TestData(100000, 5);
  auto a = GetParam().makeLossy();
  a->Open(file.c_str(), ArchiveMode::Write);
  for (size_t at = 0; at < data.size(); at += 25000) {
    a->BeginPart();
    a->Write(data.data() + at, 25000);
    a->EndPart();
  }
  KDException e = CatchKD([&] { a->Close(); });
  EXPECT_EQ(e.code, xFileDecompressFailed) << e.errorDetails.c_str();
  EXPECT_EQ(std::string(e.errorDetails.c_str()).rfind("Failed to verify newly created archive \"" + file + "\": ", 0),
            0u)
      << e.errorDetails.c_str();
  EXPECT_EQ(a->Mode(), ArchiveMode::Closed);
  EXPECT_FALSE(std::filesystem::exists(file));
  Written(data, {50000});  // a good disk: Close succeeds
  EXPECT_EQ(ReadBack(), data);
}

INSTANTIATE_TEST_SUITE_P(All, ArchiverTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

class FormatTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FormatTest, ZipHoldsOneEntryPerPartNamedByOffset) {
  const std::string file = dir.File("a.zip");
  KZipArchiver a;
  WriteArchive(a, file, TestData(8292), {4096, 4096, 100});
  unzFile z = unzOpen64(file.c_str());
  ASSERT_NE(z, nullptr);
  char comment[16] = {};
  EXPECT_EQ(unzGetGlobalComment(z, comment, sizeof comment), 2);
  EXPECT_STREQ(comment, "DB");
  std::vector<std::string> names;
  for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
    unz_file_info64 info;
    char name[64];
    ASSERT_EQ(unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    EXPECT_EQ(info.compression_method, 8u);
    names.push_back(name);
  }
  unzClose(z);
  EXPECT_EQ(names, (std::vector<std::string>{"0000000000", "0000004096", "0000008192"}));
}

TEST_F(FormatTest, DefaultPartSizes) {
  KZipArchiver zip;
  KGzArchiver gz;
  KBz2Archiver bz2;
  const struct {
    int64_t total;
    int zipPart;
  } cases[] = {
      {0, 4096},
      {100, 4096},
      {65534LL * 4096, 4096},
      {65534LL * 4096 + 1, 8192},
      {65535LL * 4096, 8192},
      {65535LL * 65536, 131072},
      {65534LL * 131072, 131072},
      {65534LL * 131072 + 1, 262144},
      {65535LL * 131072, 262144},
      {1LL << 40, 262144},
  };
  for (const auto& c : cases) EXPECT_EQ(zip.GetDefaultPartSize(c.total), c.zipPart) << c.total;
  EXPECT_EQ(gz.GetDefaultPartSize(1LL << 40), 4096);
  EXPECT_EQ(bz2.GetDefaultPartSize(100), 32768);
}

// Regression: minizip's negative count was returned as data.
TEST_F(FormatTest, ZipEntryDataErrorsAreReported) {
  const std::string file = dir.File("a.zip");
  KZipArchiver w;
  WriteArchive(w, file, TestData(8292), {4096, 4096, 100});
  const std::string good = ReadFile(file);
  // First entry's deflate data starts after the 30-byte local header, its 10-byte name
  // and its extra field (the zip64 sizes).
  const size_t data = 30 + 10 + (static_cast<unsigned char>(good[28]) | static_cast<unsigned char>(good[29]) << 8);
  std::string bad = good;
  bad[data] = '\xff';  // final block of the reserved type
  WriteFile(file, bad);
  KZipArchiver r;
  KDException e = CatchKD([&] { ReadArchive(r, file, 1000); });
  EXPECT_EQ(e.code, xFileDecompressFailed);
  EXPECT_EQ(std::string(e.errorDetails.c_str()), "Failed to read archive \"" + file + "\" (-3)");

  // A stored CRC (local header and directory agree) that does not match the data.
  bad = good;
  const size_t central = bad.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bad[14] ^= 1;
  bad[central + 16] ^= 1;
  WriteFile(file, bad);
  KZipArchiver c;
  e = CatchKD([&] { ReadArchive(c, file, 1000); });
  EXPECT_EQ(std::string(e.errorDetails.c_str()), "Failed to read archive \"" + file + "\" (-105)");
}

TEST_F(FormatTest, ZipWithoutDirectoryIsNotAnArchive) {
  const std::string file = dir.File("a.zip");
  WriteFile(file, "PK\x03\x04 not really");
  KZipArchiver r;
  KDException e = CatchKD([&] { r.Open(file.c_str(), ArchiveMode::Read); });
  EXPECT_EQ(e.code, xFileDecompressFailed);
  EXPECT_EQ(std::string(e.errorDetails.c_str()), "Failed to read compressed archive: " + file + " (-103)");
}

TEST_F(FormatTest, GzipPartsAreOneStreamForGzip) {
  const std::string file = dir.File("a.gz");
  const std::string data = TestData(50000);
  KGzArchiver a;
  WriteArchive(a, file, data, {4096, 4096, 100, 20000});
  Shell("gzip -dc " + file + " > " + dir.File("plain"));
  EXPECT_EQ(ReadFile(dir.File("plain")), data);
  Shell("gzip -t " + file);

  // And what gzip writes, also as several members, reads back here.
  WriteFile(dir.File("x"), data);
  Shell("gzip -c " + dir.File("x") + " > " + dir.File("b.gz") + " && gzip -c " + dir.File("x") + " >> " +
        dir.File("b.gz"));
  KGzArchiver r;
  EXPECT_EQ(ReadArchive(r, dir.File("b.gz"), 777), data + data);
}

TEST_F(FormatTest, GzipRefusesPlainFiles) {
  const std::string file = dir.File("plain");
  for (const std::string& content : {std::string(), std::string("just text, no gzip header")}) {
    WriteFile(file, content);
    KGzArchiver r;
    KDException e = CatchKD([&] { r.Open(file.c_str(), ArchiveMode::Read); });
    EXPECT_EQ(std::string(e.errorDetails.c_str()), "Failed to read compressed archive: " + file + " (-3)");
    EXPECT_EQ(r.Mode(), ArchiveMode::Closed);
  }
}

TEST_F(FormatTest, GzipTruncationIsAnErrorNotTheEnd) {
  const std::string file = dir.File("a.gz");
  KGzArchiver w;
  WriteArchive(w, file, TestData(30000), {10000});
  std::string bytes = ReadFile(file);
  bytes.resize(bytes.size() - 4);  // length field of the trailer gone
  WriteFile(file, bytes);
  KGzArchiver r;
  KDException e = CatchKD([&] { ReadArchive(r, file, 4096); });
  EXPECT_EQ(std::string(e.errorDetails.c_str()),
            "Failed to read archive \"" + file + "\": unexpected end of file (-5, 0)");
  r.Close();  // the truncation was reported once, by the read
}

// Regression: zlib's reader stopped at the end of the gzip member and ignored whatever
// followed it.
TEST_F(FormatTest, GzipTrailingGarbageIsAnError) {
  const std::string file = dir.File("a.gz");
  const std::string data = TestData(5000);
  KGzArchiver w;
  WriteArchive(w, file, data, {5000});
  const std::string good = ReadFile(file);
  for (const std::string& tail :
       {std::string("garbage after the stream"), std::string(16, '\0'), good.substr(0, good.size() / 2)}) {
    WriteFile(file, good + tail);
    KGzArchiver r;
    KDException e = CatchKD([&] { ReadArchive(r, file, 1000); });
    EXPECT_EQ(e.code, xFileDecompressFailed) << e.errorDetails.c_str();
  }
}

// Zip archives of 65,535 parts or more: their directory needs the zip64 end records,
// and reading used to fail after Close had verified only that the directory opened.
TEST_F(FormatTest, ZipWithManyPartsReadsBackAllOfThem) {
  for (size_t parts : {size_t(65535), size_t(65600)}) {
    const std::string file = dir.File("many.zip");
    const std::string data = TestData(parts * 16, unsigned(parts));
    KZipArchiver w;
    EXPECT_EQ(FailureText([&] { WriteArchive(w, file, data, std::vector<size_t>(parts, 16)); }), "") << parts;
    KZipArchiver r;
    std::string back;
    EXPECT_EQ(FailureText([&] { back = ReadArchive(r, file, 65536); }), "") << parts;
    EXPECT_TRUE(back == data) << parts << ": " << back.size() << " of " << data.size() << " bytes";
    unzFile z = unzOpen64(file.c_str());
    ASSERT_NE(z, nullptr);
    unz_global_info64 info{};
    ASSERT_EQ(unzGetGlobalInfo64(z, &info), UNZ_OK);
    EXPECT_EQ(info.number_entry, parts);
    unzClose(z);
    // 65,535 entries already need the zip64 end records: the plain end record's count
    // of 0xFFFF means "see the zip64 record".
    const std::string bytes = ReadFile(file);
    const size_t locator = bytes.rfind(std::string("PK\x06\x07", 4));
    ASSERT_NE(locator, std::string::npos) << parts << ": no zip64 end locator";
    const uint64_t recordAt = LittleEndian(bytes, locator + 8, 8);
    ASSERT_LT(recordAt + 56, bytes.size());
    EXPECT_EQ(bytes.compare(recordAt, 4, std::string("PK\x06\x06", 4)), 0) << parts << ": no zip64 end record";
    EXPECT_EQ(LittleEndian(bytes, recordAt + 32, 8), parts);  // entries in all
    // Other readers see every entry too.
    Shell(PythonProgram() +
          " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
          "assert len(z.infolist()) == int(sys.argv[2]) and z.testzip() is None' " +
          file + " " + std::to_string(parts));
  }
}

TEST_F(FormatTest, Bzip2PartsAreConcatenatedStreamsForBzip2) {
  const std::string file = dir.File("a.bz2");
  const std::string data = TestData(8292);
  KBz2Archiver a;
  WriteArchive(a, file, data, {4096, 4096, 100});
  const std::string bytes = ReadFile(file);
  EXPECT_EQ(bytes.compare(0, 4, "BZh1"), 0);
  size_t streams = 0;
  for (size_t at = 0; (at = bytes.find("BZh1", at)) != std::string::npos; at++) streams++;
  EXPECT_EQ(streams, 3u);
  Shell("bzip2 -dc " + file + " > " + dir.File("plain"));
  EXPECT_EQ(ReadFile(dir.File("plain")), data);

  // Files of the system's bzip2, one stream or several, read back here.
  WriteFile(dir.File("x"), data);
  Shell("bzip2 -c " + dir.File("x") + " > " + dir.File("b.bz2") + " && bzip2 -c -1 " + dir.File("x") + " >> " +
        dir.File("b.bz2"));
  KBz2Archiver r;
  EXPECT_EQ(ReadArchive(r, dir.File("b.bz2"), 3000), data + data);
}

// Regression: once libbz2 had read the whole small file, the output it still held
// was dropped.
TEST_F(FormatTest, Bzip2SmallArchiveReadsFullyThroughSmallBuffer) {
  const std::string file = dir.File("a.bz2");
  const std::string data = TestData(40000, 3);
  KBz2Archiver w;
  WriteArchive(w, file, data, {40000});
  ASSERT_LT(std::filesystem::file_size(file), 5000u);  // one fread takes it all
  KBz2Archiver r;
  EXPECT_EQ(ReadArchive(r, file, 100), data);
  EXPECT_EQ(r.BytesRead(), 40000);
}

// bzip2 keeps up to a block of input in memory, so a part smaller than a block reaches
// the disk only when the part ends: a disk that fills then fails that part's end (or
// Close, when Close ends the part), and no archive is left.
TEST_F(FormatTest, Bzip2DiskFullAtAPartsEndFailsCloseAndLeavesNoFile) {
  const std::string file = dir.File("a.bz2");
  const std::string first = TestData(4000);
  const std::string second = NoiseData(90000);  // less than a block (100 kB at level 1)
  for (const bool closeEndsThePart : {false, true}) {
    SCOPED_TRACE(closeEndsThePart ? "Close ends the part" : "EndPart");
    KBz2Archiver a;
    {
      FileSizeLimit limit(50000);
      a.Open(file.c_str(), ArchiveMode::Write);
      WriteParts(a, first);
      a.BeginPart();
      EXPECT_EQ(FailureText([&] { a.Write(second.data(), second.size()); }), "");  // all held in memory
      EXPECT_LT(std::filesystem::file_size(file), 50000u);
      if (!closeEndsThePart) {
        const KDException e = CatchKD([&] { a.EndPart(); });
        EXPECT_EQ(e.code, xFileWriteFailed);
        EXPECT_EQ(std::string(e.errorDetails.c_str()).rfind("Failed to finalize part in compressed archive", 0), 0u)
            << e.errorDetails.c_str();
      }
      const KDException e = CatchKD([&] { a.Close(); });
      EXPECT_EQ(e.code, xFileWriteFailed) << e.errorDetails.c_str();
    }
    EXPECT_EQ(a.Mode(), ArchiveMode::Closed);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(FormatTest, Bzip2TrailingGarbageIsAnError) {
  const std::string file = dir.File("a.bz2");
  KBz2Archiver w;
  WriteArchive(w, file, TestData(5000), {5000});
  WriteFile(file, ReadFile(file) + std::string(16, '\0'));
  KBz2Archiver r;
  KDException e = CatchKD([&] { ReadArchive(r, file, 1000); });
  EXPECT_EQ(std::string(e.errorDetails.c_str()), "Failed to read archive \"" + file + "\": (-5, 0)");
}

}  // namespace
