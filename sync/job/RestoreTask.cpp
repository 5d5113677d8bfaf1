#include "sync/job/RestoreTask.h"

#include "foundation/base/KDException.h"

RestoreTask::RestoreTask(KestrelDiskAPI& disk) : disk_(disk) {}
RestoreTask::~RestoreTask() = default;

bool RestoreTask::Start(std::unique_ptr<RestoreFileList>) { return false; }
void RestoreTask::RunWith(std::unique_ptr<RestoreFileList>, QueuedSyncOperation*) {
  KD_THROW(xNotImplemented, "RestoreTask::RunWith");
}
void RestoreTask::Cancel() {}
bool RestoreTask::IsRunning() { return false; }
void RestoreTask::FillOperationReport(OperationReport&) {}
int64_t RestoreTask::GetOperationID() { return -1; }
void RestoreTask::Stop() {}
