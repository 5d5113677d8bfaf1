// Waits in real time (at most 10 s, or the limit given, testing every millisecond) until
// the condition holds; answers whether it did. For tests that wait on other threads; a
// longer limit for those that wait on a program starting on a loaded machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (int64_t i = 0; i < limit.count(); i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}
