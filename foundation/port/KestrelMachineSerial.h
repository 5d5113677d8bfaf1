// The text that identifies this computer: the system's machine id (the file named by
// the setting "machineIDFile", /etc/machine-id), or, when that is missing or empty, the
// host name that uname reports. Any thread may call this.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

extern KestrelSetting machineIDFileSetting;

// At most kMachineSerialMax bytes, without surrounding white space.
constexpr unsigned kMachineSerialMax = 255;
CStr GetMachineSerialText();
