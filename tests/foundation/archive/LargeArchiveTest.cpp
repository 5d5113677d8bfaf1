// kd-test-labels: large
// A zip part archive past 4 GiB: its later entries start beyond 32-bit offsets. Needs
// about 4.5 GB of free space in the temporary folder and takes minutes; it skips itself
// when the space is missing, and CI may leave the "large" label out.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archive/KZipArchiver.h"
#include "foundation/base/KDException.h"
#include "tests/support/TempDir.h"

namespace {

constexpr uint64_t kTotal = (uint64_t(4) << 30) + (uint64_t(200) << 20);  // 4.2 GiB
constexpr size_t kPart = 262144;

// Bytes that deflate cannot shrink (xorshift), so the archive is as large as the data;
// the same seed gives the same stream for writing and for checking.
class Noise {
 public:
  void Fill(char* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(out + i, &state_, n - i < 8 ? n - i : 8);
    }
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

std::string Text(const KDException& e) { return e.errorDetails.c_str(); }

TEST(LargeZipArchive, PastFourGiBWritesVerifiesAndReadsBack) {
  TempDir dir;
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.Path().c_str(), &fs), 0);
  if (uint64_t(fs.f_bavail) * fs.f_frsize < kTotal + (uint64_t(300) << 20))
    GTEST_SKIP() << "not enough free space in " << dir.Path();
  const std::string file = dir.File("large.zip");

  std::vector<char> part(kPart);
  {
    KZipArchiver w;
    Noise noise;
    try {
      w.Open(file.c_str(), ArchiveMode::Write);
      for (uint64_t done = 0; done < kTotal; done += kPart) {
        noise.Fill(part.data(), kPart);
        w.BeginPart();
        w.Write(part.data(), kPart);
        w.EndPart();
      }
      w.Close();  // reads the whole archive back
    } catch (const KDException& e) {
      FAIL() << Text(e);
    }
  }
  EXPECT_GT(std::filesystem::file_size(file), uint64_t(1) << 32);

  KZipArchiver r;
  Noise expected;
  std::vector<char> want(kPart), got(kPart);
  uint64_t read = 0;
  try {
    r.Open(file.c_str(), ArchiveMode::Read);
    size_t have = 0;  // bytes of `got` filled in the current part-sized window
    for (;;) {
      const int n = r.Read(got.data() + have, int(kPart - have));
      if (n == 0) break;
      have += size_t(n);
      if (have < kPart) continue;
      expected.Fill(want.data(), kPart);
      ASSERT_EQ(std::memcmp(want.data(), got.data(), kPart), 0) << "at " << read;
      read += kPart;
      have = 0;
    }
    EXPECT_EQ(have, 0u);
    r.Close();
  } catch (const KDException& e) {
    FAIL() << Text(e) << " after " << read << " bytes";
  }
  EXPECT_EQ(read, kTotal);
  EXPECT_EQ(uint64_t(r.BytesRead()), kTotal);
}

}  // namespace
