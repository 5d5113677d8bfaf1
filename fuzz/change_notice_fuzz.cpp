// libFuzzer target of the change-notice reader: each input is one message as the
// notification service could deliver it on a disk's channel. Besides crashes, leaks and
// undefined behaviour, it stops when:
// - a notice read holds a path the reader must refuse, or more paths than the limit;
// - a notice not read (not XML, refused) still hands out paths, or a refusal gives no
//   reason;
// - anything but a KDException leaves the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "fuzz/FuzzSupport.h"
#include "service/remote/BucketFileChangesProxy.h"

namespace {

// The settings' defaults; the target changes none of them.
constexpr size_t kMaxPaths = 1000;
constexpr size_t kMaxPathBytes = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CStr message(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<CStr> paths;
  CStr reason;
  NoticeParse result = NoticeParse::kNotXML;
  try {
    result = ParseFileChangeNotice(message, paths, reason);
  } catch (const KDException&) {
    return 0;
  }
  if (result == NoticeParse::kRead) {
    fuzzsupport::Check(paths.size() <= kMaxPaths);
    for (const CStr& path : paths) fuzzsupport::Check(IsAcceptableNoticePath(path, kMaxPathBytes));
  } else {
    fuzzsupport::Check(paths.empty());
    if (result == NoticeParse::kRefused) fuzzsupport::Check(reason.Length() > 0);
  }
  return 0;
}
