// Helpers for a thread's GET to a data callback that its owner may stop at any moment:
// the reply body collected up to a cap, and a progress hook that ends the transfer once
// the thread is asked to stop. Belongs to the thread that runs the request.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "net/http/KestrelHTTP.h"

// Progress hook (user data: the AsyncThread): raises "xOperationAborted" with the
// message once the thread is asked to stop. libcurl calls it about once a second also
// while nothing moves, so a stalled transfer ends too.
struct HTTPStopWatch {
  const AsyncThread* thread = nullptr;
  const char* message = "Request stopped";
  static void OnProgress(void* watch, double, double, double, double);
};

// Collects a 2xx body (data callback, user data: the collector) up to maxBytes; more
// raises "xFileTooLarge" and sets tooLarge.
struct HTTPBodyCollector {
  explicit HTTPBodyCollector(int64_t maxBytes) : maxBytes(maxBytes) {}
  static void OnData(const char* data, int length, HTTPDataReceivedContext& context);
  // The body of the reply: what was collected, or the result's body when the reply
  // was not 2xx.
  CStr Body(const KestrelHTTPResult& result) const { return result.bytesDelivered > 0 ? body : result.body; }

  int64_t maxBytes;
  CStr body;
  bool tooLarge = false;
};
