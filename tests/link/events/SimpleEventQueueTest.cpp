// The service's event queue: de-duplication of drive mappings, the size of one poll's
// take, and the cap that drops the oldest records.
// kd-test-labels: threads
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "link/session/KDServiceProxy.h"
#include "service/surface/SimpleEventQueue.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/support/GuardedThread.h"

namespace {

// The payload that makes a debugPrint record exactly `size` bytes long.
std::string PayloadFor(size_t size, char fill = 'x') {
  // The frame is 33 bytes, so a record of 1024 needs a payload of 991. A size below 33 would wrap
  // round in the unsigned subtraction.
  const size_t frame = std::string("<event type=\"debugPrint\"></event>").size();
  return std::string(size - frame, fill);
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches would count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(SimpleEventQueueTest, EqualDriveMappingsQueueOnceButEveryFileSyncQueues) {
  SessionService service;
  KDServiceProxy& proxy = service.Proxy();
  // Three equal mappings leave one record and three file syncs leave three; with the mapping for
  // port 8081 that makes five.
  for (int i = 0; i < 3; i++) proxy.OnMapDrive("/skip", 8080, "/mnt/disk", true);
  for (int i = 0; i < 3; i++) proxy.OnFileSync("/a/b", 1, 2);
  proxy.OnMapDrive("/skip", 8081, "/mnt/disk", true);  // another port: another mapping
  EXPECT_EQ(proxy.Events().QueuedCount(), 5u);
  const std::string taken(proxy.Events().TakeEvents(KDServiceProxy::kEventsLimit).View());
  EXPECT_EQ(CountOf(taken, "type=\"mapDrive\""), 2u);
  EXPECT_EQ(CountOf(taken, "type=\"fileSync\""), 3u);
  // Position 0 also shows that the oldest record comes out first.
  EXPECT_EQ(taken.find("<event type=\"mapDrive\"><mapping skipPrefix=\"/skip\" port=\"8080\" localPath=\"/mnt/disk\" "
                       "localhostDriveMapping=\"1\" /></event>"),
            0u);

  // Once taken (or dropped), the same mapping queues again.
  proxy.OnMapDrive("/skip", 8080, "/mnt/disk", true);
  // A mapping is compared only with records still in the queue, not with those already taken.
  EXPECT_EQ(proxy.Events().QueuedCount(), 1u);
  SimpleEventQueue small(100);
  small.AddEvent("mapDrive", "<mapping a=\"1\" />", true);
  // The mapping record is 48 bytes and this one 98, because the fileSync frame is two bytes
  // shorter than the one PayloadFor assumes. Together they pass the cap of 100, so the mapping is
  // dropped, and adding it again drops this record in turn.
  small.AddEvent("fileSync", PayloadFor(100).c_str(), false);  // pushes the mapping out
  small.AddEvent("mapDrive", "<mapping a=\"1\" />", true);
  EXPECT_EQ(small.QueuedCount(), 1u);
  EXPECT_EQ(std::string(small.TakeEvents(1000).View()), "<event type=\"mapDrive\"><mapping a=\"1\" /></event>");
}

TEST(SimpleEventQueueTest, OnePollTakesJustUnderTheLimitAndAnOversizedRecordAlone) {
  struct Case {
    const char* what;
    std::vector<size_t> records;
    std::vector<size_t> takes;  // records in each take until the queue is empty
  };
  // The limit is 131072 bytes and a take of several records must stay below it. 127 records of
  // 1024 make 130048, while 128 would reach the limit exactly, so 200 records split into 127 and
  // 73. A record over the limit still goes out, but alone, and the small one before it is not
  // joined to it.
  const Case cases[] = {
      {"200 KiB of 1 KiB records", std::vector<size_t>(200, 1024), {127, 73}},
      {"a record of 300 KiB", {300 * 1024}, {1}},
      {"300 KiB between small ones", {100, 300 * 1024, 100}, {1, 1, 1}},
      {"exactly the limit in two records", {65536, 65536}, {1, 1}},
      {"one byte less than the limit", {65536, 65535}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cap is far above the total of every row, so no record is dropped and the takes alone
    // decide the counts.
    SimpleEventQueue queue(KDServiceProxy::kEventQueueCap);
    size_t total = 0;
    for (size_t i = 0; i < c.records.size(); i++) {
      // The fill letter marks the record's place: record 127 gets 'x', as 127 % 26 is 23, which is
      // what the second take of the first row must begin with.
      queue.AddEvent("debugPrint", PayloadFor(c.records[i], char('a' + i % 26)).c_str(), false);
      total += c.records[i];
    }
    EXPECT_EQ(queue.QueuedBytes(), total);
    size_t next = 0;
    for (size_t n : c.takes) {
      const std::string taken(queue.TakeEvents(KDServiceProxy::kEventsLimit).View());
      EXPECT_EQ(CountOf(taken, "<event "), n);
      size_t expected = 0;
      for (size_t i = 0; i < n; i++) expected += c.records[next + i];
      EXPECT_EQ(taken.size(), expected);
      // A single record may be larger than the limit, so the bound holds only for takes of two or
      // more.
      if (n > 1) {
        EXPECT_LT(taken.size(), KDServiceProxy::kEventsLimit);
      }
      // Oldest first.
      EXPECT_EQ(taken[std::string("<event type=\"debugPrint\">").size()], char('a' + next % 26));
      next += n;
    }
    EXPECT_EQ(queue.QueuedCount(), 0u);
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    // An empty queue gives empty text, which draining loops can use as their end.
    EXPECT_EQ(std::string(queue.TakeEvents(KDServiceProxy::kEventsLimit).View()), "");
  }
}

TEST(SimpleEventQueueTest, PastTheCapTheOldestGoAndTheNewestStay) {
  SessionService service;
  KDServiceProxy& proxy = service.Proxy();
  SimpleEventQueue& queue = proxy.Events();
  EXPECT_EQ(queue.Cap(), 10485760u);
  const int count = 12000;  // about 11.7 MiB of records of about 1 KiB
  for (int i = 0; i < count; i++)
    proxy.OnDebugPrint(CStr(std::string_view("line " + std::to_string(i) + " " + std::string(1000, 'y'))));
  EXPECT_LE(queue.QueuedBytes(), queue.Cap());
  // Only as many records are dropped as needed. The longest here is 1044 bytes, so the queue must
  // end up less than 1100 below the cap.
  EXPECT_GT(queue.QueuedBytes(), queue.Cap() - 1100);
  const size_t kept = queue.QueuedCount();
  EXPECT_LT(kept, size_t(count));

  std::string all;
  // Drains the queue one limited take at a time until a take comes back empty.
  for (std::string taken; !(taken = std::string(queue.TakeEvents(KDServiceProxy::kEventsLimit).View())).empty();)
    all += taken;
  EXPECT_EQ(CountOf(all, "<event "), kept);
  // The kept records are the last ones, so if 10000 of the 12000 stayed, the first would be number
  // 2000.
  const int first = count - int(kept);
  EXPECT_EQ(all.find("line " + std::to_string(first - 1) + " "), std::string::npos) << "the oldest are gone";
  EXPECT_EQ(all.find("<event type=\"debugPrint\">line " + std::to_string(first) + " "), 0u);
  EXPECT_NE(all.find("line " + std::to_string(count - 1) + " "), std::string::npos) << "the newest is there";

  // A record larger than the cap pushes out everything before it, never itself.
  SimpleEventQueue tiny(1000);
  tiny.AddEvent("debugPrint", "small", false);
  tiny.AddEvent("debugPrint", PayloadFor(2000).c_str(), false);
  EXPECT_EQ(tiny.QueuedCount(), 1u);
  // The take limit gives way as well: the 2000 bytes come out whole although only 1000 were asked
  // for.
  EXPECT_EQ(tiny.TakeEvents(1000).Length(), 2000u);
}

TEST(SimpleEventQueueTest, NotificationsFromManyThreadsAreAllTakenOnce) {
  SimpleEventQueue queue;
  constexpr int kThreads = 6;
  constexpr int kEach = 2000;
  // Tells the taker to stop. The text in taken needs no lock: only the taker writes it until it is
  // joined, and this thread afterwards.
  std::atomic<bool> done{false};
  std::string taken;
  GuardedThread taker([&] {
    while (!done.load()) taken += std::string(queue.TakeEvents(4096).View());
  });
  std::vector<GuardedThread> senders;
  for (int t = 0; t < kThreads; t++)
    senders.emplace_back([&queue, t] {
      // Even numbers ask for de-duplication and odd ones do not. Each path holds the thread and
      // the index and is therefore unique, so none may be dropped as a duplicate and 6 * 2000 =
      // 12000 records are expected.
      for (int i = 0; i < kEach; i++)
        queue.AddEvent("fileSync", ("<sync path=\"/" + std::to_string(t) + "/" + std::to_string(i) + "\" />").c_str(),
                       i % 2 == 0);
    });
  // The senders are joined before done is set, so the taker runs beside them for as long as they
  // add.
  for (GuardedThread& s : senders) s.join();
  done.store(true);
  taker.join();
  // Collects what came in after the taker's last take; the limit is large enough for everything at
  // once.
  taken += std::string(queue.TakeEvents(SIZE_MAX).View());
  EXPECT_EQ(CountOf(taken, "<event "), size_t(kThreads * kEach));
  // 1999 is the last index of each thread, so its final record must have arrived as well.
  for (int t = 0; t < kThreads; t++) EXPECT_NE(taken.find("\"/" + std::to_string(t) + "/1999\""), std::string::npos);
  EXPECT_EQ(queue.QueuedBytes(), 0u);
}

}  // namespace
