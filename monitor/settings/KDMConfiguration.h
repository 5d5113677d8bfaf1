// The monitor's one settings store, held by the application object for the life of the
// process. Its settings names are listed in KDMSettingsNames.h.
#pragma once

#include "monitor/settings/GenericConfiguration.h"

class KDMConfiguration : public GenericConfiguration {};

// The legacy settings file the store falls back to.
constexpr char kMonitorSettingsFileName[] = "kestreldiskmonitor-settings.xml";
