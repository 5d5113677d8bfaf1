// KestrelDiskAdvCF: the format 2.0 disk on Cloud Files (online-disk type 3).
// Threads: as KestrelDiskAdv.
#pragma once

#include "disk/format20/KestrelDiskAdv.h"
#include "disk/base/KestrelDiskCF.h"

class KestrelDiskAdvCF final : public KestrelDiskCF<KestrelDiskAdv> {};
