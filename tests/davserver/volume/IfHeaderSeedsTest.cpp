// The seeds of the fuzz target if_header_fuzz (fuzz/corpus/if_header/) and any input it
// once failed on (fuzz/regressions/if_header/), evaluated in the ordinary test run: each
// must keep the rules of fuzz/IfHeaderFeed.h.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/IfHeaderFeed.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') files.push_back(folder + "/" + e->d_name);
    closedir(dir);
  }
  return files;
}

TEST(IfHeaderSeeds, EverySeedKeepsTheRules) {
  const std::string root = TestSourceDir() + "/fuzz";
  std::vector<std::string> files = FilesIn(root + "/corpus/if_header");
  ASSERT_GE(files.size(), 10u);
  for (const std::string& f : FilesIn(root + "/regressions/if_header")) files.push_back(f);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string bytes = ReadWholeFile(file);
    ifheaderfeed::FeedInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

// What the seeds stand for, so that a change of the rules shows here and not only as a
// fuzzer finding.
TEST(IfHeaderSeeds, TheSeedsAnswerAsTheVolumeDoes) {
  const CStr tag(ifheaderfeed::kTag);
  const struct {
    const char* header;
    bool holds;
  } cases[] = {
      {"(<urn:uuid:181d4fae> [\"0123456789abcdef0123456789abcdef\"])", true},
      {"(<urn:uuid:181d4fae> [\"other\"])", false},
      {"(Not <DAV:no-lock>)", true},
      {"(<DAV:no-lock>)", false},
      {"(<DAV:no-lock>) ([\"0123456789abcdef0123456789abcdef\"])", true},
      {"<http://127.0.0.1:8080/folder/file.txt> ([\"other\"])", false},
      {"</other/file.txt> ([\"other\"])", true},
      {"(W/\"0123456789abcdef0123456789abcdef\")", false},
      {"(<unclosed", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KDClient::IfHeaderHolds(c.header, ifheaderfeed::kPath, tag, true), c.holds) << c.header;
}

}  // namespace
