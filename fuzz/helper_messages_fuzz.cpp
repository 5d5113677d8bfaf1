// libFuzzer target of the privileged helper's message codec (docs/fuzzing.md,
// docs/helper-protocol.md). Each input is a byte stream as the helper's socket could
// receive it: frames are read from it one after the other under the message limit
// (64 KiB), each whole message decoded as a request and as a reply. Besides crashes,
// leaks and undefined behaviour, it stops when:
// - a frame is read otherwise than its length says (a message longer than the limit,
//   or a cut message, taken as whole);
// - a decoded request or reply, written again, does not read back the same (after one
//   trip, which settles CR LF into a line feed);
// - a request is taken whose selector is unknown or whose arguments are missing;
// - anything but a KDException leaves the codec.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "fuzz/FuzzSupport.h"
#include "helper/client/HelperProtocol.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "helper_messages_fuzz: %s\n", what);
  std::abort();
}

constexpr size_t kLimit = 65536;
constexpr int kMostFrames = 64;

void CheckRequest(const std::string& payload) {
  LaunchWardenRequest request;
  try {
    request = DecodeHelperRequest(payload);
  } catch (const KDException&) {
    return;
  }
  if (HelperArguments(request.selector).empty()) Fail("a request of an unknown selector was taken");
  LaunchWardenRequest again;
  try {
    again = DecodeHelperRequest(EncodeHelperRequest(request).View());
    if (DecodeHelperRequest(EncodeHelperRequest(again).View()) != again) Fail("a request changed on its second trip");
  } catch (const KDException&) {
    Fail("a request written again does not read back");
  }
}

void CheckResult(const std::string& payload) {
  LaunchWardenResult result;
  try {
    result = DecodeHelperResult(payload);
  } catch (const KDException&) {
    return;
  }
  (void)result.Description();
  try {
    const LaunchWardenResult again = DecodeHelperResult(EncodeHelperResult(result).View());
    if (DecodeHelperResult(EncodeHelperResult(again).View()) != again) Fail("a reply changed on its second trip");
    if (again.status != result.status || again.pid != result.pid || again.uid != result.uid ||
        again.lastExitStatus != result.lastExitStatus || again.error.has_value() != result.error.has_value())
      Fail("a reply's numbers changed on a trip");
  } catch (const KDException&) {
    Fail("a reply written again does not read back");
  }
}

void WriteSeeds(const char* folder) {
  LaunchWardenRequest status;
  status.selector = kSelectorStatus;
  status.identifier = "kestreldisk";
  LaunchWardenRequest install;
  install.selector = kSelectorInstall;
  install.identifier = "kestreldisk";
  install.plistPath = "/etc/systemd/system/kestreldisk.service";
  install.execPath = "/usr/lib/kestreldisk/kestreldiskmonitor";
  install.workingDirectory = "/var/lib/kestreldisk";
  install.executableSourcePath = "/home/user/kestreldiskmonitor";
  LaunchWardenResult result;
  result.uid = 0;
  result.text = "Error setting executable owner: 1: Operation not permitted";
  result.error = LaunchWardenError{CStr(kErrnoErrorDomain), 1, CStr("LaunchWarden.cpp"), 300};
  result.pid = 123;
  result.lastExitStatus = 0;
  result.status = DaemonStatusRunning;
  fuzzsupport::WriteSeed(folder, "status", HelperFrame(EncodeHelperRequest(status)));
  fuzzsupport::WriteSeed(folder, "install", HelperFrame(EncodeHelperRequest(install)));
  fuzzsupport::WriteSeed(folder, "two-messages",
                         HelperFrame(EncodeHelperRequest(status)) + HelperFrame(EncodeHelperRequest(install)));
  fuzzsupport::WriteSeed(folder, "reply", HelperFrame(EncodeHelperResult(result)));
  fuzzsupport::WriteSeed(folder, "cut", HelperFrame(EncodeHelperRequest(install)).substr(0, 40));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugLevel(0);
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto read = [&](void* buffer, size_t n) {
    const size_t count = std::min(n, size - at);
    std::memcpy(buffer, data + at, count);
    at += count;
    return long(count);
  };
  for (int frames = 0; frames < kMostFrames; frames++) {
    const size_t start = at;
    std::string payload;
    uint32_t declared = 0;
    const HelperFrameRead outcome = ReadHelperFrame(read, kLimit, payload, declared);
    if (outcome == HelperFrameRead::kEnd) {
      if (start != size) Fail("a stream ended before its end");
      return 0;
    }
    if (outcome == HelperFrameRead::kTooLong) {
      if (declared <= kLimit) Fail("a message within the limit was refused");
      return 0;
    }
    if (outcome == HelperFrameRead::kCut) {
      if (at != size) Fail("a message was cut before the stream's end");
      return 0;
    }
    if (payload.size() != declared || at != start + kHelperFrameHeader + declared || declared > kLimit)
      Fail("a message was read otherwise than its length says");
    CheckRequest(payload);
    CheckResult(payload);
  }
  return 0;
}
