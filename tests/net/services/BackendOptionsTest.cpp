// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSections.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"

namespace {

const char kDocument[] =
    "<?xml version=\"1.0\"?>\n<options>\n<DefaultStorage>cf</DefaultStorage>\n<cfdisabled></cfdisabled>\n"
    "<s3kestrelservercount>12</s3kestrelservercount>\n</options>\n";

std::string Str(const CStr& s) { return std::string(s.View()); }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class BackendOptionsTest : public StandinNetTest {
 protected:
  void SetUp() override {
    StandinNetTest::SetUp();
    SetApplicationEventsSink(&events_);
    UseOnlineCheckHost(server_->BaseURL());
  }
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    StandinNetTest::TearDown();
  }
  static int Fetches() { return Count(server_->RequestsJSON(), "\"/options.txt\""); }
  std::vector<int> Sleeps() {
    std::lock_guard<std::mutex> lock(sleepLock_);
    return sleeps_;
  }
  // Reports of failed fetches.
  int Warnings() {
    int n = 0;
    for (const auto& r : events_.Reports())
      if (r.message.find("Failed to load backend settings file") != std::string::npos) n++;
    return n;
  }

  std::mutex sleepLock_;
  std::vector<int> sleeps_;  // guarded by sleepLock_
  int64_t now_ = 1700000000;
  BackendOptions options_{[this](int ms) {
                            std::lock_guard<std::mutex> lock(sleepLock_);
                            sleeps_.push_back(ms);
                          },
                          [this] { return now_; }};
  RecordingEvents events_;
};

TEST_F(BackendOptionsTest, FetchedOnceAndLookedUpWithoutRegardToCase) {
  server_->SetOptions(kDocument);
  EXPECT_EQ(options_.LoadTime(), 0);
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "cf");
  EXPECT_EQ(options_.LoadTime(), now_);
  EXPECT_EQ(Str(options_.GetOption("CFDISABLED", "0", "")), "");  // present but empty: not the default
  EXPECT_EQ(Str(options_.GetOption(kOptionS3GatewayCount, "40", nullptr)), "12");
  EXPECT_EQ(Str(options_.GetOption(kOptionSigningServer, "sign.example", "")), "sign.example");
  EXPECT_EQ(Str(options_.GetOption("", "d", "")), "d");
  EXPECT_EQ(Fetches(), 1);
  const std::string request = server_->RequestsJSON();
  EXPECT_EQ(Count(request, "\"GET\""), 1);

  // Never fetched again, not even when the document changes.
  server_->SetOptions("<options><defaultstorage>other</defaultstorage></options>");
  now_ += 100000;
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "", -1)), "cf");
  EXPECT_EQ(Fetches(), 1);
  // With a maximum age it is, once it is older than that.
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "", 200000)), "cf");
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "", 60)), "other");
  EXPECT_EQ(Fetches(), 2);
  // A failed refetch keeps the document it has.
  server_->SetOptions("gone", 404);
  now_ += 61;
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "", 60)), "other");
  EXPECT_EQ(options_.LoadTime(), now_ - 61);
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(BackendOptionsTest, DocumentsWithoutOptionsGiveEveryDefaultForGood) {
  for (const char* document :
       {"<settings><defaultstorage>cf</defaultstorage></settings>", "not xml at all",
        "<!DOCTYPE options [<!ENTITY e \"cf\">]><options><defaultstorage>&e;</defaultstorage></options>"}) {
    SCOPED_TRACE(document);
    server_->Clear();
    options_.Reset();
    server_->SetOptions(document);
    EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "s3");
    EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "s3");
    EXPECT_NE(options_.LoadTime(), 0);
    EXPECT_EQ(Fetches(), 1);
  }
}

TEST_F(BackendOptionsTest, ServerErrorsAreAskedAgainAtOnceUpToFiveTimes) {
  SetDebugLevel(4);
  server_->SetOptions(kDocument, 503);
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "s3");
  EXPECT_EQ(Fetches(), 5);
  EXPECT_EQ(Warnings(), 1);
  EXPECT_EQ(options_.LoadTime(), 0);
  // Not fetched yet: the next lookup tries again.
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "s3");
  EXPECT_EQ(Fetches(), 10);

  server_->Clear();
  server_->Script(R"([{"status": 503, "body": "busy"}, {"status": 500}])");
  server_->SetOptions(kDocument);
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "cf");
  EXPECT_EQ(Fetches(), 3);
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(BackendOptionsTest, NotFoundEndsTheFetchAtOnceWithAWarning) {
  // 404 until a document is set.
  SetDebugLevel(3);
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "s3");
  EXPECT_EQ(Fetches(), 1);
  EXPECT_EQ(Warnings(), 0);  // warnings from level 4 on
  SetDebugLevel(4);
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "s3");
  EXPECT_EQ(Fetches(), 2);
  ASSERT_EQ(Warnings(), 1);
  EXPECT_EQ(events_.Reports().back().code, xHTTPBadResult);
  EXPECT_EQ(events_.Reports().back().type, kReportWarning);
  // Once the document is there, it is taken.
  server_->SetOptions(kDocument);
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", "")), "cf");
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(BackendOptionsTest, AnUnreachableHostIsTriedFiveTimesWithGrowingPauses) {
  UseClosedOnlineCheckHost();
  SetDebugLevel(4);
  EXPECT_EQ(Str(options_.GetOption(kOptionChunkValidation, "1", "")), "1");
  EXPECT_EQ(Sleeps(), (std::vector<int>{0, 1000, 2000, 3000}));
  EXPECT_EQ(Warnings(), 0);  // network failures are warned of from level 5 on
  SetDebugLevel(5);
  EXPECT_EQ(Str(options_.GetOption(kOptionChunkValidation, "1", "")), "1");
  EXPECT_EQ(Sleeps().size(), 8u);
  EXPECT_EQ(Warnings(), 1);
}

TEST_F(BackendOptionsTest, TheFetchGoesThroughTheGivenProxy) {
  HttpStandin proxy(HttpStandinOptions{nullptr, true, "kd:s3cret"});
  server_->SetOptions(kDocument);
  ConfigProxyServer settings("proxyServer");
  settings.SetProxyURL(("http://kd:s3cret@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  EXPECT_EQ(Str(options_.GetOption(kOptionDefaultStorage, "s3", settings.GetProxyURL().c_str())), "cf");
  EXPECT_GE(Count(proxy.RequestsJSON(), "/options.txt"), 1);  // with an authentication round
  EXPECT_EQ(Fetches(), 1);
}

// Many threads asking at once share one fetch, whether it succeeds or fails.
TEST_F(BackendOptionsTest, ManyThreadsAskingAtOnceCauseOneFetch) {
  for (const int status : {404, 200}) {
    SCOPED_TRACE(status);
    server_->Clear();
    options_.Reset();
    server_->SetOptions(kDocument, status, 300);
    constexpr int kThreads = 12;
    std::atomic<int> ready{0};
    std::atomic<int> cf{0};
    std::vector<GuardedThread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (options_.GetOption(i % 2 ? kOptionDefaultStorage : "DEFAULTSTORAGE", "s3", "").Equals("cf")) cf++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Fetches(), 1);
    EXPECT_EQ(cf.load(), status == 200 ? kThreads : 0);
  }
}

}  // namespace
