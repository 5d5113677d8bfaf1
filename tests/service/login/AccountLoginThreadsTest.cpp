// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskCF.h"
#include "net/gateway/CFKestrelServerRequest.h"
#include "tests/net/support/CFTestSupport.h"
#include "tests/service/login/LoginTestSupport.h"
#include "tests/support/GuardedThread.h"

namespace {

class AccountLoginThreads : public AccountLoginTest {
 protected:
  void SetUp() override {
    AccountLoginTest::SetUp();
    SharedCloudFiles().Clear();
    PointCloudFilesAtStandin();
  }
};

// Re-logins hand each new ticket to a Cloud Files disk's storage request (its token) and
// gateway request while other threads read through them: every read gets its bytes, and
// after the last re-login the requests carry the last ticket.
TEST_F(AccountLoginThreads, RenewedTicketsReachCloudFilesRequestsWhileTheyRead) {
  constexpr int kRelogins = 10;
  constexpr int kReaders = 4;
  std::unique_ptr<CFRequest> storage = NewCFRequest("photos");
  const std::string data(64 * 1024, 'k');
  PutObject(*storage, "f", data);

  SharedCloudFiles().Control(std::string("/control/token?value=") + kLoginTicket);
  BucketConfig* disk = AddDisk(*host_.config, "photos", 2);
  disk->accessKey.Set(storage->Host() + storage->StoragePath());
  disk->plusServer.Set("gw.example");
  login_.Login(true);
  SetCFEndpoint(*disk, *storage);
  CFKestrelServerRequest gateway;
  gateway.SetStorageRequest(storage.get());
  gateway.SetLoginTicket(kLoginTicket);
  gateway.SetPlusServer(disk->plusServer.value);
  host_.onDiskUpdate = [&] {
    // What a Cloud Files disk does with a new login ticket and its gateway host.
    gateway.SetLoginTicket(host_.config->loginTicket.value.c_str());
    SetCFEndpoint(*disk, *storage);
    gateway.SetPlusServer(disk->plusServer.value);
  };

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> failures{0};
  std::vector<GuardedThread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        try {
          ReadSink sink;
          ReadObject(*storage, "f", sink);
          if (sink.data != data) failures++;
          if (gateway.MakeReadRequest("f").IsEmpty() || gateway.Host().Find("gw") != 0) failures++;
          if (gateway.MakeToolURL("/tool", "m").Find("loginticket=") == CStr::npos) failures++;
          reads++;
        } catch (const KDException&) {
          failures++;
        }
      }
    });
  }

  std::string ticket;
  for (int i = 1; i <= kRelogins; i++) {
    ticket = "ticket-" + std::to_string(i);
    SharedCloudFiles().Control("/control/token?value=" + ticket);
    // The refresh names a new gateway host each time.
    const std::string listed =
        "<Success><Bucket><BucketName>photos</BucketName><AccountType>cloudfiles</AccountType>"
        "<AccessKey>" +
        std::string(disk->accessKey.value.View()) + "</AccessKey><SecretKey></SecretKey><PlusServer>gw-" +
        std::to_string(i) + ".example</PlusServer></Bucket></Success>";
    AccountService().Script(Replies({{200, LoginReply(ticket, kLoginUser)}, {200, listed}}));
    now_ = login_.NextLoginTime() + 1;
    login_.Tick(now_);
    ASSERT_EQ(host_.diskUpdates, i);
  }
  while (reads.load() < kReaders * 4) std::this_thread::yield();
  stop = true;
  for (GuardedThread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_EQ(storage->Token(), ticket.c_str());
  EXPECT_EQ(gateway.Host(), CStr::Format("gw-%d.example", kRelogins));
  EXPECT_NE(gateway.MakeToolURL("/tool", "m").Find(("loginticket=" + ticket + "&").c_str()), CStr::npos);
  // Only the last ticket is still good: reads go on with it.
  SharedCloudFiles().Control("/control/expire");
  SharedCloudFiles().Control("/control/token?value=" + ticket);
  ReadSink sink;
  ReadObject(*storage, "f", sink);
  EXPECT_EQ(sink.data, data);
}

}  // namespace
