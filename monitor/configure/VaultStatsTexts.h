// What the backup vault usage dialog shows for a vault's statistics, without windows:
// the five label texts, the compression figures and the two pie charts (their shares in
// percent and the chart service's query texts). Plain functions; any thread.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

struct BackupStats;

// Label 1 while the statistics load: the loading text followed by blanks that keep room
// for the final text.
CStr VaultStatsLoadingText();

// 100 - storage x 100 / size (integer division, a size of 0 counting as 1), kept within
// 0 and 100.
int VaultCompressionPercent(int64_t storage, int64_t size);

struct VaultStatsLabels {
  CStr currentFiles;  // "Total size of current files: ..."
  CStr oldFiles;      // "Total size of deleted && updated files: ..."
  CStr currentData;   // "Total storage used for current files: ..."
  CStr oldData;       // "Total storage used for deleted && updated files: ..."
  CStr totalData;     // "Total storage used by Backup Vault: ..."
};
VaultStatsLabels MakeVaultStatsLabels(const BackupStats& stats);

// The charts are shown only for a vault whose current files take storage.
bool VaultStatsHaveCharts(const BackupStats& stats);

// One pie chart of two shares, each a x 100 / (a + b) with a sum of 0 or less counting
// as 1.
struct VaultPieChart {
  int currentPercent = 0;
  int oldPercent = 0;
  const char* currentLabel;  // "Current Files" or "Current Data"
  const char* oldLabel;
  uint32_t background;  // 0xRRGGBB, drawn transparent by the chart service
  CStr query;           // the query text for the chart service's "/chart" path
};
constexpr int kVaultChartWidth = 250;
constexpr int kVaultChartHeight = 100;
constexpr uint32_t kVaultChartCurrentColour = 0x404040;
constexpr uint32_t kVaultChartOldColour = 0xcc0000;
VaultPieChart MakeFilesChart(const BackupStats& stats);
VaultPieChart MakeDataChart(const BackupStats& stats);

// Where the charts come from, process-wide. Any thread.
struct VaultChartSettings {
  // The chart service ("http://host[:port]" or "https://..."); "" (the default) draws the
  // charts locally.
  CStr serviceURL;
  // The monitor's own proxy text (ConfigProxyServer::GetProxyURL's form); "" for none.
  CStr proxy;
};
VaultChartSettings GetVaultChartSettings();
void SetVaultChartSettings(const VaultChartSettings& settings);
// The chart's address at the service: "<service>/chart?<query>".
CStr VaultChartAddress(const char* serviceURL, const VaultPieChart& chart);
