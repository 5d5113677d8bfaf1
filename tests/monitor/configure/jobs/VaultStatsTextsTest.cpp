// What the vault usage dialog shows for a vault's statistics: the label texts, the
// compression figures kept within 0 and 100, and the two charts' shares and queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "backup/db/BackupStats.h"
#include "monitor/configure/VaultStatsTexts.h"

namespace {

using ::testing::StartsWith;

TEST(VaultStatsTexts, CompressionStaysWithinZeroAndHundred) {
  const struct {
    int64_t storage, size;
    int percent;
  } cases[] = {
      {25, 100, 75},
      {100, 100, 0},
      {300, 100, 0},  // storage above the files' size: never negative
      {0, 0, 100},
      {0, 100, 100},
      {1, 0, 0},                                 // a size of 0 counts as 1
      {-50, 100, 100},                           // bad counts from the service stay in range
      {int64_t(3) << 40, int64_t(4) << 40, 25},  // large vaults do not overflow
  };
  for (const auto& c : cases)
    EXPECT_EQ(VaultCompressionPercent(c.storage, c.size), c.percent) << c.storage << "/" << c.size;
}

TEST(VaultStatsTexts, LabelsOfAVault) {
  BackupStats s;
  s.currentBackupFiles = 1234567;
  s.oldBackupFiles = 12;
  s.currentBackupTotalSize = int64_t(4) << 30;
  s.oldBackupTotalSize = int64_t(3) << 20;
  s.currentBackupBlockSize = int64_t(1) << 30;
  s.oldBackupBlockSize = int64_t(6) << 20;
  s.garbageSize = int64_t(1) << 20;
  const VaultStatsLabels l = MakeVaultStatsLabels(s);
  EXPECT_EQ(l.currentFiles, "Total size of current files: 4 GB (1,234,567 files)");
  EXPECT_EQ(l.oldFiles, "Total size of deleted && updated files: 3 MB (12 files)");
  EXPECT_EQ(l.currentData, "Total storage used for current files: 1 GB (75% compression)");
  EXPECT_EQ(l.oldData, "Total storage used for deleted && updated files: 6 MB (0% compression)");
  EXPECT_EQ(l.totalData, "Total storage used by Backup Vault: 1.01 GB (75% compression)");
  EXPECT_TRUE(VaultStatsHaveCharts(s));

  const VaultStatsLabels empty = MakeVaultStatsLabels(BackupStats());
  EXPECT_EQ(empty.currentFiles, "Total size of current files: 0 bytes (0 files)");
  EXPECT_EQ(empty.totalData, "Total storage used by Backup Vault: 0 bytes (100% compression)");
  EXPECT_FALSE(VaultStatsHaveCharts(BackupStats()));

  EXPECT_THAT(std::string(VaultStatsLoadingText().c_str()), StartsWith("Loading... (this may take several minutes)  "));
}

TEST(VaultStatsTexts, ChartSharesAndQueries) {
  BackupStats s;
  s.currentBackupTotalSize = 300;
  s.oldBackupTotalSize = 100;
  s.currentBackupBlockSize = 10;
  const VaultPieChart files = MakeFilesChart(s);
  EXPECT_EQ(files.currentPercent, 75);
  EXPECT_EQ(files.oldPercent, 25);
  EXPECT_EQ(files.query,
            "chs=250x100&chd=t:75,25&cht=pc&chl=Current+Files|Old+Files&chf=bg,s,CCCCCC00&chco=404040,cc0000");
  const VaultPieChart data = MakeDataChart(s);
  EXPECT_EQ(data.query,
            "chs=250x100&chd=t:100,0&cht=pc&chl=Current+Data|Old+Data&chf=bg,s,FFFFFF00&chco=404040,cc0000");
  // No sizes at all: the sum counts as 1.
  EXPECT_EQ(MakeFilesChart(BackupStats()).currentPercent, 0);
  EXPECT_EQ(VaultChartAddress("http://127.0.0.1:9/", files), CStr("http://127.0.0.1:9/chart?") + files.query);
}

}  // namespace
