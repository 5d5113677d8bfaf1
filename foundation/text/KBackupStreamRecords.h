// The metadata records of a file's backup stream (docs/backup-stream.md): an entry's
// access-control list and extended attributes as name and value records, written on
// backup and read back on restore. Stored data: streams of older installations and other
// platforms must stay readable. Only the records themselves; the stream's header and where
// the records come from or go are KFileAccess's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name of the metadata record that carries the access-control list.
constexpr char kAclRecordName[] = "kestreldisk.acl";

struct KStreamRecord {
  std::string name;   // never empty
  std::string value;  // binary
  bool operator==(const KStreamRecord&) const = default;
};

// A record's header: the name, a zero byte, the value's length in decimal digits, a zero
// byte. The value's bytes follow it as they are.
std::string EncodeStreamRecordHeader(std::string_view name, size_t valueLength);

// Records one after another, each its header and its value.
std::string EncodeStreamRecords(const std::vector<KStreamRecord>& records);

// The records of a whole metadata part. A malformed part throws xAssertFailed before
// anything is answered: "end_pos > current_pos" for an empty name or a missing zero byte,
// "value_char_count >= 0" for a length that is not a decimal number of at least 0,
// "unprocessed_metadata_len >= 0" for a value that runs past the end.
std::vector<KStreamRecord> DecodeStreamRecords(std::string_view metadata);

// A decimal number as the stream's attribute texts and record lengths carry it; nothing
// for an empty or malformed text.
std::optional<int64_t> ParseStreamNumber(const char* text);
