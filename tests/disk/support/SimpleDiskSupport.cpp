#include "tests/disk/support/SimpleDiskSupport.h"

#include "config/GlobalConfig.h"
#include "tests/net/support/GatewayTestSupport.h"

BucketManagerStandIn::Factory SimpleDiskFactory(SimpleFormat format, Backend backend) {
  // Captured by value, because the factory outlives this call.
  return [format, backend](const BucketConfig&) -> KestrelDiskBase* {
    if (backend == Backend::kMemory) {
      KestrelDiskBulk* disk = nullptr;
      if (format == SimpleFormat::kLegacy)
        disk = new LegacyMemoryDisk();
      else
        disk = new CompatMemoryDisk();
      disk->SetRetrySleeper([](int) {});
      return disk;
    }
    if (format == SimpleFormat::kLegacy) return WithoutPauses(new KestrelDiskLegacyS3());
    return WithoutPauses(new KestrelDiskCompatS3());
  };
}

void UseGatewayStandin(BucketConfig& config) {
  TrustTestCA();
  config.plusServer.Set(SharedGateway().Host().c_str());
  config.globalConfig->loginTicket.Set(kGatewayTicket);
  config.globalConfig->featureBits.Set(kAccountFeatureGateway);
}

void SimpleDiskTest::SetUp() {
  DiskTest::SetUp();
  factory_ = SimpleDiskFactory(format_, GetParam());
}

LockingStorageRequest<MemoryStorageRequest>& SimpleDiskTest::Memory() {
  // The cast is unchecked; on the S3 backend it would be undefined behaviour.
  if (format_ == SimpleFormat::kLegacy) return static_cast<LegacyMemoryDisk&>(Disk()).Storage();
  return static_cast<CompatMemoryDisk&>(Disk()).Storage();
}

void SimpleDiskTest::WriteWithAttributes(const std::string& path, const std::string& data, const CStr& attributes) {
  StringSource source(data);
  Disk().WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, &attributes, nullptr,
                   nullptr, 0, nullptr);
}
