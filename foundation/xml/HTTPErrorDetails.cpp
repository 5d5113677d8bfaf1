#include "foundation/xml/HTTPErrorDetails.h"

#include "foundation/xml/KXMLDocument.h"

namespace {

// The storage server's error fields from the reply body: an S3-style Error document,
// else the title of an HTML error page (typically from a proxy) with the status as code.
void ReadServerFields(KDException& e) {
  if (e.body.IsEmpty()) return;
  KXMLDocument doc;
  if (doc.Parse(e.body.c_str(), true) != 1) return;
  if (const KXMLElement* code = doc.Find("Error\\Code")) e.serverCode = code->text.text;
  if (const KXMLElement* message = doc.Find("Error\\Message")) e.serverMessage = message->text.text;
  if (const KXMLElement* time = doc.Find("Error\\ServerTime")) e.serverTime = time->text.text;
  if (!e.serverCode.IsEmpty() || !e.serverMessage.IsEmpty() || !e.serverTime.IsEmpty()) return;
  const KXMLElement* title = doc.Find("html\\head\\title");  // where HTML keeps it
  if (!title) title = doc.Find("html\\title");
  if (title) {
    e.serverMessage = title->text.text;
    e.serverCode = CStr::Format("%d", e.resultCode);
  }
}

}  // namespace

void ReadHTTPErrorDetails(KDException& e) {
  try {
    ReadServerFields(e);
  } catch (...) {
    // The body only adds detail; the exception stands without it.
  }
  e.errorDetails.AppendFormat(" (%d)", e.resultCode);
  if (!e.serverCode.IsEmpty()) e.errorDetails.AppendFormat(" Error Code: %s", e.serverCode);
}
