// The text forms of a KDException for people: the multi-line report (debug log file,
// service console), the one-line form and the system-log summary. Reentrant; any thread
// may call these. Credentials in messages, headers and bodies are redacted.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

// The multi-line report. type: 0 information, 1 warning, 2 error. The exception and the
// message may each be null. See docs/debug-log.md for the layout.
CStr FormatExceptionReport(int type, const KDException* e, const char* message);

// One line per exception of the chain: "identifier - message", or the identifier alone.
CStr FormatExceptionSummary(const KDException& e);

// The whole chain on one line: "[ERROR]: [prefix] [Code: ..] [Time: ..] [Message: ..]",
// HTTP details and, with withLocations, "[Location: file:line function|...]". Line breaks
// in the texts become '|'.
CStr FormatExceptionLine(int type, const KDException& e, const char* prefix, bool withLocations);
