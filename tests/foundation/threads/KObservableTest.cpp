// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KestrelArray.h"
#include "foundation/threads/KObservable.h"
#include "tests/support/GuardedThread.h"

namespace {

struct Event {
  int value = 0;
};

// Records "name:cookie:value" for every event; keeps the copies it receives.
class Recorder : public IObserver<Event> {
 public:
  // Several recorders write to one log, which makes the order among observers visible. The log is
  // held by reference and must outlive them.
  Recorder(const char* name, std::vector<std::string>& log) : name_(name), log_(log) {}
  void Notify(int cookie, std::unique_ptr<Event> event) override {
    log_.push_back(name_ + ":" + std::to_string(cookie) + ":" + std::to_string(event->value));
    // Changing the copy would show up in the next observer's entry if the two shared one event.
    event->value = -1;  // the copy is this observer's own
    kept_.push_back(std::move(event));
    // Runs last, so that this observer's entry is already in the log when the hook changes the
    // registrations.
    if (onNotify) onNotify();
  }
  std::function<void()> onNotify;

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::vector<std::unique_ptr<Event>> kept_;
};

// An observer is registered at most once. The second add of 'a' replaces its cookie 1 with 3 and
// puts it behind 'b', hence b:2:7 and then a:3:7.
TEST(KObservable, NotifiesInRegistrationOrderAndASecondAddMovesTheObserverToTheEnd) {
  std::vector<std::string> log;
  Recorder a("a", log), b("b", log), c("c", log);
  KObservable<Event> subject;
  subject.AddObserver(&a, 1);
  subject.AddObserver(&b, 2);
  subject.AddObserver(&a, 3);
  subject.RemoveObserver(&c);  // not registered: nothing changes
  subject.NotifyObservers(Event{7});
  EXPECT_EQ(log, (std::vector<std::string>{"b:2:7", "a:3:7"}));

  log.clear();
  // One removal is enough to silence an observer, since no second entry for it can exist.
  subject.RemoveObserver(&b);
  subject.NotifyObservers(Event{8});
  EXPECT_EQ(log, (std::vector<std::string>{"a:3:8"}));
}

TEST(KObservable, ObserversMayRegisterAndRemoveOthersWhileNotified) {
  std::vector<std::string> log;
  Recorder a("a", log), b("b", log), c("c", log);
  KObservable<Event> subject;
  subject.AddObserver(&a, 1);
  subject.AddObserver(&b, 2);
  // The hook runs inside NotifyObservers, so both calls have to work during a round without
  // blocking. They take effect in that same round: 'b' is dropped before its turn and 'c', added
  // at the end, is still reached.
  a.onNotify = [&] {
    subject.RemoveObserver(&b);
    subject.AddObserver(&c, 3);
  };
  subject.NotifyObservers(Event{1});
  EXPECT_EQ(log, (std::vector<std::string>{"a:1:1", "c:3:1"}));
}

// The array owns its strings, so a plain copy of its bytes would not do. Each observer must get an
// array of its own with both paths in it.
TEST(KObservable, EventCopiesAreMadeWithTheEventsCopyConstructor) {
  class Keeper : public IObserver<KestrelStringArray> {
   public:
    void Notify(int, std::unique_ptr<KestrelStringArray> event) override { kept.push_back(std::move(event)); }
    std::vector<std::unique_ptr<KestrelStringArray>> kept;
  } first, second;
  KObservable<KestrelStringArray, int, 0> subject;
  subject.AddObserver(&first, 0);
  subject.AddObserver(&second, 0);
  {
    KestrelStringArray paths;
    paths.Add("/a");
    paths.Add("/b");
    // The original array is gone after this block, so the checks below can only succeed on
    // independent copies.
    subject.NotifyObservers(paths);
  }
  ASSERT_EQ(first.kept.size(), 1u);
  ASSERT_EQ(second.kept.size(), 1u);
  // Two observers, two objects: neither can disturb the other's event.
  EXPECT_NE(first.kept[0].get(), second.kept[0].get());
  EXPECT_EQ(first.kept[0]->Count(), 2);
  EXPECT_EQ(std::string(second.kept[0]->Get(1).View()), "/b");
}

// RemoveObserver used to let go of the list lock between finding and unlinking.
TEST(KObservable, ConcurrentRegistrationsRemovalsAndNotificationsStayConsistent) {
  // One observer is fought over by all the threads, while each thread also has one that no other
  // thread registers or removes.
  class Counter : public IObserver<Event> {
   public:
    void Notify(int, std::unique_ptr<Event>) override { calls++; }
    std::atomic<int> calls{0};
  } shared, own[4];
  KObservable<Event> subject;
  std::atomic<bool> stop{false};
  std::vector<GuardedThread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // Each add of the shared observer may move an entry that another thread has just made, and
        // each removal may find it already gone. Every thread removes after its last add, so none
        // can be left at the end.
        subject.AddObserver(&shared, t);
        subject.AddObserver(&own[t], i);
        subject.RemoveObserver(&shared);
        subject.RemoveObserver(&own[t]);
      }
    });
  }
  // Walks the list the whole time the other threads change it, and stops only after they have all
  // been joined.
  GuardedThread notifier([&] {
    while (!stop.load()) subject.NotifyObservers(Event{1});
  });
  for (auto& t : threads) t.join();
  stop = true;
  notifier.join();
  // Read after the notifier has ended, so the count can change only through the single
  // notification below.
  const int before = shared.calls.load();
  subject.NotifyObservers(Event{2});
  EXPECT_EQ(shared.calls.load(), before);  // nobody is left registered
}

}  // namespace
