// The one wx application of a GUI test program, on an Xvfb display of its own. Include
// "tests/support/gui/GuiTest.h" in a test file to get it: the environment starts the
// display and the application before the first test and ends both after the last.
//
// While it runs:
// - a modal dialog that no wxTEST_DIALOG expectation answers fails the test and is
//   answered wxID_CANCEL (it never shows, so it never hangs the test);
// - wx asserts are test failures; wx logging goes to standard error, never to a box;
// - GTK animations are off.
// Everything here runs on the test program's main thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>

class XvfbDisplay;

class GuiTestEnvironment : public ::testing::Environment {
 public:
  GuiTestEnvironment();
  ~GuiTestEnvironment() override;
  void SetUp() override;
  void TearDown() override;

  // Registers the environment once per program; answers true.
  static bool Register();

 private:
  std::unique_ptr<XvfbDisplay> display_;
  bool started_ = false;
};

// Lets the application handle what is pending (events, idle work, redraws).
void ProcessPendingEvents();
