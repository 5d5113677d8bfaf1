// KDManagerProxy: the monitor's side of the disk manager on the service link. For now it
// holds the event poll: "GetEvents" fetches the service's queued event records and its
// status, the records are read into the received list, and the replay delivers them to
// the monitor's own KestrelDiskManagerEvents. Records and status: docs/link-events.md.
//
// Threads: the monitor's service-connection thread polls (PollEvents, ParseEvents), the
// user-interface side replays (ReplayEvents); the received list is guarded by listLock_,
// a replay holds the recursive replayLock_ throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "link/manager/KProxiedEvent.h"

struct KXMLElement;
class KDManagerMonitorData;
class KestrelDiskManagerEvents;
class KXRStruct;

class KDManagerProxy {
 public:
  static constexpr int kPollTimeoutSeconds = 60;
  // No handle: the dispatcher never makes -1 (its low byte names no slot).
  static constexpr int kNoHandle = -1;

  // events: where replayed events go (not owned; null drops them).
  explicit KDManagerProxy(KestrelDiskManagerEvents* events);
  virtual ~KDManagerProxy();
  KDManagerProxy(const KDManagerProxy&) = delete;
  KDManagerProxy& operator=(const KDManagerProxy&) = delete;

  // The manager's handle in the service, sent with every call; kNoHandle for none.
  void SetObjectHandle(int handle) { objectHandle_.store(handle); }
  int ObjectHandle() const { return objectHandle_.load(); }

  // Calls "GetEvents" through the current transport with the handle and the logger time,
  // queues the records of its `events` and, when monitorData is given and the reply holds
  // `data`, replaces the status in it; `lastLoggerModifiedTime` of the data becomes the
  // logger time. True when received events wait for a replay. Failures are passed on
  // with this place appended.
  bool PollEvents(int64_t& lastLoggerTime, KDManagerMonitorData* monitorData);

  // Reads the records inside an `events` value element, in order, into the received list.
  // Unknown types are skipped; an "exception" record without type, exception or
  // description ends the reading (the records before it stay). True when received events
  // wait.
  bool ParseEvents(const KXMLElement& events);

  // Delivers the received events in order, then deletes them. Returns at once when a
  // handler calls back into a replay. A handler's KDException is reported and the replay
  // goes on.
  void ReplayEvents();

  // Appends one received event.
  void QueueEvent(std::unique_ptr<KProxiedEvent> event);
  size_t ReceivedCount() const;

 private:
  void ReadStatus(const KXRStruct& data, int64_t& lastLoggerTime, KDManagerMonitorData& monitorData);
  void Deliver(KProxiedEvent& event, bool& configurationChanged);

  KestrelDiskManagerEvents* const events_;
  std::atomic<int> objectHandle_{kNoHandle};
  mutable std::mutex listLock_;
  std::vector<std::unique_ptr<KProxiedEvent>> received_;  // guarded by listLock_, in arrival order
  std::recursive_mutex replayLock_;
  bool replaying_ = false;  // guarded by replayLock_
};
