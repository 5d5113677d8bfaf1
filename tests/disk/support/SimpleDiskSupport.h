// Shared by the tests of the Compatible and 1.0 formats and of the converter: those
// disks on a bucket in memory and on s3rver, started as the service starts disks, and
// the settings that send large uploads through the gateway stand-in.
// Used from the test thread.
#pragma once

#include "disk/simple/KestrelDiskCompat.h"
#include "disk/simple/KestrelDiskLegacy.h"
#include "tests/disk/support/DiskTestSupport.h"

using LegacyMemoryDisk = MemoryBoundDisk<KestrelDiskLegacy>;
using CompatMemoryDisk = MemoryBoundDisk<KestrelDiskCompat>;

enum class SimpleFormat { kLegacy, kCompat };

// A disk of the format on the backend (kMemory or kS3), with every retry pause skipped.
BucketManagerStandIn::Factory SimpleDiskFactory(SimpleFormat format, Backend backend);

// Lets uploads of the disk use the storage gateway's block-level update and resumable
// upload through the shared gateway stand-in (its CA trusted, its ticket the account's).
void UseGatewayStandin(BucketConfig& config);

// A DiskTest on a disk of one of these formats.
class SimpleDiskTest : public DiskTest {
 protected:
  explicit SimpleDiskTest(SimpleFormat format) : format_(format) {}
  void SetUp() override;

  KestrelDiskSimple& Simple() { return static_cast<KestrelDiskSimple&>(Disk()); }
  // The bucket in memory (Backend::kMemory only).
  LockingStorageRequest<MemoryStorageRequest>& Memory();
  std::string ObjectName(const std::string& path, int kind) {
    return std::string(Simple().GetObjectName(path.c_str(), kind).View());
  }
  void WriteWithAttributes(const std::string& path, const std::string& data, const CStr& attributes);

  const SimpleFormat format_;
};
