// Comparing two trees while walking them: every kind of difference is reported once, in
// walk order, with the totals of the expected tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/TreeCompare.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kBigSize = 1048576 + 1;  // past the first piece compared
// Whole seconds well in the past, so a time left over from creating or changing an entry during
// the test cannot match it by chance.
constexpr time_t kTime = 1600000000;

void SetTime(const std::string& path, time_t when) {
  // The first element is the access time and the second the modification time, both with zero
  // nanoseconds.
  const timespec times[2] = {{when, 0}, {when, 0}};
  // Without AT_SYMLINK_NOFOLLOW the call would go through docs/link to its target, and would fail
  // in the "link target" case, where b.txt does not exist.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// docs/ (0750, user.note), docs/a.txt, docs/big.bin, docs/link -> a.txt, old/inner.txt,
// z.txt (empty).
void MakeTree(const std::string& root) {
  fs::create_directories(root + "/docs");
  fs::create_directories(root + "/old");
  WriteWholeFile(root + "/docs/a.txt", "alpha");
  std::string big(size_t(kBigSize), '\0');
  // i * 7 alone repeats every 256 bytes, which would make the 4096-byte blocks identical; i / 4096
  // shifts each block by one from the block before it.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + i / 4096);
  WriteWholeFile(root + "/docs/big.bin", big);
  fs::create_symlink("a.txt", root + "/docs/link");
  WriteWholeFile(root + "/old/inner.txt", "inner");
  WriteWholeFile(root + "/z.txt", "");
  chmod((root + "/docs").c_str(), 0750);
  // The length 1 stores just the letter, without a terminating zero.
  setxattr((root + "/docs").c_str(), "user.note", "n", 1, 0);
}

// Every entry's time set to kTime, folders after what they hold.
void FixTimes(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& item : fs::recursive_directory_iterator(root)) paths.push_back(item.path());
  // Sorting through reverse iterators gives descending order, so "docs/a.txt" comes before its own
  // prefix "docs".
  std::sort(paths.rbegin(), paths.rend());
  for (const std::string& path : paths) SetTime(path, kTime);
}

// "differs: docs/big.bin" of a reported line.
std::string Head(const std::string& line) {
  const size_t colon = line.find(": ");
  // The search starts behind the colon and its space, so it finds the space that ends the path.
  // With no such space, find gives npos and the whole line is kept. Paths in these trees must
  // therefore hold no spaces.
  return line.substr(0, line.find(' ', colon + 2));
}

TEST(TreeCompareTest, ComparingWhileWalkingReportsEachDifferenceOnce) {
  const struct {
    const char* name;
    // Adding or removing an entry also moves its folder's modification time; setting the times
    // afterwards keeps that from showing up as a second difference.
    std::function<void(const std::string& restored)> change;  // before the times are set
    // The "time" case needs this step, since FixTimes would overwrite a time set earlier.
    std::function<void(const std::string& restored)> then;    // after
    std::vector<std::string> lines;
  } kCases[] = {
      {"identical", nullptr, nullptr, {}},
      {"last byte",
       [](const std::string& r) {
         std::string big = ReadWholeFile(r + "/docs/big.bin");
         // Flips one bit at offset 1048576 and leaves the size as it was, so only reading the
         // contents to the end can tell.
         big.back() ^= 1;
         WriteWholeFile(r + "/docs/big.bin", big);
       },
       nullptr,
       {"differs: docs/big.bin"}},
      {"shorter file",
       [](const std::string& r) { fs::resize_file(r + "/docs/a.txt", 4); },
       nullptr,
       {"differs: docs/a.txt"}},
      {"mode",
       [](const std::string& r) { chmod((r + "/docs/a.txt").c_str(), 0600); },
       nullptr,
       {"differs: docs/a.txt"}},
      {"time", nullptr, [](const std::string& r) { SetTime(r + "/z.txt", kTime + 1); }, {"differs: z.txt"}},
      {"attribute",
       [](const std::string& r) { removexattr((r + "/docs").c_str(), "user.note"); },
       nullptr,
       {"differs: docs"}},
      {"link target",
       [](const std::string& r) {
         fs::remove(r + "/docs/link");
         // Both targets are five characters long, so the length of the link does not give the
         // change away.
         fs::create_symlink("b.txt", r + "/docs/link");
       },
       nullptr,
       {"differs: docs/link"}},
      {"missing file", [](const std::string& r) { fs::remove(r + "/docs/a.txt"); }, nullptr, {"missing: docs/a.txt"}},
      {"extra file",
       [](const std::string& r) { WriteWholeFile(r + "/docs/b.txt", "b"); },
       nullptr,
       {"extra: docs/b.txt"}},
      {"file for a folder",
       [](const std::string& r) {
         fs::remove_all(r + "/old");
         WriteWholeFile(r + "/old", "x");
       },
       nullptr,
       {"differs: old", "missing: old/inner.txt"}},
      {"missing folder",
       [](const std::string& r) { fs::remove_all(r + "/docs"); },
       nullptr,
       {"missing: docs", "missing: docs/a.txt", "missing: docs/big.bin", "missing: docs/link"}},
      {"extra folder",
       [](const std::string& r) {
         fs::create_directories(r + "/new/deeper");
         WriteWholeFile(r + "/new/deeper/f", "f");
       },
       nullptr,
       {"extra: new", "extra: new/deeper", "extra: new/deeper/f"}},
  };
  for (const auto& c : kCases) {
    TempDir dir("treecmp");
    const std::string original = dir.File("original"), restored = dir.File("restored");
    MakeTree(original);
    MakeTree(restored);
    if (c.change) c.change(restored);
    FixTimes(original);
    FixTimes(restored);
    if (c.then) c.then(restored);

    std::vector<std::string> lines;
    const TreeWalkTotals totals =
        CompareTreesWhileWalking(original, restored, [&](const std::string& line) { lines.push_back(Head(line)); });
    // Comparing whole vectors checks order too, and a difference reported twice fails.
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(totals.differences, int64_t(c.lines.size())) << c.name;
    // docs with its three entries, old with its one, and z.txt; the root is not counted. Extra
    // entries in the restored tree leave this number alone.
    EXPECT_EQ(totals.entries, 7) << c.name;
    // "alpha" and "inner" give 5 bytes each and z.txt none; the link adds nothing.
    EXPECT_EQ(totals.bytes, 5 + kBigSize + 5) << c.name;
  }
}

TEST(TreeCompareTest, MeasureTreeCountsEntriesAndFileBytesWithoutFollowingLinks) {
  TempDir dir("treecmp");
  MakeTree(dir.Path());
  fs::create_directory_symlink("docs", dir.File("docs-link"));
  const TreeWalkTotals totals = MeasureTree(dir.Path());
  // The 7 entries of MakeTree plus docs-link itself. Following that link would count the three
  // entries of docs again, and their bytes with them.
  EXPECT_EQ(totals.entries, 8);
  EXPECT_EQ(totals.bytes, 5 + kBigSize + 5);
}

}  // namespace
