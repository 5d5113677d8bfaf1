// KestrelDiskAdvCF: the format 2.0 disk on Cloud Files (online-disk type 3).
// Threads: as KestrelDiskAdv.
#pragma once

#include "disk/base/KestrelDiskCF.h"
#include "disk/format20/KestrelDiskAdv.h"

class KestrelDiskAdvCF final : public KestrelDiskCF<KestrelDiskAdv> {};
