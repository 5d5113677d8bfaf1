// Message boxes of the monitor's glue behind one small interface, so tests replace them
// with a recording fake. User-interface thread.
#pragma once

#include "foundation/base/CStr.h"

class KDUserPrompts {
 public:
  virtual ~KDUserPrompts() = default;
  // An information box with OK.
  virtual void ShowInformation(const CStr& title, const CStr& text) = 0;
};

// The prompts in use: the toolkit's message boxes unless a test set others (null: back
// to those).
KDUserPrompts& UserPrompts();
void SetUserPrompts(KDUserPrompts* prompts);
