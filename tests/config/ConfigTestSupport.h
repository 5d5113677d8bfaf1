// Writing configuration items into an XML text and reading them back, for the tests of
// the configuration model.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigItem.h"
#include "foundation/xml/KXMLDocument.h"
#include "tests/support/TestRoot.h"

// The item written below a root element "configuration", as document text.
std::string WriteConfig(const ConfigItem& item, const char* key = nullptr);

// Parses the text (failing the test when it does not parse); the root is the parent
// that items read from.
std::unique_ptr<KXMLDocument> ParseConfig(const std::string& text);

// Reads the item from a text whose root holds its element.
void ReadConfig(ConfigItem& item, const std::string& text, const char* key = nullptr, bool renumber = false);

// The names of the child elements of the element at a path below the root ("" for
// the root itself), in document order.
std::vector<std::string> ChildNames(const KXMLDocument& doc, const char* path);

// The text of the element at a path below the root; "<missing>" when absent.
std::string TextAt(const KXMLDocument& doc, const char* path);
// The "modified" attribute of the element at a path ("" when it has none).
std::string ModifiedAt(const KXMLDocument& doc, const char* path);

inline std::string Str(const CStr& s) { return std::string(s.View()); }

// Tests that build configuration roots: every folder (the caches folder a root names, the
// keychain) lies under a test root.
class ConfigTest : public ::testing::Test {
 protected:
  TestRoot root_;
};
