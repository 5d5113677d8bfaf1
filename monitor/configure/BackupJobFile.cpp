/*
 * Writes one backup job to a standalone XML file and reads such a file back into a new job.
 * Writing uses two documents: the model serializes itself into a scratch one, and CopyElement
 * rebuilds that tree in the one to be saved, dropping network-share passwords on the way. Reading
 * loads the file under its limits, lets the model parse the root element and then clears the
 * script switch. ImportedScriptsNotice puts the scripts that came along into words for the user.
 */
#include "monitor/configure/BackupJobFile.h"

#include <cstring>
#include <vector>

#include "config/BackupJobConfig.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

bool NameIs(const KXMLElement* e, const char* name) { return e->name.EqualsNoCase(name, std::strlen(name)); }

// Copies source (an element of the scratch document) below parent, leaving out the
// password of every network share.
void CopyElement(KXMLDocument& doc, KXMLElement* parent, const KXMLElement* source) {
  // Worked out anew for each element, so the flag covers only the direct children of a share.
  const bool share = NameIs(source, "NetworkShareConfig");
  std::vector<const char*> attrs;
  for (const KXMLAttribute* a = source->attributes.First(); a; a = KXMLElement::Attributes::Next(a)) {
    attrs.push_back(a->name.text);
    attrs.push_back(a->value.text);
  }
  // Names and values alternate and a null ends the list: a="1" b="2" becomes a, 1, b, 2, null.
  attrs.push_back(nullptr);
  KXMLElement* copy = doc.AddElement(parent, source->name.text, nullptr, attrs.data());
  // Text is copied only for elements without children; text standing beside child elements is
  // dropped.
  if (!source->children.First()) {
    if (source->text.length) copy->AppendText(source->text.text, size_t(source->text.length));
    return;
  }
  for (const KXMLElement* child = source->children.First(); child; child = KXMLElement::Children::Next(child)) {
    if (share && NameIs(child, "password")) continue;
    CopyElement(doc, copy, child);
  }
}

}  // namespace

void WriteBackupJobFile(const BackupJobConfig& job, const char* path) {
  // The model writes into a scratch document; the file gets a copy without secrets.
  KXMLDocument scratch;
  scratch.SetTextForm(XMLTextForm::kSystem);
  KXMLDocument doc;
  doc.SetTextForm(XMLTextForm::kSystem);
  KXMLElement* root = nullptr;
  try {
    KXMLElement* scratchRoot = scratch.AddElement(nullptr, "BackupJob");
    job.ToXML(scratchRoot, nullptr);
    root = doc.AddElement(nullptr, "BackupJob");
    for (const KXMLElement* child = scratchRoot->children.First(); child; child = KXMLElement::Children::Next(child))
      CopyElement(doc, root, child);
  } catch (const KDException&) {
    // The root may already be set when a later copy throws. Clearing it makes the check below
    // report a half-built document as a creation error too.
    root = nullptr;
  }
  if (!root) KD_THROW(xXMLCreationError, "Unable to create XML representation.");
  if (!doc.SaveFile(path)) KD_THROW(xFileWriteFailed, "Unable to save configuration to %s.", path);
}

std::unique_ptr<BackupJobConfig> ReadBackupJobFile(const char* path) {
  KXMLDocument doc;
  doc.SetTextForm(XMLTextForm::kSystem);
  // The doctype refusal and the memory limit (16 << 20 = 16777216 bytes) must be set before
  // LoadFile to apply to this file.
  doc.SetRefuseDoctype(true);
  doc.SetMemoryLimit(kBackupJobFileMemoryLimit);
  if (!doc.LoadFile(path)) KD_THROW(xBadXML, "Unable to load %s.", path);
  KXMLElement* root = doc.Find("BackupJob");
  if (!root) KD_THROW(xBadXML, "Unable to locate root XML element in %s.", path);
  auto job = std::make_unique<BackupJobConfig>();
  job->FromXML(root, nullptr, true);
  // Scripts run with the service's rights: a file from elsewhere never switches them on.
  job->scriptsEnabled.Set(false);
  return job;
}

CStr ImportedScriptsNotice(const BackupJobConfig& job) {
  // One filled script is enough for the notice, which then lists all three, the empty ones as bare
  // labels.
  if (job.preBackupScript.value.IsEmpty() && job.postBackupScript.value.IsEmpty() &&
      job.failureBackupScript.value.IsEmpty())
    return CStr();
  CStr text(
      "The imported backup job contains scripts. They have been disabled: review them under the job's options "
      "before you enable them.\n");
  text.AppendFormat("\nPre-backup Script: %s", job.preBackupScript.value);
  text.AppendFormat("\nPost-backup Script: %s", job.postBackupScript.value);
  text.AppendFormat("\nFailure Script: %s", job.failureBackupScript.value);
  return text;
}
