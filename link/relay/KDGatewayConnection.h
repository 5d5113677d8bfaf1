// KDGatewayConnection: one end of the relay. A receive thread long-polls the relay host
// over HTTPS ("/gateway/receive") and parses the frames of the byte stream; messages go
// out as frames posted to "/gateway/send". Replies are matched to waiting callers by
// message id; requests and notices go to the handlers registered for their class; the
// joined channels are kept and joined again on each connect. Formats:
// docs/relay-frames.md.
//
// Threads: the owner calls SetTicket, SetProxy, Connect, Stop and the destructor from
// one thread; any thread may Call, CallParty, SendMessage and JoinChannel (sending is
// serialised); handlers run on the receive thread and must not wait for a reply on
// this connection. OnReceiveData belongs to the receive thread (or, while it does not
// run, to the one thread that feeds it).
//
// What a relay can make the connection hold is capped by settings: the total length one
// frame may claim (a larger claim is dropped as corrupt and the stream resynced), the
// bytes of all partly received messages, and the size of an inflated message. A reply
// that no caller waits for is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KSemaphore.h"
#include "link/relay/KDGatewayChannel.h"
#include "link/relay/KDGatewayMessage.h"
#include "link/relay/KDGatewayMessagePool.h"
#include "link/transport/IKDGatewayCaller.h"
#include "net/http/KestrelHTTP.h"

class KDGatewayMessageHandler;
struct HTTPDataReceivedContext;

// Caps of what a relay can make a connection hold, in bytes.
extern KestrelSetting relayMaxMessageBytesSetting;   // total length of one message, default 64 MiB
extern KestrelSetting relayMaxPendingBytesSetting;   // all partly received messages, default 128 MiB
extern KestrelSetting relayMaxInflatedBytesSetting;  // one compressed message once inflated, default 64 MiB

class KDGatewayConnection : public AsyncThread, public IKDGatewayCaller {
 public:
  // The relay host for a proxy text ("host[:port]"); by default the backend option
  // "gatewayserver", whose default is the setting backendRelayServer.
  using RelayHostLookup = std::function<CStr(const char* proxy)>;

  static constexpr int kHandlerSlots = 16;
  static constexpr int kMaxPending = 32;
  static constexpr int kReceiveTimeoutSeconds = 70;
  static constexpr int kSendTimeoutSeconds = 10;
  static constexpr int kSendAttempts = 3;
  static constexpr int kJoinTimeoutSeconds = 15;

  explicit KDGatewayConnection(RelayHostLookup lookup = {});
  ~KDGatewayConnection() override;

  // Stores the login ticket and looks up the relay host.
  void SetTicket(const char* ticket);
  CStr GetTicket() const;
  CStr RelayHost() const;
  // The proxy of both HTTP clients ("" for none).
  void SetProxy(const char* proxy);
  CStr Proxy() const;

  // Starts the receive thread and waits until the relay answers, then joins the known
  // channels again. Nothing when the thread runs already. Fails with "xGatewayTransport"
  // "Connection to gateway failed." when the thread ends first.
  void Connect();
  // Stop (of AsyncThread) ends the receive thread; a receive in progress is aborted.

  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  bool IsPolling() const { return polling_.load(std::memory_order_acquire); }

  // Joins the named channel; answers its party address. The relay's answer also names
  // this party's own address.
  KDGatewayAddress JoinChannel(const char* name);
  // This party's own address as the relay last named it; false before any join told it.
  bool SelfAddress(KDGatewayAddress& address) const;
  // The joined channels' names, addresses and states (a copy).
  struct ChannelInfo {
    CStr name;
    KDGatewayAddress address;
    int state;
  };
  std::vector<ChannelInfo> Channels();

  // True when the pair is registered already or a free slot took it; false when all 16
  // slots are taken. The handler is not owned.
  bool AddHandler(int messageClass, KDGatewayMessageHandler* handler);
  bool RemoveHandler(int messageClass, KDGatewayMessageHandler* handler);

  // Sends the message now, in frames of at most 65535 contents bytes. Its total length
  // must be its contents' length. Empty contents send nothing.
  void SendMessage(KDGatewayMessage& message);
  // Sends request with the next message id and waits up to timeoutSeconds for its reply
  // (longer while a long reply keeps arriving); the reply's party, id, class, operation,
  // contents and lengths are copied into reply. "xGatewayTransport" "Message send timed
  // out." or, when the connection went, "Connection to gateway lost.".
  void Call(KDGatewayMessage& request, KDGatewayMessage& reply, int timeoutSeconds);
  CStr CallParty(const KDGatewayAddress& party, int messageClass, int operation, const CStr& contents,
                 int timeoutSeconds) override;

  // One piece of the received byte stream.
  void OnReceiveData(const char* data, int length);

  // Inspection (tests and benchmarks).
  int PendingCount() const { return pending_.Count(); }
  int64_t PendingBytes() const { return pendingBytes_.load(std::memory_order_relaxed); }
  int ReplyCount() const { return replies_.Count(); }
  int Waiters() const { return int(waiterCount_.load(std::memory_order_relaxed)); }
  const KDGatewayMessagePool& Pool() const { return pool_; }
  int ReportKey() const { return reportKey_.load(std::memory_order_relaxed); }
  KestrelHTTP& SendClient() { return sendHTTP_; }
  KestrelHTTP& ReceiveClient() { return receiveHTTP_; }

 protected:
  void Run() override;

 private:
  struct HandlerSlot {
    int messageClass = 0;
    KDGatewayMessageHandler* handler = nullptr;
  };
  struct SendSource;

  static void OnReceiveStarted(int status, int64_t totalLength, CStr headers, void* self);
  static void OnReceiveChunk(const char* data, int length, HTTPDataReceivedContext& context);
  static void OnReceiveProgress(void* self, double, double, double, double);

  // The frame in current_ is complete.
  void ProcessFragment(KDGatewayMessage* frame);
  // The current record is out of step (found so at offset at of the piece): drops it
  // and looks for the next magic in what followed its first byte; answers the offset of
  // the piece where parsing goes on.
  int Resync(const uint8_t* piece, int at, int length);
  // A new current record that begins with these header bytes (fewer than 36).
  void StartRecord(const uint8_t* bytes, int count);
  void Deliver(KDGatewayMessage* message);
  // Drops the oldest pending messages (other than keep) until bytes more fit.
  bool MakePendingRoom(int64_t bytes, KDGatewayMessage* keep);
  void DropPending(KDGatewayMessage* message);
  bool IsAwaited(uint32_t messageId);
  // Progress of a partial reply with that id: its contents length so far, 0 for none.
  int64_t PendingProgress(uint32_t messageId, const KDGatewayAddress& party);
  // Takes the reply to messageId from the reply list; null when none.
  KDGatewayMessage* TakeReply(uint32_t messageId);
  void PostFrame(const CStr& host, const CStr& path, SendSource& source);
  int EnsureReportKey();
  void SignalWaiters();

  RelayHostLookup lookup_;
  std::atomic<uint64_t> nextMessageId_{0};
  mutable std::mutex settingsLock_;
  CStr relayHost_;          // guarded by settingsLock_
  CStr ticket_;             // guarded by settingsLock_
  CStr proxy_;              // guarded by settingsLock_
  CStr sendQuery_;          // guarded by settingsLock_
  KDGatewayAddress self_;   // guarded by settingsLock_
  bool selfKnown_ = false;  // guarded by settingsLock_
  CStr receiveQuery_;       // guarded by settingsLock_

  KSemaphore replySemaphore_{0};
  KSemaphore connectSignal_{0};  // wakes Connect when the relay answers or the thread ends
  std::atomic<int64_t> waiterCount_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> firstAttempt_{true};
  std::atomic<bool> polling_{false};
  std::atomic<bool> answeredThisRequest_{false};
  // Set by the receive thread once its loop has ended; it is on its way out.
  std::atomic<bool> ending_{false};

  std::mutex handlersLock_;
  HandlerSlot handlers_[kHandlerSlots];  // guarded by handlersLock_

  KFastMutex sendLock_;
  uint8_t sendPacketCounter_ = 255;  // guarded by sendLock_

  KestrelHTTP receiveHTTP_;
  KestrelHTTP sendHTTP_;
  KDGatewayMessagePool pool_;

  // Replies wait here for their callers; the ids callers wait for decide which replies
  // are kept. awaitLock_ is taken before the reply list's own lock.
  std::mutex awaitLock_;
  std::unordered_map<uint32_t, int> awaited_;  // guarded by awaitLock_
  KestrelList<KDGatewayMessage, KFastMutex, 1> replies_;
  KestrelList<KDGatewayMessage, KFastMutex, 1> pending_;
  std::atomic<int64_t> pendingBytes_{0};  // written by the receiving thread
  KestrelList<KDGatewayChannel, KFastMutex, 0> channels_;

  // The parser's state; belongs to the receiving thread.
  KDGatewayMessage* current_ = nullptr;
  int currentBytes_ = 0;
  uint8_t headerBytes_[KDGatewayMessage::kHeaderLength] = {};
  uint8_t lastPacketNumber_ = 255;

  std::atomic<int> reportKey_{0};
};
