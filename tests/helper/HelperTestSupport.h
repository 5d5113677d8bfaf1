// Fixtures of the privileged helper's tests: a temporary root with the folders the
// helper uses, the fake systemctl first on PATH, the helper served in this process or
// run as its own program, raw frames on its socket, a client run as another user through
// setpriv, and file changes that fail on the n-th call. Used from one test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/port/KestrelLocalSocket.h"
#include "helper/HelperServer.h"
#include "helper/client/HelperProtocol.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

// How test failures show texts and results.
void PrintTo(const CStr& text, std::ostream* os);
void PrintTo(const LaunchWardenResult& result, std::ostream* os);
void PrintTo(const LaunchWardenError& error, std::ostream* os);

// The unit name and unit path the helper accepts by default.
constexpr char kUnitIdentifier[] = "kestreldisk";
constexpr char kUnitName[] = "kestreldisk.service";

// A test root holding the unit folder (<root>/etc/systemd/system, root's, 0755), the
// application folder of this program under the root, <root>/run, and the fake
// systemctl's state folder; PATH starts with the fake's folder and FAKE_SYSTEMCTL_STATE
// names the state folder, for this process and the programs it starts.
class HelperTree {
 public:
  HelperTree();
  HelperTree(const HelperTree&) = delete;
  HelperTree& operator=(const HelperTree&) = delete;

  const std::string& Root() const { return root_.Path(); }
  std::string UnitFolder() const { return Root() + "/etc/systemd/system"; }
  std::string UnitPath() const { return UnitFolder() + "/" + kUnitName; }
  // The application folder of this test program under the root, with '/' at the end;
  // the helper program's, where it runs as a program of its own.
  const std::string& AppFolder() const { return appFolder_; }
  const std::string& HelperAppFolder() const { return helperAppFolder_; }
  std::string SocketPath() const { return Root() + "/run/kestreldisk-helper.sock"; }
  const std::string& StateFolder() const { return state_; }
  // The folder of the fake systemctl.
  static std::string FakeFolder();
  // The environment the helper program needs, "NAME=value" each.
  std::vector<std::string> Environment() const;
  void SetEnv(const char* name, const char* value) { root_.SetEnv(name, value); }

  // The fake systemctl: exit status of every call, and the output of `show`.
  void SetExit(int status) const;
  void SetShow(const std::string& text) const;
  // The calls recorded so far, each as its arguments joined by single spaces.
  std::vector<std::string> Calls() const;
  void ClearCalls() const;

  // Every path under the root (state folder left out) with its type, mode, owner, group
  // and contents' digest: to show that a refused request changed nothing.
  std::string Snapshot() const;

  // Lets other users reach the socket: the folders above it searchable and the socket
  // itself open to all (so that only the helper's own check stands in their way).
  void OpenSocketToAll() const;

 private:
  TestRoot root_;
  std::string appFolder_;
  std::string helperAppFolder_;
  std::string state_;
};

// The helper's server in this process on a socket bound at SocketPath().
class InProcessHelper {
 public:
  explicit InProcessHelper(const HelperTree& tree);
  ~InProcessHelper();
  InProcessHelper(const InProcessHelper&) = delete;
  InProcessHelper& operator=(const InProcessHelper&) = delete;

 private:
  std::unique_ptr<HelperServer> server_;
  std::thread thread_;
};

// The helper program (kestreldisk-helper) as a peer, with the tree's environment. Its
// socket is bound at SocketPath(), or handed over by socket activation. In its own PID
// namespace (unshare), so that everything it starts ends with it, whatever happens to
// the test.
class HelperProcess {
 public:
  struct Options {
    bool activated = false;                // hand a listening socket over as systemd does
    std::string runAs;                     // "65534": run as that user and group through setpriv
    bool ownNamespace = true;              // in a PID namespace of its own (root only)
    std::vector<std::string> arguments;    // settings, "--name=value"
    std::vector<std::string> environment;  // more "NAME=value"
  };
  HelperProcess(const HelperTree& tree, const Options& options);
  ~HelperProcess();
  std::string Output() { return process_.Output(); }
  PeerProcess& Process() { return process_; }

 private:
  PeerProcess process_;
  int listener_ = -1;
};

// The path of the helper program and of the main program in the build tree.
std::string HelperProgram();
std::string MainProgram();

// A raw connection to the helper for frames a client library would never send.
class RawHelperConnection {
 public:
  explicit RawHelperConnection(const std::string& socketPath);
  void Send(const std::string& bytes);
  // Ends sending (the helper then reads the end of the stream).
  void EndSending() { connection_->ShutdownSending(); }
  // The replies that come until the helper closes the connection (at most 10 s).
  std::vector<LaunchWardenResult> RepliesUntilClosed();
  // One reply (fails the test when none comes whole).
  LaunchWardenResult Reply();
  LocalConnection& Connection() { return *connection_; }

 private:
  std::unique_ptr<LocalConnection> connection_;
};

// Encodes a request with arbitrary members: name, value pairs of strings.
std::string RequestFrame(const std::vector<std::pair<std::string, std::string>>& members);

// Runs the helper_call tool as uid and gid 65534 (setpriv) against the socket; answers
// the reply it printed (fails the test when it printed none).
LaunchWardenResult CallAsNobody(const std::string& socketPath, const std::vector<std::string>& arguments);

// Makes the n-th call of one kind of file change fail with the error number, from now
// until destruction; counts from 1. Other kinds and calls go through.
class FileChangeFault {
 public:
  enum Kind { kChangeOwner, kChangeMode, kMakeFolder };
  FileChangeFault(Kind kind, int n, int error);
  ~FileChangeFault();
  FileChangeFault(const FileChangeFault&) = delete;
  FileChangeFault& operator=(const FileChangeFault&) = delete;
};
