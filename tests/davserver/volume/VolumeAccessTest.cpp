// Only the volume's owners: a local account that is no administrator (the user nobody,
// through curl under setpriv) gets 401 with a Basic challenge for every request, special
// pages too, and changes nothing, unless it presents the volume's user and password; an
// administrator (here the test's own user, root) needs none; the administrator rule the
// server is given decides who counts as one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/davserver/EchoServer.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/support/PeerProcess.h"

namespace {

constexpr const char* kPassword = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class VolumeAccessTest : public VolumeDiskTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run requests as another user";
    VolumeDiskTest::SetUp();
    server_->SetAccess({nullptr, kPassword});
  }
  // A request by curl running as the user nobody; credentials "user:password" or "".
  std::string AsNobody(const std::string& method, const std::string& path, const std::string& credentials,
                       const std::string& body = "") {
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -i --max-time 30 -X " + method;
    if (!credentials.empty()) command += " -u '" + credentials + "'";
    if (!body.empty()) command += " --data-binary '" + body + "'";
    if (method == "PROPFIND") command += " -H 'Depth: 1'";
    command += " 'http://" + Host() + path + "' 2>&1";
    return RunCommand(command).first;
  }
};

TEST_F(VolumeAccessTest, OthersNeedTheVolumeCredentials) {
  Put("/a.txt", "mine");
  const std::string right = std::string(KDServer::kVolumeUser) + ":" + kPassword;
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string credentials;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "/disk/a.txt", "", "", 401},
      {"HEAD of a folder page", "GET", "/disk/", "", "", 401},
      {"a special page", "GET", "/disk/~hello", "", "", 401},
      {"PROPFIND", "PROPFIND", "/disk/", "", "", 401},
      {"PUT", "PUT", "/disk/b.txt", "", "theirs", 401},
      {"DELETE", "DELETE", "/disk/a.txt", "", "", 401},
      {"a wrong password", "GET", "/disk/a.txt", std::string(KDServer::kVolumeUser) + ":wrong", "", 401},
      {"another user", "GET", "/disk/a.txt", std::string("root:") + kPassword, "", 401},
      {"PUT with a wrong password", "PUT", "/disk/b.txt", std::string(KDServer::kVolumeUser) + ":x", "theirs", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = AsNobody(c.method, c.path, c.credentials, c.body);
    EXPECT_EQ(Status(answer), c.status) << answer;
    EXPECT_EQ(Header(answer, "WWW-Authenticate"), "Basic realm=\"Kestrel Disk\", charset=\"UTF-8\"") << answer;
  }
  EXPECT_EQ(Read("/a.txt"), "mine");
  EXPECT_FALSE(Exists("/b.txt"));

  // With the credentials.
  std::string answer = AsNobody("GET", "/disk/a.txt", right);
  EXPECT_EQ(Status(answer), 200) << answer;
  EXPECT_EQ(Body(answer), "mine");
  answer = AsNobody("PUT", "/disk/b.txt", right, "theirs");
  EXPECT_EQ(Status(answer), 201) << answer;
  EXPECT_EQ(Read("/b.txt"), "theirs");

  // An administrator needs none.
  EXPECT_EQ(Status(Send("GET /disk/a.txt HTTP/1.1")), 200);
}

TEST_F(VolumeAccessTest, TheAdministratorRuleDecidesWhoNeedsNoCredentials) {
  Put("/a.txt", "mine");
  server_->SetAccess({[](int64_t uid) { return uid == 65534; }, kPassword});
  EXPECT_EQ(Status(AsNobody("GET", "/disk/a.txt", "")), 200);
  EXPECT_EQ(Status(Send("GET /disk/a.txt HTTP/1.1")), 401);
  // Without a password set, credentials open nothing.
  server_->SetAccess({[](int64_t) { return false; }, CStr()});
  EXPECT_EQ(Status(AsNobody("GET", "/disk/a.txt", std::string(KDServer::kVolumeUser) + ":")), 401);
}

// 100 connections of another user trickling request bodies. Without the volume's
// credentials each is answered 401 at its head, its body never waited for; with them, the
// bodies read before their handler (PROPFIND) hold no worker, and those a handler
// streams (PUT) hold at most the workers one user may; an administrator's GET is
// answered while all 100 are still held.
TEST_F(VolumeAccessTest, SlowBodiesOfAnotherUserLeaveTheAdministratorServed) {
  Put("/a.txt", "mine");
  const std::string script = TestSourceDir() + "/tests/davserver/volume/slow_bodies.py";
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  {
    PeerProcess refused;
    refused.Launch(
        {"/bin/sh", "-c", asNobody + PythonProgram() + " " + script + " " + std::to_string(port_) + " 100 PUT"});
    EXPECT_TRUE(refused.WaitForOutput("closed 100", 60000)) << refused.Output();
  }
  const std::string credentials =
      "a2VzdHJlbGRpc2s6MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmYwMDExMjIzMzQ0NTU2Njc3ODg5OWFhYmJjY2RkZWVmZg==";
  const auto waitFor = [&](const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  for (const std::string method : {"PROPFIND", "PUT"}) {
    SCOPED_TRACE(method);
    PeerProcess held;
    held.Launch({"/bin/sh", "-c",
                 asNobody + PythonProgram() + " " + script + " " + std::to_string(port_) + " 100 " + method + " " +
                     credentials});
    ASSERT_TRUE(held.WaitForOutput("holding 100", 60000)) << held.Output();
    const DAVServer& s = *server_;
    if (method == "PROPFIND") {
      // Every body is read by the event loop.
      ASSERT_TRUE(waitFor([&] { return s.WaitingConnections() == 100; })) << s.ActiveConnections() << " served";
      EXPECT_EQ(s.ActiveConnections(), 0);
    } else {
      // The user's share of the workers is taken; the rest of its requests wait.
      ASSERT_TRUE(waitFor([&] {
        return s.ActiveConnections() == KDServer::kPeerWorkers && s.PendingConnections() > 0;
      })) << s.ActiveConnections()
          << " served";
    }
    const std::string answer = Send("GET /disk/a.txt HTTP/1.1");
    EXPECT_EQ(Status(answer), 200) << answer;
    EXPECT_EQ(Body(answer), "mine");
    // All 100 still held (the administrator's own connection goes once the server ends it).
    EXPECT_TRUE(waitFor([&] { return s.ActiveConnections() + s.PendingConnections() + s.WaitingConnections() == 100; }))
        << s.ActiveConnections() + s.PendingConnections() + s.WaitingConnections();
  }
}

}  // namespace
