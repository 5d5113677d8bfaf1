// SimpleEventQueue: event records waiting for the monitor's poll, oldest first, as
// ready-formatted text (`<event type="...">payload</event>`), so that a poll only
// concatenates. A byte cap drops the oldest records, never the new one. Records asked
// to be de-duplicated (the drive mappings) are also kept in a set, so an equal one
// already queued is found without walking the queue.
//
// Threads: any thread may add (the notifications run on their senders' threads) and
// take; both serialise on lock_. Record format: docs/link-events.md.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "foundation/base/CStr.h"

class SimpleEventQueue {
 public:
  // cap: the most bytes of records kept (0: no cap).
  explicit SimpleEventQueue(size_t cap = 0) : cap_(cap) {}
  SimpleEventQueue(const SimpleEventQueue&) = delete;
  SimpleEventQueue& operator=(const SimpleEventQueue&) = delete;

  // Queues the record of type and payload (payload is well-formed XML content). With
  // deduplicate, nothing happens when a record of exactly that text, also queued with
  // deduplicate, is waiting. Then drops the oldest records while the queue holds more
  // than the cap, never the new one. Never fails its caller but for memory.
  void AddEvent(const char* type, const CStr& payload, bool deduplicate);
  void AddEvent(const char* type, const char* payload, bool deduplicate);

  // Removes and answers the oldest records, concatenated: as many as fit below limit
  // bytes, and always the first even when it alone reaches the limit. "" when none wait.
  CStr TakeEvents(size_t limit);

  // Moves every record, oldest first, to the end of target (under target's cap).
  void MoveTo(SimpleEventQueue& target);

  size_t QueuedBytes() const;
  size_t QueuedCount() const;
  size_t Cap() const { return cap_; }

 private:
  struct Record {
    std::string text;
    bool deduplicated;
  };
  void PopOldest();                                 // lock_ held
  void Append(std::string text, bool deduplicate);  // lock_ held

  const size_t cap_;
  mutable std::mutex lock_;
  std::deque<Record> records_;                  // guarded by lock_
  std::unordered_set<std::string_view> dedup_;  // guarded by lock_: views of the deduplicated records' texts
  size_t queuedBytes_ = 0;                      // guarded by lock_
};
