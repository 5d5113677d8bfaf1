// Runs f, expecting it to throw a KDException, and returns that exception (a failure and
// code 0 when nothing is thrown).
#pragma once

#include <gtest/gtest.h>

#include "foundation/base/KDException.h"

template <class F>
KDException CatchKD(F f) {
  try {
    f();
  } catch (KDException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return KDException(0);
}
