// The conflict copies of the sync job: a local file set aside before a conflicting
// download takes its place, and a remote file moved aside where a local folder of the same
// name is to be synced. Each takes the first free name "<name> - Conflict N<.ext>" from
// N = 1 (SyncUtil::MakeConflictName) and never replaces anything that has that name.
//
// Threads: any thread (the sync job's); the disk must allow calls from it.
#pragma once

#include <functional>

#include "foundation/base/CStr.h"

class KestrelDiskAPI;

// Renames the local file or folder to its first free conflict name and answers that path.
// A name counts as taken when anything stands there, a dangling symbolic link included;
// a name that appears between the check and the rename is skipped for the next one. Any
// other failure of the rename throws xFileRenameFailed and leaves the path where it was.
CStr RenameLocalToConflict(const char* localPath);

// Moves the remote file to its first free conflict name on the disk (a move that never
// replaces a destination) and answers that path; a name that appears between the check
// and the move is skipped for the next one. Other failures of the disk are passed on.
CStr MoveRemoteToConflict(KestrelDiskAPI& disk, const char* remotePath, int64_t logID);

// Tests: called with the free name MoveRemoteToConflict found, just before its move.
// Empty: none. Set only while no sync runs.
void SetRemoteConflictProbeHook(std::function<void(const char* candidate)> hook);
