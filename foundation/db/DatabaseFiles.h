// The files SQLite keeps beside a database file: the write-ahead log ("-wal"), its
// shared-memory index ("-shm") and the rollback journal ("-journal"). A database file that
// is moved aside, replaced or deleted takes them along: left behind, SQLite would replay
// them into the next database file of that name and damage it.
//
// For closed databases only. Reentrant.
#pragma once

#include "foundation/base/CStr.h"

constexpr const char* kDatabaseCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Moves every companion of path to the same suffix after to, replacing what is there;
// where path has none, a file of that name at to is removed, so a stale companion is never
// taken for the moved file's. True when all of them went.
bool MoveDatabaseCompanions(const CStr& path, const CStr& to);
// The companions first, then the file itself (when there is one; otherwise a file at to
// goes); the file stays where it is when a companion could not be moved. True when
// everything went.
bool MoveDatabaseFile(const CStr& path, const CStr& to);
// A name to move a damaged database to without replacing an earlier one: base, or when
// base (or a companion of it) is taken, the first free "<base>.<n>" from 2 on.
CStr FreeDatabaseName(const CStr& base);
// Deletes the companions of path; true when none is left.
bool RemoveDatabaseCompanions(const CStr& path);
