// BackupJobOracleProxy: the monitor's backup-job oracle, the background count of what a
// backup folder backs up, run by an oracle the service made for this proxy ("bjo."
// calls). Every failure is passed on with this place added. Calls come from one thread at
// a time.
#pragma once

#include <cstdint>
#include <memory>

#include "config/BackupJobConfig.h"
#include "service/selection/IBackupJobOracle.h"

class KXRMethodCall;
class KXRMethodResponse;

class BackupJobOracleProxy final : public IBackupJobOracle {
 public:
  static constexpr int kCallTimeoutSeconds = 60;

  // Sends "bjo.Create" with the job (taken and destroyed).
  explicit BackupJobOracleProxy(std::unique_ptr<BackupJobConfig> job);
  // Sends "bjo.Delete"; a failure is logged (level 2).
  ~BackupJobOracleProxy() override;
  BackupJobOracleProxy(const BackupJobOracleProxy&) = delete;
  BackupJobOracleProxy& operator=(const BackupJobOracleProxy&) = delete;

  int ObjectHandle() const { return handle_; }

  void StartBackupEnumeration(const BackupDirectoryConfig& directory, bool countTypes) override;
  void CancelBackupEnumeration() override;
  void GetEnumerationCounts(int& count, int64_t& size) override;
  bool BackupEnumerationActive() override;

 private:
  std::unique_ptr<KXRMethodCall> NewCall(const char* method) const;
  static void Send(KXRMethodCall& call, KXRMethodResponse& response);

  int handle_ = 0;
};
