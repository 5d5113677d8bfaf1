// Format 2.0 disks for tests and benchmarks: on a bucket in memory (with the gateway
// whose copies happen in memory), on S3 and on Cloud Files. Header-only, as PlainDisk.h.
#pragma once

#include "disk/format20/KestrelDiskAdv.h"
#include "disk/format20/KestrelDiskAdvCF.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "tests/disk/support/PlainDisk.h"

using AdvMemoryDisk = MemoryBoundDisk<KestrelDiskAdv>;
