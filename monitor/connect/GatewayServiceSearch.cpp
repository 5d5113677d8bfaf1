/*
 * Says hello on the account's channels from its own thread and passes the messages that come back
 * to the finder. Those messages arrive on the connection's receive thread, so the two threads meet
 * only in guarded data. Results leave through post_, as calls without arguments; the panel then
 * fetches the current services itself. Begin starts the work, and the destructor undoes it in the
 * reverse sense: first no more messages, then no more thread.
 */
#include "monitor/connect/GatewayServiceSearch.h"

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "link/relay/KDGatewayChannel.h"
#include "link/relay/KDGatewayConnection.h"
#include "link/relay/KDGatewayMessage.h"

namespace {
// Turns the output parameter into a return value, so that the constructor can pass the address on
// in its initialiser list.
KDGatewayAddress SelfOf(KDGatewayConnection& connection) {
  KDGatewayAddress self;
  connection.SelfAddress(self);
  return self;
}
}  // namespace

GatewayServiceSearch::GatewayServiceSearch(KDGatewayConnection& connection, std::shared_ptr<ECCKeyManager> keys,
                                           std::vector<KDGatewayAddress> channels, std::function<int64_t()> now,
                                           Post post, std::function<void()> partiesChanged)
    : AsyncThread("GatewayServiceConnectPanel"),
      connection_(connection),
      finder_(std::move(keys), SelfOf(connection), std::move(now)),
      post_(std::move(post)),
      partiesChanged_(std::move(partiesChanged)),
      channels_(std::move(channels)) {}

GatewayServiceSearch::~GatewayServiceSearch() {
  // No message reaches the finder once the registration is gone; then the thread ends.
  if (registered_) connection_.RemoveHandler(KDGatewayMessage::kClassServiceInfo, this);
  // Run uses members of this class, so the thread has to end here, before they are destroyed.
  Stop();
}

// The handler is registered before the thread starts, so that an answer to the very first hello
// already finds it.
void GatewayServiceSearch::Begin() {
  registered_ = connection_.AddHandler(KDGatewayMessage::kClassServiceInfo, this);
  Start();
}

// The signal cuts the wait between two rounds short; without it, stopping could take up to five
// seconds.
void GatewayServiceSearch::RequestStop() {
  AsyncThread::RequestStop();
  wake_.Signal();
}

size_t GatewayServiceSearch::ChannelCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return channels_.size();
}

void GatewayServiceSearch::HandleMessage(KDGatewayConnection& connection, KDGatewayMessage& message) {
  // A KDException from a malformed message or a failed proof ends here as a report and does not
  // reach the connection's receive thread.
  try {
    const bool added =
        finder_.HandleMessage(message, [&connection](const KDGatewayAddress& to, int op, const CStr& contents) {
          KDGatewayMessage answer(to, KDGatewayMessage::kClassServiceInfo, op, contents);
          connection.SendMessage(answer);
        });
    if (added) post_(partiesChanged_);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void GatewayServiceSearch::Run() {
  while (!StopRequested()) {
    std::vector<KDGatewayAddress> channels;
    {
      // The list is copied so that the lock is not held while sending. Writing the result back at
      // the end of the round loses nothing, since after construction this loop is the only writer.
      std::lock_guard<std::mutex> guard(lock_);
      channels = channels_;
    }
    const std::vector<KDGatewayConnection::ChannelInfo> held = connection_.Channels();
    std::vector<KDGatewayAddress> kept;
    for (const KDGatewayAddress& address : channels) {
      const KDGatewayConnection::ChannelInfo* found = nullptr;
      for (const auto& c : held)
        if (c.address == address) found = &c;
      if (!found) continue;  // the channel has gone
      // Kept before the state is tested: a channel without other members gets no hello now, but is
      // looked at again in the next round.
      kept.push_back(address);
      if (found->state != KDGatewayChannel::kStateShared) continue;
      try {
        KDGatewayMessage hello(address, KDGatewayMessage::kClassServiceInfo, GatewayServiceFinder::kOperationHello,
                               CStr("hello"));
        connection_.SendMessage(hello);
      } catch (KDException& e) {
        e.AddLocation(__FILE__, __LINE__, "");
        KD_REPORT(2, kReportError, e, "Error");
        if (sendFailed_) post_(sendFailed_);
      }
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      channels_ = std::move(kept);
    }
    wake_.WaitTimeout(kHelloIntervalMilliseconds);
  }
}
