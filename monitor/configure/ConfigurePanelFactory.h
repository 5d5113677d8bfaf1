// The panel factory of the configure dialog: the one place that says which panel class
// shows which kind of tree item. User-interface thread.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

// A new panel (owned by its parent window) for the context's kind. Kinds 0, 1, 21 and
// those outside the table get the welcome panel; a kind without a panel class of its own
// gets a PlainSettingsPanel with its title and description.
KDMConfigurePanel* CreateConfigurePanel(const ConfigurePanelContext& context);
