// Sets the local time zone (TZ for the C library and ICU's default zone) and the date
// formatting locale for one test; the previous ones come back on destruction.
// One thread at a time.
#pragma once

#include <string>

#include "foundation/base/CStr.h"

class ScopedLocalTime {
 public:
  ScopedLocalTime(const char* zone, const char* locale);
  ~ScopedLocalTime();
  ScopedLocalTime(const ScopedLocalTime&) = delete;
  ScopedLocalTime& operator=(const ScopedLocalTime&) = delete;

 private:
  bool hadTZ_;
  std::string oldTZ_;
  std::u16string oldICUZone_;
  CStr oldLocale_;
};
