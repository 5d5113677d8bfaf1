// The litmus suites (Debian package litmus) of the reading side and the basics: basic and
// props, run against the volume over a disk of s3rver. Each suite must pass but for the
// deviations docs/webdav-volume.md lists, checked by name so that a new failure shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "tests/davserver/EchoServer.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/support/TempDir.h"

namespace {

class VolumeLitmusReadTest : public VolumeDiskTest {};

// The tests of a litmus output that did not pass. A test's line begins " 9. name....";
// warnings may come between it and its result, so the latest name seen owns a "FAIL".
std::set<std::string> FailedTests(const std::string& output) {
  std::set<std::string> failed;
  std::string current;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Every "<digits>. <name>.." of the line; the last one counts.
    for (size_t dot = line.find(". "); dot != std::string::npos; dot = line.find(". ", dot + 1)) {
      if (dot == 0 || !isdigit(static_cast<unsigned char>(line[dot - 1]))) continue;
      size_t end = dot + 2;
      while (end < line.size() && (isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) end++;
      if (end > dot + 2 && line.compare(end, 2, "..") == 0) current = line.substr(dot + 2, end - dot - 2);
    }
    if (line.find(" FAIL") != std::string::npos) failed.insert(current);
  }
  return failed;
}

TEST_F(VolumeLitmusReadTest, BasicAndPropsPassButForTheListedDeviations) {
  const struct {
    const char* suite;
    std::set<std::string> deviations;
  } suites[] = {
      {"basic", {}},
      {"props", {}},
  };
  for (const auto& s : suites) {
    const std::string program = std::string("/usr/libexec/litmus/") + s.suite;
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << "litmus is not installed (scripts/install-deps.sh)";
    TempDir work("litmus");
    const auto [output, status] = RunCommand("cd " + work.Path() + " && " + program +
                                             " --htdocs /usr/share/litmus/htdocs http://" + Host() + "/disk/ 2>&1");
    EXPECT_NE(output.find("<- summary for `" + std::string(s.suite) + "'"), std::string::npos) << output;
    EXPECT_EQ(FailedTests(output), s.deviations) << s.suite << "\n" << output;
  }
}

}  // namespace
