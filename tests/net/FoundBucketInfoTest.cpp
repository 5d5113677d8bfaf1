#include <gtest/gtest.h>

#include "config/BucketNames.h"
#include "net/FoundBucketInfo.h"

namespace {

TEST(FoundBucketInfo, StartsAsAWritableFormat2Disk) {
  FoundBucketList list;
  auto* info = new FoundBucketInfo;
  list.AddTail(info);
  EXPECT_EQ(info->type, btAdv);
  EXPECT_EQ(info->accountType, atAmazonPersonal);
  EXPECT_EQ(info->access, 3);
  EXPECT_EQ(info->bucketID, 0);
  EXPECT_EQ(info->backupVaultActionRequired, 0);
  EXPECT_TRUE(info->fileName.IsEmpty());
  EXPECT_EQ(info->legacyDecryptionKeys.Count(), 0);
  list.RemoveAll(true);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
