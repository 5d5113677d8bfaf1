/*
 * Checks the shape and variation of the random helpers: hex strings, 32-bit numbers and version 4
 * UUID texts. The values can't be predicted, so the tests look at length, alphabet and fixed
 * positions, and draw repeatedly to see that results differ.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "foundation/crypto/KestrelRandom.h"

namespace {

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lowercase hex.
bool IsVersion4UUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // strchr also finds the terminator of the digit list, so a zero byte in the text needs its own
    // refusal.
    if (dash ? text[i] != '-' : !std::strchr("0123456789abcdef", text[i]) || !text[i]) return false;
  }
  return text[14] == '4' && std::strchr("89ab", text[19]);
}

TEST(RandomHexString, EvenLengthOfAtMost64LowercaseHexDigits) {
  const struct {
    int wanted;
    size_t length;
  } cases[] = {{0, 0}, {1, 0}, {7, 6}, {32, 32}, {64, 64}, {65, 64}, {1000, 64}, {-3, 0}};
  for (const auto& c : cases) {
    char buffer[1100];
    // The filler is no hex digit, so a position left unwritten before the terminator is caught by
    // the alphabet check below.
    std::memset(buffer, 'x', sizeof buffer);
    RandomHexString(buffer, c.wanted);
    const std::string text(buffer);
    EXPECT_EQ(text.size(), c.length) << c.wanted;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
  char a[33], b[33];
  RandomHexString(a, 32);
  RandomHexString(b, 32);
  EXPECT_STRNE(a, b);
}

TEST(RandomUInt32, Varies) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; i++) seen.insert(RandomUInt32());
  // Random numbers may repeat, so two distinct values among eight are enough.
  EXPECT_GT(seen.size(), 1u);
}

TEST(GenerateUUID, IsAVersion4UUIDText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    char buffer[kUUIDBufferSize];
    ASSERT_EQ(GenerateUUID(buffer), 1);
    EXPECT_TRUE(IsVersion4UUID(buffer)) << buffer;
    seen.insert(buffer);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
