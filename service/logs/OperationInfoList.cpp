/*
 * Builds each log entry and its texts in the list's arena, and links the entry into the list once
 * it is complete.
 */
#include "service/logs/OperationInfoList.h"

#include <new>
#include <type_traits>

static_assert(std::is_trivially_destructible_v<OperationInfo>, "entries are freed with the arena, never destroyed");

OperationInfo* OperationInfoList::AddEntry(int opType, std::string_view bucket, std::string_view remotePath,
                                           int64_t fileSize, int64_t amountTransferred, int64_t startTime, int duration,
                                           std::string_view result, std::string_view details) {
  void* memory = arena_.AllocAligned(sizeof(OperationInfo), alignof(OperationInfo));
  if (!memory) return nullptr;
  auto* e = new (memory) OperationInfo;
  const auto copy = [this](std::string_view text) -> const char* {
    // The shared literal costs no arena memory and outlives the list.
    if (text.empty()) return "";
    return arena_.StrNDup(text.data(), text.size());
  };
  e->opType = opType;
  e->bucket = copy(bucket);
  e->remotePath = copy(remotePath);
  e->fileSize = fileSize;
  e->amountTransferred = amountTransferred;
  e->startTime = startTime;
  e->duration = duration;
  e->result = copy(result);
  e->details = copy(details);
  // An entry with a failed copy is not linked; its memory stays in the arena until that is freed.
  if (!e->bucket || !e->remotePath || !e->result || !e->details) return nullptr;
  AddTail(e);
  return e;
}
