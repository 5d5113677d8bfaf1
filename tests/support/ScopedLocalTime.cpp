#include "tests/support/ScopedLocalTime.h"

#include <unicode/ucal.h>

#include <cstdlib>
#include <ctime>

#include "foundation/text/KestrelLocalTime.h"

namespace {

void SetICUZone(const std::u16string& zone) {
  UErrorCode status = U_ZERO_ERROR;
  ucal_setDefaultTimeZone(reinterpret_cast<const UChar*>(zone.c_str()), &status);
}

}  // namespace

ScopedLocalTime::ScopedLocalTime(const char* zone, const char* locale) {
  const char* tz = std::getenv("TZ");
  hadTZ_ = tz != nullptr;
  oldTZ_ = tz ? tz : "";
  UChar buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucal_getDefaultTimeZone(buffer, 128, &status);
  if (U_SUCCESS(status)) oldICUZone_.assign(reinterpret_cast<const char16_t*>(buffer), size_t(n));
  oldLocale_ = GetFormattingLocale();

  setenv("TZ", zone, 1);
  tzset();
  std::string z(zone);
  SetICUZone(std::u16string(z.begin(), z.end()));
  SetFormattingLocale(locale);
}

ScopedLocalTime::~ScopedLocalTime() {
  if (hadTZ_)
    setenv("TZ", oldTZ_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  if (!oldICUZone_.empty()) SetICUZone(oldICUZone_);
  SetFormattingLocale(oldLocale_.c_str());
}
