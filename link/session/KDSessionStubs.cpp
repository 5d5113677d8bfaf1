#include "link/session/KDSessionStubs.h"

#include <string>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"

namespace {

void DeleteOrRefuse(KXRCallable* self, const char* deleteName, KXRDispatcher& dispatcher, KXRMethodCall& call) {
  if (call.MethodName() == deleteName) {
    dispatcher.RemoveCallable(self, false);
    dispatcher.ReleaseAfterCall(self);
    return;
  }
  KD_THROW(xMethodNotFound, "Method %s not recognized.", call.MethodName());
}

}  // namespace

void BackupSelectionStub::Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse&) {
  DeleteOrRefuse(this, "backupsel.Delete", dispatcher, call);
}

BackupJobOracleStub::BackupJobOracleStub(const CStr& configuration) : job_(std::make_unique<BackupJobConfig>()) {
  KXMLDocument document;
  document.SetRefuseDoctype(true);
  document.SetTextForm(XMLTextForm::kSystem);
  if (document.Parse(configuration.c_str(), false) != 1) KD_THROW(xXMLParseFailed, "%s", document.GetErrorString());
  const KXMLElement* root = document.Root();
  if (!root || !(root->name == job_->name)) KD_THROW(xXMLParseFailed, "Error parsing configuration");
  // The job reads itself from the child of its name below a parent: parse the document
  // again inside one (without its declaration).
  std::string_view body = configuration.View();
  if (body.substr(0, 5) == "<?xml") {
    const size_t end = body.find("?>");
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 2);
  }
  std::string wrapped = "<job>";
  wrapped.append(body);
  wrapped += "</job>";
  KXMLDocument holder;
  holder.SetRefuseDoctype(true);
  holder.SetTextForm(XMLTextForm::kSystem);
  if (holder.Parse(wrapped.c_str(), false) != 1) KD_THROW(xXMLParseFailed, "%s", holder.GetErrorString());
  job_->FromXML(holder.Root(), nullptr, false);
}

void BackupJobOracleStub::Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse&) {
  DeleteOrRefuse(this, "bjo.Delete", dispatcher, call);
}
