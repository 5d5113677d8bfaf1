// The WebDAV volume's PROPPATCH and PROPFIND bodies (KDVolumeProperties): each input is
// one request body, parsed as both. Broken rules abort: a parse that succeeds with a
// name or value beyond its bound, or an answer that changes when asked again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "davserver/volume/KDVolumeProperties.h"
#include "foundation/base/CStr.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* body = reinterpret_cast<const char*>(data);
  CStr reason;
  std::vector<KDVolumeProperties::Instruction> instructions;
  const KDVolumeProperties::Parse update = KDVolumeProperties::ParsePropertyUpdate(body, size, instructions, reason);
  if (update == KDVolumeProperties::kOK) {
    for (const KDVolumeProperties::Instruction& i : instructions) {
      fuzzsupport::Check(i.property.name.ns.Length() + i.property.name.name.Length() <=
                         KDVolumeProperties::kMaxNameBytes);
      fuzzsupport::Check(i.property.value.Length() <= KDVolumeProperties::kMaxValueBytes);
    }
  }
  std::vector<KDVolumeProperties::Instruction> again;
  fuzzsupport::Check(KDVolumeProperties::ParsePropertyUpdate(body, size, again, reason) == update);
  fuzzsupport::Check(again.size() == instructions.size());

  KDVolumeProperties::Request request;
  const KDVolumeProperties::Parse find = KDVolumeProperties::ParsePropFind(body, size, request, reason);
  KDVolumeProperties::Request requestAgain;
  fuzzsupport::Check(KDVolumeProperties::ParsePropFind(body, size, requestAgain, reason) == find);
  fuzzsupport::Check(requestAgain.names.size() == request.names.size());
  return 0;
}
