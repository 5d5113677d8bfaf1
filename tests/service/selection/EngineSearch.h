// The vault engine's search-only run of a backup job on a test vault: what a backup of
// the job would find, to hold the selection model's view against. The report host points
// at a closed loopback port. One per test.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "tests/support/ScaledClock.h"

class BackupJobConfig;
class ScopedKestrelSetting;
class TestVault;

class EngineSearch {
 public:
  EngineSearch();
  ~EngineSearch();
  EngineSearch(const EngineSearch&) = delete;
  EngineSearch& operator=(const EngineSearch&) = delete;

  // Every file (not folder) the search-only run of the job finds, by path.
  std::set<std::string> Files(const BackupJobConfig& job);

 private:
  ScaledClock clock_{200};
  std::unique_ptr<ScopedKestrelSetting> eventHost_;
  std::unique_ptr<TestVault> vault_;
};
