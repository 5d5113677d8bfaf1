// OperationInfoList: the operation lines of one daily or run log as read back for the
// monitor's log viewers. Entries and their texts live in the list's own arena, so a long
// log loads with few allocations; the list owns them and frees them all at once.
// Belongs to the thread that holds it.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/base/KestrelList.h"
#include "foundation/base/MemoryArena.h"

// One operation line. The texts point into the list's arena.
struct OperationInfo : KestrelListNode<1> {
  int32_t opType = 0;  // OperationType
  const char* bucket = "";
  const char* remotePath = "";
  int64_t fileSize = 0;
  int64_t amountTransferred = 0;
  int64_t startTime = 0;  // seconds since 1970
  int32_t duration = 0;   // seconds
  const char* result = "";
  const char* details = "";
};

class OperationInfoList : public KestrelList<OperationInfo, KNullMutex, 0> {
 public:
  static constexpr uint32_t kArenaBlockSize = 16384;

  OperationInfoList() : arena_(kArenaBlockSize) {}
  ~OperationInfoList() override { RemoveAll(false); }  // the arena frees the entries
  OperationInfoList(const OperationInfoList&) = delete;
  OperationInfoList& operator=(const OperationInfoList&) = delete;

  // Appends an entry with copies of the texts (an empty details text is shared, not
  // copied); null when no memory can be had.
  OperationInfo* AddEntry(int opType, std::string_view bucket, std::string_view remotePath, int64_t fileSize,
                          int64_t amountTransferred, int64_t startTime, int duration, std::string_view result,
                          std::string_view details);

 private:
  MemoryArena arena_;
};
