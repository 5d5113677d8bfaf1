/*
 * Builds configurations in memory from short descriptions of disks and jobs, and writes a
 * configuration out as text for tests to compare.
 */
#include "tests/monitor/main/MainTestConfigs.h"

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/SettingsFile.h"

std::unique_ptr<GlobalConfig> MakeConfig(const std::vector<TestDisk>& disks, const std::string& computer) {
  auto config = std::make_unique<GlobalConfig>();
  config->computerName.value = computer.c_str();
  config->loginAccount.userName.value = "user@example.com";
  for (const TestDisk& d : disks) {
    auto* disk = new BucketConfig;
    // The disk's name follows a fixed prefix and a slash, so "Docs" ends the full name as "/Docs".
    disk->bucketName.value = ("kd2-0123456789abcdef0123456789abcdef-us/" + d.name).c_str();
    disk->bucketDisabledFeatures.value = d.disabledFeatures;
    disk->networkDrive.mountPath.value = d.mountPath.c_str();
    // The configuration takes the disk over, and the pointer is still used below to add its jobs.
    // No ids are set here, so callers read them from the result.
    config->AddBucket(disk);
    for (const TestJob& j : d.jobs) {
      auto* job = new BackupJobConfig;
      job->jobName.value = j.name.c_str();
      job->backupJobType.value = j.block ? bjBlock : bjSimple;
      disk->AddBackupJob(job);
    }
  }
  return config;
}

std::string ConfigText(const GlobalConfig& config) { return std::string(SerializeConfigForLink(config).View()); }
