#include "tests/support/TestRoot.h"

#include <cstdlib>

#include "foundation/port/KestrelLog.h"

TestRoot::TestRoot() {
  SetEnv("KESTRELDISK_ROOT", dir_.Path().c_str());
  SetEnv("HOME", "/home/tester");
  SetEnv("XDG_CACHE_HOME", nullptr);
  SetEnv("XDG_CONFIG_HOME", nullptr);
  ResetMonitorLogPath();
}

TestRoot::~TestRoot() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second.first)
      setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
  ResetMonitorLogPath();
}

void TestRoot::SetEnv(const char* name, const char* value) {
  const char* old = std::getenv(name);
  saved_.push_back({name, {old != nullptr, old ? old : ""}});
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}
