// The seeds of the fuzz target http_request_fuzz (fuzz/corpus/http_request/), and any
// input it once failed on (fuzz/regressions/http_request/), served through the transport
// in memory in the ordinary test run: each must be served without breaking a rule.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/HttpRequestFeed.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') files.push_back(folder + "/" + e->d_name);
    }
    closedir(dir);
  }
  return files;
}

TEST(HttpRequestSeeds, EverySeedIsServedByTheRules) {
  const std::string root = TestSourceDir() + "/fuzz";
  std::vector<std::string> files = FilesIn(root + "/corpus/http_request");
  ASSERT_GE(files.size(), 40u);
  for (const std::string& f : FilesIn(root + "/regressions/http_request")) files.push_back(f);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string bytes = ReadWholeFile(file);
    httpfeed::FeedInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

// The same requests in pieces of one byte and with each way of reading a body.
TEST(HttpRequestSeeds, PiecesAndReadersDoNotChangeTheRules) {
  const std::string root = TestSourceDir() + "/fuzz";
  for (const std::string& file : FilesIn(root + "/corpus/http_request")) {
    std::string bytes = ReadWholeFile(file);
    if (bytes.size() > 20000) continue;
    SCOPED_TRACE(file);
    for (int mode = 0; mode < 8; mode++) {
      bytes[0] = char(mode == 0 ? 1 : 7 * mode);
      bytes[1] = char(mode * 5);
      httpfeed::FeedInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
}

}  // namespace
