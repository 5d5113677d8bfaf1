#include "monitor/wizard/WizardFailure.h"

#include "foundation/port/KestrelLog.h"
#include "monitor/ui/ErrorDialogs.h"

void ReportWizardFailure(KDException& e, const char* message, const char* file, int line) {
  e.AddLocation(file, line, "");
  KD_REPORT(3, kReportError, e, "%s", message);
  ShowExceptionDialog(kWizardSeverityError, e, message, nullptr);
}
