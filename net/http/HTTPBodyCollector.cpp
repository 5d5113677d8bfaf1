/*
 * Both callbacks end a transfer by raising, which KestrelHTTP catches around its callbacks and
 * rethrows once the transfer is over.
 */
#include "net/http/HTTPBodyCollector.h"

#include "foundation/base/KDException.h"

void HTTPStopWatch::OnProgress(void* p, double, double, double, double) {
  const auto* watch = static_cast<const HTTPStopWatch*>(p);
  if (watch->thread->StopRequested()) KD_THROW(xOperationAborted, "%s", watch->message);
}

void HTTPBodyCollector::OnData(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* c = static_cast<HTTPBodyCollector*>(context.userData);
  // The sum is taken in 64 bits before anything is stored, so body never grows past maxBytes.
  if (int64_t(c->body.Length()) + length > c->maxBytes) {
    c->tooLarge = true;
    KD_THROW(xFileTooLarge, "Reply larger than %lld bytes", c->maxBytes);
  }
  c->body.Append(data, static_cast<unsigned>(length));
}
