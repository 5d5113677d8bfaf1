// KestrelSetting: a process-wide text setting whose default is a value built into the
// program (a host, a key, a constant, a system file). Code reads the setting where it
// would have used the constant; the settings layer or a test changes it. Define one at
// namespace scope with literal texts, and declare it extern in the header of its unit:
//   KestrelSetting machineIDConstantSetting("machineIDConstant", "e83d...");
// Every setting registers itself under its name, so a settings reader can set it by name.
// Any thread may call these; a change applies to reads that start later.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"

class KestrelSetting {
 public:
  // name and defaultValue are static texts that the setting does not own.
  KestrelSetting(const char* name, const char* defaultValue);
  KestrelSetting(const KestrelSetting&) = delete;
  KestrelSetting& operator=(const KestrelSetting&) = delete;

  const char* Name() const { return name_; }
  const char* Default() const { return default_; }

  CStr Get() const;
  // A null value goes back to the default.
  void Set(const char* value);
  void Reset() { Set(nullptr); }
  bool IsDefault() const;

  // The registered setting of that name (exact comparison); null when there is none.
  // Only settings of units linked into the program are registered.
  static KestrelSetting* Find(const char* name);
  // Every registered setting of that name: units that read the same value define it
  // each (the admin group), and a settings reader sets them all.
  static std::vector<KestrelSetting*> FindAll(const char* name);
  // Every registered setting back to its default (tests).
  static void ResetAll();

 private:
  const char* const name_;
  const char* const default_;
  mutable std::mutex lock_;
  std::string value_;               // guarded by lock_
  bool overridden_ = false;         // guarded by lock_
  KestrelSetting* next_ = nullptr;  // registry link, written once under the registry lock
};

// Sets a setting for the life of a scope and puts the previous value back (tests).
class ScopedKestrelSetting {
 public:
  ScopedKestrelSetting(KestrelSetting& setting, const char* value);
  ~ScopedKestrelSetting();
  ScopedKestrelSetting(const ScopedKestrelSetting&) = delete;
  ScopedKestrelSetting& operator=(const ScopedKestrelSetting&) = delete;

 private:
  KestrelSetting& setting_;
  bool wasDefault_;
  CStr previous_;
};
