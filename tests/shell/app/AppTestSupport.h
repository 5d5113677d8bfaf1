// Shared pieces of the application tests: configurations as the fake service sends
// them, and an event-record answer for "GetEvents".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/HttpStandin.h"
#include "tests/support/monitor/RecordingService.h"

// One online disk of a test configuration and its backup jobs (name, enabled).
struct TestDisk {
  explicit TestDisk(std::string name, std::vector<std::pair<std::string, bool>> jobs = {},
                    std::vector<std::string> syncFolders = {})
      : name(std::move(name)), jobs(std::move(jobs)), syncFolders(std::move(syncFolders)) {}
  std::string name;
  std::vector<std::pair<std::string, bool>> jobs;
  std::vector<std::string> syncFolders;
  std::string accessKey = "AKIDTEST";
};

// The settings text of a configuration with these disks (ids 1, 2 ... in order; job ids
// 1, 2 ... per disk), the account "user@example.com".
std::string SettingsWith(const std::vector<TestDisk>& disks, const std::string& cacheDirectory = "");
// The GUID of the nth job (0-based) of the nth disk in that text.
std::string JobGuid(const std::string& settings, int disk, int job);
// "mgr.GetActiveConfiguration" answers with that text for good.
void ServeConfiguration(ScriptedTransport& transport, const std::string& settings);
// A "GetEvents" answer carrying these raw event records, once.
ScriptedAnswer EventsAnswer(const std::string& records);
// "mgr.GetBackupVaultList" answers one vault (of "office") and "mgr.GetDirectoryListing"
// an empty folder, for good.
void ServeOneVault(ScriptedTransport& transport);

// The maker's web services (crash reports, accounts, the update feed) on an HTTPS
// stand-in with a test CA, for the object's lifetime.
class WebServicesStandin {
 public:
  WebServicesStandin();
  ~WebServicesStandin();
  HttpStandin& Standin() { return *standin_; }

 private:
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<HttpStandin> standin_;
};
