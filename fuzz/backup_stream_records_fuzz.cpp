// The metadata records of a file's backup stream as a restore reads them back from a
// vault (foundation/text/KBackupStreamRecords.h). Each input is one metadata part. Beyond
// crashes, leaks and undefined behaviour the target aborts when:
// - anything but an "xAssertFailed" KDException with one of the reader's three messages
//   leaves the reader;
// - a record read has an empty name or one holding a zero byte, or the records read take
//   more bytes than the input has;
// - the records, written again by the writer, do not read back the same, or their
//   writing is not the same the second time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/KBackupStreamRecords.h"
#include "fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;

void WriteSeeds(const char* folder) {
  using R = std::vector<KStreamRecord>;
  fuzzsupport::WriteSeed(folder, "acl-and-attributes",
                         EncodeStreamRecords(R{{kAclRecordName,
                                                "user::rw-\nuser:1000:r--\ngroup::r--\nmask::r--\n"
                                                "other::---\n"},
                                               {"user.comment", "a note"},
                                               {"user.mime_type", "text/plain"}}));
  fuzzsupport::WriteSeed(folder, "empty-and-binary-values",
                         EncodeStreamRecords(R{{"user.empty", ""}, {"user.bytes", std::string("\0\1\2\0\377", 5)}}));
  fuzzsupport::WriteSeed(folder, "foreign-names", EncodeStreamRecords(R{{"com.other.tag", "x"}, {"security.x", "y"}}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<KStreamRecord> records;
  try {
    records = DecodeStreamRecords(input);
  } catch (KDException& e) {
    const std::string_view message = e.errorDetails.View();
    Check(e.code == xAssertFailed && (message == "end_pos > current_pos" || message == "value_char_count >= 0" ||
                                      message == "unprocessed_metadata_len >= 0"));
    return 0;
  } catch (...) {
    std::abort();
  }

  size_t taken = 0;
  for (const KStreamRecord& record : records) {
    Check(!record.name.empty() && record.name.find('\0') == std::string::npos);
    taken += record.name.size() + record.value.size() + 3;  // two zero bytes and a digit at least
  }
  Check(taken <= size);
  const std::string written = EncodeStreamRecords(records);
  Check(written.size() <= size);
  Check(DecodeStreamRecords(written) == records);
  Check(EncodeStreamRecords(DecodeStreamRecords(written)) == written);
  return 0;
}
