/*
 * Puts a formatted local time in brackets, with one fixed text for times that cannot be shown.
 */
#include "monitor/ui/DateTexts.h"

#include "foundation/text/KestrelLocalTime.h"

std::string CreatedText(int64_t timeStamp) {
  if (timeStamp <= 0) return "(creation date not known)";
  const CStr when = FormatTimestamp(timeStamp);
  if (when.IsEmpty()) return "(creation date not known)";
  return std::string("(created ") + when.c_str() + ")";
}
