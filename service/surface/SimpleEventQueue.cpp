/*
 * Formats each event as text before taking the lock, then appends it under lock_ to a deque that
 * polls drain from the front. The records, the set of de-duplicated texts and the byte total
 * change together, so every append or removal has to keep all three in step. The public methods
 * take the lock themselves, while Append and PopOldest rely on their caller holding it.
 */
#include "service/surface/SimpleEventQueue.h"

void SimpleEventQueue::AddEvent(const char* type, const CStr& payload, bool deduplicate) {
  const std::string_view typeText = type ? std::string_view(type) : std::string_view();
  std::string text;
  // The 23 is the fixed markup: 13 characters up to the opening quote, 2 to close the tag and 8
  // for the end tag.
  text.reserve(typeText.size() + payload.Length() + 23);
  text.append("<event type=\"").append(typeText).append("\">").append(payload.View()).append("</event>");

  std::lock_guard<std::mutex> guard(lock_);
  Append(std::move(text), deduplicate);
}

void SimpleEventQueue::Append(std::string text, bool deduplicate) {
  if (deduplicate && dedup_.count(text)) return;
  records_.push_back({std::move(text), deduplicate});
  // Deque elements never move while others are added or removed, so the view stays valid
  // until this record is popped.
  if (deduplicate) dedup_.insert(records_.back().text);
  queuedBytes_ += records_.back().text.size();
  while (cap_ > 0 && queuedBytes_ > cap_ && records_.size() > 1) PopOldest();  // never the new one
}

void SimpleEventQueue::AddEvent(const char* type, const char* payload, bool deduplicate) {
  AddEvent(type, CStr(payload ? payload : ""), deduplicate);
}

// The two locks are held one after the other, never together, so opposite moves between two queues
// cannot deadlock. In between, the records are in neither queue.
void SimpleEventQueue::MoveTo(SimpleEventQueue& target) {
  if (&target == this) return;
  std::deque<Record> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    taken.swap(records_);
    // The views point into the records now held by taken and would dangle once it is gone.
    dedup_.clear();
    queuedBytes_ = 0;
  }
  std::lock_guard<std::mutex> guard(target.lock_);
  // Append applies the target's own rules: a de-duplicated record already waiting there is
  // dropped, and its cap may push out older ones.
  for (Record& r : taken) target.Append(std::move(r.text), r.deduplicated);
}

void SimpleEventQueue::PopOldest() {
  Record& oldest = records_.front();
  // The set's view reads the record's text, so it has to be erased before the pop frees that text.
  if (oldest.deduplicated) dedup_.erase(oldest.text);
  queuedBytes_ -= oldest.text.size();
  records_.pop_front();
}

CStr SimpleEventQueue::TakeEvents(size_t limit) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t length = 0;
  size_t count = 0;
  for (const Record& r : records_) {
    // The total stays strictly below limit: with limit 100 and records of 40, 59 and 1 bytes, the
    // first two go (99) and the third waits, since it would make exactly 100.
    if (count > 0 && length + r.text.size() >= limit) break;
    length += r.text.size();
    count++;
  }
  CStr out(unsigned(length < CStr::kMaxLength ? length : CStr::kMaxLength));
  for (size_t i = 0; i < count; i++) {
    const std::string& text = records_.front().text;
    out.Append(text.data(), unsigned(text.size()));
    PopOldest();
  }
  return out;
}

size_t SimpleEventQueue::QueuedBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queuedBytes_;
}

size_t SimpleEventQueue::QueuedCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.size();
}
