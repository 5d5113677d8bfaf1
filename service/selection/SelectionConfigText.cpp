/*
 * Turns a configuration item into XML text and back through a document object local to each call,
 * so calls share no state; the two readers differ only in item type and failure message.
 */
#include "service/selection/SelectionConfigText.h"

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

constexpr char kRootName[] = "document";

template <class Item>
std::unique_ptr<Item> ReadText(const CStr& text, const char* failure) {
  KXMLDocument document;
  document.SetRefuseDoctype(true);
  document.SetTextForm(XMLTextForm::kSystem);
  // The failure argument is a format whose one %s takes the parser's error; a text that yields no
  // root fails the same way.
  if (document.Parse(text.c_str(), false) != 1 || !document.Root())
    KD_THROW(xXMLParseFailed, failure, document.GetErrorString());
  auto item = std::make_unique<Item>();
  // The root's name is not compared with kRootName here.
  item->FromXML(document.Root(), nullptr, false);
  return item;
}

}  // namespace

CStr WriteConfigurationText(const ConfigItem& item) {
  KXMLDocument document;
  document.SetTextForm(XMLTextForm::kSystem);
  item.ToXML(document.AddElement(nullptr, kRootName), nullptr);
  return document.ToString();
}

std::unique_ptr<BackupJobConfig> ReadBackupJobText(const CStr& text) {
  return ReadText<BackupJobConfig>(text, "Unable to parse backup config: %s");
}

std::unique_ptr<BackupDirectoryConfig> ReadBackupDirectoryText(const CStr& text) {
  return ReadText<BackupDirectoryConfig>(text, "Unable to parse backup dir config: %s");
}
