/*
 * Builds the surroundings in which the helper's tests run and the means to drive the helper from
 * outside. A HelperTree comes first: it lays out the folders and puts the fake systemctl at the
 * front of PATH, and both ways of running the helper take their socket path from it. Tests then
 * talk to that socket with raw frames or through a tool run as another user, and read back what
 * the fake recorded in its state folder. Separately, a fault object swaps the process-wide file
 * change functions while it lives, so only one may exist at a time.
 */
#include "tests/helper/HelperTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/Eventually.h"

namespace fs = std::filesystem;

namespace {

// A folder that already exists is no error. Other failures become an exception that names the
// path, so a broken setup stops the test early.
void MakeFolders(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw std::runtime_error("cannot create " + path + ": " + ec.message());
}

// The strings of a JSON list of strings (the fake's call records; no escapes but \").
std::vector<std::string> JsonStrings(const std::string& line) {
  std::vector<std::string> strings;
  // Here at stands on an opening quote, and the inner loop leaves it on the closing one, so the
  // next search starts past the pair. For ["start","a b"] this gives start and a b.
  for (size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
    std::string s;
    for (at++; at < line.size() && line[at] != '"'; at++) {
      // Steps over the backslash and keeps the character after it, so an escaped quote does not
      // end the string.
      if (line[at] == '\\' && at + 1 < line.size()) at++;
      s.push_back(line[at]);
    }
    strings.push_back(s);
  }
  return strings;
}

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which closes them, adds an escaped quote and opens them again: a'b becomes 'a'\''b', and
// an empty text becomes ''.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q.push_back(c);
  }
  return q + "'";
}

}  // namespace

// GoogleTest's own string printer adds quotes and escapes, so a stray line end shows up in a
// failure message.
void PrintTo(const CStr& text, std::ostream* os) { *os << testing::PrintToString(std::string(text.View())); }

void PrintTo(const LaunchWardenResult& result, std::ostream* os) { *os << result.Description().c_str(); }

void PrintTo(const LaunchWardenError& error, std::ostream* os) {
  *os << error.domain.c_str() << " " << error.code << " (" << error.file.c_str() << ":" << error.line << ")";
}

HelperTree::HelperTree() {
  MakeFolders(UnitFolder());
  MakeFolders(Root() + "/run");
  MakeFolders(Root() + "/var/lib/kestreldisk");
  appFolder_ = GetApplicationFolder().c_str();
  MakeFolders(appFolder_);
  // The program's folder is repeated below the root: with a build folder /b this is
  // <root>/b/helper/.
  helperAppFolder_ = Root() + fs::path(HelperProgram()).parent_path().string() + "/";
  MakeFolders(helperAppFolder_);
  state_ = Root() + "/fake-systemctl";
  MakeFolders(state_);
  // Set explicitly because the modes of newly created folders depend on the umask of whoever runs
  // the tests.
  for (const std::string& folder : {Root() + "/etc", Root() + "/etc/systemd", UnitFolder()})
    chmod(folder.c_str(), 0755);
  // Never the real systemctl: without the fake the tests stop here.
  if (access((FakeFolder() + "/systemctl").c_str(), X_OK) != 0)
    throw std::runtime_error("the fake systemctl is missing: " + FakeFolder());
  const char* path = std::getenv("PATH");
  // The old PATH stays behind the fake's folder, since sh, setpriv and unshare still have to be
  // found.
  root_.SetEnv("PATH", (FakeFolder() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  root_.SetEnv("FAKE_SYSTEMCTL_STATE", state_.c_str());
}

std::string HelperTree::FakeFolder() { return fs::absolute(TestSourceDir() + "/tests/standins/systemctl").string(); }

std::vector<std::string> HelperTree::Environment() const {
  // The constructor has set PATH by now; building a std::string from a null pointer would be
  // undefined.
  return {"KESTRELDISK_ROOT=" + Root(), "FAKE_SYSTEMCTL_STATE=" + state_, "PATH=" + std::string(std::getenv("PATH"))};
}

void HelperTree::SetExit(int status) const { WriteWholeFile(state_ + "/exit", std::to_string(status)); }

// The result is ignored on purpose: before the first call there is no record to remove.
void HelperTree::ClearCalls() const { unlink((state_ + "/calls").c_str()); }

void HelperTree::SetShow(const std::string& text) const { WriteWholeFile(state_ + "/show", text); }

// The record holds one JSON list per line and call, so ["stop","kestreldisk.service"] comes back
// as "stop kestreldisk.service".
std::vector<std::string> HelperTree::Calls() const {
  std::vector<std::string> calls;
  std::istringstream lines(ReadWholeFile(state_ + "/calls"));
  for (std::string line; std::getline(lines, line);) {
    std::string joined;
    for (const std::string& argument : JsonStrings(line)) joined += (joined.empty() ? "" : " ") + argument;
    calls.push_back(joined);
  }
  return calls;
}

// Lines keep the iterator's order, and std::hash values hold only within one run of a program, so
// compare only snapshots taken by the same process. Times are not recorded: rewriting a file with
// the same bytes does not show.
std::string HelperTree::Snapshot() const {
  std::ostringstream out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Root(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    // The fake writes its call record here, which would make snapshots differ without any change
    // by the helper.
    if (path.rfind(state_, 0) == 0) continue;
    struct stat st {};
    // Describes a symbolic link itself, not its target.
    lstat(path.c_str(), &st);
    // The mode includes the file type: a plain file with mode 0644 is shown as 100644, a folder
    // with 0755 as 40755.
    out << path.substr(Root().size()) << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":"
        << st.st_gid;
    if (S_ISREG(st.st_mode)) out << " " << std::hash<std::string>()(ReadWholeFile(path));
    if (S_ISLNK(st.st_mode)) out << " -> " << fs::read_symlink(it->path(), ec).string();
    out << "\n";
  }
  return out.str();
}

void HelperTree::OpenSocketToAll() const {
  // Climbs from the socket's folder to the top and stops before "/", whose length is 1. The socket
  // must be bound already, as its own mode is changed at the end.
  for (std::string folder = fs::path(SocketPath()).parent_path().string(); folder.size() > 1;
       folder = fs::path(folder).parent_path().string()) {
    struct stat st {};
    // Adds the search bits only; the mask keeps special bits, so a sticky 1777 stays 1777.
    if (stat(folder.c_str(), &st) == 0) chmod(folder.c_str(), (st.st_mode & 07777) | 0111);
  }
  // On Linux, connecting to a Unix socket needs write permission on it.
  chmod(SocketPath().c_str(), 0666);
}

InProcessHelper::InProcessHelper(const HelperTree& tree) {
  // Bound before the thread starts, so a client can connect as soon as the constructor returns.
  server_ = std::make_unique<HelperServer>(LocalListener::Bind(tree.SocketPath().c_str(), 0660, 0));
  thread_ = std::thread([this] { server_->Run(); });
}

InProcessHelper::~InProcessHelper() {
  // Run must return before the join can finish, and the join must come before the members go:
  // destroying a running std::thread ends the process.
  server_->Stop();
  thread_.join();
}

std::string HelperProgram() { return TestBinaryDir() + "/helper/kestreldisk-helper"; }
std::string MainProgram() { return TestBinaryDir() + "/shell/kestreldiskmonitor"; }

HelperProcess::HelperProcess(const HelperTree& tree, const Options& options) {
  std::vector<std::string> argv;
  if (options.ownNamespace) argv = {"unshare", "--pid", "--fork", "--kill-child", "--"};
  // The shell's pid is the helper's once it has exec'd: LISTEN_PID names it.
  argv.insert(argv.end(),
              {"sh", "-c", options.activated ? "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$@\"" : "exec \"$@\"", "sh"});
  // Goes after the shell's own arguments, where the last "sh" is $0 and "$@" starts behind it.
  // setpriv replaces itself with the helper, so the pid the shell put into LISTEN_PID stays right.
  if (!options.runAs.empty())
    argv.insert(argv.end(), {"setpriv", "--reuid=" + options.runAs, "--regid=" + options.runAs, "--clear-groups"});
  argv.push_back(HelperProgram());
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = tree.Environment();
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());

  if (options.activated) {
    // bind fails when the path exists, even if it is only left over from an earlier socket.
    unlink(tree.SocketPath().c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, tree.SocketPath().c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen at " + tree.SocketPath());
  }
  process_.Launch(argv, environment, listener_);
  // The socket is listening already, so connections queue until the helper accepts them and there
  // is nothing to wait for.
  if (options.activated) return;
  // Here the helper binds the socket itself, so a successful connection is the sign that it is up.
  // The probe is dropped at once; the helper sees a client that leaves without a message.
  const bool ready = Eventually([&] {
    try {
      LocalConnection::Connect(tree.SocketPath().c_str());
      return true;
    } catch (const KDException&) {
      return false;
    }
  });
  if (!ready) throw std::runtime_error("the helper did not start: " + process_.Output());
}

HelperProcess::~HelperProcess() {
  // The whole group at once: the namespace's first process ignores SIGTERM.
  if (process_.Pid() > 0) kill(-process_.Pid(), SIGKILL);
  process_.Stop();
  if (listener_ >= 0) close(listener_);
}

RawHelperConnection::RawHelperConnection(const std::string& socketPath)
    : connection_(LocalConnection::Connect(socketPath.c_str())) {}

void RawHelperConnection::Send(const std::string& bytes) { connection_->SendAll(bytes.data(), bytes.size()); }

std::vector<LaunchWardenResult> RawHelperConnection::RepliesUntilClosed() {
  std::vector<LaunchWardenResult> replies;
  for (;;) {
    std::string payload;
    uint32_t declared = 0;
    // The limit of 1 MiB is passed in here, so a test that lowers the message limit setting can
    // still read the refusal it provokes.
    const HelperFrameRead outcome = ReadHelperFrame(
        [this](void* buffer, size_t n) { return connection_->ReceiveFully(buffer, n); }, 1 << 20, payload, declared);
    // An end between two replies is the normal close. Any other outcome fails the test, but the
    // replies read so far are still returned.
    if (outcome != HelperFrameRead::kMessage) {
      EXPECT_EQ(outcome, HelperFrameRead::kEnd) << "a reply came cut short";
      return replies;
    }
    replies.push_back(DecodeHelperResult(payload));
  }
}

LaunchWardenResult RawHelperConnection::Reply() {
  std::string payload;
  uint32_t declared = 0;
  const HelperFrameRead outcome = ReadHelperFrame(
      [this](void* buffer, size_t n) { return connection_->ReceiveFully(buffer, n); }, 1 << 20, payload, declared);
  EXPECT_EQ(outcome, HelperFrameRead::kMessage);
  if (outcome != HelperFrameRead::kMessage) return LaunchWardenResult();
  return DecodeHelperResult(payload);
}

// Nothing checks the members, so a request may lack an argument or name an unknown selector.
std::string RequestFrame(const std::vector<std::pair<std::string, std::string>>& members) {
  KXRStruct s;
  for (const auto& [name, value] : members) s.AddString(name.c_str(), value.c_str());
  CStr xml;
  s.Serialize(xml);
  return HelperFrame(xml);
}

LaunchWardenResult CallAsNobody(const std::string& socketPath, const std::vector<std::string>& arguments) {
  // --clear-groups drops the groups inherited from root; otherwise one of those could admit the
  // caller.
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                        Quoted(TestBinaryDir() + "/tests/helper/helper_call") + " " + Quoted(socketPath);
  for (const std::string& a : arguments) command += " " + Quoted(a);
  const std::string xml = CommandOutput(command);
  try {
    return DecodeHelperResult(xml);
  } catch (const KDException& e) {
    ADD_FAILURE() << "helper_call printed no reply: " << xml;
    return LaunchWardenResult();
  }
}

namespace {

// The replacements below are plain functions and cannot carry state, so it lives here. A kind of
// -1 matches none, and every call goes through.
std::atomic<int> g_faultKind{-1};
std::atomic<int> g_faultAt{0};
std::atomic<int> g_faultError{0};
std::atomic<int> g_faultCount{0};

bool FailNow(FileChangeFault::Kind kind) {
  if (g_faultKind.load() != kind) return false;
  // fetch_add returns the count before this call. With n = 2 the first call gives 1 and passes,
  // the second gives 2 and fails, and the third gives 3 and passes again. Calls of other kinds
  // return earlier and are not counted.
  if (g_faultCount.fetch_add(1) + 1 != g_faultAt.load()) return false;
  errno = g_faultError.load();
  return true;
}

int FaultyChangeOwner(const char* path, uid_t uid, gid_t gid) {
  // An injected failure leaves the file untouched. The real call acts on a symbolic link itself,
  // not on its target.
  return FailNow(FileChangeFault::kChangeOwner) ? -1 : lchown(path, uid, gid);
}

int FaultyChangeMode(const char* path, unsigned mode) {
  return FailNow(FileChangeFault::kChangeMode) ? -1 : fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
}

int FaultyMakeFolder(const char* path, unsigned mode) {
  return FailNow(FileChangeFault::kMakeFolder) ? -1 : mkdir(path, mode);
}

}  // namespace

FileChangeFault::FileChangeFault(Kind kind, int n, int error) {
  g_faultKind = kind;
  g_faultAt = n;
  g_faultError = error;
  g_faultCount = 0;
  // All three functions are replaced whichever kind is chosen; FailNow picks the one that fails.
  // The state above is set first, so the replacements never run with old values.
  FileChangeCalls calls;
  calls.changeOwner = FaultyChangeOwner;
  calls.changeMode = FaultyChangeMode;
  calls.makeFolder = FaultyMakeFolder;
  SetFileChangeCalls(calls);
}

FileChangeFault::~FileChangeFault() {
  SetFileChangeCalls(FileChangeCalls());
  g_faultKind = -1;
}
