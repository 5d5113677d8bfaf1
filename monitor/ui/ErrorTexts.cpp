/*
 * Turns an exception and the caller's optional strings into the finished strings of the error
 * windows, and builds the help addresses and the start-up button list. MakeErrorDialogTexts
 * gathers title, message, detail and the foundation's report in one struct; MoreInformationURL
 * picks a key and passes it to HelpPageURL. Nothing here keeps state between calls.
 */
#include "monitor/ui/ErrorTexts.h"

#include <wx/defs.h>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KDExceptionReport.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelHosts.h"

CStr ErrorDialogTitle(int severity) {
  switch (severity) {
    case kSeverityInfo:
      return "Kestrel Disk Server Edition Info";
    case kSeverityWarning:
      return "Kestrel Disk Server Edition Warning";
    case kSeverityError:
      return "Kestrel Disk Server Edition Error";
    default:
      return "";
  }
}

// The exception's code outranks the caller: for the three link failures message is ignored even
// when it is given.
CStr ErrorDialogMessage(const KDException& e, const char* message) {
  switch (e.code) {
    case xServiceTransport:
      return "Kestrel Disk Server Edition is unable to communicate with the service.  Please ensure that the service "
             "is running.";
    case xBadObjectHandle:
      return "Another client has connected to the Kestrel Disk Server Edition Service.";
    case xGatewayTransport:
      return "Kestrel Disk Server Edition is unable to communicate with the remote service.";
    default:
      return message ? message : "";
  }
}

CStr ErrorDialogDetail(const KDException& e, const char* detail) {
  if (e.errorDetails.IsEmpty()) return detail ? detail : "";
  CStr text = e.errorDetails;
  // With errorDetails "Upload failed" and serverMessage "Access denied" the result is two lines. A
  // consistency-check failure keeps only the first, and without errorDetails the server's message
  // is not used at all.
  if (e.code != xConsistencyCheck && !e.serverMessage.IsEmpty()) text.AppendFormat("\n%s", e.serverMessage);
  return text;
}

ErrorDialogTexts MakeErrorDialogTexts(int severity, const KDException& e, const char* message, const char* detail) {
  ErrorDialogTexts texts;
  texts.title = ErrorDialogTitle(severity);
  texts.message = ErrorDialogMessage(e, message);
  texts.detail = ErrorDialogDetail(e, detail);
  // The caller's detail goes to the report even when the exception's own text has displaced it
  // from the detail line.
  texts.report = FormatExceptionReport(severity, &e, detail);
  return texts;
}

CStr ErrorDetailsText(const char* message, const char* report) {
  return CStr::Format("%s\n\n%s", message ? message : "", report ? report : "");
}

CStr HelpPageURL(const char* urlIndex) {
  // The key may be a storage server's error code, so it is encoded; a raw '&' or '#' would end the
  // urlindex value early.
  return CStr::Format("https://%s/help/redirect.aspx?urlindex=%s", KestrelHosts::Get().webServicesHost,
                      URLEncodeQuery(urlIndex));
}

CStr HelpRedirectURL(const char* urlIndex) {
  return CStr::Format("https://%s/redir.ashx?urlindex=%s", KestrelHosts::Get().webServicesHost,
                      URLEncodeQuery(urlIndex));
}

CStr MoreInformationURL(const KDException& e) {
  return HelpPageURL(e.serverCode.IsEmpty() ? e.codeString.c_str() : e.serverCode.c_str());
}

std::vector<StartupDialogButton> StartupDialogButtons(bool showRetry, bool showRestartSetup) {
  std::vector<StartupDialogButton> buttons;
  if (showRetry) buttons.push_back({wxID_RETRY, "&Retry"});
  if (showRestartSetup) buttons.push_back({wxID_OK, "Restart First Time &Setup"});
  // Added whatever the flags say, so the list is not empty; with both flags false this button is
  // first and therefore the default.
  buttons.push_back({wxID_CANCEL, "E&xit"});
  return buttons;
}
