/*
 * Turns a job's XML text into a BackupJobConfig, choosing the way by the root's name: a "document"
 * root is read as parsed, while the job's own element is parsed a second time inside an added
 * parent. Both parses refuse a DOCTYPE and use the same text form.
 */
#include "link/session/KDSessionStubs.h"

#include <string>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"

std::unique_ptr<BackupJobConfig> ReadBackupJobDocument(const CStr& configuration) {
  auto job = std::make_unique<BackupJobConfig>();
  KXMLDocument document;
  document.SetRefuseDoctype(true);
  document.SetTextForm(XMLTextForm::kSystem);
  if (document.Parse(configuration.c_str(), false) != 1) KD_THROW(xXMLParseFailed, "%s", document.GetErrorString());
  const KXMLElement* root = document.Root();
  if (root && root->name == "document") {
    job->FromXML(root, nullptr, false);
    return job;
  }
  if (!root || !(root->name == job->name)) KD_THROW(xXMLParseFailed, "Error parsing configuration");
  // The job reads itself from the child of its name below a parent: parse the document
  // again inside one (without its declaration).
  std::string_view body = configuration.View();
  // An XML declaration may stand just at the very start of a text, so it cannot follow the added
  // parent's opening tag. With its end mark at offset 19, the first 21 characters go.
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
  job->FromXML(holder.Root(), nullptr, false);
  return job;
}
