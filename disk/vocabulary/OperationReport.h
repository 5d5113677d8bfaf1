// OperationReport: a snapshot of running or queued operations (of a disk, a vault or a
// service task) for the monitor, and its XML-RPC struct form (docs/link-records.md).
// Entries and their texts live in the report's arena and go with it; a report refers
// to no live operation. Not locked: one thread builds or reads a report at a time.
#pragma once

#include <cstdint>

#include "foundation/base/KestrelList.h"
#include "foundation/base/MemoryArena.h"
#include "foundation/xmlrpc/KXRSerializable.h"

struct OperationReportEntry : KestrelListNode<1> {
  int32_t opType = 0;       // OperationType
  int32_t operationID = 0;  // 0 for a queued operation
  const char* path = "";    // in the report's arena
  int32_t elapsedTime = 0;  // seconds
  int64_t totalProgress = 0;
  int64_t maxProgress = 0;
};

class OperationReport : public KestrelList<OperationReportEntry, KNullMutex, 0>, public KXRDirectlySerializable {
 public:
  static constexpr uint32_t kArenaBlockSize = 4000;

  OperationReport() = default;
  ~OperationReport() override = default;

  // Appends an entry with a copy of the path (null is stored as ""). Note the order:
  // maximum, then elapsed time, then progress.
  OperationReportEntry* AddEntry(int opType, int operationID, const char* path, int64_t maxProgress, int elapsedTime,
                                 int64_t totalProgress);

  // Appends "<struct>" with the members extraOperations (int), extraSize (64-bit) and
  // entries (an array of structs: opType, operationID, path, elapsedTime, totalProgress,
  // maxProgress), then "</struct>".
  void Serialize(CStr& out) const override;
  // Appends the entries of a <value> holding that struct and takes its extra counts.
  // No struct: "xNotSupported"; a member without name or value, entries without array
  // and data, or an array element that is not a struct: "xXMLParseFailed" (entries read
  // before the fault stay). Unknown members are skipped; missing ones read as 0 or "".
  void Deserialize(const KXMLElement& value) override;

  // Operations a producer counted but did not list, and their total size.
  int extraOperations = 0;
  int64_t extraSize = 0;

 private:
  MemoryArena arena_{kArenaBlockSize};
};
