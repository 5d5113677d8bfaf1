/*
 * Carries configuration items into XML text and back for the tests. Writing and parsing agree on
 * one root element, which is the parent that items are read from, and the remaining functions look
 * up elements by path in a parsed document.
 */
#include "tests/config/ConfigTestSupport.h"

#include <gtest/gtest.h>

std::string WriteConfig(const ConfigItem& item, const char* key) {
  KXMLDocument doc;
  KXMLElement* root = doc.AddElement(nullptr, "configuration");
  item.ToXML(root, key);
  return Str(doc.ToString());
}

std::unique_ptr<KXMLDocument> ParseConfig(const std::string& text) {
  auto doc = std::make_unique<KXMLDocument>();
  // A failure is only recorded, as a function returning a value cannot use the fatal form.
  EXPECT_EQ(doc->Parse(text.c_str(), true), 1) << text;
  return doc;
}

void ReadConfig(ConfigItem& item, const std::string& text, const char* key, bool renumber) {
  auto doc = ParseConfig(text);
  item.FromXML(doc->Root(), key, renumber);
}

namespace {

const KXMLElement* At(const KXMLDocument& doc, const char* path) {
  // An empty path means the root itself, so no lookup is made for it.
  return *path ? doc.FindFrom(doc.Root(), path) : doc.Root();
}

}  // namespace

std::vector<std::string> ChildNames(const KXMLDocument& doc, const char* path) {
  std::vector<std::string> names;
  const KXMLElement* e = At(doc, path);
  if (!e) return names;
  for (const KXMLElement* c = e->children.First(); c; c = KXMLElement::Children::Next(c))
    names.emplace_back(c->name.text, size_t(c->name.length));
  return names;
}

std::string TextAt(const KXMLDocument& doc, const char* path) {
  const KXMLElement* e = At(doc, path);
  // Taken by length, so an empty element gives "" and stays distinct from "<missing>".
  return e ? std::string(e->text.text, size_t(e->text.length)) : "<missing>";
}

std::string ModifiedAt(const KXMLDocument& doc, const char* path) {
  const KXMLElement* e = At(doc, path);
  return e ? e->GetAttribute("modified", "") : "<missing>";
}
