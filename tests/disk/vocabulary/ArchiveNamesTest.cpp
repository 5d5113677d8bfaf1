/*
 * Runs one table of names through the functions that recognise, parse and strip an archive prefix.
 * Each row states their answers separately, because they accept different sets:
 * "ARCHIVE12x-report.txt" counts as an archive name and can be stripped, yet it yields no time.
 * Null input and the omitted name argument follow the loop.
 */
#include <gtest/gtest.h>

#include <string>

#include "disk/vocabulary/ArchiveNames.h"

namespace {

TEST(ArchiveNames, ParseReadsTimeAndName) {
  const struct {
    const char* name;
    bool archive;      // IsArchiveName
    bool appleDouble;  // IsAppleDoubleArchiveName
    bool parsed;
    int64_t time;
    const char* file;      // ParseArchiveFileName's name
    const char* archived;  // GetArchivedFileName's name, or null when false
  } cases[] = {
      {"ARCHIVE1300000000-report.txt", true, false, true, 1300000000, "report.txt", "report.txt"},
      {"._ARCHIVE1300000000-report.txt", true, true, true, 1300000000, "._report.txt", "._report.txt"},
      {"ARCHIVE5-a-b", true, false, true, 5, "a-b", "a-b"},
      {"ARCHIVE-report.txt", true, false, false, 0, nullptr, "report.txt"},  // no digits
      {"ARCHIVE12x-report.txt", true, false, false, 0, nullptr, "report.txt"},
      {"ARCHIVE12", false, false, false, 0, nullptr, nullptr},                     // no '-'
      {"ARCHIVE99999999999999999999-big", true, false, false, 0, nullptr, "big"},  // beyond 64 bits
      {"ARCHIVE4102444800-after-2100", true, false, true, 4102444800, "after-2100", "after-2100"},
      {"archive1-x", false, false, false, 0, nullptr, nullptr},
      {"._report.txt", false, false, false, 0, nullptr, nullptr},
      {"", false, false, false, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsArchiveName(c.name), c.archive) << c.name;
    EXPECT_EQ(IsAppleDoubleArchiveName(c.name), c.appleDouble) << c.name;
    bool appleDouble = false;
    int64_t time = -1;
    // The marker text shows that a failed parse leaves the caller's name as it was.
    CStr file("untouched");
    EXPECT_EQ(ParseArchiveFileName(c.name, appleDouble, time, &file), c.parsed) << c.name;
    if (c.parsed) {
      EXPECT_EQ(time, c.time) << c.name;
      EXPECT_EQ(std::string(file.View()), c.file) << c.name;
      EXPECT_EQ(appleDouble, c.appleDouble) << c.name;
    } else {
      EXPECT_EQ(std::string(file.View()), "untouched") << c.name;
    }
    // Stripping needs no valid time, so "ARCHIVE-report.txt" still gives "report.txt" although the
    // parse above fails for it.
    CStr archived("untouched");
    EXPECT_EQ(GetArchivedFileName(c.name, archived), c.archived != nullptr) << c.name;
    EXPECT_EQ(std::string(archived.View()), c.archived ? c.archived : "untouched") << c.name;
    // A name without the prefix comes back whole: "archive1-x" stays as it is, since the prefix is
    // matched by case.
    EXPECT_EQ(std::string(StripArchivePrefix(c.name).View()), c.archived ? c.archived : c.name) << c.name;
  }
  bool appleDouble;
  int64_t time;
  EXPECT_TRUE(ParseArchiveFileName("ARCHIVE7-x", appleDouble, time));  // the name is optional
  EXPECT_FALSE(IsArchiveName(nullptr));
  // Null gives an empty text, so callers need no check of their own.
  EXPECT_EQ(std::string(StripArchivePrefix(nullptr).View()), "");
}

}  // namespace
