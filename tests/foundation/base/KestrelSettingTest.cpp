/*
 * Checks that a setting can be found by its exact, case-sensitive name as soon as it is defined,
 * and that setting, scoped override and reset change its value in turn.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/KestrelSetting.h"

namespace {

KestrelSetting gSample("test.sample", "production value");

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(KestrelSetting, DefaultUntilSetAndFoundByName) {
  EXPECT_EQ(Str(gSample.Get()), "production value");
  EXPECT_TRUE(gSample.IsDefault());
  EXPECT_EQ(KestrelSetting::Find("test.sample"), &gSample);
  EXPECT_EQ(KestrelSetting::Find("test.Sample"), nullptr);
  EXPECT_EQ(KestrelSetting::Find(nullptr), nullptr);

  KestrelSetting::Find("test.sample")->Set("");
  EXPECT_FALSE(gSample.IsDefault());
  EXPECT_EQ(Str(gSample.Get()), "");  // an empty value is a value
  {
    ScopedKestrelSetting scoped(gSample, "127.0.0.1");
    EXPECT_EQ(Str(gSample.Get()), "127.0.0.1");
  }
  // The scope's end restores the value it found, here the empty one, and not the default.
  EXPECT_EQ(Str(gSample.Get()), "");
  KestrelSetting::ResetAll();
  EXPECT_TRUE(gSample.IsDefault());
  EXPECT_STREQ(gSample.Default(), "production value");
}

}  // namespace
