// LegacyQueueLog: the write-back queue log that the 1.0 client kept in a disk's cache
// folder ("2._-tmp.queuedoperations_-log.file"): records of queued operations and
// completion lines (docs/write-back-queue.md has the layout). Parsing keeps the
// records the log still holds, that is those no completion line has ended yet; it stops
// at the first broken record (a line longer than 1023 bytes, a missing or malformed
// line, an unknown version) and keeps what came before it.
// Pure parsing of one file; reentrant.
#pragma once

#include <cstdint>
#include <deque>

#include "foundation/base/CStr.h"

struct LegacyQueueRecord {
  int code = 0;  // OperationType code; kept (as a placeholder) also when not imported
  CStr path;     // "*" in the log stands for ""
  CStr source;
  int64_t size = 0;
  CStr attributes;       // version 6; "*" is none; 0x01 bytes stand for zero bytes
  bool hasTemp = false;  // source is "/.tmp/<n>.temp"
  unsigned tempNumber = 0;

  // Codes the write-back queue takes over: CopyFile, Write, DeleteFile, DeleteDir,
  // CreateDir, SetAttr, ChkDsk, ArchiveCleanup.
  bool IsImported() const;
};

struct LegacyQueueLog {
  static constexpr unsigned kMaxLine = 1023;

  std::deque<LegacyQueueRecord> records;  // still pending, oldest first
  bool broken = false;                    // stopped at a broken record
  CStr problem;                           // what was broken, with its line number
};

// The records of the log file; a file that cannot be read gives broken with the reason.
LegacyQueueLog ParseLegacyQueueLog(const char* fileName);

// The name of the 1.0 client's temporary file "/.tmp/<n>.temp" in the cache folder.
CStr LegacyTempFileName(unsigned number);
