// The per-caller objects "backupsel.Create" and "bjo.Create" make, in their least form
// until the backup-selection controller and the backup-job oracle exist: each answers
// its "Delete" (taken out of the dispatcher and deleted after the call) and refuses
// every other method. Calls into one object may come from several threads.
#pragma once

#include <memory>

#include "config/BackupJobConfig.h"
#include "foundation/base/CStr.h"
#include "foundation/xmlrpc/KXRCallable.h"

class BackupSelectionStub : public KXRCallable {
 public:
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override;
};

class BackupJobOracleStub : public KXRCallable {
 public:
  // Reads the job from its XML document ("BackupJobConfig" element); a text that does
  // not parse throws xXMLParseFailed with the parser's error, one of another element
  // "Error parsing configuration".
  explicit BackupJobOracleStub(const CStr& configuration);

  const BackupJobConfig& Job() const { return *job_; }
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override;

 private:
  std::unique_ptr<BackupJobConfig> job_;
};
