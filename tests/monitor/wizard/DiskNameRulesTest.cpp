// The rules of a new online disk's name, each with its message, and the earlier keys of
// a 1.0-format disk read one per line.
#include <gmock/gmock.h>

#include <string>

#include "config/BucketNames.h"
#include "monitor/ui/KeyLines.h"
#include "monitor/wizard/DiskPages.h"
#include "monitor/wizard/PasswordPages.h"

namespace {

constexpr char kTooShort[] = "Online disk names must be at least 3 letters long";
constexpr char kBadChars[] = "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)";
constexpr char kDashEnd[] = "Online disk names cannot end in a dash (-)";

TEST(DiskNameRulesTest, EachBrokenRuleHasItsMessageAndTheFirstBrokenOneWins) {
  const struct {
    const char* name;
    const char* message;  // null: accepted
  } cases[] = {
      {"", kTooShort},     {"ab", kTooShort},    {"a-", kTooShort},          {"abc_d", kBadChars},
      {"Abc", kBadChars},  {"abc d", kBadChars}, {"ab\xc3\xa9", kBadChars},  {"abc\\", kBadChars},
      {"ABC-", kBadChars}, {"abc-", kDashEnd},   {"---", kDashEnd},          {"-ab", nullptr},
      {"a--b", nullptr},   {"abc", nullptr},     {"backup-team-9", nullptr},
  };
  for (const auto& c : cases) {
    std::string message;
    for (int type : {btAdv, btAdvCF}) {
      EXPECT_EQ(CheckBucketName(c.name, type, message), c.message == nullptr) << c.name;
      if (c.message) EXPECT_EQ(message, c.message) << c.name;
    }
  }
}

TEST(DiskNameRulesTest, EarlierKeysAreOneKeyPerNonEmptyLineWithoutLimit) {
  wxString text;
  for (int i = 1; i <= 25; i++) text += wxString::Format(i == 10 ? "key%d\n\n" : "key%d\n", i);
  KestrelStringArray keys;
  SplitKeyLines(text.utf8_string(), keys);
  ASSERT_EQ(keys.Count(), 25);
  for (int i = 0; i < 25; i++) EXPECT_EQ(keys.Get(i), CStr::Format("key%d", i + 1)) << i;
  keys.RemoveAll();
  SplitKeyLines(" spaced key \nlast", keys);
  ASSERT_EQ(keys.Count(), 2);
  EXPECT_EQ(keys.Get(0), " spaced key ") << "kept as typed";
}

}  // namespace
