// QueuedOperation: one change of an online disk that the write-back queue has accepted
// and not yet carried out against storage; the same record is a row of the cache
// database's "queuedoperations" table (docs/cache-database.md).
// Not locked: a record belongs to the queue that holds it (or to the thread that reads
// or builds it).
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"

struct QueuedOperation : KestrelListNode<1> {
  // Back to the state of a new record (a pooled record keeps its old fields otherwise).
  void Reset() {
    operationid = 0;
    optype = 0;
    path.Clear();
    srcpath.Clear();
    filesize = 0;
    attributes.Clear();
    attrset = false;
    inProgress = false;
    generation = 0;
    copyID = 0;
    ticket = 0;
  }

  int64_t operationid = 0;  // row id; 0 until stored
  int optype = 0;           // OperationType
  CStr path;                // target path; for ArchiveCleanup the day count as decimal text
  CStr srcpath;             // source of a copy or move; name of the cached copy of a write
  int64_t filesize = 0;     // size of a written file
  CStr attributes;          // packed name/value pairs to apply (any bytes)
  bool attrset = false;     // attributes is meaningful; of a copy or move (which has no
                            // attributes): it must not replace what is at its target
  bool inProgress = false;  // the queue's thread has started it (not stored)
  uint64_t generation = 0;  // CacheDB::Generation of the file holding its row (not stored)
  int64_t copyID = 0;       // a Write's copy: its cacheid when known, else 0 (not stored)
  uint64_t ticket = 0;      // what a caller awaits it by; 0 for a record loaded (not stored)
};
