// The date forms of HTTP headers (RFC 1123) and of XML documents (ISO 8601), in UTC,
// as seconds since 1970. Reentrant; any thread may call these.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

// "Thu, 01 Jan 1970 00:00:00 GMT"; a negative time is written as 0.
CStr FormatHTTPDate(int64_t time);

// Reads the form above; 0 unless all seven fields are read. The day name is not
// checked; an unknown month name counts as January.
int64_t ParseHTTPDate(const char* text);

// "1970-01-01T00:00:00.0Z"; a negative time is written as 0.
CStr FormatISO8601Date(int64_t time);

// Reads "year-month-dayThour:minute:second" as UTC; 0 unless all six fields are read.
// Fractions of seconds and a zone letter after them are ignored.
int64_t ParseISO8601Date(const char* text);
