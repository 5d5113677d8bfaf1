#include "tests/support/S3rverPeer.h"

#include <unistd.h>

#include <stdexcept>

S3rverPeer::S3rverPeer(bool allowMismatchedSignatures) {
  std::string script = TestBinaryDir() + "/peers/node_modules/s3rver/bin/s3rver.js";
  if (access(script.c_str(), R_OK) != 0)
    throw std::runtime_error("s3rver is not installed at " + script + " (run scripts/install-peers.sh <build-dir>)");
  // s3rver, storing a PUT only once its whole body arrived, as S3 does.
  std::vector<std::string> argv = {"node",       TestSourceDir() + "/tests/standins/s3rver_whole_puts.js",
                                   script,       "-d",
                                   data_.Path(), "-a",
                                   "127.0.0.1",  "-p",
                                   "0",          "--service-endpoint",
                                   "localhost"};
  if (allowMismatchedSignatures) argv.push_back("--allow-mismatched-signatures");
  process_.Start(argv, "listening on 127.0.0.1:");
}
