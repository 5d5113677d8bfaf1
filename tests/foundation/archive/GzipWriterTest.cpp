// kd-test-labels: threads
// The gzip archiver deflates parts on several threads. Its archives must hold the bytes
// zlib's gzip file functions write for the same calls (gzopen "wb", gzwrite, gzflush with
// Z_FULL_FLUSH at each part's end, gzclose): archives written before and after read the
// same everywhere, and a snapshot's bytes do not depend on the machine's cores.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/archive/KGzArchiver.h"
#include "tests/foundation/archive/NoiseData.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace {

std::string TextData(size_t size, unsigned seed) {
  std::string data;
  unsigned x = seed;
  while (data.size() < size) {
    x = x * 1103515245u + 12345u;
    data += "insert into files values (" + std::to_string(x % 100000) + ", 'file-" + std::to_string(x % 977) + "');";
    data += static_cast<char>(x >> 24);
  }
  data.resize(size);
  return data;
}

// Parts of partSize bytes (the last one shorter); 0: one part of everything.
std::vector<std::string> Parts(const std::string& data, size_t partSize) {
  std::vector<std::string> parts;
  if (partSize == 0) return {data};
  for (size_t at = 0; at < data.size(); at += partSize) parts.push_back(data.substr(at, partSize));
  if (parts.empty()) parts.emplace_back();
  return parts;
}

std::string WrittenByZlib(const std::string& path, const std::vector<std::string>& parts) {
  gzFile f = gzopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  for (const std::string& part : parts) {
    if (!part.empty()) {
      EXPECT_EQ(gzwrite(f, part.data(), unsigned(part.size())), int(part.size()));
    }
    EXPECT_EQ(gzflush(f, Z_FULL_FLUSH), Z_OK);
  }
  EXPECT_EQ(gzclose(f), Z_OK);
  return ReadWholeFile(path);
}

std::string WrittenByArchiver(const std::string& path, const std::vector<std::string>& parts, int threads,
                              std::shared_ptr<KGzPartCache> cache = nullptr) {
  KGzArchiver a(threads, std::move(cache));
  a.Open(path.c_str(), ArchiveMode::Write);
  for (const std::string& part : parts) {
    a.BeginPart();
    a.Write(part.data(), part.size());
    a.EndPart();
  }
  a.Close();
  return ReadWholeFile(path);
}

std::string ReadBack(const std::string& path) {
  KGzArchiver r;
  r.Open(path.c_str(), ArchiveMode::Read);
  std::string out;
  std::vector<char> buffer(65536);
  int n;
  while ((n = r.Read(buffer.data(), int(buffer.size()))) > 0) out.append(buffer.data(), size_t(n));
  r.Close();
  return out;
}

struct Case {
  const char* name;
  std::string data;
  size_t partSize;
  // zlib's writer emits a second empty stored block where a full flush filled its output
  // buffer; the case is chosen to hold at least one such place.
  bool doubledFlush;
};

TEST(GzipWriter, ArchivesAreTheBytesOfZlibsGzipWriterOnAnyNumberOfThreads) {
  const std::vector<Case> cases = {
      {"vault-database-like text in 4 KiB parts", TextData(3000000, 7), 4096, false},
      {"noise in 4 KiB parts", NoiseData(3000000, 11), 4096, true},
      {"noise in 100-byte parts", NoiseData(300000, 3), 100, true},
      {"text in one part longer than a batch", TextData(size_t(2.5 * KGzArchiver::kBatchBytes), 5), 0, false},
      {"text in parts of 3 MB, the last shorter", TextData(7000000, 9), 3000000, false},
      {"an empty part", std::string(), 4096, false},
      {"one byte", std::string("x"), 4096, false},
  };
  TempDir dir;
  const std::string doubled("\x00\x00\xff\xff\x00\x00\x00\xff\xff", 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> parts = Parts(c.data, c.partSize);
    const std::string expected = WrittenByZlib(dir.File("zlib.gz"), parts);
    if (c.doubledFlush) {
      EXPECT_NE(expected.find(doubled), std::string::npos);
    }
    for (int threads : {1, 2, 4}) {
      SCOPED_TRACE(threads);
      const std::string path = dir.File("archive.gz");
      EXPECT_TRUE(WrittenByArchiver(path, parts, threads) == expected);
      EXPECT_TRUE(ReadBack(path) == c.data);
    }
  }
}

// Parts of mixed lengths: short ones batched between long ones deflated as they come,
// and a long part handed over in writes of every length.
TEST(GzipWriter, MixedPartsAndWritesGiveTheSameBytes) {
  TempDir dir;
  const std::string data = TextData(6000000, 13);
  const std::vector<size_t> sizes = {4096, 4096, 1500000, 4096, 70000, 2100000, 1, 4096};
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t n : sizes) {
    parts.push_back(data.substr(at, n));
    at += n;
  }
  parts.push_back(data.substr(at));
  const std::string expected = WrittenByZlib(dir.File("zlib.gz"), parts);

  KGzArchiver a(3);
  const std::string path = dir.File("archive.gz");
  a.Open(path.c_str(), ArchiveMode::Write);
  size_t write = 1;
  for (const std::string& part : parts) {
    a.BeginPart();
    for (size_t i = 0; i < part.size(); i += write, write = write * 7 % 300007 + 1)
      a.Write(part.data() + i, std::min(write, part.size() - i));
    a.EndPart();
  }
  a.Close();
  EXPECT_TRUE(ReadWholeFile(path) == expected);
  EXPECT_TRUE(ReadBack(path) == data);
}

// A writer dropped with parts still waiting for its helpers stops them and leaves no file.
TEST(GzipWriter, AnAbandonedWriterStopsItsHelpersAndRemovesTheFile) {
  TempDir dir;
  const std::string path = dir.File("archive.gz");
  const std::string data = TextData(3 * KGzArchiver::kBatchBytes, 17);
  {
    KGzArchiver a(4);
    a.Open(path.c_str(), ArchiveMode::Write);
    for (size_t at = 0; at < data.size(); at += 4096) {
      a.BeginPart();
      a.Write(data.data() + at, std::min<size_t>(4096, data.size() - at));
      a.EndPart();
    }
  }
  EXPECT_EQ(ReadWholeFile(path), "");
  EXPECT_TRUE(FolderEntryNames(dir.Path()).empty());
}

// Flips the bits of the byte this far before the file's end.
void FlipByte(const std::string& path, int fromEnd) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-fromEnd, std::ios::end);
  const char c = char(f.get());
  f.seekp(-fromEnd, std::ios::end);
  f.put(char(~c));
}

// Close reads the archive back, most of it while it is still being written. What happens
// to the file after its last write must still be seen: a file cut short, or one with
// bytes after its end, fails Close and is removed.
class ChangedAfterItsWrites : public KGzArchiver {
 public:
  ChangedAfterItsWrites(int threads, std::function<void(const std::string&)> change,
                        std::shared_ptr<KGzPartCache> cache = nullptr)
      : KGzArchiver(threads, std::move(cache)), change_(std::move(change)) {}

 protected:
  void CloseArchive(ArchiveMode closedMode) override {
    KGzArchiver::CloseArchive(closedMode);
    if (closedMode == ArchiveMode::Write) change_(ArchivePath().c_str());
  }

 private:
  std::function<void(const std::string&)> change_;
};

TEST(GzipWriter, AnArchiveChangedAfterItsWritesFailsCloseThoughReadWhileWritten) {
  const std::string data = TextData(5 * KGzArchiver::kBatchBytes, 19);
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"the last quarter cut off",
       [](const std::string& path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) * 3 / 4); }},
      {"bytes after the end", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"the end cut off inside the trailer",
       [](const std::string& path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3); }},
      {"the trailer's CRC changed", [](const std::string& path) { FlipByte(path, 8); }},
      {"the trailer's length changed", [](const std::string& path) { FlipByte(path, 2); }},
  };
  TempDir dir;
  const std::string path = dir.File("archive.gz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedAfterItsWrites a(4, c.change);
    a.Open(path.c_str(), ArchiveMode::Write);
    for (size_t at = 0; at < data.size(); at += 4096) {
      a.BeginPart();
      a.Write(data.data() + at, std::min<size_t>(4096, data.size() - at));
      a.EndPart();
    }
    KDException e = CatchKD([&] { a.Close(); });
    EXPECT_EQ(e.code, xFileDecompressFailed) << e.errorDetails.c_str();
    EXPECT_EQ(std::string(e.errorDetails.c_str()).rfind("Failed to verify newly created archive \"" + path + "\": ", 0),
              0u)
        << e.errorDetails.c_str();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// Versions of a vault database as a part cache sees them: parts changed, a part put in
// (all after it move along), parts repeated within an archive (the cache's own parts of
// the same archive), parts where zlib's writer doubled a full flush, nothing.
TEST(GzipWriter, APartCacheGivesTheBytesOfDeflatingEveryPartAgain) {
  const std::string first = TextData(2000000, 23);
  std::string changed = first;
  changed.replace(3 * 4096 + 17, 40, "changed in the second version, part three");
  changed.replace(400 * 4096, 5, "54321");
  changed.insert(50 * 4096, TextData(4096, 29));
  std::string repeated;
  for (int i = 0; i < 40; i++) repeated += NoiseData(4096, unsigned(i % 3)) + TextData(4096, unsigned(i % 5));
  const struct {
    const char* name;
    std::string data;
  } versions[] = {{"first", first},
                  {"changed", changed},
                  {"changed again, the same", changed},
                  {"repeated", repeated},
                  {"noise, with doubled full flushes", NoiseData(3000000, 11)},
                  {"the same noise again", NoiseData(3000000, 11)},
                  {"empty", ""},
                  {"first again", first}};
  TempDir dir;
  const std::string path = dir.File("archive.gz");
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    auto cache = std::make_shared<KGzPartCache>();
    auto small = std::make_shared<KGzPartCache>(20000);
    for (const auto& v : versions) {
      SCOPED_TRACE(v.name);
      const std::vector<std::string> parts = Parts(v.data, 4096);
      const std::string expected = WrittenByZlib(dir.File("zlib.gz"), parts);
      EXPECT_TRUE(WrittenByArchiver(path, parts, threads, cache) == expected);
      EXPECT_TRUE(ReadBack(path) == v.data);
      EXPECT_EQ(cache->Parts(), std::set<std::string>(parts.begin(), parts.end()).size());
      EXPECT_TRUE(WrittenByArchiver(path, parts, threads, small) == expected);
      EXPECT_LE(small->Bytes(), 20000u);
    }
    EXPECT_GT(small->Parts(), 0u);
  }
}

// Only the parts of an archive that read back whole are kept.
TEST(GzipWriter, AnArchiveThatFailsItsReadBackLeavesThePartCacheAsItWas) {
  TempDir dir;
  const std::string path = dir.File("archive.gz");
  const std::vector<std::string> parts = Parts(TextData(600000, 31), 4096);
  auto cache = std::make_shared<KGzPartCache>();
  WrittenByArchiver(path, parts, 2, cache);
  const size_t keptParts = cache->Parts(), keptBytes = cache->Bytes();

  ChangedAfterItsWrites a(
      2, [](const std::string& file) { std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2); },
      cache);
  a.Open(path.c_str(), ArchiveMode::Write);
  for (const std::string& part : Parts(TextData(600000, 37), 4096)) {
    a.BeginPart();
    a.Write(part.data(), part.size());
    a.EndPart();
  }
  EXPECT_EQ(CatchKD([&] { a.Close(); }).code, xFileDecompressFailed);
  EXPECT_EQ(cache->Parts(), keptParts);
  EXPECT_EQ(cache->Bytes(), keptBytes);
}

}  // namespace
