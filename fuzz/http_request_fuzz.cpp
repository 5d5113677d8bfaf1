// The embedded HTTP server's request reading (docs/fuzzing.md): each input is one
// connection's bytes, fed through a transport in memory (fuzz/HttpRequestFeed.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/HttpRequestFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httpfeed::FeedInput(data, size);
  return 0;
}
