// Display names of the configured online disks: sorted by name without regard to case,
// equal names numbered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/base/KDErrorCodes.h"
#include "monitor/ui/BucketDisplayNames.h"
#include "tests/support/CatchKD.h"

namespace {

// A disk named so, of its own account.
BucketConfig* Disk(const std::string& name, int n) {
  auto* disk = new BucketConfig();
  disk->bucketName.Set(name.c_str());
  disk->accessKey.Set(("AK" + std::to_string(n)).c_str());
  return disk;
}

struct Listed {
  std::vector<std::string> names;         // the configuration's order after the call
  std::vector<std::string> displayNames;  // the result's
  std::vector<bool> numbered;
};

Listed List(const std::vector<std::string>& names) {
  GlobalConfig config;
  int n = 0;
  for (const std::string& name : names) config.AddBucket(Disk(name, n++));
  std::unique_ptr<BucketDisplayNameArray> result(MakeBucketDisplayNames(config));
  Listed listed;
  for (BucketConfig* b : config.buckets) listed.names.push_back(b->GetDisplayName().c_str());
  for (int i = 0; i < result->Count(); i++) {
    listed.displayNames.push_back((*result)[i]->displayName.c_str());
    listed.numbered.push_back((*result)[i]->numbered);
    EXPECT_EQ((*result)[i]->name.c_str(), listed.names[i]);
  }
  return listed;
}

TEST(BucketDisplayNames, Table) {
  using V = std::vector<std::string>;
  const struct {
    V names;
    V sorted;
    V display;
  } cases[] = {
      {{}, {}, {}},
      {{"Backups", "Backups", "Backups"},
       {"Backups", "Backups", "Backups"},
       {"Backups [1]", "Backups [2]", "Backups [3]"}},
      {{"photos", "Archive", "music"}, {"Archive", "music", "photos"}, {"Archive", "music", "photos"}},
      // Names differing only in case sort together but stay as they are.
      {{"backups", "Zeta", "Backups"}, {"backups", "Backups", "Zeta"}, {"backups", "Backups", "Zeta"}},
      {{"Work", "Backups", "Work", "Backups"},
       {"Backups", "Backups", "Work", "Work"},
       {"Backups [1]", "Backups [2]", "Work [1]", "Work [2]"}},
  };
  for (const auto& c : cases) {
    const Listed listed = List(c.names);
    EXPECT_EQ(listed.names, c.sorted);
    EXPECT_EQ(listed.displayNames, c.display);
    for (size_t i = 0; i < listed.displayNames.size(); i++)
      EXPECT_EQ(listed.numbered[i], listed.displayNames[i] != listed.names[i]) << listed.displayNames[i];
  }
}

TEST(BucketDisplayNames, DisksAreRelinkedNotCopied) {
  GlobalConfig config;
  BucketConfig* zeta = Disk("Zeta", 1);
  BucketConfig* alpha = Disk("alpha", 2);
  config.AddBucket(zeta);
  config.AddBucket(alpha);
  std::unique_ptr<BucketDisplayNameArray> result(MakeBucketDisplayNames(config));
  EXPECT_EQ(config.buckets.First(), alpha);
  EXPECT_EQ(config.buckets.Last(), zeta);
  EXPECT_EQ((*result)[0]->bucketConfig, alpha);
  EXPECT_EQ((*result)[1]->bucketConfig, zeta);
}

TEST(BucketDisplayNames, ElementNeedsADisk) {
  const KDException e = CatchKD([] { BucketConfigAndName element(nullptr, "a", "a", false); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "bucketConfig != NULL");
}

}  // namespace
