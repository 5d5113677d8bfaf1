/*
 * Plays the online storage for the cache tests: a test edits maps of directories and file objects,
 * and the caches see the result through the listing, version check and touch overrides. Directory
 * version tags come from one counter, and editing a directory's entries leaves its tag alone, so a
 * test decides separately what changed and whether the caches can notice. One mutex guards the
 * maps, while hooks are copied under it and run after it is released.
 */
#include "tests/disk/support/CacheTestSupport.h"

#include "foundation/base/KDException.h"

void FakeStorage::AddDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  // A path that is already known keeps its entries and only gets a new tag.
  directories_[path].etag = NewEtagLocked();
}

void FakeStorage::RemoveDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  directories_.erase(path);
}

void FakeStorage::AddEntry(const std::string& directory, const std::string& name, const Entry& entry) {
  std::lock_guard<std::mutex> lock(lock_);
  // at() throws for an unknown directory, so a mistake in a test's setup shows up here instead of
  // creating a directory without a tag.
  directories_.at(directory).entries[name] = entry;
}

void FakeStorage::RemoveEntry(const std::string& directory, const std::string& name) {
  std::lock_guard<std::mutex> lock(lock_);
  directories_.at(directory).entries.erase(name);
}

void FakeStorage::ChangeElsewhere(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  directories_.at(path).etag = NewEtagLocked();
}

std::string FakeStorage::Etag(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = directories_.find(path);
  // An empty string stands for a directory that does not exist.
  return it == directories_.end() ? std::string() : it->second.etag;
}

void FakeStorage::SetFileObject(const std::string& path, const std::string& etag, int64_t modifiedTime) {
  std::lock_guard<std::mutex> lock(lock_);
  files_[path] = {etag, modifiedTime};
}

void FakeStorage::RepairOnNextListing(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  repair_[path] = true;
}

void FakeStorage::FailTouch(const std::string& path, int code) {
  std::lock_guard<std::mutex> lock(lock_);
  failTouch_[path] = code;
}

void FakeStorage::OnTouch(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(lock_);
  onTouch_ = std::move(hook);
}

void FakeStorage::OnObjectCheck(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(lock_);
  onObjectCheck_ = std::move(hook);
}

std::vector<std::string> FakeStorage::Touched() {
  std::lock_guard<std::mutex> lock(lock_);
  return touched_;
}

void FakeStorage::ResetCounts() {
  std::lock_guard<std::mutex> lock(lock_);
  // Only the records are reset; hooks, injected failures, pending repairs and the tag counter stay
  // as they are.
  touched_.clear();
  listings_ = 0;
  objectChecks_ = 0;
}

// The caller holds lock_. Tags run etag-1, etag-2 and so on and are not reused, so a directory
// removed and added again differs from its earlier self.
std::string FakeStorage::NewEtagLocked() { return "etag-" + std::to_string(nextEtag_++); }

std::unique_ptr<DirectoryList> FakeStorage::FetchDirectoryListing(const char* path, CStr& etag, bool& mustFlush) {
  listings_++;
  std::lock_guard<std::mutex> lock(lock_);
  auto it = directories_.find(path);
  if (it == directories_.end()) return nullptr;
  // A missing directory has returned above, so its pending repair waits until the path can be
  // listed. mustFlush is only ever set to true here; the caller must initialize it.
  if (repair_[path]) {
    repair_[path] = false;
    mustFlush = true;
  }
  auto list = std::make_unique<DirectoryList>();
  for (const auto& [name, e] : it->second.entries)
    list->AddEntry((std::string(path) + "/" + name).c_str(), e.isDirectory, e.size, e.modifiedTime, 4096);
  // Tag and entries are read under the same lock, so the tag belongs to exactly this listing.
  etag = it->second.etag.c_str();
  return list;
}

// Answers whether the caller's tag is out of date and, if so, replaces it: holding etag-3 when the
// directory is at etag-4 gives true and etag-4. A missing object counts as an empty tag.
bool FakeStorage::FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) {
  objectChecks_++;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(lock_);
    hook = onObjectCheck_;
  }
  // The mutex is not recursive, so the hook must run without it to be able to call back into this
  // storage. A change it makes is seen by the check below.
  if (hook) hook(path);
  std::lock_guard<std::mutex> lock(lock_);
  std::string current;
  if (directory) {
    auto it = directories_.find(path);
    if (it != directories_.end()) current = it->second.etag;
  } else {
    auto it = files_.find(path);
    if (it != files_.end()) {
      current = it->second.etag;
      // The time is filled in even when the tag matches and the answer is false.
      if (modifiedTime) *modifiedTime = it->second.modifiedTime;
    }
  }
  if (current == etag.c_str()) return false;
  etag = current.c_str();
  return true;
}

void FakeStorage::TouchDirectory(const char* path, CStr& etag) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(lock_);
    hook = onTouch_;
  }
  if (hook) hook(path);
  std::lock_guard<std::mutex> lock(lock_);
  const int code = failTouch_[path];
  // An injected failure comes before the lookup and leaves both the tag and the touched list
  // unchanged.
  if (code) throw KDException(code, __FILE__, __LINE__, "", "injected", "touch of %s failed", path);
  auto it = directories_.find(path);
  if (it == directories_.end()) KD_THROW(xFileNotFound, "no directory %s", path);
  it->second.etag = NewEtagLocked();
  etag = it->second.etag.c_str();
  touched_.push_back(path);
}

void RecordingLossObserver::Notify(int, std::unique_ptr<CacheDBLoss> loss) {
  std::lock_guard<std::mutex> lock(lock_);
  losses_.push_back(*loss);
}

std::vector<CacheDBLoss> RecordingLossObserver::Losses() {
  std::lock_guard<std::mutex> lock(lock_);
  return losses_;
}

std::vector<std::string> LeafNames(const DirectoryList& list) {
  std::vector<std::string> names;
  for (const DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e)) names.emplace_back(e->LeafName());
  return names;
}
