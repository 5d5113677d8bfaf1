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

#include <functional>
#include <memory>

class XvfbDisplay;
class wxDialog;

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

// What the test application's OnExceptionInMainLoop asks first (inside its catch): true
// when it handled the exception. Empty: the toolkit's own handling.
void SetMainLoopExceptionHandler(std::function<bool()> handler);

// Lets the application handle what is pending (events, idle work, redraws).
void ProcessPendingEvents();

// While it lives, modal dialogs that `show` accepts really show (their loops run) instead
// of failing the test; `whileOpen` runs inside the loop of the first of them (posted, so
// it runs once the loop turns). The test must end that loop through `whileOpen`.
class RealModals {
 public:
  RealModals(std::function<bool(wxDialog*)> show, std::function<void()> whileOpen);
  ~RealModals();
  RealModals(const RealModals&) = delete;
  RealModals& operator=(const RealModals&) = delete;
  // Dialogs shown so far.
  int Shown() const;

 private:
  class Hook;
  std::unique_ptr<Hook> hook_;
};
