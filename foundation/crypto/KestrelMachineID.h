// The machine id: a stable 32-character lowercase hex identity of this computer, the MD5
// of the machine's serial text followed by a constant (the setting "machineIDConstant").
// It protects the settings file, is the machine key of storage-gateway requests and is
// used by the backup vaults. Any thread may call this.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

extern KestrelSetting machineIDConstantSetting;

// The same on every call on one computer; changes when the machine id file (or, without
// one, the host name) or the constant changes.
CStr GetMachineID();
