// The object keys of a backup vault. The disk's vault storage builds the same keys, so
// they live with the online disk (disk/vocabulary/VaultObjectNames.h, docs/vault-objects.md); the
// backup engine reaches them through this header.
#pragma once

#include "disk/vocabulary/VaultObjectNames.h"
