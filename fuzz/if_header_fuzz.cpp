// The WebDAV volume's If header (fuzz/IfHeaderFeed.h): each input is one header value.
#include <cstddef>
#include <cstdint>

#include "fuzz/IfHeaderFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ifheaderfeed::FeedInput(data, size);
  return 0;
}
