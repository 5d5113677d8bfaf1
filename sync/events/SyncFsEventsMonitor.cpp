/*
 * Keeps the disk manager pointer and ends the event thread on destruction.
 */
#include "sync/events/SyncFsEventsMonitor.h"

SyncFsEventsMonitor::SyncFsEventsMonitor(KestrelDiskManager* diskManager)
    : AsyncThread("SyncFsEventsMonitor"), diskManager_(diskManager) {}

// Qualified by class, because Stop is pure virtual at this level.
SyncFsEventsMonitor::~SyncFsEventsMonitor() { AsyncThread::Stop(); }
