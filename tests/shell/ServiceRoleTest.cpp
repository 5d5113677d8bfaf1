// The executable in the service role under a test root: its status file, the endpoint,
// the refused second instance, a port another program holds, the stop by SIGTERM or
// SIGQUIT, and callers that go away before their answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/host/KDService.h"
#include "link/host/KDServiceSettings.h"
#include "link/transport/KXRHTTPTransport.h"
#include "net/services/PingwellClientSingleton.h"
#include "tests/support/Eventually.h"
#include "tests/support/HeldPort.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string StatusBytes(int code, const std::string& text, int port) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n\t<code>" + std::to_string(code) +
         "</code>\n\t<text>" + text + "</text>\n\t<port>" + std::to_string(port) + "</port>\n</serviceStatus>\n";
}

// Whether the service's Unix-domain socket answers "Ping".
bool SocketAnswersPing() {
  try {
    KXRHTTPTransport transport(KDServiceServer::DefaultSocketPath().c_str(), KXRTransport::kServicePath);
    KXRMethodCall call("Ping");
    call.EndParams();
    KXRMethodResponse response;
    transport.Send(call, response, 30);
    return !response.IsFault();
  } catch (const KDException&) {
    return false;
  }
}

class ServiceRoleTest : public ::testing::Test {
 protected:
  std::string Executable() const { return TestBinaryDir() + "/shell/kestreldiskmonitor"; }
  std::string StatusPath() const { return std::string(KDService::StatusFilePath(KDService::kServiceRole).View()); }
  // Waits until the status file holds code; its text then.
  std::string AwaitStatus(int code) {
    const std::string wanted = "<code>" + std::to_string(code) + "</code>";
    std::string text;
    Eventually([&] { return (text = ReadFile(StatusPath())).find(wanted) != std::string::npos; });
    return text;
  }
  // Waits until the status file holds exactly text; what it holds then.
  std::string AwaitFile(const std::string& text) {
    std::string now;
    Eventually([&] { return (now = ReadFile(StatusPath())) == text; });
    return now;
  }
  void Launch(PeerProcess& process, int port) {
    ASSERT_TRUE(std::filesystem::exists(Executable())) << Executable();
    process.Launch({Executable(), "--service", "--servicePort=" + std::to_string(port)});
  }

  TestRoot root_;
};

TEST_F(ServiceRoleTest, ServesUntilStoppedAndRefusesASecondInstance) {
  for (const int signal : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signal);
    const int port = FreeLoopbackPort();
    PeerProcess service;
    Launch(service, port);
    EXPECT_EQ(AwaitStatus(3), StatusBytes(3, "unconfigured", port)) << service.Output();
    EXPECT_TRUE(KDService::IsServiceRunning(port));
    const std::string socketPath(KDServiceServer::DefaultSocketPath().View());
    // The first line the journal shows.
    EXPECT_EQ(service.Output().rfind(std::string("Kestrel Disk service ") + PingwellClientSingleton::kVersionText +
                                         " started as user " + std::to_string(geteuid()) + ": settings in ",
                                     0),
              0u)
        << service.Output();
    EXPECT_TRUE(std::filesystem::is_socket(socketPath));

    // A second instance on the port says so and leaves the first one's file alone.
    struct stat before {};
    ASSERT_EQ(stat(StatusPath().c_str(), &before), 0);
    PeerProcess second;
    Launch(second, port);
    const int secondStatus = second.Wait(20000);
    ASSERT_TRUE(WIFEXITED(secondStatus)) << secondStatus;
    EXPECT_EQ(WEXITSTATUS(secondStatus), 0);
    EXPECT_NE(second.Output().find("Another service instance is already running.\n"), std::string::npos)
        << second.Output();
    struct stat after {};
    ASSERT_EQ(stat(StatusPath().c_str(), &after), 0);
    EXPECT_EQ(ReadFile(StatusPath()), StatusBytes(3, "unconfigured", port));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(std::filesystem::is_socket(socketPath));
    EXPECT_TRUE(KDService::IsServiceRunning(port));

    ASSERT_TRUE(service.Signal(signal));
    const int status = service.Wait(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status << service.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(StatusPath()));
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_FALSE(KDService::IsServiceRunning(port));
  }
}

// Another program listening on the service port (any user may): the service answers on
// its Unix-domain socket all the same, names no port in its status file, and takes the
// port once it is free.
TEST_F(ServiceRoleTest, APortHeldByAnotherProgramLeavesTheSocketServingUntilThePortIsFree) {
  // Not inherited by the service: releasing it here frees the port.
  HeldPort held;
  const int port = held.Port();

  PeerProcess service;
  Launch(service, port);
  EXPECT_EQ(AwaitStatus(3), StatusBytes(3, "unconfigured", 0)) << service.Output();
  EXPECT_TRUE(SocketAnswersPing()) << service.Output();
  EXPECT_NE(service.Output().find("Bind to port " + std::to_string(port) + " failed: xBindSocketFailed"),
            std::string::npos)
      << service.Output();

  held.Release();
  EXPECT_EQ(AwaitFile(StatusBytes(3, "unconfigured", port)), StatusBytes(3, "unconfigured", port)) << service.Output();
  EXPECT_TRUE(KDService::IsServiceRunning(port));

  ASSERT_TRUE(service.Signal(SIGTERM));
  const int status = service.Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(StatusPath()));
  EXPECT_FALSE(std::filesystem::exists(std::string(KDServiceServer::DefaultSocketPath().View())));
}

// Started with a soft limit of descriptors below its hard one (as a unit without
// LimitNOFILE gets), the service raises it to the hard one before it serves.
TEST_F(ServiceRoleTest, TheDescriptorLimitIsRaisedToTheHardOneAtStart) {
  const char* prlimit = "/usr/bin/prlimit";
  if (access(prlimit, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  const int port = FreeLoopbackPort();
  PeerProcess service;
  ASSERT_TRUE(std::filesystem::exists(Executable())) << Executable();
  // prlimit runs the program in its own process.
  service.Launch({prlimit, "--nofile=512:4096", Executable(), "--service", "--servicePort=" + std::to_string(port)});
  ASSERT_NE(AwaitStatus(3).find("<text>unconfigured</text>"), std::string::npos) << service.Output();
  std::string openFiles;
  std::istringstream limits(ReadFile("/proc/" + std::to_string(service.Pid()) + "/limits"));
  for (std::string line; std::getline(limits, line);)
    if (line.rfind("Max open files", 0) == 0) openFiles = line;
  EXPECT_NE(openFiles.find(" 4096 "), std::string::npos) << openFiles;
  EXPECT_EQ(openFiles.find(" 512 "), std::string::npos) << openFiles;
  ASSERT_TRUE(service.Signal(SIGTERM));
  const int status = service.Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ServiceRoleTest, ASettingsFileOthersMayReadStopsTheStart) {
  const std::string settings = std::string(ServiceSettingsPath().View());
  std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
  std::ofstream(settings) << "relayCredential = user:secret\n";
  chmod(settings.c_str(), 0644);
  PeerProcess service;
  Launch(service, FreeLoopbackPort());
  const int status = service.Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(service.Output().find("Service settings not applied: "), std::string::npos) << service.Output();
  EXPECT_EQ(service.Output().find("secret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(StatusPath()));
}

// The pid of the process that the tracer started (its one child).
pid_t TracedChild(pid_t tracer) {
  std::string children;
  if (!Eventually([&] {
        children = ReadFile("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
        return !children.empty();
      }))
    return -1;
  return std::atoi(children.c_str());
}

// Under strace, which records every write of the status file's contents and the file's
// removal as they happen: a stop by signal writes "shutdown", then "stopped", and only
// then removes the file.
TEST_F(ServiceRoleTest, AStopBySignalPassesShutdownAndStoppedBeforeTheFileIsGone) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // The leak check cannot run in a traced process.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                                  (sanitizer && *sanitizer ? ":" : "") + "detect_leaks=0";
  for (const int signal : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signal);
    const int port = FreeLoopbackPort();
    const std::string trace = root_.Path() + "/trace-" + std::to_string(signal);
    PeerProcess tracer;
    tracer.Launch({strace, "-f", "-qq", "-s", "4096", "-e", "trace=write,unlink,unlinkat", "-o", trace, Executable(),
                   "--service", "--servicePort=" + std::to_string(port)},
                  {asanOptions});
    ASSERT_NE(AwaitStatus(3).find("<text>unconfigured</text>"), std::string::npos) << tracer.Output();
    const pid_t service = TracedChild(tracer.Pid());
    ASSERT_GT(service, 0);  // never kill(-1)
    ASSERT_EQ(kill(service, signal), 0);
    // strace ends with the status of the program it traced.
    const int status = tracer.Wait(30000);
    ASSERT_TRUE(WIFEXITED(status)) << status << tracer.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << tracer.Output();
    EXPECT_FALSE(std::filesystem::exists(StatusPath()));

    // The status texts written, in order, and whether the file was removed after them.
    std::vector<std::string> texts;
    bool removedLast = false;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      const size_t text = line.find("<text>");
      if (line.find(" write(") != std::string::npos && line.find("<serviceStatus>") != std::string::npos &&
          text != std::string::npos) {
        texts.push_back(line.substr(text + 6, line.find("</text>", text) - text - 6));
        removedLast = false;
      } else if (line.find("unlink") != std::string::npos && line.find(StatusPath() + "\"") != std::string::npos &&
                 line.find(" = 0") != std::string::npos) {
        removedLast = true;
      }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"startup", "unconfigured", "shutdown", "stopped"}));
    EXPECT_TRUE(removedLast);
  }
}

// Standard output and error on a socket nobody reads any more (a journal that went away):
// the service's first line there fails, and it serves on.
TEST_F(ServiceRoleTest, WritesToAClosedOutputSocketDoNotEndIt) {
  const int port = FreeLoopbackPort();
  PeerProcess service;
  service.LaunchWithClosedOutput({Executable(), "--service", "--servicePort=" + std::to_string(port)});
  // "... has not been configured." was printed before this status was written.
  EXPECT_NE(AwaitStatus(3).find("<text>unconfigured</text>"), std::string::npos);
  EXPECT_EQ(service.Wait(0), -1);
  EXPECT_TRUE(KDService::IsServiceRunning(port));
  ASSERT_TRUE(service.Signal(SIGTERM));
  const int status = service.Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sends a call and resets the connection at once, so that the service writes its answer
// to a socket that is already closed.
void CallAndReset(int family, const std::string& where, int port) {
  const int fd = socket(family, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int connected = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", where.c_str());
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ASSERT_EQ(connected, 0) << where;
  const std::string body =
      "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params></params></methodCall>";
  const std::string request = "POST /xmlrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

TEST_F(ServiceRoleTest, AnAnswerToACallerWhoHasGoneDoesNotEndTheProcess) {
  const int port = FreeLoopbackPort();
  PeerProcess service;
  Launch(service, port);
  ASSERT_NE(AwaitStatus(3).find("<text>unconfigured</text>"), std::string::npos) << service.Output();
  const std::string socketPath(KDServiceServer::DefaultSocketPath().View());
  for (int i = 0; i < 10; i++) {
    CallAndReset(AF_INET, "127.0.0.1", port);
    CallAndReset(AF_UNIX, socketPath, port);
  }
  // A call answered after those, and the process still there.
  EXPECT_TRUE(KDService::IsServiceRunning(port));
  EXPECT_EQ(service.Wait(0), -1) << service.Output();
  ASSERT_TRUE(service.Signal(SIGTERM));
  const int status = service.Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status << service.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
