/*
 * Checks that preventing system sleep sets the sleep time to 0, keeps the earlier value and gives
 * it back when switched off. PreventSystemSleep works on the one KestrelPowerManagement instance,
 * which the tests use both to prepare the setting and to read the outcome. Failures are switched
 * on in that same object to check that a failed step leaves the earlier state in force.
 */
#include <gtest/gtest.h>

#include "foundation/port/KestrelPower.h"

namespace {

class Power : public ::testing::Test {
 protected:
  // The instance is shared by the whole process, so it is reset on both sides of a test.
  void SetUp() override { pm_.Reset(); }
  void TearDown() override { pm_.Reset(); }
  KestrelPowerManagement& pm_ = KestrelPowerManagement::Instance();
};

TEST_F(Power, OnKeepsTheSettingAndOffGivesItBack) {
  pm_.SetSystemSleepMinutes(15);
  PreventSystemSleep(true);
  EXPECT_TRUE(pm_.SleepPrevented());
  EXPECT_EQ(pm_.SystemSleepMinutes(), 0);
  EXPECT_EQ(pm_.KeptSleepMinutes(), 15);
  PreventSystemSleep(false);
  EXPECT_FALSE(pm_.SleepPrevented());
  EXPECT_EQ(pm_.SystemSleepMinutes(), 15);
}

TEST_F(Power, SecondOnKeepsTheFirstValueAndOffWithoutOnDoesNothing) {
  pm_.SetSystemSleepMinutes(20);
  PreventSystemSleep(false);
  EXPECT_EQ(pm_.SystemSleepMinutes(), 20);
  // -1 stands for no value kept; 0 would not do, as it is the setting used while sleep is
  // prevented.
  EXPECT_EQ(pm_.KeptSleepMinutes(), -1);

  PreventSystemSleep(true);
  pm_.SetSystemSleepMinutes(3);  // someone changes the setting meanwhile
  // The second call must not keep the setting anew: it would store 3, and the user's 20 would be
  // lost when sleep is allowed again.
  PreventSystemSleep(true);
  EXPECT_EQ(pm_.KeptSleepMinutes(), 20);
  PreventSystemSleep(false);
  EXPECT_EQ(pm_.SystemSleepMinutes(), 20);
}

TEST_F(Power, FailuresChangeNothing) {
  pm_.SetSystemSleepMinutes(10);
  pm_.SetFailures(true, false);
  PreventSystemSleep(true);
  EXPECT_FALSE(pm_.SleepPrevented());
  EXPECT_EQ(pm_.SystemSleepMinutes(), 10);

  pm_.SetFailures(false, true);
  PreventSystemSleep(true);
  EXPECT_FALSE(pm_.SleepPrevented());
  // A value kept for an attempt that failed must not stay behind, or a later off would bring it
  // back.
  EXPECT_EQ(pm_.KeptSleepMinutes(), -1);

  pm_.SetFailures(false, false);
  PreventSystemSleep(true);
  pm_.SetFailures(false, true);
  PreventSystemSleep(false);  // cannot give the setting back: still prevented
  EXPECT_TRUE(pm_.SleepPrevented());
  EXPECT_EQ(pm_.SystemSleepMinutes(), 0);
  pm_.SetFailures(false, false);
  // The failed attempt did not drop the kept value, so a repeated off can still restore 10.
  PreventSystemSleep(false);
  EXPECT_EQ(pm_.SystemSleepMinutes(), 10);
}

TEST_F(Power, WakeRequestsAreRecordedInOrder) {
  ScheduleWakeUp(2000000000);
  // Earlier than the first request, so the expected list shows the order of the calls and not of
  // the times.
  ScheduleWakeUp(1900000000);
  EXPECT_EQ(pm_.WakeRequests(), (std::vector<int64_t>{2000000000, 1900000000}));
}

}  // namespace
