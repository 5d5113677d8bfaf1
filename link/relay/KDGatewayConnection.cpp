/*
 * Exchanges framed messages with other parties through an HTTP relay. A receive thread keeps a
 * long GET open and cuts its stream into frames, which are joined into whole messages by id and
 * party; replies go to a list that callers search, other messages to the registered handlers.
 * Outgoing messages are cut into numbered frames and posted over a second HTTP object. Call ties
 * both directions together: it registers an id, sends, and waits for the receive thread to bring
 * the reply. The ticket must be set before Connect, which builds the query strings from it and
 * then joins the known channels again.
 */
#include "link/relay/KDGatewayConnection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/archive/KestrelZipUtil.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/threads/KClock.h"
#include "link/relay/KDGatewayMessageHandler.h"
#include "net/services/BackendOptions.h"

// 64 MiB. Compared with the total length in a frame header, before any of that frame's contents
// are stored.
KestrelSetting relayMaxMessageBytesSetting("relayMaxMessageBytes", "67108864");
// 128 MiB, for the contents of all partly received messages together.
KestrelSetting relayMaxPendingBytesSetting("relayMaxPendingBytes", "134217728");
// 64 MiB. A separate limit, since the size of a compressed message on the wire says little about
// its size once inflated.
KestrelSetting relayMaxInflatedBytesSetting("relayMaxInflatedBytes", "67108864");

namespace {

// Starts each frame. The first byte is not a space, so skipping the relay's padding cannot swallow
// the start of a frame.
constexpr uint8_t kMagicBytes[4] = {0xBE, 0xEF, 0x00, 0x00};
constexpr int kConnectPollMs = 500;
// A waiting caller looks again after this time even without a signal, so a timeout can be noticed
// up to about a second late.
constexpr int kReplyWaitMs = 1000;

// Reads the leading digits, so "64k" gives 64. Text without a positive number gives 0, which as a
// size limit refuses every non-empty message instead of lifting the limit.
int64_t SettingBytes(const KestrelSetting& setting) {
  const long long value = std::strtoll(setting.Get().c_str(), nullptr, 10);
  return value > 0 ? value : 0;
}

CStr DefaultRelayHost(const char* proxy) {
  return BackendOptions::Get().GetOption(kOptionGatewayServer, backendRelayServerSetting.Get().c_str(), proxy);
}

// Returns -1 for a character that is no hex digit; callers must test for it before they combine
// two digits into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The body of one frame: the header, then the fragment of the contents.
struct KDGatewayConnection::SendSource {
  // Borrowed: the message must stay alive and unchanged until the post, with its retries, is over.
  const KDGatewayMessage* message;
  unsigned offset;  // of the fragment in the contents
  unsigned length;  // of the fragment
  uint8_t header[KDGatewayMessage::kHeaderLength];
  unsigned sent = 0;  // bytes of header and fragment handed out

  // One call may cross from the header into the fragment. With a fragment of 10 bytes and a
  // maximum of the header length plus 4, the first call gives the header and 4 bytes, the second
  // 6, and the third sets the count to 0.
  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* s = static_cast<SendSource*>(self);
    const unsigned total = KDGatewayMessage::kHeaderLength + s->length;
    unsigned n = 0;
    while (n < unsigned(maximum) && s->sent < total) {
      if (s->sent < unsigned(KDGatewayMessage::kHeaderLength)) {
        const unsigned take = std::min(unsigned(maximum) - n, KDGatewayMessage::kHeaderLength - s->sent);
        std::memcpy(buffer + n, s->header + s->sent, take);
        n += take;
        s->sent += take;
      } else {
        const unsigned at = s->sent - KDGatewayMessage::kHeaderLength;
        const unsigned take = std::min(unsigned(maximum) - n, s->length - at);
        std::memcpy(buffer + n, s->message->contents.c_str() + s->offset + at, take);
        n += take;
        s->sent += take;
      }
    }
    *count = int(n);
    return true;
  }
  // Only the position goes back. The header stays as written, so a repeated post carries the same
  // bytes and the same packet number.
  static bool Rewind(void* self) {
    static_cast<SendSource*>(self)->sent = 0;
    return true;
  }
};

KDGatewayConnection::KDGatewayConnection(RelayHostLookup lookup)
    : AsyncThread("KDGatewayConnection"), lookup_(lookup ? std::move(lookup) : RelayHostLookup(DefaultRelayHost)) {
  // Each direction has its own HTTP object, because the long poll occupies the receiving one while
  // messages are sent.
  receiveHTTP_.SetReuseConnection(true);
  sendHTTP_.SetReuseConnection(true);
}

KDGatewayConnection::~KDGatewayConnection() {
  // The receive thread must have ended first: it uses the channel list, both message lists, the
  // pool and current_ that are emptied below.
  Stop();
  channels_.RemoveAll(true);
  while (KDGatewayMessage* m = replies_.PopFirst()) pool_.Return(m);
  while (KDGatewayMessage* m = pending_.PopFirst()) pool_.Return(m);
  pool_.Return(current_);
}

void KDGatewayConnection::SetTicket(const char* ticket) {
  // The lookup runs before the lock is taken, so a slow one does not hold up readers of the
  // settings. The host is looked up here only: a proxy set later does not change it until the next
  // SetTicket.
  const CStr host = lookup_(receiveHTTP_.GetProxy().c_str());
  std::lock_guard<std::mutex> lock(settingsLock_);
  ticket_ = ticket ? ticket : "";
  relayHost_ = host;
}

CStr KDGatewayConnection::GetTicket() const {
  std::lock_guard<std::mutex> lock(settingsLock_);
  return ticket_;
}

CStr KDGatewayConnection::RelayHost() const {
  std::lock_guard<std::mutex> lock(settingsLock_);
  return relayHost_;
}

void KDGatewayConnection::SetProxy(const char* proxy) {
  {
    std::lock_guard<std::mutex> lock(settingsLock_);
    proxy_ = proxy ? proxy : "";
  }
  receiveHTTP_.SetProxy(proxy);
  sendHTTP_.SetProxy(proxy);
}

CStr KDGatewayConnection::Proxy() const {
  std::lock_guard<std::mutex> lock(settingsLock_);
  return proxy_;
}

// The key groups the error reports of one outage, and 0 means there is none yet. If two threads
// arrive together, one exchange wins; the other fails and loads the winner's key into key, so both
// return the same value.
int KDGatewayConnection::EnsureReportKey() {
  int key = reportKey_.load(std::memory_order_relaxed);
  if (key) return key;
  const int fresh = int(NewUniqueId());
  return reportKey_.compare_exchange_strong(key, fresh) ? fresh : key;
}

// Signals once per waiting caller, since a reply belongs to one of them and each has to look for
// itself.
void KDGatewayConnection::SignalWaiters() { replySemaphore_.Signal(waiterCount_.load(std::memory_order_acquire)); }

// Connecting

void KDGatewayConnection::Connect() {
  if (IsRunning()) {
    // A receive thread that lost its connection still runs for a moment after saying so.
    if (!ending_.load()) return;
    // The old thread must be gone before the reset below, which writes parser state that the
    // thread uses without a lock.
    Join();
  }
  ending_.store(false);
  nextMessageId_.store(1);
  {
    // SendMessage counts packets under this lock, so the numbering cannot start over in the middle
    // of a message.
    KScopedLock lock(sendLock_);
    sendPacketCounter_ = 255;
  }
  {
    std::lock_guard<std::mutex> lock(settingsLock_);
    // Both queries carry the same token. They are built only when none are kept: a Connect after a
    // lost session uses the old token again, while a failed attempt clears them below so that the
    // next one gets a new token.
    if (receiveQuery_.IsEmpty()) {
      char token[33];
      RandomHexString(token, sizeof token);
      receiveQuery_ = CStr::Format("ticket=%s&token=%s", URLEncodeQuery(ticket_.c_str()), URLEncodeQuery(token));
      sendQuery_ = CStr::Format("token=%s", URLEncodeQuery(token));
    }
  }
  connected_.store(false);
  lastPacketNumber_ = 255;
  // A record cut off by the end of the last session is dropped; otherwise the first bytes of the
  // new stream would be taken as its continuation.
  pool_.Return(current_);
  current_ = nullptr;
  currentBytes_ = 0;
  connectSignal_.Release();
  Start();

  try {
    for (;;) {
      // The signal only shortens the wait. The flags decide, and they are read again at least
      // every 500 ms.
      connectSignal_.WaitTimeout(kConnectPollMs);
      if (connected_.load() && IsRunning()) break;
      if (!IsRunning()) {
        {
          std::lock_guard<std::mutex> lock(settingsLock_);
          receiveQuery_.Clear();
          sendQuery_.Clear();
        }
        KD_THROW(xGatewayTransport, "Connection to gateway failed.");
      }
    }
    // Channels returns a copy, so the list is not locked while JoinChannel waits for the relay and
    // then updates that same list. Joining needs the receive thread running, as it brings the
    // replies.
    for (const ChannelInfo& channel : Channels()) {
      try {
        JoinChannel(channel.name.c_str());
      } catch (KDException& e) {
        e.exceptionActivityID = EnsureReportKey();
        KD_REPORT(2, kReportError, e, "Error re-joining channel %s", channel.name);
        // One channel that cannot be joined again ends the whole connection. Connect then returns
        // without throwing, and the report stays because its key is not cleared.
        Stop();
        return;
      }
    }
  } catch (KDException& e) {
    e.exceptionActivityID = EnsureReportKey();
    KD_RETHROW(e);
  }
  // Taking the key out clears the outage's reports once and lets the next outage start with a new
  // key.
  if (const int key = reportKey_.exchange(0)) ClearErrorMessages(key);
}

// Each pass is one long poll. A poll that ends with a success status is followed by the next; any
// KDException, including the refusal thrown below, ends the thread, and a new Connect is needed.
void KDGatewayConnection::Run() {
  while (!StopRequested()) {
    polling_.store(true);
    answeredThisRequest_.store(false);
    CStr host, query;
    {
      std::lock_guard<std::mutex> lock(settingsLock_);
      host = relayHost_;
      query = receiveQuery_;
    }
    try {
      KestrelHTTPResult result;
      receiveHTTP_.GetToCallback(result, true, host.c_str(), ("/gateway/receive?" + query).c_str(), nullptr, 0,
                                 &KDGatewayConnection::OnReceiveChunk, &KDGatewayConnection::OnReceiveStarted, this,
                                 &KDGatewayConnection::OnReceiveProgress, this, kReceiveTimeoutSeconds);
      // A relay that refuses the poll is not polled again at once.
      if (!IsHTTPSuccess(result.status))
        KD_THROW(xGatewayTransport, "The gateway refused the connection (HTTP %d).", result.status);
    } catch (KDException& e) {
      // Reported are a failure on the first attempt and the loss of a poll that had been answered.
      // Later attempts that never get an answer stay quiet, so repeated reconnecting does not pile
      // up reports, and a stop request is no error.
      if (e.code != xOperationAborted && (firstAttempt_.load() || answeredThisRequest_.load())) {
        e.exceptionActivityID = EnsureReportKey();
        KD_REPORT(3, kReportError, e, "Error connecting to gateway.");
      }
      firstAttempt_.store(false);
      break;
    }
  }
  // Set before connected_ is cleared: a caller who sees the connection lost and calls Connect at
  // once then finds ending_ set and joins this thread instead of returning. The waiters are
  // signalled after connected_ is cleared, so they wake to see the loss.
  ending_.store(true);
  polling_.store(false);
  connected_.store(false);
  SignalWaiters();
  connectSignal_.Signal();
}

void KDGatewayConnection::OnReceiveStarted(int status, int64_t, CStr, void* p) {
  auto* self = static_cast<KDGatewayConnection*>(p);
  // A refusal leaves connected_ unset here; Run throws for it once the request is over.
  if (!IsHTTPSuccess(status)) return;
  if (!self->connected_.load()) KD_LOG(1, "Connection to gateway established.");
  self->polling_.store(false);
  self->connected_.store(true);
  self->answeredThisRequest_.store(true);
  self->connectSignal_.Signal();
  if (self->StopRequested()) KD_THROW(xOperationAborted, "Shutdown.");
}

void KDGatewayConnection::OnReceiveChunk(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* self = static_cast<KDGatewayConnection*>(context.userData);
  // Throwing from the callback is what ends the transfer; Run recognises the code and does not
  // report it.
  if (self->StopRequested()) KD_THROW(xOperationAborted, "Shutdown.");
  self->OnReceiveData(data, length);
}

void KDGatewayConnection::OnReceiveProgress(void* p, double, double, double, double) {
  // A long poll is ended by a stop request, not only by its answer.
  if (static_cast<KDGatewayConnection*>(p)->StopRequested()) KD_THROW(xOperationAborted, "Shutdown.");
}

// Parsing the received stream

void KDGatewayConnection::OnReceiveData(const char* data, int length) {
  connected_.store(true);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  int i = 0;
  while (i < length) {
    if (!current_) {
      current_ = pool_.Take();
      currentBytes_ = 0;
    }
    if (currentBytes_ < KDGatewayMessage::kHeaderLength) {
      if (currentBytes_ == 0) {
        while (i < length && bytes[i] == ' ') i++;  // the relay pads with spaces
        if (i == length) break;
      }
      // The magic is checked as soon as its four bytes are in.
      const int want = currentBytes_ < 4 ? 4 - currentBytes_ : KDGatewayMessage::kHeaderLength - currentBytes_;
      // Reading stops at four bytes even when more are there, so the test below meets the count of
      // exactly 4. With 2 bytes held, 2 more are asked for.
      const int n = std::min(want, length - i);
      std::memcpy(headerBytes_ + currentBytes_, bytes + i, size_t(n));
      currentBytes_ += n;
      i += n;
      if (currentBytes_ == 4 && std::memcmp(headerBytes_, kMagicBytes, 4) != 0) {
        i = Resync(bytes, i, length);
        continue;
      }
      if (currentBytes_ < KDGatewayMessage::kHeaderLength) continue;
      current_->ReadHeader(headerBytes_);
      // A header that cannot be a frame's is corrupt like a wrong magic.
      if (current_->headerLength != KDGatewayMessage::kHeaderLength ||
          current_->fragmentLength > current_->totalLength ||
          int64_t(current_->totalLength) > SettingBytes(relayMaxMessageBytesSetting)) {
        i = Resync(bytes, i, length);
        continue;
      }
    } else {
      const int need = KDGatewayMessage::kHeaderLength + current_->fragmentLength - currentBytes_;
      const int n = std::min(need, length - i);
      current_->contents.Append(data + i, size_t(n));
      currentBytes_ += n;
      i += n;
    }
    // Also reached right after a header, which completes a frame with an empty fragment without
    // waiting for content.
    if (currentBytes_ == KDGatewayMessage::kHeaderLength + current_->fragmentLength) {
      KDGatewayMessage* frame = current_;
      // Cleared before the hand-over, because ProcessFragment takes the frame and may return it to
      // the pool.
      current_ = nullptr;
      currentBytes_ = 0;
      ProcessFragment(frame);
    }
  }
}

// Drops the current record and returns the index at which parsing goes on. Leaving out the
// record's first byte guarantees progress: a bad header behind a correct magic would otherwise be
// found again without end.
int KDGatewayConnection::Resync(const uint8_t* bytes, int at, int length) {
  // The record's bytes after its first are searched for the magic: those that came with
  // earlier pieces, then the piece.
  const int fromPiece = std::min(currentBytes_, at);
  // With 4 bytes read and at = 1, one byte came from this piece and 3 from earlier ones, of which
  // 2 are searched. They are copied because StartRecord writes over headerBytes_.
  const int earlier = currentBytes_ - fromPiece;
  uint8_t held[KDGatewayMessage::kHeaderLength];
  const int heldCount = std::max(0, earlier - 1);
  std::memcpy(held, headerBytes_ + 1, size_t(heldCount));
  pool_.Return(current_);
  current_ = nullptr;
  currentBytes_ = 0;

  for (int p = 0; p < heldCount; p++) {
    bool match = true;
    for (int k = 0; k < 4 && match; k++) {
      const int q = p + k;
      if (q >= heldCount + length) break;  // a magic cut by the end of the piece
      match = (q < heldCount ? held[q] : bytes[q - heldCount]) == kMagicBytes[k];
    }
    if (match) {
      KD_LOG(3, "Gateway corruption detected, stream resync successful");
      StartRecord(held + p, heldCount - p);
      return 0;  // the piece is parsed again as the rest of that record
    }
  }
  // If the record began in this piece, the search starts one past its beginning: with at = 10 and
  // 4 bytes read it began at 6, so from is 7. If it began earlier, the whole piece is searched.
  const int from = at - fromPiece + (earlier == 0 ? 1 : 0);
  for (int p = from; p + 4 <= length; p++) {
    if (std::memcmp(bytes + p, kMagicBytes, 4) == 0) {
      KD_LOG(3, "Gateway corruption detected, stream resync successful");
      return p;
    }
  }
  KD_LOG(3, "Gateway corruption detected, data dropped");
  // A magic cut by the end of the piece begins the next record.
  for (int t = std::min(3, length - from); t > 0; t--) {
    if (std::memcmp(bytes + length - t, kMagicBytes, size_t(t)) == 0) {
      // A piece that ends in BE EF leaves 2 bytes held, and the next piece must supply the other
      // two. The longest tail is tried first.
      StartRecord(bytes + length - t, t);
      break;
    }
  }
  return length;
}

// The previous record must already be back in the pool, and count may not exceed the header
// length.
void KDGatewayConnection::StartRecord(const uint8_t* bytes, int count) {
  current_ = pool_.Take();
  std::memcpy(headerBytes_, bytes, size_t(count));
  currentBytes_ = count;
}

// Takes over the frame: it goes back to the pool, into the pending list or on to Deliver.
void KDGatewayConnection::ProcessFragment(KDGatewayMessage* frame) {
  // After packet 7, 8 is expected: 5 is dropped, while 10 is accepted and becomes the last number.
  // The cast wraps 255 to 0, so after the reset in Connect the first frame is accepted whatever
  // its number.
  const uint8_t expected = uint8_t(lastPacketNumber_ + 1);
  if (frame->packetNumber < expected) {
    KD_LOG(3, "Rejected gateway message: packetNumber=%d != expected=%d", int(frame->packetNumber), int(expected));
    pool_.Return(frame);
    return;
  }
  lastPacketNumber_ = frame->packetNumber;

  if (frame->messageClass == KDGatewayMessage::kClassControl &&
      frame->operation == KDGatewayMessage::kOperationRequest && frame->contents.EndsWith("one")) {
    // A leading '>' means the channel is now shared, any other start that this party is alone. The
    // frame is not used up here and still goes on to the handlers.
    const int state = frame->contents.StartsWith('>') ? KDGatewayChannel::kStateShared : KDGatewayChannel::kStateAlone;
    if (KDGatewayChannel* c = channels_.LockFirst()) {
      for (; c; c = channels_.Next(c))
        if (c->address == frame->party) c->state = state;
      channels_.Unlock();
    }
  }

  // A message that fits in one frame never enters the pending list.
  if (frame->totalLength == frame->contents.Length()) {
    Deliver(frame);
    return;
  }

  // Callers read the progress of partial messages: they grow under the list's lock.
  const int64_t size = frame->contents.Length();
  KDGatewayMessage* partial = nullptr;
  KDGatewayMessage* whole = nullptr;
  if (KDGatewayMessage* m = pending_.LockFirst()) {
    for (; m; m = pending_.Next(m)) {
      // The id alone is not enough: each sender counts its own, so two parties can use the same
      // one.
      if (m->messageId == frame->messageId && m->party == frame->party) {
        partial = m;
        break;
      }
    }
    if (partial) {
      // With 900 of 1000 bytes held, a fragment of 200 drops the whole message. The partial is
      // passed on so that making room does not evict the message that is growing.
      if (partial->contents.Length() + size > partial->totalLength || !MakePendingRoom(size, partial)) {
        DropPending(partial);
      } else {
        partial->contents.Append(frame->contents);
        pendingBytes_.fetch_add(size);
        if (partial->contents.Length() == partial->totalLength) {
          pending_.Remove(partial);
          pendingBytes_.fetch_sub(partial->contents.Length());
          whole = partial;
        }
      }
    }
    pending_.Unlock();
  }
  // After a drop, partial points to a message already returned to the pool and serves only as a
  // flag. Deliver runs after the unlock, so handlers do not hold up the list.
  if (partial) {
    pool_.Return(frame);
    if (whole) Deliver(whole);
    return;
  }

  // The start of a reply that no caller waits for is not kept.
  if (frame->operation == KDGatewayMessage::kOperationReply && !IsAwaited(frame->messageId)) {
    KD_LOG(4, "Dropped gateway reply %u: no caller waits for it", frame->messageId);
    pool_.Return(frame);
    return;
  }
  while (pending_.Count() >= kMaxPending) DropPending(pending_.First());
  if (!MakePendingRoom(size, nullptr)) {
    pool_.Return(frame);
    return;
  }
  pending_.AddTail(frame);
  pendingBytes_.fetch_add(size);
}

// Drops the oldest messages until the bytes fit, passing over keep. With a cap of 100, keep at 30
// and another message at 60, adding 20 drops the other and leaves 50. Returns false if nothing
// else can be dropped.
bool KDGatewayConnection::MakePendingRoom(int64_t bytes, KDGatewayMessage* keep) {
  const int64_t cap = SettingBytes(relayMaxPendingBytesSetting);
  while (pendingBytes_.load() + bytes > cap) {
    KDGatewayMessage* oldest = pending_.First();
    if (oldest && oldest == keep) oldest = pending_.Next(oldest);
    if (!oldest) return false;
    DropPending(oldest);
  }
  return true;
}

void KDGatewayConnection::DropPending(KDGatewayMessage* message) {
  pending_.Remove(message);
  // Keeps pendingBytes_ equal to the contents in the list; the length must be read before the pool
  // gets the message back.
  pendingBytes_.fetch_sub(message->contents.Length());
  pool_.Return(message);
}

// Takes over the whole message. An inflated one changes its class, so handlers and callers see it
// as if it had come uncompressed.
void KDGatewayConnection::Deliver(KDGatewayMessage* message) {
  if (message->messageClass == KDGatewayMessage::kClassCompressed) {
    try {
      message->contents = InflateString(message->contents, size_t(SettingBytes(relayMaxInflatedBytesSetting)));
    } catch (KDException& e) {
      KD_REPORT(3, kReportError, e, "Error decompressing gateway message.");
      pool_.Return(message);
      return;
    }
    message->totalLength = message->contents.Length();
    message->messageClass = KDGatewayMessage::kClassXMLRPC;
  }

  if (message->operation == KDGatewayMessage::kOperationReply) {
    {
      // The test and the add share one lock with the end of Call. A reply is therefore either
      // refused or already in the list when Call clears out late ones.
      std::lock_guard<std::mutex> lock(awaitLock_);
      if (awaited_.count(message->messageId)) {
        replies_.AddTail(message);
        message = nullptr;
      }
    }
    if (message) {
      KD_LOG(4, "Dropped gateway reply %u: no caller waits for it", message->messageId);
      pool_.Return(message);
    }
    SignalWaiters();
    return;
  }

  // The copy lets handlers add or remove handlers without a deadlock. They run inside the receive
  // callback, so no more data is parsed until they return, and one that waits in Call holds up the
  // very reply it waits for.
  HandlerSlot slots[kHandlerSlots];
  {
    std::lock_guard<std::mutex> lock(handlersLock_);
    std::copy(std::begin(handlers_), std::end(handlers_), slots);
  }
  for (const HandlerSlot& slot : slots) {
    if (!slot.handler || slot.messageClass != message->messageClass) continue;
    try {
      slot.handler->HandleMessage(*this, *message);
    } catch (KDException& e) {
      e.AddLocation(__FILE__, __LINE__, "");
      KD_REPORT(2, kReportError, e, "Error");
    }
  }
  // The message is valid for a handler only during HandleMessage.
  pool_.Return(message);
}

bool KDGatewayConnection::IsAwaited(uint32_t messageId) {
  std::lock_guard<std::mutex> lock(awaitLock_);
  return awaited_.count(messageId) != 0;
}

// Gives the bytes received so far, or 0 if no part is pending. Call compares two results to see
// whether a long reply is still growing.
int64_t KDGatewayConnection::PendingProgress(uint32_t messageId, const KDGatewayAddress& party) {
  int64_t progress = 0;
  if (KDGatewayMessage* m = pending_.LockFirst()) {
    for (; m; m = pending_.Next(m)) {
      if (m->messageId == messageId && m->party == party) {
        progress = m->contents.Length();
        break;
      }
    }
    pending_.Unlock();
  }
  return progress;
}

// The caller owns the returned message and must give it back to the pool. Returns null if the
// reply is not there yet.
KDGatewayMessage* KDGatewayConnection::TakeReply(uint32_t messageId) {
  KDGatewayMessage* found = nullptr;
  if (KDGatewayMessage* m = replies_.LockFirst()) {
    for (; m; m = replies_.Next(m)) {
      if (m->messageId == messageId && m->operation == KDGatewayMessage::kOperationReply) {
        found = m;
        break;
      }
    }
    if (found) replies_.Remove(found);
    replies_.Unlock();
  }
  return found;
}

// Handlers and channels

bool KDGatewayConnection::AddHandler(int messageClass, KDGatewayMessageHandler* handler) {
  std::lock_guard<std::mutex> lock(handlersLock_);
  // All slots are checked for the same pair first, since a free slot may come before it.
  // Registering a pair twice thus uses one slot, and false means that the table is full.
  for (const HandlerSlot& slot : handlers_)
    if (slot.handler == handler && slot.messageClass == messageClass) return true;
  for (HandlerSlot& slot : handlers_) {
    if (!slot.handler) {
      slot = {messageClass, handler};
      return true;
    }
  }
  return false;
}

bool KDGatewayConnection::RemoveHandler(int messageClass, KDGatewayMessageHandler* handler) {
  std::lock_guard<std::mutex> lock(handlersLock_);
  for (HandlerSlot& slot : handlers_) {
    if (slot.handler == handler && slot.messageClass == messageClass) {
      slot = {};
      return true;
    }
  }
  return false;
}

std::vector<KDGatewayConnection::ChannelInfo> KDGatewayConnection::Channels() {
  std::vector<ChannelInfo> out;
  if (KDGatewayChannel* c = channels_.LockFirst()) {
    for (; c; c = channels_.Next(c)) out.push_back({c->name, c->address, c->state});
    channels_.Unlock();
  }
  return out;
}

// Returns false until a join reply has carried this party's own address; address is overwritten
// even then.
bool KDGatewayConnection::SelfAddress(KDGatewayAddress& address) const {
  std::lock_guard<std::mutex> guard(settingsLock_);
  address = self_;
  return selfKnown_;
}

// The reply's first line is the channel address as 32 hex digits, the second its state, and an
// optional third this party's own address. Throws if the call fails or the first line is
// malformed.
KDGatewayAddress KDGatewayConnection::JoinChannel(const char* name) {
  KDGatewayMessage request(KDGatewayAddress(), KDGatewayMessage::kClassControl, KDGatewayMessage::kOperationRequest,
                           CStr("join\n") + name);
  KDGatewayMessage reply;
  Call(request, reply, kJoinTimeoutSeconds);

  const CStr& text = reply.contents;
  const unsigned lineEnd = text.Find('\n');
  const CStr first = lineEnd == CStr::npos ? text : text.Left(lineEnd);
  KD_ASSERT_TEXT(first.Length() == 32, "parts->GetAt(0)->Len() == 32");
  KDGatewayAddress address;
  for (int i = 0; i < 16; i++) {
    const int high = HexValue(first[2 * i]);
    const int low = HexValue(first[2 * i + 1]);
    KD_ASSERT_TEXT(high >= 0 && low >= 0, "channel address is hex");
    // The digits "1f" give 1 * 16 + 15 = 31.
    address.bytes[i] = uint8_t(high * 16 + low);
  }
  int state = KDGatewayChannel::kStateShared;
  // Only a second line that reads as 1 means alone; a missing or different one leaves the state
  // shared. The number ends at the next line break.
  if (lineEnd != CStr::npos && std::atoi(text.c_str() + lineEnd + 1) == 1) state = KDGatewayChannel::kStateAlone;
  // A third line: this party's own address.
  const unsigned selfLine = lineEnd == CStr::npos ? CStr::npos : text.Find('\n', lineEnd + 1);
  if (selfLine != CStr::npos && text.Length() - selfLine - 1 >= 32) {
    KDGatewayAddress self;
    bool hex = true;
    for (int i = 0; i < 16 && hex; i++) {
      const int high = HexValue(text[selfLine + 1 + 2 * i]);
      const int low = HexValue(text[selfLine + 2 + 2 * i]);
      hex = high >= 0 && low >= 0;
      self.bytes[i] = uint8_t(high * 16 + low);
    }
    // A malformed own address is ignored and does not fail the join. It is built in a local first,
    // so a half-read one never replaces the known address.
    if (hex) {
      std::lock_guard<std::mutex> guard(settingsLock_);
      self_ = self;
      selfKnown_ = true;
    }
  }

  KDGatewayChannel* found = nullptr;
  if (KDGatewayChannel* c = channels_.LockFirst()) {
    for (; c; c = channels_.Next(c)) {
      if (c->name.Equals(name)) {
        found = c;
        c->address = address;
        c->state = state;
        break;
      }
    }
    channels_.Unlock();
  }
  if (!found) {
    auto* channel = new KDGatewayChannel();
    // Filled in before it is added, because the receive thread may walk the list at any moment.
    channel->name = name;
    channel->address = address;
    channel->state = state;
    channels_.AddTail(channel);
  }
  return address;
}

// Sending

void KDGatewayConnection::SendMessage(KDGatewayMessage& message) {
  KD_ASSERT(message.totalLength == message.contents.Length());
  if (message.contents.IsEmpty()) return;
  CStr host, path;
  {
    std::lock_guard<std::mutex> lock(settingsLock_);
    host = relayHost_;
    path = "/gateway/send?" + sendQuery_;
  }
  // Held for the whole message, so packet numbers go out in order and fragments of two messages do
  // not mix. The settings were copied first, so their lock is free during the network calls.
  KScopedLock lock(sendLock_);
  for (unsigned offset = 0; offset < message.totalLength;) {
    const unsigned length = std::min<unsigned>(message.totalLength - offset, KDGatewayMessage::kMaxFragment);
    message.fragmentLength = uint16_t(length);
    message.packetNumber = ++sendPacketCounter_;
    SendSource source{&message, offset, length, {}};
    message.WriteHeader(source.header);
    PostFrame(host, path, source);
    offset += length;
  }
  message.fragmentLength = 0;
}

void KDGatewayConnection::PostFrame(const CStr& host, const CStr& path, SendSource& source) {
  KestrelHTTPResult result;
  // Only exceptions lead to another try, up to kSendAttempts in all. An HTTP refusal is an answer
  // and is thrown without a retry.
  for (int attempt = 1;; attempt++) {
    try {
      result = KestrelHTTPResult();
      sendHTTP_.PostFromRewindableSource(result, true, host.c_str(), path.c_str(),
                                         "Content-Type: application/octet-stream",
                                         KDGatewayMessage::kHeaderLength + source.length, &SendSource::Read, &source,
                                         &SendSource::Rewind, &source, kSendTimeoutSeconds);
      break;
    } catch (KDException& e) {
      if (attempt >= kSendAttempts) KD_RETHROW(e);
    }
  }
  if (!IsHTTPSuccess(result.status))
    KD_THROW(xGatewayTransport, "The gateway did not take a message (HTTP %d).", result.status);
}

void KDGatewayConnection::Call(KDGatewayMessage& request, KDGatewayMessage& reply, int timeoutSeconds) {
  // After Connect has stored 1, the first call gets id 2.
  const auto id = uint32_t(nextMessageId_.fetch_add(1) + 1);
  request.messageId = id;
  // The caller waits from before the send: the reply may come before the send returns.
  {
    std::lock_guard<std::mutex> lock(awaitLock_);
    awaited_[id]++;
  }
  waiterCount_.fetch_add(1);
  // Whatever the outcome, a reply that comes later is not kept for this call.
  struct Unawait {
    KDGatewayConnection* self;
    uint32_t id;
    // Runs on every way out, including a failed send. awaitLock_ is taken before the list's lock,
    // the same order as in Deliver; reversing it in one place could deadlock.
    ~Unawait() {
      self->waiterCount_.fetch_sub(1);
      std::lock_guard<std::mutex> lock(self->awaitLock_);
      if (--self->awaited_[id] <= 0) self->awaited_.erase(id);
      while (KDGatewayMessage* late = self->TakeReply(id)) self->pool_.Return(late);
    }
  } unawait{this, id};

  SendMessage(request);

  const KClock& clock = KClock::Current();
  const auto limit = std::chrono::seconds(timeoutSeconds);
  auto start = clock.Now();
  int64_t lastProgress = 0;
  KDGatewayMessage* answer = nullptr;
  for (;;) {
    answer = TakeReply(id);
    if (answer) break;
    replySemaphore_.WaitTimeout(kReplyWaitMs);
    const auto now = clock.Now();
    // With a limit of 30 seconds and 4000 bytes in after 30, the clock starts again; if there are
    // still 4000 at the next expiry, the call gives up.
    if (now - start >= limit) {
      // A long reply that is still arriving keeps the call alive.
      const int64_t progress = PendingProgress(id, request.party);
      if (progress > 0 && progress != lastProgress) {
        lastProgress = progress;
        start = now;
      }
    }
    if (!(now - start < limit && connected_.load())) break;
  }
  // A last look, because the reply may have arrived between the check in the loop and the timeout
  // or the loss of the connection.
  if (!answer) answer = TakeReply(id);
  if (!answer) {
    if (connected_.load()) KD_THROW(xGatewayTransport, "Message send timed out.");
    KD_THROW(xGatewayTransport, "Connection to gateway lost.");
  }
  reply.party = answer->party;
  reply.messageId = answer->messageId;
  reply.messageClass = answer->messageClass;
  reply.operation = answer->operation;
  reply.contents = answer->contents;
  reply.fragmentLength = answer->fragmentLength;
  reply.totalLength = answer->totalLength;
  pool_.Return(answer);
}

CStr KDGatewayConnection::CallParty(const KDGatewayAddress& party, int messageClass, int operation,
                                    const CStr& contents, int timeoutSeconds) {
  KDGatewayMessage request(party, messageClass, operation, contents);
  KDGatewayMessage reply;
  Call(request, reply, timeoutSeconds);
  return reply.contents;
}
