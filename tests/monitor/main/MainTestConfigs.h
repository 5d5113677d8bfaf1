// Configurations for the main window's tests: online disks with backup jobs of either
// kind, disabled features and network drives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"

struct TestJob {
  std::string name;
  bool block = true;  // a block backup job; false: a simple one
};

struct TestDisk {
  TestDisk(std::string name, std::vector<TestJob> jobs = {}, int disabledFeatures = 0, std::string mountPath = "")
      : name(std::move(name)),
        jobs(std::move(jobs)),
        disabledFeatures(disabledFeatures),
        mountPath(std::move(mountPath)) {}

  std::string name;  // shown as the disk's name
  std::vector<TestJob> jobs;
  int disabledFeatures = 0;
  std::string mountPath;  // the network drive on platform 2; "" none
};

std::unique_ptr<GlobalConfig> MakeConfig(const std::vector<TestDisk>& disks, const std::string& computer = "office");
// The configuration as "mgr.GetActiveConfiguration" answers it.
std::string ConfigText(const GlobalConfig& config);
