// The three ways a main-window command reports the failure of a service call: the
// standard report (shown only for a failure of the link, logged at level 2), log only,
// and a dialog always. Each appends the caller's place to the exception first.
// User-interface thread.
#pragma once

#include "foundation/base/KDException.h"

// True for the failures of the link itself ("xServiceTransport", "xGatewayTransport").
bool IsLinkFailure(const KDException& e);

// Shown with ShowExceptionDialog (error, the sentence) for a link failure; logged with
// the sentence at debug level 2 or higher.
void ReportStandard(KDException& e, const char* sentence, const char* file, int line);
// Logged with the sentence at debug level `level` or higher; nothing shown.
void ReportLogOnly(KDException& e, const char* sentence, int level, const char* file, int line);
// Logged at debug level 3 or higher and shown whatever the code.
void ReportDialogAlways(KDException& e, const char* sentence, const char* file, int line);
