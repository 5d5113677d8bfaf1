/*
 * Converts an old-format disk into a new one on the task's thread and hands one of the two back to
 * the host. Start builds both disks and the converter under lock_; Run then checks the old disk,
 * converts, checks the new disk, closes both and registers the result. Until the new disk is
 * accepted, each failed or stopped path goes through KeepOldDisk. Cancel, reports and Stop reach
 * the shared objects from other threads under lock_, and Stop releases it before joining because
 * Run needs it to close the disks.
 */
#include "service/tasks/UpgradeBucketTask.h"

#include <utility>

#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/simple/KestrelDiskConverter.h"
#include "disk/simple/KestrelDiskLegacy.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "service/tasks/IUpgradeBucketHost.h"

UpgradeBucketTask::UpgradeBucketTask() : AsyncThread("UpgradeBucketTask"), operationID_(AllocateOperationID()) {}

UpgradeBucketTask::~UpgradeBucketTask() {
  Stop();
  // Freed only after Stop has joined the thread, since Run reads oldConfig_ and newConfig_, which
  // point into this copy.
  config_.reset();
}

void UpgradeBucketTask::Start(IUpgradeBucketHost* host, std::unique_ptr<GlobalConfig> config, BucketConfig* oldConfig,
                              BucketConfig* newConfig, bool deleteOld) {
  host_ = host;
  // Ownership is taken before any assertion can throw, so the copy belongs to the task even when
  // Start fails.
  config_ = std::move(config);
  oldConfig_ = oldConfig;
  newConfig_ = newConfig;
  deleteOld_ = deleteOld;
  KD_ASSERT(host_ && config_ && oldConfig_ && newConfig_);
  KD_ASSERT_TEXT(GetBucketTypeFromName(oldConfig_->bucketName.value.c_str(), oldConfig_->accessKey.value.c_str(),
                                       atAmazonPersonal) == btLegacy,
                 "GetBucketTypeFromName(oldBucketConfig->bucketName.value, oldBucketConfig->accessKey.value, "
                 "atAmazonPersonal) == btLegacy");
  KD_ASSERT_TEXT(GetBucketTypeFromName(newConfig_->bucketName.value.c_str(), newConfig_->accessKey.value.c_str(),
                                       atAmazonPersonal) == btAdv,
                 "GetBucketTypeFromName(newBucketConfig->bucketName.value, newBucketConfig->accessKey.value, "
                 "atAmazonPersonal) == btAdv");

  {
    KScopedLock guard(lock_);
    displayName_ = oldConfig_->GetDisplayName();
    try {
      source_.reset(makeSource ? makeSource() : new KestrelDiskLegacyS3());
      destination_.reset(makeDestination ? makeDestination() : new KestrelDiskAdvS3());
      source_->SetOnlineCheck(onlineCheck);
      destination_->SetOnlineCheck(onlineCheck);
      source_->Configure(oldConfig_, nullptr, nullptr);
      destination_->Configure(newConfig_, nullptr, nullptr);
    } catch (KDException&) {
      // Either disk may be missing, depending on which step threw. Those that exist are shut down
      // before being freed, and converter_ is still null, so Cancel and reports find nothing to
      // use.
      if (source_) source_->Shutdown();
      if (destination_) destination_->Shutdown();
      source_.reset();
      destination_.reset();
      throw;
    }
    converter_ = std::make_unique<KestrelDiskConverter>();
    converter_->SetSource(source_.get());
    converter_->SetDestination(destination_.get());
    converter_->SetOnlineCheck(onlineCheck);
    if (converterSleeper) converter_->SetSleeper(converterSleeper);
  }
  startTime_.store(GetCurrentTime(), std::memory_order_relaxed);
  AsyncThread::Start();
}

void UpgradeBucketTask::Cancel() {
  KScopedLock guard(lock_);
  // Only the converter is told. The thread gets no stop request and carries on to the IsFinished
  // test in Run, which decides which disk is kept.
  if (converter_) converter_->Cancel();
}

void UpgradeBucketTask::FillOperationReport(OperationReport& report) {
  if (!IsRunning()) return;
  // Keeps the disks and the converter from being freed while they are queried; Run may close the
  // disks at the same moment, after which just the converter's entry is left.
  KScopedLock guard(lock_);
  if (converter_) {
    report.AddEntry(OperationType::UpgradeBucket, int(operationID_), displayName_.c_str(), converter_->Total(),
                    int(GetCurrentTime() - startTime_.load(std::memory_order_relaxed)), converter_->Processed());
  }
  if (source_) source_->GetOperationReport(&report);
  if (destination_) destination_->GetOperationReport(&report);
}

// Cancels first so that the thread's current work ends soon, then joins without holding lock_,
// because CloseDisks on that thread takes it and would otherwise deadlock.
void UpgradeBucketTask::Stop() {
  {
    KScopedLock guard(lock_);
    if (converter_) converter_->Cancel();
    if (source_) source_->CancelOperation(-1);
    if (destination_) destination_->CancelOperation(-1);
  }
  AsyncThread::Stop();
  {
    KScopedLock guard(lock_);
    // Has to follow the join: Run still asks the converter for its counts after it has closed the
    // disks.
    converter_.reset();
  }
  CloseDisks();
}

// Detaches the converter before freeing the disks it points to. Calling this twice is harmless,
// which matters because Run closes the disks and Stop does so again.
void UpgradeBucketTask::CloseDisks() {
  KScopedLock guard(lock_);
  if (converter_) {
    converter_->SetSource(nullptr);
    converter_->SetDestination(nullptr);
  }
  if (source_) {
    source_->Shutdown();
    source_.reset();
  }
  if (destination_) {
    destination_->Shutdown();
    destination_.reset();
  }
}

void UpgradeBucketTask::KeepOldDisk() {
  CloseDisks();
  try {
    // The host takes ownership, so it gets a copy and oldConfig_ stays valid inside config_. The
    // disks are closed beforehand, so the host does not start a disk the task still has open.
    host_->AddBucket(std::make_unique<BucketConfig>(*oldConfig_, false));
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to re-add the old online disk configuration after conversion failure");
  }
  host_->SaveConfig(2);
}

void UpgradeBucketTask::Run() {
  if (!converter_) return;

  // The old disk's files are the conversion's total; without a count the total stays 0
  // (it only sets the progress maximum) and the old disk is never deleted.
  int total = 0;
  // Stays false when the check throws, which later keeps the old disk from being deleted.
  bool oldCheckPassed = false;
  try {
    int issues = 0, fixed = 0, files = 0, directories = 0;
    static_cast<IConverterSource&>(*source_).RunConsistencyCheck(issues, fixed, files, directories);
    total = files;
    oldCheckPassed = issues == 0;
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Consistency check on old online disk failed");
  }

  if (StopRequested()) {
    KeepOldDisk();
    return;
  }

  // Progress time starts over here, leaving out the time spent checking the old disk.
  startTime_.store(GetCurrentTime(), std::memory_order_relaxed);
  try {
    converter_->Run(total);
    destination_->ExpireDirectoryCache();
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Online disk conversion failed");
  }
  // IsFinished decides, not the exception above, which is just reported. A cancelled conversion
  // that returns without throwing therefore also brings the old disk back.
  if (!converter_->IsFinished()) {
    KeepOldDisk();
    return;
  }

  // A failed check of the new disk does not undo the switch; the new disk is still registered, and
  // the result only blocks deletion of the old one.
  bool newCheckPassed = false;
  try {
    int failed = 0, fixed = 0, files = 0, directories = 0;
    destination_->RunConsistencyCheck(failed, fixed, files, directories, false);
    newCheckPassed = failed == 0;
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "The consistency check on the new online disk failed");
  }

  // The task's own instance of the new disk has to be closed before the host starts one from the
  // same settings.
  CloseDisks();

  try {
    host_->AddBucket(std::make_unique<BucketConfig>(*newConfig_, false));
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "An error occurred while adding tje converted online disk to the configuration");
    deleteOld_ = false;
    KeepOldDisk();
    return;
  }

  if (deleteOld_) {
    // The old disk goes only when the new one holds everything the old check counted.
    const bool complete = converter_->Failed() == 0 && converter_->Processed() == total;
    // With 120 files counted, 119 processed or a single failure is enough to keep the old disk, as
    // is an issue in either check.
    if (complete && oldCheckPassed && newCheckPassed) {
      try {
        // The new disk is already in the configuration, so a failure here is reported and the
        // settings are still saved.
        host_->DeleteBucket(atAmazonPersonal, oldConfig_->bucketName.value.c_str(),
                            oldConfig_->accessKey.value.c_str());
      } catch (KDException& e) {
        KD_REPORT(3, kReportError, e, "An error occurred while deleting the old online disk after conversion");
      }
    } else {
      // Built only to carry the code and text into the report; it is never thrown.
      const KDException kept = KD_EXCEPTION(xUpgradeErrorsOccurred, "Old online disk not deleted");
      KD_REPORT(3, kReportError, kept, "One or more errors occurred during the upgrade process");
    }
  }
  host_->SaveConfig(2);
}
