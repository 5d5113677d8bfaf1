/*
 * Pins the byte layout of stream records and the decoder's refusal of damaged input. A record is
 * its name, a zero byte, the value's length in decimal, a zero byte and then the value, with
 * nothing between one record and the next. Decoding must give back what was encoded, and a
 * malformed part must raise an exception whose details name the failed condition.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/text/KBackupStreamRecords.h"

namespace {

using Records = std::vector<KStreamRecord>;

// The bytes of a literal, zero bytes included.
template <size_t N>
std::string B(const char (&text)[N]) {
  // N includes the literal's closing zero byte, which is dropped. Building from the pointer alone
  // would stop at the first inner zero.
  return std::string(text, N - 1);
}

TEST(BackupStreamRecords, WrittenAsTheStoredLayout) {
  const Records records{{kAclRecordName, "user::rw-\n"}, {"user.empty", ""}, {"user.bin", B("a\0b")}};
  const std::string bytes = EncodeStreamRecords(records);
  // The literals are split after each \0 because a digit right behind it would join the escape:
  // "\010" is one byte. The 10 is the length of "user::rw-\n".
  EXPECT_EQ(bytes, B("kestreldisk.acl\0"
                     "10\0"
                     "user::rw-\n"
                     "user.empty\0"
                     "0\0"
                     "user.bin\0"
                     "3\0"
                     "a\0b"));
  EXPECT_EQ(DecodeStreamRecords(bytes), records);
  EXPECT_EQ(DecodeStreamRecords(""), Records{});
}

TEST(BackupStreamRecords, MalformedPartsAreRefused) {
  // A name or length that is empty or lacks its zero byte fails first. A length that is negative,
  // no number or too large for 64 bits fails next. Last, "5" with two bytes left claims too much,
  // as does the largest 64-bit number, which must not overflow the check.
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {B("name"), "end_pos > current_pos"},
      {B("\0"
         "3\0abc"),
       "end_pos > current_pos"},
      {B("n\0\0"), "end_pos > current_pos"},
      {B("n\0"
         "5"),
       "end_pos > current_pos"},
      {B("n\0-1\0"), "value_char_count >= 0"},
      {B("n\0x\0"), "value_char_count >= 0"},
      {B("n\0"
         "99999999999999999999\0"),
       "value_char_count >= 0"},
      {B("user.a\0"
         "5\0ab"),
       "unprocessed_metadata_len >= 0"},
      {B("a\0"
         "1\0x"
         "b\0"
         "9223372036854775807\0"),
       "unprocessed_metadata_len >= 0"},
  };
  for (const auto& c : cases) {
    try {
      DecodeStreamRecords(c.bytes);
      // Without this, input that is wrongly accepted would pass unnoticed.
      ADD_FAILURE() << "read: " << c.message;
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xAssertFailed);
      EXPECT_EQ(std::string(e.errorDetails.View()), c.message);
    }
  }
}

TEST(BackupStreamRecords, AttributeNumbers) {
  EXPECT_EQ(ParseStreamNumber("1700000000"), 1700000000);
  EXPECT_EQ(ParseStreamNumber("-5"), -5);
  // No number is told apart from zero by an empty optional.
  EXPECT_EQ(ParseStreamNumber(""), std::nullopt);
  EXPECT_EQ(ParseStreamNumber(nullptr), std::nullopt);
  EXPECT_EQ(ParseStreamNumber("12x"), std::nullopt);
  EXPECT_EQ(ParseStreamNumber("99999999999999999999"), std::nullopt);
}

}  // namespace
