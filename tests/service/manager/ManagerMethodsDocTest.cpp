// docs/manager-methods.md's table of methods against the one list of "mgr." methods
// (service/surface/ManagerMethods.h): the same methods in the same order, each with the
// same parameters (name, type, optional) and callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/surface/ManagerMethods.h"
#include "tests/support/PeerProcess.h"

namespace {

const char* CallersWord(ManagerCallerRule rule) {
  switch (rule) {
    case ManagerCallerRule::kEveryone:
      return "everyone";
    case ManagerCallerRule::kNoObservers:
      return "no observers";
    case ManagerCallerRule::kConfigurePassword:
      return "configure password";
  }
  return "?";
}

// One method in a form both sides are brought to: "mgr.X | a int, b string optional |
// callers".
std::string Line(const ManagerMethodDecl& method) {
  std::string params;
  for (const ManagerMethodParam& p : method.Params()) {
    params += std::string(params.empty() ? "" : ", ") + p.name + " " + ManagerValueWord(p.value);
    if (p.optional) params += " optional";
  }
  return std::string(method.name) + " | " + (params.empty() ? "—" : params) + " | " + CallersWord(method.rule);
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  const size_t last = s.find_last_not_of(' ');
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A parameters cell: "—", or "name (type[ words][, optional][: or , note])" items
// separated by ", ". Brought to Line's form; "unreadable: ..." when it does not follow the form.
std::string Params(const std::string& cell) {
  if (cell == "—") return cell;
  std::string out;
  size_t at = 0;
  while (at < cell.size()) {
    size_t end = at;
    while (end < cell.size() && IsWordChar(cell[end])) end++;
    const std::string name = cell.substr(at, end - at);
    if (name.empty() || cell.compare(end, 2, " (") != 0) return "unreadable: " + cell;
    size_t close = end + 2;
    for (int depth = 1; close < cell.size(); close++) {
      if (cell[close] == '(') depth++;
      if (cell[close] == ')' && --depth == 0) break;
    }
    if (close >= cell.size()) return "unreadable: " + cell;
    const std::string inside = cell.substr(end + 2, close - end - 2);
    size_t typeEnd = 0;
    while (typeEnd < inside.size() && IsWordChar(inside[typeEnd])) typeEnd++;
    const std::string type = inside.substr(0, typeEnd);
    // "optional" as a note of its own: between commas or colons.
    bool optional = false;
    std::stringstream notes(inside);
    for (std::string note; std::getline(notes, note, ',');) {
      std::stringstream parts(note);
      for (std::string part; std::getline(parts, part, ':');) optional = optional || Trim(part) == "optional";
    }
    out += std::string(out.empty() ? "" : ", ") + name + " " + type + (optional ? " optional" : "");
    at = close + 1;
    if (at < cell.size()) {
      if (cell.compare(at, 2, ", ") != 0) return "unreadable: " + cell;
      at += 2;
    }
  }
  return out;
}

// The rows of the table headed "| Method | Parameters | Callers | Results |", in Line's form.
std::vector<std::string> DocumentedMethods(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line == "| Method | Parameters | Callers | Results |") {
      inTable = true;
      std::getline(in, line);  // the separator
      continue;
    }
    if (!inTable) continue;
    if (line.rfind("|", 0) != 0) break;
    std::vector<std::string> cells;
    std::stringstream cellsText(line.substr(1));
    for (std::string cell; std::getline(cellsText, cell, '|');) cells.push_back(Trim(cell));
    if (cells.size() != 4) {
      rows.push_back("unreadable row: " + line);
      continue;
    }
    rows.push_back(cells[0] + " | " + Params(cells[1]) + " | " + cells[2]);
  }
  return rows;
}

TEST(ManagerMethodsDoc, TheTableListsEveryMethodAsTheListHasIt) {
  const std::vector<std::string> documented = DocumentedMethods(TestSourceDir() + "/docs/manager-methods.md");
  std::vector<std::string> listed;
  for (const ManagerMethodDecl& method : kManagerMethods) listed.push_back(Line(method));
  ASSERT_FALSE(documented.empty());
  for (size_t i = 0; i < std::max(documented.size(), listed.size()); i++)
    EXPECT_EQ(i < documented.size() ? documented[i] : "(no row)", i < listed.size() ? listed[i] : "(no entry)")
        << "row " << i + 1;
}

// The parameter cells the reader accepts and refuses, so the comparison above cannot
// pass on a misread row.
TEST(ManagerMethodsDoc, ParameterCells) {
  const struct {
    const char* cell;
    const char* read;
  } cases[] = {
      {"—", "—"},
      {"bucketID (int)", "bucketID int"},
      {"rfList (object: RestoreFileList, read first), bucketID (int)", "rfList object, bucketID int"},
      {"oldPassword (string, optional), legacyKeys (array of strings, optional)",
       "oldPassword string optional, legacyKeys array optional"},
      {"name (string, \"\" for none (not optional here))", "name string"},
      {"configuration (string: not-optional text)", "configuration string"},
      {"list (array: optional)", "list array optional"},
      {"path, username (strings)", "unreadable: path, username (strings)"},
      {"path (string) username (string)", "unreadable: path (string) username (string)"},
      {"path (string", "unreadable: path (string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Params(c.cell), c.read) << c.cell;
}

}  // namespace
