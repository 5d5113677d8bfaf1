#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/base/KestrelHash.h"
#include "net/BucketNames.h"
#include "net/FoundBucketInfo.h"
#include "net/KestrelHosts.h"
#include "tests/support/CatchKD.h"

namespace {

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

TEST(BucketNames, FormatFollowsTheNameAndTheAccountType) {
  const struct {
    std::string name;
    int accountType;
    int type;
  } cases[] = {
      {"anything", kAccountCloudFiles, btAdvCF},
      {kHex32.substr(0, 17) + "-photos", kAccountS3Personal, btLegacy},
      {kHex32 + "-photos", kAccountS3Shared, btLegacy},
      {kHex32.substr(0, 16) + "-photos", kAccountS3Personal, btCompat},  // too few digits
      {kHex32 + "0-photos", kAccountS3Personal, btCompat},               // too many
      {kHex32.substr(0, 20) + "-", kAccountS3Personal, btCompat},        // no name after '-'
      {"ABCDEF0123456789ABCDEF-photos", kAccountS3Personal, btCompat},   // capitals are not hex here
      {"kd2-" + kHex32 + "-us", kAccountS3Personal, btAdv},
      {"kd2-" + kHex32 + "-eu/photos", kAccountS3Personal, btAdv},
      {"kd2-" + kHex32 + "-eux", kAccountS3Personal, btCompat},
      {"kd2-" + kHex32 + "-ca/photos", kAccountS3Personal, btCompat},
      {"kd2-" + kHex32.substr(1) + "-us", kAccountS3Personal, btCompat},
      {"cfkd2-us-photos", kAccountS3Personal, btCompat},
      {"", kAccountS3Personal, btCompat},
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
      {"my-bucket", kAccountS3Personal, "my-bucket"},
      {"cfkd2-eu-Photos", kAccountCloudFiles, "Photos"},
      {kHex32 + "-Photos", kAccountS3Personal, "Photos"},
      {kHex32 + "-a/b/Photos", kAccountS3Personal, "Photos"},
      {"kd2-" + kHex32 + "-us/Photos", kAccountS3Personal, "Photos"},
      {"kd2-" + kHex32 + "-us/123-Photos", kAccountS3Personal, "Photos"},
      {"kd2-" + kHex32 + "-us/123Photos", kAccountS3Personal, "Photos"},
      {"kd2-" + kHex32 + "-us/2019", kAccountS3Personal, "2019"},
      {"kd2-" + kHex32 + "-us/", kAccountS3Personal, ""},
      {"kd2-" + kHex32 + "-us", kAccountS3Personal, "kd2-" + kHex32 + "-us"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(GetBucketDisplayName(c.name.c_str(), "key", c.accountType).View()), c.display) << c.name;
  }
}

TEST(BucketNames, NewBucketNamesRoundTripToTheirFormatAndDisplayName) {
  const char* key = "AKIAEXAMPLEKEY";
  CStr md5;
  MD5Hex(key, 14, md5);
  const struct {
    int type;
    bool eu;
    int accountType;
    std::string name;
  } cases[] = {
      {btCompat, false, kAccountS3Personal, "Photos"},
      {btAdv, false, kAccountS3Personal, "kd2-" + std::string(md5.View()) + "-us/Photos"},
      {btAdv, true, kAccountS3Personal, "kd2-" + std::string(md5.View()) + "-eu/Photos"},
      {btAdvCF, true, kAccountCloudFiles, "cfkd2-eu-Photos"},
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
  for (size_t i = 0; i < 32; i += 2) {
    const int byte = std::stoi(std::string(md5.View()).substr(i, 2), nullptr, 16);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%x", byte);
    expected += hex;
  }
  EXPECT_EQ(std::string(legacy.View()), expected + "-Photos");
  EXPECT_EQ(std::string(GetBucketDisplayName(legacy.c_str(), key, kAccountS3Personal).View()), "Photos");

  try {
    MakeBucketName("Photos", key, 4, false);
    ADD_FAILURE() << "type 4 accepted";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(std::string(e.errorDetails.View()), "0");
  }
}

TEST(BucketNames, RegionComesFromTheNameOfA2Disk) {
  const struct {
    std::string name;
    int accountType;
    int code;  // 0: answers
    bool eu;
  } cases[] = {
      {"kd2-" + kHex32 + "-eu", kAccountS3Personal, 0, true},
      {"kd2-" + kHex32 + "-us/Photos", kAccountS3Shared, 0, false},
      {"cfkd2-eu-Photos", kAccountCloudFiles, 0, true},
      {"cfkd2-us-Photos", kAccountCloudFiles, 0, false},
      {"cfkd2-e", kAccountCloudFiles, 0, false},  // long enough to look at, no region
      {"cfkd2", kAccountCloudFiles, xInvalidBucketName, false},
      {"", kAccountCloudFiles, xInvalidBucketName, false},
      {"my-bucket", kAccountS3Personal, xNotSupported, false},
      {kHex32 + "-Photos", kAccountS3Personal, xNotSupported, false},
  };
  for (const auto& c : cases) {
    if (c.code == 0) {
      EXPECT_EQ(IsBucketLocationEU(c.accountType, c.name.c_str()), c.eu) << c.name;
      continue;
    }
    const KDException e = CatchKD([&] { IsBucketLocationEU(c.accountType, c.name.c_str()); });
    EXPECT_EQ(e.code, c.code) << c.name;
    if (c.code == xNotSupported)
      EXPECT_EQ(std::string(e.errorDetails.View()), "Unable to get a location for this online disk type");
  }
}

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

TEST(BucketNames, GatewayHostFollowsRegionAndNameHash) {
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.gatewayDomain = ".gw.test";
  KestrelHosts::Set(hosts);
  const std::string us = "kd2-" + kHex32 + "-us/Photos";
  const std::string eu = "kd2-" + kHex32 + "-EU";  // the region is read as written: not "eu"
  const std::string euLower = "kd2-" + kHex32 + "-eu";
  // The server number ignores case: the name in capitals lands on the same server.
  std::string upper = us;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const unsigned n = HashStringNoCase(us.c_str(), 40);
  EXPECT_EQ(std::string(MakeGatewayHostName(us.c_str(), 40).View()), "s" + std::to_string(n) + ".gw.test");
  EXPECT_EQ(std::string(MakeGatewayHostName(upper.c_str(), 40).View()), "s" + std::to_string(n) + ".gw.test");
  EXPECT_EQ(std::string(MakeGatewayHostName(euLower.c_str(), 40).View()),
            "eu-s" + std::to_string(HashStringNoCase(euLower.c_str(), 40)) + ".gw.test");
  EXPECT_EQ(MakeGatewayHostName(eu.c_str(), 40).View().substr(0, 1), "s");
  EXPECT_EQ(std::string(MakeGatewayHostName(us.c_str(), 0).View()), "s0.gw.test");
  KestrelHosts::Reset();
  EXPECT_EQ(std::string(MakeGatewayHostName(us.c_str(), 1).View()), "s0.gateway.kestreldisk.com");
}

TEST(FoundBucketInfo, StartsAsAWritableFormat2Disk) {
  FoundBucketList list;
  auto* info = new FoundBucketInfo;
  list.AddTail(info);
  EXPECT_EQ(info->type, btAdv);
  EXPECT_EQ(info->accountType, kAccountS3Personal);
  EXPECT_EQ(info->access, 3);
  EXPECT_EQ(info->bucketID, 0);
  EXPECT_EQ(info->backupVaultActionRequired, 0);
  EXPECT_TRUE(info->fileName.IsEmpty());
  EXPECT_EQ(info->legacyDecryptionKeys.Count(), 0);
  list.RemoveAll(true);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
