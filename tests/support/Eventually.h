// Waits in real time (at most 10 s, testing every millisecond) until the condition holds;
// answers whether it did. For tests that wait on other threads.
#pragma once

#include <chrono>
#include <thread>

template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 10000; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}
