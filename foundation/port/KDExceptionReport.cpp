/*
 * Turns a KDException and its chain of inner exceptions into text in three layouts. Each formatter
 * walks the chain from the outermost exception through Inner() until null, appending to a local
 * string it returns, so no state is shared between calls. Messages, server messages, headers and
 * bodies pass through RedactSecrets as they are appended. The report and the one-line form share
 * the small helpers for file names and for deciding whether HTTP details appear.
 */
#include "foundation/port/KDExceptionReport.h"

#include <cstring>
#include <ctime>

#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelRedact.h"

namespace {

// The file of a location without its folders.
const char* ShortFile(const CStr& file) {
  // The result points into the argument's own buffer, so it is valid only while that string lives.
  // "a/b/x.cpp" gives "x.cpp"; a name without a slash comes back whole.
  const char* slash = std::strrchr(file.c_str(), '/');
  return slash ? slash + 1 : file.c_str();
}

bool HasHTTPDetails(const KDException& e) {
  // A bad HTTP result counts even with no headers or server code, so its result code still gets
  // printed.
  return e.code == xHTTPBadResult || !e.headers.IsEmpty() || !e.serverCode.IsEmpty();
}

// asctime of the local time, without its line break.
CStr AscTime(int64_t seconds) {
  const time_t t = time_t(seconds);
  struct tm tm {};
  char buffer[64] = {};
  // asctime_r needs room for at least 26 bytes. If either conversion fails the text is empty, and
  // the one-line form shows "[Time: ] ".
  if (!localtime_r(&t, &tm) || !asctime_r(&tm, buffer)) return CStr();
  CStr text(buffer);
  text.TrimRight("\n");
  return text;
}

}  // namespace

CStr FormatExceptionReport(int type, const KDException* e, const char* message) {
  const char* word = type == 1 ? "Warning" : type == 2 ? "Error" : "Informational";
  CStr report;
  report.Reserve(1024);
  report.AppendFormat("%s Details (Kestrel Disk Server Edition 3.23.0.0 Linux)\n", word);
  report.Append("------------------------\n");
  if (message && *message) report.AppendFormat("%s\n", RedactSecrets(CStr(message)));
  const int offset = GetUTCOffsetHours();
  // With a null exception the loop is skipped, leaving the heading and any message.
  for (const KDException* x = e; x; x = x->Inner()) {
    if (x != e) report.Append("-- Inner Exception: --\n");
    report.AppendFormat("Exception Code: %s (%d)\n", x->codeString, x->code);
    report.AppendFormat("Time: %s", FormatTimestamp(x->exceptionTime));
    // A negative offset brings its own minus sign: 2 prints "(GMT+2)", -5 prints "(GMT-5)".
    report.AppendFormat(offset >= 0 ? " (GMT+%d)\n" : " (GMT%d)\n", offset);
    if (!x->errorDetails.IsEmpty()) report.AppendFormat("Detailed Message: %s\n", RedactSecrets(x->errorDetails));
    if (HasHTTPDetails(*x)) {
      if (!x->serverCode.IsEmpty())
        report.AppendFormat("Server Error Code: %s\nDetailed Server Message: %s\n", x->serverCode,
                            RedactSecrets(x->serverMessage));
      report.AppendFormat("HTTP Result Code: %d\nHTTP Headers:\n%s\nHTTP Body:\n%s\n", x->resultCode,
                          RedactSecrets(x->headers), RedactSecrets(x->body));
    }
    const ExceptionLocation& at = x->Location();
    report.AppendFormat("Error Location: %s:%d %s\n", ShortFile(at.file), at.line, at.function);
    for (const ExceptionLocation* via = at.next; via; via = via->next)
      report.AppendFormat("   via %s:%d %s\n", ShortFile(via->file), via->line, via->function);
  }
  return report;
}

CStr FormatExceptionSummary(const KDException& e) {
  CStr summary;
  for (const KDException* x = &e; x; x = x->Inner()) {
    if (x->errorDetails.IsEmpty())
      summary.AppendFormat("%s\n", x->codeString);
    else
      summary.AppendFormat("%s - %s\n", x->codeString, RedactSecrets(x->errorDetails));
  }
  return summary;
}

CStr FormatExceptionLine(int type, const KDException& e, const char* prefix, bool withLocations) {
  const char* word = type == 1 ? "WARNING" : type == 2 ? "ERROR" : "INFO";
  CStr line;
  for (const KDException* x = &e; x; x = x->Inner()) {
    CStr part;
    part.AppendFormat("[%s]: ", word);
    if (prefix && *prefix) part.AppendFormat("[%s] ", prefix);
    part.AppendFormat("[Code: %s] ", x->codeString);
    part.AppendFormat("[Time: %s] ", AscTime(x->exceptionTime));
    if (!x->errorDetails.IsEmpty()) part.AppendFormat("[Message: %s] ", RedactSecrets(x->errorDetails));
    if (HasHTTPDetails(*x)) {
      // Unlike the report, which prints both, this form gives the HTTP result, headers and body
      // only when there is no server code.
      if (!x->serverCode.IsEmpty())
        part.AppendFormat("[Server Code: %s] [Server Message: %s]", x->serverCode, RedactSecrets(x->serverMessage));
      else
        part.AppendFormat("[HTTP Code: %d] [Headers: %s] [Body: %s]", x->resultCode, RedactSecrets(x->headers),
                          RedactSecrets(x->body));
    }
    line.Append(part);
    // One line: every line break so far becomes '|'.
    line.Replace("\r\n", "|");
    line.Replace('\n', '|');
    line.Replace('\r', '|');
    if (withLocations) {
      const ExceptionLocation& at = x->Location();
      // Every location ends in '|', the last included: "[Location: x.cpp:10 F|y.cpp:20 G|]".
      line.AppendFormat("[Location: %s:%d %s|", ShortFile(at.file), at.line, at.function);
      for (const ExceptionLocation* via = at.next; via; via = via->next)
        line.AppendFormat("%s:%d %s|", ShortFile(via->file), via->line, via->function);
      line.Append("]");
    }
  }
  return line;
}
