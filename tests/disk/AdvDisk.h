// Format 2.0 disks for tests and benchmarks: on a bucket in memory (with the gateway
// whose copies happen in memory), on S3 and on Cloud Files. Header-only, as PlainDisk.h.
#pragma once

#include "disk/KestrelDiskAdv.h"
#include "disk/KestrelDiskAdvCF.h"
#include "disk/KestrelDiskAdvS3.h"
#include "tests/disk/PlainDisk.h"

using AdvMemoryDisk = MemoryBoundDisk<KestrelDiskAdv>;
