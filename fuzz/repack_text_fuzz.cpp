// The repack-text reader of the local cleanup collector. Each input is a 3-byte length of
// the old chunk (big-endian, so up to 16 MiB) and then the text. Beyond crashes, leaks
// and undefined behaviour the target aborts when:
// - anything but an "xInvalidBlockData" KDException leaves the reader;
// - a run it accepts lies outside the old chunk or has a negative offset or length;
// - the accepted runs, written out again by the vault database's writer, do not read
//   back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backup/cleanup/GarbageCollectionHelper.h"
#include "backup/db/BackupDB.h"
#include "foundation/base/KDException.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned oldLength = unsigned(data[0]) << 16 | unsigned(data[1]) << 8 | data[2];
  std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  // The collector receives the text as a C string.
  text.resize(std::string_view(text.c_str()).size());

  std::vector<RepackRun> runs;
  try {
    runs = ParseRepackText(text, 5, oldLength);
  } catch (KDException& e) {
    Check(e.code == xInvalidBlockData);
    return 0;
  } catch (...) {
    std::abort();
  }

  for (const RepackRun& run : runs) {
    Check(run.offset >= 0 && run.length >= 0);
    Check(int64_t(run.offset) + run.length <= int64_t(oldLength));
  }
  // What the vault database writes reads back the same.
  const CStr again = BackupDB::FormatRemappingText(runs);
  const std::vector<RepackRun> reread = ParseRepackText(again.View(), 5, oldLength);
  Check(reread.size() == runs.size());
  for (size_t i = 0; i < runs.size(); i++)
    Check(reread[i].offset == runs[i].offset && reread[i].length == runs[i].length &&
          reread[i].newChunkId == runs[i].newChunkId);
  return 0;
}
