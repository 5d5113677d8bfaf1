/*
 * Checks the rules for bucket names: telling the format from the name, cutting the display name
 * out of it, building new names, accepting names as local paths and reading the region. Every test
 * walks a table of cases, and the round trip test feeds the names it builds back into the two
 * reading functions. The tests share nothing but one constant, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/BucketNames.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "tests/support/CatchKD.h"

namespace {

// 32 lower-case hex digits, as many as an MD5 digest has. Tests cut it or extend it to land just
// inside or outside a digit limit.
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// The digits in these names are not the digest of "key", so the format follows from the shape of
// the name alone. For the 1.0 form 17 and 32 digits pass, while 16 and 33 fall back to btCompat.
// After the region of a 2.0 name only the end or a '/' may follow, which is why "-eux" is
// compatible. "anything" on a Cloud Files account is btAdvCF without any prefix.
TEST(BucketNames, FormatFollowsTheNameAndTheAccountType) {
  const struct {
    std::string name;
    int accountType;
    int type;
  } cases[] = {
      {"anything", atCloudFiles, btAdvCF},
      {kHex32.substr(0, 17) + "-photos", atAmazonPersonal, btLegacy},
      {kHex32 + "-photos", atAmazonHosted, btLegacy},
      {kHex32.substr(0, 16) + "-photos", atAmazonPersonal, btCompat},  // too few digits
      {kHex32 + "0-photos", atAmazonPersonal, btCompat},               // too many
      {kHex32.substr(0, 20) + "-", atAmazonPersonal, btCompat},        // no name after '-'
      {"ABCDEF0123456789ABCDEF-photos", atAmazonPersonal, btCompat},   // capitals are not hex here
      {"kd2-" + kHex32 + "-us", atAmazonPersonal, btAdv},
      {"kd2-" + kHex32 + "-eu/photos", atAmazonPersonal, btAdv},
      {"kd2-" + kHex32 + "-eux", atAmazonPersonal, btCompat},
      {"kd2-" + kHex32 + "-ca/photos", atAmazonPersonal, btCompat},
      {"kd2-" + kHex32.substr(1) + "-us", atAmazonPersonal, btCompat},
      {"cfkd2-us-photos", atAmazonPersonal, btCompat},
      {"", atAmazonPersonal, btCompat},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBucketTypeFromName(c.name.c_str(), "key", c.accountType), c.type) << c.name;
  }
}

TEST(BucketNames, DisplayNameDropsTheFormatPrefix) {
  const struct {
    std::string name;
    int accountType;
    std::string display;
  } cases[] = {
      {"my-bucket", atAmazonPersonal, "my-bucket"},
      {"cfkd2-eu-Photos", atCloudFiles, "Photos"},
      {kHex32 + "-Photos", atAmazonPersonal, "Photos"},
      {kHex32 + "-a/b/Photos", atAmazonPersonal, "Photos"},
      {"kd2-" + kHex32 + "-us/Photos", atAmazonPersonal, "Photos"},
      {"kd2-" + kHex32 + "-us/123-Photos", atAmazonPersonal, "Photos"},
      {"kd2-" + kHex32 + "-us/123Photos", atAmazonPersonal, "Photos"},
      {"kd2-" + kHex32 + "-us/2019", atAmazonPersonal, "2019"},
      {"kd2-" + kHex32 + "-us/", atAmazonPersonal, ""},
      {"kd2-" + kHex32 + "-us", atAmazonPersonal, "kd2-" + kHex32 + "-us"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(GetBucketDisplayName(c.name.c_str(), "key", c.accountType).View()), c.display) << c.name;
  }
}

TEST(BucketNames, NewBucketNamesRoundTripToTheirFormatAndDisplayName) {
  const char* key = "AKIAEXAMPLEKEY";
  CStr md5;
  // 14 is the length of the key above. The two must change together, or the digest covers other
  // bytes than the ones MakeBucketName hashes.
  MD5Hex(key, 14, md5);
  const struct {
    int type;
    bool eu;
    int accountType;
    std::string name;
  } cases[] = {
      {btCompat, false, atAmazonPersonal, "Photos"},
      {btAdv, false, atAmazonPersonal, "kd2-" + std::string(md5.View()) + "-us/Photos"},
      {btAdv, true, atAmazonPersonal, "kd2-" + std::string(md5.View()) + "-eu/Photos"},
      {btAdvCF, true, atCloudFiles, "cfkd2-eu-Photos"},
  };
  for (const auto& c : cases) {
    const CStr name = MakeBucketName("Photos", key, c.type, c.eu);
    EXPECT_EQ(std::string(name.View()), c.name);
    EXPECT_EQ(GetBucketTypeFromName(name.c_str(), key, c.accountType), c.type);
    EXPECT_EQ(std::string(GetBucketDisplayName(name.c_str(), key, c.accountType).View()), "Photos");
  }
  // Format 1 writes each digest byte without zero padding, as older installations did.
  const CStr legacy = MakeBucketName("Photos", key, btLegacy, false);
  std::string expected;
  // Each pair of digits is parsed and printed again without padding: "0a" becomes "a" and "00"
  // becomes "0". The digest part of a 1.0 name can therefore be shorter than 32 digits, which is
  // why the format test accepts a range of lengths.
  for (size_t i = 0; i < 32; i += 2) {
    const int byte = std::stoi(std::string(md5.View()).substr(i, 2), nullptr, 16);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%x", byte);
    expected += hex;
  }
  EXPECT_EQ(std::string(legacy.View()), expected + "-Photos");
  EXPECT_EQ(std::string(GetBucketDisplayName(legacy.c_str(), key, atAmazonPersonal).View()), "Photos");

  try {
    // A type outside the four formats has to throw. Without the failure on the next line the test
    // would pass silently if a name came back instead.
    MakeBucketName("Photos", key, 4, false);
    ADD_FAILURE() << "type 4 accepted";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(std::string(e.errorDetails.View()), "0");
  }
}

}  // namespace

namespace {

// A slash is allowed only in the 2.0 form, once, and with a real folder name behind it. "." and
// ".." are refused only as a whole name or folder, so "..x" passes in both places.
TEST(BucketNames, OnlyNamesThatStayOneFolderMayBecomeLocalPaths) {
  const std::string adv = "kd2-" + kHex32 + "-us";
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"photos", true},
      {"my.bucket-name_1", true},
      {kHex32 + "-Photos", true},
      {"cfkd2-eu-Photos", true},
      {adv, true},
      {adv + "/Photos", true},
      {adv + "/..x", true},
      {"..x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"/abs", false},
      {"trailing/", false},
      {"back\\slash", false},
      {std::string("nul\0byte", 8), false},
      {adv + "/", false},
      {adv + "/..", false},
      {adv + "/.", false},
      {adv + "/a/b", false},
      {adv + "//a", false},
      {"kd2-" + kHex32 + "-ca/Photos", false},  // not the 2.0 form: no '/' at all
      {"cfkd2-us-a/b", false},
  };
  for (const auto& c : cases) {
    // The view carries the full length. Built from c_str(), the case with the embedded NUL would
    // shrink from 8 bytes to "nul", an acceptable name, and would no longer test anything.
    const CStr name{std::string_view(c.name)};
    if (c.valid) {
      EXPECT_NO_THROW(CheckBucketNameForPath(name)) << c.name;
    } else {
      try {
        CheckBucketNameForPath(name);
        ADD_FAILURE() << "accepted: " << c.name;
      } catch (const KDException& e) {
        EXPECT_EQ(e.code, xInvalidBucketName) << c.name;
      }
    }
  }
}

// Three outcomes are kept apart: an answer, xInvalidBucketName for a Cloud Files name too short to
// hold a region, and xNotSupported for formats without one. "cfkd2-e" is long enough and simply
// answers false.
TEST(BucketNames, RegionComesFromTheNameOfA2Disk) {
  const struct {
    std::string name;
    int accountType;
    int code;  // 0: answers
    bool eu;
  } cases[] = {
      {"kd2-" + kHex32 + "-eu", atAmazonPersonal, 0, true},
      {"kd2-" + kHex32 + "-us/Photos", atAmazonHosted, 0, false},
      {"cfkd2-eu-Photos", atCloudFiles, 0, true},
      {"cfkd2-us-Photos", atCloudFiles, 0, false},
      {"cfkd2-e", atCloudFiles, 0, false},  // long enough to look at, no region
      {"cfkd2", atCloudFiles, xInvalidBucketName, false},
      {"", atCloudFiles, xInvalidBucketName, false},
      {"my-bucket", atAmazonPersonal, xNotSupported, false},
      {kHex32 + "-Photos", atAmazonPersonal, xNotSupported, false},
  };
  for (const auto& c : cases) {
    if (c.code == 0) {
      EXPECT_EQ(IsBucketLocationEU(c.accountType, c.name.c_str()), c.eu) << c.name;
      continue;
    }
    const KDException e = CatchKD([&] { IsBucketLocationEU(c.accountType, c.name.c_str()); });
    EXPECT_EQ(e.code, c.code) << c.name;
    if (c.code == xNotSupported) {
      EXPECT_EQ(std::string(e.errorDetails.View()), "Unable to get a location for this online disk type");
    }
  }
}

// Numbers on both sides of the valid range, 4 and -1, must give the fixed "unknown" texts, so
// callers can print the result for any stored type.
TEST(BucketNames, TypeNamesCoverTheFourFormats) {
  const struct {
    int type;
    const char* name;
    const char* shortName;
  } cases[] = {
      {btCompat, "Compatible", "Compatible"}, {btLegacy, "Kestrel Disk 1.0", "1.0"},
      {btAdv, "Kestrel Disk 2.0", "2.0"},     {btAdvCF, "Kestrel Disk 2.0CF", "2.0CF"},
      {4, "Unknown Type", "Unknown"},         {-1, "Unknown Type", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(GetBucketTypeName(c.type), c.name);
    EXPECT_STREQ(GetBucketTypeShortName(c.type), c.shortName);
  }
}

}  // namespace
