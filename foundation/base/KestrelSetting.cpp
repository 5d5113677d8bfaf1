/*
 * Keeps text settings on a singly linked list that each constructor appends to, and answers reads
 * from an override or else the built-in default. One lock guards the list and another inside each
 * setting guards its value. ResetAll takes the list lock first and then each setting's, so code
 * that holds a setting's lock must not reach for the list lock.
 */
#include "foundation/base/KestrelSetting.h"

#include <cstring>

namespace {

// Constant-initialised, so settings defined in any unit can register during static
// initialisation.
std::mutex g_registryLock;
KestrelSetting* g_first = nullptr;  // guarded by g_registryLock
KestrelSetting* g_last = nullptr;   // guarded by g_registryLock

}  // namespace

KestrelSetting::KestrelSetting(const char* name, const char* defaultValue)
    : name_(name ? name : ""), default_(defaultValue ? defaultValue : "") {
  std::lock_guard<std::mutex> lock(g_registryLock);
  // Appending at the tail keeps registration order, so Find returns the earliest registered of
  // several settings that share a name.
  if (g_last)
    g_last->next_ = this;
  else
    g_first = this;
  g_last = this;
}

CStr KestrelSetting::Get() const {
  std::lock_guard<std::mutex> lock(lock_);
  if (!overridden_) return CStr(default_);
  return CStr(std::string_view(value_));
}

void KestrelSetting::Set(const char* value) {
  std::lock_guard<std::mutex> lock(lock_);
  // The flag, not an empty value_, marks an override: Set("") makes Get answer the empty text,
  // while Set(nullptr) brings the default back.
  overridden_ = value != nullptr;
  value_ = value ? value : "";
}

bool KestrelSetting::IsDefault() const {
  std::lock_guard<std::mutex> lock(lock_);
  return !overridden_;
}

KestrelSetting* KestrelSetting::Find(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(g_registryLock);
  for (KestrelSetting* s = g_first; s; s = s->next_)
    if (std::strcmp(s->name_, name) == 0) return s;
  return nullptr;
}

std::vector<KestrelSetting*> KestrelSetting::FindAll(const char* name) {
  std::vector<KestrelSetting*> found;
  if (!name) return found;
  std::lock_guard<std::mutex> lock(g_registryLock);
  for (KestrelSetting* s = g_first; s; s = s->next_)
    if (std::strcmp(s->name_, name) == 0) found.push_back(s);
  return found;
}

void KestrelSetting::ResetAll() {
  std::lock_guard<std::mutex> lock(g_registryLock);
  for (KestrelSetting* s = g_first; s; s = s->next_) s->Reset();
}

ScopedKestrelSetting::ScopedKestrelSetting(KestrelSetting& setting, const char* value)
    : setting_(setting), wasDefault_(setting.IsDefault()), previous_(setting.Get()) {
  setting_.Set(value);
}

// Passing null when the setting was at its default keeps IsDefault true afterwards; writing the
// saved text back would leave an override equal to the default.
ScopedKestrelSetting::~ScopedKestrelSetting() { setting_.Set(wasDefault_ ? nullptr : previous_.c_str()); }
