// The storage gateway's block-signature reply and the delta encoder run on it. Each input
// is one StartUpdate reply; when it decodes, the reply's own bytes are encoded as new
// content against it, read out in pieces of a size the first byte picks. Beyond crashes,
// leaks and undefined behaviour the target aborts when the stream does not describe
// exactly that content: a header first, literals of 1 to blocksize bytes, ranges of
// existing blocks in order, sizes adding up to the content's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/gateway/UpdateFileInfo.h"
#include "net/gateway/UpdateHashData.h"

namespace {

struct Source {
  static bool Read(char* buffer, int* got, int wanted, void* self) {
    auto* s = static_cast<Source*>(self);
    const size_t n = std::min(size_t(wanted), s->size - s->at);
    std::copy(s->data + s->at, s->data + s->at + n, buffer);
    s->at += n;
    *got = int(n);
    return true;
  }
  const char* data;
  size_t size;
  size_t at = 0;
};

uint32_t BE32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int piece = 1 + data[0] * 64;
  const char* reply = reinterpret_cast<const char*>(data + 1);
  UpdateHashData hash;
  if (!hash.Decode(reply, size - 1, 1 << 16)) return 0;

  Source source{reply, size - 1};
  UpdateFileInfo info(hash, int64_t(size - 1), Source::Read, &source, CStr("key\n"));
  bool early = false;
  info.Encode(false, early);
  std::string stream;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (int n = -1; n != 0;) {
    Check(UpdateFileInfo::ReadBody(buffer.data(), &n, piece, &info));
    stream.append(buffer.data(), size_t(n));
  }

  Check(stream.size() >= 9 && stream[0] == 2 && BE32(stream, 1) == 4 && stream.compare(5, 4, "key\n") == 0);
  int64_t rebuilt = 0;
  for (size_t at = 9; at < stream.size();) {
    Check(stream.size() - at >= 5);
    if (stream[at] == 0) {
      const uint32_t n = BE32(stream, at + 1);
      Check(n >= 1 && n <= uint32_t(hash.blocksize) && stream.size() - at - 5 >= n);
      Check(stream.compare(at + 5, n, reply + rebuilt, n) == 0);
      rebuilt += n;
      at += 5 + n;
    } else {
      Check(stream[at] == 1 && stream.size() - at >= 9);
      const uint32_t first = BE32(stream, at + 1), last = BE32(stream, at + 5);
      Check(first <= last && last < uint32_t(hash.numblocks));
      for (uint32_t b = first; b <= last; b++) rebuilt += hash.BlockSize(int32_t(b));
      at += 9;
    }
  }
  Check(rebuilt == int64_t(size - 1));
  return 0;
}
