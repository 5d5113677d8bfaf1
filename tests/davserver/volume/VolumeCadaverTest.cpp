// A session of the command-line WebDAV client cadaver (Debian package cadaver) against
// the volume over a disk of s3rver: make a folder, put, copy, move, list, get, delete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/davserver/EchoServer.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/support/TempDir.h"

namespace {

// Runs the installed client as a separate process and checks the outcome from three places: what
// the client printed, the file it fetched to a local folder, and the disk behind the server. Its
// commands come from a script fed to standard input, so the order of the script's lines is the
// order of the steps. Each step needs the one before it: the copy needs the uploaded file, and the
// move needs the copy.
class VolumeCadaverTest : public VolumeDiskTest {};

std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(VolumeCadaverTest, ASessionStoresCopiesMovesListsFetchesAndDeletes) {
  ASSERT_EQ(access("/usr/bin/cadaver", X_OK), 0) << "cadaver is not installed (scripts/install-deps.sh)";
  TempDir local("cadaver");
  const std::string data = "a file put by cadaver\n";
  std::ofstream(local.File("in.txt"), std::ios::binary) << data;
  // The stream is a temporary that dies at the end of this statement, so the script is flushed and
  // closed before the shell opens it.
  std::ofstream(local.File("session")) << "mkcol cad\n"
                                          "cd cad\n"
                                          "put "
                                       << local.File("in.txt")
                                       << " in.txt\n"
                                          "copy in.txt copy.txt\n"
                                          "move copy.txt moved.txt\n"
                                          "ls\n"
                                          "get moved.txt "
                                       << local.File("out.txt")
                                       << "\n"
                                          "delete in.txt\n"
                                          "quit\n";
  // HOME is the temporary folder, so settings in the real user's home cannot alter the session.
  // Errors are folded into the output, where the search for "failed" can see them.
  const auto [output, status] = RunCommand("cd " + local.Path() + " && HOME=" + local.Path() + " cadaver http://" +
                                           Host() + "/disk/ < " + local.File("session") + " 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("failed"), std::string::npos) << output;
  EXPECT_NE(output.find("moved.txt"), std::string::npos) << output;  // listed
  EXPECT_EQ(ReadLocal(local.File("out.txt")), data) << output;
  EXPECT_EQ(Read("/cad/moved.txt"), data);
  // Of the three names only moved.txt may remain: in.txt was deleted and copy.txt was renamed.
  EXPECT_FALSE(Exists("/cad/in.txt"));
  EXPECT_FALSE(Exists("/cad/copy.txt"));
}

}  // namespace
