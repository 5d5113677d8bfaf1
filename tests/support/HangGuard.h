// How long the tests' waits for a condition go on before they give up: only a guard that
// ends a wait which would otherwise hang, never a speed the code must meet. Long, so that
// a loaded machine under a sanitizer never reaches it while the code works.
#pragma once

#include <chrono>

inline constexpr std::chrono::minutes kHangGuard{5};
inline constexpr int kHangGuardMs = 5 * 60 * 1000;
