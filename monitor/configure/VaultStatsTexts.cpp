/*
 * Turns a vault's statistics into label texts and pie charts, and holds the process-wide settings
 * for the chart service. The labels and charts are computed from the BackupStats passed in and
 * share no state. Only the chart settings are shared, and a mutex guards each read and write of
 * them. A chart carries both its shares and a query text, which VaultChartAddress joins to a
 * service URL.
 */
#include "monitor/configure/VaultStatsTexts.h"

#include <mutex>

#include "backup/db/BackupStats.h"
#include "foundation/text/KestrelNumbers.h"
#include "monitor/ui/SizeTexts.h"

namespace {

std::mutex chartServiceLock;
VaultChartSettings chartSettings;  // guarded by chartServiceLock

// Rounds down, so two shares need not add up to 100: sizes 1 and 2 give 33 and 66. With both sizes
// 0 the sum becomes 1, which avoids a division by zero and gives 0 for each.
int Share(int64_t part, int64_t a, int64_t b) {
  int64_t sum = a + b;
  if (sum <= 0) sum = 1;
  return int(part * 100 / sum);
}

}  // namespace

CStr VaultStatsLoadingText() {
  // Room for "Total size of current files: 1023.99 GB (999,999,999 files)".
  CStr text("Loading... (this may take several minutes)");
  text.Append("                                   ");
  return text;
}

// Storage 30 for size 120 gives 100 - 25 = 75. Storage 150 for size 100 gives -50, shown as 0,
// since stored data can be larger than its source. The upper limit applies only to negative
// storage.
int VaultCompressionPercent(int64_t storage, int64_t size) {
  if (size == 0) size = 1;
  const int64_t percent = 100 - storage * 100 / size;
  if (percent < 0) return 0;
  if (percent > 100) return 100;
  return int(percent);
}

VaultStatsLabels MakeVaultStatsLabels(const BackupStats& s) {
  VaultStatsLabels labels;
  labels.currentFiles = CStr::Format("Total size of current files: %s (%s)", SizeText(s.currentBackupTotalSize).c_str(),
                                     CountText(s.currentBackupFiles, "file", "files").c_str());
  // The doubled && shows as one ampersand in a label, where a single & would mark a shortcut
  // letter. Likewise %% in the formats prints one percent sign.
  labels.oldFiles =
      CStr::Format("Total size of deleted && updated files: %s (%s)", SizeText(s.oldBackupTotalSize).c_str(),
                   CountText(s.oldBackupFiles, "file", "files").c_str());
  labels.currentData = CStr::Format("Total storage used for current files: %s (%d%% compression)",
                                    SizeText(s.currentBackupBlockSize).c_str(),
                                    VaultCompressionPercent(s.currentBackupBlockSize, s.currentBackupTotalSize));
  labels.oldData = CStr::Format("Total storage used for deleted && updated files: %s (%d%% compression)",
                                SizeText(s.oldBackupBlockSize).c_str(),
                                VaultCompressionPercent(s.oldBackupBlockSize, s.oldBackupTotalSize));
  // Garbage takes storage but has no file size to set against it, so it lowers the total figure.
  // Blocks of 40 and 10 with garbage of 10, for files of 120, give 100 - 50 = 50 percent; without
  // the garbage it would be 59.
  const int64_t storage = s.currentBackupBlockSize + s.oldBackupBlockSize + s.garbageSize;
  labels.totalData =
      CStr::Format("Total storage used by Backup Vault: %s (%d%% compression)", SizeText(storage).c_str(),
                   VaultCompressionPercent(storage, s.currentBackupTotalSize + s.oldBackupTotalSize));
  return labels;
}

bool VaultStatsHaveCharts(const BackupStats& stats) { return stats.currentBackupBlockSize > 0; }

VaultPieChart MakeFilesChart(const BackupStats& s) {
  VaultPieChart chart;
  // Compares file sizes before compression; MakeDataChart compares the storage used. Sizes 300 and
  // 100 give 75 and 25, which appear in the query as "t:75,25".
  chart.currentPercent = Share(s.currentBackupTotalSize, s.currentBackupTotalSize, s.oldBackupTotalSize);
  chart.oldPercent = Share(s.oldBackupTotalSize, s.currentBackupTotalSize, s.oldBackupTotalSize);
  chart.currentLabel = "Current Files";
  chart.oldLabel = "Old Files";
  chart.background = 0xCCCCCC;
  // Shares, labels and colours are all listed with current first and old second. The labels,
  // background and colours are repeated here as text, so a change to the fields or colour
  // constants has to be made here too.
  chart.query =
      CStr::Format("chs=%dx%d&chd=t:%d,%d&cht=pc&chl=Current+Files|Old+Files&chf=bg,s,CCCCCC00&chco=404040,cc0000",
                   kVaultChartWidth, kVaultChartHeight, chart.currentPercent, chart.oldPercent);
  return chart;
}

VaultPieChart MakeDataChart(const BackupStats& s) {
  VaultPieChart chart;
  // garbageSize is left out, so these shares cover less than the storage in the total label.
  chart.currentPercent = Share(s.currentBackupBlockSize, s.currentBackupBlockSize, s.oldBackupBlockSize);
  chart.oldPercent = Share(s.oldBackupBlockSize, s.currentBackupBlockSize, s.oldBackupBlockSize);
  chart.currentLabel = "Current Data";
  chart.oldLabel = "Old Data";
  chart.background = 0xFFFFFF;
  chart.query =
      CStr::Format("chs=%dx%d&chd=t:%d,%d&cht=pc&chl=Current+Data|Old+Data&chf=bg,s,FFFFFF00&chco=404040,cc0000",
                   kVaultChartWidth, kVaultChartHeight, chart.currentPercent, chart.oldPercent);
  return chart;
}

VaultChartSettings GetVaultChartSettings() {
  // The lock covers both fields, so a caller gets the URL and proxy of the same
  // SetVaultChartSettings call, never a mix.
  std::lock_guard<std::mutex> guard(chartServiceLock);
  VaultChartSettings copy;
  copy.serviceURL = chartSettings.serviceURL.c_str();
  copy.proxy = chartSettings.proxy.c_str();
  return copy;
}

void SetVaultChartSettings(const VaultChartSettings& settings) {
  std::lock_guard<std::mutex> guard(chartServiceLock);
  chartSettings.serviceURL = settings.serviceURL.c_str();
  chartSettings.proxy = settings.proxy.c_str();
}

CStr VaultChartAddress(const char* serviceURL, const VaultPieChart& chart) {
  // A null URL counts as empty. Trailing slashes are then cut one at a time, so "a//" becomes
  // "a/chart?..." and not "a///chart?...".
  CStr address(serviceURL ? serviceURL : "");
  while (address.Length() && address.c_str()[address.Length() - 1] == '/') address.Truncate(address.Length() - 1);
  return address + "/chart?" + chart.query;
}
