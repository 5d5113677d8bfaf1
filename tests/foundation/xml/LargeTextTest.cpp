// kd-test-labels: large
// Texts between 2 and 4 GiB, and encodings that would pass 4 GiB. Needs about 3 GB of
// memory; skips itself when less is available, and CI may leave the "large" label out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/xml/KXMLText.h"

namespace {

// MemAvailable of /proc/meminfo in bytes, 0 when unknown.
uint64_t AvailableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  return 0;
}

class LargeText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AvailableMemory() < (uint64_t(6) << 30)) GTEST_SKIP() << "not enough memory";
  }
};

// 1.25 GiB in, 2.5 GiB out: the length no longer passes through a signed 32-bit int.
TEST_F(LargeText, HexOfMoreThanOneGiBHasItsFullLength) {
  const size_t n = (size_t(5) << 28);  // 1.25 GiB
  std::string data(n, '\0');
  data[0] = '\x01';
  data[n - 1] = '\xfe';
  const CStr hex = HexEncode(data.data(), n);
  data.clear();
  data.shrink_to_fit();
  ASSERT_EQ(uint64_t(hex.Length()), uint64_t(n) * 2);
  EXPECT_EQ(std::string(hex.c_str(), 4), "0100");
  EXPECT_EQ(std::string(hex.c_str() + hex.Length() - 4), "00fe");
}

// One GiB of '&' escapes to 5 GiB, past what a string holds: refused, where the escaper
// used to write past a buffer sized by the wrapped length.
TEST_F(LargeText, XMLEncodePastFourGiBIsRefused) {
  std::string text(size_t(1) << 30, '&');
  testing::internal::CaptureStdout();
  try {
    XMLEncode(text.c_str());
    ADD_FAILURE() << "not refused";
  } catch (const KDException& e) {
    EXPECT_EQ(std::string(e.errorDetails.c_str()).rfind("CStr error (5)", 0), 0u) << e.errorDetails.c_str();
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
