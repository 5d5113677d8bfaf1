// Include in a GUI test file (label it "gui": "// kd-test-labels: gui"): the program then
// runs its tests in one wx application on an Xvfb display of its own (GuiTestEnvironment).
// Modal dialogs are answered with wxTEST_DIALOG; input goes through wxUIActionSimulator.
#pragma once

#include <gtest/gtest.h>
#include <wx/testing.h>
#include <wx/uiaction.h>

#include "tests/support/gui/GuiTestEnvironment.h"
#include "tests/support/gui/Screenshot.h"

inline const bool kGuiTestEnvironmentRegistered = GuiTestEnvironment::Register();
