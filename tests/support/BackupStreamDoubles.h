// The block-backup engine's side of a file's backup stream, as test doubles until the
// engine exists: BackupStreamRecorder keeps what KFileAccess::BackupFile sends, and
// BackupStreamReplayer gives it back to KFileAccess::RestoreFile the way the engine
// reads a stored file. One test thread each.
//
// The stored stream: when metadata was sent, two header bytes (header length 2, the
// platform code) and the metadata records, then the file's data.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/port/KBackupStreamCallbacks.h"

class BackupStreamRecorder : public IBackupCallback {
 public:
  void BeginStream(int version) override;
  void WriteMetadata(const void* bytes, size_t length) override;
  void EndMetadata() override;
  void WriteData(const void* bytes, size_t length, int64_t remaining) override;
  void SetAttribute(const char* name, const char* value) override;

  // The run was cancelled: the next WriteData throws xOperationAborted.
  bool cancelled = false;

  std::string stream;          // header, metadata, data
  int64_t metadataLength = 0;  // header and metadata bytes at the start of the stream
  std::map<std::string, std::string> attributes;
  std::vector<std::string> attributeOrder;
  // The calls in order: "BeginStream", "WriteMetadata", "EndMetadata", "WriteData".
  std::vector<std::string> calls;
  std::vector<int64_t> remainingReported;
};

class BackupStreamReplayer : public IRestoreCallback {
 public:
  // A stored stream with its metadata part's length and attributes.
  BackupStreamReplayer(std::string stream, int64_t metadataLength, std::map<std::string, std::string> attributes);
  explicit BackupStreamReplayer(const BackupStreamRecorder& recorded)
      : BackupStreamReplayer(recorded.stream, recorded.metadataLength, recorded.attributes) {}

  void GetStreamInfo(int& platform, int64_t& metadataLength) override;
  int64_t ReadMetadata(void* buffer, size_t capacity) override;
  void GetDataSize(int64_t& length) override;
  int64_t ReadData(void* buffer, size_t capacity) override;
  CStr GetAttribute(const char* name) override;

  // Rewrites the platform byte of the header (a stream recorded elsewhere).
  void SetRecordedPlatform(int platform);
  // Announces this many data bytes whatever the stream holds (-1: the stream's own).
  int64_t announcedDataSize = -1;
  // The restore was cancelled: the next ReadData throws xOperationAborted.
  bool cancelled = false;
  // ReadData throws xOperationAborted once this many data bytes were delivered (-1: never).
  int64_t failAfterDataBytes = -1;

  std::map<std::string, std::string> attributes;

 private:
  std::string stream_;
  int64_t metadataPart_;
  int64_t position_ = 0;  // in the stream
  int64_t metadataStart_ = 0;
  int64_t dataDelivered_ = 0;
};
