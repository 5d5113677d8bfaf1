// Waits until the condition holds, testing it every millisecond, for tests that wait on
// other threads or processes. The wait has no time limit of its own: the guard only ends
// a wait that would otherwise hang (it is not a speed the code must meet, and a test
// never relies on it running out), and it is long so that a loaded machine never reaches
// it. Answers success when the condition held, else a failure saying that it never did;
// EXPECT_TRUE / ASSERT_TRUE print that message.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/HangGuard.h"

template <class F>
::testing::AssertionResult Eventually(F condition, std::chrono::milliseconds guard = kHangGuard) {
  const auto giveUp = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      if (condition()) break;
      return ::testing::AssertionFailure() << "the condition never became true (gave up after the hang guard of "
                                           << std::chrono::duration_cast<std::chrono::seconds>(guard).count() << " s)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}
