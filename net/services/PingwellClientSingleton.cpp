/*
 * Sends events to channels of a notification host and polls the subscribed channels for new ones.
 * Broadcasting runs on the caller's thread; polling runs on the client's own thread, which
 * alternates WaitForCycle and PollCycle and queues received messages for the notifier thread,
 * where ProcessJob calls the observer. subscriptionLock_ guards the observer lists and is held
 * through a whole poll cycle; liveLock_ guards live_, the set ProcessJob checks before a delivery,
 * and is taken second where both are needed. Unsubscribing takes the observer out of live_ first
 * and then waits out a delivery in progress.
 */
#include "net/services/PingwellClientSingleton.h"

#include <atomic>
#include <cstdlib>

#include "foundation/crypto/KestrelHMAC.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/KXMLDocument.h"
#include "net/http/HTTPBodyCollector.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"

KestrelSetting notificationClientKeySetting("notificationClientKey", "E40571D6-6840-4C53-852C-2B8256E843C6");

namespace {

// WaitForCycle looks at the clock and the stop flag after each sleep of this length, so a wait can
// overrun its limit by about one step.
constexpr int kWaitStepMs = 500;
constexpr const char* kMalformedReply = "Received an incorrectly-formatted event.";

// Calls an observer's error slot; what it raises is only logged.
void TellObserver(IPingwellObserver* observer, const KDException& failure) {
  try {
    observer->OnPingwellError(failure);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(2, kReportError, e, "Error");
  }
}

}  // namespace

// The signed text is channel, date and user agent joined by single newlines, with none at the end.
// Date and agent must be the very strings sent in the headers, or the receiver computes another
// digest.
CStr PingwellSignature(const char* channel, const char* date, const char* userAgent, const char* key) {
  const CStr text = CStr::Format("%s\n%s\n%s", channel, date, userAgent);
  unsigned char digest[kSHA1DigestLength];
  HMACSHA1(text.c_str(), key, digest);
  return Base64Encode(digest, sizeof digest);
}

CStr PingwellEventBody(const CStr& message) {
  CStr body("<Event><Message><![CDATA[");
  const std::string_view text = message.View();
  size_t from = 0;
  // For "a]]>b" the match is at 1: "a]]" ends the first section and ">b" starts the second, so
  // neither holds the end mark and a parser that joins the sections gets the text back unchanged.
  for (size_t at = text.find("]]>"); at != std::string_view::npos; at = text.find("]]>", from)) {
    // "]]" ends this section, ">" opens the next.
    body.Append(text.data() + from, static_cast<unsigned>(at + 2 - from));
    body.Append("]]><![CDATA[");
    from = at + 2;
  }
  body.Append(text.data() + from, static_cast<unsigned>(text.size() - from));
  body.Append("]]></Message></Event>");
  return body;
}

// The notifier.

void PingwellClientSingleton::ObserverNotifier::Notify(IPingwellObserver* observer, const CStr& message,
                                                       const CStr& channel) {
  // Runs on the poll thread, which holds subscriptionLock_, so it only queues. By the time the job
  // is processed the observer may be gone, hence the live check in ProcessJob.
  auto* job = new ObserverNotification;
  job->observer = observer;
  job->message = message;
  job->channel = channel;
  AddJob(job);
}

void PingwellClientSingleton::ObserverNotifier::ProcessJob(ObserverNotification* job) {
  // Taken before the live check: otherwise RemoveObserver could return between the check and the
  // call, and the observer could be called after its owner had destroyed it.
  KScopedLock delivering(client_.deliveryLock_);
  if (!client_.IsLive(job->observer, job->channel)) return;  // unsubscribed since it was queued
  try {
    job->observer->OnPingwellEvent(job->message, job->channel);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(2, kReportError, e, "Error");
  }
}

// The client.

PingwellClientSingleton::PingwellClientSingleton(const CStr& machineID)
    : AsyncThread("PingwellClient"), machineID_(machineID) {
  // What the threads use at exit is made first, so it is destroyed after them.
  LogMutex();
  KestrelOnlineCheck::Global();
  broadcastClient_.SetAllow100Continue(false);
  pollClient_.SetAllow100Continue(false);
  pollClient_.SetReuseConnection(true);  // one poll after another to the same host
  broadcastSleeper_ = SleepOnClock;
  // Both threads may begin work at once, so the members set above come first, and the notifier is
  // started before the poll thread that feeds it.
  notifier_.Start();
  Start(true);
}

PingwellClientSingleton::~PingwellClientSingleton() { Stop(); }

namespace {
// Lets ShutdownIfStarted see whether the client exists without calling Global, which would create
// it and start its threads.
std::atomic<bool> g_globalCreated{false};
}  // namespace

PingwellClientSingleton& PingwellClientSingleton::Global() {
  static PingwellClientSingleton client(GetMachineID());
  g_globalCreated.store(true, std::memory_order_release);
  return client;
}

void PingwellClientSingleton::ResetGlobal() {
  PingwellClientSingleton& c = Global();
  // The poll thread is stopped first because WaitForCycle reads fastUntilMs_ without a lock.
  // Unlike StopPolling, the reset also forgets the sequence numbers, so channels begin at 0 again.
  c.Stop();
  {
    KScopedLock lock(c.subscriptionLock_);
    c.subscriptions_.clear();
    c.sequenceNumbers_.clear();
    std::lock_guard<std::mutex> live(c.liveLock_);
    c.live_.clear();
  }
  c.AwaitDelivery();
  c.fastUntilMs_ = 0;
  c.ApplyProxy(nullptr);
  c.SetBroadcastSleeper(nullptr);
  c.Start(true);
}

void PingwellClientSingleton::Broadcast(const CStr& message, const CStr& channel) {
  Global().BroadcastMessage(message, channel);
}
void PingwellClientSingleton::Subscribe(IPingwellObserver* observer, const CStr& channel) {
  Global().AddObserver(observer, channel);
}
void PingwellClientSingleton::Unsubscribe(IPingwellObserver* observer, const CStr& channel) {
  Global().RemoveObserver(observer, channel);
}
void PingwellClientSingleton::RemoveChannel(const CStr& channel) { Global().DropChannel(channel); }
void PingwellClientSingleton::SetProxy(const char* proxy) { Global().ApplyProxy(proxy); }
void PingwellClientSingleton::Shutdown() { Global().StopPolling(); }

void PingwellClientSingleton::ShutdownIfStarted() {
  if (g_globalCreated.load(std::memory_order_acquire)) Shutdown();
}

int64_t PingwellClientSingleton::NowMs() {
  return std::chrono::duration_cast<KClock::Milliseconds>(KClock::Current().Now().time_since_epoch()).count();
}

CStr PingwellClientSingleton::MakeAuthHeaders(const CStr& channel) const {
  // Formatted once and used in both the signature and the header; a second reading of the clock
  // could differ and the two would no longer match.
  const CStr date = FormatHTTPDate(GetCurrentTime());
  const CStr agent = CStr::Format("Native Desktop/%s (%s)", kVersionText, machineID_);
  const CStr key = notificationClientKeySetting.Get();
  const CStr signature = PingwellSignature(channel.c_str(), date.c_str(), agent.c_str(), key.c_str());
  return CStr::Format(
      "Date: %s\r\nUser-Agent: %s\r\nAuthorization: HMAC-SHA1 %s\r\nX-API-Version: %s\r\nContent-Type: text/xml\r\n",
      date, agent, signature, kAPIVersion);
}

void PingwellClientSingleton::BroadcastMessage(const CStr& message, const CStr& channel) {
  const CStr path = "/" + channel;
  const CStr body = PingwellEventBody(message);
  KD_LOG(5, "EventServer: Broadcasting event: %s", message);
  for (int attempt = 1;; attempt++) {
    try {
      // Built for each attempt, so that a repeat after the pause carries a current date and a
      // signature to match.
      const CStr headers = MakeAuthHeaders(channel);
      const CStr host = KestrelHosts::Get().notificationHost;
      KestrelHTTPResult result;
      broadcastClient_.Post(result, true, host.c_str(), path.c_str(), headers.c_str(), body, kBroadcastTimeout);
      // Only an exception leads to another attempt; a reply with another status is logged and ends
      // the call.
      if (result.status != 200)
        KD_LOG(4, "EventServer: Could not broadcast event: %! (%d)",
               TextExcerpt(result.body.c_str(), result.body.Length()), result.status);
      return;
    } catch (KDException& e) {
      if (attempt >= kBroadcastAttempts) KD_RETHROW(e);
    }
    broadcastSleeper_(kBroadcastPauseMs);
  }
}

void PingwellClientSingleton::AddObserver(IPingwellObserver* observer, const CStr& channel) {
  KD_ASSERT(observer != NULL);
  KScopedLock lock(subscriptionLock_);
  ObserverList& list = subscriptions_[channel];
  for (IPingwellObserver* o : list) {
    if (o == observer) return;
  }
  list.push_back(observer);
  // emplace leaves an existing number alone: a channel left at 42 and subscribed again is polled
  // from 42, not from 0.
  sequenceNumbers_.emplace(channel, 0);
  std::lock_guard<std::mutex> live(liveLock_);
  live_.emplace(observer, channel);
}

void PingwellClientSingleton::RemoveObserver(IPingwellObserver* observer, const CStr& channel) {
  {
    KScopedLock lock(subscriptionLock_);
    auto found = subscriptions_.find(channel);
    if (found != subscriptions_.end()) {
      ObserverList& list = found->second;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == observer) {
          list.erase(it);
          break;
        }
      }
      // Without its entry the channel is no longer polled; its sequence number stays for a later
      // subscription.
      if (list.empty()) subscriptions_.erase(found);
    }
    std::lock_guard<std::mutex> live(liveLock_);
    live_.erase({observer, channel});
  }
  // subscriptionLock_ is released by now. Waiting with it held could deadlock with an observer
  // that subscribes or unsubscribes during its delivery, as that thread holds deliveryLock_ and
  // wants subscriptionLock_.
  AwaitDelivery();
}

void PingwellClientSingleton::DropChannel(const CStr& channel) {
  {
    KScopedLock lock(subscriptionLock_);
    subscriptions_.erase(channel);
    std::lock_guard<std::mutex> live(liveLock_);
    for (auto it = live_.begin(); it != live_.end();) {
      it = it->second == channel ? live_.erase(it) : std::next(it);
    }
  }
  AwaitDelivery();
}

void PingwellClientSingleton::ApplyProxy(const char* proxy) {
  KScopedLock lock(proxyLock_);
  broadcastClient_.SetProxy(proxy);
  pollClient_.SetProxy(proxy);
}

void PingwellClientSingleton::StopPolling() {
  // Comes before the lock is taken, since the poll thread may need subscriptionLock_ on its way to
  // the end of Run.
  Stop();
  {
    KScopedLock lock(subscriptionLock_);
    subscriptions_.clear();
    std::lock_guard<std::mutex> live(liveLock_);
    live_.clear();
  }
  AwaitDelivery();
}

void PingwellClientSingleton::SetBroadcastSleeper(std::function<void(int)> sleeper) {
  broadcastSleeper_ = sleeper ? std::move(sleeper) : std::function<void(int)>(SleepOnClock);
}

int64_t PingwellClientSingleton::SequenceNumber(const CStr& channel) const {
  KScopedLock lock(subscriptionLock_);
  auto found = sequenceNumbers_.find(channel);
  return found == sequenceNumbers_.end() ? 0 : found->second;
}

// Needs only liveLock_, so the notifier does not have to wait for subscriptionLock_, which the
// poll thread holds during its requests.
bool PingwellClientSingleton::IsLive(IPingwellObserver* observer, const CStr& channel) {
  std::lock_guard<std::mutex> live(liveLock_);
  return live_.count({observer, channel}) > 0;
}

// Returns once a delivery in progress has ended, by taking and releasing the lock that ProcessJob
// holds during the call. The callers remove their entries from live_ beforehand, so that jobs
// still queued fail the live check and are dropped.
void PingwellClientSingleton::AwaitDelivery() {
  deliveryWaiters_.fetch_add(1, std::memory_order_acq_rel);
  {
    // The notifier's own thread holds the lock already (recursive): an observer may
    // unsubscribe itself.
    KScopedLock wait(deliveryLock_);
  }
  deliveryWaiters_.fetch_sub(1, std::memory_order_acq_rel);
}

void PingwellClientSingleton::AwaitNotifications() {
  notifier_.Pause(0);
  notifier_.Resume();
}

// Waits before it polls, so the first request goes out one cycle after the start.
void PingwellClientSingleton::Run() {
  for (;;) {
    WaitForCycle();
    if (StopRequested()) return;
    PollCycle();
    completedCycles_.fetch_add(1, std::memory_order_acq_rel);
    if (StopRequested()) return;
  }
}

void PingwellClientSingleton::WaitForCycle() {
  // Counted in clock time rather than in sleeps, so a clock moved on by hand ends the
  // wait at once.
  const int64_t start = NowMs();
  waiting_.store(true, std::memory_order_release);
  for (;;) {
    Sleep(kWaitStepMs);
    if (StopRequested()) break;
    const int64_t now = NowMs();
    // Chosen anew after every sleep: if fast mode runs out during the wait, the longer limit
    // applies, counted from the same start.
    const int limit = now < fastUntilMs_ ? kFastCycleSeconds : kCycleSeconds;
    if (now - start >= int64_t(limit) * 1000) break;
  }
  waiting_.store(false, std::memory_order_release);
}

void PingwellClientSingleton::PollCycle() {
  KScopedLock lock(subscriptionLock_);
  try {
    // Observers can change only between cycles (the lock is held), so the walk is safe.
    for (const auto& [channel, observers] : subscriptions_) {
      if (StopRequested()) return;
      const ObserverList copy = observers;
      // A channel with events extends fast mode from the present moment, so quick polling goes on
      // for kFastModeSeconds after the latest find.
      if (PollChannel(channel, copy)) fastUntilMs_ = NowMs() + int64_t(kFastModeSeconds) * 1000;
    }
  } catch (KDException& e) {
    if (StopRequested()) return;
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(4, kReportWarning, e, "EventServer: Invalid event or connection error");
    // The exception has left the loop, so channels not yet polled wait for the next cycle, and the
    // observers of all channels are told, not just those of the failing one.
    for (const auto& entry : subscriptions_) ReportError(entry.second, e);
  }
}

CStr PingwellClientSingleton::FetchEvents(const CStr& channel) {
  const CStr path = CStr::Format("/%s?lastKnownSequenceNumber=%lld", channel, sequenceNumbers_[channel]);
  const CStr headers = MakeAuthHeaders(channel);
  const CStr host = KestrelHosts::Get().notificationHost;
  HTTPBodyCollector reply(kMaxReplyBytes);
  HTTPStopWatch watch{this, "Notification poll stopped"};
  KestrelHTTPResult result;
  try {
    pollClient_.GetToCallback(result, true, host.c_str(), path.c_str(), headers.c_str(), 0, HTTPBodyCollector::OnData,
                              nullptr, &reply, HTTPStopWatch::OnProgress, &watch, kPollTimeout);
  } catch (KDException& e) {
    // A reply over the size limit is turned from an exception into a malformed reply, so
    // PollChannel tells only this channel's observers and the cycle goes on. Other failures end
    // the cycle in PollCycle.
    if (!reply.tooLarge) KD_RETHROW(e);
    return CStr();  // read as malformed
  }
  return reply.Body(result);
}

bool PingwellClientSingleton::PollChannel(const CStr& channel, const ObserverList& observers) {
  const CStr body = FetchEvents(channel);
  if (StopRequested()) return false;

  KXMLDocument reply;
  reply.SetRefuseDoctype(true);
  if (!reply.Parse(body.c_str(), false) || !reply.Root()) {
    KD_LOG(3, "EventServer: %s", kMalformedReply);
    ReportError(observers, KD_EXCEPTION(xXMLParseFailed, "%s", kMalformedReply));
    return false;
  }
  const KXMLElement* events = reply.Find("Events");
  if (!events) return false;

  int64_t& sequence = sequenceNumbers_[channel];
  bool any = false;
  for (const KXMLElement* event = events->children.First(); event && !StopRequested();
       event = KXMLElement::Children::Next(event)) {
    any = true;
    if (const KXMLElement* number = event->FindChild("SequenceNumber")) {
      const int64_t n = std::strtoll(number->text.text, nullptr, 10);
      // The number only rises: with 42 stored, events 44 and 43 leave 44, and text that is no
      // number reads as 0 and changes nothing.
      if (n > sequence) sequence = n;
    }
    if (const KXMLElement* message = event->FindChild("Message")) {
      const CStr text(std::string_view(message->text.text, size_t(message->text.length)));
      for (IPingwellObserver* observer : observers) {
        try {
          notifier_.Notify(observer, text, channel);
        } catch (KDException& e) {
          e.AddLocation(__FILE__, __LINE__, "");
          KD_REPORT(2, kReportError, e, "Error");
        }
      }
    }
  }
  // True when the reply held at least one event, even one without a message; PollCycle then turns
  // fast mode on or extends it.
  return any;
}

// Calls the observers directly on the poll thread while PollCycle holds subscriptionLock_, whereas
// events reach them on the notifier thread. A slow error slot therefore holds up the polling and
// other threads waiting for that lock.
void PingwellClientSingleton::ReportError(const ObserverList& observers, const KDException& failure) {
  for (IPingwellObserver* observer : observers) TellObserver(observer, failure);
}
