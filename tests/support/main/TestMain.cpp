// The main of every test program. A test folder's files share one program, and CTest runs
// it once per file with --kd_test_file=<file name without .cpp>: that narrows whatever
// --gtest_filter selects to the tests the file defines. Without the flag the program runs
// as GoogleTest's own main would (test children re-run it with a filter of their own).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/base/KDException.h"

namespace {

constexpr std::string_view kFileFlag = "--kd_test_file=";

// GoogleTest's pattern rules: '*' any run of characters, '?' any one.
bool GlobMatches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return GlobMatches(pattern + 1, name) || (*name != '\0' && GlobMatches(pattern, name + 1));
  if (*name == '\0') return false;
  return (*pattern == '?' || *pattern == *name) && GlobMatches(pattern + 1, name + 1);
}

bool MatchesAnyOf(std::string_view patterns, const std::string& name) {
  while (true) {
    const size_t colon = patterns.find(':');
    if (GlobMatches(std::string(patterns.substr(0, colon)).c_str(), name.c_str())) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// "POSITIVE-NEGATIVE", each a ':' list; an empty positive part selects everything.
bool MatchesFilter(std::string_view filter, const std::string& name) {
  const size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!MatchesAnyOf(positive, name)) return false;
  return dash == std::string_view::npos || !MatchesAnyOf(filter.substr(dash + 1), name);
}

std::string_view FileStem(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.substr(0, path.rfind('.'));
}

// Every test must stand in a <Name>Test.cpp, or no CTest test would ever run it.
bool StrayTestsReported(const testing::UnitTest& unit) {
  bool stray = false;
  for (int s = 0; s < unit.total_test_suite_count(); s++) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); t++) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      if (!FileStem(info.file()).ends_with("Test")) {
        std::fprintf(stderr, "%s.%s is defined in %s, which is not a <Name>Test.cpp file\n", info.test_suite_name(),
                     info.name(), info.file());
        stray = true;
      }
    }
  }
  return stray;
}

// The tests of `stem` that the current filter selects, as an explicit filter.
bool NarrowToFile(std::string_view stem) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (StrayTestsReported(unit)) return false;
  const std::string filter = GTEST_FLAG_GET(filter);
  std::string selected;
  bool defined = false;
  for (int s = 0; s < unit.total_test_suite_count(); s++) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); t++) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      if (FileStem(info.file()) != stem) continue;
      defined = true;
      const std::string name = std::string(info.test_suite_name()) + "." + info.name();
      if (!MatchesFilter(filter, name)) continue;
      if (!selected.empty()) selected += ':';
      selected += name;
    }
  }
  if (!defined) {
    std::fprintf(stderr, "no test of this program is defined in %.*s.cpp\n", static_cast<int>(stem.size()),
                 stem.data());
    return false;
  }
  // A filter that selects none of the file's tests runs none.
  GTEST_FLAG_SET(filter, selected.empty() ? std::string("-*") : selected);
  return true;
}

// A root of the program's own for the paths layer, so that a test without a TestRoot of
// its own writes no settings file, log or cache into the machine's or the user's folders.
// Children inherit it; the process that made it removes it at its end (a forked child
// that exits leaves it).
class ProgramRoot {
 public:
  ProgramRoot() {
    const char* set = std::getenv("KESTRELDISK_ROOT");
    if (set && *set) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "kdroot-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    path_ = pattern;
    owner_ = getpid();
    setenv("KESTRELDISK_ROOT", path_.c_str(), 1);
    setenv("HOME", "/home/tester", 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  ~ProgramRoot() {
    std::error_code ignored;
    if (!path_.empty() && getpid() == owner_) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

// GoogleTest names an exception that leaves a test only when it is a std::exception; for
// one of ours it says "Unknown C++ exception". The exceptions made last, on any thread,
// are kept, and such a failure is followed by them.
class RecentExceptions : public testing::EmptyTestEventListener {
 public:
  static void Install() {
    State();
    previous_ = SetKDExceptionConstructedHook(Record);
    testing::UnitTest::GetInstance()->listeners().Append(new RecentExceptions);
  }

 private:
  static constexpr size_t kKept = 8;

  // Never destroyed: threads may still make exceptions while the program ends.
  struct Kept {
    std::mutex lock;
    std::deque<std::string> lines;  // guarded by lock
  };
  static Kept& State() {
    static Kept* kept = new Kept;
    return *kept;
  }

  static void Record(const KDException& e) {
    if (previous_) previous_(e);
    try {
      std::string line = std::to_string(e.code) + " " + e.codeString.c_str() + " at " + e.Location().file.c_str() +
                         ":" + std::to_string(e.Location().line) + ": " + e.errorDetails.c_str();
      Kept& kept = State();
      std::lock_guard<std::mutex> hold(kept.lock);
      if (kept.lines.size() == kKept) kept.lines.pop_front();
      kept.lines.push_back(std::move(line));
    } catch (...) {
    }
  }

  void OnTestStart(const testing::TestInfo&) override {
    Kept& kept = State();
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.lines.clear();
  }

  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed() || !result.message() || !std::strstr(result.message(), "Unknown C++ exception")) return;
    Kept& kept = State();
    std::lock_guard<std::mutex> hold(kept.lock);
    std::printf("the last %zu exceptions made, the newest last:\n", kept.lines.size());
    for (const std::string& line : kept.lines) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  }

  static inline KDExceptionConstructedHook previous_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // Static, so that it goes after the function-level statics the tests make (peers).
  static const ProgramRoot root;
  testing::InitGoogleTest(&argc, argv);
  RecentExceptions::Install();
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFileFlag)) {
      if (!NarrowToFile(arg.substr(kFileFlag.size()))) return 2;
    } else if (arg.starts_with("--kd_")) {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
