// KestrelDiskAdvS3: the format 2.0 disk on Amazon S3 (online-disk type 2).
// Threads: as KestrelDiskAdv.
#pragma once

#include "disk/base/KestrelDiskS3.h"
#include "disk/format20/KestrelDiskAdv.h"

class KestrelDiskAdvS3 final : public KestrelDiskS3<KestrelDiskAdv> {};
