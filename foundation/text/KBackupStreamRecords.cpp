/*
 * Encodes records as a header followed by the raw value, and decodes them by moving one offset
 * through the text. The length in the header lets a value contain zero bytes, which a name cannot.
 * Decoding checks each part before using it and throws at the first bad one, so a partial list is
 * never returned.
 */
#include "foundation/text/KBackupStreamRecords.h"

#include <cerrno>
#include <cstdlib>

#include "foundation/base/KDException.h"

namespace {

[[noreturn]] void AssertFailed(const char* file, int line, const char* text) {
  throw KDException(xAssertFailed, file, line, "", "xAssertFailed", nullptr, text);
}
#define KD_RECORD_ASSERT(cond, text)                     \
  do {                                                   \
    if (!(cond)) AssertFailed(__FILE__, __LINE__, text); \
  } while (0)

}  // namespace

std::optional<int64_t> ParseStreamNumber(const char* text) {
  if (!text || !*text) return std::nullopt;
  // strtoll reports overflow through errno and does not clear it on success, so an old error would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // Text after the digits is refused, but strtoll accepts leading blanks and a sign, so " +5"
  // reads as 5.
  if (errno != 0 || end == text || *end != 0) return std::nullopt;
  return value;
}

std::string EncodeStreamRecordHeader(std::string_view name, size_t valueLength) {
  std::string header(name);
  header.push_back('\0');
  header.append(std::to_string(valueLength));
  header.push_back('\0');
  return header;
}

std::string EncodeStreamRecords(const std::vector<KStreamRecord>& records) {
  std::string out;
  for (const KStreamRecord& record : records) {
    // The name "a" with the value "xyz" becomes seven bytes: a, zero, 3, zero, x, y, z.
    out += EncodeStreamRecordHeader(record.name, record.value.size());
    out += record.value;
  }
  return out;
}

std::vector<KStreamRecord> DecodeStreamRecords(std::string_view metadata) {
  std::vector<KStreamRecord> records;
  size_t at = 0;
  while (at < metadata.size()) {
    const size_t nameEnd = metadata.find('\0', at);
    KD_RECORD_ASSERT(nameEnd != std::string_view::npos && nameEnd > at, "end_pos > current_pos");
    const size_t digitsEnd = metadata.find('\0', nameEnd + 1);
    KD_RECORD_ASSERT(digitsEnd != std::string_view::npos && digitsEnd > nameEnd + 1, "end_pos > current_pos");
    const std::string digits(metadata.substr(nameEnd + 1, digitsEnd - nameEnd - 1));
    const auto count = ParseStreamNumber(digits.c_str());
    KD_RECORD_ASSERT(count && *count >= 0, "value_char_count >= 0");
    const size_t valueStart = digitsEnd + 1;
    // Compared with the bytes left instead of adding count to valueStart, a sum that a huge count
    // could overflow.
    KD_RECORD_ASSERT(uint64_t(*count) <= metadata.size() - valueStart, "unprocessed_metadata_len >= 0");
    records.push_back(
        {std::string(metadata.substr(at, nameEnd - at)), std::string(metadata.substr(valueStart, size_t(*count)))});
    at = valueStart + size_t(*count);
  }
  return records;
}
