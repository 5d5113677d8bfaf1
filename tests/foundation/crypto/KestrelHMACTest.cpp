/*
 * Checks HMACSHA1 against the published HMAC-SHA1 vectors and one case with empty inputs,
 * comparing the digest as lowercase hex text. The data is passed first and the key second, both as
 * C strings without a length, so a zero byte in either would cut it short.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/crypto/KestrelHMAC.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

// RFC 2202 section 3: the seven HMAC-SHA1 test cases.
TEST(HMACSHA1, RFC2202TestCases) {
  std::string key4;
  // Counting starts at 1, not 0: a zero byte would end the key early when it is passed as a C
  // string.
  for (int i = 1; i <= 25; i++) key4 += char(i);
  const struct {
    std::string key;
    std::string data;
    const char* digest;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    // Zeroed so that a call that writes nothing compares as forty zeros, not as leftovers of the
    // previous case.
    unsigned char digest[kSHA1DigestLength] = {};
    HMACSHA1(c.data.c_str(), c.key.c_str(), digest);
    EXPECT_EQ(std::string(HexEncode(digest, sizeof digest).View()), c.digest) << c.data;
  }
}

TEST(HMACSHA1, EmptyKeyAndData) {
  unsigned char digest[kSHA1DigestLength] = {};
  HMACSHA1("", "", digest);
  EXPECT_EQ(std::string(HexEncode(digest, sizeof digest).View()), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

}  // namespace
