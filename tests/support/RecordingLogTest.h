// A fixture that records what the log forwards and writes to the system log while a test
// runs, and puts the debug level back to its default afterwards.
#pragma once

#include <gtest/gtest.h>

#include "foundation/port/KestrelLog.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/RecordingSyslog.h"

class RecordingLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetApplicationEventsSink(&events_); }
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    SetDebugLevel(3);
  }
  RecordingSyslog syslog_;
  RecordingEvents events_;
};
