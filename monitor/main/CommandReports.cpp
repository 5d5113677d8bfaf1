/*
 * Reports a failed command in three ways that differ in whether a dialog appears and at which
 * debug level the log takes it. The caller's exception is changed on the way: its location is
 * added before logging.
 */
#include "monitor/main/CommandReports.h"

#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"

bool IsLinkFailure(const KDException& e) { return e.code == xServiceTransport || e.code == xGatewayTransport; }

void ReportStandard(KDException& e, const char* sentence, const char* file, int line) {
  // Other failures go to the log without a dialog.
  if (IsLinkFailure(e)) ShowExceptionDialog(kSeverityError, e, sentence, nullptr);
  e.AddLocation(file, line, "");
  KD_REPORT(2, kReportError, e, "%s", sentence);
}

void ReportLogOnly(KDException& e, const char* sentence, int level, const char* file, int line) {
  e.AddLocation(file, line, "");
  KD_REPORT(level, kReportError, e, "%s", sentence);
}

void ReportDialogAlways(KDException& e, const char* sentence, const char* file, int line) {
  e.AddLocation(file, line, "");
  KD_REPORT(3, kReportError, e, "%s", sentence);
  ShowExceptionDialog(kSeverityError, e, sentence, nullptr);
}
