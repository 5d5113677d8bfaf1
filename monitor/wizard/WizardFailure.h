// How the wizards report a failure: the catching place is added to the exception, it is
// written to the debug log as an error when the debug level is above 2 (under the log
// lock), and shown in the error dialog (severity error) under a fixed message naming the
// failed step. User-interface thread.
#pragma once

#include "foundation/base/KDException.h"

// The monitor's error title of the shown failures.
constexpr int kWizardSeverityError = 2;

// file, line: the catching place. message: UTF-8.
void ReportWizardFailure(KDException& e, const char* message, const char* file, int line);

#define KDM_REPORT_FAILURE(e, message) ReportWizardFailure((e), (message), __FILE__, __LINE__)
