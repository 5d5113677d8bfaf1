/*
 * Records a backup stream into one string and plays it back, with the metadata length marking
 * where the file's data begins. Metadata and data reads share a single position that only moves
 * forward. GetStreamInfo has to come before ReadMetadata, because it moves that position past the
 * header; otherwise the header bytes would be returned as records.
 */
#include "tests/support/BackupStreamDoubles.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelPortSystem.h"

void BackupStreamRecorder::BeginStream(int) {
  calls.push_back("BeginStream");
  stream.push_back(char(2));
  stream.push_back(char(GetPlatformType()));
  // The header counts as metadata: 10 bytes of records give a length of 12, and a stream without
  // BeginStream or metadata keeps 0.
  metadataLength += 2;
}

void BackupStreamRecorder::WriteMetadata(const void* bytes, size_t length) {
  calls.push_back("WriteMetadata");
  stream.append(static_cast<const char*>(bytes), length);
  metadataLength += int64_t(length);
}

void BackupStreamRecorder::EndMetadata() { calls.push_back("EndMetadata"); }

void BackupStreamRecorder::WriteData(const void* bytes, size_t length, int64_t remaining) {
  // Thrown before anything is recorded, so a cancelled write leaves no trace in the stream or the
  // calls.
  if (cancelled) KD_THROW(xOperationAborted, "cancelled");
  calls.push_back("WriteData");
  stream.append(static_cast<const char*>(bytes), length);
  remainingReported.push_back(remaining);
}

void BackupStreamRecorder::SetAttribute(const char* name, const char* value) {
  attributes[name] = value;
  attributeOrder.push_back(name);
}

BackupStreamReplayer::BackupStreamReplayer(std::string stream, int64_t metadataLength,
                                           std::map<std::string, std::string> attrs)
    : attributes(std::move(attrs)), stream_(std::move(stream)), metadataPart_(metadataLength) {}

void BackupStreamReplayer::SetRecordedPlatform(int platform) {
  if (metadataPart_ >= 2) stream_[1] = char(platform);
}

void BackupStreamReplayer::GetStreamInfo(int& platform, int64_t& metadataLength) {
  platform = 0;
  metadataLength = 0;
  if (metadataPart_ < 2) return;
  const int headerLength = static_cast<unsigned char>(stream_[0]);
  platform = static_cast<unsigned char>(stream_[1]);
  metadataStart_ = std::max(2, headerLength);
  position_ = metadataStart_;
  // The header is taken off again, so a part of 12 bytes reports 10.
  metadataLength = metadataPart_ - headerLength;
}

int64_t BackupStreamReplayer::ReadMetadata(void* buffer, size_t capacity) {
  if (position_ < metadataStart_) position_ = metadataStart_;
  const int64_t n = std::min<int64_t>(int64_t(capacity), std::max<int64_t>(metadataPart_ - position_, 0));
  std::memcpy(buffer, stream_.data() + position_, size_t(n));
  position_ += n;
  return n;
}

void BackupStreamReplayer::GetDataSize(int64_t& length) {
  length = announcedDataSize >= 0 ? announcedDataSize : int64_t(stream_.size()) - metadataPart_;
}

int64_t BackupStreamReplayer::ReadData(void* buffer, size_t capacity) {
  if (cancelled) KD_THROW(xOperationAborted, "cancelled");
  if (failAfterDataBytes >= 0 && dataDelivered_ >= failAfterDataBytes) KD_THROW(xOperationAborted, "cancelled");
  if (position_ < metadataPart_) position_ = metadataPart_;  // metadata not read is skipped
  int64_t n = std::min<int64_t>(int64_t(capacity), int64_t(stream_.size()) - position_);
  // Cuts the read at the limit: with a limit of 5 and a capacity of 4, reads deliver 4 bytes, then
  // 1, and the third throws.
  if (failAfterDataBytes >= 0) n = std::min(n, failAfterDataBytes - dataDelivered_);
  std::memcpy(buffer, stream_.data() + position_, size_t(n));
  position_ += n;
  dataDelivered_ += n;
  return n;
}

CStr BackupStreamReplayer::GetAttribute(const char* name) {
  auto found = attributes.find(name);
  return found == attributes.end() ? CStr() : CStr(found->second.c_str());
}
