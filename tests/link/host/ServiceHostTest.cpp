// kd-test-labels: threads
// The service host in process: its status file after each step of the loop (offline and
// failed starts retried on the host's clock), the single-instance check, the status
// reader, and the manager replaced by "ClearConfig" while the loop and calls use it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/host/KDService.h"
#include "link/transport/KXRHTTPTransport.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/IKDVolumeServer.h"
#include "tests/support/HeldPort.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string StatusBytes(int code, const std::string& text, int port) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n\t<code>" + std::to_string(code) +
         "</code>\n\t<text>" + std::string(XMLEncode(text.c_str()).View()) + "</text>\n\t<port>" +
         std::to_string(port) + "</port>\n</serviceStatus>\n";
}

// Every version of the status file, in order: as each replacement begins the file holds
// what the previous one wrote, and the last one's is read at the end.
class StatusRecorder {
 public:
  explicit StatusRecorder(std::string path) : path_(std::move(path)) {
    SetFileReplaceFaultHook([this](FileReplaceStep step, const char* path) {
      if (step == FileReplaceStep::kCreate && path_ == path) {
        std::lock_guard<std::mutex> guard(lock_);
        before_.push_back(ReadFile(path_));
      }
      return true;
    });
  }
  ~StatusRecorder() { SetFileReplaceFaultHook({}); }
  // What each replacement since the last call wrote.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> written;
    if (before_.empty()) return written;
    written.assign(before_.begin() + 1, before_.end());
    written.push_back(ReadFile(path_));
    before_.clear();
    return written;
  }

 private:
  const std::string path_;
  std::mutex lock_;
  std::vector<std::string> before_;  // guarded by lock_: the file as each replacement began
};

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

class ServiceHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { check_ = std::make_unique<OnlineCheckStandin>(); }
  static void TearDownTestSuite() { check_.reset(); }

  void SetUp() override { check_->Use(); }
  void TearDown() override {
    service_.reset();
    KestrelOnlineCheck::ResetGlobal();
    PingwellClientSingleton::ShutdownIfStarted();
    KestrelHosts::Reset();
    SetDebugLevel(3);
  }

  // A host on its own port whose clock the test moves; its managers log in through the
  // test's handler and check for no update.
  KDService& MakeService(int port) {
    KDService::Options options;
    options.port = port;
    service_ = std::make_unique<KDService>(
        options, [this] { return now_.load(); },
        [this](KestrelDiskManager& manager) {
          manager.SetLoginHandler([this](KestrelDiskManager&, bool) {
            if (loginFails_.load()) KD_THROW(xAccountLoginFailed, "Login refused");
          });
          manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
        });
    return *service_;
  }
  // A configuration without disks in the settings file the host loads.
  void WriteConfiguration(bool debugMode = false) {
    auto config = std::make_unique<GlobalConfig>();
    config->cacheDirectory.Set((root_.Path() + "/cache/").c_str());
    config->enableDebugMode.Set(debugMode);
    KestrelDiskManager writer(&service_->Events(), nullptr);
    writer.SetConfig(std::move(config));
    writer.SaveConfig(false);
    writer.Shutdown();
  }
  // Calls a session method as the caller, through the host's dispatcher and its endpoint.
  std::string Call(KXRCaller& caller, const std::string& method, const std::string& params = "") {
    const std::string request = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" +
                                params + "</params></methodCall>";
    return std::string(
        service_->Dispatcher().DispatchText(&service_->Endpoint(), CStr(std::string_view(request)), &caller).View());
  }

  TestRoot root_;
  std::atomic<int64_t> now_{1700000000};
  std::atomic<bool> loginFails_{false};
  std::unique_ptr<KDService> service_;
  static inline std::unique_ptr<OnlineCheckStandin> check_;
};

TEST_F(ServiceHostTest, StatusFileAfterEachStepOfTheLoop) {
  struct Step {
    int64_t advance;                                    // seconds on the host's clock before the tick
    std::function<void()> before;                       // what changes before it
    std::vector<std::pair<int, std::string>> statuses;  // written by the tick, in order
    std::vector<std::string> notes;                     // its "Online"/"Offline" lines (the journal's)
  };
  struct Case {
    const char* name;
    bool configured;
    std::vector<Step> steps;
  };
  const auto offline = [] { check_->Answer("down", 503); };
  const auto online = [] { check_->Answer("OK"); };
  const auto loginFails = [this] { loginFails_.store(true); };
  const auto loginWorks = [this] { loginFails_.store(false); };
  const Case cases[] = {
      {"unconfigured", false, {{0, {}, {{1, "startup"}, {3, "unconfigured"}}, {}}, {1, {}, {}, {}}, {600, {}, {}, {}}}},
      {"configured and online", true, {{0, {}, {{1, "startup"}, {1, "running"}}, {"Online"}}, {1, {}, {}, {}}}},
      {"offline until the check answers",
       true,
       {{0, offline, {{1, "startup"}, {6, "offline"}}, {"Offline"}},
        {59, {}, {}, {}},
        {1, {}, {{6, "offline"}}, {}},
        {59, online, {}, {}},
        {1, {}, {{1, "running"}}, {"Online"}}}},
      {"failing start retried after 300 s",
       true,
       {{0, loginFails, {{1, "startup"}, {5, "xAccountLoginFailed - Login refused\n"}}, {}},
        {299, {}, {}, {}},
        {1, {}, {{5, "xAccountLoginFailed - Login refused\n"}}, {}},
        {299, loginWorks, {}, {}},
        {1, {}, {{1, "running"}}, {"Online"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreeLoopbackPort();
    KDService& service = MakeService(port);
    if (c.configured) WriteConfiguration();
    StatusRecorder recorder(std::string(service.StatusPath().View()));
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      now_ += step.advance;
      if (step.before) step.before();
      ::testing::internal::CaptureStderr();
      service.Tick();
      std::istringstream printed(::testing::internal::GetCapturedStderr());
      std::vector<std::string> notes;
      for (std::string line; std::getline(printed, line);) {
        if (!line.starts_with("Online") && !line.starts_with("Offline")) continue;
        notes.push_back(line.substr(0, line.find(':')));
        // The line names what the service asked, and where that is set.
        if (notes.back() == "Offline") {
          EXPECT_NE(line.find("/check.txt did not answer \"OK\"; the storage work starts once it does (onlineCheckURL"),
                    std::string::npos)
              << line;
        }
      }
      EXPECT_EQ(notes, step.notes);
      // Start-up is announced before the endpoint listens: no port yet.
      std::vector<std::string> expected;
      for (const auto& [code, text] : step.statuses)
        expected.push_back(StatusBytes(code, text, text == "startup" ? 0 : port));
      EXPECT_EQ(recorder.Take(), expected);
    }
    service_.reset();
    // The host that wrote the file removes it.
    EXPECT_FALSE(std::filesystem::exists(std::string(KDService::StatusFilePath(1).View())));
    loginFails_.store(false);
    check_->Answer("OK");
  }
}

// Another program on the service port, bound or listening: the endpoint serves on its
// Unix-domain socket from the first tick, the status file names no port, and the port is
// tried on every tick until it is free; then the file names it.
TEST_F(ServiceHostTest, APortHeldByAnotherProgramIsTriedOnEveryTickWhileTheSocketServes) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listening" : "bound");
    HeldPort busy(listening);
    KDService& service = MakeService(busy.Port());
    StatusRecorder recorder(std::string(service.StatusPath().View()));
    service.Tick();
    EXPECT_EQ(recorder.Take(),
              (std::vector<std::string>{StatusBytes(1, "startup", 0), StatusBytes(3, "unconfigured", 0)}));
    EXPECT_TRUE(service.IsStarted());
    EXPECT_TRUE(SocketAnswersPing()) << "the Unix-domain socket serves at once";
    service.Tick();
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{});
    EXPECT_EQ(service.BoundPort(), 0);

    busy.Release();
    service.Tick();
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{StatusBytes(3, "unconfigured", busy.Port())});
    EXPECT_EQ(service.BoundPort(), busy.Port());
    EXPECT_TRUE(KDService::IsServiceRunning(busy.Port()));
    EXPECT_TRUE(SocketAnswersPing());
    service_.reset();
  }
}

// One instance holds the state folder (and so its socket) at a time: a second one, on
// another port, gets status 4 on each tick and starts once the first is gone.
TEST_F(ServiceHostTest, TheStateFolderHasOneHolderAndTheNextStartsOnceItIsGone) {
  KDService::Options options;
  options.port = FreeLoopbackPort();
  auto first = std::make_unique<KDService>(options);
  first->Tick();
  ASSERT_TRUE(first->IsStarted());
  KDService& second = MakeService(FreeLoopbackPort());
  for (int tick = 0; tick < 2; tick++) {
    second.Tick();
    EXPECT_FALSE(second.IsStarted());
    EXPECT_EQ(second.StatusCode(), KDService::kStatusBindFailed);
    EXPECT_NE(std::string(second.StatusText().View()).find("another instance holds"), std::string::npos)
        << second.StatusText().c_str();
    EXPECT_FALSE(KDService::IsServiceRunning(second.Port()));
    EXPECT_TRUE(SocketAnswersPing()) << "the first one's socket stays";
  }
  first.reset();
  EXPECT_FALSE(SocketAnswersPing());
  second.Tick();
  EXPECT_TRUE(second.IsStarted());
  EXPECT_TRUE(SocketAnswersPing());
  EXPECT_TRUE(KDService::IsServiceRunning(second.Port()));
}

TEST_F(ServiceHostTest, TheConfigurationsDebugModeRaisesTheDebugLevelAtStartUp) {
  for (const bool debugMode : {false, true}) {
    SetDebugLevel(3);
    KDService& service = MakeService(FreeLoopbackPort());
    WriteConfiguration(debugMode);
    service.Tick();
    EXPECT_EQ(DebugLevel(), debugMode ? 5 : 3);
  }
}

TEST_F(ServiceHostTest, APortOutsideTheTCPRangeLeavesTheUnixSocketAlone) {
  for (const int port : {-1, 65536, 75440}) {
    KDService& service = MakeService(port);
    service.Tick();
    EXPECT_EQ(service.StatusCode(), KDService::kStatusUnconfigured) << port;
    EXPECT_EQ(service.BoundPort(), 0);
    EXPECT_EQ(service.Endpoint().ListenCount(), 1);
    EXPECT_TRUE(SocketAnswersPing()) << port;
    service_.reset();
  }
}

TEST_F(ServiceHostTest, PortZeroIsTheDefaultPortAndTextsRoundTripThroughTheReader) {
  KDService& service = MakeService(0);
  EXPECT_EQ(service.Port(), 10904);
  const std::string path(service.StatusPath().View());
  EXPECT_EQ(path, root_.Path() + "/var/lib/kestreldisk/.kestreldisk.serverservice.status");
  // Other roles keep it beside the application.
  EXPECT_EQ(std::string(KDService::StatusFilePath(3).View()),
            std::string(GetApplicationFolder().View()) + ".kestreldisk.serverservice.status");

  // Nothing listens yet: the file names no port.
  for (const char* text : {"startup", "a < b & c > \"d\"", ""}) {
    service.SetStatus(5, text);
    EXPECT_EQ(ReadFile(path), StatusBytes(5, text, 0));
    int64_t modified = 0;
    int code = 0;
    int port = 0;
    CStr read;
    ASSERT_TRUE(KDService::ReadServiceStatus(1, modified, code, read, port)) << text;
    EXPECT_EQ(code, 5);
    EXPECT_EQ(std::string(read.View()), text);
    EXPECT_EQ(port, 0);
    EXPECT_GT(modified, 0);
  }
  // A file lacking one of its three values is no status.
  for (const char* broken : {"<serviceStatus><code>1</code><text>x</text></serviceStatus>",
                             "<serviceStatus><text>x</text><port>1</port></serviceStatus>", "not xml"}) {
    std::ofstream(path, std::ios::trunc) << broken;
    int64_t modified = 0;
    int code = 0;
    int port = 0;
    CStr read;
    EXPECT_FALSE(KDService::ReadServiceStatus(1, modified, code, read, port)) << broken;
  }
}

TEST_F(ServiceHostTest, SomethingAnsweringPingEvenWithAFaultIsARunningService) {
  // Something else at the port, answering with a fault.
  check_->Standin().Script(R"([{"status": 200, "headers": ["Content-Type: text/xml"], "body": "<?xml version=\"1.0\"?>)"
                           R"(<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1</int>)"
                           R"(</value></member><member><name>faultString</name><value><string>no</string></value>)"
                           R"(</member></struct></value></fault></methodResponse>"}])");
  EXPECT_TRUE(KDService::IsServiceRunning(check_->Standin().Port()));
  EXPECT_FALSE(KDService::IsServiceRunning(FreeLoopbackPort()));
}

TEST_F(ServiceHostTest, ShutdownWritesShutdownAndStoppedAndStopInstanceRemovesTheFile) {
  KDService::Options options;
  options.port = FreeLoopbackPort();
  const std::string path(KDService::StatusFilePath(1).View());
  StatusRecorder recorder(path);
  ASSERT_TRUE(KDService::StartServiceThread(options));
  ASSERT_NE(KDService::GetInstance(), nullptr);
  for (int i = 0; i < 1000 && ReadFile(path).find("unconfigured") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(KDService::IsServiceRunning(options.port));
  KDService::GetInstance()->Shutdown();
  EXPECT_EQ(recorder.Take(),
            (std::vector<std::string>{StatusBytes(1, "startup", 0), StatusBytes(3, "unconfigured", options.port),
                                      StatusBytes(1, "shutdown", options.port), StatusBytes(1, "stopped", 0)}));
  EXPECT_FALSE(KDService::IsServiceRunning(options.port));
  KDService::StopInstance();
  EXPECT_EQ(KDService::GetInstance(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  KDService::StopInstance();  // nothing left to stop
}

// ClearConfig replaces the manager from a link worker while the loop ticks it and calls
// run in it: each keeps its own hold, and the old manager goes with the last of them.
TEST_F(ServiceHostTest, ClearConfigWhileTheLoopAndCallsUseTheManager) {
  KDService& service = MakeService(FreeLoopbackPort());
  WriteConfiguration();
  service.Tick();
  ASSERT_EQ(service.StatusCode(), 1);

  std::shared_ptr<KestrelDiskManager> held = service.GetManager();
  std::weak_ptr<KestrelDiskManager> old = held;
  KXRCaller admin;
  admin.uid = 0;
  admin.gid = 0;
  EXPECT_NE(Call(admin, "ClearConfig").find("methodResponse"), std::string::npos);
  std::shared_ptr<KestrelDiskManager> current = service.GetManager();
  ASSERT_NE(current, held);
  EXPECT_FALSE(held->IsConfigured());  // shut down, still usable by its holder
  held->Tick(now_.load());
  held.reset();
  EXPECT_TRUE(old.expired());
  // The new manager notifies through the fan-out, so every front's queue gets its events.
  EXPECT_EQ(current->Events(), &service.Events());
  current.reset();

  // The loop and calls against repeated replacements.
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) {
      service.Tick();
      now_ += 1;
    }
  });
  std::thread caller([&] {
    KXRCaller user;
    user.uid = 0;
    user.gid = 0;
    Call(user, "Hello",
         "<param name=\"name\"><value><string>Kestrel Disk Server Edition</string></value></param>"
         "<param name=\"major\"><value><int>3</int></value></param>"
         "<param name=\"minor\"><value><int>97</int></value></param>");
    while (!stop.load()) {
      try {
        Call(user, "GetEvents");
        if (std::shared_ptr<KestrelDiskManager> m = service.GetManager()) m->IsActive();
      } catch (const KDException&) {
      }
    }
  });
  for (int i = 0; i < 20; i++) Call(admin, "ClearConfig");
  stop.store(true);
  loop.join();
  caller.join();
  EXPECT_NE(service.GetManager(), nullptr);
}

}  // namespace

namespace {

// Standard output of a shell command.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace

// The host keeps the WebDAV volume's password beside the install token, private like it,
// and the volume it makes serves a local account that is no administrator (nobody) only
// with that password.
TEST_F(ServiceHostTest, TheVolumeServesOthersOnlyWithThePasswordKeptBesideTheToken) {
  KDService& service = MakeService(FreeLoopbackPort());
  const std::string path = std::string(service.ConfigurationFolder().View()) + "/volume-password";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string password;
  std::ifstream(path) >> password;
  ASSERT_EQ(password.size(), 64u);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a request as another user";
  const VolumeServerFactory factory = GetVolumeServerFactory();
  ASSERT_TRUE(factory);
  const int port = FreeLoopbackPort();
  std::unique_ptr<IKDVolumeServer> volume = factory(*service.GetManager(), uint16_t(port), 10);
  const std::string curl =
      "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 30 -o /dev/null "
      "-w '%{http_code}' ";
  const std::string url = " http://127.0.0.1:" + std::to_string(port) + "/~hello";
  EXPECT_EQ(Output(curl + url), "401");
  EXPECT_EQ(Output(curl + "-u kestreldisk:" + password + url), "200");
  EXPECT_EQ(Output("curl -s --max-time 30 -o /dev/null -w '%{http_code}'" + url), "200");  // root
  volume->StopServing();
}
