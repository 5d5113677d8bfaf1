// BenchDisk: a configured disk of one format on a bucket held in memory (a
// MemoryBoundDisk), in a temporary caches folder of its own that goes with it. Shared
// by the disk benchmarks; header-only, as the disks of tests/disk are.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "config/BucketConfig.h"
#include "config/ConfigEnums.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "net/http/KestrelHTTP.h"

template <class Disk>
class BenchDisk {
 public:
  // settings may change the disk's settings before the disk is configured.
  BenchDisk(const char* bucketName, const std::function<void(BucketConfig&)>& settings) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kd-bench-" + bucketName + "-XXXXXX";
    folder_ = mkdtemp(pattern.data()) ? pattern : std::string();
    root_.cacheDirectory.Set((folder_ + "/").c_str());
    root_.amazonAccounts.Append(ConfigAmazonAccount::Create("bench", "BENCH", "bench secret"));
    auto* config = new BucketConfig();
    config->bucketName.Set(bucketName);
    config->accessKey.Set("BENCH");
    config->accountType.Set(atAmazonPersonal);
    settings(*config);
    root_.AddBucket(config);
    disk_.Configure(config, nullptr, nullptr);
  }
  ~BenchDisk() {
    disk_.Shutdown();
    if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  BenchDisk(const BenchDisk&) = delete;
  BenchDisk& operator=(const BenchDisk&) = delete;

  Disk& Get() { return disk_; }
  // The caches folder.
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  GlobalConfig root_;
  Disk disk_;
};

// The bytes of one string as a disk write's data source (the Read callback, self = Source*).
struct BenchSource {
  const std::string* data;
  size_t at = 0;
  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* s = static_cast<BenchSource*>(self);
    const size_t n = std::min(size_t(maximum), s->data->size() - s->at);
    std::memcpy(buffer, s->data->data() + s->at, n);
    s->at += n;
    *count = int(n);
    return true;
  }
};

// A read's data sink that only counts the bytes into the int64_t at userData.
inline void BenchDiscard(const char*, int length, HTTPDataReceivedContext& context) {
  *static_cast<int64_t*>(context.userData) += length;
}
